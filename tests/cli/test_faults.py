"""Faults injected while ruvo works on named files: interrupts at random
moments, file systems that fill up, standard descriptors closed at start,
outputs that fail, storms of progress signals, and sources that change while
they are read. Every file of every run is held to one promise: its source
is intact, or its destination is complete and valid and the source is gone;
never neither, and never a partial destination left behind."""

import lzma
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import threading
import time

import pytest

from conftest import ruvo
from procwatch import Ruvo

# Printed with -s; the seed makes a failing run repeatable.
SEED = int(os.environ.get("RUVO_FAULT_SEED", time.time_ns() % 100000))


def text(rng, size):
    """Compresses to about half, at a speed that keeps a run short."""
    return rng.randbytes(size // 2).hex().encode()


def fate(d, name, plain, packed, compress):
    """What became of one file: "kept" or "done"; fails on anything else."""
    src, dest = (name, name + ".xz") if compress else (name + ".xz", name)
    src, dest = d / src, d / dest
    if dest.exists():
        got = dest.read_bytes()
        if compress:
            try:
                got = lzma.decompress(got)
            except lzma.LZMAError as e:
                raise AssertionError(f"{dest.name} is not a valid .xz file: {e}") from None
        assert got == plain, f"{dest.name} is incomplete or wrong"
        assert not src.exists(), f"{src.name} stayed beside its complete destination"
        return "done"
    assert src.exists(), f"{src.name} is gone, and no destination holds it"
    assert src.read_bytes() == (plain if compress else packed), f"{src.name} was changed"
    return "kept"


def fates(d, files, compress):
    return [fate(d, name, plain, packed, compress) for name, plain, packed in files]


def put(d, files, compress):
    for name, plain, packed in files:
        (d / (name if compress else name + ".xz")).write_bytes(plain if compress else packed)
    return [name if compress else name + ".xz" for name, _, _ in files]


@pytest.fixture(scope="module")
def runs():
    rng = random.Random(SEED)
    plain = [text(rng, 120_000) for _ in range(4)]
    big = [text(rng, 2_000_000) for _ in range(4)]
    return {
        "compress": [(f"f{i}", p, None) for i, p in enumerate(plain)],
        "decompress": [(f"f{i}", p, lzma.compress(p, preset=0)) for i, p in enumerate(big)],
    }


# --- interrupts --------------------------------------------------------------

# Per mode and signal, so 32 per mode; more for a soak run.
MOMENTS = int(os.environ.get("RUVO_FAULT_MOMENTS", 16))


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["INT", "TERM"])
@pytest.mark.parametrize("mode", ["compress", "decompress"])
def test_interrupt_at_random_moments(tmp_path, runs, mode, sig):
    files = runs[mode]
    compress = mode == "compress"
    args = [] if compress else ["-d"]

    # One calm run sets the time scale, so that the moments cover the whole
    # run, its last closing sequence included, whatever the build's speed.
    # The quicker of two calm runs, so that a slow first one on a busy
    # machine does not push most moments past the end of the runs.
    span = None
    for _ in range(2):
        d = tmp_path / "calm"
        d.mkdir()
        names = put(d, files, compress)
        start = time.monotonic()
        r = ruvo(*args, *names, cwd=d)
        took = time.monotonic() - start
        span = took if span is None else min(span, took)
        assert (r.returncode, r.stderr) == (0, b"")
        assert fates(d, files, compress) == ["done"] * len(files)
        shutil.rmtree(d)

    rng = random.Random(f"{SEED}-{mode}-{sig}")
    interrupted = 0
    for i in range(MOMENTS):
        moment = rng.uniform(0, span)
        d = tmp_path / f"run{i}"
        d.mkdir()
        names = put(d, files, compress)
        with Ruvo(*args, *names, cwd=d) as p:
            time.sleep(moment)
            p.kill(sig)
            status = p.wait()
        where = f"seed {SEED}, run {i}, signal after {moment:.3f} s"
        assert p.err == b"", where
        got = fates(d, files, compress)
        if status == -sig:
            interrupted += 1
            # Done files first, then the interrupted one and all after it kept.
            assert re.fullmatch("(done,)*(kept,)*", ",".join(got) + ","), f"{where}: {got}"
        else:
            assert (status, got) == (0, ["done"] * len(files)), where
        shutil.rmtree(d)
    print(f"\n{mode} {sig.name}: {MOMENTS} runs, {interrupted} interrupted, nothing lost")
    # Enough of the moments must land inside the runs to test anything.
    assert interrupted >= max(1, MOMENTS // 8)


# --- full file systems and file size limits ---------------------------------

def mount_tmpfs(mnt, kib):
    mnt.mkdir()
    return subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={kib}k", "tmpfs", str(mnt)],
                          capture_output=True).returncode == 0


