"""--range: exactly the bytes [START, END) of what -dc writes, from the blocks
that hold them where the index reads, and from the start everywhere else."""

import json
import lzma
from pathlib import Path
import shutil
import subprocess

import jsonschema
import pytest

import xzbuild as x
from conftest import clean_env, flip, program, ruvo, seven_zip_xz, word_text

KiB = 1 << 10


@pytest.fixture(scope="module")
def data():
    return word_text(26, 9, 2000, 60_000, 400_000)


RAW_CHAIN = ["--delta=dist=2", "--lzma2=preset=0,dict=64KiB"]


@pytest.fixture(scope="module")
def files(data):
    """name: (file bytes, the data it holds, extra arguments)"""
    blocks = ruvo("-c", "-0", "-T1", "--block-size=32KiB", input=data).stdout
    half = len(data) // 2
    first = ruvo("-c", "-0", "--block-size=16KiB", input=data[:half]).stdout
    second = ruvo("-c", "-0", "--block-size=40KiB", input=data[half:]).stdout
    empty = ruvo("-c", input=b"").stdout
    raw = ruvo("-c", "-Fraw", *RAW_CHAIN, input=data).stdout
    made = {}
    if shutil.which("7zz"):
        # 7-Zip's blocks of 64 KiB, with CRC32.
        made["7zz"] = (seven_zip_xz(data, "-mx=1", "-ms=64k", "-mmt2"), data, [])
    if shutil.which("pixz"):
        # pixz's blocks of a quarter of the -0 dictionary.
        made["pixz"] = (subprocess.run(["pixz", "-0", "-f", "0.25", "-p", "2"], input=data,
                                       capture_output=True, check=True).stdout, data, [])
    return made | {
        "single": (lzma.compress(data), data, []),
        "blocks": (blocks, data, []),
        "streams-padding": (first + b"\0" * 8 + second, data, []),
        "empty-stream-between": (first + empty + second + b"\0" * 4, data, []),
        "lzma": (lzma.compress(data, format=lzma.FORMAT_ALONE), data, []),
        "raw": (raw, data, ["-Fraw", *RAW_CHAIN]),
    }


RANGES = [("0-1", 0, 1), ("0+100", 0, 100), ("5000-6000", 5000, 6000),
          ("32000-33000", 32000, 33000), ("199990-200010", 199990, 200010),
          ("399999-", 399999, None), ("399000-500000", 399000, None),
          ("500000-600000", 500000, None), ("7-7", 7, 7), ("0-", 0, None),
          ("1KiB+1KiB", KiB, 2 * KiB), ("399000-max", 399000, None)]


@pytest.mark.parametrize("wanted,start,end", RANGES, ids=[r[0] for r in RANGES])
@pytest.mark.parametrize("name", ["single", "blocks", "streams-padding", "empty-stream-between",
                                  "lzma", "raw", "7zz", "pixz"])
def test_range_is_a_slice_of_the_data(tmp_path, files, name, wanted, start, end):
    if name not in files:
        pytest.skip(f"{name} is not installed")
    xz, data, extra = files[name]
    (tmp_path / "f").write_bytes(xz)
    want = data[start:end]
    named = ruvo("-dc", *extra, f"--range={wanted}", "f", cwd=tmp_path)
    assert (named.returncode, named.stderr) == (0, b"")
    assert named.stdout == want
    piped = ruvo("-dc", *extra, f"--range={wanted}", input=xz)
    assert (piped.returncode, piped.stdout) == (0, want)
    tested = ruvo("-t", *extra, f"--range={wanted}", "f", cwd=tmp_path)
    assert (tested.returncode, tested.stdout, tested.stderr) == (0, b"", b"")


def test_a_copy_is_cut_too(tmp_path):
    # -dcf copies what is not compressed; the range is of that copy.
    (tmp_path / "plain").write_bytes(b"hello world, plain text\n")
    for wanted, want in [("6-11", b"world"), ("6-", b"world, plain text\n"), ("90-", b"")]:
        out = ruvo("-dcf", f"--range={wanted}", "plain", cwd=tmp_path)
        assert (out.returncode, out.stdout, out.stderr) == (0, want, b"")


