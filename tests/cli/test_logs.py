"""Logs: --flush-timeout makes everything read before a pause of the input
decodable from what was written, at a small cost in size; --follow decodes
a .xz file as it grows, until its writer has finished, a signal comes or
the file is rotated. Bounds of time here are generous: the tight ones are
bench/logs.sh's."""

import ctypes
import ctypes.util
import lzma
import os
import random
import signal
import subprocess

import pytest

from conftest import ruvo
from procwatch import PTY, Ruvo, open_fifo_writer, wait_for

RAW_LZMA2 = ["-F", "raw", "--lzma2=preset=6"]
RAW_FILTERS = [{"id": lzma.FILTER_LZMA2, "preset": 6}]
LATE = 5  # seconds by which output due now has surely arrived
HANG = 30  # seconds after which a run that should not wait is taken to wait


def log_lines(seed, count):
    """Log lines as servers write them: a time, a level, a client, a request
    id, a message with numbers."""
    rng = random.Random(seed)
    words = ["GET", "POST", "/api/v1/items", "user", "session", "timeout", "ok", "cache",
             "miss", "upstream", "retry", "db", "query", "took", "ms", "bytes"]
    return [b"2027-01-03T12:%02d:%02d.%03d %s 10.%d.%d.%d req=%s %s %d\n" % (
        i // 3600 % 60, i // 60 % 60, rng.randrange(1000),
        rng.choice([b"INFO", b"INFO", b"WARN", b"DEBUG", b"ERROR"]), rng.randrange(4),
        rng.randrange(256), rng.randrange(256), rng.randbytes(8).hex().encode(),
        b" ".join(rng.choice(words).encode() for _ in range(rng.randint(3, 9))),
        rng.randrange(100000)) for i in range(count)]


def decoded(data, raw):
    """What a decoder gives of data, which may end anywhere."""
    d = (lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=RAW_FILTERS) if raw
         else lzma.LZMADecompressor(lzma.FORMAT_XZ))
    try:
        return d.decompress(data)
    except lzma.LZMAError:
        return b"<corrupt>"


def burst_writer(tmp_path, *args):
    """ruvo compressing the FIFO tmp_path/fifo into tmp_path/out; returns the
    process and the descriptor the test writes to."""
    os.mkfifo(tmp_path / "fifo")
    sink = open(tmp_path / "out", "wb")
    p = Ruvo(*args, "-c", "fifo", stdout=sink, cwd=tmp_path)
    sink.close()
    return p, open_fifo_writer(tmp_path / "fifo", p)


@pytest.mark.parametrize("args", [
    [],
    ["-T1", "-1"],
    ["--block-size=64KiB", "-T2"],
    ["--rsyncable", "--block-size=256KiB"],
    ["--delta=dist=2", "--lzma2=preset=1"],
    ["--x86", "--lzma2", "--block-size=1MiB"],
    RAW_LZMA2,
], ids=["default", "T1", "block-size", "rsyncable", "delta", "x86-blocks", "raw"])
def test_after_each_pause_every_line_written_decodes(tmp_path, args):
    raw = "raw" in args
    lines = log_lines(1, 6000)
    # A short line, a burst of many buffers, one of less than a buffer.
    bursts = [lines[:1], lines[1:3000], lines[3000:3050], lines[3050:]]
    p, fd = burst_writer(tmp_path, "--flush-timeout=50", *args)
    with p:
        written = b""
        for burst in bursts:
            os.write(fd, b"".join(burst))
            written += b"".join(burst)
            # A copy of the output as it is now holds every line.
            wait_for(lambda: decoded((tmp_path / "out").read_bytes(), raw) == written,
                     "the lines written to decode")
        os.close(fd)
        assert p.wait() == 0, p.err
    assert p.err == b""
    out = (tmp_path / "out").read_bytes()
    if raw:
        assert lzma.decompress(out, lzma.FORMAT_RAW, filters=RAW_FILTERS) == written
    else:
        assert lzma.decompress(out) == written
        assert ruvo("-t", "out", cwd=tmp_path).returncode == 0


class LzmaStream(ctypes.Structure):
    _fields_ = [("next_in", ctypes.c_void_p), ("avail_in", ctypes.c_size_t),
                ("total_in", ctypes.c_uint64), ("next_out", ctypes.c_void_p),
                ("avail_out", ctypes.c_size_t), ("total_out", ctypes.c_uint64),
                ("allocator", ctypes.c_void_p), ("internal", ctypes.c_void_p),
                ("reserved_ptr", ctypes.c_void_p * 4), ("reserved_int", ctypes.c_uint64 * 2),
                ("reserved_size", ctypes.c_size_t * 2), ("reserved_enum", ctypes.c_int * 2)]


