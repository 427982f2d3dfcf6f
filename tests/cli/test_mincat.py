"""mincat (.xz) and oldcat (.lzma): decoding to standard output, options,
and the messages with which every failure ends the run."""

import ctypes
import ctypes.util
import lzma
import random
import shutil
import struct
import zlib

import pytest

from conftest import BUILD_DIR, flip, python_xz, run, seven_zip_xz

A = b"first file\n" * 300
B = b"second file\n"
# Incompressible, so that input and output both span many 1024-byte buffers.
BIG = random.Random(6).randbytes(200_000)


def alone(data):
    return lzma.compress(data, format=lzma.FORMAT_ALONE)


def alone_known_size(data):
    c = bytearray(alone(data))
    c[5:13] = struct.pack("<Q", len(data))
    return bytes(c)


def xz_reserved_flag(data):
    """A stream header with a reserved flag bit set and a valid CRC32."""
    c = bytearray(python_xz(data))
    c[6] = 0x01
    c[8:12] = struct.pack("<I", zlib.crc32(c[6:8]))
    return bytes(c)


# Each program with the maker of the files it reads.
EACH_FORMAT = pytest.mark.parametrize("prog, fmt", [("mincat", python_xz), ("oldcat", alone)],
                                      ids=["mincat-xz", "oldcat-alone"])


