"""ruvo as a filter from standard input to standard output: compression,
decompression, testing, pass-through, format recognition and the messages
and exit statuses of each."""

import lzma
import os
import pty
import random
import shutil
import signal
import struct
import subprocess
import zlib

import pytest

from conftest import python_xz, ruvo, seven_zip_xz
from procwatch import Ruvo, wait_for

DATA = random.Random(2).randbytes(50_000) + b"abc" * 30_000


def xz_header_check(data):
    """The check ID of a .xz stream header."""
    assert data[:6] == b"\xfd7zXZ\x00"
    return data[7] & 0x0F


def lzma_header(props=0x5D, dict_size=1 << 20, size=0xFFFFFFFFFFFFFFFF):
    return struct.pack("<BIQ", props, dict_size, size)


# --- compression -----------------------------------------------------------

@pytest.mark.parametrize("args", [["-0"], ["-1"], [], ["-6", "-e"], ["-9"], ["--fast"], ["--best"]])
def test_compress_round_trip_through_python(args):
    r = ruvo(*args, input=DATA)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    assert lzma.decompress(r.stdout, format=lzma.FORMAT_XZ) == DATA
    back = ruvo("-d", input=r.stdout)
    assert (back.returncode, back.stdout, back.stderr) == (0, DATA, b"")


def test_preset_level_reaches_the_dictionary():
    # The LZMA2 properties byte of the block header encodes the dictionary.
    small = ruvo("-0", input=DATA).stdout
    big = ruvo("-9", input=DATA).stdout
    assert small != big
    assert lzma.decompress(small) == lzma.decompress(big) == DATA


@pytest.mark.parametrize("check,check_id", [
    (None, lzma.CHECK_CRC64), ("none", lzma.CHECK_NONE), ("crc32", lzma.CHECK_CRC32),
    ("crc64", lzma.CHECK_CRC64), ("sha256", lzma.CHECK_SHA256),
])
def test_check_types(check, check_id):
    args = [] if check is None else [f"--check={check}"]
    r = ruvo(*args, input=DATA)
    assert r.returncode == 0
    assert xz_header_check(r.stdout) == check_id
    assert lzma.decompress(r.stdout) == DATA


def test_lzma_format_and_7zip_reads_our_output(tmp_path):
    r = ruvo("--format=lzma", "-c", input=DATA)
    assert r.returncode == 0
    assert lzma.decompress(r.stdout, format=lzma.FORMAT_ALONE) == DATA

    xz = ruvo(input=DATA).stdout
    (tmp_path / "d.xz").write_bytes(xz)
    if shutil.which("7zz") is None:
        pytest.skip("7zz is not installed")
    out = subprocess.run(["7zz", "e", "-so", str(tmp_path / "d.xz")], capture_output=True)
    assert out.returncode == 0 and out.stdout == DATA


def test_raw_round_trip_with_its_warnings():
    r = ruvo("--format=raw", "-c", input=DATA)
    assert r.returncode == 0
    warn = (b"ruvo: Using a preset in raw mode is discouraged.\n"
            b"ruvo: The exact options of the presets may vary between software versions.\n")
    assert r.stderr == warn
    back = ruvo("--format=raw", "-dc", input=r.stdout)
    assert (back.returncode, back.stdout, back.stderr) == (0, DATA, warn)

    chain = ["--format=raw", "--delta=dist=4", "--lzma2=preset=1"]
    r = ruvo(*chain, "-c", input=DATA)
    assert (r.returncode, r.stderr) == (0, b"")
    filters = [{"id": lzma.FILTER_DELTA, "dist": 4}, {"id": lzma.FILTER_LZMA2, "preset": 1}]
    assert lzma.decompress(r.stdout, format=lzma.FORMAT_RAW, filters=filters) == DATA
    assert ruvo(*chain, "-dc", input=r.stdout).stdout == DATA


def test_custom_chain_and_preset_order():
    # A preset after a custom chain discards it; after a preset the chain wins.
    plain6 = ruvo("-6", input=DATA).stdout
    assert ruvo("--lzma2=dict=64KiB", "-6", input=DATA).stdout == plain6
    custom = ruvo("-6", "--lzma2=dict=64KiB", input=DATA).stdout
    assert custom != plain6 and lzma.decompress(custom) == DATA
    # -e holds on whichever side of the preset it stands.
    extreme1 = ruvo("-e", "-1", input=DATA).stdout
    assert extreme1 == ruvo("-1", "-e", input=DATA).stdout != ruvo("-1", input=DATA).stdout


