"""ruvo --salvage: damaged multi-block .xz files built piece by piece, with
the damage at known places; every intact block must come out at its
offset, every damaged one be reported exactly with what the decoder gave
of it, never fewer correct bytes than without the option, and an intact
file must come out as without the option."""

import json
import lzma
import os
import random
import re
import resource
import shutil
import subprocess
from functools import cache

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import xzbuild as x
from conftest import (blocks, clean_env, flip, program, ruvo, sanitized, seven_zip_xz,
                      word_text)

REGION = re.compile(rb"^ruvo: (?P<name>.*?): Stream (?P<stream>\S+), block (?P<block>\S+): "
                    rb"(?P<length>\S+) bytes at uncompressed offset (?P<offset>\d+) are damaged, "
                    rb"the first (?P<written>\d+) of them written as decoded: (?P<reason>.*)$")
PART = re.compile(rb"^ruvo: .*?: Stream (?P<stream>\S+): The (?P<part>stream header|index|"
                  rb"stream footer) is damaged; (?P<how>[^:]*): (?P<reason>[^:]*)$")
ENDS = re.compile(rb"^ruvo: .*?: Stream (?P<stream>\S+): The file ends before the stream does: "
                  rb"(?P<reason>[^:]*)$")
FOUND = re.compile(rb"^ruvo: .*?: Stream \S+(, block \S+)?: The (stream|block) header is at "
                   rb"file offset (\d+), not at (\d+) where the index puts it$")
MOVED = re.compile(rb"^ruvo: .*: Damaged data of unknown size was skipped: the output from "
                   rb"uncompressed offset (\d+) on may not be at its true offset$")
CORRUPT = "Compressed data is corrupt"
CUT = "Unexpected end of input"
BY_INDEX = "its check was taken from the stream footer and its blocks from the index"
FROM_START = "the blocks were found by reading the file from its start"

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
        for s_no, (check, in_stream) in enumerate(streams, 1):
            if s_no > 1:
                out += bytes(padding)
            out += x.stream_header(check)
            records = []
            for b_no, block in enumerate(in_stream, 1):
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


def regions(stderr):
    """The reported regions as (stream, block, offset, length, written,
    reason); other lines of stderr are returned apart."""
    found, other = [], []
    for line in stderr.splitlines():
        m = REGION.match(line)
        if m is None:
            other.append(line)
            continue
        found.append((m["stream"].decode(), m["block"].decode(), int(m["offset"]),
                      m["length"].decode(), int(m["written"]), m["reason"].decode()))
    return found, other


def damage_lines(lines):
    """The damaged stream headers, indexes and footers among lines, as
    (stream, part, how the blocks were found, reason); a stream the file
    ends in is ("end", "")."""
    found = []
    for line in lines:
        if (m := PART.match(line)) is not None:
            found.append((m["stream"].decode(), m["part"].decode(), m["how"].decode(),
                          m["reason"].decode()))
        elif (m := ENDS.match(line)) is not None:
            found.append((m["stream"].decode(), "end", "", m["reason"].decode()))
    return found


def common_prefix(a, b):
    n = 0
    while n < min(len(a), len(b)) and a[n] == b[n]:
        n += 1
    return n


def check_report(out, orig, found):
    """What the report says of out: each region of known size ends in
    zeros after the bytes the decoder gave, and outside the regions out is
    orig."""
    covered = bytearray(len(out))
    for _, _, offset, length, written, _ in found:
        assert length == "?" or written <= int(length)
        if length != "?":
            end = offset + int(length)
            assert out[offset + written:end] == bytes(end - offset - written)
            covered[offset:end] = b"\x01" * (end - offset)
    assert len(out) == len(orig)
    assert all(covered[i] or out[i] == orig[i] for i in range(len(out)))


def expected_output(built, damaged):
    """orig with the damaged blocks as zeros: blocks whose damage stops the
    decoder before any of their output."""
    out = bytearray(built.orig)
    for b in damaged:
        out[b["ustart"]:b["ustart"] + b["ulen"]] = bytes(b["ulen"])
    return bytes(out)


def block_region(b, reason=CORRUPT, written=0):
    return (str(b["stream"]), str(b["block"]), b["ustart"], str(b["ulen"]), written, reason)


def main_file_sized():
    """main_file with the sizes in every block header, which lets the
    threads take its blocks."""
    return main_file("cu")


# (id, file, damage: built -> (first damaged byte, end) or a list of bytes
# to flip, explicit blocks or None, whether the decoder gives all of the
# block before it fails)
INDEXED = [
    ("data of the first block", main_file, lambda f: (f.data_at(0), f.data_at(0) + 1), None, True),
    ("data of a middle block", main_file, lambda f: (f.data_at(2), f.data_at(2) + 1), None, None),
    ("data of the last block", main_file, lambda f: (f.data_at(4), f.data_at(4) + 1), None, True),
    ("block header", main_file, lambda f: (f.blocks[1]["start"] + 1,) * 2, None, False),
    ("check", main_file, lambda f: (f.blocks[3]["end"] - 1,) * 2, None, True),
    ("zeroed 64 KiB across a block boundary", main_file,
     lambda f: (f.blocks[1]["end"] - 30000, f.blocks[1]["end"] + 35536), None, None),
    ("header size against the index", mismatch_file, None, [1], True),
    ("first of concatenated streams", concat_file, lambda f: (f.data_at(1), f.data_at(1) + 1),
     None, True),
    ("two damaged blocks side by side", main_file, lambda f: [f.data_at(0), f.data_at(1)], None,
     True),
    # The threads meet the damage amid a run of blocks.
    ("threads: data of a middle block", main_file_sized,
     lambda f: (f.data_at(2), f.data_at(2) + 1), None, None),
    ("threads: check", main_file_sized, lambda f: (f.blocks[3]["end"] - 1,) * 2, None, True),
    ("threads: block header", main_file_sized, lambda f: (f.blocks[1]["start"] + 1,) * 2, None,
     False),
    ("threads: two damaged blocks side by side", main_file_sized,
     lambda f: [f.data_at(2), f.blocks[3]["end"] - 1], None, None),
    ("threads: first and last block", main_file_sized,
     lambda f: [f.data_at(0), f.data_at(4)], None, True),
]


def damaged_case(make, damage, explicit):
    built = make()
    data = built.data
    if damage is None:
        return built, data, [built.blocks[i] for i in explicit]
    where = damage(built)
    if isinstance(where, list):
        for pos in where:
            data = flip(data, pos)
        return built, data, [b for pos in where for b in built.hit(pos, pos + 1)]
    lo, hi = where
    if hi - lo > 1:
        data = data[:lo] + bytes(hi - lo) + data[hi:]
        return built, data, built.hit(lo, hi)
    return built, flip(data, lo), built.hit(lo, lo + 1)


def without_written(found):
    return sorted(f[:4] + f[5:] for f in found)


@pytest.mark.parametrize("make,damage,explicit,whole", [c[1:] for c in INDEXED],
                         ids=[c[0] for c in INDEXED])
def test_indexed_damage(tmp_path, make, damage, explicit, whole):
    built, data, damaged = damaged_case(make, damage, explicit)
    assert damaged
    src = tmp_path / "f.xz"
    src.write_bytes(data)

    r = ruvo("-d", "--salvage", src)
    assert r.returncode == 1
    found, other = regions(r.stderr)
    assert without_written(found) == without_written(block_region(b) for b in damaged)
    assert other == []
    if whole is not None:
        assert [f[4] for f in found] == [b["ulen"] if whole else 0 for b in damaged]
    # The source stays and the destination, closed without error, too.
    assert src.read_bytes() == data
    out = (tmp_path / "f").read_bytes()
    check_report(out, built.orig, found)
    # The first damaged block's output is the decoder's, as without --salvage.
    plain = ruvo("-dc", src).stdout
    assert plain == out[:len(plain)]
    assert common_prefix(out, built.orig) >= common_prefix(plain, built.orig)

    t = ruvo("-t", "--salvage", src)
    assert (t.returncode, t.stdout, t.stderr) == (1, b"", r.stderr)
    # However many threads decode it.
    for threads in ("-T1", "-T0"):
        c = ruvo("-dc", "--salvage", threads, src)
        assert (c.returncode, c.stdout, c.stderr) == (1, out, r.stderr)

    robot = ruvo("-t", "--salvage", "--robot", src)
    assert robot.returncode == 1 and robot.stdout == b""
    assert sorted(robot.stderr.decode().splitlines()) == sorted(
        f"salvage\t{src}\t{s}\t{b}\t{offset}\t{length}\t{written}\tDATA_ERROR"
        for s, b, offset, length, written, _ in found)