def liblzma_flushed(pieces, preset=6):
    """pieces as liblzma's own .xz encoder gives them with a sync flush
    after each, and the end after the last flush."""
    lib = ctypes.CDLL(ctypes.util.find_library("lzma"))
    strm = LzmaStream()
    crc64, run, sync_flush, finish, stream_end = 4, 0, 1, 3, 1
    assert lib.lzma_easy_encoder(ctypes.byref(strm), preset, crc64) == 0
    out = ctypes.create_string_buffer(1 << 16)
    result = bytearray()
    for piece, action in [(p, sync_flush) for p in pieces] + [(b"", finish)]:
        buf = ctypes.create_string_buffer(piece, len(piece))
        strm.next_in, strm.avail_in = ctypes.addressof(buf), len(piece)
        ret = 0
        while ret == 0:
            strm.next_out, strm.avail_out = ctypes.addressof(out), len(out)
            ret = lib.lzma_code(ctypes.byref(strm), action)
            result += out.raw[:len(out) - strm.avail_out]
        assert ret == stream_end
    lib.lzma_end(ctypes.byref(strm))
    return bytes(result)


def test_a_flush_every_64_KiB_costs_what_liblzma_makes_it_cost(tmp_path):
    data = b"".join(log_lines(2, 24000))[:24 * 65536]
    pieces = [data[at:at + 65536] for at in range(0, len(data), 65536)]
    p, fd = burst_writer(tmp_path, "--flush-timeout=100")
    with p:
        for n, piece in enumerate(pieces, 1):
            os.write(fd, piece)
            wait_for(lambda: len(decoded((tmp_path / "out").read_bytes(), False)) == n * 65536,
                     "the flush")
        os.close(fd)
        assert p.wait() == 0, p.err
    # One flush at each pause and none elsewhere, each the sync flush that
    # keeps the block going: the bytes of liblzma flushing there itself.
    flushed = (tmp_path / "out").read_bytes()
    assert flushed == liblzma_flushed(pieces)
    plain = len(ruvo("-c", input=data).stdout)
    assert len(flushed) - plain < 48 * len(pieces)


def test_without_a_pause_the_bytes_are_those_of_today(tmp_path):
    data = b"".join(log_lines(3, 5000))
    (tmp_path / "f").write_bytes(data)
    for args in ([], ["--block-size=64KiB"], RAW_LZMA2):
        today = ruvo("-c", *args, "f", cwd=tmp_path).stdout
        assert ruvo("-c", "--flush-timeout=1", *args, "f", cwd=tmp_path).stdout == today
        # A pipe pauses whenever its writer is late: only a long timeout is sure
        # not to pass.
        assert ruvo("-c", "--flush-timeout=60000", *args, input=data).stdout == today


class LogWriter:
    """ruvo --flush-timeout compressing what the test writes into path."""

    def __init__(self, path, *args, timeout=100):
        sink = open(path, "wb")
        self.p = Ruvo(f"--flush-timeout={timeout}", *args, stdin=subprocess.PIPE, stdout=sink)
        sink.close()
        self.written = b""

    def write(self, data):
        self.p.proc.stdin.write(data)
        self.p.proc.stdin.flush()
        self.written += data

    def close(self):
        self.p.proc.stdin.close()
        assert self.p.wait() == 0, self.p.err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.p.__exit__(*exc)


# The writer's one block, or blocks ended at each flush; the follower's
# threaded decoder, or one thread.
@pytest.mark.parametrize("writer_args,follower_args", [
    ([], []),
    (["--block-size=1MiB", "-T2"], []),
    ([], ["-T1"]),
    (["--block-size=1MiB", "-T2"], ["-T1"]),
], ids=["one-block", "blocks", "one-block-T1", "blocks-T1"])
def test_follow_shows_each_line_and_ends_with_the_writer(tmp_path, writer_args, follower_args):
    lines = log_lines(4, 15)
    with LogWriter(tmp_path / "log.xz", *writer_args) as w:
        w.write(lines[0])
        wait_for(lambda: decoded((tmp_path / "log.xz").read_bytes(), False) == lines[0],
                 "the first flush")
        with Ruvo("-dc", "--follow", *follower_args, "log.xz", cwd=tmp_path) as f:
            for line in lines[1:]:
                w.write(line)
                wait_for(lambda: bytes(f.out) == w.written, "the line", timeout=0.1 + LATE)
            w.write(b"".join(lines))
            w.close()
            assert f.wait() == 0, f.err
    assert f.err == b""
    assert bytes(f.out) == b"".join(lines) * 2