@pytest.mark.parametrize("args,message", [
    (["--x86"] * 5, b"ruvo: Maximum number of filters is four\n"),
    (["--format=lzma", "--lzma2"], b"ruvo: The .lzma format supports only the LZMA1 filter\n"),
    (["--format=lzma", "--x86", "--lzma1"], b"ruvo: The .lzma format supports only the LZMA1 filter\n"),
    (["--lzma1"], b"ruvo: LZMA1 cannot be used with the .xz format\n"),
    (["--x86"], b"ruvo: Unsupported filter chain or filter options\n"),
    (["--format=foo"], b"ruvo: foo: Unknown file format type\n"),
    (["--check=crc16"], b"ruvo: crc16: Unsupported integrity check type\n"),
    (["--files=a", "--files0=b"], b"ruvo: Only one file can be specified with `--files' or `--files0'.\n"),
    (["--robot"], b"ruvo: Compression and decompression with --robot are not supported yet.\n"),
    (["-T", "-1"], b"ruvo: -1: Value is not a non-negative decimal integer\n"),
])
def test_fatal_settings_before_any_input(args, message, tmp_path):
    (tmp_path / "a").write_bytes(b"")
    # Standard input is a pipe nobody writes to: a read would hang.
    rd, wr = os.pipe()
    try:
        r = ruvo(*args, stdin=rd, cwd=tmp_path, timeout=20)
    finally:
        os.close(rd)
        os.close(wr)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", message)


def test_format_raw_with_lzma1_is_accepted():
    r = ruvo("--format=raw", "--lzma1=preset=0", "-c", input=DATA)
    assert r.returncode == 0
    assert ruvo("--format=raw", "--lzma1=preset=0", "-dc", input=r.stdout).stdout == DATA


# --- decompression and testing ---------------------------------------------

def python_lzma(data):
    return lzma.compress(data, format=lzma.FORMAT_ALONE)


@pytest.mark.parametrize("maker", ["xz", "lzma", "7zz", "concatenated"])
@pytest.mark.parametrize("mode", ["-d", "-dc", "-t"])
def test_decode_foreign_files(maker, mode):
    if maker == "xz":
        blob, expect = python_xz(DATA), DATA
    elif maker == "lzma":
        blob, expect = python_lzma(DATA), DATA
    elif maker == "7zz":
        blob, expect = seven_zip_xz(DATA), DATA
    else:
        # Two streams with stream padding between and after them.
        blob = python_xz(b"first ") + b"\0" * 8 + python_xz(b"second", lzma.CHECK_SHA256) + b"\0" * 4
        expect = b"first second"
    r = ruvo(mode, input=blob)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == (b"" if mode == "-t" else expect)


@pytest.mark.parametrize("blob,message", [
    (b"", b"File format not recognized"),
    (lzma_header()[:12], b"File format not recognized"),
    (b"plain text, not compressed\n", b"File format not recognized"),
    (python_xz(DATA)[:-40], b"Unexpected end of input"),
    (python_lzma(DATA) + b"x", b"Compressed data is corrupt"),
    (python_xz(DATA)[:100] + bytes(b ^ 0x55 for b in python_xz(DATA)[100:200])
     + python_xz(DATA)[200:], b"Compressed data is corrupt"),
], ids=["empty", "12-bytes", "plain", "truncated", "lzma-trailing-byte", "corrupt"])
@pytest.mark.parametrize("mode", ["-d", "-t"])
def test_broken_input(blob, message, mode):
    r = ruvo(mode, input=blob)
    assert r.returncode == 1
    assert r.stderr == b"ruvo: (stdin): " + message + b"\n"


def test_trailing_byte_after_lzma_keeps_the_decoded_data():
    r = ruvo("-d", input=python_lzma(b"hello") + b"!")
    assert (r.returncode, r.stdout) == (1, b"hello")