def insert(data, at, n):
    return data[:at] + bytes(range(0x41, 0x41 + n)) + data[at:]


def delete(data, at, n):
    return data[:at] + data[at + n:]


# Bytes added or lost: the index still places every block, whose header is
# looked for near its place. (id, file, mutation, damaged blocks)
MOVED_BLOCKS = [
    ("added inside a block", main_file, lambda f: insert(f.data, f.data_at(1), 8), [1]),
    ("lost inside a block", main_file, lambda f: delete(f.data, f.data_at(1), 9), [1]),
    ("1 byte lost inside a block", main_file, lambda f: delete(f.data, f.data_at(2), 1), [2]),
    ("3 bytes lost, sizes in headers", main_file_sized,
     lambda f: delete(f.data, f.data_at(2), 3), [2]),
    ("added, sizes in headers", main_file_sized, lambda f: insert(f.data, f.data_at(1), 8), [1]),
    ("added inside the compressed block", main_file, lambda f: insert(f.data, f.data_at(2), 3),
     [2]),
    ("added between blocks", main_file, lambda f: insert(f.data, f.blocks[3]["start"], 12), []),
    ("added before the index", main_file, lambda f: insert(f.data, f.indexes[0], 4), []),
    ("added in the first of two streams", concat_file,
     lambda f: insert(f.data, f.data_at(1), 5), [1]),
    ("lost in the second of two streams", concat_file,
     lambda f: delete(f.data, f.data_at(3), 7), [3]),
]


@pytest.mark.parametrize("make,mutate,damaged", [c[1:] for c in MOVED_BLOCKS],
                         ids=[c[0] for c in MOVED_BLOCKS])
def test_blocks_placed_by_the_index(tmp_path, make, mutate, damaged):
    built = make()
    data = mutate(built)
    src = tmp_path / "f.xz"
    src.write_bytes(data)
    r = ruvo("-dc", "--salvage", src)
    assert r.returncode == 1
    found, other = regions(r.stderr)
    assert without_written(found) == without_written(
        block_region(built.blocks[i]) for i in damaged)
    # Each header found away from its place is named, and nothing else.
    assert other and all(FOUND.match(line) for line in other)
    check_report(r.stdout, built.orig, found)
    if not damaged:
        assert r.stdout == built.orig
    plain = ruvo("-dc", src).stdout
    assert common_prefix(r.stdout, built.orig) >= common_prefix(plain, built.orig)


def test_block_header_found_by_its_sizes(tmp_path):
    """Of two headers whose CRC32 holds near the place, the one whose sizes
    the index has is the block's."""
    built = Built([(4, [(noise(3000, 20), {"sizes": "cu"}), (noise(3100, 21), {"sizes": "cu"}),
                        (noise(3200, 22), {"sizes": "cu"})])])
    b1, b2 = built.blocks[1], built.blocks[2]
    header = built.data[b1["start"]:b1["start"] + b1["header"]]
    data = built.data[:b2["start"]] + header + built.data[b2["start"]:]
    src = tmp_path / "f.xz"
    src.write_bytes(data)
    r = ruvo("-dc", "--salvage", src)
    assert r.returncode == 1
    found, other = regions(r.stderr)
    assert found == [] and r.stdout == built.orig
    # The block tells where the bytes came in: its stream header, where it
    # always was, is not said to have moved.
    assert [m.groups()[1:] for m in map(FOUND.match, other)] == [
        (b"block", b"%d" % (b2["start"] + len(header)), b"%d" % b2["start"])]
    robot = ruvo("-t", "--salvage", "--robot", src)
    assert (robot.returncode, robot.stderr.decode().splitlines()) == (1, [
        f"salvage_found\t{src}\t1\t3\t{b2['start'] + len(header)}\t{b2['start']}"])


def cut_at(where):
    return lambda f: f.data[:where(f)]


# Files without a readable index are decoded from their start.
# (id, damage: built -> bytes, expected regions, expected damage lines, the
# output's size where it is known)
FORWARD = [
    ("damaged index", lambda f: flip(f.data, f.indexes[0] + 2),
     lambda f: [], [("1", "index", FROM_START, CORRUPT)], lambda f: len(f.orig)),
    ("cut inside a block", cut_at(lambda f: f.data_at(2)),
     lambda f: [("1", "3", f.blocks[2]["ustart"], "?", CUT)], [], None),
    ("cut inside a stored block", cut_at(lambda f: f.data_at(1)),
     lambda f: [("1", "2", f.blocks[1]["ustart"], "?", CUT)], [], None),
    ("cut inside a block header", cut_at(lambda f: f.blocks[2]["start"] + 3),
     lambda f: [("1", "3", f.blocks[2]["ustart"], "?", CUT)], [], None),
    # Not an index that is damaged: the file ends before the stream does.
    ("cut after a block", cut_at(lambda f: f.blocks[2]["end"]),
     lambda f: [], [("1", "end", "", CUT)], lambda f: f.blocks[3]["ustart"]),
    ("cut inside the index", cut_at(lambda f: f.indexes[0] + 3),
     lambda f: [], [("1", "index", FROM_START, CUT)], lambda f: len(f.orig)),
    ("cut inside the footer", lambda f: f.data[:-5],
     lambda f: [], [("1", "stream footer", FROM_START, CUT)], lambda f: len(f.orig)),
]


@pytest.mark.parametrize("damage,want_regions,want_damage_lines,out_size", [c[1:] for c in FORWARD],
                         ids=[c[0] for c in FORWARD])
def test_forward_damage(tmp_path, damage, want_regions, want_damage_lines, out_size):
    built = main_file()
    data = damage(built)
    src = tmp_path / "f.xz"
    src.write_bytes(data)
    plain = ruvo("-dc", src).stdout

    for run in (lambda: ruvo("-dc", "--salvage", src),
                lambda: ruvo("-dc", "--salvage", input=data)):
        r = run()
        assert r.returncode == 1
        found, other = regions(r.stderr)
        assert without_written(found) == want_regions(built)
        assert damage_lines(other) == want_damage_lines and len(other) == len(want_damage_lines)
        # A cut leaves what the decoder gave of its block; nothing is lost
        # against the normal decoder.
        assert r.stdout == built.orig[:len(r.stdout)]
        assert len(r.stdout) >= len(plain)
        if out_size is not None:
            assert len(r.stdout) == out_size(built)
        else:
            assert len(r.stdout) == found[0][2] + found[0][4]

    r = ruvo("-d", "--salvage", src)
    assert r.returncode == 1 and src.read_bytes() == data
    out = (tmp_path / "f").read_bytes()
    assert out == built.orig[:len(out)] and len(out) >= len(plain)


# The stream header or the first bytes damaged: a regular file takes the
# check from the footer and the blocks from the index.
# (id, damage, reason of the stream header)
FIRST_BYTES = [
    ("stream flags", lambda d: flip(d, 7), CORRUPT),
    ("magic bytes", lambda d: flip(d, 0), "File format not recognized"),
    ("whole header", lambda d: bytes(12) + d[12:], "File format not recognized"),
]


@pytest.mark.parametrize("damage,reason", [c[1:] for c in FIRST_BYTES],
                         ids=[c[0] for c in FIRST_BYTES])
@pytest.mark.parametrize("fmt", [[], ["--format=xz"]], ids=["auto", "xz"])
def test_damaged_first_bytes(tmp_path, damage, reason, fmt):
    built = main_file()
    data = damage(built.data)
    src = tmp_path / "f.xz"
    src.write_bytes(data)
    r = ruvo("-dc", "--salvage", *fmt, src)
    assert r.returncode == 1
    found, other = regions(r.stderr)
    assert found == [] and damage_lines(other) == [("1", "stream header", BY_INDEX, reason)]
    assert len(other) == 1 and r.stdout == built.orig
    robot = ruvo("-t", "--salvage", "--robot", *fmt, src)
    assert robot.stderr.decode().splitlines() == [
        f"salvage_part\t{src}\t1\tstream_header\tindex\t"
        + ("DATA_ERROR" if reason == CORRUPT else "FORMAT_ERROR")]


BY_HEADERS = "its blocks were found by their headers"


@pytest.mark.parametrize("damage", [c[1] for c in FIRST_BYTES[1:]] + [
    lambda d: b"plain" + d[5:]], ids=[c[0] for c in FIRST_BYTES[1:]] + ["plain start"])
