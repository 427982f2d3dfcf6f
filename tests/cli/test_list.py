"""ruvo --list: the one-line table, the verbose and detailed listings, the
robot lines and the totals, for files built piece by piece (xzbuild) and by
7-Zip; the ways reading a file's structure fails; and that only the
structure is read."""

import os
import shutil
import subprocess
import time
import zlib

import pytest

import xzbuild as x
from conftest import flip, program, ruvo, sanitized, seven_zip_xz

TEXT = b"Ruvotools lists .xz files.\n" * 40


def one_block(check):
    return x.stream([x.Block(TEXT)], check=check)


def concatenated():
    """Three streams with different checks, one without blocks, with
    stream padding between them and after the last."""
    return (x.verified(x.stream([x.Block(b"first stream\n", sizes="cu")], check=1),
                       b"first stream\n")
            + bytes(8)
            + x.stream([], check=0)
            + x.verified(x.stream([x.Block(TEXT, sizes="cu"), x.Block(b"", sizes="cu")],
                                  check=10), TEXT)
            + bytes(4))


def size_flags():
    """Every combination of stored sizes, and a chain of three filters."""
    chain = [(x.X86, (16).to_bytes(4, "little")), (x.DELTA, b"\x03"), (x.LZMA2, bytes([8]))]
    return x.stream([x.Block(b"both", sizes="cu"), x.Block(b"comp", sizes="c-"),
                     x.Block(b"uncomp", sizes="-u"), x.Block(b"none"),
                     x.Block(b"chain", sizes="cu", filters=chain)], check=1)


def hollow(blocks, check=0):
    """A stream whose index lists blocks of 8 bytes that are all zeros:
    fine for listings that do not read block headers."""
    return x.stream(check=check, blocks_bytes=bytes(8 * blocks), records=[(5, 0)] * blocks)


def put(tmp_path, name, data):
    (tmp_path / name).write_bytes(data)
    return name


def case_id(value):
    """Test ids from the arguments, not from the expected bytes."""
    if isinstance(value, list):
        return " ".join(value)
    if isinstance(value, bytes):
        return "out"
    return None


def tsv(*lines):
    return "".join("\t".join(map(str, line)) + "\n" for line in lines).encode()


def listing(tmp_path, *args, **kwargs):
    return ruvo(*args, cwd=tmp_path, **kwargs)


# --- one file, every layout -------------------------------------------------

C4_BASIC = b"""\
Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename
    1       1       1140 B       1080 B  1.056  CRC64   f.xz
"""

C4_SUMMARY = b"""\
f.xz (1/1)
  Streams:            1
  Blocks:             1
  Compressed size:    1140 B
  Uncompressed size:  1080 B
  Ratio:              1.056
  Check:              CRC64
  Stream padding:     0 B
  Streams:
    Stream    Blocks      CompOffset    UncompOffset        CompSize      UncompSize  Ratio  Check      Padding
         1         1               0               0            1140            1080  1.056  CRC64            0
"""

C4_VERBOSE = C4_SUMMARY + b"""\
  Blocks:
    Stream     Block      CompOffset    UncompOffset       TotalSize      UncompSize  Ratio  Check
         1         1              12               0            1104            1080  1.022  CRC64
"""

C4_DEBUG = C4_SUMMARY + b"""\
  Blocks:
    Stream     Block      CompOffset    UncompOffset       TotalSize      UncompSize  Ratio  Check      CheckVal          Header  Flags        CompSize    MemUsage  Filters
         1         1              12               0            1104            1080  1.022  CRC64      528e65521774cc69      12  --               1084       9 MiB  --lzma2=dict=8MiB
  Memory needed:      9 MiB
  Sizes in headers:   No
"""

SHA256_DEBUG = b"""\
f.xz (1/1)
  Streams:            1
  Blocks:             1
  Compressed size:    1164 B
  Uncompressed size:  1080 B
  Ratio:              1.078
  Check:              SHA-256
  Stream padding:     0 B
  Streams:
    Stream    Blocks      CompOffset    UncompOffset        CompSize      UncompSize  Ratio  Check      Padding
         1         1               0               0            1164            1080  1.078  SHA-256          0
  Blocks:
    Stream     Block      CompOffset    UncompOffset       TotalSize      UncompSize  Ratio  Check      CheckVal                                                          Header  Flags        CompSize    MemUsage  Filters
         1         1              12               0            1128            1080  1.044  SHA-256    fe63c0945981a8d25c6845cf523b7ea19264baa29a49fb2218988aaa04d156bf      12  --               1084       9 MiB  --lzma2=dict=8MiB
  Memory needed:      9 MiB
  Sizes in headers:   No
"""

