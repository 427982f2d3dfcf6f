"""Help, version, the filter chain shown at debug level, filter option
strings as they reach the output, and memory usage limits."""

import ctypes
import lzma
import os
import re
import struct
import subprocess

import pytest

from conftest import ruvo

DATA = b"settings " * 20_000
LIBLZMA = ctypes.CDLL("liblzma.so.5")
LIBLZMA.lzma_version_string.restype = ctypes.c_char_p


def total_ram():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


SHORT_HELP = b"""Usage: ruvo [OPTION]... [FILE]...
Compress or decompress FILEs in the .xz format.

  -z, --compress      force compression
  -d, --decompress    force decompression
  -t, --test          test compressed file integrity
  -l, --list          list information about .xz files
  -k, --keep          keep (don't delete) input files
  -f, --force         force overwrite of output file and (de)compress links
  -c, --stdout        write to standard output and don't delete input files
  -0 ... -9           compression preset; default is 6; take compressor *and*
                      decompressor memory usage into account before using 7-9!
  -e, --extreme       try to improve compression ratio by using more CPU time;
                      does not affect decompressor memory requirements
  -q, --quiet         suppress warnings; specify twice to suppress errors too
  -v, --verbose       be verbose; specify twice for even more verbose
  -h, --help          display this short help and exit
  -H, --long-help     display the long help (lists also the advanced options)
  -V, --version       display the version number and exit

With no FILE, or when FILE is -, read standard input.

"""


def test_short_help():
    r = ruvo("-h")
    assert r.returncode == 0 and r.stderr == b""
    head, tail = r.stdout.split(b"Report bugs to <", 1)
    assert head == SHORT_HELP
    assert re.fullmatch(rb"[^>]+> \(in English or Finnish\)\.\nRuvotools home page: <[^>]+>\n", tail)


def test_long_help_adds_the_advanced_pieces():
    r = ruvo("--long-help")
    assert r.returncode == 0
    text = r.stdout
    assert b"display this short help and exit" not in text
    assert b"  -H, --long-help     display this long help and exit\n" in text
    for piece in (b"Mandatory arguments to long options are mandatory for short options too.\n\n"
                  b" Operation mode:\n\n  -z, --compress",
                  b"\n      --robot         use machine-parsable messages (useful for scripts)\n\n"
                  b"      --info-memory   display the total amount of RAM and the currently active\n",
                  b"\n Custom filter chain for compression (alternative for using presets):\n\n"
                  b"  --lzma1[=OPTS]      LZMA1 or LZMA2;",
                  b"                                   from each other (1-256; 1)\n\n Other options:\n\n"):
        assert piece in text
    # Everything of the short help but its -h line is in the long help, in order.
    pos = 0
    for line in SHORT_HELP.splitlines():
        if b"display this short help" in line or b"(lists also the advanced" in line:
            continue
        pos = text.index(line, pos)


@pytest.mark.parametrize("args,expect", [
    (["-V"], b"ruvo (Ruvotools) 5.0.4\nliblzma " + LIBLZMA.lzma_version_string() + b"\n"),
    (["-V", "--robot"], b"ruvo (Ruvotools) 5.0.4\nliblzma " + LIBLZMA.lzma_version_string() + b"\n"),
    (["--robot", "-V"], b"RUVO_VERSION=50000042\nLIBLZMA_VERSION=%d\n" % LIBLZMA.lzma_version_number()),
])
def test_version(args, expect):
    r = ruvo(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, expect, b"")


@pytest.mark.parametrize("args,stderr", [
    (["-V"], b"ruvo: Writing to standard output failed: No space left on device\n"),
    (["-h"], b"ruvo: Writing to standard output failed: No space left on device\n"),
    (["-q", "-q", "-V"], b""),
])
def test_help_and_version_to_a_full_device(args, stderr):
    with open("/dev/full", "wb") as full:
        r = ruvo(*args, stdout=full)
    assert (r.returncode, r.stderr) == (1, stderr)


@pytest.mark.parametrize("args,stdin,status,stderr", [
    # Three -q reach silence and go no lower, so one -v shows errors again.
    (["-d", "-qqq", "-v"], b"junk", 1, rb"ruvo: \(stdin\): File format not recognized\n"),
    # Five -v stop at the debug level, so one -q leaves no filter chain.
    (["-c", "-vvvvv", "-q"], DATA, 0, rb"\(stdin\): [^\n]+ B / [^\n]+\n"),
], ids=["floor", "ceiling"])
def test_verbosity_stays_within_its_levels(args, stdin, status, stderr):
    r = ruvo(*args, input=stdin)
    assert r.returncode == status
    assert re.fullmatch(stderr, r.stderr), r.stderr