def build_setting(name):
    for line in (BUILD_DIR / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise KeyError(name)


def liblzma_version():
    lib = ctypes.CDLL(ctypes.util.find_library("lzma"))
    lib.lzma_version_string.restype = ctypes.c_char_p
    return lib.lzma_version_string().decode()


@pytest.mark.parametrize("prog, data, expected", [
    ("mincat", python_xz(A), A),
    ("mincat", python_xz(A, check=lzma.CHECK_NONE), A),
    ("mincat", python_xz(A, check=lzma.CHECK_SHA256), A),
    ("mincat", python_xz(b""), b""),
    ("mincat", python_xz(BIG), BIG),
    ("mincat", python_xz(A) + b"\0" * 4 + python_xz(B) + b"\0" * 8, A + B),
    ("mincat", python_xz(A) + python_xz(b"") + python_xz(BIG), A + BIG),
    ("oldcat", alone(A), A),
    ("oldcat", alone(b""), b""),
    ("oldcat", alone(BIG), BIG),
    ("oldcat", alone_known_size(A), A),
], ids=["xz", "check-none", "check-sha256", "xz-empty", "xz-big", "padding", "three-streams",
        "lzma", "lzma-empty", "lzma-big", "lzma-known-size"])
def test_decodes(tmp_path, prog, data, expected):
    (tmp_path / "f").write_bytes(data)
    for args, stdin in ((["f"], b""), ([], data)):
        r = run(prog, *args, input=stdin, cwd=tmp_path)
        assert (r.returncode, r.stdout, r.stderr) == (0, expected, b"")


@pytest.mark.skipif(shutil.which("7zz") is None, reason="7zz not installed")
def test_xz_written_by_7zip(tmp_path):
    (tmp_path / "plain.xz").write_bytes(seven_zip_xz(A + BIG))
    r = run("mincat", "plain.xz", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, A + BIG, b"")


@EACH_FORMAT
def test_stdin_among_operands(tmp_path, prog, fmt):
    (tmp_path / "a").write_bytes(fmt(A))
    (tmp_path / "c").write_bytes(fmt(BIG))
    r = run(prog, "a", "-", "c", input=fmt(B), cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, A + B + BIG, b"")

    # A bad standard input is named "(stdin)" and ends the run there.
    r = run(prog, "a", "-", "c", input=b"\xff" * 20, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, A)
    assert r.stderr == f"{prog}: (stdin): File format not recognized\n".encode()


@pytest.mark.parametrize("prog, data, stdout, reason", [
    ("mincat", python_xz(A)[:len(python_xz(A)) // 2], None, "Unexpected end of input"),
    ("mincat", b"", b"", "Unexpected end of input"),
    ("mincat", python_xz(A) + b"\0", A, "File is corrupt"),
    ("mincat", python_xz(A) + b"\0" * 5, A, "File is corrupt"),
    ("mincat", python_xz(A) + b"junk after the stream", A, "File is corrupt"),
    ("mincat", flip(python_xz(BIG), len(python_xz(BIG)) // 2), None, "File is corrupt"),
    ("mincat", xz_reserved_flag(A), b"", "Unsupported compression options"),
    ("mincat", b"plain text, long enough", b"", "File format not recognized"),
    ("mincat", alone(A), b"", "File format not recognized"),
    ("oldcat", alone(A) + alone(B), A, "File is corrupt"),
    ("oldcat", alone(A) + b"\0", A, "File is corrupt"),
    ("oldcat", alone_known_size(A) + b"x", A, "File is corrupt"),
    ("oldcat", alone(BIG)[:-20], None, "Unexpected end of input"),
    ("oldcat", b"", b"", "Unexpected end of input"),
    ("oldcat", python_xz(A), b"", "File format not recognized"),
], ids=["xz-truncated", "xz-empty", "xz-pad1", "xz-pad5", "xz-junk", "xz-flipped",
        "xz-reserved-flag", "xz-plain", "xz-lzma", "lzma-two", "lzma-trailing",
        "lzma-known-size-trailing", "lzma-truncated", "lzma-empty", "lzma-xz"])
def test_bad_input_ends_the_run(tmp_path, prog, data, stdout, reason):
    (tmp_path / "bad").write_bytes(data)
    (tmp_path / "good").write_bytes(python_xz(B) if prog == "mincat" else alone(B))
    r = run(prog, "bad", "good", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == f"{prog}: bad: {reason}\n".encode()
    if stdout is not None:
        assert r.stdout == stdout
    assert not r.stdout.endswith(B)


@EACH_FORMAT
def test_missing_or_unreadable_file_stops_the_run(tmp_path, prog, fmt):
    (tmp_path / "a").write_bytes(fmt(A))
    (tmp_path / "dir").mkdir()
    r = run(prog, "a", "missing", "a", cwd=tmp_path, argv0=f"./{prog}")
    assert (r.returncode, r.stdout) == (1, A)
    assert r.stderr == f"./{prog}: missing: No such file or directory\n".encode()

    r = run(prog, "a", "dir", "a", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, A)
    assert r.stderr == f"{prog}: dir: Error reading input file: Is a directory\n".encode()


@pytest.mark.parametrize("quiet, shown", [
    ([], True),
    (["-q"], True),
    (["-q", "-q"], False),
    (["-qq"], False),
    (["--quiet", "--quiet", "--quiet"], False),
])
def test_quiet(tmp_path, quiet, shown):
    (tmp_path / "bad").write_bytes(b"garbage, long enough")
    r = run("mincat", *quiet, "bad", "missing", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == (b"mincat: bad: File format not recognized\n" if shown else b"")


@pytest.mark.parametrize("options", [
    ["-c", "-d", "-k", "-Q"],
    ["-cdkQ"],
    ["--stdout", "--to-stdout", "--decompress", "--uncompress", "--keep", "--no-warn"],
    ["--to", "--unc"],
])
def test_ignored_options(tmp_path, options):
    (tmp_path / "f").write_bytes(python_xz(A))
    r = run("mincat", *options, "f", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, A, b"")
    assert (tmp_path / "f").read_bytes() == python_xz(A)


def help_text(prog, fmt):
    return (f"Usage: {prog} [OPTION]... [FILE]...\n"
            f"Uncompress files in the {fmt} format to the standard output.\n"
            "\n"
            "  -c, --stdout       (ignored)\n"
            "  -d, --decompress   (ignored)\n"
            "  -k, --keep         (ignored)\n"
            "  -q, --quiet        specify *twice* to suppress errors\n"
            "  -Q, --no-warn      (ignored)\n"
            "  -h, --help         display this help and exit\n"
            "  -V, --version      display the version number and exit\n"
            "\n"
            "With no FILE, or when FILE is -, read standard input.\n"
            "\n"
            f"Report bugs to <{build_setting('RUVO_BUGREPORT')}> (in English or Finnish).\n"
            f"Ruvotools home page: <{build_setting('RUVO_HOMEPAGE')}>\n").encode()


def version_text(prog):
    return f"{prog} (Ruvotools) 5.0.4\nliblzma {liblzma_version()}\n".encode()


@pytest.mark.parametrize("prog, fmt", [("mincat", ".xz"), ("oldcat", ".lzma")])
@pytest.mark.parametrize("args, status, stdout, stderr", [
    (["-h"], 0, "help", ""),
    (["--help"], 0, "help", ""),
    (["-V"], 0, "version", ""),
    (["--vers"], 0, "version", ""),
    (["-V", "-h"], 0, "version", ""),
    (["-h", "-V"], 0, "help", ""),
    (["missing", "-V"], 0, "version", ""),
    (["-M", "1000", "f"], 1, "", ""),
    (["-M1000", "f"], 1, "", ""),
    (["-M", "1", "-h"], 1, "", ""),
    (["f", "-M"], 1, "", "{prog}: option requires an argument -- 'M'\n"),
    (["-x", "f"], 1, "", "{prog}: invalid option -- 'x'\n"),
    (["--bogus", "f"], 1, "", "{prog}: unrecognized option '--bogus'\n"),
])
def test_options(tmp_path, prog, fmt, args, status, stdout, stderr):
    (tmp_path / "f").write_bytes(python_xz(A) if prog == "mincat" else alone(A))
    texts = {"help": help_text(prog, fmt), "version": version_text(prog), "": b""}
    r = run(prog, *args, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (
        status, texts[stdout], stderr.format(prog=prog).encode())


@EACH_FORMAT
@pytest.mark.parametrize("args, stderr", [
    # Fits into the stdio buffer: the failure shows only at exit.
    (["small"], "{prog}: Writing to standard output failed: No space left on device\n"),
    (["-q", "-q", "small"], ""),
    (["-h"], "{prog}: Writing to standard output failed: No space left on device\n"),
    (["-q", "-q", "-V"], ""),
    # -V acts before the later -q is seen.
    (["-V", "-q"], "{prog}: Writing to standard output failed: No space left on device\n"),
    (["big"], "{prog}: Cannot write to standard output: No space left on device\n"),
    (["-qq", "big"], ""),
])
def test_full_stdout(tmp_path, prog, fmt, args, stderr):
    (tmp_path / "small").write_bytes(fmt(B))
    (tmp_path / "big").write_bytes(fmt(BIG))
    with open("/dev/full", "wb") as full:
        r = run(prog, *args, stdout=full, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (1, stderr.format(prog=prog).encode())