NONE_DEBUG = b"""\
f.xz (1/1)
  Streams:            1
  Blocks:             1
  Compressed size:    1132 B
  Uncompressed size:  1080 B
  Ratio:              1.048
  Check:              None
  Stream padding:     0 B
  Streams:
    Stream    Blocks      CompOffset    UncompOffset        CompSize      UncompSize  Ratio  Check      Padding
         1         1               0               0            1132            1080  1.048  None             0
  Blocks:
    Stream     Block      CompOffset    UncompOffset       TotalSize      UncompSize  Ratio  Check      CheckVal  Header  Flags        CompSize    MemUsage  Filters
         1         1              12               0            1096            1080  1.015  None       ---           12  --               1084       9 MiB  --lzma2=dict=8MiB
  Memory needed:      9 MiB
  Sizes in headers:   No
"""

C4_FILE = ("file", 1, 1, 1140, 1080, "1.056", "CRC64", 0)
C4_STREAM = ("stream", 1, 1, 0, 0, 1140, 1080, "1.056", "CRC64", 0)
C4_BLOCK = ("block", 1, 1, 1, 12, 0, 1104, 1080, "1.022", "CRC64")
C4_TOTALS = ("totals", 1, 1, 1140, 1080, "1.056", "CRC64", 0, 1)


@pytest.mark.parametrize("check,args,expected", [
    (4, ["-l"], C4_BASIC),
    (4, ["-lv"], C4_VERBOSE),
    (4, ["-lvv"], C4_DEBUG),
    (10, ["-lvv"], SHA256_DEBUG),
    (0, ["-lvv"], NONE_DEBUG),
    (4, ["--robot", "-l"], tsv(("name", "f.xz"), C4_FILE, C4_TOTALS)),
    (4, ["--robot", "-lv"], tsv(("name", "f.xz"), C4_FILE, C4_STREAM, C4_BLOCK, C4_TOTALS)),
], ids=case_id)
def test_layouts_of_one_file(tmp_path, check, args, expected):
    put(tmp_path, "f.xz", one_block(check))
    r = listing(tmp_path, *args, "f.xz")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == expected


@pytest.mark.parametrize("check,size,name,value", [
    (0, 1132, "None", "---"),
    (1, 1136, "CRC32", "a2e0e60e"),
    (2, 1136, "Unknown-2", "a3a2a1a0"),       # 4 bytes: a little-endian number
    (4, 1140, "CRC64", "528e65521774cc69"),
    (9, 1148, "Unknown-9", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),  # bytes in file order
    (10, 1164, "SHA-256", "fe63c0945981a8d25c6845cf523b7ea19264baa29a49fb2218988aaa04d156bf"),
    (15, 1196, "Unknown-15", "".join(f"{b:02x}" for b in range(0xA0, 0xE0))),
])
def test_robot_details_per_check(tmp_path, check, size, name, value):
    put(tmp_path, "f.xz", one_block(check))
    total = size - 36
    ratio = f"{size / 1080:.3f}"
    r = listing(tmp_path, "--robot", "-lvv", "f.xz")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == tsv(
        ("name", "f.xz"),
        ("file", 1, 1, size, 1080, ratio, name, 0),
        ("stream", 1, 1, 0, 0, size, 1080, ratio, name, 0),
        ("block", 1, 1, 1, 12, 0, total, 1080, f"{total / 1080:.3f}", name,
         value, 12, "--", 1084, 8454200, "--lzma2=dict=8MiB"),
        ("summary", 8454200, "no"),
        ("totals", 1, 1, size, 1080, ratio, name, 0, 1, 8454200, "no"))


# --- several streams, no blocks, block headers -------------------------------

CAT_VERBOSE = b"""\
cat.xz (1/1)
  Streams:            3
  Blocks:             3
  Compressed size:    1328 B
  Uncompressed size:  1093 B
  Ratio:              1.215
  Check:              None, CRC32, SHA-256
  Stream padding:     12 B
  Streams:
    Stream    Blocks      CompOffset    UncompOffset        CompSize      UncompSize  Ratio  Check      Padding
         1         1               0               0              68              13  5.231  CRC32            8
         2         0              76              13              32               0    ---  None             0
         3         2             108              13            1216            1080  1.126  SHA-256          4
  Blocks:
    Stream     Block      CompOffset    UncompOffset       TotalSize      UncompSize  Ratio  Check
         1         1              12               0              36              13  2.769  CRC32
         3         1             120              13            1132            1080  1.048  SHA-256
         3         2            1252            1093              48               0    ---  SHA-256
"""

CAT_ROBOT = tsv(
    ("name", "cat.xz"),
    ("file", 3, 3, 1328, 1093, "1.215", "None,CRC32,SHA-256", 12),
    ("stream", 1, 1, 0, 0, 68, 13, "5.231", "CRC32", 8),
    ("stream", 2, 0, 76, 13, 32, 0, "---", "None", 0),
    ("stream", 3, 2, 108, 13, 1216, 1080, "1.126", "SHA-256", 4),
    ("block", 1, 1, 1, 12, 0, 36, 13, "2.769", "CRC32",
     "40da5ca2", 12, "cu", 17, 8454200, "--lzma2=dict=8MiB"),
    ("block", 3, 1, 2, 120, 13, 1132, 1080, "1.048", "SHA-256",
     "fe63c0945981a8d25c6845cf523b7ea19264baa29a49fb2218988aaa04d156bf",
     16, "cu", 1084, 8454200, "--lzma2=dict=8MiB"),
    ("block", 3, 2, 3, 1252, 1093, 48, 0, "---", "SHA-256",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     12, "cu", 1, 8454200, "--lzma2=dict=8MiB"),
    ("summary", 8454200, "yes"),
    ("totals", 3, 3, 1328, 1093, "1.215", "None,CRC32,SHA-256", 12, 1, 8454200, "yes"))

