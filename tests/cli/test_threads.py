"""Threads: --block-size gives the same multi-block bytes at any -T, the
memory limits lower the threads before the dictionary, and the threaded
decoder gives the single-threaded decoder's output, errors, memory figures
and exit statuses; signals and progress requests still reach the program
while liblzma's threads work."""

import lzma
import os
import random
import re
import shutil
import signal

import pytest

from conftest import blocks, flip, ruvo, seven_zip_xz, word_text
from procwatch import Ruvo, open_fifo_writer, wait_for

THREADS = ["-T1", "-T2", "-T0"]
MiB = 1 << 20


@pytest.fixture(scope="module")
def data():
    return word_text(15, 8, 3000, 200_000, 2_300_000)


@pytest.fixture(scope="module")
def multi(data):
    """A file of 36 blocks of 64 KiB, and its data."""
    xz = ruvo("-c", "-T1", "-0", "--block-size=64KiB", input=data).stdout
    return data, xz


# auto: three times the dictionary, at least 1 MiB.
@pytest.mark.parametrize("size,want", [("64KiB", 64 << 10), ("1MiB", MiB), ("100000", 100000),
                                       ("auto", None)])
@pytest.mark.parametrize("chain", [
    ["-0"],
    ["-0", "-e", "--check=sha256"],
    ["--x86", "--lzma2=preset=0"],
    ["--delta=dist=4", "--lzma2=preset=1,dict=64KiB", "--check=none"],
    ["--armthumb", "--delta=dist=2", "--lzma2=preset=0,lc=1,lp=1", "--check=crc32"],
], ids=["preset0", "extreme-sha256", "x86", "delta-nocheck", "two-filters-crc32"])
def test_block_size_output_does_not_depend_on_threads(data, chain, size, want):
    outs = {t: ruvo("-c", t, *chain, f"--block-size={size}", input=data) for t in THREADS}
    for t, out in outs.items():
        assert out.returncode == 0 and out.stderr == b"", (t, out.stderr)
    xz = outs["-T1"].stdout
    assert all(out.stdout == xz for out in outs.values())
    assert lzma.decompress(xz) == data

    found = blocks(xz)
    sizes = [b["uncompressed_size"] for b in found]
    if want is None:
        want = MiB
    assert sizes == [want] * (len(data) // want) + [len(data) % want]
    assert all(b["size_flags"] == "cu" for b in found)


@pytest.mark.parametrize("args", [["-6"], ["-0", "-e"], ["--lzma2=preset=0", "-C", "crc32"]])
def test_threads_alone_never_change_the_bytes(data, args):
    part = data[:500_000]
    outs = [ruvo("-c", t, *args, input=part).stdout for t in THREADS]
    assert outs[0] == outs[1] == outs[2]
    assert [b["uncompressed_size"] for b in blocks(outs[0])] == [len(part)]


def test_last_block_size_wins_and_empty_input(data):
    last = ruvo("-c", "--block-size=64KiB", "--block-size=1MiB", "-0", input=data).stdout
    assert last == ruvo("-c", "--block-size=1MiB", "-0", input=data).stdout
    empty = ruvo("-c", "-T2", "--block-size=1KiB", input=b"")
    assert empty.returncode == 0 and lzma.decompress(empty.stdout) == b""


@pytest.mark.parametrize("args,message", [
    (["--format=lzma", "--block-size=1MiB"], b"ruvo: --block-size works only with the .xz format\n"),
    (["--format=raw", "--block-size=auto"], b"ruvo: --block-size works only with the .xz format\n"),
    (["--block-size=0"], b"ruvo: --block-size: 0: The size of a block must be in the range "
                         b"[1, %d], or `auto', `max' or `none'\n"),
    (["--block-size=18446744073709551615"], b"ruvo: --block-size: 18446744073709551615: The size "
     b"of a block must be in the range [1, %d], or `auto', `max' or `none'\n"),
    (["--block-size=99999999999999999999"], b"ruvo: --block-size: 99999999999999999999: The size "
     b"of a block must be in the range [1, %d], or `auto', `max' or `none'\n"),
    (["--block-size=-1"], b"ruvo: --block-size: -1: Value is not a non-negative decimal integer\n"),
    (["--block-size=1MiX"], b"ruvo: --block-size: 1MiX: Invalid multiplier suffix\n"
                            b"ruvo: Valid suffixes are `KiB' (2^10), `MiB' (2^20), and `GiB' "
                            b"(2^30).\n"),
    (["--block-size=max"], b"ruvo: --block-size: blocks of this size need "),
    (["--block-size=1024GiB"], b"ruvo: --block-size: blocks of this size need "),
    (["--memlimit-mt=0%"], b"ruvo: --memlimit-mt: 0%: Value must be in the range [1, 100]\n"),
    (["--memlimit-mt=x"], b"ruvo: --memlimit-mt: x: Value is not a non-negative decimal integer\n"),
])
def test_block_size_refusals_before_any_file(tmp_path, args, message):
    (tmp_path / "f").write_bytes(b"data")
    for to_stdout in [[], ["-c"]]:
        out = ruvo(*args, *to_stdout, "f", cwd=tmp_path)
        assert out.returncode == 1
        assert out.stdout == b""
        assert out.stderr.startswith(message.replace(b"%d", b"%d" % BLOCK_SIZE_MAX)), out.stderr
        assert os.listdir(tmp_path) == ["f"]


# The largest block size liblzma's threaded encoder takes.
BLOCK_SIZE_MAX = 281462092398468


@pytest.mark.parametrize("variable", ["RUVO_DEFAULTS", "RUVO_OPT"])
def test_block_size_errors_name_the_variable(tmp_path, variable):
    out = ruvo("-c", input=b"x", env={variable: "--block-size=12Q"})
    assert out.returncode == 1
    assert out.stderr.startswith(b"ruvo: %s: --block-size: 12Q: Invalid multiplier suffix\n"
                                 % variable.encode())


@pytest.mark.parametrize("argv0,args,env,ok", [
    # From the environment the block size leaves the formats without blocks alone.
    ("ruvo", ["-Flzma"], {"RUVO_DEFAULTS": "--block-size=auto"}, True),
    ("ruvo", ["-Fraw", "--lzma2"], {"RUVO_OPT": "--block-size=64KiB"}, True),
    ("lzma", [], {"RUVO_DEFAULTS": "--block-size=auto"}, True),
    # Given on the command line, it is refused with them.
    ("ruvo", ["-Flzma", "--block-size=auto"], {}, False),
    ("lzma", ["--block-size=1MiB"], {"RUVO_DEFAULTS": "--block-size=none"}, False),
    # The last one wins: the command line's overrides the environment's.
    ("ruvo", ["-Flzma", "--block-size=auto"], {"RUVO_OPT": "--block-size=1MiB"}, False),
    ("lzma", ["--block-size=none"], {"RUVO_DEFAULTS": "--block-size=1MiB"}, True),
])
def test_block_size_from_the_environment(data, argv0, args, env, ok):
    part = data[:100_000]
    out = ruvo("-c", *args, input=part, env=env, argv0=argv0)
    if not ok:
        assert out.returncode == 1
        assert out.stderr == b"%s: --block-size works only with the .xz format\n" % argv0.encode()
        return
    assert out.returncode == 0, out.stderr
    plain = ruvo("-c", *args, input=part, argv0=argv0).stdout
    assert out.stdout == plain


def test_block_size_none_gives_one_block(data):
    part = data[:300_000]
    single = ruvo("-c", "-0", input=part).stdout
    out = ruvo("-c", "-0", "--block-size=none", input=part, env={"RUVO_DEFAULTS": "--block-size=64KiB"})
    assert out.returncode == 0 and out.stdout == single


@pytest.mark.parametrize("option", ["--block-size=64KiB", "--rsyncable"])
@pytest.mark.parametrize("mode", [["-dc"], ["-t"], ["-l"], ["-dc", "--format=raw", "--lzma2"]])
def test_block_size_is_ignored_where_nothing_is_compressed(tmp_path, mode, option):
    plain = b"ignored" * 100
    if "--format=raw" in mode:
        xz = lzma.compress(plain, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2}])
    else:
        xz = lzma.compress(plain)
    (tmp_path / "f.xz").write_bytes(xz)
    with_opt = ruvo(*mode, option, "f.xz", cwd=tmp_path)
    without = ruvo(*mode, "f.xz", cwd=tmp_path)
    assert with_opt.returncode == without.returncode == 0
    assert (with_opt.stdout, with_opt.stderr) == (without.stdout, without.stderr)


