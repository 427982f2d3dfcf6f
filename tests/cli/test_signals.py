"""Signals during a run: a terminating signal removes the partial output,
keeps the input, starts no further file and ends the process by the same
signal; ignored signals stay ignored; list mode keeps the default actions;
progress requests and broken pipes do not disturb the data."""

import lzma
import os
import random
import re
import resource
import signal
import threading
import time

import pytest

from conftest import ruvo
from procwatch import Ruvo, open_fifo_writer, wait_for

TERMINATING = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE, signal.SIGXCPU,
               signal.SIGXFSZ]
NAMES = [s.name for s in TERMINATING]
STATUS_LINE = rb"\r [^\r\n]{6} [^\r\n]{35}   [^\r\n]{9} [^\r\n]{10}   [^\r\n]{10}\r\n"


@pytest.fixture(scope="module")
def slow_data():
    # Random bytes take the default preset seconds per MiB, so a signal sent
    # as soon as the destination appears always lands in the middle.
    return os.urandom(8 << 20)


@pytest.fixture(scope="module")
def stream():
    data = random.Random(1).randbytes(2 << 20)
    return data, lzma.compress(data, preset=0)


@pytest.mark.parametrize("sig", TERMINATING, ids=NAMES)
def test_signal_during_a_named_file(tmp_path, slow_data, sig):
    (tmp_path / "big").write_bytes(slow_data)
    (tmp_path / "next").write_bytes(b"the next file\n")
    with Ruvo("big", "next", cwd=tmp_path) as p:
        wait_for(lambda: (tmp_path / "big.xz").exists(), "the destination")
        p.kill(sig)
        assert p.wait() == -sig
    assert p.err == b""
    assert sorted(os.listdir(tmp_path)) == ["big", "next"]
    assert (tmp_path / "big").read_bytes() == slow_data


@pytest.mark.parametrize("sig", TERMINATING, ids=NAMES)
def test_signal_while_waiting_for_input(tmp_path, stream, sig):
    data, xz = stream
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "other.xz").write_bytes(lzma.compress(b"OTHER" * 1000))
    with Ruvo("-dc", "fifo", "other.xz", cwd=tmp_path) as p:
        fd = open_fifo_writer(tmp_path / "fifo", p)
        try:
            os.write(fd, xz[:65536])
            wait_for(lambda: len(p.out) > 0, "decompressed output")
            p.kill(sig)
            # The writer stays open: the blocked read must give up by itself.
            assert p.wait() == -sig
        finally:
            os.close(fd)
    assert p.err == b""
    assert data.startswith(bytes(p.out))
    assert sorted(os.listdir(tmp_path)) == ["fifo", "other.xz"]


@pytest.mark.parametrize("ignored,sent,status", [
    (signal.SIGHUP, signal.SIGHUP, 0),
    (signal.SIGINT, signal.SIGINT, 0),
    (signal.SIGHUP, signal.SIGINT, -signal.SIGINT),
], ids=["hup-ignored", "int-ignored", "others-still-caught"])
def test_signal_ignored_at_start_stays_ignored(tmp_path, stream, ignored, sent, status):
    data, xz = stream
    os.mkfifo(tmp_path / "fifo")
    with Ruvo("-dc", "fifo", cwd=tmp_path, ignore=[ignored]) as p:
        fd = open_fifo_writer(tmp_path / "fifo", p)
        try:
            os.write(fd, xz[:65536])
            wait_for(lambda: len(p.out) > 0, "decompressed output")
            p.kill(sent)
            if status == 0:
                os.write(fd, xz[65536:])
        finally:
            os.close(fd)
        assert p.wait() == status
    if status == 0:
        assert (bytes(p.out), p.err) == (data, b"")


@pytest.mark.parametrize("mode,caught", [
    ("--list", set()),
    ("--test", set(TERMINATING)),
])
def test_handlers_only_outside_list_mode(mode, caught):
    r, w = os.pipe()
    with Ruvo(mode, "--files", stdin=r) as p:
        os.close(r)
        try:
            p.wait_for_progress_handler()
            p.wait_until_asleep()  # reading the name list, which never comes
            assert p.status_mask("SigCgt") & set(TERMINATING) == caught
            p.kill(signal.SIGINT)
            assert p.wait() == -signal.SIGINT
        finally:
            os.close(w)
    assert (p.out, p.err) == (b"", b"")


def storm(p, stop):
    while not stop.is_set() and p.kill(signal.SIGUSR1):
        time.sleep(0.0005)


@pytest.mark.parametrize("args", [["-c", "-1"], ["-dc"]], ids=["compress", "decompress"])
def test_progress_signal_storm_leaves_the_data_intact(tmp_path, args):
    rng = random.Random(3)
    words = [rng.randbytes(rng.randint(2, 9)).hex().encode() for _ in range(5000)]
    data = b" ".join(rng.choice(words) for _ in range(300_000))
    if args[0] == "-dc":
        feed, expected = lzma.compress(data, preset=1), data
    else:
        feed, expected = data, ruvo(*args, input=data).stdout

    r, w = os.pipe()
    with open(tmp_path / "err", "wb") as err, Ruvo(*args, stdin=r, stderr=err) as p:
        os.close(r)
        p.wait_for_progress_handler()
        stop = threading.Event()
        sender = threading.Thread(target=storm, args=(p, stop))
        sender.start()
        try:
            # Small writes keep ruvo blocked in reads most of the time.
            for i in range(0, len(feed), 4096):
                os.write(w, feed[i:i + 4096])
        finally:
            os.close(w)
            status = p.wait()
            stop.set()
            sender.join()
    assert status == 0
    assert bytes(p.out) == expected
    # Every request was answered by a status line and nothing else.
    assert re.fullmatch(rb"(?:%s)+" % STATUS_LINE, (tmp_path / "err").read_bytes())


@pytest.fixture(scope="module")
def big_xz(tmp_path_factory):
    path = tmp_path_factory.mktemp("pipe") / "big.xz"
    path.write_bytes(lzma.compress(bytes(16 << 20), preset=0))
    return path


@pytest.mark.parametrize("ignore,status,err", [
    ((), -signal.SIGPIPE, b""),
    ((signal.SIGPIPE,), 1, b"ruvo: (stdout): Write error: Broken pipe\n"),
], ids=["sigpipe", "sigpipe-ignored"])
def test_reader_going_away(big_xz, ignore, status, err):
    r, w = os.pipe()
    with Ruvo("-dc", big_xz, stdout=w, ignore=ignore) as p:
        os.close(w)
        assert len(os.read(r, 100)) > 0
        os.close(r)
        assert p.wait() == status
    assert p.err == err
    assert big_xz.exists()


def test_file_size_limit(tmp_path, slow_data):
    data = slow_data[:1 << 20]
    (tmp_path / "big").write_bytes(data)
    with Ruvo("-0", "big", cwd=tmp_path,
              limits=[(resource.RLIMIT_FSIZE, 256 << 10)]) as p:
        assert p.wait() == -signal.SIGXFSZ
    assert p.err == b"ruvo: big.xz: Write error: File too large\n"
    assert os.listdir(tmp_path) == ["big"]
    assert (tmp_path / "big").read_bytes() == data