def lzma_of_size(size):
    """Some payload and its .lzma stream of exactly size bytes."""
    rng = random.Random(4)
    for _ in range(20):
        for n in range(size - 200, size):
            payload = rng.randbytes(n)
            blob = lzma.compress(payload, format=lzma.FORMAT_ALONE, preset=0)
            if len(blob) == size:
                return payload, blob
    raise AssertionError(f"no .lzma stream of {size} bytes found")


@pytest.mark.parametrize("extra,status", [(b"", 0), (b"!", 1)])
def test_lzma_stream_ending_with_a_full_read(extra, status):
    # The stream ends with the last byte of a full input buffer: only one
    # more read tells whether anything follows it.
    payload, blob = lzma_of_size(8192)
    r = ruvo("-d", input=blob + extra)
    assert (r.returncode, r.stdout) == (status, payload)
    assert r.stderr == (b"" if status == 0 else b"ruvo: (stdin): Compressed data is corrupt\n")


@pytest.mark.parametrize("header,recognized", [
    (lzma_header(dict_size=1 << 20), True),
    (lzma_header(dict_size=3 << 20), True),
    (lzma_header(dict_size=0xFFFFFFFF), True),
    (lzma_header(dict_size=5), False),
    (lzma_header(dict_size=0), False),
    (lzma_header(size=1 << 38), True),
    (lzma_header(size=(1 << 38) + 1), False),
    (lzma_header(props=225), False),
], ids=["1MiB", "3MiB", "dict-max", "dict-5", "dict-0", "size-2^38", "size-2^38+1", "props-225"])
def test_lzma_plausibility(header, recognized):
    # A recognized header is followed by nothing, so decoding then fails
    # for a different reason than the format.
    r = ruvo("-d", input=header)
    assert r.returncode == 1
    assert (b"File format not recognized" not in r.stderr) == recognized


def test_format_option_restricts_recognition():
    r = ruvo("-d", "--format=lzma", input=python_xz(DATA))
    assert (r.returncode, r.stderr) == (1, b"ruvo: (stdin): File format not recognized\n")
    r = ruvo("-d", "--format=xz", input=python_lzma(DATA))
    assert (r.returncode, r.stderr) == (1, b"ruvo: (stdin): File format not recognized\n")
    assert ruvo("-d", "--format=alone", input=python_lzma(DATA)).stdout == DATA


def test_passthrough_copy_only_with_stdout_and_force():
    plain = b"not compressed at all\n" * 1000
    r = ruvo("-dcf", input=plain)
    assert (r.returncode, r.stdout, r.stderr) == (0, plain, b"")
    assert ruvo("-dcf", input=b"").stdout == b""
    for args in (["-tf"], ["-dc"]):
        r = ruvo(*args, input=plain)
        assert (r.returncode, r.stdout) == (1, b"")
        assert r.stderr == b"ruvo: (stdin): File format not recognized\n"


def with_check_id(blob, check_id):
    """Rewrites the check ID in the stream header and footer of a single
    stream, fixing both CRCs; the check field keeps its size."""
    b = bytearray(blob)
    flags = bytes([0, check_id])
    b[6:8] = flags
    b[8:12] = struct.pack("<I", zlib.crc32(flags))
    b[-4:-2] = flags
    b[-12:-8] = struct.pack("<I", zlib.crc32(bytes(b[-8:-2])))
    return bytes(b)


@pytest.mark.parametrize("extra,status", [([], 2), (["-Q"], 0), (["-q"], 2)])
def test_unsupported_check_warns_and_decodes(extra, status):
    # Check ID 2 is reserved with a 4-byte field, like CRC32.
    blob = with_check_id(python_xz(DATA, lzma.CHECK_CRC32), 2)
    r = ruvo("-d", *extra, input=blob)
    assert (r.returncode, r.stdout) == (status, DATA)
    warning = b"ruvo: (stdin): Unsupported type of integrity check; not verifying file integrity\n"
    assert r.stderr == (b"" if "-q" in extra else warning)

    # The same from a later stream of a concatenated file.
    r = ruvo("-d", *extra, input=python_xz(b"x") + blob)
    assert (r.returncode, r.stdout) == (status, b"x" + DATA)


def test_stream_without_check_is_not_a_warning():
    r = ruvo("-t", input=python_xz(DATA, lzma.CHECK_NONE))
    assert (r.returncode, r.stderr) == (0, b"")