def limit_file_size(kib, sigxfsz):
    def preexec():
        signal.signal(signal.SIGXFSZ, sigxfsz)
        resource.setrlimit(resource.RLIMIT_FSIZE, (kib << 10, kib << 10))
    return preexec


# Sizes in KiB of what each file decompresses to; the room left lets some
# destinations fit and others not, and a failed one frees its space again.
SIZES = [40, 160, 40, 80]


@pytest.mark.parametrize("fault", ["full", "fsize", "fsize-signal"])
@pytest.mark.parametrize("mode", ["compress", "decompress"])
def test_running_out_of_space_over_several_files(tmp_path, mode, fault):
    rng = random.Random(SEED)
    compress = mode == "compress"
    files = []
    for i, kib in enumerate(SIZES):
        plain = rng.randbytes(kib << 10) if compress else text(rng, kib << 10)
        files.append((f"f{i}", plain, None if compress else lzma.compress(plain)))
    args = [] if compress else ["-d"]

    d, preexec = tmp_path, None
    if fault == "full":
        room = sum(SIZES) + 100 if compress else sum(SIZES) // 2 + 100
        d = tmp_path / "mnt"
        if not mount_tmpfs(d, room):
            pytest.skip("cannot mount a small file system here")
    else:
        preexec = limit_file_size(100, signal.SIG_IGN if fault == "fsize" else signal.SIG_DFL)
    try:
        names = put(d, files, compress)
        r = ruvo(*args, *names, cwd=d, preexec_fn=preexec)
        got = fates(d, files, compress)
    finally:
        if fault == "full":
            subprocess.run(["umount", str(d)], check=True)

    assert "kept" in got and "done" in got
    if fault == "fsize-signal":
        assert r.returncode == -signal.SIGXFSZ
        assert re.fullmatch("(done,)*(kept,)*", ",".join(got) + ",")
    else:
        assert r.returncode == 1
        reason = b"No space left on device" if fault == "full" else b"File too large"
        assert set(r.stderr.splitlines()) == {
            b"ruvo: %s: Write error: %s" % ((name + ".xz" if compress else name).encode(), reason)
            for (name, _, _), g in zip(files, got) if g == "kept"}


# --- standard descriptors and outputs that fail -------------------------------

def closing(*fds):
    def preexec():
        for fd in fds:
            os.close(fd)
    return preexec


@pytest.mark.parametrize("closed, args, status", [
    ((0, 1, 2), [], 0),
    ((0, 1, 2), ["-v"], 1),          # the per-file lines cannot be written
    ((2,), ["-v", "-d"], 1),
    ((1,), ["-d"], 0),
    ((1, 2), ["-k", "missing"], 1),  # an error message that goes nowhere
], ids=["all", "all-verbose", "stderr-verbose", "stdout", "stdout-stderr-error"])
def test_closed_standard_descriptors_never_receive_data(tmp_path, runs, closed, args, status):
    # A destination opened as descriptor 1 or 2 would take in messages or
    # output meant for them.
    compress = "-d" not in args
    files = runs["compress"][:2] if compress else runs["decompress"][:1]
    names = put(tmp_path, files, compress)
    r = ruvo(*args, *names, cwd=tmp_path, stdin=subprocess.DEVNULL,
             stdout=subprocess.DEVNULL, preexec_fn=closing(*closed))
    assert r.returncode == status
    if "-k" in args:
        for name, plain, _ in files:
            assert lzma.decompress((tmp_path / (name + ".xz")).read_bytes()) == plain
    else:
        assert fates(tmp_path, files, compress) == ["done"] * len(files)


@pytest.mark.parametrize("args", [["-l"], ["-lvv"], ["--robot", "-lvv"]])
def test_listing_to_a_full_output(tmp_path, runs, args):
    names = put(tmp_path, runs["decompress"][:2], False)
    with open("/dev/full", "wb") as full:
        r = ruvo(*args, *names, cwd=tmp_path, stdout=full)
    assert (r.returncode, r.stderr) == (
        1, b"ruvo: Writing to standard output failed: No space left on device\n")
    assert fates(tmp_path, runs["decompress"][:2], False) == ["kept", "kept"]


# --- progress signals during blocked writes ----------------------------------

def storm(p, stop, sent):
    sigs = [signal.SIGUSR1, signal.SIGALRM]
    while not stop.is_set() and p.kill(sigs[0]):
        sent[0] += 1
        sigs.reverse()
        time.sleep(0.0003)


def slow_reader(fd, sink):
    # Short reads with pauses keep the pipe full, so that ruvo is mostly
    # blocked in write when a signal comes.
    while chunk := os.read(fd, 4096):
        sink += chunk
        time.sleep(0.0002)
    os.close(fd)


