"""ruvo --repair: damaged copies of .xz files of several encoders, made
whole again. Whatever it writes must be the original, byte for byte, and
pass ruvo -t; where it cannot, it writes nothing and says which blocks
stay damaged."""

import json
import os
import random
import signal
import subprocess
import time

import pytest

import damage as d
from conftest import clean_env, program, ruvo

RECIPES = {r.name: r for r in d.FIXED_SOURCES}
# Several chains, checks, encoders, one and several streams.
ROUND_TRIP = ["ruvo-text", "ruvo-streams", "ruvo-one", "7zz-sized", "7zz-unsized", "pixz",
              "python-crc32", "python-streams"]


def src_of(name):
    recipe = RECIPES[name]
    if d.tool_missing(recipe):
        pytest.skip(f"{recipe.tool} is not installed")
    return d.source(recipe)


def flip_at(data, pos, mask=0x55):
    out = bytearray(data)
    out[pos] ^= mask
    return bytes(out)


def repair(tmp_path, copies, *options, names=None):
    """Runs --repair on the copies, written as a.xz, b.xz, ...; the result
    and the output file's bytes (None when there is none)."""
    names = names or [f"{chr(ord('a') + i)}.xz" for i in range(len(copies))]
    for name, data in zip(names, copies):
        (tmp_path / name).write_bytes(data)
    r = ruvo(*options, "--repair", *names, cwd=tmp_path)
    out = tmp_path / names[0].replace(".xz", "_fixed.xz")
    return r, out.read_bytes() if out.exists() else None


def assert_repaired(r, out, src):
    assert r.returncode == 0, r.stderr
    assert out == src.xz
    t = ruvo("-t", input=out)
    assert t.returncode == 0


def part_places(src, kind):
    return [(start, end) for k, start, end in src.layout.parts if k == kind]