@pytest.mark.parametrize("prefix,same_as", [
    (["--b"], ["-9"]),
    (["--be"], ["-9"]),
    (["--bl=64KiB", "-0"], ["--block-size=64KiB", "-0"]),
    (["--memlimit-m=1GiB", "-0"], ["-0"]),
])
def test_long_option_prefixes(prefix, same_as):
    plain = b"prefix " * 2000
    got = ruvo("-c", *prefix, input=plain)
    want = ruvo("-c", *same_as, input=plain)
    assert got.returncode == want.returncode == 0, got.stderr
    assert got.stdout == want.stdout


def mem_needed(args, data):
    """The encoder's need in MiB, as -vv reports it."""
    err = ruvo("-c", "-vv", *args, input=data[:1000]).stderr.decode()
    return int(re.search(r"(\d+) MiB of memory is required", err).group(1))


def test_threads_give_way_to_the_compression_limit(data):
    chain = ["-0", "--block-size=64KiB"]
    one, four = mem_needed(["-T1", *chain], data), mem_needed(["-T4", *chain], data)
    assert four > one + 3
    limit = f"--memlimit-compress={one + 2}MiB"
    out = ruvo("-c", "-v", "-T4", limit, *chain, input=data)
    assert out.returncode == 0
    assert re.search(rb"^ruvo: Reduced the number of threads from 4 to [1-3] to not exceed "
                     rb"the memory usage limit of %d MiB$" % (one + 2), out.stderr, re.M)
    assert out.stdout == ruvo("-c", "-T1", *chain, input=data).stdout
    # Only a note: the same run without -v says nothing.
    quiet = ruvo("-c", "-T4", limit, *chain, input=data)
    assert quiet.returncode == 0 and quiet.stderr == b""

    debug = ruvo("-c", "-vv", "-T4", limit, *chain, input=b"x").stderr
    assert re.search(rb"^ruvo: Threads in use: [1-3]$", debug, re.M)


