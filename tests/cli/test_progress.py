"""The progress indicator: the live line on a terminal, the final line, the
line completed before a message, the per-file summary when standard error
is not a terminal, the status line that SIGUSR1 asks for, and the file
headers that come before them."""

import lzma
import os
import random
import re
import signal
import subprocess
import time

import pytest

from conftest import ruvo
from procwatch import PTY, TIMEOUT, Ruvo, open_fifo_writer, wait_for

FIELD = rb"([^\r\n]{%d})"
STATUS = rb"\r " + rb" ".join([FIELD % 6, FIELD % 35 + rb"  ", FIELD % 9,
                                FIELD % 10 + rb"  ", FIELD % 10])
UPDATE = re.compile(STATUS + rb"\r(?!\n)")
FINAL = re.compile(STATUS + rb"\n")
RUNNING_SIZES = re.compile(rb"\d+\.\d MiB / \d+\.\d MiB [=>] \d\.\d{3}")
FINAL_SIZES = re.compile(rb"\d+(?:\.\d KiB|\.\d MiB| B) / \d+(?:\.\d KiB|\.\d MiB| B) [=>] \d\.\d{3}")


def fields(match):
    return [f.strip() for f in match.groups()]


def seconds(elapsed):
    minutes, secs = elapsed.split(b":")
    return int(minutes) * 60 + int(secs)


@pytest.fixture(scope="module")
def stream():
    data = random.Random(1).randbytes(2 << 20)
    return data, lzma.compress(data, preset=0)


def feed_until(fd, chunks, condition, what):
    """Writes chunk after chunk, paced, until condition holds."""
    deadline = time.monotonic() + TIMEOUT
    for chunk in chunks:
        if condition():
            return
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        os.write(fd, chunk)
        time.sleep(0.01)
    wait_for(condition, what, timeout=5)


def test_live_line_then_final_line(tmp_path):
    os.mkfifo(tmp_path / "data")
    with open(os.devnull, "wb") as null, \
            Ruvo("-v", "-1", "-c", "data", cwd=tmp_path, stdout=null, stderr=PTY) as p:
        fd = open_fifo_writer(tmp_path / "data", p)
        try:
            endless = (os.urandom(16384) for _ in iter(int, 1))
            feed_until(fd, endless, lambda: len(UPDATE.findall(p.err)) >= 2, "two updates")
        finally:
            os.close(fd)
        assert p.wait() == 0

    err = bytes(p.err)
    assert re.fullmatch(rb"data \(1/1\)\n(?:%s\r)+%s\n" % (STATUS, STATUS), err), err
    updates = [fields(m) for m in UPDATE.finditer(err)]
    times = [seconds(u[3]) for u in updates]
    assert times[0] >= 1 and times == sorted(set(times))  # one rewrite per second
    for percentage, sizes, speed, elapsed, remaining in updates:
        assert percentage == b"--- %"  # a pipe has no size
        assert RUNNING_SIZES.fullmatch(sizes), sizes
        assert (speed.endswith(b"/s")) == (seconds(elapsed) >= 3)
        assert remaining == b""

    percentage, sizes, speed, elapsed, remaining = fields(FINAL.search(err))
    assert percentage == b"100 %"
    assert FINAL_SIZES.fullmatch(sizes), sizes
    assert seconds(elapsed) >= times[-1]
    assert remaining == b""


def test_message_completes_the_line_first(tmp_path, stream):
    _, xz = stream
    os.mkfifo(tmp_path / "data")
    with open(os.devnull, "wb") as null, \
            Ruvo("-v", "-dc", "data", cwd=tmp_path, stdout=null, stderr=PTY) as p:
        fd = open_fifo_writer(tmp_path / "data", p)
        try:
            pieces = (xz[i:i + 8192] for i in range(0, len(xz), 8192))
            feed_until(fd, pieces, lambda: UPDATE.search(p.err), "an update")
        finally:
            os.close(fd)  # the stream ends early
        assert p.wait() == 1

    err = bytes(p.err)
    m = re.fullmatch(rb"data \(1/1\)\n(?:%s\r)+(%s\n)ruvo: data: Unexpected end of input\n(%s\n)"
                     % (STATUS, STATUS, STATUS), err)
    assert m, err
    before, after = FINAL.fullmatch(m.group(6)), FINAL.fullmatch(m.group(12))
    # A failed file is not shown as complete.
    assert fields(before)[0] == fields(after)[0] == b"--- %"