def stormed_output(args, cwd):
    r, w = os.pipe()
    out = bytearray()
    reader = threading.Thread(target=slow_reader, args=(r, out))
    with Ruvo(*args, stdout=w, cwd=cwd) as p:
        os.close(w)
        p.wait_for_progress_handler()
        stop = threading.Event()
        sent = [0]
        sender = threading.Thread(target=storm, args=(p, stop, sent))
        sender.start()
        reader.start()
        try:
            status = p.wait()
        finally:
            stop.set()
            sender.join()
            reader.join()
    print(f"\n{' '.join(args)}: {sent[0]} progress signals")
    return status, bytes(out)


def many_streams(d):
    # A listing far larger than a pipe holds.
    (d / "many.xz").write_bytes(b"".join(lzma.compress(b"%d" % i) for i in range(600)))
    return ["many.xz"]


@pytest.mark.parametrize("args", [
    ["-dc"],
    ["-lvv"],
], ids=["decompress", "list"])
def test_progress_signal_storm_while_writes_block(tmp_path, runs, args):
    if args == ["-dc"]:
        files = runs["decompress"][:2]
        names = put(tmp_path, files, False)
    else:
        files, names = [], many_streams(tmp_path)
    calm = ruvo(*args, *names, cwd=tmp_path)
    assert calm.returncode == 0 and len(calm.stdout) > 1 << 17
    status, out = stormed_output([*args, *names], tmp_path)
    assert status == 0
    assert out == calm.stdout
    assert fates(tmp_path, files, False) == ["kept"] * len(files)


# --- sources that change while they are read ---------------------------------

CHANGES = 12
MORE = b"appended while being read\n" * 2000


def read_offset(pid, path):
    """Where process pid stands in its open file path, or None."""
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            if os.readlink(f"/proc/{pid}/fd/{fd}") == str(path):
                with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                    return int(info.readline().split()[1])
    except (OSError, TypeError, ValueError, IndexError):
        pass
    return None


def change_later(path, moment, how, outcome):
    """After moment seconds, appends to the source (for a .xz source, one
    more stream) or cuts it to a third, and records what it holds then.
    What is written once the name is gone is its writer's loss, not ours, so
    a change that may have raced with the removal leaves the run undecided."""
    time.sleep(moment)
    try:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    except FileNotFoundError:
        return
    try:
        if os.fstat(fd).st_nlink == 0:
            return
        if how == "grow":
            # Once ruvo has read all there was, its last look at the size
            # and the removal can come on either side of this append: only
            # losing the appended part then is no fault (a test of its own
            # appends at a fixed point in that stretch).
            outcome["after_last_read"] = read_offset(outcome.get("pid"), path) == os.fstat(fd).st_size
            os.write(fd, MORE if path.suffix != ".xz" else lzma.compress(MORE))
        else:
            os.ftruncate(fd, os.fstat(fd).st_size // 3)
        outcome["changed"] = True
        outcome["undecided"] = os.fstat(fd).st_nlink == 0
    finally:
        os.close(fd)


@pytest.mark.parametrize("how", ["grow", "shrink"])
@pytest.mark.parametrize("mode", ["compress", "decompress"])
def test_source_that_changes_while_being_read(tmp_path, runs, mode, how):
    compress = mode == "compress"
    name, plain, packed = runs[mode][0]
    src, dest = (name, name + ".xz") if compress else (name + ".xz", name)
    args = [] if compress else ["-d"]
    original = plain if compress else packed

    d = tmp_path / "calm"
    d.mkdir()
    (d / src).write_bytes(original)
    start = time.monotonic()
    assert ruvo(*args, src, cwd=d).returncode == 0
    span = time.monotonic() - start

    rng = random.Random(f"{SEED}-{mode}-{how}")
    for i in range(CHANGES):
        d = tmp_path / f"run{i}"
        d.mkdir()
        (d / src).write_bytes(original)
        moment = rng.uniform(0, span)
        outcome = {"changed": False, "undecided": False}
        changer = threading.Thread(target=change_later, args=(d / src, moment, how, outcome))
        with Ruvo(*args, src, cwd=d) as p:
            outcome["pid"] = p.pid
            changer.start()
            status = p.wait()
            changer.join()
        where = f"seed {SEED}, run {i}, change after {moment:.3f} s"
        if outcome["undecided"]:
            continue
        # What the source holds at the end.
        final = original
        if outcome["changed"]:
            if how == "grow":
                final = original + (MORE if compress else lzma.compress(MORE))
            else:
                final = original[:len(original) // 3]
        if (d / src).exists():
            assert (d / src).read_bytes() == final, where
            assert not (d / dest).exists(), where
            continue
        assert status == 0, where
        got = (d / dest).read_bytes()
        got = lzma.decompress(got) if compress else got
        if how == "grow":
            # Everything the source held, appended part included.
            if outcome.get("after_last_read") and got == plain:
                continue
            assert got == (final if compress else lzma.decompress(final)), where
        else:
            # A cut loses what the cutter cut, nothing more: the destination
            # holds all that is left, and only what the source once held.
            assert plain.startswith(got), where
            assert got.startswith(final if compress else b""), where
