"""The damage oracle of ruvo --salvage: a fixed set of seeded random damage
(damage.make_damage) over files of ruvo, 7-Zip, pixz and Python's lzma,
and pinned cases for damage that salvage is known to mishandle, each run
from a file and from a pipe at -T1, -T0 and -T4 and judged by the rules of
damage.judge; then the oracle itself, on damage that salvage handles and on
wrong expectations that it must catch.

The rules, in short (damage.judge states them in full): below the data's
size and the vouched end (the first salvage_moved offset, or the end of a
region of unknown size), every byte outside the reported regions is the
data's byte at that offset, and the output does not end early but where a
walk from the start reported a damaged stream header, index or footer;
output past the data's size lies in a region or past the vouched end;
every block the damage left alone comes out whole, at its offset before
the vouched end; -T1, -T0 and -T4 give the same stdout, stderr and exit
status; a cut file and a pipe read alike; --json lists the robot lines'
regions; each run ends within 30 s, under 256 MiB of RSS and the data's
size plus 64 MiB of output.

KNOWN_FAULTS lists the cases that fail today, by the kind of fault: they
run as non-strict xfail, and the list empties as salvage is fixed. The
soak (bench/salvage-soak.sh in make bench) runs 10,000 such cases."""

import atexit
import dataclasses
import os
import shutil
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import damage as d
from damage import Damage, Edit

FAULT_KINDS = {
    "two-shifts":
        "with the index: where bytes were added or lost twice, once by more than a block before "
        "the blocks and once after them, neither the place counted from the block before nor the "
        "one counted back from the end is theirs, and the search near the first stops short of "
        "them: intact blocks lost (never written elsewhere)",
    "pipe-overrun":
        "from a pipe: the decoder of a block that lost bytes, whose header stores no sizes, "
        "reads on past the headers of the blocks after it, which a pipe cannot go back to: "
        "intact blocks lost (never written elsewhere)",
}

# The cases that fail today, with the kinds of fault they show; whoever
# fixes a kind takes it from the cases, and a case from the list once it
# has none left.
KNOWN_FAULTS = {
    "7zz-unsized-1": ("pipe-overrun",),
    "7zz-unsized-8": ("two-shifts",),
}

CASES_PER_SOURCE = 25


def pinned_plant(src):
    """1000 bytes inserted in block 3, and a copy of block 4's header
    planted 900 bytes before it: the copy lies nearer to where the index
    puts block 4 than the real one does."""
    b3, b4 = src.layout.blocks[2], src.layout.blocks[3]
    at = (b3.start + b3.header + b4.start) // 2
    return Damage([Edit("insert", at, 0, bytes(1000)),
                   Edit("plant", b4.start - 900, b4.header, src.xz[b4.start:b4.start + b4.header])],
                  "plant")


def middle(b):
    return (b.start + b.header + b.end) // 2