# Every block's check value is as wide as the widest check of the file.
CAT_DEBUG = CAT_VERBOSE.split(b"  Blocks:\n")[0] + b"""\
  Blocks:
    Stream     Block      CompOffset    UncompOffset       TotalSize      UncompSize  Ratio  Check      CheckVal                                                          Header  Flags        CompSize    MemUsage  Filters
         1         1              12               0              36              13  2.769  CRC32      40da5ca2                                                              12  cu                 17       9 MiB  --lzma2=dict=8MiB
         3         1             120              13            1132            1080  1.048  SHA-256    fe63c0945981a8d25c6845cf523b7ea19264baa29a49fb2218988aaa04d156bf      16  cu               1084       9 MiB  --lzma2=dict=8MiB
         3         2            1252            1093              48               0    ---  SHA-256    e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855      12  cu                  1       9 MiB  --lzma2=dict=8MiB
  Memory needed:      9 MiB
  Sizes in headers:   Yes
"""

CAT_BASIC = b"""\
Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename
    3       3       1328 B       1093 B  1.215  None,CRC32,SHA-256 cat.xz
"""


@pytest.mark.parametrize("args,expected", [
    (["-l"], CAT_BASIC),
    (["-lv"], CAT_VERBOSE),
    (["-lvv"], CAT_DEBUG),
    (["--robot", "-lvv"], CAT_ROBOT),
], ids=case_id)
def test_concatenated_streams_with_padding(tmp_path, args, expected):
    put(tmp_path, "cat.xz", concatenated())
    r = listing(tmp_path, *args, "cat.xz")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == expected


NO_BLOCKS_VERBOSE = b"""\
e.xz (1/1)
  Streams:            1
  Blocks:             0
  Compressed size:    32 B
  Uncompressed size:  0 B
  Ratio:              ---
  Check:              CRC64
  Stream padding:     0 B
  Streams:
    Stream    Blocks      CompOffset    UncompOffset        CompSize      UncompSize  Ratio  Check      Padding
         1         0               0               0              32               0    ---  CRC64            0
"""


@pytest.mark.parametrize("args,expected", [
    (["-l"], b"Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename\n"
             b"    1       0         32 B          0 B    ---  CRC64   e.xz\n"),
    (["-lv"], NO_BLOCKS_VERBOSE),
    (["-lvv"], NO_BLOCKS_VERBOSE + b"  Memory needed:      0 MiB\n  Sizes in headers:   Yes\n"),
    (["--robot", "-lvv"], tsv(("name", "e.xz"), ("file", 1, 0, 32, 0, "---", "CRC64", 0),
                              ("stream", 1, 0, 0, 0, 32, 0, "---", "CRC64", 0),
                              ("summary", 0, "yes"),
                              ("totals", 1, 0, 32, 0, "---", "CRC64", 0, 1, 0, "yes"))),
], ids=case_id)
def test_file_without_blocks(tmp_path, args, expected):
    put(tmp_path, "e.xz", x.verified(x.stream([], check=4), b""))
    r = listing(tmp_path, *args, "e.xz")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == expected


@pytest.mark.parametrize("padding,ratio", [(844, "9.960"), (848, "---"), (0, "1.520")])
def test_ratio_above_9_999_is_not_shown(tmp_path, padding, ratio):
    # Stream padding counts in the compressed size: 100 bytes in 152 + padding.
    put(tmp_path, "f.xz", x.stream([x.Block(bytes(100))], check=1) + bytes(padding))
    r = listing(tmp_path, "--robot", "-l", "f.xz")
    assert r.stdout.splitlines()[1] == f"file\t1\t1\t{152 + padding}\t100\t{ratio}\tCRC32\t{padding}".encode()


FLAGS_BLOCKS = b"""\
  Blocks:
    Stream     Block      CompOffset    UncompOffset       TotalSize      UncompSize  Ratio  Check      CheckVal  Header  Flags        CompSize    MemUsage  Filters
         1         1              12               0              24               4  6.000  CRC32      fbda3911      12  cu                  8       9 MiB  --lzma2=dict=8MiB
         1         2              36               4              24               4  6.000  CRC32      cb0a6f3a      12  c-                  8       9 MiB  --lzma2=dict=8MiB
         1         3              60               8              28               6  4.667  CRC32      266144db      12  -u                 10       9 MiB  --lzma2=dict=8MiB
         1         4              88              14              24               4  6.000  CRC32      7f9000cf      12  --                  8       9 MiB  --lzma2=dict=8MiB
         1         5             112              18              36               5  7.200  CRC32      eadcb6d7      20  cu                  9       1 MiB  --x86=start=16 --delta=dist=4 --lzma2=dict=64KiB
  Memory needed:      9 MiB
  Sizes in headers:   No
"""