@pytest.mark.parametrize("args", [["-dc"], ["-dcf"], ["-dc", "--format=xz"]], ids=" ".join)
def test_damaged_first_bytes_from_a_pipe(damage, args):
    """Input that cannot be read from its end: the stream flags behind
    damaged magic bytes, or a block header behind a lost stream header,
    still lead to every block."""
    built = main_file()
    data = damage(built.data)
    r = ruvo(*args, "--salvage", input=data)
    assert r.returncode == 1
    found, other = regions(r.stderr)
    assert found == [] and damage_lines(other) == [
        ("1", "stream header", BY_HEADERS, "File format not recognized")]
    assert len(other) == 1 and r.stdout == built.orig
    js = json.loads(ruvo("-t", "--json", "--salvage", input=data).stdout)
    assert js["files"][0]["check"] == "CRC64"


def check_strictly(out, orig, found, plain):
    """Every byte outside the reported regions is right as far as the
    offsets are known, the decoder's bytes of the region where plain
    decoding stops are counted exactly, and the output holds at least the
    right prefix that plain decoding gives."""
    covered = bytearray(len(out))
    limit = len(out)
    for _, _, offset, length, written, _ in found:
        if length == "?":
            limit = min(limit, offset + written)
            covered[offset:offset + written] = b"\x01" * written
            continue
        end = offset + int(length)
        tail = out[offset + written:end]
        assert written <= int(length) and tail == bytes(len(tail))
        # Zeros for the rest of a region come only with output after them.
        assert len(out) >= end or len(out) == offset + written
        covered[offset:end] = b"\x01" * (end - offset)
    assert len(out) <= len(orig)
    assert all(covered[i] or out[i] == orig[i] for i in range(limit))
    assert common_prefix(out, orig) >= common_prefix(plain, orig)
    stops = [f for f in found if f[2] <= len(plain)]
    if found and stops:
        _, _, offset, _, written, _ = max(stops, key=lambda f: f[2])
        assert out[:len(plain)] == plain and written == len(plain) - offset


def test_first_64_kib_damaged(tmp_path):
    """The stream header and the first blocks zeroed: the blocks after them
    come back by the index, at their offsets."""
    built = main_file()
    data = bytes(65536) + built.data[65536:]
    src = tmp_path / "f.xz"
    src.write_bytes(data)
    for fmt in ([], ["-Fxz"]):
        r = ruvo("-dc", "--salvage", *fmt, src)
        assert r.returncode == 1
        found, other = regions(r.stderr)
        assert without_written(found) == without_written(
            block_region(b) for b in built.hit(0, 65536))
        assert damage_lines(other) == [("1", "stream header", BY_INDEX,
                                        "File format not recognized")]
        check_report(r.stdout, built.orig, found)
        assert r.stdout[built.blocks[2]["ustart"]:] == built.orig[built.blocks[2]["ustart"]:]


@cache
def single_block():
    """ruvo's default output: one block whose header stores no sizes."""
    data = text(200000, 30) + noise(50000, 31) + text(150000, 32)
    return ruvo("-zc", input=data).stdout, data