@pytest.mark.parametrize("name", ROUND_TRIP)
@pytest.mark.parametrize("kind", ["stream_header", "index", "stream_footer", "padding"])
def test_container_part_rebuilt_from_the_blocks(tmp_path, name, kind):
    src = src_of(name)
    places = part_places(src, kind)
    if not places:
        pytest.skip(f"{name} has no {kind}")
    # Every such part of the file at once, at its first, middle and last byte.
    for pick in (lambda s, e: s, lambda s, e: (s + e) // 2, lambda s, e: e - 1):
        damaged = src.xz
        for start, end in places:
            damaged = flip_at(damaged, pick(start, end))
        r, out = repair(tmp_path, [damaged])
        assert_repaired(r, out, src)
        assert r.stderr == b""
        (tmp_path / "a_fixed.xz").unlink()


@pytest.mark.parametrize("name", ["ruvo-streams", "python-streams", "7zz-sized"])
def test_whole_container_rebuilt_and_reported(tmp_path, name):
    src = src_of(name)
    damaged = src.xz
    for _, start, end in src.layout.parts:
        damaged = flip_at(damaged, start)
    r, out = repair(tmp_path, [damaged], "-v")
    assert_repaired(r, out, src)
    lines = r.stderr.decode().splitlines()
    for no in range(1, len(src.layout.streams) + 1):
        for text in ("stream header", "index", "stream footer"):
            assert f"ruvo: a.xz: Stream {no}: The {text} was rebuilt" in lines
    assert lines[-1] == "ruvo: a.xz: Repaired into a_fixed.xz"


def block_pos(src, number, at=0.5):
    """A place in the data of block number (from 0 in the file)."""
    b = src.layout.blocks[number]
    return b.start + b.header + int((b.end - b.start - b.header) * at)


def cut_at(data, pos):
    return data[:pos]


def shifted(data, pos, n):
    """n bytes inserted at pos (deleted where n is negative)."""
    return data[:pos] + bytes(i % 251 for i in range(n)) + data[pos:] if n > 0 else data[:pos] + data[pos - n:]


# Copies of ruvo-text (10 blocks): each row makes the copies from the
# intact file, and says whether they make it whole again.
MERGES = [
    ("different blocks", lambda s: [flip_at(s.xz, block_pos(s, 2)), flip_at(s.xz, block_pos(s, 7))],
     True),
    ("three copies", lambda s: [flip_at(s.xz, block_pos(s, 1)), flip_at(s.xz, block_pos(s, 1, .2)),
                                flip_at(s.xz, block_pos(s, 4))], True),
    ("a cut copy", lambda s: [flip_at(s.xz, block_pos(s, 8)), cut_at(s.xz, block_pos(s, 9))], True),
    ("the first copy cut", lambda s: [cut_at(s.xz, block_pos(s, 3)), flip_at(s.xz, block_pos(s, 1))],
     True),
    ("bytes inserted", lambda s: [flip_at(s.xz, block_pos(s, 6)),
                                  shifted(s.xz, block_pos(s, 2), 1000)], True),
    ("bytes deleted", lambda s: [shifted(s.xz, block_pos(s, 3), -700),
                                 flip_at(s.xz, block_pos(s, 6))], True),
    ("damage and index", lambda s: [flip_at(flip_at(s.xz, block_pos(s, 5)), s.layout.streams[0].index_at + 2),
                                    flip_at(s.xz, block_pos(s, 2))], True),
    ("the same block", lambda s: [flip_at(s.xz, block_pos(s, 4, .3)),
                                  flip_at(s.xz, block_pos(s, 4, .7))], True),
    # Two changes in the block, the same in both copies: beyond the search.
    ("the same bytes", lambda s: 2 * [flip_at(flip_at(s.xz, block_pos(s, 4, .3)),
                                              block_pos(s, 4, .6))], False),
]


@pytest.mark.parametrize("copies, whole", [m[1:] for m in MERGES], ids=[m[0] for m in MERGES])
def test_copies_merged_block_by_block(tmp_path, copies, whole):
    src = src_of("ruvo-text")
    r, out = repair(tmp_path, copies(src), "--robot", "--time-limit=3")
    if whole:
        assert_repaired(r, out, src)
        assert r.stderr.endswith(b"repair\ta.xz\trepaired\ta_fixed.xz\n")
    else:
        assert (r.returncode, out) == (1, None)
        assert b"repair_block\ta.xz\t1\t5\tdamaged\t-\n" in r.stderr
        assert b"repair_overlap\ta.xz\t1\t5\n" in r.stderr
        assert b"repair_timeout\ta.xz\t3\n" in r.stderr
        assert r.stderr.endswith(b"repair\ta.xz\tnot_repaired\t-\n")


# Which of the changes of the test below each block size gets: flipped
# bits at the first byte of the data (a chunk header) and inside, and a
# changed byte of the header (one inside a chunk can take the search tens
# of seconds).
ONE_COPY = [("64KiB", "-1", (0, 1, 4)), ("1MiB", "-6", (0, 1, 4)), ("4MiB", "-6", (0, 1))]


@pytest.mark.parametrize("block_size, level, picks", ONE_COPY, ids=[c[0] for c in ONE_COPY])
def test_one_changed_byte_found_in_one_copy(tmp_path, block_size, level, picks):
    src = d.source(d.Recipe(f"repair-{block_size}", "text", 51, 6_000_000, "ruvo",
                            (level, f"--block-size={block_size}")))
    rng = random.Random(block_size)
    b = src.layout.blocks[len(src.layout.blocks) // 2]
    # A flipped bit and a changed byte, at the start, inside and at the
    # end of the block's data.
    changes = ((0.0, 0x01), (rng.random(), 0x40), (0.999, 0x5A), (rng.random(), 0xFF),
               (0.0, 0x5A))
    for at, change in (changes[i] for i in picks):
        pos = block_pos(src, src.layout.blocks.index(b), at)
        # The time limit only keeps a loaded machine from failing the test.
        r, out = repair(tmp_path, [flip_at(src.xz, pos, change)], "--json", "--time-limit=600")
        assert_repaired(r, out, src)
        entry = json.loads(r.stdout)["files"][0]
        [item] = [i for i in entry["blocks"] if i["state"] == "repaired"]
        assert item["changed"] == {"offset": pos, "from": src.xz[pos] ^ change,
                                   "to": src.xz[pos]}
        (tmp_path / "a_fixed.xz").unlink()


@pytest.mark.parametrize("at, change", [(0, 0x01), (5, 0x77), (-2, 0x10)],
                         ids=["size byte", "flags", "CRC32"])
def test_changed_byte_of_a_block_header(tmp_path, at, change):
    src = src_of("ruvo-text")
    b = src.layout.blocks[3]
    pos = b.start + at % b.header
    r, out = repair(tmp_path, [flip_at(src.xz, pos, change)], "--robot")
    assert_repaired(r, out, src)
    assert (f"repair_change\ta.xz\t1\t4\t1\t{pos}\t{src.xz[pos] ^ change}\t{src.xz[pos]}\n"
            .encode() in r.stderr)


def test_search_bounded_by_the_time_limit(tmp_path):
    src = src_of("ruvo-text")
    damaged = flip_at(src.xz, block_pos(src, 4), 0x10)
    r, out = repair(tmp_path, [damaged], "--time-limit=0")
    assert (r.returncode, out) == (1, None)
    assert b"block 5 is damaged in every copy" in r.stderr
    r, out = repair(tmp_path, [damaged], "-v", "--time-limit=600")
    assert_repaired(r, out, src)
    assert b"block 5: repaired in a.xz by changing the byte at file offset" in r.stderr


def test_block_damaged_in_every_copy_is_named(tmp_path):
    src = src_of("ruvo-streams")
    blocks = src.layout.blocks
    b = next(b for b in blocks if b.stream == 2)
    copies = [flip_at(src.xz, b.start + b.header + 10), flip_at(src.xz, b.start + b.header + 20)]
    # Without the search for a changed byte, which would find either.
    r, out = repair(tmp_path, copies, "--time-limit=0")
    assert (r.returncode, out) == (1, None)
    assert r.stderr.decode().splitlines() == [
        f"ruvo: a.xz: Stream 2, block {b.number} is damaged in every copy",
        "ruvo: a.xz: Not repaired; --salvage gets the data of the intact blocks out"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.xz", "b.xz"]


def test_one_copy_without_an_index_loses_the_rest(tmp_path):
    src = src_of("ruvo-text")
    damaged = flip_at(flip_at(src.xz, block_pos(src, 3)), src.layout.streams[0].index_at + 3)
    r, out = repair(tmp_path, [damaged], "--time-limit=0")
    assert (r.returncode, out) == (1, None)
    assert (b"ruvo: a.xz: Stream 1, block 4 is damaged in every copy, and no index tells where "
            b"the blocks after it are\n") in r.stderr


def test_nothing_of_xz(tmp_path):
    r, out = repair(tmp_path, [b"plain text, no .xz at all\n" * 10])
    assert (r.returncode, out) == (1, None)
    assert r.stderr == (b"ruvo: a.xz: Stream 1 cannot be made out in any copy\n"
                        b"ruvo: a.xz: Not repaired; --salvage gets the data of the intact blocks "
                        b"out\n")


def test_output_places_and_existing_output(tmp_path):
    src = src_of("ruvo-one")
    damaged = flip_at(src.xz, 2)
    (tmp_path / "backup.tar.xz").write_bytes(damaged)
    (tmp_path / "f.txz").write_bytes(damaged)
    (tmp_path / "plain").write_bytes(damaged)
    for name, out in (("backup.tar.xz", "backup.tar_fixed.xz"), ("f.txz", "f_fixed.txz"),
                      ("plain", "plain_fixed")):
        r = ruvo("--repair", name, cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        assert (tmp_path / out).read_bytes() == src.xz
        assert (tmp_path / name).read_bytes() == damaged
    # An existing output stays without -f.
    (tmp_path / "f_fixed.txz").write_bytes(b"mine")
    r = ruvo("--repair", "f.txz", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == b"ruvo: f_fixed.txz: File exists\n"
    assert (tmp_path / "f_fixed.txz").read_bytes() == b"mine"
    r = ruvo("-f", "--repair", "f.txz", cwd=tmp_path)
    assert r.returncode == 0
    assert (tmp_path / "f_fixed.txz").read_bytes() == src.xz
    # -f never replaces a copy that the output name leads to.
    (tmp_path / "f_fixed.txz").write_bytes(damaged)
    r = ruvo("-f", "--repair", "f.txz", "f_fixed.txz", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (1, b"ruvo: f_fixed.txz: Is one of the copies, not "
                                           b"replacing it\n")
    assert (tmp_path / "f_fixed.txz").read_bytes() == damaged
    # -c: to standard output, and nothing beside the file.
    r = ruvo("-c", "--repair", str(tmp_path / "f.txz"))
    assert (r.returncode, r.stdout) == (0, src.xz)


def test_output_gets_the_first_files_attributes(tmp_path):
    src = src_of("ruvo-one")
    a, b = tmp_path / "a.xz", tmp_path / "b.xz"
    a.write_bytes(flip_at(src.xz, len(src.xz) - 3))
    b.write_bytes(src.xz)
    os.chmod(a, 0o640)
    os.chmod(b, 0o604)
    os.utime(a, (1_000_000_000, 1_100_000_000))
    r = ruvo("--repair", "a.xz", "b.xz", cwd=tmp_path)
    assert r.returncode == 0
    st = os.stat(tmp_path / "a_fixed.xz")
    assert (st.st_mode & 0o7777, st.st_mtime) == (0o640, 1_100_000_000)


def test_json_and_robot_records(tmp_path):
    import jsonschema
    from test_json import SCHEMA
    src = src_of("ruvo-streams")
    b = src.layout.blocks[1]
    copies = [flip_at(flip_at(src.xz, b.start + b.header + 5), 0), src.xz]
    r, out = repair(tmp_path, copies, "--json")
    assert_repaired(r, out, src)
    doc = json.loads(r.stdout)
    jsonschema.validate(doc, SCHEMA, cls=jsonschema.Draft202012Validator)
    entry = doc["files"][0]
    assert entry["ok"] and entry["copies"] == ["a.xz", "b.xz"]
    assert {"stream": b.stream, "block": b.number, "state": "repaired", "copy": 2} in \
        entry["blocks"]
    assert len(entry["blocks"]) == len(src.layout.blocks)
    assert entry["rebuilt"] == [{"stream": 1, "part": "stream_header"}]
    assert doc["totals"] == {"files": 1, "repaired": 1}
    (tmp_path / "a_fixed.xz").unlink()
    r, _ = repair(tmp_path, copies, "--robot")
    lines = r.stderr.decode().splitlines()
    assert f"repair_block\ta.xz\t{b.stream}\t{b.number}\trepaired\t2" in lines
    assert "repair_part\ta.xz\t1\tstream_header\trebuilt" in lines
    assert lines[-1] == "repair\ta.xz\trepaired\ta_fixed.xz"
    # Damaged in both: the JSON says so, with the error's text.
    (tmp_path / "a_fixed.xz").unlink()
    r, out = repair(tmp_path, [copies[0], copies[0]], "--json", "--time-limit=0")
    assert (r.returncode, out) == (1, None)
    doc = json.loads(r.stdout)
    jsonschema.validate(doc, SCHEMA, cls=jsonschema.Draft202012Validator)
    entry = doc["files"][0]
    assert not entry["ok"]
    assert entry["error"] == f"Stream {b.stream}, block {b.number} is damaged in every copy"
    assert {"stream": b.stream, "block": b.number, "state": "damaged", "copy": None} in \
        entry["blocks"]


# Option combinations: what --repair meets, and the refusals.
REFUSALS = [
    (["-z"], "--repair cannot be used with compression"),
    (["-d"], "--repair cannot be used with --decompress or --test"),
    (["-t"], "--repair cannot be used with --decompress or --test"),
    (["-l"], "--repair cannot be used with --list"),
    (["--salvage"], "--repair cannot be used with --salvage"),
    (["--range=0-5"], "--repair cannot be used with --range"),
    (["-Flzma"], "--repair works only on .xz files: .lzma and raw data have no checks to tell "
                 "right from wrong"),
    (["-Fraw"], "--repair works only on .xz files: .lzma and raw data have no checks to tell "
                "right from wrong"),
    (["--json", "-c"], "--repair --stdout (-c) writes the file to standard output, where --json "
                       "would go"),
    (["--files=list"], "--repair takes its files from the command line, not from --files or "
                       "--files0"),
]


@pytest.mark.parametrize("options, text", REFUSALS, ids=[" ".join(o) for o, _ in REFUSALS])
def test_refusals(tmp_path, options, text):
    (tmp_path / "a.xz").write_bytes(src_of("ruvo-one").xz)
    (tmp_path / "list").write_text("a.xz\n")
    r = ruvo(*options, "--repair", "a.xz", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"ruvo: {text}\n".encode())
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.xz", "list"]


@pytest.mark.parametrize("env, args, status, text", [
    # Not a default: from the environment it is refused.
    ({"RUVO_OPT": "--repair"}, ["a.xz"], 1, "ruvo: RUVO_OPT: --repair is not taken from the "
                                            "environment\n"),
    ({"RUVO_DEFAULTS": "--repair"}, ["-t", "a.xz"], 1, "ruvo: RUVO_DEFAULTS: --repair is not taken "
                                                      "from the environment\n"),
    # The environment's mode and --salvage give way; presets do nothing.
    ({"RUVO_OPT": "-d --salvage -9"}, ["--repair", "a.xz"], 0, ""),
    ({}, ["-d", "--time-limit=5", "a.xz"], 1, "ruvo: --time-limit works only with --repair\n"),
    ({}, ["--repair", "-"], 1, "ruvo: --repair works on named files, not on standard input\n"),
    ({}, ["-qq", "--repair", "a.xz", "missing.xz"], 1, ""),
    ({}, ["--repair", "a.xz", "missing.xz"], 1, "ruvo: missing.xz: No such file or directory\n"),
    ({}, ["-k", "-T4", "-M100MiB", "--no-sparse", "--repair", "a.xz"], 0, ""),
])
def test_combinations(tmp_path, env, args, status, text):
    (tmp_path / "a.xz").write_bytes(src_of("ruvo-one").xz)
    r = ruvo(*args, cwd=tmp_path, env=env)
    assert (r.returncode, r.stderr.decode()) == (status, text)
    assert (tmp_path / "a_fixed.xz").exists() == (status == 0)


def test_to_a_terminal_refused():
    pty = pytest.importorskip("pty")
    leader, follower = pty.openpty()
    try:
        r = subprocess.run(["ruvo", "-c", "--repair", "x.xz"], executable=program("ruvo"),
                           stdout=follower, stderr=subprocess.PIPE, env=clean_env())
    finally:
        os.close(leader)
        os.close(follower)
    assert r.returncode == 1
    assert r.stderr.startswith(b"ruvo: Compressed data cannot be written to a terminal\n")


def test_signal_leaves_no_output(tmp_path):
    src = d.source(d.Recipe("repair-big", "bin", 41, 12_000_000, "ruvo", ("-0",
                                                                         "--block-size=3MiB")))
    copies = [flip_at(src.xz, block_pos(src, 1)), flip_at(src.xz, block_pos(src, 2))]
    for i, c in enumerate(copies):
        (tmp_path / f"{'ab'[i]}.xz").write_bytes(c)
    for delay in (0.02, 0.1):
        p = subprocess.Popen(["ruvo", "--repair", "a.xz", "b.xz"], executable=program("ruvo"),
                             cwd=tmp_path, env=clean_env(), stderr=subprocess.PIPE)
        time.sleep(delay)
        p.send_signal(signal.SIGTERM)
        p.communicate()
        out = tmp_path / "a_fixed.xz"
        if p.returncode == 0:
            # Done before the signal came: the output is whole.
            assert out.read_bytes() == src.xz
            out.unlink()
        else:
            assert p.returncode == -signal.SIGTERM
            assert not out.exists()


def test_random_damage_never_writes_anything_but_the_original(tmp_path):
    rng = random.Random(35)
    names = ["ruvo-text", "ruvo-bin", "ruvo-streams", "python-streams", "7zz-sized",
             "7zz-unsized", "pixz"]
    names = [n for n in names if not d.tool_missing(RECIPES[n])]
    repaired = 0
    for case in range(60):
        src = d.source(RECIPES[rng.choice(names)])
        copies = []
        for _ in range(rng.choice((1, 2, 2, 3))):
            edits = []
            for _ in range(rng.randint(1, 2)):
                e = d.plain_edit(rng, src, d.Limits(insert=64 * d.KiB, delete=64 * d.KiB))
                if all(e.end <= o.pos or o.end <= e.pos for o in edits) and \
                        not any(e.pos == o.pos for o in edits):
                    edits.append(e)
            copies.append(d.Damage(sorted(edits, key=lambda e: e.pos), "random").apply(src.xz))
        r, out = repair(tmp_path, copies, "--time-limit=1")
        where = f"case {case} of {src.recipe.name}"
        assert r.returncode in (0, 1), where
        if r.returncode == 0:
            assert out == src.xz, where
            repaired += 1
            (tmp_path / "a_fixed.xz").unlink()
        else:
            assert out is None, where
            assert r.stderr.endswith(b"--salvage gets the data of the intact blocks out\n"), where
    # Most cases damage different blocks of the copies, or the container.
    assert repaired > 20
