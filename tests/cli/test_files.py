"""Named files: what replaces what, which inputs are refused, the attributes
the output inherits, holes in decompressed output, and failures that must
leave the input in place and no partial output behind."""

import fcntl
import lzma
import os
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import clean_env, program, python_xz, ruvo

DATA = b"".join(b"line %d of the test data\n" % i for i in range(4000))
GOOD = b"the next file on the command line\n" * 50
NOBODY = 65534
BLOCK = 8192


def write(path, data, mode=None):
    path.write_bytes(data)
    if mode is not None:
        os.chmod(path, mode)
    return path


def snapshot(d, skip=()):
    """Everything in d: links, directories, FIFOs, file contents and modes."""
    out = {}
    for p in sorted(d.rglob("*")):
        rel = str(p.relative_to(d))
        if rel in skip:
            continue
        st = os.lstat(p)
        if stat.S_ISLNK(st.st_mode):
            out[rel] = ("link", os.readlink(p))
        elif stat.S_ISREG(st.st_mode):
            out[rel] = ("file", p.read_bytes(), stat.S_IMODE(st.st_mode))
        else:
            out[rel] = (stat.S_IFMT(st.st_mode),)
    return out


# ---------------------------------------------------------------------------
# Names in, names out


@pytest.mark.parametrize("zargs, name, packed, dargs", [
    ([], "a", "a.xz", ["-d"]),
    (["-F", "lzma"], "a", "a.lzma", ["-d"]),
    (["-S", ".foo"], "a", "a.foo", ["-d", "-S", ".foo"]),
    (["-F", "raw", "--lzma2=preset=6", "-S", ".raw"], "a", "a.raw",
     ["-d", "-F", "raw", "--lzma2=preset=6", "-S", ".raw"]),
    ([], "a.tar", "a.tar.xz", ["-d"]),
])
@pytest.mark.parametrize("keep", [False, True])
def test_round_trip_of_several_files(tmp_path, zargs, name, packed, dargs, keep):
    k = ["-k"] if keep else []
    names = [name, "sub/" + name]
    (tmp_path / "sub").mkdir()
    for n in names:
        write(tmp_path / n, DATA + n.encode())
    r = ruvo(*zargs, *k, *names, cwd=tmp_path)
    assert (r.returncode, r.stderr, r.stdout) == (0, b"", b"")
    for n in names:
        assert (tmp_path / n).exists() == keep
        assert (tmp_path / n.replace(name, packed)).exists()
        if keep:
            (tmp_path / n).unlink()
    r = ruvo(*dargs, *k, *[n.replace(name, packed) for n in names], cwd=tmp_path)
    assert (r.returncode, r.stderr, r.stdout) == (0, b"", b"")
    for n in names:
        assert (tmp_path / n).read_bytes() == DATA + n.encode()
        assert (tmp_path / n.replace(name, packed)).exists() == keep


