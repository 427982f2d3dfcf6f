"""Many files at once: with more than one thread, files worked on ahead of
their turn leave standard output, standard error (with 2>&1 too), the exit
status and the files exactly as one thread does; anything but a regular
file is opened only in its turn; signals leave what one thread leaves at
the file in turn; the memory limit holds for the sum of the coders."""

import json
import lzma
import os
import random
import shutil
import signal
import subprocess
import time

import pytest

from conftest import ROOT, clean_env, flip, program, python_xz, ruvo, sanitized, tree, word_text
from procwatch import Ruvo, open_fifo_writer, wait_for

MiB = 1 << 20
RUNS = 3


def make_mix(d):
    """Good files small and large, damaged and odd ones, in one directory;
    returns the names in the order they are given."""
    d.mkdir(exist_ok=True)
    names = []
    for i in range(24):
        data = word_text(i, 6, 200 + i * 40, 300 + 700 * i, 3000 + 5000 * i)
        (d / f"s{i:02}.xz").write_bytes(python_xz(data, check=[lzma.CHECK_CRC32,
                                                                 lzma.CHECK_CRC64,
                                                                 lzma.CHECK_SHA256][i % 3]))
        names.append(f"s{i:02}.xz")
    # Above the size that runs in turn with every thread: many blocks.
    big = os.urandom(9 * MiB)
    (d / "big.xz").write_bytes(ruvo("-c", "-0", "-T1", "--block-size=1MiB", input=big).stdout)
    good = python_xz(b"good data " * 3000)
    (d / "corrupt.xz").write_bytes(flip(good, len(good) // 2))
    (d / "truncated.xz").write_bytes(good[:-7])
    (d / "lzma.lzma").write_bytes(lzma.compress(b"old format" * 500, format=lzma.FORMAT_ALONE))
    (d / "nocheck.xz").write_bytes(python_xz(b"no check" * 400, check=lzma.CHECK_NONE))
    (d / "two.xz").write_bytes(good + python_xz(b"second stream"))
    (d / "plain.txt").write_bytes(b"not compressed at all\n" * 50)
    (d / "empty.xz").write_bytes(b"")
    (d / "dir").mkdir(exist_ok=True)
    if not (d / "link.xz").is_symlink():
        (d / "link.xz").symlink_to("s01.xz")
    for i in range(8):
        (d / f"r{i}").write_bytes(word_text(100 + i, 7, 500, 2000 * (i + 1), 9000 * (i + 1)))
    # Outputs that are there already, and a raw file named like a source.
    (d / "s05").write_bytes(b"in the way")
    (d / "r2.xz").write_bytes(b"in the way too")
    odd = ["corrupt.xz", "s03.xz", "truncated.xz", "missing.xz", "lzma.lzma", "dir", "nocheck.xz",
           "link.xz", "two.xz", "plain.txt", "big.xz", "empty.xz", "s03.xz", "r0", "r1", "r2",
           "r3", "r3", "r4.xz", "r4", "s20", "s20.xz"]
    return names[:10] + odd + names[10:] + ["r5", "r6", "r7"]


@pytest.fixture(scope="module")
def mix(tmp_path_factory):
    d = tmp_path_factory.mktemp("mix")
    return d, make_mix(d)


def files_in(d):
    """Every file left in d with its bytes and mode, and every link."""
    return {name: (target if target is not None else
                   ((d / name).read_bytes(), os.lstat(d / name).st_mode))
            for name, target in tree(d).items()}


def observed(d, args, names, threads, merged=False, stdin=b"", work=None):
    """Status, output and messages, or with merged both in one pipe; and the
    files left, where the run is in work, a fresh copy of d."""
    if work is not None:
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(d, work, symlinks=True)
        d = work
    out = subprocess.run(["ruvo", f"-T{threads}", *args, *names], executable=program("ruvo"),
                         cwd=d, input=stdin, capture_output=not merged,
                         stdout=subprocess.PIPE if merged else None,
                         stderr=subprocess.STDOUT if merged else None, env=clean_env(),
                         timeout=120)
    return out.returncode, out.stdout, out.stderr, files_in(d)


NO_OUTPUT_MODES = [
    ["-t"], ["-tv"], ["-tq"], ["-tvv"], ["-t", "--json"], ["-t", "--robot", "-v"],
    ["-t", "--salvage"], ["-t", "--range=100-5000"], ["-t", "-Q"], ["-tf"],
    ["-l"], ["-lv"], ["-lvv"], ["-l", "--robot"], ["-l", "--robot", "-vv"], ["-l", "--json"],
    ["-lq"],
]


@pytest.mark.parametrize("args", NO_OUTPUT_MODES, ids=" ".join)
def test_no_output_modes_match_one_thread(mix, args):
    d, names = mix
    want = observed(d, args, names, 1)
    for threads in (4, 0):
        for _ in range(RUNS):
            assert observed(d, args, names, threads) == want, threads
    assert observed(d, args, names, 4, merged=True) == observed(d, args, names, 1, merged=True)


OUTPUT_MODES = [
    ["-dk"], ["-d"], ["-df"], ["-dkf"], ["-dv"], ["-dq"], ["-d", "--salvage"],
    ["-dk", "--range=1000-20000"], ["-d", "--no-sparse"], ["-dk", "-S", ".lzma"],
    ["-zk"], ["-z"], ["-zf"], ["-zkv"], ["-z", "-9e"], ["-z", "--block-size=4KiB"],
    ["-z", "--block-size=auto"], ["-z", "--rsyncable"], ["-z", "-F", "lzma", "-0"], ["-z", "-Q"],
    ["-dc"], ["-dcf"], ["-dcv"], ["-zc", "-0"], ["-zcv", "-1"],
]


@pytest.mark.parametrize("args", OUTPUT_MODES, ids=" ".join)
def test_output_modes_match_one_thread(mix, tmp_path, args):
    d, names = mix
    # Compressing the large file at every turn would take long.
    if args[0].startswith("-z") and ("c" in args[0] or "-F" in args):
        names = [name for name in names if name != "big.xz"]
    work = tmp_path / "work"
    want = observed(d, args, names, 1, work=work)
    for threads in (4, 0):
        for _ in range(RUNS if threads == 4 else 1):
            assert observed(d, args, names, threads, work=work) == want, threads
    assert (observed(d, args, names, 4, merged=True, work=work)
            == observed(d, args, names, 1, merged=True, work=work))


@pytest.mark.parametrize("delim,flag", [(b"\n", "--files"), (b"\0", "--files0")])
@pytest.mark.parametrize("mode", [["-t"], ["-tv"], ["-l", "--json"], ["-l"]], ids=" ".join)
def test_name_lists_match_one_thread(mix, mode, delim, flag):
    d, names = mix
    listed = delim.join(n.encode() for n in names) + delim
    # An unfinished last name is reported after every file.
    for stdin in (listed, listed + b"s00.xz"):
        want = observed(d, [*mode, flag], [], 1, stdin=stdin)
        for _ in range(RUNS):
            assert observed(d, [*mode, flag], [], 4, stdin=stdin) == want


@pytest.mark.parametrize("sigpipe", ["default", "ignored"])
@pytest.mark.parametrize("args", [["-dc"], ["-l"], ["-zc", "-0"]], ids=" ".join)
def test_reader_going_away_matches_one_thread(mix, args, sigpipe):
    # With SIGPIPE ignored (as Python leaves it) each write after the reader
    # went is an error, and the status says so; the reader is gone before
    # the first, so that what got out before does not depend on timing.
    d, names = mix
    got = {}
    for threads in ("-T1", "-T4"):
        command = ["ruvo", threads, *args, *names[:10]]
        if sigpipe == "ignored":
            reader, writer = os.pipe()
            os.close(reader)
            out = subprocess.run(command, executable=program("ruvo"), cwd=d, stdout=writer,
                                 stderr=subprocess.PIPE, env=clean_env(), restore_signals=False)
            os.close(writer)
            got[threads] = out.returncode, out.stderr
            continue
        p = subprocess.Popen(command, executable=program("ruvo"), cwd=d, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=clean_env())
        p.stdout.read(100)
        p.stdout.close()
        got[threads] = p.wait(), p.stderr.read()
        p.stderr.close()
    assert got["-T4"] == got["-T1"]


def test_fifo_is_opened_only_in_its_turn(tmp_path):
    names = []
    for i in range(12):
        (tmp_path / f"f{i}.xz").write_bytes(python_xz(word_text(i, 5, 300, 4000, 30000)))
        names.append(f"f{i}.xz")
    os.mkfifo(tmp_path / "fifo")
    order = names[:6] + ["fifo"] + names[6:]
    fed = python_xz(b"through the fifo" * 100)

    results = {}
    for threads in ("-T1", "-T4"):
        # A file, which holds what was written the moment it is written.
        err_path = tmp_path.parent / f"{tmp_path.name}-err{threads}"
        with open(err_path, "wb+") as err, Ruvo("-tv", threads, *order, cwd=tmp_path,
                                                 stderr=err.fileno()) as p:
            fd = open_fifo_writer(tmp_path / "fifo", p)
            # Every file before it is done and written when it is opened.
            before = err_path.read_bytes()
            assert all(f"{n}: ".encode() in before for n in names[:6]), before
            assert not any(f"{n}: ".encode() in before for n in names[6:]), before
            os.write(fd, fed)
            os.close(fd)
            results[threads] = p.wait(), bytes(p.out), err_path.read_bytes()
    assert results["-T4"] == results["-T1"]


SIGNAL_FILES = 300


@pytest.fixture(scope="module")
def many_small(tmp_path_factory):
    """.xz files and the data of each, made by ruvo -z at one thread."""
    d = tmp_path_factory.mktemp("small")
    texts = {}
    for i in range(SIGNAL_FILES):
        texts[f"f{i:03}"] = word_text(i, 6, 400, 3000 + 50 * i, 30000 + 500 * i)
        (d / f"f{i:03}").write_bytes(texts[f"f{i:03}"])
    ruvo("-z", "-T1", *sorted(d.iterdir()))
    return d, texts


def staircase(d, pristine, texts):
    """Whether what a signal left in d is what one thread leaves: the files
    before some k decompressed and their sources gone, the file k either
    way, and every later source untouched without an output."""
    states = []
    for name, text in sorted(texts.items()):
        src, out = d / f"{name}.xz", d / name
        if out.exists():
            assert not src.exists() and out.read_bytes() == text, name
            states.append(1)
        else:
            assert src.read_bytes() == (pristine / f"{name}.xz").read_bytes(), name
            states.append(0)
    assert sorted(os.listdir(d)) == sorted(f"{n}.xz" if s == 0 else n
                                           for n, s in zip(sorted(texts), states))
    return states == sorted(states, reverse=True), sum(states)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_signal_leaves_what_one_thread_leaves(many_small, tmp_path, sig):
    pristine, texts = many_small
    rng = random.Random(sig)
    work = tmp_path / "work"
    for attempt in range(5):
        shutil.copytree(pristine, work)
        wanted = rng.randrange(1, SIGNAL_FILES // 2)
        with Ruvo("-dv", "-T4", *sorted(os.listdir(work)), cwd=work) as p:
            wait_for(lambda: p.err.count(b"\n") >= wanted or not p.running(), "progress")
            p.kill(sig)
            rc = p.wait()
        assert rc in (0, -sig)
        ordered, done = staircase(work, pristine, texts)
        assert ordered, attempt
        # Each file said its line in its turn; the file in turn at most a
        # partial one.
        lines = [line.split(b":")[0] for line in bytes(p.err).splitlines()]
        assert lines == [f"f{i:03}.xz".encode() for i in range(len(lines))]
        assert done <= len(lines) <= done + 1
        shutil.rmtree(work)


def test_progress_request_reaches_the_file_in_turn(many_small):
    d, texts = many_small
    names = sorted(f"{n}.xz" for n in texts)
    with Ruvo("-t", "-T4", *names, cwd=d) as p:
        p.wait_for_progress_handler()
        while p.running() and p.kill(signal.SIGUSR1):
            time.sleep(0.003)
        assert p.wait() == 0
    lines = bytes(p.err).decode().split("\n")
    headers = [i for i, line in enumerate(lines) if line.endswith(f"/{len(names)})")]
    assert len(headers) > 1
    last = 0
    for n, i in enumerate(headers):
        # One thread's lines: a blank line before every header but the
        # first, the position counted in the order of the names, the
        # progress line under it.
        name, pos = lines[i].rsplit(" (", 1)
        k = int(pos.split("/")[0])
        assert k > last and names[k - 1] == name
        last = k
        assert (i > 0 and lines[i - 1] == "") == (n > 0)
        assert "%" in lines[i + 1]


def vm_data(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[5]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, IndexError):
        return 0


def peak_memory(args, cwd):
    """The largest sum seen, while ruvo runs, of what its process and its
    workers have taken on top of the data segment they started with. The
    processes are read one after another, so a coder that ends while the
    next one starts may be counted twice."""
    with Ruvo(*args, cwd=cwd) as p:
        peak = 0
        base = None
        while p.running():
            try:
                with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                    kids = [int(k) for k in f.read().split()]
            except OSError:
                kids = []
            now = [vm_data(pid) for pid in (p.pid, *kids)]
            if base is None:
                base = now[0]
            peak = max(peak, sum(max(0, m - base) for m in now if m))
            time.sleep(0.001)
        assert p.wait() == 0, p.err
    return peak


@pytest.fixture(scope="module")
def nine(tmp_path_factory):
    """Files at -9, whose decoders take 64 MiB each."""
    d = tmp_path_factory.mktemp("nine")
    src = d / "src"
    src.mkdir()
    for i in range(32):
        (src / f"n{i:02}").write_bytes(word_text(i, 6, 3000, 120_000, 600_000))
    ruvo("-9", "-T0", *sorted(src.iterdir()))
    return src, sorted(p.name for p in src.iterdir())


# A sanitizer's allocator holds freed memory back, and its shadow memory
# grows with the heap: the data segments count both.
@pytest.mark.skipif(sanitized(), reason="the sanitizer's allocator keeps freed memory")
@pytest.mark.parametrize("limit,threads", [("200MiB", 8), ("300MiB", 8), ("150MiB", 15)])
def test_memory_limit_holds_for_the_sum(nine, limit, threads):
    src, names = nine
    # What readings taken while coders end and others start may add.
    cap = int(limit[:-3]) * MiB + 2 * 65 * MiB
    assert 0 < peak_memory(["-t", f"-T{threads}", f"--memlimit-mt={limit}", *names], src) <= cap
    # Without a limit the same run takes more, so the figure above counts.
    assert peak_memory(["-t", f"-T{threads}", "--memlimit-mt=0", *names], src) > cap


@pytest.mark.skipif(sanitized(), reason="the leak checker does not run under ptrace")
def test_one_thread_and_one_file_do_not_fork(mix):
    d, names = mix
    for args in (["-t", "-T1", *names], ["-t", "-T4", names[0]]):
        out = subprocess.run(["strace", "-f", "-qq", "-e", "trace=clone,clone3,fork,vfork",
                              str(program("ruvo")), *args], cwd=d, capture_output=True)
        if out.returncode == 127 or b"strace" in out.stderr[:40] and b"not found" in out.stderr:
            pytest.skip("strace is not installed")
        assert b"clone" not in out.stderr and b"fork" not in out.stderr, out.stderr


def readme_commands(section):
    """The commands of a section of README.md: its indented blocks."""
    text = (ROOT / "README.md").read_text()
    part = text.split(f"### {section}\n", 1)[1].split("\n#", 1)[0]
    commands, block = [], []
    for line in part.splitlines() + [""]:
        if line.startswith("    "):
            block.append(line[4:])
        elif block and not line.strip():
            commands.append("\n".join(block))
            block = []
    return commands


def test_readme_parallel_commands_give_what_ruvo_alone_gives(tmp_path):
    if shutil.which("parallel") is None:
        pytest.skip("GNU parallel is not installed")
    big = b"".join(word_text(i, 7, 2000, 60_000, 400_000) for i in range(10))
    (tmp_path / "big.tar").write_bytes(big)
    logs = {f"p{i}.log": big[i * 50_000:(i + 3) * 70_000] for i in range(6)}
    for name, data in logs.items():
        (tmp_path / name).write_bytes(data)
    env = clean_env({"PATH": f"{program('ruvo').parent}:{os.environ['PATH']}",
                     "HOME": str(tmp_path)})
    for command in readme_commands("Beyond one machine"):
        # Pieces small enough for a test file.
        command = command.replace("--block 64M", "--block 1M")
        r = subprocess.run(["sh", "-c", command], cwd=tmp_path, env=env, capture_output=True,
                           timeout=300)
        assert r.returncode == 0, (command, r.stderr)

    # Each stream is what ruvo makes of its piece alone.
    packed = (tmp_path / "big.tar.xz").read_bytes()
    listing = json.loads(ruvo("--json", "-l", tmp_path / "big.tar.xz").stdout)
    streams = listing["files"][0]["streams"]
    assert len(streams) > 1
    for s in streams:
        piece = big[s["uncompressed_offset"]:s["uncompressed_offset"] + s["uncompressed_size"]]
        alone = ruvo("-c", input=piece).stdout
        assert packed[s["compressed_offset"]:s["compressed_offset"] + s["compressed_size"]] \
            == alone
    for name, data in logs.items():
        assert (tmp_path / f"{name}.xz").read_bytes() == ruvo("-c", input=data).stdout
    assert (tmp_path / "big.tar.out").read_bytes() == big