def debug_lines(r):
    return [line for line in r.stderr.decode().splitlines() if line.startswith("ruvo: ")]


def test_filter_chain_at_debug_level():
    r = ruvo("-vv", input=DATA)
    assert r.returncode == 0
    lines = debug_lines(r)
    assert lines[0] == ("ruvo: Filter chain: --lzma2=dict=8MiB,lc=3,lp=0,pb=2,mode=normal,"
                        "nice=64,mf=bt4,depth=0")
    assert re.fullmatch(r"ruvo: \d+ MiB of memory is required\. The limiter is disabled\.", lines[1])
    assert lines[2] == "ruvo: Decompression will need 9 MiB of memory."

    r = ruvo("-vv", "--x86=start=16", "--delta=dist=3", "--lzma2=dict=1536KiB,mf=hc4,mode=fast",
             input=DATA)
    assert debug_lines(r)[0] == ("ruvo: Filter chain: --x86=start=16 --delta=dist=3 "
                                 "--lzma2=dict=1536KiB,lc=3,lp=0,pb=2,mode=fast,nice=64,mf=hc4,depth=0")
    assert ruvo("-v", input=DATA).stderr.count(b"Filter chain") == 0


def test_lzma1_options_reach_the_lzma_header():
    r = ruvo("--format=lzma", "--lzma1=preset=1,dict=1MiB,lc=1,lp=2,pb=1", input=DATA)
    assert r.returncode == 0
    props, dict_size, size = struct.unpack("<BIQ", r.stdout[:13])
    assert props == (1 * 5 + 2) * 9 + 1  # (pb * 5 + lp) * 9 + lc
    assert dict_size == 1 << 20
    assert size == 0xFFFFFFFFFFFFFFFF
    assert lzma.decompress(r.stdout, format=lzma.FORMAT_ALONE) == DATA


def test_filter_ids_reach_the_block_header():
    r = ruvo("--x86", "--delta=dist=2", "--lzma2=preset=0", input=DATA)
    assert r.returncode == 0
    block = r.stdout[12:]
    assert block[1] & 0x03 == 2  # three filters
    # Filter flags: ID, size of properties, properties.
    assert block[2:4] == b"\x04\x00"        # x86, no properties
    assert block[4:7] == b"\x03\x01\x01"    # delta, distance 2
    assert block[7] == 0x21                 # LZMA2
    assert lzma.decompress(r.stdout) == DATA


@pytest.mark.parametrize("args,message", [
    (["--lzma2=dict"], b"ruvo: dict: Options must be `name=value' pairs separated with commas\n"),
    (["--lzma2=Dict=1MiB"], b"ruvo: Dict: Invalid option name\n"),
    (["--lzma2=mode=Fast"], b"ruvo: Fast: Invalid option value\n"),
    (["--lzma2=preset=6ee"], b"ruvo: Unsupported LZMA1/LZMA2 preset: 6ee\n"),
    (["--lzma2=lc=4,lp=1"], b"ruvo: The sum of lc and lp must not exceed 4\n"),
    (["--lzma2=mf=hc4,nice=3"], b"ruvo: The selected match finder requires at least nice=4\n"),
    (["--lzma2=dict=4095"], b"ruvo: Value of the option `dict' must be in the range [4096, 1610612736]\n"),
    (["--delta=dist=257"], b"ruvo: Value of the option `dist' must be in the range [1, 256]\n"),
    (["-T", "4294967296"], b"ruvo: Value of the option `threads' must be in the range [0, 4294967295]\n"),
    (["-M", "0%"], b"ruvo: Value of the option `memlimit%' must be in the range [1, 100]\n"),
    (["--memlimit-decompress=101%"],
     b"ruvo: Value of the option `memlimit-decompress%' must be in the range [1, 100]\n"),
    (["-M", "16 M"], b"ruvo:  M: Invalid multiplier suffix\n"
                     b"ruvo: Valid suffixes are `KiB' (2^10), `MiB' (2^20), and `GiB' (2^30).\n"),
])
def test_option_value_errors(args, message):
    r = ruvo(*args, input=DATA)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", message)


# --- memory usage limits -----------------------------------------------------

