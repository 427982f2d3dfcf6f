"""--rsyncable: blocks cut where the content says, the same bytes at any -T
and in every run, readable by every .xz decoder, and an edit that changes
only the blocks around it."""

import lzma
import os
import random
import re
import shutil
import subprocess

import pytest

from conftest import blocks, ruvo, word_text

THREADS = ["-T1", "-T2", "-T0"]
KiB = 1 << 10
MiB = 1 << 20


@pytest.fixture(scope="module")
def data():
    return word_text(27, 12, 5000, 300_000, 2_500_000)


def sizes_hold(found, least, greatest):
    inner = [b["uncompressed_size"] for b in found[:-1]]
    return (all(least <= size <= greatest for size in inner)
            and found[-1]["uncompressed_size"] <= greatest)


@pytest.mark.parametrize("chain,greatest", [
    (["-0"], MiB),                                  # three times the 256 KiB dictionary
    (["-1", "--block-size=256KiB"], 256 * KiB),
    (["-0", "-e", "--check=sha256", "--block-size=128KiB"], 128 * KiB),
    (["--x86", "--lzma2=preset=0", "--check=crc32", "--block-size=300000"], 300000),
    (["--delta=dist=4", "--lzma2=preset=1,dict=64KiB", "--check=none"], MiB),
], ids=["preset0", "preset1", "extreme-sha256", "x86-crc32", "delta-nocheck"])
def test_same_bytes_at_any_threads_and_in_every_run(data, chain, greatest):
    outs = [ruvo("-c", t, "--rsyncable", *chain, input=data) for t in THREADS + ["-T2"]]
    for out in outs:
        assert out.returncode == 0 and out.stderr == b"", out.stderr
    xz = outs[0].stdout
    assert all(out.stdout == xz for out in outs)
    assert lzma.decompress(xz) == data

    found = blocks(xz)
    assert len(found) > 1
    assert sizes_hold(found, greatest // 8, greatest)
    # Every header records both sizes: the threaded decoder and --range can use them.
    assert all(b["size_flags"] == "cu" for b in found)
    # Cut by the content, not every so many bytes.
    assert len({b["uncompressed_size"] for b in found[:-1]}) > 1


def test_other_decoders_read_it(tmp_path, data):
    xz = ruvo("-c", "-T0", "-1", "--rsyncable", "--block-size=256KiB", input=data).stdout
    (tmp_path / "f.xz").write_bytes(xz)
    assert lzma.decompress(xz) == data
    assert ruvo("-dc", "-T0", "f.xz", cwd=tmp_path).stdout == data
    part = ruvo("-dc", "--range=1000000+300000", "f.xz", cwd=tmp_path)
    assert part.returncode == 0 and part.stdout == data[1_000_000:1_300_000]
    if shutil.which("7zz"):
        seven = subprocess.run(["7zz", "x", "-so", "f.xz"], cwd=tmp_path, capture_output=True)
        assert seven.returncode == 0 and seven.stdout == data
    if shutil.which("pixz"):
        pixz = subprocess.run(["pixz", "-d"], input=xz, capture_output=True)
        assert pixz.returncode == 0 and pixz.stdout == data


@pytest.mark.parametrize("edit", ["insert near the start", "change in the middle",
                                  "delete near the end"])
def test_an_edit_changes_only_the_blocks_around_it(data, edit):
    if edit == "insert near the start":
        edited = data[:100] + b"!" + data[100:]
    elif edit == "change in the middle":
        mid = len(data) // 2
        edited = data[:mid] + b"!" + data[mid + 1:]
    else:
        edited = data[:-200_000] + data[-199_990:]
    args = ["-c", "-0", "--rsyncable", "--block-size=128KiB"]
    old = blocks(ruvo(*args, input=data).stdout)
    new = blocks(ruvo(*args, input=edited).stdout)
    # Blocks are told apart by their check and size, in order.
    old_keys = [(b["uncompressed_size"], b["check_value"]) for b in old]
    new_keys = [(b["uncompressed_size"], b["check_value"]) for b in new]
    kept = set(old_keys)
    changed = [key for key in new_keys if key not in kept]
    assert len(new) > 15
    assert 1 <= len(changed) <= 2, (edit, len(changed), len(new))
    # Those before the edit and those after it are the old ones, in order.
    first = new_keys.index(changed[0])
    assert new_keys[:first] == old_keys[:first]
    after = new_keys[new_keys.index(changed[-1]) + 1:]
    assert after == old_keys[len(old_keys) - len(after):]


@pytest.mark.parametrize("kind", ["random", "zeros", "text"])
def test_least_and_greatest_sizes_hold(data, kind):
    n = 3 * MiB
    plain = {"random": random.Random(5).randbytes(n), "zeros": bytes(n),
             "text": (data * 2)[:n]}[kind]
    xz = ruvo("-c", "-0", "-T2", "--rsyncable", "--block-size=64KiB", input=plain).stdout
    assert lzma.decompress(xz) == plain
    found = blocks(xz)
    assert sizes_hold(found, 8 * KiB, 64 * KiB)
    if kind == "zeros":
        # No boundary of their own: cut at the greatest size.
        assert [b["uncompressed_size"] for b in found] == [64 * KiB] * (n // (64 * KiB))


def test_empty_and_tiny_input():
    for plain in [b"", b"x", bytes(64 * KiB)]:
        out = ruvo("-c", "--rsyncable", "--block-size=64KiB", input=plain)
        assert out.returncode == 0 and lzma.decompress(out.stdout) == plain
        # No empty block after the last boundary.
        assert len(blocks(out.stdout)) == (1 if plain else 0)


@pytest.mark.parametrize("argv0,args,env,ok", [
    ("ruvo", ["-Flzma", "--rsyncable"], {}, False),
    ("ruvo", ["-Fraw", "--lzma2", "--rsyncable"], {}, False),
    ("lzma", ["--rsyncable"], {}, False),
    # From the environment it leaves the formats without blocks alone.
    ("ruvo", ["-Flzma"], {"RUVO_DEFAULTS": "--rsyncable"}, True),
    ("ruvo", ["-Fraw", "--lzma2"], {"RUVO_OPT": "--rsyncable"}, True),
    ("lzma", [], {"RUVO_DEFAULTS": "--rsyncable --block-size=1MiB"}, True),
])
def test_formats_and_environment(tmp_path, data, argv0, args, env, ok):
    part = data[:100_000]
    (tmp_path / "f").write_bytes(part)
    out = ruvo("-c", *args, "f", env=env, argv0=argv0, cwd=tmp_path)
    if not ok:
        assert (out.returncode, out.stdout) == (1, b"")
        assert out.stderr == b"%s: --rsyncable works only with the .xz format\n" % argv0.encode()
        return
    assert out.returncode == 0, out.stderr
    assert out.stdout == ruvo("-c", *args, "f", argv0=argv0, cwd=tmp_path).stdout


def rsyncable(*args, data):
    return ruvo("-c", "-0", "--rsyncable", *args, input=data)


# What each option does beside --rsyncable, as the same output as another
# command line or as a property of its own.
COMBINATIONS = [
    # The greatest block size: auto is the default, the last --block-size wins.
    ("block-size auto", ["--block-size=auto"], ["-0", "--rsyncable"]),
    ("block-size last", ["--block-size=64KiB", "--block-size=256KiB"],
     ["-0", "--rsyncable", "--block-size=256KiB"]),
    ("block-size before", ["--block-size=256KiB"], ["-0", "--block-size=256KiB", "--rsyncable"]),
    # none after it means one block; --rsyncable after none cuts again.
    ("none after", ["--block-size=none"], ["-0"]),
    ("none before", [], ["-0", "--block-size=none", "--rsyncable"]),
    ("prefix", [], ["-0", "--rs"]),
    ("threads", ["-T1"], ["-0", "--rsyncable", "-T0"]),
    ("memlimit-mt", ["--memlimit-mt=1MiB"], ["-0", "--rsyncable"]),
]


@pytest.mark.parametrize("args,same_as", [c[1:] for c in COMBINATIONS],
                         ids=[c[0] for c in COMBINATIONS])
def test_options_beside_it(data, args, same_as):
    got = rsyncable(*args, data=data)
    want = ruvo("-c", *same_as, input=data)
    assert got.returncode == want.returncode == 0, got.stderr
    assert got.stderr == b""
    assert got.stdout == want.stdout


def test_robot_prefix_keeps_its_meaning(tmp_path):
    (tmp_path / "f.xz").write_bytes(lzma.compress(b"x"))
    assert ruvo("--r", "-l", "f.xz", cwd=tmp_path).stdout == \
        ruvo("--robot", "-l", "f.xz", cwd=tmp_path).stdout


def xz_of(out, output, tmp_path):
    return out.stdout if output == "stdout" else (tmp_path / "f.xz").read_bytes()


@pytest.mark.parametrize("args,adjusted", [
    # A memory limit lowers the dictionary, and the block sizes with it.
    (["-6", "-T1", "--memlimit-compress=60MiB"], True),
    (["-v", "-T2"], False),
    (["-q", "-e", "-T0"], False),
    (["-q", "-6", "-T1", "--memlimit-compress=60MiB"], False),
])
@pytest.mark.parametrize("output", ["named", "stdout", "keep"])
def test_files_messages_and_statuses(tmp_path, data, args, adjusted, output):
    data = data[:600_000]
    src = tmp_path / "f"
    src.write_bytes(data)
    where = {"named": [], "stdout": ["-c"], "keep": ["-k"]}[output]
    out = ruvo("--rsyncable", "-f", *args, *where, "f", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    if adjusted:
        assert out.stderr == b"ruvo: Adjusted LZMA2 dictionary size from 8 MiB to 2 MiB to not " \
                             b"exceed the memory usage limit of 60 MiB\n"
    elif "-v" in args:
        # The last -v line counts what the threads read and wrote.
        sizes = [re.escape(b"%.1f" % (n / KiB)) for n in (len(xz_of(out, output, tmp_path)),
                                                          len(data))]
        assert re.fullmatch(rb"f: %s KiB / %s KiB = 0\.\d+(?:, [^\n]*)?\n" % tuple(sizes),
                            out.stderr), out.stderr
    else:
        assert out.stderr == b""
    xz = xz_of(out, output, tmp_path)
    assert lzma.decompress(xz) == data
    assert src.exists() == (output != "named")
    assert sorted(os.listdir(tmp_path)) == (["f"] if output == "stdout" else
                                            ["f", "f.xz"] if output == "keep" else ["f.xz"])
    # The same bytes as the run with one thread.
    one = ruvo("--rsyncable", "-c", *[a for a in args if not a.startswith("-T")], "-T1",
               input=data)
    assert one.stdout == xz