def test_block_headers_sizes_and_filters(tmp_path):
    put(tmp_path, "f.xz", size_flags())
    r = listing(tmp_path, "-lvv", "f.xz")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.endswith(FLAGS_BLOCKS)
    robot = listing(tmp_path, "--robot", "-lvv", "f.xz").stdout.decode().splitlines()
    assert [line.split("\t")[10:] for line in robot if line.startswith("block")] == [
        ["fbda3911", "12", "cu", "8", "8454200", "--lzma2=dict=8MiB"],
        ["cb0a6f3a", "12", "c-", "8", "8454200", "--lzma2=dict=8MiB"],
        ["266144db", "12", "-u", "10", "8454200", "--lzma2=dict=8MiB"],
        ["7f9000cf", "12", "--", "8", "8454200", "--lzma2=dict=8MiB"],
        ["eadcb6d7", "20", "cu", "9", "132504",
         "--x86=start=16 --delta=dist=4 --lzma2=dict=64KiB"]]
    assert robot[-2:] == ["summary\t8454200\tno",
                          "totals\t1\t5\t176\t23\t7.652\tCRC32\t0\t1\t8454200\tno"]


def test_many_blocks_in_one_stream(tmp_path):
    # Blocks of 32 bytes holding 10 bytes each, so every offset is known.
    blocks = [x.Block(b"block%04d\n" % i, sizes="cu") for i in range(3000)]
    put(tmp_path, "m.xz", x.stream(blocks, check=1))
    r = listing(tmp_path, "--robot", "-lvv", "m.xz")
    assert (r.returncode, r.stderr) == (0, b"")
    lines = r.stdout.decode().splitlines()
    assert lines[1] == "file\t1\t3000\t102032\t30000\t3.401\tCRC32\t0"
    block_lines = [line for line in lines if line.startswith("block\t")]
    assert len(block_lines) == 3000
    for n in (1, 1000, 3000):
        crc = zlib.crc32(b"block%04d\n" % (n - 1))
        assert block_lines[n - 1] == "\t".join(map(str, (
            "block", 1, n, n, 12 + 32 * (n - 1), 10 * (n - 1), 32, 10, "3.200", "CRC32",
            f"{crc:08x}", 12, "cu", 14, 8454200, "--lzma2=dict=8MiB")))


# --- totals ---------------------------------------------------------------

TOTALS_VERBOSE = b"""\

Totals:
  Number of files:    3
  Streams:            5
  Blocks:             4
  Compressed size:    2500 B
  Uncompressed size:  2173 B
  Ratio:              1.150
  Check:              None, CRC32, CRC64, SHA-256
  Stream padding:     12 B
"""


@pytest.mark.parametrize("args,tail", [
    (["-l"], b"    1       1       1140 B       1080 B  1.056  CRC64   a.xz\n"
             b"    3       3       1328 B       1093 B  1.215  None,CRC32,SHA-256 b.xz\n"
             b"    1       0         32 B          0 B    ---  CRC64   c.xz\n"
             + b"-" * 79 + b"\n"
             b"    5       4       2500 B       2173 B  1.150  None,CRC32,CRC64,SHA-256 3 files\n"),
    (["-lv"], TOTALS_VERBOSE),
    (["-lvv"], TOTALS_VERBOSE + b"  Memory needed:      9 MiB\n  Sizes in headers:   No\n"),
    (["--robot", "-l"], tsv(("name", "c.xz"), ("file", 1, 0, 32, 0, "---", "CRC64", 0),
                            ("totals", 5, 4, 2500, 2173, "1.150", "None,CRC32,CRC64,SHA-256",
                             12, 3))),
    (["--robot", "-lvv"], tsv(("summary", 0, "yes"),
                              ("totals", 5, 4, 2500, 2173, "1.150", "None,CRC32,CRC64,SHA-256",
                               12, 3, 8454200, "no"))),
], ids=case_id)
def test_totals_of_several_files(tmp_path, args, tail):
    put(tmp_path, "a.xz", one_block(4))
    put(tmp_path, "b.xz", concatenated())
    put(tmp_path, "c.xz", x.stream([], check=4))
    r = listing(tmp_path, *args, "a.xz", "b.xz", "c.xz")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.endswith(tail)


@pytest.mark.parametrize("args,expected", [
    (["--robot", "-l"], tsv(("totals", 0, 0, 0, 0, "---", "", 0, 0))),
    (["--robot", "-lvv"], tsv(("totals", 0, 0, 0, 0, "---", "", 0, 0, 0, "yes"))),
    (["-l"], b""),
    (["-lv"], b"bad (1/1)\n"),
], ids=case_id)
def test_totals_when_nothing_was_listed(tmp_path, args, expected):
    put(tmp_path, "bad", b"")
    r = listing(tmp_path, *args, "bad")
    assert (r.returncode, r.stdout, r.stderr) == (1, expected, b"ruvo: bad: File is empty\n")