def test_info_memory():
    ram = total_ram()
    r = ruvo("--robot", "--info-memory")
    assert (r.returncode, r.stdout) == (0, b"%d\t0\t0\n" % ram)
    r = ruvo("--robot", "-M", "50%", "--memlimit-decompress=0", "--info-memory")
    assert r.stdout == b"%d\t%d\t0\n" % (ram, ram * 50 // 100)

    r = ruvo("--info-memory", "-M", "50%")
    assert r.stdout == (b"Total amount of physical memory (RAM):  %d MiB (%d B)\n"
                        b"Memory usage limit for compression:     Disabled\n"
                        b"Memory usage limit for decompression:   Disabled\n"
                        % ((ram + (1 << 20) - 1) >> 20, ram))
    r = ruvo("--memlimit-compress=10MiB", "--info-memory")
    assert r.stdout.splitlines()[1] == b"Memory usage limit for compression:     10 MiB (10485760 B)"


def test_info_memory_groups_digits(grouping):
    r = ruvo("--memlimit-compress=1234567890", "--info-memory", env={"LC_ALL": grouping})
    assert r.stdout.splitlines()[1] == b"Memory usage limit for compression:     1,178 MiB (1,234,567,890 B)"


def test_dictionary_adjusted_to_the_limit():
    r = ruvo("-9", "--memlimit-compress=400MiB", input=DATA)
    assert r.returncode == 0
    m = re.fullmatch(rb"ruvo: Adjusted LZMA2 dictionary size from 64 MiB to (\d+) MiB to not exceed "
                     rb"the memory usage limit of 400 MiB\n", r.stderr)
    assert m and 1 <= int(m.group(1)) < 64
    assert lzma.decompress(r.stdout) == DATA

    # One MiB more of dictionary would not have fitted.
    lower = int(m.group(1))
    r = ruvo("-vv", f"--lzma2=preset=9,dict={lower + 1}MiB", "--no-adjust",
             "--memlimit-compress=400MiB", input=DATA)
    assert r.returncode == 1


@pytest.mark.parametrize("args,letter", [
    (["--format=lzma", "-9"], b"1"),
    (["--x86", "--lzma2=preset=9"], b"2"),
], ids=["lzma1", "after-bcj"])
def test_adjusted_dictionary_of_the_first_lzma_filter(args, letter):
    r = ruvo(*args, "--memlimit-compress=300MiB", input=DATA)
    assert r.returncode == 0
    assert re.fullmatch(rb"ruvo: Adjusted LZMA" + letter + rb" dictionary size from 64 MiB to \d+ MiB "
                        rb"to not exceed the memory usage limit of 300 MiB\n", r.stderr)
    assert lzma.decompress(r.stdout) == DATA


@pytest.mark.parametrize("args", [["--no-adjust"], ["--format=raw"]])
def test_limit_too_low_without_adjusting(args):
    r = ruvo("-9", "-M", "400MiB", *args, "-c", input=DATA)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert lines[-2] == b"ruvo: Memory usage limit is too low for the given filter setup."
    assert re.fullmatch(rb"ruvo: \d+ MiB of memory is required\. The limit is 400 MiB\.", lines[-1])


def test_limit_below_a_one_mib_dictionary():
    r = ruvo("-M", "1000", input=DATA)
    assert r.returncode == 1
    assert r.stderr.splitlines()[0] == b"ruvo: Memory usage limit is too low for the given filter setup."
    assert re.fullmatch(rb"ruvo: \d+ MiB of memory is required\. The limit is 1000 B\.",
                        r.stderr.splitlines()[1])


@pytest.mark.parametrize("limit,shown", [("1MiB", b"1 MiB"), ("1000", b"1000 B"), ("2097151", b"2 MiB")])
def test_decompression_over_the_limit(limit, shown):
    blob = lzma.compress(DATA, preset=6)
    r = ruvo("-d", f"--memlimit-decompress={limit}", input=blob)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == (b"ruvo: (stdin): Memory usage limit reached\n"
                        b"ruvo: 9 MiB of memory is required. The limit is " + shown + b".\n")
    # The compression limit does not apply to decompression.
    assert ruvo("-d", f"--memlimit-compress={limit}", input=blob).stdout == DATA


def test_limit_reached_after_data_has_flowed():
    # The second stream needs more memory than the first; in verbose mode the
    # summary printed before each message must not change the numbers in it.
    blob = lzma.compress(DATA, preset=0) + lzma.compress(DATA, preset=6)
    r = ruvo("-dv", "--memlimit-decompress=5MiB", input=blob, stdout=subprocess.DEVNULL)
    assert r.returncode == 1
    assert debug_lines(r) == ["ruvo: (stdin): Memory usage limit reached",
                              "ruvo: 9 MiB of memory is required. The limit is 5 MiB."]