# Damage picked by hand: what salvage handles, and one case of each kind
# of fault known.
PINNED = {
    "flip-mid-block": ("ruvo-text", lambda s: Damage(
        [Edit("flip", middle(s.layout.blocks[2]), 1,
              bytes([s.xz[middle(s.layout.blocks[2])] ^ 0x10]))], "one")),
    "zero-sector": ("7zz-sized", lambda s: Damage(
        [Edit("zero512", middle(s.layout.blocks[4]) // 512 * 512, 512, bytes(512))], "one")),
    "cut-mid-block": ("pixz", lambda s: Damage(
        [Edit("cut", middle(s.layout.blocks[5]), len(s.xz) - middle(s.layout.blocks[5]))],
        "one")),
    # The last stream zeroed becomes stream padding: a valid file of less.
    "last-stream-zeroed": ("python-streams", lambda s: Damage(
        [Edit("zero", s.layout.streams[-1].header_at, len(s.xz) - s.layout.streams[-1].header_at,
              bytes(len(s.xz) - s.layout.streams[-1].header_at))], "one")),
    "zero-header-byte": ("ruvo-text", lambda s: Damage(
        [Edit("zero", s.layout.blocks[3].start, 1, b"\0")], "one")),
    "delete-in-block": ("ruvo-text", lambda s: Damage(
        [Edit("delete", middle(s.layout.blocks[3]), 300)], "one")),
    "delete-in-last-block": ("ruvo-text", lambda s: Damage(
        [Edit("delete", middle(s.layout.blocks[-1]), 100)], "one")),
    "delete-over-a-block": ("ruvo-bin", lambda s: Damage(
        [Edit("delete", middle(s.layout.blocks[2]), middle(s.layout.blocks[4]) -
              middle(s.layout.blocks[2]))], "one")),
    "delete-over-1mib": ("ruvo-big", lambda s: Damage(
        [Edit("delete", middle(s.layout.blocks[1]), 1_200_000)], "one")),
    "unsized-shift": ("7zz-unsized", lambda s: Damage(
        [Edit("delete", s.layout.blocks[1].start, 345)], "one")),
    "plant": ("ruvo-text", pinned_plant),
    "claim-2^62": ("ruvo-text", lambda s: Damage(
        d.claim_edits(s, s.layout.blocks[2], 1 << 62), "claim")),
    "index-size-512mib": ("ruvo-text", lambda s: Damage(
        d.index_size_edits(s, 512 * d.MiB, middle(s.layout.blocks[1])), "index_size")),
}

RECIPES = {r.name: r for r in d.FIXED_SOURCES}
CASES = [d.Case(r, seed) for r in d.FIXED_SOURCES for seed in range(CASES_PER_SOURCE)]
CASE_IDS = [c.id for c in CASES] + [f"pinned-{name}" for name in PINNED]


def marks(case_id, recipe):
    found = []
    if d.tool_missing(recipe):
        found.append(pytest.mark.skip(reason=f"{recipe.tool} is not installed"))
    if case_id in KNOWN_FAULTS:
        found.append(pytest.mark.xfail(strict=False, reason="; ".join(
            FAULT_KINDS[k] for k in KNOWN_FAULTS[case_id])))
    return found


# The cases run side by side, as many at once as the machine has cores
# for, each test waiting for its own; the results keep the faults only.
_pool = None
_results = {}
_lock = threading.Lock()
_workdir = tempfile.mkdtemp(prefix="ruvo-oracle-")
atexit.register(shutil.rmtree, _workdir, True)


def _judged(case_id):
    if case_id.startswith("pinned-"):
        recipe_name, build = PINNED[case_id[len("pinned-"):]]
        src = d.source(RECIPES[recipe_name])
        damage = build(src)
        _, _, faults = d.run_damage(src, damage, _workdir, case_id)
        again = ""
    else:
        case = next(c for c in CASES if c.id == case_id)
        src, damage, _, _, faults = d.run_case(case, _workdir)
        again = f" (python3 damage.py case {case_id} --dir DIR writes its files)"
    return f"{case_id}: {src.recipe.describe()}; damage {damage.describe()}{again}", faults


def result(case_id, request):
    """The judged case, the cases of the session started at the first
    call."""
    global _pool
    with _lock:
        if _pool is None:
            _pool = ThreadPoolExecutor(max_workers=max(2, (os.cpu_count() or 2) // 3))
            for item in request.session.items:
                c = item.name.partition("[")[2][:-1]
                if (item.originalname == "test_salvage_keeps_the_rules" and c not in _results
                        and not d.tool_missing(recipe_of(c))):
                    _results[c] = _pool.submit(_judged, c)
    if case_id not in _results:
        _results[case_id] = _pool.submit(_judged, case_id)
    return _results[case_id].result()


def recipe_of(case_id):
    if case_id.startswith("pinned-"):
        return RECIPES[PINNED[case_id[len("pinned-"):]][0]]
    return next(c.recipe for c in CASES if c.id == case_id)


@pytest.mark.parametrize("case_id", [pytest.param(c, id=c, marks=marks(c, recipe_of(c)))
                                     for c in CASE_IDS])
def test_salvage_keeps_the_rules(case_id, request):
    what, faults = result(case_id, request)
    assert not faults, what + "\n" + "\n".join(map(str, faults))


def test_known_faults_name_cases_and_kinds():
    assert set(KNOWN_FAULTS) <= set(CASE_IDS)
    assert {k for kinds in KNOWN_FAULTS.values() for k in kinds} <= set(FAULT_KINDS)


# ---------------------------------------------------------------- the oracle itself


@pytest.fixture(scope="module")
def handled(tmp_path_factory):
    """One flipped byte in the middle of block 3 of ruvo's multi-block
    file, read from a file: salvage's plain case."""
    src = d.source(RECIPES["ruvo-text"])
    damage = PINNED["flip-mid-block"][1](src)
    runs, json_runs, faults = d.run_damage(src, damage, tmp_path_factory.mktemp("o"),
                                           pipe=False)
    return src, damage, runs, json_runs, faults


def test_oracle_passes_what_salvage_handles(handled):
    src, damage, runs, _, faults = handled
    assert faults == []
    b = src.layout.blocks[2]
    rep = d.parse_robot(runs[(False, "-T1")].stderr)
    assert [r[:4] + r[5:] for r in rep.regions] == [(1, 3, b.ustart, b.usize, "DATA_ERROR")]
    assert rep.parts == rep.found == rep.moved == []


def with_run(runs, key=(False, "-T1"), **changes):
    out = dict(runs)
    out[key] = dataclasses.replace(runs[key], **changes)
    return out


def robot_without(stderr, kind):
    return b"".join(line for line in stderr.splitlines(keepends=True)
                    if not line.startswith(kind + b"\t"))


def region_line(offset, size, written):
    return f"salvage\tf\t1\t1\t{offset}\t{size}\t{written}\tDATA_ERROR\n".encode()


def wrong_expectations(src, runs):
    """(what is changed, the runs or data judged, the fault kinds it must
    give)."""
    one = runs[(False, "-T1")]
    b1, b3 = src.layout.blocks[0], src.layout.blocks[2]
    data = bytearray(src.data)
    data[b1.ustart + 5] ^= 1
    shifted = one.stdout[:b3.ustart + b3.usize] + one.stdout[b3.ustart + b3.usize + 100:]
    return [
        ("a byte of block 1 expected otherwise", dict(data=bytes(data)),
         {"wrong bytes", "intact block lost"}),
        ("the region line dropped", dict(runs=with_run(runs, stderr=robot_without(
            one.stderr, b"salvage"))), {"wrong bytes"}),
        ("the output after block 3 moved by 100 bytes", dict(runs=with_run(
            runs, stdout=shifted)), {"wrong bytes", "intact block lost"}),
        ("the output cut after block 3", dict(runs=with_run(
            runs, stdout=one.stdout[:b3.ustart + b3.usize])), {"lost bytes", "intact block lost"}),
        ("100 bytes more at the end", dict(runs=with_run(
            runs, stdout=one.stdout + bytes(100))), {"extra bytes"}),
        ("a region of unknown size with output after it", dict(runs=with_run(
            runs, stderr=one.stderr + region_line(b1.ustart, "-", 0))), {"unannounced move"}),
        ("a region whose zeros are not zeros", dict(runs=with_run(
            runs, stderr=one.stderr + region_line(0, 10, 0))), {"report"}),
        ("-T4 gives one byte otherwise", dict(runs=with_run(
            runs, (False, "-T4"), stdout=bytes([one.stdout[0] ^ 1]) + one.stdout[1:])),
         {"threads differ", "wrong bytes"}),
        ("exit status 0 with a report", dict(runs=with_run(runs, rc=0)),
         {"exit status", "threads differ"}),
        # AddressSanitizer's shadow memory takes the bound of memory away.
        ("300 MiB of RSS", dict(runs=with_run(runs, rss=300 * d.MiB)),
         set() if d.sanitized() else {"memory"}),
        ("a run killed as hung", dict(runs=with_run(runs, timed_out=True, rc=-9)),
         {"hang", "threads differ"}),
    ]


def test_oracle_catches_wrong_expectations(handled):
    """Each change of what salvage gave, or of the data expected, gives
    the faults it must, and nothing passes that a fault should stop."""
    src, damage, runs, json_runs, _ = handled
    missed = []
    for what, change, want in wrong_expectations(src, runs):
        judged_src = dataclasses.replace(src, data=change["data"]) if "data" in change else src
        faults = d.judge(judged_src, damage, change.get("runs", runs), json_runs,
                         (src.xz[:4096], src.xz[-4096:]))
        kinds = {f.kind for f in faults}
        if not want <= kinds:
            missed.append((what, want, kinds))
    assert missed == []


@pytest.mark.parametrize("moved, want", [
    (True, set()), (False, {"wrong bytes", "extra bytes", "intact block lost"})])
def test_oracle_rule_of_moved_output(handled, moved, want):
    """Output from a salvage_moved offset on is held only to holding the
    intact blocks whole somewhere after it: 100 bytes put in after block 3
    are no fault where that offset is said, and where not they are wrong
    bytes, bytes past the end and blocks not at their offset."""
    src, damage, runs, _, _ = handled
    one = runs[(False, "-T1")]
    b3 = src.layout.blocks[2]
    cut = b3.ustart + b3.usize
    line = f"salvage_moved\tf\t{cut}\n".encode() if moved else b""
    changed = dataclasses.replace(one, stdout=one.stdout[:cut] + bytes(100) + one.stdout[cut:],
                                  stderr=one.stderr + line)
    faults = d.judge(src, damage, {(False, "-T1"): changed}, {}, (src.xz[:4096], src.xz[-4096:]))
    assert {f.kind for f in faults} == want


@pytest.fixture(scope="module")
def cut(tmp_path_factory):
    """ruvo's multi-block file cut in the middle of block 5, from a file
    and from a pipe: both walk it from the start."""
    src = d.source(RECIPES["ruvo-text"])
    at = middle(src.layout.blocks[4])
    damage = Damage([Edit("cut", at, len(src.xz) - at)], "one")
    runs, json_runs, faults = d.run_damage(src, damage, tmp_path_factory.mktemp("o"))
    return src, damage, runs, json_runs, faults


def other_reason(run, json=False):
    """The run with its regions' reason changed, in its robot lines or in
    its --json document."""
    if json:
        return dataclasses.replace(run, stdout=run.stdout.replace(b'"BUF_ERROR"', b'"DATA_ERROR"'))
    return dataclasses.replace(run, stderr=run.stderr.replace(b"\tBUF_ERROR", b"\tDATA_ERROR"))


def test_oracle_holds_a_pipe_to_the_file_and_json_to_robot(cut):
    """Read from their start, a cut file and a pipe report alike, and
    --json lists what the robot lines say."""
    src, damage, runs, json_runs, faults = cut
    assert faults == []
    assert [r[5] for r in d.parse_robot(runs[(True, "-T1")].stderr).regions] == ["BUF_ERROR"]
    head = (src.xz[:4096], src.xz[:len(src.xz) // 2][-4096:])
    piped = {k: other_reason(r) if k[0] else r for k, r in runs.items()}
    piped_json = {k: other_reason(r, json=True) if k else r for k, r in json_runs.items()}
    assert {f.kind for f in d.judge(src, damage, piped, piped_json, head)} == {"pipe differs"}
    listed = {k: other_reason(r, json=True) for k, r in json_runs.items()}
    assert {f.kind for f in d.judge(src, damage, runs, listed, head)} == {"json"}


# ---------------------------------------------------------------- the generator


def test_edits_apply_at_places_of_the_intact_file(tmp_path):
    data = bytes(range(48, 58))  # b"0123456789"
    damage = Damage([Edit("zero", 1, 2, b"\0\0"), Edit("insert", 4, 0, b"ab"),
                     Edit("delete", 6, 2), Edit("insert", 9, 0, zeros=3)], "test")
    want = b"0\0\0" + b"3" + b"ab" + b"45" + b"8" + bytes(3) + b"9"
    assert damage.apply(data) == want
    damage.write(data, tmp_path / "f")
    assert (tmp_path / "f").read_bytes() == want
    assert damage.size(data) == len(want)
    # An insertion touches what it lies inside, not what it borders.
    assert damage.touches(3, 5) and not damage.touches(4, 6)


def test_whole_streams_cut_away_are_not_owed():
    # A cut at a stream's end or in the padding after it, or zeros from
    # there to the end, leave no trace of the streams after it; one anywhere
    # else, or one that adds other bytes, owes them all.
    src = d.source(RECIPES["ruvo-streams"])
    s1, s2 = src.layout.streams[:2]
    size, end = len(src.xz), s1.footer_at + 12
    second, whole = next(b.ustart for b in src.layout.blocks if b.stream == 2), len(src.data)
    cut, zero = "delete", "zero"
    cases = [(cut, end, b"", second), (cut, s2.header_at, b"", second), (cut, end + 2, b"", whole),
             (cut, s2.header_at + 12, b"", whole), (cut, end, b"x", whole),
             (zero, end + 2, None, second), (zero, s2.header_at, None, second),
             (zero, s2.header_at + 1, None, whole), (zero, end - 1, None, whole)]
    for kind, pos, new, want in cases:
        new = bytes(size - pos) if new is None else new
        damage = Damage([Edit("flip", 5000, 1, b"\1"), Edit(kind, pos, size - pos, new)], "cut")
        assert d.streams_left_whole(src, damage) == want, (kind, pos, new[:1])


def test_damage_of_a_seed_is_always_the_same():
    src = d.source(RECIPES["ruvo-small"])
    first = [d.make_damage(src, seed, d.FIXED_LIMITS) for seed in range(40)]
    again = [d.make_damage(src, seed, d.FIXED_LIMITS) for seed in range(40)]
    assert first == again
    assert len({x.describe() for x in first}) > 35
    for x in first:
        assert all(a.end <= b.pos for a, b in zip(x.edits, x.edits[1:]))


def test_sources_are_what_their_recipes_say():
    """Every fixed source reads back to its data, with the blocks and
    stored sizes its encoder was asked for."""
    for r in d.FIXED_SOURCES:
        if d.tool_missing(r):
            continue
        src = d.source(r)
        lay = src.layout
        assert sum(b.usize for b in lay.blocks) == len(src.data), r.name
        assert len(lay.streams) == (3 if "streams" in r.maker else 1), r.name
        single = r.maker == "python" or r.name == "ruvo-one"
        assert (len(lay.blocks) == 1) == single, r.name
        assert all(b.sizes for b in lay.blocks) == (not single and r.name != "7zz-unsized"
                                                    and r.maker != "python-streams"), r.name


def test_forged_files_hold_their_claims():
    """The forged claims are valid where they must be: the header's and
    the index's CRC32 hold, so that salvage believes them."""
    src = d.source(RECIPES["ruvo-text"])
    b = src.layout.blocks[2]
    forged = Damage(d.claim_edits(src, b, 1 << 62), "claim").apply(src.xz)
    lay = d.layout(forged)
    assert lay.streams[0].records[2][1] == 1 << 62
    h = forged[b.start:b.start + lay.blocks[2].header]
    assert d.crc32(h[:-4]) == h[-4:]
    assert d.vli(h, d.vli(h, 2)[1])[0] == 1 << 62
    claimed = Damage(d.index_size_edits(src, 512 * d.MiB, middle(b)), "t").apply(src.xz)
    assert d.ends_in_footer(claimed[-12:])
    assert (int.from_bytes(claimed[-8:-4], "little") + 1) * 4 == 512 * d.MiB