def test_heading_above_first_file_read(tmp_path):
    put(tmp_path, "empty", b"")
    put(tmp_path, "a.xz", one_block(4))
    put(tmp_path, "text", b"not a compressed file, just a line of text\n")
    put(tmp_path, "c.xz", x.stream([], check=4))
    r = listing(tmp_path, "-l", "empty", "a.xz", "text", "c.xz")
    assert r.returncode == 1
    assert r.stderr == b"ruvo: empty: File is empty\nruvo: text: File format not recognized\n"
    assert r.stdout == (C4_BASIC.replace(b"f.xz", b"a.xz")
                        + b"    1       0         32 B          0 B    ---  CRC64   c.xz\n"
                        + b"-" * 79 + b"\n"
                        + b"    2       1       1172 B       1080 B  1.085  CRC64   2 files\n")


# --- files whose structure cannot be read -------------------------------------

def _blocks_then(tail_index, extra=b""):
    """One block, then an index made from its unpadded size, then extra
    bytes that the footer counts as index."""
    blk, unpadded = x.Block(TEXT).encode(1)
    idx = x.index(tail_index(unpadded))
    return x.stream_header(1) + blk + idx + extra + x.stream_footer(1, len(idx) + len(extra))


def _truncated_index():
    blk, unpadded = x.Block(TEXT).encode(1)
    idx = x.index([(unpadded, len(TEXT))] * 2)
    return x.stream_header(1) + blk + blk + idx[:8] + x.stream_footer(1, 8)


GOOD = one_block(1)
CORRUPT = "Compressed data is corrupt"
UNRECOGNIZED = "File format not recognized"

STRUCTURE_ERRORS = [
    ("empty", b"", "File is empty"),
    ("one byte", b"\xfd", "Too small to be a valid .xz file"),
    ("23 bytes", GOOD[:23], "Too small to be a valid .xz file"),
    ("24 zeros", bytes(24), CORRUPT),
    ("padding reaching the start", bytes(12) + GOOD, CORRUPT),
    ("padding not whole words", GOOD + bytes(2), UNRECOGNIZED),
    ("padding of five bytes", GOOD + bytes(5), UNRECOGNIZED),
    ("text", b"this is not an xz file at all, only some text\n" * 3, UNRECOGNIZED),
    ("footer crc", GOOD[:-12] + bytes(4) + GOOD[-8:], CORRUPT),
    ("index larger than the file", GOOD[:-12] + x.stream_footer(1, 4096), CORRUPT),
    ("index crc", GOOD[:-16] + bytes(4) + GOOD[-12:], CORRUPT),
    ("bytes after the index", _blocks_then(lambda u: [(u, len(TEXT))], extra=bytes(4)), CORRUPT),
    ("truncated index", _truncated_index(), CORRUPT),
    ("blocks larger than the space", _blocks_then(lambda u: [(u + 400, len(TEXT))]), CORRUPT),
    ("header magic", b"\xfd7zXY\x00" + GOOD[6:], UNRECOGNIZED),
    ("header crc", GOOD[:8] + bytes(4) + GOOD[12:], CORRUPT),
    ("header reserved flags", GOOD[:6] + b"\x01\x01" + x.crc32(b"\x01\x01") + GOOD[12:],
     "Unsupported options"),
    ("header and footer checks differ", x.stream([x.Block(TEXT)], check=1, footer_check=4),
     CORRUPT),
    ("first of two streams broken", bytes(32) + GOOD, CORRUPT),
]


@pytest.mark.parametrize("data,message", [c[1:] for c in STRUCTURE_ERRORS],
                         ids=[c[0] for c in STRUCTURE_ERRORS])
def test_unreadable_structure_skips_the_file(tmp_path, data, message):
    put(tmp_path, "bad", data)
    put(tmp_path, "good.xz", GOOD)
    r = listing(tmp_path, "--robot", "-lvv", "bad", "good.xz")
    assert r.returncode == 1
    assert r.stderr == f"ruvo: bad: {message}\n".encode()
    lines = r.stdout.decode().splitlines()
    assert lines[0] == "name\tgood.xz"
    assert lines[-1] == "totals\t1\t1\t1136\t1080\t1.052\tCRC32\t0\t1\t8454200\tno"


def _header_of(block, check=1):
    return block.encode(check)[0][:12]


UNKNOWN_FILTER = x.Block(TEXT, filters=[(0x7F, b""), (x.LZMA2, bytes([22]))])

DETAIL_ERRORS = [
    ("header size byte zero", x.Block(TEXT, raw_header=bytes(12)), CORRUPT),
    ("header larger than the block",
     x.Block(b"ab", raw_header=b"\xff" + _header_of(x.Block(b"ab"))[1:]), CORRUPT),
    ("header crc", x.Block(TEXT, raw_header=flip(_header_of(x.Block(TEXT)), -1, 1)), CORRUPT),
    ("unknown filter", UNKNOWN_FILTER, "Unsupported options"),
    # Each filter decodes, but no decoder takes LZMA2 before another filter.
    ("chain that cannot be decoded",
     x.Block(TEXT, raw_header=x.block_header(0, 0, filters=[(x.LZMA2, bytes([22])), (x.X86, b"")])),
     "Unsupported options"),
    ("stored size differs from the index",
     x.Block(TEXT, raw_header=_header_of(x.Block(TEXT[:-4], sizes="c-"))), CORRUPT),
]


