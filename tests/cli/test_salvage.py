"""ruvo --salvage: damaged multi-block .xz files built piece by piece, with
the damage at known places; every intact block must come out at its
offset, every damaged one be reported exactly, and an intact file must
come out as without the option."""

import lzma
import os
import random
import re
import subprocess

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import xzbuild as x
from conftest import ruvo

REGION = re.compile(rb"^ruvo: (?P<name>.*?): Stream (?P<stream>\S+), block (?P<block>\S+): "
                    rb"(?P<length>\S+) bytes at uncompressed offset (?P<offset>\d+) are damaged, "
                    rb"(?P<recovered>\d+) of them recovered: (?P<reason>.*)$")
MOVED = re.compile(rb"^ruvo: .*: Damaged data of unknown size was skipped: the output from "
                   rb"uncompressed offset (\d+) on may not be at its true offset$")
CORRUPT = "Compressed data is corrupt"
CUT = "Unexpected end of input"

LZMA2_FAST = {"id": lzma.FILTER_LZMA2, "preset": 1}


def text(n, seed):
    rnd = random.Random(seed)
    words = [b"salvage ", b"block ", b"index ", b"stream\n", b"%d " % seed]
    out = bytearray()
    while len(out) < n:
        out += rnd.choice(words)
    return bytes(out[:n])


def noise(n, seed):
    return random.Random(seed).randbytes(n)


def encode_block(data, check, sizes="--", compress=False, uncomp_in_header=None):
    """One block: stored LZMA2 chunks, or real LZMA2 so that damage meets
    the LZMA decoder. uncomp_in_header overrides the size the header
    stores. Returns (bytes, unpadded size, header size)."""
    if compress:
        comp = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[LZMA2_FAST])
        props = lzma._encode_filter_properties(LZMA2_FAST)
    else:
        comp = x.lzma2_stored(data)
        props = bytes([x.DICT_8MIB])
    usize = len(data) if uncomp_in_header is None else uncomp_in_header
    header = x.block_header(len(comp), usize, sizes, filters=((x.LZMA2, props),))
    unpadded = len(header) + len(comp) + x.CHECK_SIZES[check]
    return x.pad4(header + comp) + x.check_field(check, data), unpadded, len(header)


class Built:
    """A file of streams with where everything is: per block its stream
    and block number, compressed extent, header size and uncompressed
    extent; per stream where its index and footer start."""

    def __init__(self, streams, padding=8):
        self.data = b""
        self.orig = b""
        self.blocks = []
        self.indexes = []
        out = b""
        for s_no, (check, blocks) in enumerate(streams, 1):
            if s_no > 1:
                out += bytes(padding)
            out += x.stream_header(check)
            records = []
            for b_no, block in enumerate(blocks, 1):
                data, kw = block[0], block[1] if len(block) > 1 else {}
                enc, unpadded, hsize = encode_block(data, check, **kw)
                self.blocks.append(dict(stream=s_no, block=b_no, start=len(out),
                                        end=len(out) + len(enc), header=hsize,
                                        check=x.CHECK_SIZES[check], ustart=len(self.orig),
                                        ulen=len(data)))
                out += enc
                records.append((unpadded, len(data)))
                self.orig += data
            idx = x.index(records)
            self.indexes.append(len(out))
            out += idx + x.stream_footer(check, len(idx))
        self.data = out

    def data_at(self, i):
        """The middle of block i's compressed data."""
        b = self.blocks[i]
        return (b["start"] + b["header"] + b["end"] - b["check"]) // 2

    def hit(self, lo, hi):
        """The blocks whose bytes meet [lo, hi)."""
        return [b for b in self.blocks if b["start"] < hi and lo < b["end"]]


def main_file(sizes="--"):
    """Five blocks of one stream; the middle one real LZMA2."""
    kw = {"sizes": sizes}
    return Built([(4, [(noise(40000, 1), kw), (noise(40000, 2), kw),
                       (text(120000, 3), dict(kw, compress=True)),
                       (noise(40000, 4), kw), (noise(30000, 5), kw)])])


def concat_file():
    """Two streams with different checks and padding between them."""
    return Built([(1, [(text(5000, 6),), (noise(20000, 7),), (text(9000, 8), {"compress": True})]),
                  (10, [(noise(3000, 9),), (text(7000, 10),)])])


def mismatch_file():
    """The second block's header stores an uncompressed size one larger
    than its data, which the index has right."""
    return Built([(4, [(text(6000, 11),),
                       (text(6000, 12), {"sizes": "cu", "uncomp_in_header": 6001}),
                       (text(6000, 13),)])])


def flip(data, pos):
    b = bytearray(data)
    b[pos] ^= 0x55
    return bytes(b)