def test_follow_waits_for_a_file_its_writer_just_created(tmp_path):
    (tmp_path / "log.xz").write_bytes(b"")
    with Ruvo("-t", "--follow", "-v", "log.xz", cwd=tmp_path) as f:
        f.wait_until_asleep()
        with LogWriter(tmp_path / "log.xz") as w:
            w.write(b"a line\n")
            w.close()
        assert f.wait() == 0, f.err
    size = (tmp_path / "log.xz").stat().st_size
    assert bytes(f.err).startswith(b"log.xz: %d B / 7 B = " % size)


@pytest.mark.parametrize("threads", ["-T0", "-T1"])
def test_follow_decodes_what_is_appended_to_a_cut_file(tmp_path, threads):
    # Two streams and padding, the file cut in the header, in a block, in
    # the second stream's header (where a cut between the streams would be
    # the end) and in its footer.
    data = [b"".join(log_lines(5, 3000)), b"".join(log_lines(6, 100))]
    whole = lzma.compress(data[0]) + bytes(8) + lzma.compress(data[1], check=lzma.CHECK_CRC32)
    cuts = [0, 7, 30000, len(whole) - len(lzma.compress(data[1])) + 5, len(whole) - 3]
    (tmp_path / "log.xz").write_bytes(whole[:cuts[1]])
    with Ruvo("-dc", "--follow", threads, "log.xz", cwd=tmp_path) as f:
        for start, end in zip(cuts[1:], cuts[2:] + [len(whole)]):
            f.wait_until_asleep()
            with open(tmp_path / "log.xz", "ab") as log:
                log.write(whole[start:end])
        assert f.wait() == 0, f.err
    assert f.err == b""
    assert bytes(f.out) == data[0] + data[1]


def test_follow_of_several_files_takes_them_in_turn(tmp_path):
    # With threads to spare for the files, the second is still not decoded
    # before the first, still being written, is complete.
    data = [b"".join(log_lines(7, 2000)), b"".join(log_lines(8, 50))]
    first = lzma.compress(data[0])
    (tmp_path / "a.xz").write_bytes(first[:5000])
    (tmp_path / "b.xz").write_bytes(lzma.compress(data[1]))
    with Ruvo("-dc", "--follow", "-T4", "a.xz", "b.xz", cwd=tmp_path) as f:
        f.wait_until_asleep()
        assert data[0].startswith(bytes(f.out))
        with open(tmp_path / "a.xz", "ab") as log:
            log.write(first[5000:])
        assert f.wait() == 0, f.err
    assert bytes(f.out) == data[0] + data[1]


@pytest.mark.parametrize("tail,status,message", [
    (b"", 0, b""),                                     # complete: no wait at all
    (bytes(3), 1, b"log.xz: Compressed data is corrupt\n"),  # padding not of 4 bytes
    (b"junk", 1, b"log.xz: Compressed data is corrupt\n"),  # no stream header
], ids=["complete", "bad-padding", "garbage"])
def test_follow_of_a_complete_file(tmp_path, tail, status, message):
    (tmp_path / "log.xz").write_bytes(lzma.compress(b"done\n") + tail)
    f = ruvo("-dc", "--follow", "log.xz", cwd=tmp_path, timeout=HANG)
    assert (f.returncode, f.stdout) == (status, b"done\n")
    assert f.stderr == (b"ruvo: " + message if message else b"")


@pytest.fixture
def followed(tmp_path):
    """A log being written, and ruvo -dc --follow -v on it, waiting for more."""
    with LogWriter(tmp_path / "log.xz") as w:
        w.write(b"one line\n")
        wait_for(lambda: decoded((tmp_path / "log.xz").read_bytes(), False) == w.written,
                 "the first flush")
        with Ruvo("-dc", "--follow", "-v", "log.xz", cwd=tmp_path) as f:
            wait_for(lambda: bytes(f.out) == w.written, "the line")
            f.wait_for_progress_handler()
            f.wait_until_asleep()
            yield w, f