@pytest.mark.parametrize("block,message", [c[1:] for c in DETAIL_ERRORS],
                         ids=[c[0] for c in DETAIL_ERRORS])
def test_unreadable_block_header_stops_the_listing(tmp_path, block, message):
    data = x.stream([block], check=1)
    put(tmp_path, "bad", data)
    put(tmp_path, "good.xz", GOOD)

    # Block headers are read only for the detailed listing.
    assert listing(tmp_path, "--robot", "-lv", "bad").returncode == 0

    r = listing(tmp_path, "--robot", "-lvv", "bad", "good.xz")
    assert r.returncode == 1
    assert r.stderr == f"ruvo: bad: {message}\n".encode()
    # The lines printed before the failure stay; the next file follows.
    lines = r.stdout.decode().splitlines()
    assert [line.split("\t")[0] for line in lines[:4]] == ["name", "file", "stream", "name"]
    assert lines[0] == "name\tbad" and lines[3] == "name\tgood.xz"
    assert r.stdout.endswith(b"totals\t1\t1\t1136\t1080\t1.052\tCRC32\t0\t1\t8454200\tno\n")


def test_unreadable_block_header_in_the_human_listing(tmp_path):
    put(tmp_path, "bad", x.stream([UNKNOWN_FILTER], check=1))
    put(tmp_path, "good.xz", GOOD)
    r = listing(tmp_path, "-lvv", "bad", "good.xz")
    assert (r.returncode, r.stderr) == (1, b"ruvo: bad: Unsupported options\n")
    first, second = r.stdout.split(b"\n\n", 1)
    assert first.endswith(b"  Blocks:\n    Stream     Block      CompOffset    UncompOffset"
                          b"       TotalSize      UncompSize  Ratio  Check      CheckVal  Header"
                          b"  Flags        CompSize    MemUsage  Filters")
    # One file listed completely: no totals.
    assert second.startswith(b"good.xz (2/2)\n") and b"Totals" not in second


def test_total_size_smaller_than_the_check(tmp_path):
    # An index record of 5 bytes passes the index decoder whatever the check.
    data = x.stream(check=10, blocks_bytes=bytes(8), records=[(5, 1)])
    put(tmp_path, "bad", data)
    assert listing(tmp_path, "-lv", "bad").returncode == 0
    r = listing(tmp_path, "-lvv", "bad")
    assert (r.returncode, r.stderr) == (1, b"ruvo: bad: Compressed data is corrupt\n")


@pytest.mark.parametrize("streams,blocks,limit,message", [
    (1, 100000, "1MiB", "2 MiB of memory is required. The limit is 1 MiB."),
    # The second index read counts what the first one already holds.
    (2, 70000, "2MiB", "3 MiB of memory is required. The limit is 2 MiB."),
    (1, 70000, "1000000", "2 MiB of memory is required. The limit is 1000000 B."),
    (1, 2, "100", "1 MiB of memory is required. The limit is 100 B."),
])
def test_memory_limit_smaller_than_the_indexes(tmp_path, streams, blocks, limit, message):
    put(tmp_path, "big", hollow(blocks) * streams)
    r = listing(tmp_path, "--robot", "-l", f"--memlimit-decompress={limit}", "big")
    assert r.returncode == 1
    assert r.stderr == f"ruvo: big: Memory usage limit reached\nruvo: {message}\n".encode()
    assert r.stdout == tsv(("totals", 0, 0, 0, 0, "---", "", 0, 0))


def test_memory_limit_that_fits(tmp_path):
    put(tmp_path, "big", hollow(70000) + hollow(70000))
    r = listing(tmp_path, "-l", "-M", "3MiB", "big")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.endswith(b"    2  140000   1367.2 KiB          0 B    ---  None    big\n")


# --- sources, standard input, format ---------------------------------------

def test_sources_list_mode_accepts(tmp_path):
    put(tmp_path, "a.xz", GOOD)
    os.symlink("a.xz", tmp_path / "link.xz")
    os.link(tmp_path / "a.xz", tmp_path / "hard.xz")
    put(tmp_path, "setuid.xz", GOOD)
    os.chmod(tmp_path / "setuid.xz", 0o4755)
    os.mkfifo(tmp_path / "fifo")
    os.mkdir(tmp_path / "dir")
    r = listing(tmp_path, "--robot", "-l", "link.xz", "hard.xz", "setuid.xz", "fifo", "dir")
    assert r.returncode == 2
    assert r.stderr == (b"ruvo: fifo: Not a regular file, skipping\n"
                        b"ruvo: dir: Is a directory, skipping\n")
    assert [line for line in r.stdout.decode().splitlines() if line.startswith("name")] == [
        "name\tlink.xz", "name\thard.xz", "name\tsetuid.xz"]
    assert all(os.path.exists(tmp_path / n) for n in ("a.xz", "link.xz", "hard.xz"))