def regions(stderr):
    """The reported regions as (stream, block, offset, length, recovered,
    reason); other lines of stderr are returned apart."""
    found, other = [], []
    for line in stderr.splitlines():
        m = REGION.match(line)
        if m is None:
            other.append(line)
            continue
        found.append((m["stream"].decode(), m["block"].decode(), int(m["offset"]),
                      m["length"].decode(), int(m["recovered"]), m["reason"].decode()))
    return found, other


def expected_output(built, damaged):
    out = bytearray(built.orig)
    for b in damaged:
        out[b["ustart"]:b["ustart"] + b["ulen"]] = bytes(b["ulen"])
    return bytes(out)


def block_region(b, reason=CORRUPT):
    return (str(b["stream"]), str(b["block"]), b["ustart"], str(b["ulen"]), 0, reason)


# (id, file, damage: built -> (first damaged byte, end), explicit blocks or None)
INDEXED = [
    ("data of the first block", main_file, lambda f: (f.data_at(0), f.data_at(0) + 1), None),
    ("data of a middle block", main_file, lambda f: (f.data_at(2), f.data_at(2) + 1), None),
    ("data of the last block", main_file, lambda f: (f.data_at(4), f.data_at(4) + 1), None),
    ("block header", main_file, lambda f: (f.blocks[1]["start"] + 1,) * 2, None),
    ("check", main_file, lambda f: (f.blocks[3]["end"] - 1,) * 2, None),
    ("zeroed 64 KiB across a block boundary", main_file,
     lambda f: (f.blocks[1]["end"] - 30000, f.blocks[1]["end"] + 35536), None),
    ("header size against the index", mismatch_file, None, [1]),
    ("first of concatenated streams", concat_file, lambda f: (f.data_at(1), f.data_at(1) + 1),
     None),
]


def damaged_case(make, damage, explicit):
    built = make()
    data = built.data
    if damage is None:
        return built, data, [built.blocks[i] for i in explicit]
    lo, hi = damage(built)
    if hi - lo > 1:
        data = data[:lo] + bytes(hi - lo) + data[hi:]
        return built, data, built.hit(lo, hi)
    return built, flip(data, lo), built.hit(lo, lo + 1)


@pytest.mark.parametrize("make,damage,explicit", [c[1:] for c in INDEXED],
                         ids=[c[0] for c in INDEXED])
def test_indexed_damage(tmp_path, make, damage, explicit):
    built, data, damaged = damaged_case(make, damage, explicit)
    assert damaged
    src = tmp_path / "f.xz"
    src.write_bytes(data)
    want = sorted(block_region(b) for b in damaged)

    r = ruvo("-d", "--salvage", src)
    assert r.returncode == 1
    found, other = regions(r.stderr)
    assert sorted(found) == want and other == []
    # The source stays and the destination, closed without error, too.
    assert src.read_bytes() == data
    assert (tmp_path / "f").read_bytes() == expected_output(built, damaged)

    t = ruvo("-t", "--salvage", src)
    assert (t.returncode, t.stdout, t.stderr) == (1, b"", r.stderr)

    robot = ruvo("-t", "--salvage", "--robot", src)
    assert robot.returncode == 1 and robot.stdout == b""
    assert sorted(robot.stderr.decode().splitlines()) == sorted(
        f"salvage\t{src}\t{b['stream']}\t{b['block']}\t{b['ustart']}\t{b['ulen']}\t0\tDATA_ERROR"
        for b in damaged)


# Files without a readable index are decoded from their start.
# (id, damage: built -> bytes, expected output, expected regions)
FORWARD = [
    ("damaged index", lambda f: flip(f.data, f.indexes[0] + 2),
     lambda f: f.orig, lambda f: [("1", "?", len(f.orig), "0", 0, CORRUPT)]),
    ("cut inside a block", lambda f: f.data[:f.data_at(2)],
     lambda f: f.orig[:f.blocks[2]["ustart"]],
     lambda f: [("1", "3", f.blocks[2]["ustart"], "?", 0, CUT)]),
    ("cut inside the index", lambda f: f.data[:f.indexes[0] + 3],
     lambda f: f.orig, lambda f: [("1", "?", len(f.orig), "0", 0, CUT)]),
    ("cut inside the footer", lambda f: f.data[:-5],
     lambda f: f.orig, lambda f: [("1", "?", len(f.orig), "0", 0, CUT)]),
    ("damaged stream header", lambda f: flip(f.data, 7),
     lambda f: f.orig, lambda f: [("1", "?", 0, "0", 0, CORRUPT)]),
]


@pytest.mark.parametrize("damage,want_out,want_regions", [c[1:] for c in FORWARD],
                         ids=[c[0] for c in FORWARD])