def test_several_files_give_their_ranges_in_turn(tmp_path, files):
    for name in ["blocks", "lzma"]:
        (tmp_path / name).write_bytes(files[name][0])
    data = files["blocks"][1]
    out = ruvo("-dc", "--range=10-20", "blocks", "lzma", cwd=tmp_path)
    assert (out.returncode, out.stdout) == (0, data[10:20] * 2)


def test_damage_outside_the_range_is_never_read(tmp_path, files):
    xz, data, _ = files["blocks"]
    rows = block_rows(tmp_path, xz)
    # Every block but the one that holds the range has a broken byte.
    keep = next(r for r in rows if r["uncompressed_offset"] <= 100_000 < r["uncompressed_offset"]
                + r["uncompressed_size"])
    bad = xz
    for r in rows:
        if r is not keep:
            bad = flip(bad, r["compressed_offset"] + r["header_size"] + 5)
    (tmp_path / "bad.xz").write_bytes(bad)
    out = ruvo("-dc", "--range=100000+100", "bad.xz", cwd=tmp_path)
    assert (out.returncode, out.stdout, out.stderr) == (0, data[100_000:100_100], b"")
    tested = ruvo("--json", "-t", "--range=100000+100", "bad.xz", cwd=tmp_path)
    entry = json.loads(tested.stdout)["files"][0]
    assert entry["ok"] is True
    # Only the structure and the one block were read.
    assert entry["bytes_read"] <= keep["total_size"]


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_only_the_blocks_of_the_range_are_read(tmp_path, files):
    # Seen from outside: every read the program makes of the file.
    xz, data, _ = files["blocks"]
    (tmp_path / "f.xz").write_bytes(xz)
    rows = block_rows(tmp_path, xz)
    keep = next(r for r in rows if r["uncompressed_offset"] <= 100_000 < r["uncompressed_offset"]
                + r["uncompressed_size"])
    log = tmp_path / "trace"
    env = clean_env()
    # LeakSanitizer cannot work under ptrace (make check-sanitize).
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    out = subprocess.run(["strace", "-f", "-e", "trace=read,pread64", "-o", str(log),
                          str(program("ruvo")), "-dc", "--range=100000+100", "f.xz"],
                         cwd=tmp_path, env=env, capture_output=True)
    assert (out.returncode, out.stdout) == (0, data[100_000:100_100])
    read = 0
    for line in log.read_text().splitlines():
        # pid pread64(fd, "...", size, offset) = got
        if "pread64(" in line and line.rsplit("= ", 1)[-1].isdigit():
            read += int(line.rsplit("= ", 1)[-1])
    # The block, its header read on its own, and the structure at the end.
    assert read <= keep["total_size"] + 1024 + 4096, read
    assert read < len(xz) // 4


# Whichever ways through the file look at its index (the range, the choice
# of decoder), it is read once: from the footer counted back, one read at
# its offset. A damaged index is read once too, then the file is decoded
# from its start.
@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
@pytest.mark.parametrize("args", [["-dc"], ["-t"], ["-dc", "--range=100000+100"],
                                  ["-t", "--range=0-"], ["-dc", "-T1", "--range=0+10"]],
                         ids=["dc", "t", "range", "t-range", "T1-range"])
@pytest.mark.parametrize("index", ["intact", "damaged"])
def test_the_index_is_read_once(tmp_path, files, args, index):
    xz, _, _ = files["blocks"]
    backward = (int.from_bytes(xz[-8:-4], "little") + 1) * 4
    index_at = len(xz) - 12 - backward
    if index == "damaged":
        xz = flip(xz, index_at + 2)
    (tmp_path / "f.xz").write_bytes(xz)
    log = tmp_path / "trace"
    env = clean_env()
    # LeakSanitizer cannot work under ptrace (make check-sanitize).
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    subprocess.run(["strace", "-f", "-e", "trace=pread64", "-o", str(log),
                    str(program("ruvo")), *args, "f.xz"], cwd=tmp_path, env=env,
                   capture_output=True, check=False)
    # pid pread64(fd, "...", size, offset) = got
    at_index = [line for line in log.read_text().splitlines()
                if "pread64(" in line and line.split(")")[0].endswith(f", {index_at}")]
    assert len(at_index) == 1, at_index