def test_error_is_never_lowered_by_a_later_warning(tmp_path):
    (tmp_path / "bad.xz").write_bytes(b"junk")
    (tmp_path / "warn.xz").write_bytes(python_xz(b"y", lzma.CHECK_NONE))
    r = ruvo("-dc", "-Q", "bad.xz", "warn.xz", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, b"y")
    r = ruvo("-dc", "-Q", "warn.xz", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, b"y")


# --- terminals, names, environment ------------------------------------------

def run_with_tty(args, stdin_tty):
    """Runs ruvo with standard output (or input) on a pseudo-terminal."""
    master, slave = pty.openpty()
    try:
        r = ruvo(*args, stdin=slave if stdin_tty else subprocess.DEVNULL,
                 stdout=subprocess.PIPE if stdin_tty else slave, timeout=20)
    finally:
        os.close(slave)
        os.close(master)
    return r


def test_terminal_refusals():
    r = run_with_tty([], stdin_tty=False)
    assert r.returncode == 1
    assert r.stderr == (b"ruvo: Compressed data cannot be written to a terminal\n"
                        b"ruvo: Try `ruvo --help' for more information.\n")
    r = run_with_tty(["-d"], stdin_tty=True)
    assert (r.returncode, r.stderr) == (1, b"ruvo: Compressed data cannot be read from a terminal\n")


@pytest.mark.parametrize("argv0,stdin,expect", [
    ("unruvo", python_xz(b"u"), b"u"),
    ("/usr/bin/ruvocat", python_xz(b"c"), b"c"),
    ("my-unruvo-2", python_xz(b"m"), b"m"),
    ("lzcat", python_lzma(b"l"), b"l"),
    ("unlzma", python_lzma(b"n"), b"n"),
], ids=["unruvo", "ruvocat-path", "contains-unruvo", "lzcat", "unlzma"])
def test_invocation_names_decompress(argv0, stdin, expect):
    r = ruvo(input=stdin, argv0=argv0)
    assert (r.returncode, r.stdout, r.stderr) == (0, expect, b"")


def test_invocation_names_select_lzma_format():
    assert ruvo(input=python_xz(b"x"), argv0="unlzma").returncode == 1
    r = ruvo(input=DATA, argv0="lzma")
    assert lzma.decompress(r.stdout, format=lzma.FORMAT_ALONE) == DATA


def test_environment_options():
    # Words that are not options are ignored; the command line wins.
    r = ruvo(input=DATA, env={"RUVO_OPT": "  -9\tword "})
    assert r.stdout == ruvo("-9", input=DATA).stdout
    r = ruvo("-d", input=python_xz(b"z"), env={"RUVO_DEFAULTS": "-c -z", "RUVO_OPT": "-t"})
    assert (r.returncode, r.stdout) == (0, b"z")
    r = ruvo(env={"RUVO_OPT": "--help"})
    assert r.returncode == 0 and r.stdout.startswith(b"Usage: ruvo [OPTION]... [FILE]...")
    # -v from one variable and -q from the other cancel out: no debug lines.
    r = ruvo(input=DATA, env={"RUVO_DEFAULTS": "-v", "RUVO_OPT": "-q"})
    assert (r.returncode, r.stderr) == (0, b"")


def test_unknown_options():
    r = ruvo("-r")
    assert (r.returncode, r.stderr) == (1, b"ruvo: Try `ruvo --help' for more information.\n")
    r = ruvo("--no-such-option")
    assert r.returncode == 1
    assert r.stderr.endswith(b"ruvo: Try `ruvo --help' for more information.\n")
    assert len(r.stderr.splitlines()) == 2


@pytest.mark.parametrize("args,stdin,expect", [
    (["-dc", "--files", "a.xz"], b"b.xz\n", b"AB"),  # optional arguments only after "="
    (["-dc", "--", "-k"], b"", b"K"),
    (["--decomp", "--stdo", "a.xz"], b"", b"A"),       # unambiguous prefixes
], ids=["optional-argument", "double-dash", "prefixes"])
def test_option_scanning(args, stdin, expect, tmp_path):
    for name, data in (("a.xz", b"A"), ("b.xz", b"B"), ("-k", b"K")):
        (tmp_path / name).write_bytes(python_xz(data))
    r = ruvo(*args, input=stdin, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, expect, b"")