# (id, damage of single_block's file, the expected region's size, its reason)
SINGLE = [
    ("flipped byte", lambda d: flip(d, len(d) // 3), "whole", CORRUPT),
    ("cut at 10 %", lambda d: d[:len(d) // 10], "?", CUT),
    ("cut at 50 %", lambda d: d[:len(d) // 2], "?", CUT),
    ("cut at 90 %", lambda d: d[:len(d) * 9 // 10], "?", CUT),
    ("cut inside the index", lambda d: d[:-14], None, None),
    ("cut inside the footer", lambda d: d[:-3], None, None),
]


@pytest.mark.parametrize("damage,size,reason", [c[1:] for c in SINGLE],
                         ids=[c[0] for c in SINGLE])
def test_single_block_file(tmp_path, damage, size, reason):
    """One block has one block to lose: the decoder's output of it, then
    zeros to the size the index gives, never less than plain decoding."""
    xz, orig = single_block()
    data = damage(xz)
    src = tmp_path / "f.xz"
    src.write_bytes(data)
    plain = ruvo("-dc", src).stdout
    r = ruvo("-dc", "--salvage", src)
    assert r.returncode == 1
    found, other = regions(r.stderr)
    if reason is None:
        assert found == [] and r.stdout == orig and len(damage_lines(other)) == 1
        return
    want = str(len(orig)) if size == "whole" else size
    assert found == [("1", "1", 0, want, len(plain), reason)] and other == []
    check_strictly(r.stdout, orig, found, plain)
    assert len(r.stdout) == (len(orig) if size == "whole" else len(plain))
    robot = ruvo("-t", "--salvage", "--robot", src)
    assert robot.stderr.decode().splitlines() == [
        f"salvage\t{src}\t1\t1\t0\t{want.replace('?', '-')}\t{len(plain)}\t"
        + ("DATA_ERROR" if reason == CORRUPT else "BUF_ERROR")]


PEERS = {
    # Blocks of 64 KiB, with their sizes in the headers.
    "7zz": lambda data: seven_zip_xz(data, "-mx=1", "-ms=64k", "-mmt2"),
    "pixz": lambda data: subprocess.run(["pixz", "-0", "-f", "0.25", "-p", "2"], input=data,
                                        capture_output=True, check=True).stdout,
}


@cache
def peer_file(tool):
    rnd = random.Random(33)
    words = [b"salvage ", b"peer ", b"block\n", b"index ", b"stream "]
    data = b"".join(rnd.choice(words) + bytes([rnd.randrange(256)]) for _ in range(80000))
    return PEERS[tool](data), data


def mid_block(layout, i):
    return layout[i]["compressed_offset"] + layout[i]["total_size"] // 2


# (id, damage: (file, its blocks as list mode gives them) -> damaged file,
# the damaged blocks by number, or None where the file is cut)
PEER_DAMAGE = [
    ("cut at 50 %", lambda d, b: d[:len(d) // 2], None),
    ("cut inside a block header", lambda d, b: d[:b[4]["compressed_offset"] + 2], None),
    ("cut inside the index",
     lambda d, b: d[:b[-1]["compressed_offset"] + b[-1]["total_size"] + 3], None),
    ("flipped byte", lambda d, b: flip(d, mid_block(b, 4)), [4]),
    ("flipped bytes in two blocks side by side",
     lambda d, b: flip(flip(d, mid_block(b, 4)), mid_block(b, 5)), [4, 5]),
    ("3 bytes lost", lambda d, b: delete(d, mid_block(b, 4), 3), [4]),
    ("8 bytes added", lambda d, b: insert(d, mid_block(b, 4), 8), [4]),
]


@pytest.mark.parametrize("damage,damaged", [c[1:] for c in PEER_DAMAGE],
                         ids=[c[0] for c in PEER_DAMAGE])
@pytest.mark.parametrize("tool", sorted(PEERS))
def test_peer_files(tmp_path, tool, damage, damaged):
    """Multi-block files of pixz and 7zz, damaged, through the same checks;
    their headers store the sizes, so that the threads take them."""
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed")
    xz, orig = peer_file(tool)
    layout = blocks(xz)
    assert len(layout) >= 8
    data = damage(xz, layout)
    src = tmp_path / "f.xz"
    src.write_bytes(data)
    plain = ruvo("-dc", src).stdout
    r = ruvo("-dc", "--salvage", "-T0", src)
    assert r.returncode == 1
    found, other = regions(r.stderr)
    check_strictly(r.stdout, orig, found, plain)
    if damaged is not None:
        assert [(f[1], f[2], f[3]) for f in found] == [
            (str(i + 1), layout[i]["uncompressed_offset"], str(layout[i]["uncompressed_size"]))
            for i in damaged]
        assert len(r.stdout) == len(orig)
    else:
        assert r.stdout[:len(plain)] == plain
    one = ruvo("-dc", "--salvage", "-T1", src)
    assert (one.returncode, one.stdout, one.stderr) == (r.returncode, r.stdout, r.stderr)


def lzma_alone():
    return lzma.compress(b"old" * 1000, format=lzma.FORMAT_ALONE)


# (id, arguments, input, whether only standard input runs as without the
# option: a regular file that ends in a footer is salvaged)
NOT_XZ = [
    # Neither the stream flags nor a block header behind the first 12 bytes.
    ("no start", ["-dc"], lambda: bytes(40) + main_file().data[40:], True),
    ("lzma format", ["-dc", "--format=lzma"], lambda: flip(main_file().data, 0), False),
    ("raw format", ["-dc", "--format=raw"], lambda: main_file().data, False),
    ("plain file", ["-dcf"], lambda: b"plain text that ends in no footer\n", False),
    ("lzma file", ["-dc"], lzma_alone, False),
    ("lzma file and padding", ["-t"], lambda: lzma_alone() + bytes(8), False),
]


@pytest.mark.parametrize("args,make,piped_only", [c[1:] for c in NOT_XZ],
                         ids=[c[0] for c in NOT_XZ])
def test_not_xz_as_without(tmp_path, args, make, piped_only):
    """What is not taken for .xz runs as without the option: standard
    input without the magic, the other formats, plain files."""
    data = make()
    src = tmp_path / "f"
    src.write_bytes(data)
    runs = [lambda a: ruvo(*a, input=data)]
    if not piped_only:
        runs.append(lambda a: ruvo(*a, src))
    for run in runs:
        plain, salvaged = run(args), run(args + ["--salvage"])
        assert (salvaged.returncode, salvaged.stdout, salvaged.stderr) == (
            plain.returncode, plain.stdout, plain.stderr)


@pytest.mark.parametrize("sizes", ["cu", "--"])
def test_standard_input(sizes):
    """Without an index, a block whose header stores its sizes keeps the
    later output in place; one that does not moves it, and the report
    says from where on."""
    built = main_file(sizes)
    b = built.blocks[2]
    data = flip(built.data, built.data_at(2))
    r = ruvo("-dc", "--salvage", input=data)
    assert r.returncode == 1
    found, other = regions(r.stderr)
    assert len(found) == 1
    written = found[0][4]
    assert 0 < written < b["ulen"]
    plain = ruvo("-dc", input=data).stdout
    assert r.stdout[:len(plain)] == plain
    if sizes == "cu":
        assert found == [block_region(b, written=written)] and other == []
        check_report(r.stdout, built.orig, found)
        return
    assert found == [("1", "3", b["ustart"], "?", written, CORRUPT)]
    moved_at = b["ustart"] + written
    assert [MOVED.match(line)[1] for line in other] == [b"%d" % moved_at]
    assert r.stdout[moved_at:] == built.orig[b["ustart"] + b["ulen"]:]
    robot = ruvo("-t", "--salvage", "--robot", input=data)
    assert robot.stderr.decode().splitlines() == [
        f"salvage\t(stdin)\t1\t3\t{b['ustart']}\t-\t{written}\tDATA_ERROR",
        f"salvage_moved\t(stdin)\t{moved_at}"]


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


SUMMARY = re.compile(rb"^ruvo: .*: \d+ of \d+ blocks intact, \d+ of \d+ bytes recovered$")

# The ways a file meets --salvage: to a file or standard output, kept or
# not, forced, sparse or not, one thread or all, tested, verbose, quiet,
# under a memory limit, from a pipe, and the machine outputs.
COMBINATIONS = [["-d"], ["-dk"], ["-dc"], ["-dc", "-T0"], ["-dc", "-T1"], ["-dk", "--no-sparse"],
                ["-dkf", "-T1"], ["-dkf", "-T0"], ["-t"], ["-t", "-T0"], ["-tv"], ["-dkv", "-T0"],
                ["-dcq"], ["-dc", "-"], ["-dc", "-M", "100MiB", "-T0"], ["-t", "-M", "100MiB"],
                ["-t", "--json"], ["-t", "--json", "-T1"], ["-t", "--json", "-T0", "-"],
                ["-t", "--robot"], ["-t", "--robot", "-T0"], ["-t", "--json", "--robot", "-T0"]]


def run_combination(d, args, data):
    src = d / "f.xz"
    src.write_bytes(data)
    if "-" in args:
        r = ruvo(*args, input=data, cwd=d)
    else:
        r = ruvo(*args, "f.xz", cwd=d)
    out = (d / "f").read_bytes() if (d / "f").exists() else None
    # -v adds a summary line, and the progress lines of a file.
    err = [line for line in r.stderr.splitlines()
           if not SUMMARY.match(line) and not line.startswith(b"f.xz")]
    return r.returncode, r.stdout, err, out, src.exists()


@pytest.mark.parametrize("args", COMBINATIONS, ids=" ".join)
@pytest.mark.parametrize("make", [lambda: concat_file().data, lambda: zeros_file().data,
                                  lambda: main_file_sized().data],
                         ids=["concatenated", "zeros", "sizes in headers"])
def test_intact_combinations_as_without(tmp_path, make, args):
    data = make()
    results = []
    for salvage in ([], ["--salvage"]):
        d = tmp_path / ("s" if salvage else "n")
        d.mkdir()
        # Without --salvage, --robot takes only list mode; it has nothing to
        # say of an intact file.
        plain_args = [a for a in args if salvage or a != "--robot"]
        results.append(run_combination(d, plain_args + salvage, data))
    assert results[0] == results[1]


def damaged_twice(make, first, second):
    def build():
        built = make()
        return flip(flip(built.data, first(built)), second(built))
    return build


# Damage that one thread meets block by block, and damage amid a run of
# blocks the threads take: partial output, then a check after all of it.
DAMAGED = [damaged_twice(main_file, lambda f: f.data_at(1), lambda f: f.blocks[3]["start"] + 1),
           damaged_twice(main_file_sized, lambda f: f.data_at(2), lambda f: f.blocks[3]["end"] - 1)]


def robot_region(line):
    fields = line.split(b"\t")
    assert fields[0] == b"salvage"
    known = [None if v == b"-" else int(v) for v in fields[2:7]]
    return dict(zip(["stream", "block", "offset", "size", "written"], known),
                reason=fields[7].decode())


@pytest.mark.parametrize("args", COMBINATIONS, ids=" ".join)
@pytest.mark.parametrize("make", DAMAGED, ids=["one thread", "threads"])
def test_damaged_combinations_agree(tmp_path, make, args):
    """Every way through a damaged file gives the bytes and report of one
    thread's -dc: threads, sparse output, a named destination and the
    machine outputs change none, and JSON agrees with the messages."""
    data = make()
    d = tmp_path / "d"
    ref_dir = tmp_path / "ref"
    d.mkdir()
    ref_dir.mkdir()
    (ref_dir / "f.xz").write_bytes(data)
    # Standard input cannot be read from its end, nor can its reference.
    piped = "-" in args
    src = ["-"] if piped else ["f.xz"]
    ref = ruvo("-dc", "--salvage", "-T1", *src, input=data if piped else None, cwd=ref_dir)
    robot = ruvo("-t", "--salvage", "--robot", "-T1", *src, input=data if piped else None,
                 cwd=ref_dir)
    status, stdout, err, out, src_kept = run_combination(d, args + ["--salvage"], data)
    assert status == 1 and src_kept
    if "-q" in "".join(args):
        assert err == []
    elif "--robot" in args:
        assert err == robot.stderr.splitlines()
    else:
        assert err == ref.stderr.splitlines()
    if out is not None:
        assert out == ref.stdout
    elif "-t" not in "".join(args):
        assert stdout == ref.stdout
    if "--json" in args:
        entry = json.loads(stdout)["files"][0]
        found = [robot_region(line) for line in robot.stderr.splitlines()
                 if line.startswith(b"salvage\t")]
        first_error = ref.stderr.splitlines()[0].decode().split(": ", 2)[2]
        assert (entry["ok"], entry["error"], entry["damaged"]) == (False, first_error, found)
        # One thread's figure, whatever -T says.
        assert (entry["bytes_read"], entry["bytes_written"]) == (len(data), len(ref.stdout))


def test_damaged_range_is_a_hole(tmp_path):
    built = zeros_file()
    data = flip(built.data, built.blocks[2]["start"] + 1)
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


ONLY_DECODING = b"ruvo: --salvage works only when decompressing or testing\n"
WITH_RANGE = b"ruvo: --range cannot be used with --salvage\n"

# (id, arguments, input file, the command line's refusal or None): where
# the command line's --salvage is refused, one from the environment is
# left out; where it applies, the environment's works as the command line's.
SALVAGE_SOURCES = [
    ("default mode", [], "plain", ONLY_DECODING),
    ("compress", ["-z"], "plain", ONLY_DECODING),
    ("compress to stdout", ["-c"], "plain", ONLY_DECODING),
    ("compress lzma", ["-c", "-Flzma"], "plain", ONLY_DECODING),
    ("compress raw", ["-c", "-Fraw", "--lzma2=preset=0"], "plain", ONLY_DECODING),
    ("compress robot", ["-c", "--robot"], "plain", ONLY_DECODING),
    ("list", ["-l"], "f.xz", ONLY_DECODING),
    ("list robot", ["-l", "--robot"], "f.xz", ONLY_DECODING),
    ("list json", ["-l", "--json"], "f.xz", ONLY_DECODING),
    ("range", ["-dc", "--range=0-"], "f.xz", WITH_RANGE),
    ("range test", ["-t", "--range=1000+200000"], "f.xz", WITH_RANGE),
    ("decompress", ["-d"], "f.xz", None),
    ("decompress to stdout", ["-dc"], "f.xz", None),
    ("test robot", ["-t", "--robot"], "f.xz", None),
    ("test json", ["-t", "--json"], "f.xz", None),
    # Taken, and decoded as without it.
    ("lzma", ["-dc"], "f.lzma", None),
]


@pytest.mark.parametrize("variable", ["RUVO_DEFAULTS", "RUVO_OPT"])
@pytest.mark.parametrize("args,name,refused", [c[1:] for c in SALVAGE_SOURCES],
                         ids=[c[0] for c in SALVAGE_SOURCES])
def test_salvage_of_the_command_line_and_the_environment(tmp_path, variable, args, name,
                                                         refused):
    built = main_file()
    inputs = {"plain": text(50000, 20), "f.xz": flip(built.data, built.data_at(2)),
              "f.lzma": flip(lzma.compress(text(50000, 21), format=lzma.FORMAT_ALONE), 300)}

    def run(case, *extra, env=None):
        d = tmp_path / case
        d.mkdir()
        (d / name).write_bytes(inputs[name])
        r = ruvo(*args, *extra, name, env=env, cwd=d)
        return r.returncode, r.stdout, r.stderr, {p.name: p.read_bytes() for p in d.iterdir()}

    plain = run("plain")
    given = run("given", "--salvage")
    from_env = run("env", env={variable: "--salvage"})
    if refused is not None:
        assert given == (1, b"", refused, {name: inputs[name]})
        assert from_env == plain
    else:
        assert from_env == given
        if name == "f.xz":
            # The blocks after the damaged one came out.
            assert given != plain


# (id, damage, (built, bytes plain -dc gives) -> expected intact blocks of
# all, recovered bytes of all): the total is the file's uncompressed size
# where an index gives it, and what a cut leaves of a block is recovered.
SUMMARIES = [
    ("damaged block", lambda f: flip(f.data, f.data_at(4)),
     lambda f, plain: (4, 5, len(f.orig) - f.blocks[4]["ulen"], len(f.orig))),
    ("damaged first bytes", lambda f: flip(f.data, 0),
     lambda f, plain: (5, 5, len(f.orig), len(f.orig))),
    ("header lost, index read", lambda f: flip(f.data, f.blocks[1]["start"] + 1),
     lambda f, plain: (4, 5, len(f.orig) - f.blocks[1]["ulen"], len(f.orig))),
    ("cut", lambda f: f.data[:f.blocks[3]["end"]],
     lambda f, plain: (4, 4, f.blocks[3]["ustart"] + f.blocks[3]["ulen"],
                       f.blocks[3]["ustart"] + f.blocks[3]["ulen"])),
    # What was decoded of the cut block is output, not verified.
    ("cut inside a block", lambda f: f.data[:f.data_at(4)],
     lambda f, plain: (4, 5, f.blocks[4]["ustart"], plain)),
    ("bytes added inside a block", lambda f: insert(f.data, f.data_at(1), 5),
     lambda f, plain: (4, 5, len(f.orig) - f.blocks[1]["ulen"], len(f.orig))),
    ("bytes added between blocks", lambda f: insert(f.data, f.blocks[2]["start"], 5),
     lambda f, plain: (5, 5, len(f.orig), len(f.orig))),
]


@pytest.mark.parametrize("damage,want", [c[1:] for c in SUMMARIES],
                         ids=[c[0] for c in SUMMARIES])
def test_verbose_summary(tmp_path, damage, want):
    built = concat_file()
    src = tmp_path / "f.xz"
    src.write_bytes(damage(built))
    plain = len(ruvo("-dc", src).stdout)
    r = ruvo("-tv", "--salvage", src)
    assert r.returncode == 1
    assert (b"ruvo: %s: %d of %d blocks intact, %d of %d bytes recovered\n"
            % (bytes(src), *want(built, plain))) in r.stderr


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
    for _ in range(draw(st.integers(0, 3))):
        pos = draw(st.integers(0, max(len(data) - 1, 0)))
        kind = draw(st.sampled_from(["flip", "flip", "insert", "delete", "truncate"]))
        if kind == "flip" and data:
            data[pos] ^= draw(st.integers(1, 255))
        elif kind == "insert":
            data[pos:pos] = draw(st.binary(min_size=1, max_size=40))
        elif kind == "delete":
            del data[pos:pos + draw(st.integers(1, 40))]
        elif kind == "truncate":
            del data[pos:]
    # Stored blocks need 9 MiB, compressed ones about 1 MiB and what
    # they hold.
    limit = draw(st.sampled_from([[], ["--memlimit-decompress=2MiB"]]))
    return built, bytes(data), draw(st.booleans()), limit


@settings(max_examples=200, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(damaged_files())
def test_never_a_wrong_byte(tmp_path_factory, case):
    """Outside the reported regions every byte is right, as far as the
    offsets hold, and no run gives fewer right bytes than the normal
    decoder."""
    built, data, piped, limit = case
    if piped:
        run = lambda *a: ruvo("-dc", *a, *limit, input=data, timeout=60)
    else:
        src = tmp_path_factory.mktemp("p") / "f.xz"
        src.write_bytes(data)
        run = lambda *a: ruvo("-dc", *a, *limit, src, timeout=60)
    r = run("--salvage", "-T0")
    assert r.returncode in (0, 1, 2)
    assert b"Internal error" not in r.stderr
    if not piped:
        one = run("--salvage", "-T1")
        assert (one.returncode, one.stdout, one.stderr) == (r.returncode, r.stdout, r.stderr)
    plain = run()
    assert common_prefix(r.stdout, built.orig) >= common_prefix(plain.stdout, built.orig)
    if data == built.data:
        # The memory limit is no damage either.
        assert (r.returncode, r.stdout, r.stderr) == (plain.returncode, plain.stdout,
                                                      plain.stderr)
        assert limit or r.returncode == 0
        return
    found, other = regions(r.stderr)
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
    for _, _, offset, length, written, _ in found:
        if length == "?":
            limit = min(limit, offset)
        else:
            assert written <= int(length)
            covered[offset:offset + int(length)] = b"\x01" * int(length)
    for i in range(min(limit, len(built.orig))):
        if not covered[i]:
            assert r.stdout[i] == built.orig[i], i


@pytest.mark.parametrize("args", [["-dc"], ["-d"], ["-t"], ["-t", "--json"], ["-dc", "-T0"],
                                  ["-t", "--json", "-T0"]])
@pytest.mark.parametrize("piped", [False, True], ids=["file", "pipe"])
@pytest.mark.parametrize("sizes", ["--", "cu"])
def test_memory_limit_is_no_damage(tmp_path, args, piped, sizes):
    """A block that needs more memory than the limit ends the file as it
    ends the normal decoder: the same messages, status and output, and a
    named destination is removed. Where the headers store the sizes, the
    threads take the blocks before it."""
    small = {"compress": True, "sizes": sizes}
    built = Built([(4, [(text(1000, 16), small), (text(3000, 19), small),
                        (text(50000, 17), {"sizes": sizes}), (text(1000, 18), small)])])
    results = []
    for salvage in ([], ["--salvage"]):
        d = tmp_path / ("s" if salvage else "n")
        d.mkdir()
        src = d / "f.xz"
        src.write_bytes(built.data)
        run_args = [*args, *salvage, "--memlimit-decompress=2MiB"]
        r = ruvo(*run_args, input=built.data) if piped else ruvo(*run_args, src)
        results.append((r.returncode, r.stdout.replace(bytes(d), b"D"),
                        r.stderr.replace(bytes(d), b"D"), sorted(os.listdir(d))))
    assert results[0] == results[1]
    assert b"Memory usage limit reached" in results[0][2]


@pytest.mark.parametrize("index_too", [False, True], ids=["index read", "index damaged"])
def test_check_of_a_lost_stream_header(tmp_path, index_too):
    """Without its stream header a stream's check comes from its footer;
    where the index is damaged too, a regular file lets each check be
    tried, and standard input decodes the blocks by the check it had."""
    built = concat_file()
    second = built.blocks[3]
    header_at = second["start"] - 12
    data = flip(built.data, header_at + 7)
    if index_too:
        data = flip(data, built.indexes[1] + 2)
    src = tmp_path / "f.xz"
    src.write_bytes(data)
    r = ruvo("-dc", "--salvage", src)
    assert r.returncode == 1
    found, other = regions(r.stderr)
    how = "its blocks were found by their headers" if index_too else BY_INDEX
    assert found == [] and r.stdout == built.orig
    assert damage_lines(other)[0] == ("2", "stream header", how, CORRUPT)

    # The blocks of the SHA-256 stream decode, but their checks do not hold
    # as CRC32s: their output is the decoder's, and reported.
    piped = ruvo("-dc", "--salvage", input=data)
    assert piped.returncode == 1
    found, other = regions(piped.stderr)
    assert damage_lines(other)[0] == ("2", "stream header", "its blocks were found by their headers",
                               CORRUPT)
    assert found[0][:3] == ("2", "1", second["ustart"])
    assert piped.stdout[:second["ustart"] + second["ulen"]] == built.orig[
        :second["ustart"] + second["ulen"]]


# Tiny blocks cost the threads more than they save: salvage takes them in
# one thread, as plain decoding does, and reads each part of the file once,
# not a window for every block.
@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_tiny_blocks_take_one_thread_and_few_reads(tmp_path):
    data = b"".join(b"%05d" % i for i in range(6000))
    xz = ruvo("-c", "-0", "-T1", "--block-size=4", input=data).stdout
    (tmp_path / "tiny.xz").write_bytes(xz)
    env = clean_env()
    # LeakSanitizer cannot work under ptrace (make check-sanitize).
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    log = tmp_path / "trace"
    out = subprocess.run(["strace", "-f", "-e", "trace=clone,clone3,read,pread64", "-o",
                          str(log), str(program("ruvo")), "-dc", "--salvage", "-T4", "tiny.xz"],
                         cwd=tmp_path, env=env, capture_output=True)
    assert (out.returncode, out.stdout) == (0, data)
    calls = log.read_text().splitlines()
    assert not [c for c in calls if "clone" in c]
    reads = [c for c in calls if "read" in c]
    assert len(reads) < len(xz) // 8192 + 100, len(reads)


# --- what no anchor vouches for ----------------------------------------------

@pytest.fixture(scope="module")
def twenty():
    """400,000 bytes of text in 20 blocks of 20,000 that store their sizes,
    and where each block starts in the file."""
    data = word_text(31, 9, 2000, 100_000, 400_000)
    xz = ruvo("-c", "--block-size=20000", "-T1", input=data).stdout
    return data, xz, [b["compressed_offset"] for b in blocks(xz)]


def salvaged(xz, *args, where="pipe", tmp_path=None):
    """-dc --salvage --robot of xz from a pipe or a file, at each of -T1, -T0
    and -T4, which must agree byte for byte; the run of -T1."""
    runs = []
    for threads in ["-T1", "-T0", "-T4"]:
        if where == "pipe":
            runs.append(ruvo("-dc", "--salvage", "--robot", threads, *args, input=xz, timeout=60))
        else:
            (tmp_path / "f.xz").write_bytes(xz)
            runs.append(ruvo("-dc", "--salvage", "--robot", threads, *args, "f.xz", cwd=tmp_path,
                             timeout=60))
    for other in runs[1:]:
        assert (other.returncode, other.stdout, other.stderr) == (
            runs[0].returncode, runs[0].stdout, runs[0].stderr)
    return runs[0]


def test_a_zeroed_block_header_from_a_pipe_is_a_region(twenty):
    # The zero reads as the start of an index; a block header behind what
    # fails as one shows it was a block, of unknown size.
    data, xz, starts = twenty
    bad = bytearray(xz)
    bad[starts[1]] = 0
    out = salvaged(bytes(bad))
    assert out.returncode == 1
    assert out.stderr.splitlines() == [b"salvage\t(stdin)\t1\t2\t20000\t-\t0\tDATA_ERROR",
                                       b"salvage_moved\t(stdin)\t20000"]
    assert out.stdout[:20000] == data[:20000]
    assert out.stdout[20000:] == data[40000:]


@pytest.mark.parametrize("where", ["file", "pipe"])
def test_bytes_lost_in_the_last_block_cost_it_alone(tmp_path, twenty, where):
    data, xz, starts = twenty
    at = starts[-1] + 2000
    out = salvaged(xz[:at] + xz[at + 300:], where=where, tmp_path=tmp_path)
    assert out.returncode == 1
    (line,) = [line for line in out.stderr.splitlines() if line.startswith(b"salvage\t")]
    region = robot_region(line)
    assert (region["block"], region["offset"], region["size"]) == (20, 380_000, 20_000)
    # From a pipe only the block's own header sizes it: no zeros for the
    # rest of it, which the index read from the end vouches for in a file.
    end = 400_000 if where == "file" else 380_000 + region["written"]
    assert out.stdout[:380_000] == data[:380_000] and len(out.stdout) == end


def claiming(size):
    """Twelve stored blocks of 6,072 bytes, the sixth of which claims size
    bytes in its header and its index record."""
    parts = [bytes([65 + i]) * 3000 + bytes(range(256)) * 12 for i in range(12)]
    encoded = [x.Block(p, sizes="cu").encode(4) for p in parts]
    raw = x.block_header(len(x.lzma2_stored(parts[5])), size, "cu")
    encoded[5] = x.Block(parts[5], raw_header=raw).encode(4)
    records = [(unpadded, len(p)) for (_, unpadded), p in zip(encoded, parts)]
    records[5] = (records[5][0], size)
    return b"".join(parts), x.stream(blocks_bytes=b"".join(e for e, _ in encoded),
                                     records=records)


@pytest.mark.parametrize("size", [1 << 62, 1 << 40], ids=["2^62", "2^40"])
def test_a_claimed_size_no_block_could_hold_is_no_anchor(tmp_path, size):
    data, xz = claiming(size)
    out = salvaged(xz, where="file", tmp_path=tmp_path)
    assert out.returncode == 1
    lines = out.stderr.splitlines()
    assert lines[0] == b"salvage\tf.xz\t1\t6\t30360\t-\t6072\tDATA_ERROR"
    assert lines[1:] == [b"salvage_moved\tf.xz\t36432"]
    # The decoder's bytes of the sixth block, then the blocks after it.
    assert out.stdout == data
    tested = ruvo("-t", "--salvage", "f.xz", cwd=tmp_path, timeout=60)
    assert tested.returncode == 1
    kept = ruvo("-dk", "--salvage", "f.xz", cwd=tmp_path, timeout=60)
    assert kept.returncode == 1 and (tmp_path / "f").stat().st_size == len(data)


def test_false_headers_in_the_data_take_no_anchor(tmp_path):
    # Ten stored blocks; a header whose CRC32 holds, of no sizes, planted in
    # the data of the fifth to the tenth, and the fifth's own header broken.
    fake = x.block_header(0, 0, "--")
    parts = [bytes([97 + i]) * 2000 + fake + bytes([97 + i]) * 2000 for i in range(10)]
    encoded = [x.Block(p, sizes="cu").encode(4) for p in parts]
    records = [(unpadded, len(p)) for (_, unpadded), p in zip(encoded, parts)]
    whole = bytearray(x.stream(blocks_bytes=b"".join(e for e, _ in encoded), records=records))
    fifth = 12 + sum(len(e) for e, _ in encoded[:4])
    whole[fifth + 1] ^= 0x01
    out = salvaged(bytes(whole), where="file", tmp_path=tmp_path)
    assert out.returncode == 1
    assert [robot_region(line)["block"] for line in out.stderr.splitlines()] == [5]
    n = len(parts[0])
    assert out.stdout[:4 * n] == b"".join(parts[:4])
    assert out.stdout[5 * n:] == b"".join(parts[5:])


@pytest.mark.parametrize("change", ["deleted", "added"])
def test_blocks_after_a_long_change_are_placed_from_the_end(tmp_path, change):
    # Lost or added: more than the search around a block's place reaches.
    data = random.Random(8).randbytes(40 * 65536)
    xz = ruvo("-c", "-0", "--block-size=64KiB", "-T1", input=data).stdout
    at = int(len(xz) * 0.3)
    n = 1200 * 1024
    if change == "deleted":
        bad, lost = xz[:at] + xz[at + n:], (at + n) // 65548 + 1
    else:
        bad, lost = xz[:at] + random.Random(9).randbytes(n) + xz[at:], at // 65548 + 1
    out = salvaged(bad, where="file", tmp_path=tmp_path)
    assert out.returncode == 1 and b"salvage_moved" not in out.stderr
    whole = [i for i in range(40) if out.stdout[i * 65536:(i + 1) * 65536]
             == data[i * 65536:(i + 1) * 65536]]
    assert whole == list(range(at // 65548)) + list(range(lost, 40)), whole


@pytest.mark.skipif(sanitized(), reason="AddressSanitizer reserves more address space")
def test_memory_follows_the_index_not_the_footers_claim(tmp_path):
    # A stream header, then a footer that claims 256 MiB of index before it:
    # a sparse file of zeros, under a bound on the address space.
    claim = 256 << 20
    with open(tmp_path / "f.xz", "wb") as f:
        f.write(x.stream_header(4))
        f.seek(12 + claim)
        f.write(x.stream_footer(4, claim))
    bound = 160 << 20
    out = ruvo("-t", "--salvage", "f.xz", cwd=tmp_path,
               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (bound, bound)))
    assert out.returncode == 1
    assert b"Memory allocation failed" not in out.stderr and b"index" in out.stderr


@pytest.mark.parametrize("where", ["file", "pipe"])
def test_damaged_padding_between_streams_moves_nothing(tmp_path, twenty, where):
    data, _, _ = twenty
    first = ruvo("-c", "--block-size=20000", "-T1", input=data[:100_000]).stdout
    second = ruvo("-c", "--block-size=20000", "-T1", input=data[100_000:200_000]).stdout
    out = salvaged(first + b"\0\0\x05\0\0\0\0\0" + second, where=where, tmp_path=tmp_path)
    name = "f.xz" if where == "file" else "(stdin)"
    assert (out.returncode, out.stdout) == (1, data[:200_000])
    assert out.stderr.decode().splitlines() == [
        f"salvage_part\t{name}\t1\tstream_padding\tstart\tDATA_ERROR"]


def test_format_xz_looks_for_blocks_behind_a_lost_start(twenty):
    # The first 13 bytes zeroed: the stream header and the first byte of the
    # first block's header. Said to be .xz, the pipe is searched for blocks.
    data, xz, _ = twenty
    bad = bytes(13) + xz[13:]
    assert ruvo("-dc", "--salvage", input=bad).stderr == b"ruvo: (stdin): File format not recognized\n"
    out = salvaged(bad, "-Fxz")
    assert out.returncode == 1 and out.stdout == data[20000:]
    assert out.stderr.splitlines() == [b"salvage_part\t(stdin)\t1\tstream_header\tstart\tFORMAT_ERROR",
                                       b"salvage_moved\t(stdin)\t0"]


@pytest.mark.parametrize("where", ["file", "pipe"])
def test_an_index_of_other_blocks_places_nothing(tmp_path, where):
    # Lost: the end of stream 1 and the start of stream 2. From the end the
    # file is one stream of stream 2's index; stream 1's first block, whose
    # header stores no sizes, decodes intact to other sizes than its first
    # record: what the index places after it is not vouched for.
    built = Built([(1, [(text(6000, 21), {"compress": True}), (text(6500, 22), {"compress": True})]),
                   (1, [(text(7000, 23), {"compress": True}), (text(7500, 24), {"compress": True}),
                        (text(8000, 25), {"compress": True})])], padding=0)
    b = built.blocks
    bad = built.data[:built.data_at(1)] + built.data[built.data_at(2):]
    out = salvaged(bad, where=where, tmp_path=tmp_path)
    lines = out.stderr.splitlines()
    moved = [int(line.split(b"\t")[2]) for line in lines if line.startswith(b"salvage_moved")]
    vouched = min(moved, default=len(out.stdout))
    covered = bytearray(vouched)
    for r in map(robot_region, (line for line in lines if line.startswith(b"salvage\t"))):
        size = r["size"] if r["size"] is not None else r["written"]
        covered[r["offset"]:r["offset"] + size] = b"\x01" * size
    assert out.returncode == 1 and out.stdout[:b[1]["ustart"]] == built.orig[:b[1]["ustart"]]
    assert all(covered[i] or out.stdout[i] == built.orig[i] for i in range(vouched))


def test_a_footer_between_ends_the_stream_a_header_belongs_to(tmp_path):
    # Stream 2's header damaged and bytes added in its blocks: counted back
    # from its index, the nearest stream header is stream 1's. Stream 1's
    # footer between the two says that header starts another stream.
    built = Built([(1, [(text(6000, 31), {"compress": True}), (text(6500, 32), {"compress": True})]),
                   (1, [(text(7000, 33), {"compress": True}), (text(7500, 34), {"compress": True}),
                        (text(8000, 35), {"compress": True})])], padding=0)
    b = built.blocks
    head = b[2]["start"] - 12
    bad = bytearray(built.data)
    bad[head:head + 6] = bytes(6)
    at = built.data_at(3)
    bad[at:at] = noise(3000, 36)
    out = salvaged(bytes(bad), where="file", tmp_path=tmp_path)
    assert out.returncode == 1
    assert out.stdout[:b[2]["ustart"]] == built.orig[:b[2]["ustart"]]
    e = b[4]["ustart"]
    assert out.stdout[e:] == built.orig[e:]


@pytest.mark.parametrize("where", ["file", "pipe"])
def test_a_cut_file_ends_at_its_last_decoded_byte(tmp_path, twenty, where):
    # Block 10's header claims 20,000 bytes, and nothing after it vouches
    # for the claim: no zeros for what the decoder did not give.
    data, xz, starts = twenty
    out = salvaged(xz[:starts[9] + 5000], where=where, tmp_path=tmp_path)
    (line,) = [line for line in out.stderr.splitlines() if line.startswith(b"salvage\t")]
    region = robot_region(line)
    assert (region["offset"], region["size"]) == (180_000, 20_000) and region["written"] > 0
    assert out.returncode == 1 and out.stdout == data[:180_000 + region["written"]]


@pytest.mark.parametrize("head", [lambda h: h, lambda h: b"\0" + h[1:], lambda h: b"\0" + h[:-1],
                                  lambda h: h[1:] + b"\0"],
                         ids=["header", "damaged header", "shifted header", "shifted magic"])
def test_an_earlier_stream_header_where_the_index_puts_one(tmp_path, head):
    # As many bytes lost as stream 1 has, from inside its first block on:
    # counted back from stream 2's index, its header is stream 1's (read,
    # damaged, a byte off its place, or its magic bytes a byte short), whose
    # first block header disagrees with the index. What stream 2's blocks
    # follow is not known.
    sized = {"compress": True, "sizes": "cu"}
    built = Built([(4, [(text(6000, 41), sized), (text(6500, 42), sized)]),
                   (4, [(text(7000, 43), sized), (text(7500, 44), sized),
                        (text(8000, 45), sized)])], padding=0)
    b = built.blocks
    at = built.data_at(0)
    bad = head(built.data[:at]) + built.data[at + b[2]["start"] - 12:]
    out = salvaged(bad, where="file", tmp_path=tmp_path)
    lines = out.stderr.splitlines()
    assert out.returncode == 1 and b"salvage_moved\tf.xz\t0" in lines


def test_a_byte_lost_from_the_stream_header_spares_the_first_block(tmp_path, twenty):
    # The header, a byte short, reads no more: the first block lies a byte
    # before where the header should end, and is looked for there too.
    data, xz, _ = twenty
    out = salvaged(xz[:8] + xz[9:], where="file", tmp_path=tmp_path)
    assert out.returncode == 1 and out.stdout == data


def test_blocks_between_two_losses_come_back(tmp_path):
    # 300 bytes lost in block 1 and 6,000 in block 4 (counted from 0):
    # blocks 2 and 3 lie neither where block 1 puts them nor where the end
    # does, which is lower than the next block's true place. Their headers
    # store sizes no other block has, so they count where they are found.
    sized = {"compress": True, "sizes": "cu"}
    blocks = [(text(6000 + 500 * i, 80 + i), sized) for i in range(4)]
    blocks += [(noise(40000, 84), {"sizes": "cu"}), (text(8000, 85), sized)]
    built = Built([(4, blocks)], padding=0)
    b = built.blocks
    one, four = built.data_at(1), b[4]["start"] + b[4]["header"] + 100
    bad = built.data[:one] + built.data[one + 300:four] + built.data[four + 6000:]
    out = salvaged(bad, where="file", tmp_path=tmp_path)
    assert out.returncode == 1
    for i in (2, 3, 5):
        start, end = b[i]["ustart"], b[i]["ustart"] + b[i]["ulen"]
        assert out.stdout[start:end] == built.orig[start:end], i


def test_a_copy_of_an_index_among_added_bytes_vouches_for_nothing(tmp_path):
    # Added inside stream 2's block header: a copy of stream 1's index and
    # footer with stream 2's header and block header, then noise. Read from
    # the end, the copy is a stream of its own, of which nothing decodes:
    # what comes after it is not vouched for by the copy's sizes.
    sized = {"compress": True, "sizes": "cu"}
    built = Built([(4, [(text(6000, 61), sized)]), (1, [(text(6500, 62), sized)]),
                   (10, [(text(7000, 63), sized)])], padding=4)
    b = built.blocks
    at = b[1]["start"] + 9
    copy = built.data[built.indexes[0]:b[1]["start"] + b[1]["header"]]
    bad = built.data[:at] + copy + random.Random(6).randbytes(3000) + built.data[at:]
    out = salvaged(bad, where="file", tmp_path=tmp_path)
    last = built.orig[b[2]["ustart"]:]
    placed = out.stdout.rfind(last)
    moved = [int(line.split(b"\t")[2]) for line in out.stderr.splitlines()
             if line.startswith(b"salvage_moved\t")]
    assert out.returncode == 1 and placed >= 0
    assert placed == b[2]["ustart"] or (moved and moved[0] <= placed)


def test_blocks_behind_a_lost_stream_start_get_their_own_check(tmp_path):
    # Lost: from inside stream 1 (CRC64) to inside stream 2 (CRC32), whose
    # header goes with the bytes; walked from the start, the blocks found
    # behind the loss are of another stream, whose check is tried for.
    sized = {"compress": True, "sizes": "cu"}
    built = Built([(4, [(text(6000, 51), sized), (text(6500, 52), sized)]),
                   (1, [(text(7000, 53), sized), (text(7500, 54), sized),
                        (text(8000, 55), sized)])], padding=0)
    b = built.blocks
    bad = built.data[:built.data_at(1)] + built.data[built.data_at(2):]
    out = salvaged(bad, where="file", tmp_path=tmp_path)
    assert out.returncode == 1
    tail = built.orig[b[3]["ustart"]:]
    assert out.stdout.endswith(tail)
    assert not [line for line in out.stderr.splitlines()
                if line.startswith(b"salvage\t") and robot_region(line)["written"] == len(tail)]


def test_a_footer_outweighs_a_head_that_looks_like_lzma(tmp_path, twenty):
    # The stream header overwritten by the 13 bytes a .lzma file starts
    # with: the footer of a regular file says .xz; a pipe has none to say so.
    data, xz, _ = twenty
    bad = lzma_alone()[:13] + xz[13:]
    out = salvaged(bad, where="file", tmp_path=tmp_path)
    assert out.returncode == 1 and out.stdout[20000:] == data[20000:]
    piped = ruvo("-dc", "--salvage", input=bad)
    assert piped.returncode == 1 and b"salvage" not in piped.stderr


@pytest.mark.parametrize("where", ["file", "pipe"])
def test_bytes_lost_at_the_end_of_a_block_spare_the_next_header(tmp_path, twenty, where):
    # 5 bytes lost from block 10's check: its decoder takes the first bytes
    # of block 11's header for them, and the header is looked for from
    # where the check began.
    data, xz, starts = twenty
    cut = starts[10] - 5
    out = salvaged(xz[:cut] + xz[starts[10]:], where=where, tmp_path=tmp_path)
    assert out.returncode == 1 and out.stdout.endswith(data[200_000:])
    assert out.stdout[:180_000] == data[:180_000]


def block_0_lost_with_1_and_2(xz, starts):
    # Block 0's data from its 40th byte on goes with blocks 1 and 2, and as
    # many bytes of block 2's end take their place.
    keep = starts[0] + 40
    return xz[:keep] + xz[starts[3] - (starts[1] - keep):], 20_000, 60_000


def block_0_lost_behind_a_damaged_header(xz, starts):
    return bytes([*xz[:8], xz[8] ^ 1, *xz[9:12]]) + xz[starts[1]:], 0, 20_000


@pytest.mark.parametrize("where", ["file", "pipe"])
@pytest.mark.parametrize("damage", [block_0_lost_with_1_and_2, block_0_lost_behind_a_damaged_header])
def test_a_block_in_place_after_damage_needs_the_index(tmp_path, twenty, where, damage):
    # A later block's header lies where the damaged block's header (or the
    # damaged stream header) put the next one. The file is cut before the
    # index, which alone could tell: the output from there is told as moved.
    data, xz, starts = twenty
    bad, at, true_at = damage(xz, starts)
    out = salvaged(bad[:len(bad) - (len(xz) - starts[10])], where=where, tmp_path=tmp_path)
    name = b"f.xz" if where == "file" else b"(stdin)"
    assert out.returncode == 1 and out.stdout[at:at + 20_000] == data[true_at:true_at + 20_000]
    assert b"salvage_moved\t" + name + b"\t%d" % at in out.stderr.splitlines()


@pytest.mark.parametrize("flip", [False, True], ids=["lost", "flipped"])
def test_an_index_that_does_not_read_counts_the_blocks_seen(flip):
    # Stream 1's last two blocks lost with its index and footer: its
    # padding, which fails as an index, lies where the index would be after
    # its first block, and stream 2 follows. The blocks behind it are not
    # vouched for. A flipped index that still counts the blocks seen is.
    built = concat_file()
    b, data = built.blocks, built.data
    if flip:
        bad = bytearray(data)
        bad[built.indexes[0] + 3] ^= 1
        bad = bytes(bad)
    else:
        bad = data[:b[1]["start"]] + data[b[3]["start"] - 12 - 8:]
    out = salvaged(bad)
    moved = [line for line in out.stderr.splitlines() if line.startswith(b"salvage_moved\t")]
    assert out.returncode == 1
    if flip:
        assert moved == [] and out.stdout == built.orig
    else:
        assert moved == [b"salvage_moved\t(stdin)\t%d" % b[1]["ustart"]]


@pytest.mark.parametrize("later", [False, True], ids=["alone", "with later damage"])
def test_whole_blocks_lost_at_a_boundary_are_told_by_the_index(twenty, later):
    # Block 5 lost exactly: block 6's header lies where block 5's should,
    # after an intact block, and only the index at the end can tell. With
    # 300 bytes lost later in block 12, which the walk tells first, the
    # index tells an earlier offset after it.
    data, xz, starts = twenty
    bad = xz[:starts[5]] + xz[starts[6]:]
    if later:
        at = starts[12] - (starts[6] - starts[5]) + 2000
        bad = bad[:at] + bad[at + 300:]
    out = salvaged(bad)
    moved = [int(line.split(b"\t")[2]) for line in out.stderr.splitlines()
             if line.startswith(b"salvage_moved\t")]
    assert out.returncode == 1 and out.stdout[:100_000] == data[:100_000]
    assert moved[-1] == 100_000 and len(moved) == 1 + later and moved[0] >= 100_000
    told = ruvo("-t", "--salvage", "--json", input=bad)
    assert json.loads(told.stdout)["files"][0]["moved_from"] == 100_000
    assert (b"The index lists other blocks than those found: the output from uncompressed "
            b"offset 100000 on may not be at its true offset") in told.stderr


def test_a_loss_of_a_whole_block_told_by_the_index_from_a_pipe(twenty):
    # As many bytes lost from inside block 9 on as block 10 has: block 11's
    # header lies where block 9's said the next one would. Only the index,
    # which holds 20 blocks and not the 19 seen, tells that it is not 10's.
    data, xz, starts = twenty
    at = (starts[8] + starts[9]) // 2
    out = salvaged(xz[:at] + xz[at + starts[10] - starts[9]:])
    lines = out.stderr.splitlines()
    assert b"salvage_moved\t(stdin)\t180000" in lines
    assert out.returncode == 1 and out.stdout[:160_000] == data[:160_000]