def test_forward_damage(tmp_path, damage, want_out, want_regions):
    built = main_file()
    data = damage(built)
    src = tmp_path / "f.xz"
    src.write_bytes(data)

    for run in (lambda: ruvo("-dc", "--salvage", src),
                lambda: ruvo("-dc", "--salvage", input=data)):
        r = run()
        assert r.returncode == 1
        found, other = regions(r.stderr)
        assert found == want_regions(built) and other == []
        assert r.stdout == want_out(built)

    r = ruvo("-d", "--salvage", src)
    assert r.returncode == 1 and src.read_bytes() == data
    assert (tmp_path / "f").read_bytes() == want_out(built)


@pytest.mark.parametrize("sizes", ["cu", "--"])
def test_standard_input(sizes):
    """Without an index, a block whose header stores its sizes keeps the
    later output in place; one that does not is left out, and the report
    says that what follows has moved."""
    built = main_file(sizes)
    b = built.blocks[2]
    data = flip(built.data, built.data_at(2))
    r = ruvo("-dc", "--salvage", input=data)
    assert r.returncode == 1
    found, other = regions(r.stderr)
    if sizes == "cu":
        assert found == [block_region(b)] and other == []
        assert r.stdout == expected_output(built, [b])
    else:
        assert found == [("1", "3", b["ustart"], "?", 0, CORRUPT)]
        assert [MOVED.match(line)[1] for line in other] == [b"%d" % b["ustart"]]
        assert r.stdout == built.orig[:b["ustart"]] + built.orig[b["ustart"] + b["ulen"]:]
        robot = ruvo("-t", "--salvage", "--robot", input=data)
        assert robot.stderr.decode().splitlines() == [
            f"salvage\t(stdin)\t1\t3\t{b['ustart']}\t-\t0\tDATA_ERROR",
            f"salvage_moved\t(stdin)\t{b['ustart']}"]


def zeros_file():
    """Long runs of zeros, for holes, in two streams with padding."""
    return Built([(4, [(bytes(70000),), (text(3000, 14) + bytes(50000),)]),
                  (1, [(bytes(40000) + b"end",)])], padding=4)


INTACT = [
    ("five blocks", lambda: main_file().data),
    ("concatenated", lambda: concat_file().data),
    ("zeros", lambda: zeros_file().data),
    ("no check", lambda: x.stream([x.Block(b"a" * 100), x.Block(b"b" * 9000)], check=0)),
    ("unsupported check", lambda: x.stream([x.Block(b"c" * 100, sizes="cu")], check=2)),
    ("no blocks", lambda: x.stream([], check=1)),
    ("liblzma's own", lambda: lzma.compress(text(70000, 15)) + lzma.compress(b"")),
]


@pytest.mark.parametrize("make", [c[1] for c in INTACT], ids=[c[0] for c in INTACT])
def test_intact_file_as_without(tmp_path, make):
    data = make()
    results = []
    for args in ([], ["--salvage"]):
        d = tmp_path / ("s" if args else "n")
        d.mkdir()
        src = d / "f.xz"
        src.write_bytes(data)
        r = ruvo("-d", *args, src)
        out = d / "f"
        results.append((r.returncode, r.stderr.replace(bytes(d), b"D"), src.exists(),
                        out.read_bytes(), os.stat(out).st_blocks))
        piped = ruvo("-dc", *args, input=data)
        results[-1] += (piped.returncode, piped.stdout, piped.stderr)
    assert results[0] == results[1]


def test_damaged_range_is_a_hole(tmp_path):
    built = zeros_file()
    data = flip(built.data, built.data_at(2))
    sizes = []
    for args in ([], ["--no-sparse"]):
        src = tmp_path / "f.xz"
        src.write_bytes(data)
        r = ruvo("-df", "--salvage", *args, src)
        assert r.returncode == 1
        out = tmp_path / "f"
        assert out.read_bytes() == expected_output(built, [built.blocks[2]])
        sizes.append(os.stat(out).st_blocks)
        out.unlink()
    assert sizes[0] < sizes[1]


@pytest.mark.parametrize("args", [["-z"], ["-l"], []])
def test_only_when_decoding(tmp_path, args):
    src = tmp_path / "plain"
    src.write_bytes(b"data")
    r = ruvo(*args, "--salvage", src)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == b"ruvo: --salvage works only when decompressing or testing\n"
    assert sorted(os.listdir(tmp_path)) == ["plain"]


def test_verbose_summary(tmp_path):
    built = concat_file()
    src = tmp_path / "f.xz"
    src.write_bytes(flip(built.data, built.data_at(4)))
    r = ruvo("-tv", "--salvage", src)
    bad = built.blocks[4]["ulen"]
    total = len(built.orig)
    assert (b"ruvo: %s: 4 of 5 blocks intact, %d of %d bytes recovered\n"
            % (bytes(src), total - bad, total)) in r.stderr