def test_quiet_hides_errors_but_keeps_the_status():
    r = ruvo("-d", "-q", "-q", input=b"junk")
    assert (r.returncode, r.stderr) == (1, b"")
    r = ruvo("-d", "-q", input=b"junk")
    assert r.stderr == b"ruvo: (stdin): File format not recognized\n"


def test_name_lists(tmp_path):
    (tmp_path / "a.xz").write_bytes(python_xz(b"A"))
    (tmp_path / "b.xz").write_bytes(python_xz(b"B"))
    (tmp_path / "list").write_bytes(b"a.xz\n\nb.xz\n")
    (tmp_path / "list0").write_bytes(b"b.xz\0a.xz\0")
    (tmp_path / "short").write_bytes(b"a.xz\nb.xz")
    (tmp_path / "nul").write_bytes(b"a.xz\0b.xz\n")

    r = ruvo("-dc", "--files=list", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, b"AB")
    r = ruvo("-dc", "--files0=list0", "a.xz", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, b"ABA")  # command line first
    r = ruvo("-dc", "--files=short", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, b"A")
    assert r.stderr == b"ruvo: short: Unexpected end of input when reading filenames\n"
    r = ruvo("-dc", "--files=nul", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == (b"ruvo: nul: Null character found when reading filenames; "
                        b"maybe you meant to use `--files0' instead of `--files'?\n")
    r = ruvo("-dc", "--files=missing", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (1, b"ruvo: missing: No such file or directory\n")
    (tmp_path / "dir").mkdir()
    r = ruvo("-dc", "--files=dir", "a.xz", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, b"A")
    assert r.stderr == b"ruvo: dir: Error reading filenames: Is a directory\n"
    # A list named in the environment keeps its name after that scan.
    r = ruvo("-dc", env={"RUVO_OPT": "--files=short"}, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, b"A")
    assert r.stderr == b"ruvo: short: Unexpected end of input when reading filenames\n"

    # The list on standard input: "-" cannot be read as data too.
    r = ruvo("-dc", "--files", "-", input=b"b.xz\n", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stdout == b"B"
    assert r.stderr == (b"ruvo: Cannot read data from standard input "
                        b"when reading filenames from standard input\n")


def test_interrupted_reads_of_the_name_list(tmp_path):
    # Progress requests break into the blocked read of the list, here in the
    # middle of a name.
    (tmp_path / "a.xz").write_bytes(python_xz(b"A"))
    (tmp_path / "bb.xz").write_bytes(python_xz(b"B"))
    rd, wr = os.pipe()
    with Ruvo("-dc", "--files", stdin=rd, cwd=tmp_path) as p:
        os.close(rd)
        try:
            p.wait_for_progress_handler()
            os.write(wr, b"a.xz\nb")
            wait_for(lambda: p.out == b"A", "the first file")
            for _ in range(3):
                wait_for(lambda: not p.running() or p.state() == "S", "the blocked read")
                p.kill(signal.SIGUSR1)
            os.write(wr, b"b.xz\n")
        finally:
            os.close(wr)
        assert p.wait() == 0
    assert (bytes(p.out), bytes(p.err)) == (b"AB", b"")


def test_long_name_in_list(tmp_path):
    subdir = tmp_path.joinpath(*["d" * 50] * 6)
    subdir.mkdir(parents=True)
    (subdir / "f.xz").write_bytes(python_xz(b"long"))
    name = str((subdir / "f.xz").relative_to(tmp_path))
    assert len(name) > 256
    r = ruvo("-dc", "--files0", input=name.encode() + b"\0", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, b"long")


def test_full_stdout_fails():
    with open("/dev/full", "wb") as full:
        r = ruvo("-dc", input=python_xz(DATA), stdout=full)
    assert r.returncode == 1
    assert r.stderr == b"ruvo: (stdout): Write error: No space left on device\n"


def test_closed_stdout_is_not_reused():
    # With descriptor 1 closed at start it is reopened on /dev/null for
    # reading, so the compressed data cannot go anywhere.
    r = ruvo("-c", input=DATA, stdout=subprocess.DEVNULL, preexec_fn=lambda: os.close(1))
    assert r.returncode == 1
    assert r.stderr.startswith(b"ruvo: (stdout): Write error: ")