def test_follow_says_it_waits_and_ends_by_a_signal(followed):
    w, f = followed
    f.kill(signal.SIGUSR1)
    wait_for(lambda: b"waiting" in f.err, "the progress line")
    assert f.kill(signal.SIGINT)
    assert f.wait() == -signal.SIGINT
    assert bytes(f.out) == b"one line\n"
    line = bytes(f.err).split(b"\n")[1]
    assert line.startswith(b"\r  --- % ") and line.endswith(b"   waiting\r")


def test_follow_on_a_terminal_says_it_waits(tmp_path):
    with LogWriter(tmp_path / "log.xz") as w:
        w.write(b"one line\n")
        wait_for(lambda: decoded((tmp_path / "log.xz").read_bytes(), False) == w.written,
                 "the first flush")
        with Ruvo("-t", "--follow", "-v", "log.xz", stderr=PTY, cwd=tmp_path) as f:
            wait_for(lambda: b"waiting\r" in f.err, "the progress line")
            w.close()
            assert f.wait() == 0
    # Once the writer has finished, the last line is the final one.
    assert f.err.startswith(b"log.xz (1/1)\n")
    assert f.err.endswith(b"\n") and b"waiting" not in f.err.split(b"\r")[-1]


@pytest.mark.parametrize("rotate,message", [
    (lambda log: (log.rename(log.with_name("log.xz.1")), log.write_bytes(b"")),
     b"File was replaced or removed while it was followed"),
    (lambda log: log.unlink(), b"File was replaced or removed while it was followed"),
    (lambda log: os.truncate(log, 12), b"File shrank while it was followed"),
], ids=["renamed", "removed", "truncated"])
def test_follow_ends_at_rotation(tmp_path, followed, rotate, message):
    w, f = followed
    rotate(tmp_path / "log.xz")
    assert f.wait() == 1
    assert b"ruvo: log.xz: " + message + b"\n" in f.err
    assert bytes(f.out) == b"one line\n"


REFUSED = [
    (["--flush-timeout=100", "-F", "lzma"], "--flush-timeout works only with the .xz and raw formats"),
    (["--flush-timeout=100", "--x86", "--lzma2"],
     "--flush-timeout: this filter chain can be flushed only at the end of a block: "
     "use it with --block-size"),
    (["--flush-timeout=100", "--sparc", "--delta", "--lzma2"],
     "--flush-timeout: this filter chain can be flushed only at the end of a block: "
     "use it with --block-size"),
    (["--flush-timeout=100", "-F", "raw", "--arm", "--lzma2"],
     "--flush-timeout: liblzma cannot flush this filter chain"),
    (["--flush-timeout=100", "-F", "raw", "--lzma1"],
     "--flush-timeout: liblzma cannot flush this filter chain"),
    (["--flush-timeout=x"], "--flush-timeout: x: Value is not a non-negative decimal integer"),
    (["--flush-timeout=86400001"], "--flush-timeout: 86400001: Value must be in the range "
     "[0, 86400000]"),
    (["--follow", "f.xz"], "--follow works only when decompressing or testing"),
    (["--follow", "-l", "f.xz"], "--follow works only when decompressing or testing"),
    (["--follow", "-dc", "-F", "lzma", "f.xz"], "--follow works only on .xz files"),
    (["--follow", "-t", "-F", "raw", "--lzma2", "f.xz"], "--follow works only on .xz files"),
    (["--follow", "-dc", "--range=0-9", "f.xz"], "--follow cannot be used with --range"),
    (["--follow", "-t", "--salvage", "f.xz"], "--follow cannot be used with --salvage"),
    (["--follow", "-d", "f.xz"],
     "--follow writes what the file holds so far: use it with --stdout (-c)"),
    (["--follow", "-dc"], "--follow cannot read standard input"),
    (["--follow", "-t", "f.xz", "-"], "--follow cannot read standard input"),
]


@pytest.mark.parametrize("args,message", REFUSED, ids=[" ".join(a) for a, _ in REFUSED])
def test_refused_before_any_file(tmp_path, args, message):
    (tmp_path / "f.xz").write_bytes(lzma.compress(b"x"))
    (tmp_path / "f").write_bytes(b"x")
    before = sorted(os.listdir(tmp_path))
    r = ruvo(*args, cwd=tmp_path, input=lzma.compress(b"x"))
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"ruvo: {message}\n".encode())
    assert sorted(os.listdir(tmp_path)) == before