STDIN_MESSAGE = b"ruvo: --list does not support reading from standard input\n"


@pytest.mark.parametrize("args,expected", [
    (["-l"], b""),
    (["-l", "-"], b""),
    (["-lv", "-"], b""),
    (["--robot", "-l", "-", "a.xz"], tsv(("name", "a.xz"),
                                         ("file", 1, 1, 1136, 1080, "1.052", "CRC32", 0),
                                         ("totals", 1, 1, 1136, 1080, "1.052", "CRC32", 0, 1))),
], ids=case_id)
def test_standard_input_is_refused(tmp_path, args, expected):
    put(tmp_path, "a.xz", GOOD)
    with open(tmp_path / "a.xz", "rb") as stdin:
        r = listing(tmp_path, *args, stdin=stdin)
    assert (r.returncode, r.stdout, r.stderr) == (1, expected, STDIN_MESSAGE)


LIST_XZ_ONLY = b"ruvo: --list works only on .xz files (--format=xz or --format=auto)\n"


@pytest.mark.parametrize("args", [["--format=lzma"], ["--format=alone"], ["-F", "raw"]])
def test_format_other_than_xz_is_fatal(tmp_path, args):
    put(tmp_path, "a.xz", GOOD)
    r = listing(tmp_path, "-l", *args, "a.xz", "a.xz")
    assert (r.returncode, r.stdout) == (1, b"")
    # The raw format's own preset warnings may come first.
    assert r.stderr.endswith(LIST_XZ_ONLY) and r.stderr.count(b"--list") == 1
    if args != ["-F", "raw"]:
        assert r.stderr == LIST_XZ_ONLY


@pytest.mark.parametrize("fmt", ["xz", "auto"])
def test_xz_formats_list(tmp_path, fmt):
    put(tmp_path, "a.xz", GOOD)
    r = listing(tmp_path, "--robot", "-l", f"--format={fmt}", "a.xz")
    assert (r.returncode, r.stderr) == (0, b"")


# --- only the structure is read; thousand separators -------------------------

def huge_sparse(path):
    """A 1 TiB file whose one block is a hole between its header and check."""
    comp = 1 << 40
    header = x.block_header(comp, 1 << 42, "cu")
    idx = x.index([(len(header) + comp + 4, 1 << 42)])
    with open(path, "wb") as f:
        f.write(x.stream_header(1) + header)
        f.seek(comp, os.SEEK_CUR)
        f.write(b"\x01\x02\x03\x04" + idx + x.stream_footer(1, len(idx)))


def test_only_structure_is_read(tmp_path):
    huge_sparse(tmp_path / "huge.xz")
    start = time.monotonic()
    r = listing(tmp_path, "--robot", "-lvv", "huge.xz", timeout=30)
    assert time.monotonic() - start < 10
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == tsv(
        ("name", "huge.xz"),
        ("file", 1, 1, 1099511627848, 4398046511104, "0.250", "CRC32", 0),
        ("stream", 1, 1, 0, 0, 1099511627848, 4398046511104, "0.250", "CRC32", 0),
        ("block", 1, 1, 1, 12, 0, 1099511627804, 4398046511104, "0.250", "CRC32",
         "04030201", 24, "cu", 1099511627776, 8454200, "--lzma2=dict=8MiB"),
        ("summary", 8454200, "yes"),
        ("totals", 1, 1, 1099511627848, 4398046511104, "0.250", "CRC32", 0, 1, 8454200, "yes"))


HUGE_C = b"""\
  Compressed size:    1024.0 GiB (1099511627848 B)
  Uncompressed size:  4096.0 GiB (4398046511104 B)
"""
HUGE_C_ROWS = b"""\
         1         1               0               0   1099511627848   4398046511104  0.250  CRC32            0
         1         1              12               0   1099511627804   4398046511104  0.250  CRC32      04030201      24  cu      1099511627776       9 MiB  --lzma2=dict=8MiB
"""
HUGE_GROUPED = b"""\
  Compressed size:    1,024.0 GiB (1,099,511,627,848 B)
  Uncompressed size:  4,096.0 GiB (4,398,046,511,104 B)
"""
HUGE_GROUPED_ROWS = b"""\
         1         1               0               0 1,099,511,627,848 4,398,046,511,104  0.250  CRC32            0
         1         1              12               0 1,099,511,627,804 4,398,046,511,104  0.250  CRC32      04030201      24  cu    1,099,511,627,776       9 MiB  --lzma2=dict=8MiB
"""


def _huge_listing(tmp_path, env):
    huge_sparse(tmp_path / "huge.xz")
    put(tmp_path, "m.xz", hollow(12345))
    r = listing(tmp_path, "-lvv", "huge.xz", env=env)
    assert (r.returncode, r.stderr) == (0, b"")
    lines = r.stdout.splitlines(keepends=True)
    basic = listing(tmp_path, "-l", "m.xz", "huge.xz", env=env)
    robot = listing(tmp_path, "--robot", "-l", "m.xz", env=env)
    return (b"".join(lines[3:5]), lines[10] + lines[13], basic.stdout.splitlines()[1:],
            robot.stdout)