# Many blocks of a range go through the threads, unless -T1 or a memory
# limit asks for one thread; the result is the same.
@pytest.mark.parametrize("threads", [[], ["-T1"], ["-T3"], ["-M", "100MiB"]],
                         ids=["default", "T1", "T3", "limit"])
@pytest.mark.parametrize("where", [0.5, 0.9, 0.02], ids=["middle", "late", "early"])
def test_damage_inside_the_range_fails_as_plain_decoding(tmp_path, files, threads, where):
    xz, data, _ = files["blocks"]
    bad = flip(xz, int(len(xz) * where))
    (tmp_path / "bad.xz").write_bytes(bad)
    plain = ruvo("-dc", "-T1", "bad.xz", cwd=tmp_path)
    assert plain.returncode == 1
    # The damaged block, of 32 KiB of output like the others.
    hit = len(plain.stdout) // (32 * KiB) * (32 * KiB)
    for wanted, start, end in [("0-", 0, None), ("100000-", 100_000, None),
                             ("20000-300000", 20_000, 300_000)]:
        out = ruvo("-dc", *threads, f"--range={wanted}", "bad.xz", cwd=tmp_path)
        if start < hit + 32 * KiB and (end is None or end > hit):
            assert (out.returncode, out.stderr) == (plain.returncode, plain.stderr), wanted
            assert out.stdout == plain.stdout[start:end], wanted
        else:
            assert (out.returncode, out.stdout, out.stderr) == (0, data[start:end], b""), wanted


@pytest.mark.parametrize("threads", [[], ["-T1"]], ids=["default", "T1"])
def test_an_index_made_to_lie_is_caught_by_a_test(tmp_path, threads):
    # The index says the first block holds 100 bytes more than it does,
    # its CRC32 computed anew: a range placed by it moves without an error,
    # as the manual says; -t, which checks every block against the index,
    # finds the lie.
    parts = [bytes([65 + i]) * 5000 for i in range(4)]
    encoded = [x.Block(p).encode(4) for p in parts]
    records = [(unpadded, len(p)) for (_, unpadded), p in zip(encoded, parts)]
    records[0] = (records[0][0], 5100)
    lying = x.stream(blocks_bytes=b"".join(e for e, _ in encoded), records=records)
    (tmp_path / "f.xz").write_bytes(lying)
    out = ruvo("-dc", *threads, "--range=5100+5", "f.xz", cwd=tmp_path)
    assert (out.returncode, out.stdout) == (0, b"BBBBB")
    tested = ruvo("-t", *threads, "f.xz", cwd=tmp_path)
    assert (tested.returncode, tested.stderr) == (1, b"ruvo: f.xz: Compressed data is corrupt\n")


def block_rows(tmp_path, xz):
    (tmp_path / "list.xz").write_bytes(xz)
    out = ruvo("--json", "-l", "list.xz", cwd=tmp_path)
    return json.loads(out.stdout)["files"][0]["blocks"]


SCHEMA = json.loads((Path(__file__).resolve().parents[2] / "doc/ruvo-json.schema.json")
                    .read_text())


@pytest.mark.parametrize("wanted,want", [("10-20", {"start": 10, "end": 20}),
                                       ("1KiB-", {"start": 1024, "end": None}),
                                       ("5+5", {"start": 5, "end": 10}),
                                       ("5+max", {"start": 5, "end": None})])
def test_json_entries_carry_the_range(tmp_path, files, wanted, want):
    (tmp_path / "f").write_bytes(files["blocks"][0])
    out = ruvo("--json", "-t", f"--range={wanted}", "f", cwd=tmp_path)
    doc = json.loads(out.stdout)
    jsonschema.validate(doc, SCHEMA, cls=jsonschema.Draft202012Validator)
    assert doc["files"][0]["range"] == want
    assert "range" not in json.loads(ruvo("--json", "-t", "f", cwd=tmp_path).stdout)["files"][0]


def test_verbose_says_how_much_came_out(tmp_path, files):
    (tmp_path / "f").write_bytes(files["blocks"][0])
    out = ruvo("-dcv", "--range=399000-", "f", cwd=tmp_path)
    assert out.returncode == 0
    assert out.stderr.endswith(b"ruvo: f: 1000 bytes of the range\n")