# The run's settled figures are said once, against the limit they were
# settled under; a file's own only where they differ; the cut by memory
# only where a file in fact gets fewer threads for it, once.
@pytest.mark.parametrize("files,reduced,own", [
    (["small"], False, "small: Threads in use: 1, one for each block"),
    (["big", "big"], True, None),
    (["small", "big"], True, "small: Threads in use: 1, one for each block"),
], ids=["small", "big-twice", "small-big"])
def test_threads_lines_say_what_is_true(tmp_path, data, files, reduced, own):
    (tmp_path / "small").write_bytes(data[:1600])
    (tmp_path / "big").write_bytes(data)
    one = mem_needed(["-T1", "-0", "--block-size=64KiB"], data)
    limit = f"--memlimit-mt={2 * one + 1}MiB"
    for verbosity in ["-v", "-vv"]:
        out = ruvo("-c", verbosity, "-T4", "-0", "--block-size=64KiB", limit, *files,
                   cwd=tmp_path)
        err = out.stderr.decode()
        assert out.returncode == 0
        assert "The limiter is disabled" not in err
        cuts = re.findall(r"^ruvo: Reduced the number of threads from (\d+) to 2 to not exceed "
                          r"the memory usage limit of %d MiB$" % (2 * one + 1), err, re.M)
        assert cuts == (["4"] if reduced else []), err
        if verbosity == "-vv":
            assert err.count("ruvo: Threads in use: 2\n") == 1, err
            assert re.search(r"^ruvo: \d+ MiB of memory is required\. The limit is %d MiB\.$"
                             % (2 * one + 1), err, re.M), err
            if own is not None:
                assert f"ruvo: {own}\n" in err, err