def test_follow_of_an_lzma_file_is_an_error_for_that_file(tmp_path):
    (tmp_path / "a.lzma").write_bytes(lzma.compress(b"a", lzma.FORMAT_ALONE))
    (tmp_path / "b.xz").write_bytes(lzma.compress(b"b"))
    r = ruvo("-dc", "--follow", "a.lzma", "b.xz", cwd=tmp_path, timeout=HANG)
    assert (r.returncode, r.stdout) == (1, b"b")
    assert r.stderr == b"ruvo: a.lzma: --follow works only on .xz files\n"


# What is taken, each on a file that is complete, against what the same run
# gives without the option.
TAKEN = [
    # --flush-timeout where the chain flushes, and where it is ignored.
    ({}, ["-c", "--flush-timeout=100", "-F", "raw", "--delta", "--lzma2"], "f"),
    ({}, ["-c", "--flush-timeout=100", "--x86", "--lzma2", "--block-size=64KiB"], "f"),
    ({}, ["-c", "--flush-timeout=100", "--rsyncable", "-T2"], "f"),
    ({}, ["-c", "--flush-timeout=0", "--x86", "--lzma2"], "f"),
    ({}, ["-dc", "--flush-timeout=100"], "f.xz"),
    ({}, ["-l", "--flush-timeout=100"], "f.xz"),
    ({"RUVO_DEFAULTS": "--flush-timeout=100"}, ["-c", "-F", "lzma"], "f"),
    ({"RUVO_OPT": "--flush-timeout=100"}, ["-c", "--x86", "--lzma2"], "f"),
    ({"RUVO_OPT": "--flush-timeout=100"}, ["-c", "-F", "raw", "--ia64", "--lzma2"], "f"),
    # --follow on complete files, and from the environment where it does not apply.
    ({}, ["-dc", "--follow", "-k", "-T4", "--no-sparse"], "f.xz"),
    ({}, ["-t", "--follow", "--json", "-vv"], "f.xz"),
    ({"RUVO_DEFAULTS": "--follow"}, ["-c"], "f"),
    ({"RUVO_DEFAULTS": "--follow"}, ["-l"], "f.xz"),
    ({"RUVO_DEFAULTS": "--follow"}, ["-dc", "--range=1-3"], "f.xz"),
    ({"RUVO_DEFAULTS": "--follow"}, ["-t", "--salvage"], "f.xz"),
    ({"RUVO_DEFAULTS": "--follow"}, ["-dc", "-F", "raw", "--lzma2"], "f.raw"),
    ({"RUVO_OPT": "--follow"}, ["-dc"], "-"),
]


@pytest.mark.parametrize("env,args,name", TAKEN,
                         ids=[" ".join([*e.values(), *a, n]) for e, a, n in TAKEN])
def test_taken_and_ignored(tmp_path, env, args, name):
    data = b"".join(log_lines(7, 300))
    (tmp_path / "f").write_bytes(data)
    (tmp_path / "f.xz").write_bytes(lzma.compress(data))
    (tmp_path / "f.raw").write_bytes(lzma.compress(data, lzma.FORMAT_RAW, filters=RAW_FILTERS))
    without = [a for a in args if not a.startswith(("--flush-timeout", "--follow"))]
    stdin = (tmp_path / "f.xz").read_bytes()
    expected = ruvo(*without, name, cwd=tmp_path, input=stdin)
    got = ruvo(*args, name, cwd=tmp_path, env=env, input=stdin, timeout=HANG)
    assert expected.returncode == 0, expected.stderr
    assert (got.returncode, got.stdout, got.stderr) == (0, expected.stdout, expected.stderr)


@pytest.mark.parametrize("writer_args", [[], ["--block-size=1MiB"]], ids=["one-block", "blocks"])
def test_without_follow_a_file_being_written_decodes_to_its_last_flush(tmp_path, writer_args):
    with LogWriter(tmp_path / "log.xz", *writer_args) as w:
        w.write(b"".join(log_lines(8, 500)))
        wait_for(lambda: decoded((tmp_path / "log.xz").read_bytes(), False) == w.written,
                 "the flush")
        (tmp_path / "copy.xz").write_bytes((tmp_path / "log.xz").read_bytes())
        w.close()
    for threads in ("-T0", "-T1"):
        r = ruvo("-dc", threads, "copy.xz", cwd=tmp_path)
        assert (r.returncode, r.stdout) == (1, w.written)
        assert r.stderr == b"ruvo: copy.xz: Unexpected end of input\n"