@pytest.mark.parametrize("args,message", [
    (["--range=5"], b"ruvo: --range: 5: A range is START-END, START+LENGTH or START-\n"),
    (["--range=-5"], b"ruvo: --range: -5: A range is START-END, START+LENGTH or START-\n"),
    (["--range=1-x"], b"ruvo: --range: x: Value is not a non-negative decimal integer\n"),
    (["--range=1+"], b"ruvo: --range: 1+: A range is START-END, START+LENGTH or START-\n"),
    (["--range=x-5"], b"ruvo: --range: x: Value is not a non-negative decimal integer\n"),
    (["--range=9-5"], b"ruvo: --range: 9-5: The end of the range lies before its start\n"),
    # max is an end or a length, never a start.
    (["--range=max-"], b"ruvo: --range: max-: `max' can be the end or the length of a range, "
                       b"not its start\n"),
    (["--range=max+1"], b"ruvo: --range: max+1: `max' can be the end or the length of a range, "
                        b"not its start\n"),
    (["--range=max"], b"ruvo: --range: max: A range is START-END, START+LENGTH or START-\n"),
    # Offsets past 64 bits, written out, with a suffix, or as a sum.
    *[([f"--range={r}"], b"ruvo: --range: %s: The start and the end of the range must lie in "
                         b"[0, 18446744073709551615]\n" % r.encode())
      for r in ["18446744073709551616-", "0-18446744073709551616", "17179869184GiB+0",
                "0+99999999999999999999", "1+18446744073709551615",
                "9223372036854775808+9223372036854775808"]],
    (["-dc", "--range=1Q-4"], b"ruvo: --range: 1Q: Invalid multiplier suffix\n"),
    (["-d", "--range=1-2"], b"ruvo: --range writes a part of the data: use it with --stdout (-c)\n"),
    (["-z", "--range=1-2"], b"ruvo: --range works only when decompressing or testing\n"),
    (["-l", "--range=1-2"], b"ruvo: --range works only when decompressing or testing\n"),
    (["-t", "--salvage", "--range=1-2"], b"ruvo: --range cannot be used with --salvage\n"),
])
def test_range_refusals_before_any_file(tmp_path, args, message):
    (tmp_path / "f.xz").write_bytes(lzma.compress(b"data"))
    out = ruvo(*args, "f.xz", cwd=tmp_path)
    assert out.returncode == 1
    assert out.stderr.startswith(message), out.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f.xz"]


def test_short_prefixes_keep_their_meaning():
    # --r was --robot before --range came; --ra is --range.
    assert ruvo("--r", "-l", input=b"").stderr == ruvo("--robot", "-l", input=b"").stderr
    out = ruvo("-dc", "--ra=1-3", input=lzma.compress(b"abcdef"))
    assert (out.returncode, out.stdout) == (0, b"bc")


def lying_index(xz, change):
    """xz, a single stream, with its index records changed by change(records)
    and the index's CRC32 made to hold again; the lengths stay the same."""
    backward = (int.from_bytes(xz[-8:-4], "little") + 1) * 4
    at = len(xz) - 12 - backward
    count, pos = x.read_vli(xz, at + 1)
    records = []
    for _ in range(count):
        unpadded, pos = x.read_vli(xz, pos)
        uncompressed, pos = x.read_vli(xz, pos)
        records.append([unpadded, uncompressed])
    change(records)
    index = x.index(records)
    assert len(index) == backward
    return xz[:at] + index + xz[at + backward:]


def lie_uncompressed(records):
    records[1][1] += 100
    records[2][1] -= 100


def lie_unpadded(records):
    records[1][0] += 4
    records[2][0] -= 4


# liblzma checks an index against the blocks at the end of a stream, which
# a range does not reach: each block's header is held against the index
# before it is decoded, in threads as in one thread, so that every -T gives
# one thread's outcome, the output before the failed block included.
@pytest.mark.parametrize("lie", [lie_uncompressed, lie_unpadded], ids=["uncompressed", "unpadded"])
@pytest.mark.parametrize("args", [["-dc", "--range=20000-80000"], ["-dc", "--range=0-"],
                                  ["-t", "--range=0-"], ["--json", "-t", "--range=0-"]],
                         ids=["dc-middle", "dc-all", "t", "json"])