@st.composite
def damaged_files(draw):
    streams = []
    for _ in range(draw(st.integers(1, 2))):
        check = draw(st.sampled_from([1, 4, 10]))
        blocks = []
        for _ in range(draw(st.integers(1, 4))):
            n = draw(st.integers(0, 5000))
            seed = draw(st.integers(0, 1000))
            data = text(n, seed) if draw(st.booleans()) else noise(n, seed)
            blocks.append((data, {"sizes": draw(st.sampled_from(["--", "cu"])),
                                  "compress": draw(st.booleans())}))
        streams.append((check, blocks))
    built = Built(streams, padding=draw(st.sampled_from([0, 4, 8])))
    data = bytearray(built.data)
    for pos in draw(st.lists(st.integers(0, len(data) - 1), max_size=3)):
        data[pos] ^= draw(st.integers(1, 255))
    # Stored blocks need 9 MiB, compressed ones about 1 MiB and what
    # they hold.
    limit = draw(st.sampled_from([[], ["--memlimit-decompress=2MiB"]]))
    return built, bytes(data), draw(st.booleans()), limit


@settings(max_examples=150, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(damaged_files())
def test_never_a_wrong_byte(tmp_path_factory, case):
    built, data, piped, limit = case
    if piped:
        r = ruvo("-dc", "--salvage", *limit, input=data, timeout=60)
    else:
        src = tmp_path_factory.mktemp("p") / "f.xz"
        src.write_bytes(data)
        r = ruvo("-dc", "--salvage", *limit, src, timeout=60)
    assert r.returncode in (0, 1, 2)
    assert b"Internal error" not in r.stderr
    if data == built.data and not limit:
        assert (r.returncode, r.stdout, r.stderr) == (0, built.orig, b"")
        return
    found, other = regions(r.stderr)
    other = [line for line in other if not line.endswith(b"The limit is 2 MiB.")]
    if r.returncode == 0:
        assert found == [] and r.stdout == built.orig
        return
    # Offsets hold up to the first region of unknown size and whatever
    # the report says has moved.
    limit = len(r.stdout)
    for line in other:
        m = MOVED.match(line)
        if m is not None:
            limit = min(limit, int(m[1]))
    covered = bytearray(len(r.stdout))
    for _, _, offset, length, _, _ in found:
        if length == "?":
            limit = min(limit, offset)
        else:
            covered[offset:offset + int(length)] = b"\x01" * int(length)
    for i in range(min(limit, len(built.orig))):
        if not covered[i]:
            assert r.stdout[i] == built.orig[i], i


@pytest.mark.parametrize("piped", [False, True], ids=["file", "pipe"])
def test_held_output_within_the_memory_limit(tmp_path, piped):
    """A block's output waits for its check within the memory limit: a
    regular file's larger block is checked and then decoded once more,
    one from standard input fails."""
    small = {"compress": True}
    built = Built([(4, [(text(1000, 16), small), (text(6 << 20, 17), small),
                        (text(1000, 18), small)])])
    src = tmp_path / "f.xz"
    src.write_bytes(built.data)
    args = ["-dc", "--salvage", "--memlimit-decompress=3MiB"]
    r = ruvo(*args, input=built.data) if piped else ruvo(*args, src)
    if not piped:
        assert (r.returncode, r.stderr) == (0, b"")
        assert r.stdout == built.orig
        return
    assert r.returncode == 1
    found, other = regions(r.stderr)
    assert found == [("1", "2", 1000, "?", 0, "Memory usage limit reached")]
    assert other[0].endswith(b"MiB of memory is required. The limit is 3 MiB.")
    b = built.blocks[1]
    assert r.stdout == built.orig[:b["ustart"]] + built.orig[b["ustart"] + b["ulen"]:]


def test_check_of_a_lost_stream_header(tmp_path):
    """Without its stream header a stream's check is not known: a regular
    file lets each check be tried, standard input leaves the blocks out
    rather than take them unchecked."""
    built = concat_file()
    second = built.blocks[3]
    header_at = second["start"] - 12
    data = flip(built.data, header_at + 7)
    src = tmp_path / "f.xz"
    src.write_bytes(data)
    r = ruvo("-dc", "--salvage", src)
    assert r.returncode == 1
    assert regions(r.stderr) == ([("2", "?", second["ustart"], "0", 0, CORRUPT)], [])
    assert r.stdout == built.orig

    piped = ruvo("-dc", "--salvage", input=data)
    assert piped.returncode == 1
    assert piped.stdout == built.orig[:second["ustart"]]