def test_one_thread_over_the_limit_adjusts_the_dictionary(data):
    chain = ["-T3", "--lzma2=preset=0,dict=8MiB", "--block-size=1MiB"]
    out = ruvo("-c", *chain, "--memlimit-compress=40MiB", input=data)
    assert out.returncode == 0
    assert re.fullmatch(rb"ruvo: Adjusted LZMA2 dictionary size from 8 MiB to [1-7] MiB to not "
                        rb"exceed the memory usage limit of 40 MiB\n", out.stderr), out.stderr
    assert lzma.decompress(out.stdout) == data
    refused = ruvo("-c", *chain, "--memlimit-compress=40MiB", "--no-adjust", input=data)
    assert refused.returncode == 1 and refused.stdout == b""
    assert refused.stderr.startswith(
        b"ruvo: Memory usage limit is too low for the given filter setup.\n")


def test_threads_line_only_with_block_size(data):
    plain = ruvo("-c", "-vv", "-T3", "-0", input=b"x").stderr
    assert b"Threads" not in plain
    assert plain == ruvo("-c", "-vv", "-T1", "-0", input=b"x").stderr
    threaded = ruvo("-c", "-vv", "-T3", "-0", "--block-size=auto", input=b"x").stderr
    assert re.search(rb"^ruvo: Threads in use: 3$", threaded, re.M)


def decode_all(args, xz, **kwargs):
    return {t: ruvo(*args, t, input=xz, **kwargs) for t in THREADS}


# The speed and the elapsed time of -v depend on the machine.
TIMING = re.compile(rb", [\d.]+ [KMG]iB/s|, \d+(:\d\d)+")


def same_results(results):
    first = results["-T1"]
    for t, r in results.items():
        assert (r.returncode, r.stdout, TIMING.sub(b"", r.stderr)) == (
            first.returncode, first.stdout, TIMING.sub(b"", first.stderr)), t
    return first