def test_an_index_that_lies_fails_alike_at_every_thread_count(tmp_path, data, args, lie):
    base = ruvo("-c", "--block-size=20000", "-T1", input=data).stdout
    (tmp_path / "lie.xz").write_bytes(lying_index(base, lie))
    one = ruvo(*args, "-T1", "lie.xz", cwd=tmp_path)
    assert one.returncode == 1
    for threads in ["-T0", "-T4", "-T2"]:
        got = ruvo(*args, threads, "lie.xz", cwd=tmp_path)
        assert (got.returncode, got.stdout, got.stderr) == (one.returncode, one.stdout,
                                                            one.stderr), threads
    assert ruvo("-t", "lie.xz", cwd=tmp_path).returncode == 1


# What a range writes is what lies in it, wherever it comes from; the last
# line of -v tells what the blocks read decoded to, a true ratio.
@pytest.mark.parametrize("name", ["blocks", "lzma", "single"])
def test_counts_of_a_range(tmp_path, files, name):
    xz, _, _ = files[name]
    (tmp_path / "f").write_bytes(xz)
    for where in [{"cwd": tmp_path}, {"input": xz}]:
        args = ["f"] if "cwd" in where else []
        out = ruvo("--json", "-t", "--range=100000+10", *args, **where)
        entry = json.loads(out.stdout)["files"][0]
        assert (out.returncode, entry["ok"], entry["bytes_written"]) == (0, True, 10), where
    verbose = ruvo("-dcv", "--range=0+5", "f", cwd=tmp_path)
    line = verbose.stderr.decode().splitlines()[-2]
    assert "/ 5 B" not in line and " > " not in line, line
    if name == "blocks":
        assert "/ 32.0 KiB = 0." in line, line


# .xz decoded from its start (standard input, a file whose index does not
# read) ends with the block that holds the end of the range, its check
# verified: nothing after it is read, damage there included.
@pytest.mark.parametrize("name", ["blocks", "streams-padding", "7zz", "pixz"])
def test_a_range_from_the_start_ends_with_its_block(tmp_path, files, name):
    if name not in files:
        pytest.skip(f"{name} is not installed")
    xz, data, _ = files[name]
    rows = block_rows(tmp_path, xz)
    if any(r["uncompressed_size"] is None for r in rows) or len(rows) < 3:
        pytest.skip("the blocks do not tell their sizes")
    cut = rows[1]
    end = cut["compressed_offset"] + cut["total_size"]
    wanted = f"{cut['uncompressed_offset'] + 5}+10"
    start = cut["uncompressed_offset"] + 5
    # Whatever follows the block is never looked at.
    spoilt = xz[:end] + bytes(len(xz) - end)
    (tmp_path / "f.xz").write_bytes(spoilt)
    for where in [{"input": spoilt}, {"cwd": tmp_path}]:
        args = ["f.xz"] if "cwd" in where else []
        out = ruvo("-dc", f"--range={wanted}", *args, **where)
        assert (out.returncode, out.stdout, out.stderr) == (0, data[start:start + 10], b"")
        tested = ruvo("--json", "-t", f"--range={wanted}", *args, **where)
        entry = json.loads(tested.stdout)["files"][0]
        assert (entry["ok"], entry["bytes_read"], entry["bytes_written"]) == (True, end, 10)
    # A range that reaches the spoilt part meets it.
    assert ruvo("-dc", f"--range={start}-", input=spoilt).returncode == 1


def test_a_range_from_the_start_checks_its_last_block(tmp_path, files):
    xz, data, _ = files["blocks"]
    rows = block_rows(tmp_path, xz)
    # The check of block 1, after all its output.
    check_at = rows[1]["compressed_offset"] + rows[1]["total_size"] - 2
    bad = flip(xz, check_at)
    out = ruvo("-dc", f"--range=0+{rows[1]['uncompressed_offset'] + 1}", input=bad)
    assert out.returncode == 1 and b"Compressed data is corrupt" in out.stderr
