"""hdrpeek: the header layout, the numbers it derives, and how it fails."""

import lzma
import struct

import pytest

from conftest import BUILD_DIR, run

UNKNOWN = 2**64 - 1


def header(props=0x5D, dict_size=1 << 23, size=UNKNOWN):
    return struct.pack("<BIQ", props, dict_size, size)


def props(lc, lp, pb):
    return (pb * 5 + lp) * 9 + lc


def block(size="Unknown", dict_mb=8, exp=23, lc=3, lp=0, pb=2):
    return (f"Uncompressed size:             {size}\n"
            f"Dictionary size:               {dict_mb} MB (2^{exp} bytes)\n"
            f"Literal context bits (lc):     {lc}\n"
            f"Literal pos bits (lp):         {lp}\n"
            f"Number of pos bits (pb):       {pb}\n").encode()


def build_setting(name):
    for line in (BUILD_DIR / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise KeyError(name)


@pytest.mark.parametrize("hdr, expected", [
    (header(), block()),
    (header(size=1572864), block(size="2 MB (1572864 bytes)")),
    (header(size=1572863), block(size="1 MB (1572863 bytes)")),
    (header(size=0), block(size="0 MB (0 bytes)")),
    # Rounding must not overflow next to the "unknown" marker.
    (header(size=UNKNOWN - 1),
     block(size=f"17592186044416 MB ({UNKNOWN - 1} bytes)")),
    (header(dict_size=0xFFFFFFFF), block(dict_mb=4096, exp=31)),
    (header(dict_size=3 << 20), block(dict_mb=3, exp=21)),
    (header(dict_size=1 << 19), block(dict_mb=1, exp=19)),
    (header(dict_size=(1 << 19) - 1), block(dict_mb=0, exp=18)),
    (header(dict_size=0), block(dict_mb=0, exp=0)),
    (header(dict_size=1), block(dict_mb=0, exp=0)),
    (header(props=props(0, 4, 4)), block(lc=0, lp=4, pb=4)),
    (header(props=props(4, 0, 1)), block(lc=4, lp=0, pb=1)),
    # Written by the library, with compressed data after the header.
    (lzma.compress(b"x" * 5000, format=lzma.FORMAT_ALONE), block()),
    (lzma.compress(b"x", format=lzma.FORMAT_ALONE, preset=1), block(dict_mb=1, exp=20)),
])
def test_header_fields(hdr, expected):
    r = run("hdrpeek", input=hdr)
    assert (r.returncode, r.stdout, r.stderr) == (0, expected, b"")


A = block(size="1 MB (1048576 bytes)")
B = block(dict_mb=64, exp=26, lc=0, lp=2, pb=0)


@pytest.mark.parametrize("args, stdin, expected", [
    ([], "a", A),
    (["-"], "a", b"\n" + A),
    (["a", "b"], None, b"\na\n" + A + b"\nb\n" + B + b"\n"),
    (["a", "-", "b"], "b", b"\na\n" + A + b"\n" + B + b"b\n" + B + b"\n"),
    # Standard input is known by the operand "-", not by the name it is shown as.
    (["(stdin)"], None, b"\n(stdin)\n" + A + b"\n"),
])
def test_layout(tmp_path, args, stdin, expected):
    (tmp_path / "a").write_bytes(header(size=1 << 20))
    (tmp_path / "(stdin)").write_bytes(header(size=1 << 20))
    (tmp_path / "b").write_bytes(header(props=props(0, 2, 0), dict_size=1 << 26))
    with open(tmp_path / (stdin or "a"), "rb") as f:
        r = run("hdrpeek", *args, stdin=f, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, expected, b"")


@pytest.mark.parametrize("make, reason, opened", [
    (lambda p: p.write_bytes(b""), "File is too small to be a .lzma file", True),
    (lambda p: p.write_bytes(header()[:12]), "File is too small to be a .lzma file", True),
    (lambda p: p.write_bytes(lzma.compress(b"x")), "Not a .lzma file", True),
    (lambda p: p.write_bytes(header(props=225)), "Not a .lzma file", True),
    (lambda p: p.write_bytes(header(props=props(3, 2, 0))), "Not a .lzma file", True),
    (lambda p: p.mkdir(), "Is a directory", True),
    (lambda p: None, "No such file or directory", False),
])
def test_bad_operand_then_good_one(tmp_path, make, reason, opened):
    make(tmp_path / "bad")
    (tmp_path / "good").write_bytes(header())
    r = run("hdrpeek", "bad", "good", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == f"hdrpeek: bad: {reason}\n".encode()
    assert r.stdout == b"\n" + (b"\n" if opened else b"") + b"good\n" + block() + b"\n"


def test_short_stdin_among_operands(tmp_path):
    (tmp_path / "good").write_bytes(header())
    r = run("hdrpeek", "-", "good", input=b"\x5d\0\0", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == b"hdrpeek: (stdin): File is too small to be a .lzma file\n"
    assert r.stdout == b"\ngood\n" + block() + b"\n"


def test_program_name_is_argv0_as_given(tmp_path):
    r = run("hdrpeek", "missing", argv0="./bin/hdrpeek", cwd=tmp_path)
    assert r.stderr == b"./bin/hdrpeek: missing: No such file or directory\n"


HELP = ("Usage: hdrpeek [--help] [--version] [FILE]...\n"
        "Show information stored in the .lzma file header\n"
        "With no FILE, or when FILE is -, read standard input.\n"
        "\n"
        f"Report bugs to <{build_setting('RUVO_BUGREPORT')}> (in English or Finnish).\n"
        f"Ruvotools home page: <{build_setting('RUVO_HOMEPAGE')}>\n").encode()
VERSION = b"hdrpeek (Ruvotools) 5.0.4\n"


@pytest.mark.parametrize("args, status, stdout, stderr", [
    (["--help"], 0, HELP, b""),
    (["--version"], 0, VERSION, b""),
    (["--vers"], 0, VERSION, b""),
    (["--version", "--help"], 0, VERSION, b""),
    (["--help", "--version"], 0, HELP, b""),
    (["missing", "--version"], 0, VERSION, b""),
    (["-x", "--version"], 1, b"", b"hdrpeek: invalid option -- 'x'\n"),
    (["--bogus"], 1, b"", b"hdrpeek: unrecognized option '--bogus'\n"),
    (["--help=yes"], 1, b"", b"hdrpeek: option '--help' doesn't allow an argument\n"),
])
def test_options(args, status, stdout, stderr):
    r = run("hdrpeek", *args)
    assert (r.returncode, r.stdout, r.stderr) == (status, stdout, stderr)


@pytest.mark.parametrize("args", [["--help"], ["--version"], ["good"]])
def test_full_stdout_fails_at_exit(tmp_path, args):
    (tmp_path / "good").write_bytes(header())
    with open("/dev/full", "wb") as full:
        r = run("hdrpeek", *args, stdout=full, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == b"hdrpeek: Writing to standard output failed: No space left on device\n"