@pytest.mark.parametrize("packed, fmt, plain", [
    ("a.txz", lzma.FORMAT_XZ, "a.tar"),
    ("a.tlz", lzma.FORMAT_ALONE, "a.tar"),
    ("a.lzma", lzma.FORMAT_ALONE, "a"),
])
def test_decompressed_names(tmp_path, packed, fmt, plain):
    write(tmp_path / packed, lzma.compress(DATA, format=fmt))
    r = ruvo("-d", packed, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    assert (tmp_path / plain).read_bytes() == DATA
    assert not (tmp_path / packed).exists()


# stdout None: the output must decompress to DATA
@pytest.mark.parametrize("args, data, stdout", [
    (["-c"], DATA, None),
    (["-dc"], python_xz(DATA), DATA),
    (["-t"], python_xz(DATA), b""),
], ids=["-c", "-dc", "-t"])
def test_stdout_and_test_mode_keep_the_input(tmp_path, args, data, stdout):
    write(tmp_path / "a.xz", data)
    before = snapshot(tmp_path)
    r = ruvo(*args, "a.xz", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    assert snapshot(tmp_path) == before
    if stdout is None:
        assert lzma.decompress(r.stdout) == DATA
    else:
        assert r.stdout == stdout


def test_stdin_goes_to_stdout_even_without_c(tmp_path):
    r = ruvo(input=DATA, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    assert lzma.decompress(r.stdout) == DATA
    assert list(tmp_path.iterdir()) == []


def test_input_in_small_pieces_still_fills_the_buffer(tmp_path):
    # The format is recognised from the first buffer, so a short read taken
    # for a full one would refuse the data.
    packed = python_xz(DATA)
    rd, wr = os.pipe()

    def writer():
        for i in range(0, 40, 2):
            os.write(wr, packed[i:i + 2])
            time.sleep(0.005)
        os.write(wr, packed[40:])
        os.close(wr)

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    try:
        r = ruvo("-d", stdin=rd, cwd=tmp_path, timeout=20)
    finally:
        os.close(rd)
        t.join(timeout=20)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == DATA


def test_raw_needs_a_suffix_unless_writing_to_stdout(tmp_path):
    write(tmp_path / "a", DATA)
    msg = b"ruvo: a: With --format=raw, --suffix=.SUF is required unless writing to stdout\n"
    for args in (["-F", "raw", "--lzma2=preset=6"], ["-d", "-F", "raw", "--lzma2=preset=6"]):
        r = ruvo(*args, "a", cwd=tmp_path)
        assert (r.returncode, r.stderr) == (1, msg)
    r = ruvo("-F", "raw", "--lzma2=preset=6", "-c", "a", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    assert lzma.decompress(r.stdout, format=lzma.FORMAT_RAW,
                           filters=[{"id": lzma.FILTER_LZMA2}]) == DATA
    assert sorted(os.listdir(tmp_path)) == ["a"]


@pytest.mark.parametrize("existing", ["file", "symlink"])
def test_force_replaces_an_existing_destination(tmp_path, existing):
    write(tmp_path / "a.xz", python_xz(DATA))
    write(tmp_path / "other", b"keep me")
    if existing == "file":
        write(tmp_path / "a", b"old")
    else:
        os.symlink("other", tmp_path / "a")
    r = ruvo("-d", "-f", "a.xz", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    assert not (tmp_path / "a").is_symlink()
    assert (tmp_path / "a").read_bytes() == DATA
    assert (tmp_path / "other").read_bytes() == b"keep me"


# ---------------------------------------------------------------------------
# Inputs that are refused; the next file is still processed


def symlink(d):
    write(d / "t", DATA)
    os.symlink("t", d / "l")
    return "l"


def directory(d):
    (d / "dir").mkdir()
    return "dir"


def fifo(d):
    os.mkfifo(d / "p")
    return "p"


def with_mode(mode):
    def make(d):
        write(d / "m", DATA, mode)
        return "m"
    return make


def hard_link(d):
    write(d / "h", DATA)
    os.link(d / "h", d / "h2")
    return "h"


def named(name, data=DATA):
    def make(d):
        write(d / name, data)
        return name
    return make


def beside(name, dest_kind):
    def make(d):
        write(d / name, python_xz(DATA) if name.endswith(".xz") else DATA)
        dest = d / (name[:-3] if name.endswith(".xz") else name + ".xz")
        if dest_kind == "dir":
            dest.mkdir()
        else:
            write(dest, b"older file")
        return name
    return make


def linked_to(name, target, data):
    """name is a link to target, and both lead to the one input."""
    def make(d):
        write(d / target, data)
        os.symlink(target, d / name)
        return name
    return make


REFUSED = [
    ("symlink", [], symlink, b"ruvo: l: Is a symbolic link, skipping\n", 2),
    ("directory", [], directory, b"ruvo: dir: Is a directory, skipping\n", 2),
    ("directory -f", ["-f"], directory, b"ruvo: dir: Is a directory, skipping\n", 2),
    ("directory -c", ["-c"], directory, b"ruvo: dir: Is a directory, skipping\n", 2),
    ("fifo", [], fifo, b"ruvo: p: Not a regular file, skipping\n", 2),
    ("fifo -f", ["-f"], fifo, b"ruvo: p: Not a regular file, skipping\n", 2),
    ("device", [], lambda d: "/dev/null", b"ruvo: /dev/null: Not a regular file, skipping\n", 2),
    ("setuid", [], with_mode(0o4644), b"ruvo: m: File has setuid or setgid bit set, skipping\n", 2),
    ("setgid", [], with_mode(0o2644), b"ruvo: m: File has setuid or setgid bit set, skipping\n", 2),
    ("sticky", [], with_mode(0o1644), b"ruvo: m: File has sticky bit set, skipping\n", 2),
    ("hard link", [], hard_link, b"ruvo: h: Input file has more than one hard link, skipping\n", 2),
    ("hard link -k", ["-k"], hard_link,
     b"ruvo: h: Input file has more than one hard link, skipping\n", 2),
    ("missing", [], lambda d: "nothing", b"ruvo: nothing: No such file or directory\n", 1),
    ("empty name", [], lambda d: "", b"ruvo: Empty filename, skipping\n", 1),
    ("has .xz", [], named("a.xz"), b"ruvo: a.xz: File already has `.xz' suffix, skipping\n", 2),
    ("has .txz", [], named("a.txz"), b"ruvo: a.txz: File already has `.txz' suffix, skipping\n", 2),
    ("has -S", ["-S", ".foo"], named("a.foo"),
     b"ruvo: a.foo: File already has `.foo' suffix, skipping\n", 2),
    ("destination exists", [], beside("a", "file"), b"ruvo: a.xz: File exists\n", 1),
    ("-f destination is a directory", ["-f"], beside("a", "dir"),
     b"ruvo: a.xz: Cannot remove: Is a directory\n", 1),
    ("-f destination is the input", ["-f"], linked_to("a", "a.xz", DATA),
     b"ruvo: a.xz: Is the input file, not removing\n", 1),
    ("-d -f destination is the input", ["-d", "-f"], linked_to("a.xz", "a", python_xz(DATA)),
     b"ruvo: a: Is the input file, not removing\n", 1),
    ("-d unknown suffix", ["-d"], named("a.gz", python_xz(DATA)),
     b"ruvo: a.gz: Filename has an unknown suffix, skipping\n", 2),
    ("-d suffix in capitals", ["-d"], named("a.XZ", python_xz(DATA)),
     b"ruvo: a.XZ: Filename has an unknown suffix, skipping\n", 2),
    ("-d destination exists", ["-d"], beside("a.xz", "file"), b"ruvo: a: File exists\n", 1),
    ("-d corrupt", ["-d"], named("bad.xz", python_xz(DATA)[:-40] + bytes(40)),
     b"ruvo: bad.xz: Compressed data is corrupt\n", 1),
    ("-d truncated", ["-d"], named("cut.xz", python_xz(DATA)[:200]),
     b"ruvo: cut.xz: Unexpected end of input\n", 1),
    ("-d not compressed", ["-d"], named("plain.xz"),
     b"ruvo: plain.xz: File format not recognized\n", 1),
]


@pytest.mark.parametrize("args, make, message, status",
                         [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_input_is_left_alone(tmp_path, args, make, message, status):
    decompress = "-d" in args
    suffix = args[args.index("-S") + 1] if "-S" in args else ".xz"
    good, good_out = ("good.xz", "good") if decompress else ("good", "good" + suffix)
    bad = make(tmp_path)
    before = snapshot(tmp_path)
    write(tmp_path / good, python_xz(GOOD) if decompress else GOOD)
    r = ruvo(*args, bad, good, cwd=tmp_path, timeout=20)
    assert (r.stderr, r.returncode) == (message, status)
    assert snapshot(tmp_path, skip=(good, good_out)) == before
    assert (tmp_path / good).exists() == ("-k" in args or "-c" in args)
    if "-c" in args:
        assert lzma.decompress(r.stdout) == GOOD
    else:
        assert r.stdout == b""
        out = (tmp_path / good_out).read_bytes()
        assert (out if decompress else lzma.decompress(out)) == GOOD


# What -f and -c relax. Expected files: name -> content (decompressed for
# .xz names), None for gone; "-" stands for standard output.
ACCEPTED = [
    ("symlink -f", ["-f"], symlink, {"l": None, "t": DATA, "l.xz": DATA}),
    ("symlink -c", ["-c"], symlink, {"l": DATA, "t": DATA, "-": DATA}),
    ("setuid -f", ["-f"], with_mode(0o4755), {"m": None, "m.xz": DATA}),
    ("setgid -c", ["-c"], with_mode(0o2644), {"m": DATA, "-": DATA}),
    ("sticky -f", ["-f"], with_mode(0o1644), {"m": None, "m.xz": DATA}),
    ("hard link -f", ["-f"], hard_link, {"h": None, "h2": DATA, "h.xz": DATA}),
    ("hard link -c", ["-c"], hard_link, {"h": DATA, "h2": DATA, "-": DATA}),
    ("device -c", ["-c"], lambda d: "/dev/null", {"-": b""}),
]


@pytest.mark.parametrize("args, make, expected",
                         [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_relaxed_checks(tmp_path, args, make, expected):
    name = make(tmp_path)
    r = ruvo(*args, name, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    for n, content in expected.items():
        if n == "-":
            assert lzma.decompress(r.stdout) == content
        elif content is None:
            assert not os.path.lexists(tmp_path / n)
        else:
            data = (tmp_path / n).read_bytes()
            assert (lzma.decompress(data) if n.endswith(".xz") else data) == content


def test_fifo_with_c_waits_for_its_writer(tmp_path):
    os.mkfifo(tmp_path / "p")

    def writer():
        with open(tmp_path / "p", "wb") as f:
            f.write(DATA)

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    r = ruvo("-c", "p", cwd=tmp_path, timeout=20)
    t.join(timeout=20)
    assert (r.returncode, r.stderr) == (0, b"")
    assert lzma.decompress(r.stdout) == DATA


def blocked_in_fifo_open(pid):
    state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    wchan = Path(f"/proc/{pid}/wchan").read_text()
    # Where the kernel hides wchan, sleeping is the only thing ruvo does here.
    return state == "S" and ("partner" in wchan or "fifo" in wchan or wchan == "0")


def test_fifo_with_c_waiting_for_a_writer_can_be_interrupted(tmp_path):
    os.mkfifo(tmp_path / "p")
    p = subprocess.Popen(["ruvo", "-c", "p"], executable=program("ruvo"), cwd=tmp_path,
                         env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while not blocked_in_fifo_open(p.pid):
            assert time.monotonic() < deadline, "never blocked in the open"
            time.sleep(0.01)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
    finally:
        p.kill()
    assert (p.returncode, out, err) == (-signal.SIGINT, b"", b"")
    assert os.listdir(tmp_path) == ["p"]


# ---------------------------------------------------------------------------
# Attributes

NS = 1_600_000_000_123_456_789
MICRO = NS // 1000 * 1000


@pytest.mark.parametrize("mode, args, expected_mode", [
    (0o640, [], 0o640),
    (0o705, [], 0o705),
    (0o4755, ["-f"], 0o755),
    (0o3775, ["-f"], 0o775),
    (0o1777, ["-f"], 0o777),
])
def test_attributes_of_the_output(tmp_path, mode, args, expected_mode):
    if os.geteuid() != 0:
        pytest.skip("needs root to give the input another owner")
    src = write(tmp_path / "a", DATA)
    os.chown(src, NOBODY, NOBODY)
    os.chmod(src, mode)
    os.utime(src, ns=(NS - 10**9, NS))
    r = ruvo(*args, "a", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    st = os.stat(tmp_path / "a.xz")
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (NOBODY, NOBODY, expected_mode)
    assert (st.st_atime_ns, st.st_mtime_ns) == (MICRO - 10**9, MICRO)


@pytest.fixture
def nobody_dir():
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")
    d = Path(tempfile.mkdtemp(prefix="ruvo-nobody-", dir="/tmp"))
    os.chmod(d, 0o755)
    os.chown(d, NOBODY, NOBODY)
    yield d
    shutil.rmtree(d)


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


# Source owner, group and mode -> message, status, output owner, group, mode.
# An ordinary user cannot give away files: a foreign owner is dropped silently,
# a foreign group narrows group and other permissions to what both had.
@pytest.mark.parametrize("owner, group, mode, message, status, expected", [
    (NOBODY, 0, 0o754, b"ruvo: a.xz: Cannot set the file group: Operation not permitted\n", 2,
     (NOBODY, NOBODY, 0o744)),
    (NOBODY, 0, 0o640, b"ruvo: a.xz: Cannot set the file group: Operation not permitted\n", 2,
     (NOBODY, NOBODY, 0o600)),
    (0, NOBODY, 0o664, b"", 0, (NOBODY, NOBODY, 0o664)),
], ids=["foreign group", "foreign group, no common bits", "foreign owner"])
def test_attributes_as_an_ordinary_user(nobody_dir, owner, group, mode, message, status,
                                        expected):
    try:
        ruvo("--version", preexec_fn=as_nobody)
    except PermissionError:
        pytest.skip("the program is not reachable for other users")
    src = write(nobody_dir / "a", DATA)
    os.chown(src, owner, group)
    os.chmod(src, mode)
    os.utime(src, ns=(NS, NS))
    r = ruvo("a", cwd=nobody_dir, preexec_fn=as_nobody)
    assert (r.stderr, r.returncode) == (message, status)
    st = os.stat(nobody_dir / "a.xz")
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == expected
    assert st.st_mtime_ns == MICRO
    assert not src.exists()


# ---------------------------------------------------------------------------
# Holes in decompressed output

HEAD = os.urandom(5000)
MIDDLE = HEAD + bytes(1 << 20) + os.urandom(5000)
TAIL = HEAD + bytes(32 * BLOCK - len(HEAD))


def holes(fd):
    """The holes of a file as (start, end) pairs."""
    size = os.fstat(fd).st_size
    found, pos = [], 0
    while pos < size:
        start = os.lseek(fd, pos, os.SEEK_HOLE)
        if start >= size:
            break
        try:
            end = os.lseek(fd, start, os.SEEK_DATA)
        except OSError:
            end = size
        found.append((start, end))
        pos = end
    return found


def aligned_hole(fd, start, end):
    """The hole that skipping [start, end) leaves, in whole file-system blocks."""
    bs = os.fstat(fd).st_blksize
    start, end = -(-start // bs) * bs, end // bs * bs
    return [(start, end)] if end > start else []


# data, options, skipped range as counted in the output (None: no holes)
SPARSE = [
    ("zeros in the middle", MIDDLE, [], (BLOCK, 1 << 20)),
    ("zeros at the end", TAIL, [], (BLOCK, len(TAIL) - 1)),
    ("--no-sparse", MIDDLE, ["--no-sparse"], None),
    ("partial zero block at the end", HEAD + bytes(BLOCK - 5000 % BLOCK + 4000), [],
     None),
]


@pytest.mark.parametrize("data, args, skipped", [c[1:] for c in SPARSE],
                         ids=[c[0] for c in SPARSE])
@pytest.mark.parametrize("to", ["file", "stdout"])
def test_sparse_output(tmp_path, data, args, skipped, to):
    write(tmp_path / "a.xz", python_xz(data))
    if to == "file":
        r = ruvo("-d", *args, "a.xz", cwd=tmp_path)
    else:
        with open(tmp_path / "a", "wb") as out:
            r = ruvo("-dc", *args, "a.xz", cwd=tmp_path, stdout=out)
    assert (r.returncode, r.stderr) == (0, b"")
    fd = os.open(tmp_path / "a", os.O_RDONLY)
    try:
        expected = aligned_hole(fd, *skipped) if skipped else []
        assert holes(fd) == expected
    finally:
        os.close(fd)
    assert (tmp_path / "a").read_bytes() == data


def test_appending_stdout_gets_its_flags_back(tmp_path):
    write(tmp_path / "a.xz", python_xz(MIDDLE))
    write(tmp_path / "out", b"x" * 100)
    with open(tmp_path / "out", "ab") as out:
        flags = fcntl.fcntl(out, fcntl.F_GETFL)
        assert flags & os.O_APPEND
        r = ruvo("-dc", "a.xz", cwd=tmp_path, stdout=out)
        assert fcntl.fcntl(out, fcntl.F_GETFL) == flags
    assert (r.returncode, r.stderr) == (0, b"")
    fd = os.open(tmp_path / "out", os.O_RDONLY)
    try:
        assert holes(fd) == aligned_hole(fd, 100 + BLOCK, 100 + (1 << 20))
    finally:
        os.close(fd)
    assert (tmp_path / "out").read_bytes() == b"x" * 100 + MIDDLE


def test_stdout_before_its_end_gets_no_holes(tmp_path):
    write(tmp_path / "a.xz", python_xz(MIDDLE))
    old = b"A" * (len(MIDDLE) + 3000)
    write(tmp_path / "out", old)
    with open(tmp_path / "out", "r+b") as out:
        r = ruvo("-dc", "a.xz", cwd=tmp_path, stdout=out)
    assert (r.returncode, r.stderr) == (0, b"")
    assert (tmp_path / "out").read_bytes() == MIDDLE + old[len(MIDDLE):]


# ---------------------------------------------------------------------------
# Failures: the input stays, no partial output


def fsize_limit():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, 64 << 10))


@pytest.fixture
def small_fs(tmp_path):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mnt)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small file system here")
    yield mnt
    subprocess.run(["umount", str(mnt)], check=True)


BIG = bytes(range(1, 256)) * 8000


@pytest.mark.parametrize("where", ["full file system", "file size limit"])
@pytest.mark.parametrize("direction", ["-d", "-z"])
def test_write_failure_keeps_the_input(request, tmp_path, where, direction):
    d = request.getfixturevalue("small_fs") if where == "full file system" else tmp_path
    src, dest = ("a.xz", "a") if direction == "-d" else ("a", "a.xz")
    data = python_xz(BIG) if direction == "-d" else os.urandom(160 << 10)
    write(d / src, data)
    kw = {"preexec_fn": fsize_limit} if where == "file size limit" else {}
    r = ruvo(direction, src, cwd=d, **kw)
    reason = b"No space left on device" if where == "full file system" else b"File too large"
    assert (r.stderr, r.returncode) == (b"ruvo: %s: Write error: %s\n" % (dest.encode(), reason),
                                        1)
    assert (d / src).read_bytes() == data
    assert not (d / dest).exists()


@pytest.mark.parametrize("args, data", [(["-c"], DATA), (["-dc"], python_xz(DATA))])
def test_dev_full(tmp_path, args, data):
    write(tmp_path / "a", data)
    with open("/dev/full", "wb") as full:
        r = ruvo(*args, "a", cwd=tmp_path, stdout=full)
    assert (r.stderr, r.returncode) == (
        b"ruvo: (stdout): Write error: No space left on device\n", 1)
    assert (tmp_path / "a").read_bytes() == data


def ignore_sigpipe():
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


@pytest.mark.parametrize("sigpipe, message, status", [
    ("default", b"", -signal.SIGPIPE),
    ("ignored", b"ruvo: (stdout): Write error: Broken pipe\n", 1),
])
def test_broken_pipe(tmp_path, sigpipe, message, status):
    write(tmp_path / "a.xz", python_xz(BIG))
    rd, wr = os.pipe()
    os.close(rd)
    try:
        r = ruvo("-dc", "a.xz", cwd=tmp_path, stdout=wr,
                 preexec_fn=ignore_sigpipe if sigpipe == "ignored" else None)
    finally:
        os.close(wr)
    assert (r.stderr, r.returncode) == (message, status)
    assert (tmp_path / "a.xz").read_bytes() == python_xz(BIG)


# Faults the file system rarely gives on request, injected by the preloaded
# shim of faultshim.c, which tells the variables that drive it.
@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    d = tmp_path_factory.mktemp("shim")
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler for the fault-injection shim")
    subprocess.run([cc, "-shared", "-fPIC", "-o", d / "shim.so",
                    Path(__file__).parent / "faultshim.c", "-ldl"], check=True)
    # A sanitizer build wants its runtime first; the shim only wraps libc calls.
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": str(d / "shim.so"),
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}


SEEK_MSG = b"ruvo: a: Seeking failed when trying to create a sparse file: Invalid argument\n"

# env, options, input, message, status, files afterwards (None: gone;
# .xz names are compared decompressed)
FAULTS = [
    ("close fails", {"SHIM_FAIL": "close"}, [], DATA,
     b"ruvo: a.xz: Closing the file failed: Input/output error\n", 1, {"a": DATA, "a.xz": None}),
    ("seek over zeros fails", {"SHIM_FAIL": "lseek"}, ["-d"], python_xz(MIDDLE), SEEK_MSG, 1,
     {"a.xz": MIDDLE, "a": None}),
    ("seek at the end fails", {"SHIM_FAIL": "lseek"}, ["-d"], python_xz(TAIL), SEEK_MSG, 1,
     {"a.xz": TAIL, "a": None}),
    ("seek fails under --no-sparse", {"SHIM_FAIL": "lseek"}, ["-d", "--no-sparse"],
     python_xz(MIDDLE), b"", 0, {"a.xz": None, "a": MIDDLE}),
    ("read fails", {"SHIM_FAIL": "read"}, [], DATA,
     b"ruvo: a: Read error: Input/output error\n", 1, {"a": DATA, "a.xz": None}),
    ("permissions cannot be set", {"SHIM_FAIL": "fchmod"}, [], DATA,
     b"ruvo: a.xz: Cannot set the file permissions: Operation not permitted\n", 2,
     {"a": None, "a.xz": DATA}),
    ("output replaced, then close fails", {"SHIM_FAIL": "close", "SHIM_MOVE": "a",
                                           "SHIM_REPLACE": "1"}, ["-d"], python_xz(DATA),
     b"ruvo: a: Closing the file failed: Input/output error\n"
     b"ruvo: a: File seems to have been moved, not removing\n", 1,
     {"a.xz": DATA, "a": b"", "a.moved": DATA}),
    ("source moved", {"SHIM_MOVE": "a"}, [], DATA,
     b"ruvo: a: File seems to have been moved, not removing\n", 1,
     {"a": None, "a.moved": DATA, "a.xz": DATA}),
    ("source replaced", {"SHIM_MOVE": "a", "SHIM_REPLACE": "1"}, [], DATA,
     b"ruvo: a: File seems to have been moved, not removing\n", 1,
     {"a": b"", "a.moved": DATA, "a.xz": DATA}),
    # Appended after the last read, while the output gets its attributes:
    # removing the source would lose the line.
    ("source grows before the output is closed", {"SHIM_GROW": "a"}, [], DATA,
     b"ruvo: a: File changed while it was read, not removing\n", 1,
     {"a": DATA + b"more\n", "a.xz": None}),
]


@pytest.mark.parametrize("env, args, data, message, status, files",
                         [c[1:] for c in FAULTS], ids=[c[0] for c in FAULTS])
def test_injected_faults(tmp_path, shim, env, args, data, message, status, files):
    name = "a.xz" if "-d" in args else "a"
    write(tmp_path / name, data)
    r = ruvo(*args, name, cwd=tmp_path, env={**shim, **env})
    assert (r.stderr, r.returncode) == (message, status)
    for n, content in files.items():
        if content is None:
            assert not (tmp_path / n).exists(), n
        else:
            got = (tmp_path / n).read_bytes()
            assert (lzma.decompress(got) if n.endswith(".xz") else got) == content, n


def test_owner_that_cannot_be_set_is_a_warning_for_root(tmp_path, shim):
    if os.geteuid() != 0:
        pytest.skip("the owner warning is for the superuser")
    write(tmp_path / "a", DATA, 0o754)
    r = ruvo("a", cwd=tmp_path, env={**shim, "SHIM_FAIL": "fchown"})
    assert (r.stderr, r.returncode) == (
        b"ruvo: a.xz: Cannot set the file owner: Operation not permitted\n"
        b"ruvo: a.xz: Cannot set the file group: Operation not permitted\n", 2)
    assert stat.S_IMODE(os.stat(tmp_path / "a.xz").st_mode) == 0o744
    assert not (tmp_path / "a").exists()


def test_output_is_private_until_complete(tmp_path, shim):
    write(tmp_path / "a", DATA, 0o644)
    log = tmp_path / "mode"
    r = ruvo("a", cwd=tmp_path, env={**shim, "SHIM_MODE_LOG": str(log)},
             preexec_fn=lambda: os.umask(0))
    assert (r.returncode, r.stderr) == (0, b"")
    assert log.read_text() == "600\n"
    assert stat.S_IMODE(os.stat(tmp_path / "a.xz").st_mode) == 0o644


# Standard output gets its O_APPEND back whatever became of the run, and a
# failure to give it back fails the run.
@pytest.mark.parametrize("data, env, message, restored", [
    (python_xz(MIDDLE)[:-40] + bytes(40), {}, b"ruvo: a.xz: Compressed data is corrupt\n", True),
    (python_xz(MIDDLE), {"SHIM_FAIL": "fcntl"},
     b"ruvo: Error restoring the O_APPEND flag to standard output: Bad file descriptor\n", False),
], ids=["corrupt input", "flags cannot be restored"])
def test_appending_stdout_after_a_failed_run(tmp_path, shim, data, env, message, restored):
    write(tmp_path / "a.xz", data)
    with open(tmp_path / "out", "ab") as out:
        flags = fcntl.fcntl(out, fcntl.F_GETFL)
        r = ruvo("-dc", "a.xz", cwd=tmp_path, stdout=out, env={**shim, **env})
        assert (fcntl.fcntl(out, fcntl.F_GETFL) == flags) == restored
    assert (r.stderr, r.returncode) == (message, 1)
    assert (tmp_path / "a.xz").read_bytes() == data