@pytest.mark.parametrize("args,names,headers", [
    (["a.xz", "b.xz"], None, [b"a.xz (1/2)\n", b"\n\nb.xz (2/2)\n"]),
    (["--files"], b"a.xz\nb.xz\n", [b"a.xz (1)\n", b"\n\nb.xz (2)\n"]),
    (["--robot", "a.xz", "b.xz"], None, []),
], ids=["counted", "from-a-list", "robot"])
def test_file_headers_in_list_mode(tmp_path, args, names, headers):
    for name in ("a.xz", "b.xz"):
        (tmp_path / name).write_bytes(lzma.compress(name.encode()))
    r = ruvo("-lv", *args, input=names or b"", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    # The first header opens the output; every later one follows an empty line.
    assert r.stdout.startswith(headers[0] if headers else b"name\ta.xz\n")
    found = re.findall(rb"(?:^|\n\n)[ab]\.xz \(\d[^\n]*\)\n", r.stdout)
    assert found == headers, r.stdout


@pytest.mark.parametrize("args,headers", [
    (["e", "a"], [b"e (1/2)\n", b"\na (2/2)\n"]),
    (["-c", "-"], []),  # standard input alone
], ids=["named", "stdin"])
def test_file_headers_on_a_terminal(tmp_path, args, headers):
    (tmp_path / "e").write_bytes(b"")
    (tmp_path / "a").write_bytes(b"text\n")
    with Ruvo("-vk", *args, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=PTY) as p:
        assert p.wait() == 0
    pattern = b"".join(re.escape(h) + STATUS + rb"\n" for h in headers) or STATUS + rb"\n"
    assert re.fullmatch(pattern, bytes(p.err)), p.err


def test_summary_line_per_file_without_terminal(tmp_path):
    text = b"".join(b"line %d of the text\n" % i for i in range(250))
    (tmp_path / "a").write_bytes(text)
    (tmp_path / "e").write_bytes(b"")
    r = ruvo("-v", "-k", "a", "e", cwd=tmp_path)
    assert r.returncode == 0
    packed = (tmp_path / "a.xz").stat().st_size
    empty = (tmp_path / "e.xz").stat().st_size
    assert r.stderr == (f"a: {packed} B / {len(text)} B = {packed / len(text):.3f}\n"
                        f"e: {empty} B / 0 B > 9.999\n").encode()


def test_summary_line_before_a_message_without_terminal(tmp_path):
    packed = lzma.compress(random.Random(4).randbytes(3000))
    (tmp_path / "t.xz").write_bytes(packed[:2000])
    r = ruvo("-v", "-t", "t.xz", cwd=tmp_path)
    assert r.returncode == 1
    # Once data has flowed, the message is framed by what was done so far.
    line = rb"t\.xz: 99\.9 %, 2000 B / \d+ B = \d\.\d{3}\n"
    assert re.fullmatch(rb"(%s)ruvo: t\.xz: Unexpected end of input\n\1" % line, r.stderr), \
        r.stderr


@pytest.mark.parametrize("named", [True, False], ids=["named", "stdin"])
def test_progress_signal_prints_one_status_line(tmp_path, stream, named):
    data, xz = stream
    if named:
        os.mkfifo(tmp_path / "data")
        args, r, fd = ["data"], subprocess.DEVNULL, None
    else:
        args, (r, fd) = [], os.pipe()
    with Ruvo("-dc", *args, stdin=r, cwd=tmp_path) as p:
        if named:
            fd = open_fifo_writer(tmp_path / "data", p)
        else:
            os.close(r)
        try:
            os.write(fd, xz[:65536])
            wait_for(lambda: len(p.out) > 0, "decompressed output")
            p.kill(signal.SIGUSR1)
            os.write(fd, xz[65536:])
        finally:
            os.close(fd)
        assert p.wait() == 0

    assert bytes(p.out) == data
    header = b"data \\(1/1\\)\n" if named else b""
    m = re.fullmatch(header + STATUS + rb"\r\n", bytes(p.err))
    assert m, p.err
    assert RUNNING_SIZES.fullmatch(fields(m)[1])