def corruptions(xz):
    fourth_start = 12 + sum(b["total_size"] for b in blocks(xz)[:4])
    return {
        "middle-block-data": flip(xz, len(xz) // 2),
        "block-header": flip(xz, fourth_start + 2),
        "block-check": flip(xz, fourth_start - 3),
        "index": flip(xz, len(xz) - 20),
        "truncated-half": xz[:len(xz) // 2],
        "truncated-in-index": xz[:len(xz) - 14],
        "truncated-first-header": xz[:14],
        "garbage-after": xz + b"\x01garbage",
        "padding-after": xz + b"\0" * 8,
        "bad-padding-after": xz + b"\0" * 5,
        "intact": xz,
    }


@pytest.mark.parametrize("args", [["-dc"], ["-t"], ["-dcv"], ["-dc", "-q"]])
def test_corrupt_multi_block_files_fail_alike(multi, args):
    data, xz = multi
    for name, bad in corruptions(xz).items():
        r = same_results(decode_all(args, bad))
        if name in ("intact", "padding-after"):
            assert r.returncode == 0 and (args == ["-t"] or r.stdout == data)
        else:
            assert r.returncode == 1, name
            if name.startswith("truncated"):
                assert data.startswith(r.stdout), name


@pytest.mark.parametrize("args", [["-tv"], ["-dcv"], ["--json", "-t"], ["--json", "-tv"]])
def test_named_files_report_one_threads_figures(tmp_path, multi, args):
    # A named file is decoded in threads at -v and under --json too: the
    # last -v line and bytes_read are those of one thread all the same.
    data, xz = multi
    for name, bad in corruptions(xz).items():
        (tmp_path / "f.xz").write_bytes(bad)
        r = same_results({t: ruvo(*args, t, "f.xz", cwd=tmp_path) for t in THREADS})
        assert r.returncode == (0 if name in ("intact", "padding-after") else 1), name


def test_named_corrupt_file_progress_lines_alike(tmp_path, multi):
    data, xz = multi
    (tmp_path / "bad.xz").write_bytes(flip(xz, len(xz) * 2 // 3))
    r = same_results({t: ruvo("-dcv", t, "bad.xz", cwd=tmp_path) for t in THREADS})
    assert r.returncode == 1
    assert re.match(rb"bad.xz: \d+\.\d %, ", r.stderr)


@pytest.fixture(scope="module")
def limit_files(data):
    part = data[:400_000]
    sized = lambda *a: ruvo("-c", "-T1", "--block-size=64KiB", *a, input=part).stdout
    unsized = lambda *a: ruvo("-c", *a, input=part).stdout
    small, big = "--lzma2=preset=0,dict=1MiB", "--lzma2=preset=0,dict=24MiB"
    return {
        "multi-big": sized(big),
        "small-then-big": b"".join([sized(small), sized(big)]),
        "unsized-big": unsized(big),
        "sized-then-unsized-big": b"".join([sized(small), unsized(big)]),
        "sized-unsized-sized-big": b"".join([sized(small), unsized(small), sized(big)]),
        "fits": b"".join([sized(small), sized(small)]),
    }


@pytest.mark.parametrize("args", [["-dc"], ["-tv"], ["--json", "-t"], ["-dc", "-M5MiB"],
                                  ["-t", "-M1000"], ["-dcv", "--memlimit-decompress=24MiB"]])
def test_named_mixed_files_alike(tmp_path, limit_files, data, args):
    # Named, each stream of such a file gets the decoder that suits it: a
    # stream of one block without sizes the plain one.
    part = data[:400_000]
    files = dict(limit_files)
    unsized = ruvo("-c", "-0", input=part).stdout
    sized = ruvo("-c", "-0", "-T1", "--block-size=64KiB", input=part).stdout
    files["unsized-then-sized"] = unsized + b"\0" * 8 + sized + ruvo("-c", input=b"").stdout
    files["sized-damaged-unsized"] = sized + flip(unsized, len(unsized) // 2)
    for name, xz in files.items():
        (tmp_path / "f.xz").write_bytes(xz)
        r = same_results({t: ruvo(*args, t, "f.xz", cwd=tmp_path) for t in THREADS})
        if args == ["-dc"] and "damaged" not in name:
            assert r.returncode == 0, (name, r.stderr)
            assert r.stdout == ruvo("-dc", "-T1", input=xz).stdout, name


@pytest.mark.parametrize("limit", ["-M5MiB", "-M1000", "--memlimit-decompress=24MiB"])
@pytest.mark.parametrize("name", ["multi-big", "small-then-big", "unsized-big",
                                  "sized-then-unsized-big", "sized-unsized-sized-big", "fits"])
@pytest.mark.parametrize("mode", ["-dc", "-t"])
def test_memory_limit_messages_alike(limit_files, name, limit, mode):
    r = same_results(decode_all([mode, limit], limit_files[name]))
    if name == "fits" and limit != "-M1000":
        assert r.returncode == 0
    else:
        assert r.returncode == 1
        assert re.search(rb"^ruvo: \(stdin\): Memory usage limit reached\nruvo: \d+ MiB of "
                         rb"memory is required\. The limit is ", r.stderr, re.M), r.stderr


def test_memlimit_mt_only_lowers_threads(multi):
    data, xz = multi
    for limit in ["--memlimit-mt=1", "--memlimit-mt=0", "--memlimit-mt=50%"]:
        r = ruvo("-dc", "-T4", limit, input=xz)
        assert (r.returncode, r.stdout, r.stderr) == (0, data, b"")


def test_decompress_multi_block_files_of_other_makers(data):
    made = {}
    if shutil.which("7zz"):
        made["7zz"] = seven_zip_xz(data, "-mmt4", "-mx1")
    made["python"] = lzma.compress(data)
    for name, xz in made.items():
        r = same_results(decode_all(["-dc"], xz))
        assert r.returncode == 0 and r.stdout == data, name


# Signals while the workers run: the destination goes, the source stays,
# the process dies of the signal.
@pytest.fixture(scope="module")
def slow_data():
    return os.urandom(12 << 20)


@pytest.fixture(scope="module")
def big_multi():
    rng = random.Random(5)
    words = [rng.randbytes(rng.randint(1, 5)).hex().encode() for _ in range(20000)]
    data = b" ".join(rng.choices(words, k=9_000_000))
    return data, ruvo("-c", "-T0", "-1", "--block-size=1MiB", input=data).stdout


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["INT", "TERM"])
@pytest.mark.parametrize("mode", ["compress", "decompress"])
def test_terminating_signal_during_threaded_run(tmp_path, slow_data, big_multi, sig, mode):
    if mode == "compress":
        src, dest, content, args = "big", "big.xz", slow_data, ["-6", "--block-size=1MiB"]
    else:
        src, dest, content, args = "big.xz", "big", big_multi[1], ["-d"]
    (tmp_path / src).write_bytes(content)
    with Ruvo("-T2", *args, src, cwd=tmp_path) as p:
        wait_for(lambda: (tmp_path / dest).exists() or not p.running(), "the destination")
        assert p.kill(signal.SIGSTOP), "ruvo ended too soon"
        p.kill(sig)
        p.kill(signal.SIGCONT)
        assert p.wait() == -sig
    assert p.err == b""
    assert os.listdir(tmp_path) == [src]
    assert (tmp_path / src).read_bytes() == content


@pytest.mark.parametrize("mode", ["compress", "decompress"])
def test_progress_requests_during_threaded_run(tmp_path, slow_data, big_multi, mode):
    if mode == "compress":
        src, content, expected, args = "big", slow_data, None, ["-6", "--block-size=1MiB"]
    else:
        src, content, expected, args = "big.xz", big_multi[1], big_multi[0], ["-d"]
    (tmp_path / src).write_bytes(content)
    with Ruvo("-c", "-T2", *args, src, cwd=tmp_path) as p:
        p.wait_for_progress_handler()
        wait_for(lambda: len(p.out) > 0 or not p.running(), "output")
        asked = 0
        while p.running() and asked < 3:
            p.kill(signal.SIGUSR1)
            asked += 1
            wait_for(lambda: p.err.count(b"\n") >= asked or not p.running(), "a progress line")
        assert p.wait() == 0
    lines = bytes(p.err).split(b"\n")[:-1]
    assert len(lines) >= 1
    total = len(content) if mode == "compress" else len(expected)
    for line in lines:
        m = re.fullmatch(rb"\r [^\r]+\r|%s \(1/1\)" % re.escape(src.encode()), line)
        assert m, line
    if expected is not None:
        assert bytes(p.out) == expected
    else:
        assert lzma.decompress(bytes(p.out)) == content
    assert total > 0


@pytest.mark.parametrize("mode", ["compress", "decompress"])
def test_signal_while_a_threaded_run_waits_for_input(tmp_path, data, mode):
    os.mkfifo(tmp_path / "fifo")
    if mode == "compress":
        args, feed = ["-c", "-0", "--block-size=64KiB"], data
    else:
        args, feed = ["-dc"], ruvo("-c", "-0", "--block-size=64KiB", input=data).stdout
    with Ruvo("-T2", *args, "fifo", cwd=tmp_path) as p:
        fd = open_fifo_writer(tmp_path / "fifo", p)
        try:
            os.write(fd, feed[:len(feed) // 2])
            if mode == "decompress":
                wait_for(lambda: len(p.out) > 0, "decompressed output")
            p.wait_until_asleep()
            p.kill(signal.SIGINT)
            assert p.wait() == -signal.SIGINT
        finally:
            os.close(fd)
    assert p.err == b""
    if mode == "decompress":
        assert data.startswith(bytes(p.out))
    assert os.listdir(tmp_path) == ["fifo"]


@pytest.mark.parametrize("mode", ["compress", "decompress"])
def test_worker_threads_never_take_the_signals(tmp_path, slow_data, big_multi, mode):
    os.mkfifo(tmp_path / "fifo")
    if mode == "compress":
        args, feed = ["-c", "-6", "--block-size=1MiB"], slow_data
    else:
        args, feed = ["-dc"], big_multi[1]
    with Ruvo("-T3", *args, "fifo", cwd=tmp_path) as p:
        fd = open_fifo_writer(tmp_path / "fifo", p)
        try:
            # Half the input keeps the workers busy or waiting, never gone.
            os.write(fd, feed[:len(feed) // 2])

            def workers():
                return [t for t in os.listdir(f"/proc/{p.pid}/task") if int(t) != p.pid]
            wait_for(lambda: len(workers()) >= 2, "the worker threads")
            hooked = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE,
                      signal.SIGXCPU, signal.SIGXFSZ, signal.SIGALRM, signal.SIGUSR1}
            for tid in workers():
                with open(f"/proc/{p.pid}/task/{tid}/status") as f:
                    mask = int(next(l for l in f if l.startswith("SigBlk:")).split()[1], 16)
                assert all(mask >> (s - 1) & 1 for s in hooked), tid
            p.kill(signal.SIGKILL)
        finally:
            os.close(fd)


@pytest.mark.parametrize("threads,want", [([], 1), (["-T0"], 1), (["-T2"], 2)])
def test_automatic_threads_follow_the_affinity_mask(data, threads, want):
    # As under taskset -c 0; an explicit -T stays as given.
    out = ruvo("-c", "-vv", "-0", "--block-size=64KiB", *threads, input=data[:300_000],
               preexec_fn=lambda: os.sched_setaffinity(0, {0}))
    assert out.returncode == 0, out.stderr
    assert re.search(rb"^ruvo: Threads in use: %d$" % want, out.stderr, re.M), out.stderr


@pytest.mark.parametrize("limits,want_limit", [
    (["--memlimit-mt=200MiB"], 200),
    (["--memlimit-mt=200MiB", "-M", "300MiB"], 200),
    (["--memlimit-mt=300MiB", "-M", "200MiB"], 200),
])
def test_compression_threads_fit_the_soft_limit_too(data, limits, want_limit):
    # The threads give way, never the dictionary: the bytes stay those of -T1.
    part = data[:200_000]
    out = ruvo("-c", "-v", "-6", "--block-size=auto", "-T4", *limits, input=part)
    assert out.returncode == 0, out.stderr
    assert (b"ruvo: Reduced the number of threads from 4 to 1 to not exceed the memory usage "
            b"limit of %d MiB\n" % want_limit) in out.stderr
    assert b"Adjusted" not in out.stderr
    assert out.stdout == ruvo("-c", "-6", "--block-size=auto", "-T1", input=part).stdout


@pytest.mark.parametrize("size,want", [(1_000, 1), (150_000, 3), (300_000, 4)])
def test_a_file_gets_no_more_threads_than_blocks(tmp_path, data, size, want):
    (tmp_path / "f").write_bytes(data[:size])
    out = ruvo("-c", "-vv", "-0", "-T4", "--block-size=64KiB", "f", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert re.search(rb"^ruvo: Threads in use: 4$", out.stderr, re.M)
    told = re.search(rb"^ruvo: f: Threads in use: (\d+), one for each block\n"
                     rb"ruvo: (\d+) MiB of memory is required", out.stderr, re.M)
    assert (int(told.group(1)) if told else 4) == want
    if told:
        # The figure of the threads in use, below that of the four.
        every = re.search(rb"^ruvo: (\d+) MiB of memory is required", out.stderr, re.M)
        assert int(told.group(2)) < int(every.group(1))
    assert out.stdout == ruvo("-c", "-0", "-T1", "--block-size=64KiB", input=data[:size]).stdout
