"""Shared helpers of the CLI tests: where the built programs are and how to
start them as a user would, with argv[0] set to the bare program name; the
.xz files of Python's lzma module and of 7-Zip, the blocks that list mode
gives of a file, and a byte flipped for damage."""

import atexit
import lzma
import os
import random
import shlex
import shutil
import subprocess
import tempfile
from functools import cache
from pathlib import Path

import pytest

import xzbuild

ROOT = Path(__file__).resolve().parents[2]

# Absolute, because the tests start the programs from directories of their
# own, where a RUVO_BUILD_DIR relative to the starting one would not hold.
BUILD_DIR = Path(os.environ.get("RUVO_BUILD_DIR", ROOT / "build")).resolve()


def program(name):
    return BUILD_DIR / name


def make(*args, check=True):
    """Runs make in the project root as a user would, not as a part of the
    make that may have started the tests."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DESTDIR", "MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    proc = subprocess.run(["make", "-C", str(ROOT), *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=900)
    if check:
        assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


def tree(root):
    """Every file and link below root, with link targets; directories left out."""
    found = {}
    for path in Path(root).rglob("*"):
        if path.is_symlink():
            found[path.relative_to(root).as_posix()] = os.readlink(path)
        elif path.is_file():
            found[path.relative_to(root).as_posix()] = None
    return found


def clean_env(extra=None):
    """The environment for a run: C locale, none of our variables."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("RUVO_DEFAULTS", "RUVO_OPT") and not k.startswith("LC_")}
    env["LC_ALL"] = "C"
    env.pop("LANG", None)
    env.pop("LANGUAGE", None)
    if extra:
        env.update(extra)
    return env


@cache
def sanitized():
    """Whether the programs were built with AddressSanitizer or
    ThreadSanitizer."""
    binary = program("ruvo").read_bytes()
    return b"__asan_init" in binary or b"__tsan_init" in binary


@cache
def _wrapper_bin():
    d = tempfile.mkdtemp(prefix="ruvo-wrapped-")
    atexit.register(shutil.rmtree, d, True)
    return Path(d)


def _wrapped(argv, path, env):
    """argv under RUVO_TEST_WRAPPER (make check-valgrind), which starts the
    program by a bare name found on PATH, so that it keeps its argv[0]."""
    bin_dir = _wrapper_bin() / path.name
    link = bin_dir / argv[0]
    if not link.exists():
        bin_dir.mkdir(exist_ok=True)
        link.symlink_to(path)
    env["PATH"] = f"{bin_dir}:{env.get('PATH', os.defpath)}"
    return [*shlex.split(os.environ["RUVO_TEST_WRAPPER"]), *argv]


def run(prog, *args, input=b"", env=None, argv0=None, cwd=None, timeout=120,
        stdin=None, stdout=None, **kwargs):
    """Runs a built program; argv[0] is the bare name unless argv0 says
    otherwise. Returns the CompletedProcess with bytes output."""
    path = program(prog)
    argv = [argv0 if argv0 is not None else prog, *map(str, args)]
    env = clean_env(env)
    if stdin is not None:
        input = None
    # A preexec_fn would close descriptors or set limits of the wrapper, not
    # of the program, so such runs go unwrapped.
    if (os.environ.get("RUVO_TEST_WRAPPER") and "/" not in argv[0]
            and kwargs.get("preexec_fn") is None):
        argv, path = _wrapped(argv, path, env), None
        timeout *= 20
    return subprocess.run(argv, executable=path, input=input, stdin=stdin,
                          stdout=stdout if stdout is not None else subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, cwd=cwd,
                          timeout=timeout, **kwargs)


def ruvo(*args, **kwargs):
    return run("ruvo", *args, **kwargs)


# The columns of a block line of ruvo --robot -lvv after "block", named as
# in the --json listing, and which of them are numbers.
BLOCK_COLUMNS = ["stream", "number_in_stream", "number_in_file", "compressed_offset",
                 "uncompressed_offset", "total_size", "uncompressed_size", "ratio", "check",
                 "check_value", "header_size", "size_flags", "compressed_size", "memory_usage",
                 "filters"]
_TEXT_COLUMNS = {"ratio", "check", "check_value", "size_flags", "filters"}


def blocks(xz):
    """The blocks of the .xz data xz as ruvo --robot -lvv lists them: a dict
    per block of its columns, the numbers as int and the rest as str."""
    with tempfile.NamedTemporaryFile(suffix=".xz") as f:
        f.write(xz)
        f.flush()
        out = ruvo("--robot", "-lvv", f.name)
    assert out.returncode == 0, out.stderr
    found = []
    for line in out.stdout.decode().splitlines():
        kind, *values = line.split("\t")
        if kind == "block":
            assert len(values) == len(BLOCK_COLUMNS), line
            found.append({name: value if name in _TEXT_COLUMNS else int(value)
                          for name, value in zip(BLOCK_COLUMNS, values)})
    return found


def grouping_locale():
    """A locale that groups thousands with commas, or None."""
    out = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout
    for name in out.split():
        if name.lower() in ("en_us.utf8", "en_us.utf-8"):
            return name
    return None


def german_locale():
    names = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    for name in names:
        if name.lower() in ("de_de.utf8", "de_de.utf-8"):
            return name
    pytest.skip("no de_DE.UTF-8 locale on this machine")


@pytest.fixture
def grouping():
    name = grouping_locale()
    if name is None:
        pytest.skip("no en_US.UTF-8 locale on this machine")
    return name


def python_xz(data, check=lzma.CHECK_CRC64):
    """data in a .xz stream written by Python's lzma module."""
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=check)


def seven_zip_xz(data, *options):
    """data in a .xz file that 7-Zip writes, with options added to its
    command line; skips the test where 7zz is not installed. 7-Zip reads a
    file: of a pipe it does not know the size, and picks another dictionary
    and block headers."""
    if shutil.which("7zz") is None:
        pytest.skip("7zz is not installed")
    return xzbuild.seven_zip(data, *options)


def flip(data, pos, mask=0x55):
    """data with the byte at pos (from the end where pos is negative)
    xored with mask."""
    b = bytearray(data)
    b[pos] ^= mask
    return bytes(b)


def word_text(seed, longest, vocabulary, count, size):
    """Text of count words of hex, drawn from a seeded vocabulary of words
    of 2 to longest random bytes each, cut to size."""
    rng = random.Random(seed)
    words = [rng.randbytes(rng.randint(2, longest)).hex().encode() for _ in range(vocabulary)]
    return b" ".join(rng.choice(words) for _ in range(count))[:size]


def page_names(source):
    """The names a manual page gives its program under, from its roff
    source: those of the NAME line, those the SYNOPSIS shows, and those that
    "Invocation names" describes (an entry each)."""
    sections, heading = {}, None
    for line in source.splitlines():
        if line.startswith((".SH ", ".SS ")):
            heading = line[4:].strip('"')
            sections[heading] = []
        elif heading is not None:
            sections[heading].append(line)
    name_line = sections["NAME"][0].split(r" \- ")[0].split(", ")
    synopsis = [line.split()[1] for line in sections["SYNOPSIS"] if line.startswith(".B ")]
    described = sections.get("Invocation names", [])
    entries = [b.split()[1] for a, b in zip(described, described[1:])
               if a.startswith(".TP") and b.startswith(".B ")]
    return name_line, synopsis, entries