def test_numbers_in_the_c_locale(tmp_path):
    sizes, rows, basic, robot = _huge_listing(tmp_path, None)
    assert (sizes, rows) == (HUGE_C, HUGE_C_ROWS)
    assert basic == [b"    1   12345    120.6 KiB          0 B    ---  None    m.xz",
                     b"    1       1   1024.0 GiB   4096.0 GiB  0.250  CRC32   huge.xz",
                     b"-" * 79,
                     b"    2   12346   1024.0 GiB   4096.0 GiB  0.250  None,CRC32 2 files"]
    assert b"\t12345\t123484\t" in robot


def test_numbers_grouped_by_the_locale(tmp_path, grouping):
    sizes, rows, basic, robot = _huge_listing(tmp_path, {"LC_ALL": grouping})
    assert (sizes, rows) == (HUGE_GROUPED, HUGE_GROUPED_ROWS)
    assert basic == [b"    1  12,345    120.6 KiB          0 B    ---  None    m.xz",
                     b"    1       1  1,024.0 GiB  4,096.0 GiB  0.250  CRC32   huge.xz",
                     b"-" * 79,
                     b"    2  12,346  1,024.0 GiB  4,096.0 GiB  0.250  None,CRC32 2 files"]
    # Robot numbers are never grouped.
    assert b"\t12345\t123484\t" in robot


# --- files written by 7-Zip ------------------------------------------------

def _7zz_facts(path):
    out = subprocess.run(["7zz", "l", "-slt", str(path)], capture_output=True,
                         text=True, check=True).stdout
    archive = out.split("\n--\n", 1)[1].split("\n----------\n")
    facts = dict(line.split(" = ", 1) for part in archive for line in part.splitlines()
                 if " = " in line)
    return facts


@pytest.mark.skipif(shutil.which("7zz") is None, reason="7zz is not installed")
@pytest.mark.parametrize("options", [[], ["-mx=1"], ["-m0=lzma2:d=64k", "-mmt=4"],
                                     ["-m0=lzma2:d=256k", "-mmt=2", "-mx=9"]])
def test_files_written_by_7zz(tmp_path, options):
    data = b"".join(b"line %d of a text that 7-Zip compresses\n" % i for i in range(60000))
    (tmp_path / "in.xz").write_bytes(seven_zip_xz(data, *options))
    facts = _7zz_facts(tmp_path / "in.xz")
    r = listing(tmp_path, "--robot", "-lvv", "in.xz")
    assert (r.returncode, r.stderr) == (0, b"")
    lines = [line.split("\t") for line in r.stdout.decode().splitlines()]

    check = facts["Method"].split()[-1].replace("SHA256", "SHA-256")
    size = os.path.getsize(tmp_path / "in.xz")
    assert lines[1] == ["file", facts.get("Streams", "1"), facts["Blocks"], str(size),
                        str(len(data)), f"{size / len(data):.3f}", check, "0"]
    assert int(facts["Physical Size"]) == size and int(facts["Size"]) == len(data)

    both = "BlockPackSize BlockUnpackSize" in facts.get("Characteristics", "")
    blocks = [line for line in lines if line[0] == "block"]
    for b in blocks:
        start, length = int(b[5]), int(b[7])
        assert b[10] == f"{zlib.crc32(data[start:start + length]):08x}"
        assert b[12] == ("cu" if both else "--")
    assert lines[-2] == ["summary", str(max(int(b[14]) for b in blocks)),
                         "yes" if both else "no"]


# --- memory ----------------------------------------------------------------

@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
@pytest.mark.skipif(sanitized(), reason="valgrind cannot run a sanitizer build")
@pytest.mark.parametrize("args", [["-lvv"], ["--robot", "-lvv"], ["-l"]])
def test_nothing_leaks_on_any_path(tmp_path, args):
    names = []
    for i, (_, data, _) in enumerate(STRUCTURE_ERRORS):
        names.append(put(tmp_path, f"s{i}", data))
    for i, (_, block, _) in enumerate(DETAIL_ERRORS):
        names.append(put(tmp_path, f"d{i}", x.stream([block], check=1)))
    names += [put(tmp_path, "cat.xz", concatenated()), put(tmp_path, "f.xz", size_flags()),
              put(tmp_path, "m.xz", hollow(3000) + hollow(3000))]
    for limit in ([], ["--memlimit-decompress=60KiB"]):
        r = subprocess.run(
            ["valgrind", "-q", "--leak-check=full", "--show-leak-kinds=all",
             "--errors-for-leak-kinds=all", "--error-exitcode=99", str(program("ruvo")),
             *limit, *args, *names], cwd=tmp_path, capture_output=True, timeout=300)
        assert r.returncode == 1, r.stderr.decode()[-3000:]
