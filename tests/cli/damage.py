"""The damage oracle of ruvo --salvage: .xz files from several encoders,
seeded random damage done to them, the runs of ruvo on the damaged file and
the judgement of what came out against the data the file held.

Damage is a list of edits of the intact file, each at a place of the intact
file: the bytes [pos, pos + n) become new bytes (a flip, a zeroed run, an
insertion where n is 0, a deletion where nothing comes instead, a cut where
the rest of the file goes, a header planted in data, sizes that a header and
the index claim). Edits never overlap, so what each one hit is known.

The rules a run must keep are those of judge(), which its docstring states.
Run as a program, this module is the soak of make bench:

    python3 tests/cli/damage.py soak [--cases N] [--seed S] [--jobs J]
    python3 tests/cli/damage.py case ID [--dir DIR]   (one case, and its files)
"""

import atexit
import json
import lzma
import math
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from functools import cache
from pathlib import Path

import xzbuild
from conftest import clean_env, program, sanitized, word_text

KiB = 1 << 10
MiB = 1 << 20
CHECK_SIZES = xzbuild.CHECK_SIZES
CHECK_CRC64 = 4
THREADS = ("-T1", "-T0", "-T4")
TIMEOUT = 30          # seconds a run may take before it counts as hung
SLOW = 10             # seconds the soak counts a run as slow from
MEMORY = 256 * MiB    # peak RSS a run may reach
OUTPUT_SLACK = 64 * MiB  # output past the data's size at which a run is stopped


# ---------------------------------------------------------------- layout


vli = xzbuild.read_vli


vli_bytes = xzbuild.vli


def pad4(n):
    return n + (-n % 4)


crc32 = xzbuild.crc32


@dataclass
class Block:
    stream: int     # from 1
    number: int     # in its stream, from 1
    start: int      # file offset of its header
    end: int        # file offset after its check
    header: int     # header size
    unpadded: int
    ustart: int     # uncompressed offset
    usize: int
    sizes: bool     # its header stores both sizes


@dataclass
class Stream:
    header_at: int
    index_at: int
    footer_at: int
    check: int
    records: list   # (unpadded, uncompressed) per block


@dataclass
class Layout:
    blocks: list
    streams: list
    parts: list     # (kind, start, end): stream_header, index, stream_footer, padding


def layout(xz):
    """Where the streams, blocks, indexes and padding of an intact .xz
    file lie, read from its end as its footers and indexes give them."""
    streams, parts = [], []
    end = len(xz)
    while end > 0:
        pad_end = end
        while xz[end - 4:end] == bytes(4):
            end -= 4
        if pad_end > end:
            parts.append(("padding", end, pad_end))
        footer_at = end - 12
        backward = (struct.unpack_from("<I", xz, footer_at + 4)[0] + 1) * 4
        check = xz[footer_at + 9] & 0x0F
        index_at = footer_at - backward
        count, pos = vli(xz, index_at + 1)
        records = []
        for _ in range(count):
            unpadded, pos = vli(xz, pos)
            uncompressed, pos = vli(xz, pos)
            records.append((unpadded, uncompressed))
        header_at = index_at - sum(pad4(u) for u, _ in records) - 12
        assert xz[header_at:header_at + 6] == b"\xfd7zXZ\x00", "not an intact .xz file"
        streams.append(Stream(header_at, index_at, footer_at, check, records))
        parts += [("stream_footer", footer_at, end), ("index", index_at, footer_at),
                  ("stream_header", header_at, header_at + 12)]
        end = header_at
    streams.reverse()
    blocks, ustart = [], 0
    for s_no, s in enumerate(streams, 1):
        at = s.header_at + 12
        for b_no, (unpadded, usize) in enumerate(s.records, 1):
            header = (xz[at] + 1) * 4
            blocks.append(Block(s_no, b_no, at, at + pad4(unpadded), header, unpadded, ustart,
                                usize, xz[at + 1] & 0xC0 == 0xC0))
            at += pad4(unpadded)
            ustart += usize
    return Layout(blocks, streams, sorted(parts, key=lambda p: p[1]))


def valid_xz(data):
    """What data decodes to where it is a valid .xz file of its own (as
    damage can make one: a stream zeroed into stream padding), else None;
    Python's lzma decodes each stream."""
    try:
        lay = layout(data)
        if not lay.streams or lay.streams[0].header_at != 0:
            return None
        return b"".join(lzma.decompress(data[s.header_at:s.footer_at + 12], format=lzma.FORMAT_XZ)
                        for s in lay.streams)
    except (AssertionError, IndexError, ValueError, struct.error, lzma.LZMAError):
        return None


# ---------------------------------------------------------------- sources


def text_data(seed, size):
    return word_text(seed, 9, 700, size // 3 + 10, size)


def binary_data(seed, size):
    """Random bytes, runs of zeros, repeated pieces and small counters."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        kind = rng.random()
        n = rng.randint(64, 24 * KiB)
        if kind < 0.3:
            out += rng.randbytes(n)
        elif kind < 0.55:
            out += bytes(n)
        elif kind < 0.8 and len(out) > 4 * KiB:
            at = rng.randrange(len(out) - 4 * KiB)
            out += out[at:at + rng.randint(16, 4 * KiB)] * rng.randint(1, 8)
        else:
            out += b"".join(struct.pack("<I", i * 7) for i in range(n // 4))
    return bytes(out[:size])


def nested_data(seed, size):
    """Text with .xz files of random bytes in it: compressed again they stay
    stored, so their block headers, whose CRC32 holds, lie in the data."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += text_data(rng.randrange(1 << 30), rng.randint(8 * KiB, 96 * KiB))
        inner = rng.randbytes(rng.randint(70 * KiB, 200 * KiB))
        out += lzma.compress(inner, format=lzma.FORMAT_XZ, check=rng.choice([1, 4]))
    return bytes(out[:size])


DATA = {"text": text_data, "bin": binary_data, "nested": nested_data}


def run_tool(argv, data):
    return subprocess.run(argv, input=data, capture_output=True, check=True).stdout


def ruvo_xz(data, *options):
    argv = ["ruvo", "-c", *options]
    return subprocess.run(argv, executable=program("ruvo"), input=data, capture_output=True,
                          check=True, env=clean_env()).stdout


seven_zip = xzbuild.seven_zip


def streams_of(parts, padding):
    """Streams one after another, each but the first behind padding."""
    out = b""
    for i, xz in enumerate(parts):
        out += bytes(padding[i % len(padding)] if i else 0) + xz
    return out


@dataclass(frozen=True)
class Recipe:
    """A source file: data of a kind, seed and size, and the encoder that
    makes the .xz file of it."""
    name: str
    data: str
    seed: int
    size: int
    maker: str
    options: tuple = ()
    tool: str = ""   # the program it needs besides ruvo and Python

    def describe(self):
        made = " ".join((self.maker, *self.options))
        return f"{self.size} bytes of {self.data} (seed {self.seed}), {made}"


def make_xz(recipe, data):
    opts = recipe.options
    if recipe.maker == "ruvo":
        return ruvo_xz(data, *opts)
    if recipe.maker == "ruvo-streams":
        # options: the padding sizes, then a --check and block size per stream
        cut = len(data) // 3
        pieces = [data[:cut], data[cut:2 * cut], data[2 * cut:]]
        checks = ["crc64", "crc32", "sha256"]
        return streams_of([ruvo_xz(p, f"--check={c}", *opts) for p, c in zip(pieces, checks)],
                          [8, 4, 12])
    if recipe.maker == "7zz":
        return seven_zip(data, *opts)
    if recipe.maker == "pixz":
        return run_tool(["pixz", *opts], data)
    if recipe.maker == "python":
        return lzma.compress(data, format=lzma.FORMAT_XZ, check=int(opts[0]) if opts else 4)
    if recipe.maker == "python-streams":
        cut = len(data) // 3
        pieces = [data[:cut], data[cut:2 * cut], data[2 * cut:]]
        return streams_of([lzma.compress(p, format=lzma.FORMAT_XZ, check=c)
                           for p, c in zip(pieces, (4, 1, 10))], [4, 0, 16])
    raise ValueError(recipe.maker)


@dataclass
class Source:
    recipe: Recipe
    data: bytes
    xz: bytes
    layout: Layout


@cache
def source(recipe):
    data = DATA[recipe.data](recipe.seed, recipe.size)
    xz = make_xz(recipe, data)
    lay = layout(xz)
    # Python's lzma vouches for each stream before the file is damaged.
    assert b"".join(lzma.decompress(xz[s.header_at:s.footer_at + 12]) for s in lay.streams) \
        == data, recipe
    return Source(recipe, data, xz, lay)


def tool_missing(recipe):
    return bool(recipe.tool) and shutil.which(recipe.tool) is None


# The sources of the fixed set: several encoders, stored and unstored
# sizes, one and several streams, text, binary and nested data.
FIXED_SOURCES = [
    Recipe("ruvo-text", "text", 1, 1_200_000, "ruvo", ("-3", "--block-size=128KiB")),
    Recipe("ruvo-bin", "bin", 2, 700_000, "ruvo", ("-1", "--block-size=64KiB")),
    Recipe("ruvo-big", "bin", 3, 6_000_000, "ruvo", ("-0", "--block-size=512KiB")),
    Recipe("ruvo-small", "text", 4, 9_000, "ruvo", ("-1", "--block-size=2KiB")),
    Recipe("ruvo-streams", "text", 5, 900_000, "ruvo-streams", ("-1", "--block-size=96KiB")),
    Recipe("ruvo-one", "text", 6, 300_000, "ruvo", ("-1", "-T1")),
    Recipe("ruvo-nested", "nested", 7, 1_000_000, "ruvo", ("-1", "--block-size=100KiB")),
    Recipe("7zz-sized", "text", 8, 800_000, "7zz", ("-mx=1", "-ms=64k", "-mmt2"), "7zz"),
    Recipe("7zz-unsized", "bin", 9, 600_000, "7zz", ("-mx=1", "-ms=64k", "-mmt1"), "7zz"),
    Recipe("pixz", "text", 10, 900_000, "pixz", ("-0", "-f", "0.25", "-p", "2"), "pixz"),
    Recipe("python-one", "text", 11, 200_000, "python", ("4",)),
    Recipe("python-crc32", "bin", 12, 150_000, "python", ("1",)),
    Recipe("python-streams", "text", 13, 240_000, "python-streams"),
]

# The soak's: the same encoders over more data.
SOAK_SOURCES = FIXED_SOURCES + [
    Recipe("ruvo-text-4m", "text", 21, 4_000_000, "ruvo", ("-2", "--block-size=256KiB")),
    Recipe("ruvo-bin-3m", "bin", 22, 3_000_000, "ruvo", ("-1", "--block-size=1MiB")),
    Recipe("ruvo-nested-3m", "nested", 23, 3_000_000, "ruvo", ("-1", "--block-size=192KiB")),
    Recipe("ruvo-streams-3m", "bin", 24, 3_000_000, "ruvo-streams", ("-1", "--block-size=300KiB")),
    Recipe("7zz-sized-3m", "nested", 25, 3_000_000, "7zz", ("-mx=1", "-ms=256k", "-mmt3"), "7zz"),
    Recipe("7zz-unsized-2m", "text", 26, 2_000_000, "7zz", ("-mx=1", "-ms=128k", "-mmt1"), "7zz"),
    Recipe("pixz-3m", "bin", 27, 3_000_000, "pixz", ("-1", "-f", "0.5", "-p", "2"), "pixz"),
    Recipe("python-1m", "nested", 28, 1_000_000, "python", ("10",)),
]


# ---------------------------------------------------------------- damage


@dataclass(frozen=True)
class Edit:
    """The bytes [pos, pos + n) of the intact file become new and then
    zeros zero bytes (written as a hole: sizes too large to hold)."""
    kind: str
    pos: int
    n: int
    new: bytes = b""
    zeros: int = 0

    @property
    def end(self):
        return self.pos + self.n

    def size(self):
        return len(self.new) + self.zeros

    def describe(self):
        if self.kind == "flip":
            return f"flip@{self.pos}={self.new[0]:#04x}"
        if self.kind in ("insert", "plant", "forge"):
            what = f"{self.zeros} zeros" if self.zeros else f"{len(self.new)}"
            return f"{self.kind}@{self.pos}{'' if not self.n else f'-{self.n}'}+{what}"
        if self.kind == "cut":
            return f"cut@{self.pos}"
        return f"{self.kind}@{self.pos}+{self.n}"


@dataclass
class Damage:
    edits: list   # in file order, never overlapping
    label: str    # what the generator aimed at

    def describe(self):
        return f"{self.label}: " + ", ".join(e.describe() for e in self.edits)

    def touches(self, start, end):
        """Whether an edit changed a byte of [start, end) of the intact
        file, or put bytes between two of them."""
        for e in self.edits:
            if e.n and e.pos < end and start < e.end:
                return True
            if not e.n and start < e.pos < end:
                return True
        return False

    def apply(self, xz):
        out, at = [], 0
        for e in self.edits:
            out.append(xz[at:e.pos])
            out.append(e.new)
            if e.zeros:
                out.append(bytes(e.zeros))
            at = e.end
        out.append(xz[at:])
        return b"".join(out)

    def write(self, xz, path):
        """The damaged file at path; long zero runs become holes."""
        with open(path, "wb") as f:
            at = 0
            for e in self.edits:
                f.write(xz[at:e.pos])
                f.write(e.new)
                if e.zeros:
                    f.seek(e.zeros, os.SEEK_CUR)
                at = e.end
            f.write(xz[at:])
            f.truncate()

    def size(self, xz):
        return len(xz) + sum(e.size() - e.n for e in self.edits)

    def huge(self):
        return any(e.zeros > 64 * MiB for e in self.edits)


@dataclass(frozen=True)
class Limits:
    """The largest insertion and deletion and the share of forged damage."""
    insert: int = 2 * MiB
    delete: int = 2 * MiB
    zero: int = 64 * KiB
    forged: float = 0.08


FIXED_LIMITS = Limits()
SOAK_LIMITS = Limits(insert=3 * MiB, delete=3 * MiB)


def log_size(rng, most):
    """1 to most, as likely in each power of two."""
    return max(1, min(most, int(math.exp(rng.uniform(0, math.log(most + 1))))))


def pick_place(rng, src):
    """A file offset: anywhere, or at a block header, a check, or a part
    of the stream structure, where damage does most."""
    lay, size = src.layout, len(src.xz)
    r = rng.random()
    if r < 0.45:
        return rng.randrange(size)
    if r < 0.72:
        b = rng.choice(lay.blocks)
        return b.start if rng.random() < 0.5 else b.start + rng.randrange(b.header)
    if r < 0.82:
        b = rng.choice(lay.blocks)
        check = CHECK_SIZES[lay.streams[b.stream - 1].check]
        return max(b.start, b.end - rng.randint(1, check + 4))
    kind, start, end = rng.choice(lay.parts)
    return rng.randrange(start, end)


def insertion_bytes(rng, src, n):
    """Random bytes, zeros, or a piece of the file itself (at most 4 KiB
    of it and half its smallest block, so never a whole block, which
    nothing could tell from a real one; the rest random)."""
    r = rng.random()
    if r < 0.4:
        return rng.randbytes(n)
    if r < 0.7:
        return bytes(n)
    k = min(n, 4 * KiB, min(b.end - b.start for b in src.layout.blocks) // 2)
    at = rng.randrange(len(src.xz) - k + 1)
    return src.xz[at:at + k] + rng.randbytes(n - k)


def plain_edit(rng, src, limits, allow_cut=True):
    size = len(src.xz)
    kinds = ["flip", "flip", "zero", "zero512", "insert", "delete", "delete"]
    if allow_cut:
        kinds.append("cut")
    kind = rng.choice(kinds)
    if kind == "flip":
        pos = pick_place(rng, src)
        return Edit("flip", pos, 1, bytes([src.xz[pos] ^ (1 << rng.randrange(8))]))
    if kind in ("zero", "zero512"):
        n = log_size(rng, limits.zero)
        pos = rng.randrange(0, size, 512) if kind == "zero512" else pick_place(rng, src)
        n = min(n, size - pos)
        return Edit(kind, pos, n, bytes(n))
    if kind == "insert":
        pos = pick_place(rng, src)
        return Edit("insert", pos, 0, insertion_bytes(rng, src, log_size(rng, limits.insert)))
    if kind == "delete":
        pos = pick_place(rng, src)
        # Now and then more than the 1 MiB around a header's place that
        # salvage looks in.
        n = log_size(rng, limits.delete) if rng.random() < 0.85 else \
            rng.randint(min(MiB, limits.delete), limits.delete)
        return Edit("delete", pos, min(n, size - pos))
    pos = rng.randrange(size) if rng.random() < 0.5 else size - log_size(rng, min(size, 4 * KiB))
    return Edit("cut", pos, size - pos)


def plant_edit(rng, src):
    """The header of one block written over the data of another, near
    where the first one is; its CRC32 holds, and its sizes are those of the
    index."""
    blocks = src.layout.blocks
    if len(blocks) < 2:
        return None
    i = rng.randrange(len(blocks))
    donor = blocks[i]
    host = blocks[min(max(i + rng.choice([-1, 1]), 0), len(blocks) - 1)]
    if host is donor:
        host = blocks[i - 1]
    lo, hi = host.start + host.header, host.end - 64 - donor.header
    if hi <= lo:
        return None
    pos = rng.randrange(lo, hi)
    return Edit("plant", pos, donor.header, src.xz[donor.start:donor.start + donor.header])


def block_header_with(xz, b, usize):
    """The header of block b (which stores both sizes) with the
    uncompressed size usize stored instead, its CRC32 made to hold."""
    h = xz[b.start:b.start + b.header]
    comp, pos = vli(h, 2)
    _, pos = vli(h, pos)
    body = h[1:2] + vli_bytes(comp) + vli_bytes(usize) + _filter_flags(h, pos, h[1] & 3)
    size = pad4(len(body) + 1 + 4)
    body = bytes([size // 4 - 1]) + body + bytes(size - 4 - 1 - len(body))
    return body + crc32(body)


def _filter_flags(h, pos, last):
    start = pos
    for _ in range(last + 1):
        _, pos = vli(h, pos)
        n, pos = vli(h, pos)
        pos += n
    return h[start:pos]


def claim_edits(src, b, usize):
    """Block b's header and its index record both claiming usize
    uncompressed bytes, every CRC32 made to hold."""
    header = block_header_with(src.xz, b, usize)
    s = src.layout.streams[b.stream - 1]
    records = list(s.records)
    unpadded = records[b.number - 1][0] - b.header + len(header)
    records[b.number - 1] = (unpadded, usize)
    body = b"\x00" + vli_bytes(len(records)) + b"".join(vli_bytes(u) + vli_bytes(c)
                                                         for u, c in records)
    body += bytes(-len(body) % 4)
    index = body + crc32(body)
    tail = struct.pack("<I", len(index) // 4 - 1) + src.xz[s.footer_at + 8:s.footer_at + 10]
    footer = crc32(tail) + tail + b"YZ"
    # The block's padding follows its new unpadded size.
    old_pad = pad4(b.unpadded) - b.unpadded
    new_pad = pad4(unpadded) - unpadded
    rest = src.xz[b.start + b.header:b.end - old_pad] + bytes(new_pad)
    return [Edit("forge", b.start, b.end - b.start, header + rest),
            Edit("forge", s.index_at, s.footer_at + 12 - s.index_at, index + footer)]


def forged_claim(rng, src):
    """A block whose header and index record both claim 2^62 (or another
    huge number of) uncompressed bytes."""
    sized = [b for b in src.layout.blocks if b.sizes]
    if not sized:
        return None
    return claim_edits(src, rng.choice(sized), rng.choice([1 << 62, (1 << 63) - 1 - 4096, 1 << 40]))


def index_size_edits(src, claimed, pos, extra=0):
    """The last stream footer claiming an index of claimed bytes, its
    CRC32 made to hold, in a file that a hole of as many zeros (and extra)
    at pos makes large enough for it."""
    s = src.layout.streams[-1]
    tail = struct.pack("<I", claimed // 4 - 1) + src.xz[s.footer_at + 8:s.footer_at + 10]
    return [Edit("insert", pos, 0, zeros=claimed + extra),
            Edit("forge", s.footer_at, 12, crc32(tail) + tail + b"YZ")]


def forged_index_size(rng, src):
    """A footer claiming an index of hundreds of MiB, the hole in a block."""
    b = rng.choice(src.layout.blocks)
    return index_size_edits(src, rng.choice([320, 512]) * MiB,
                            rng.randrange(b.start + b.header, b.end), rng.randrange(0, 64 * KiB, 4))


def merge(edits):
    """The edits in file order, each one that meets an earlier one dropped;
    nothing after a cut."""
    out = []
    for e in sorted(edits, key=lambda e: (e.pos, e.n)):
        if out and (e.pos < out[-1].end or (e.pos == out[-1].pos and not (e.n or out[-1].n))
                    or out[-1].kind == "cut"):
            continue
        out.append(e)
    return out


def make_damage(src, seed, limits):
    """The damage of a seed: one edit, or several, of them now and then
    a forged one."""
    rng = random.Random(f"{src.recipe.name} {seed}")
    forged = rng.random() < limits.forged
    edits = []
    label = "one"
    if forged:
        pick = rng.choice(["plant", "plant", "claim", "index_size"])
        label = pick
        if pick == "plant":
            # A planted header draws salvage away where bytes before it
            # were lost or added.
            e = plant_edit(rng, src)
            edits = [e] if e else []
            edits.append(plain_edit(rng, src, limits, allow_cut=False))
        elif pick == "claim":
            edits = forged_claim(rng, src) or []
        else:
            edits = forged_index_size(rng, src)
        if not edits:
            label, forged = "one", False
    if not forged:
        count = 1 if rng.random() < 0.6 else rng.randint(2, 4)
        edits = merge([plain_edit(rng, src, limits) for _ in range(count)])
        label = "one" if len(edits) == 1 else f"{len(edits)} edits"
    return Damage(merge(edits), label)


# ---------------------------------------------------------------- runs


@dataclass
class Run:
    args: tuple
    piped: bool
    stdout: bytes
    stderr: bytes
    rc: int
    rss: int            # peak RSS in bytes
    seconds: float
    timed_out: bool = False
    capped: bool = False  # stopped for output without bound


@cache
def _named_ruvo():
    """A directory whose "ruvo" is the built one, for a PATH through which
    GNU time starts it under its bare name."""
    d = tempfile.mkdtemp(prefix="ruvo-oracle-")
    atexit.register(shutil.rmtree, d, True)
    os.symlink(program("ruvo"), os.path.join(d, "ruvo"))
    return d


def gnu_time():
    try:
        out = subprocess.run(["/usr/bin/time", "--version"], capture_output=True, text=True)
    except OSError:
        return False
    return "GNU" in out.stdout + out.stderr


GNU_TIME = gnu_time()


def start_ruvo(args, path, piped, cap, timeout):
    """ruvo with args on the file at path, or on a pipe fed from it, under
    GNU time for its peak RSS (a child's own figure from wait4 would hold
    the RSS of the test's process that forked it). A run past timeout, or
    whose output passes cap bytes, is killed with its process group."""
    argv = ["ruvo", *args] + ([] if piped else [str(path)])
    env = clean_env()
    rss_file = None
    if GNU_TIME:
        rss_file = tempfile.NamedTemporaryFile(prefix="ruvo-rss-", delete=False)
        rss_file.close()
        argv = ["/usr/bin/time", "-f", "%M", "-o", rss_file.name, *argv]
        env["PATH"] = f"{_named_ruvo()}:{env.get('PATH', os.defpath)}"
    begin = time.monotonic()
    p = subprocess.Popen(argv, executable=None if GNU_TIME else program("ruvo"),
                         stdin=subprocess.PIPE if piped else subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                         start_new_session=True)
    lock = threading.Lock()
    state = {"reaped": False, "timed_out": False, "capped": False}

    def kill(why):
        with lock:
            if not state["reaped"]:
                state[why] = True
                os.killpg(p.pid, signal.SIGKILL)

    out, err = [], []

    def read(stream, sink, limit):
        total = 0
        while True:
            chunk = stream.read1(1 << 20) if hasattr(stream, "read1") else stream.read(1 << 20)
            if not chunk:
                break
            if limit is not None and total + len(chunk) > limit:
                kill("capped")
                continue
            total += len(chunk)
            sink.append(chunk)
        stream.close()

    def feed():
        try:
            with open(path, "rb") as f:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    p.stdin.write(chunk)
        except (BrokenPipeError, OSError):
            pass
        try:
            p.stdin.close()
        except OSError:
            pass

    workers = [threading.Thread(target=read, args=(p.stdout, out, cap)),
               threading.Thread(target=read, args=(p.stderr, err, 1 << 20))]
    if piped:
        workers.append(threading.Thread(target=feed))
    for w in workers:
        w.start()
    timer = threading.Timer(timeout, kill, args=("timed_out",))
    timer.start()
    # Waited for without reaping first, so that no kill can meet another
    # process of the same id.
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    with lock:
        state["reaped"] = True
    timer.cancel()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = rc = os.waitstatus_to_exitcode(status)
    for w in workers:
        w.join()
    rss = usage.ru_maxrss * 1024
    if rss_file is not None:
        # GNU time's lines: a note of how the command ended, then %M.
        lines = Path(rss_file.name).read_text().split("\n")
        os.unlink(rss_file.name)
        rss = 0
        for line in lines:
            if line.startswith("Command exited with non-zero status"):
                rc = int(line.split()[-1])
            elif line.startswith("Command terminated by signal"):
                rc = -int(line.split()[-1])
            elif line.strip().isdigit():
                rss = int(line) * 1024
        if state["timed_out"] or state["capped"]:
            rc = -signal.SIGKILL
    return Run(tuple(args), piped, b"".join(out), b"".join(err), rc, rss,
               time.monotonic() - begin, state["timed_out"], state["capped"])


# ---------------------------------------------------------------- reports


@dataclass
class Report:
    # (stream, block, offset, size, written, reason); None where unknown
    regions: list = field(default_factory=list)
    parts: list = field(default_factory=list)
    found: list = field(default_factory=list)
    moved: list = field(default_factory=list)
    other: list = field(default_factory=list)


def number(text):
    return None if text == "-" else int(text)


def parse_robot(stderr):
    """The salvage lines of --robot; the file name is left out."""
    rep = Report()
    for line in stderr.decode("utf-8", "replace").splitlines():
        f = line.split("\t")
        if f[0] == "salvage" and len(f) == 8:
            rep.regions.append((number(f[2]), number(f[3]), int(f[4]), number(f[5]), int(f[6]),
                                f[7]))
        elif f[0] == "salvage_part" and len(f) == 6:
            rep.parts.append(tuple(f[2:]))
        elif f[0] == "salvage_found" and len(f) == 6:
            rep.found.append((f[2], f[3], int(f[4]), int(f[5])))
        elif f[0] == "salvage_moved" and len(f) == 3:
            rep.moved.append(int(f[2]))
        else:
            rep.other.append(line)
    return rep


def spans_of(rep):
    """The output offsets a report leaves unvouched: the regions (one of
    unknown size up to what the decoder gave of it), and the offset from
    which on nothing is vouched: the first moved offset, and the end of
    the first region of unknown size."""
    spans, stop = [], math.inf
    for _, _, offset, size, written, _ in rep.regions:
        if size is None:
            spans.append((offset, offset + written))
            stop = min(stop, offset + written)
        else:
            spans.append((offset, offset + size))
    moved = min(rep.moved, default=math.inf)
    return spans, moved, stop


def covered_mask(spans, length):
    """A bytearray of length whose bytes are 1 inside a span, else 0."""
    mask = bytearray(length)
    for a, b in spans:
        a, b = min(a, length), min(b, length)
        if b > a:
            mask[a:b] = b"\x01" * (b - a)
    return mask


NONZERO = bytes([0] + [1] * 255)


def xor_mask(a, b):
    """1 where the equally long a and b differ, else 0."""
    if a == b:
        return bytes(len(a))
    x = int.from_bytes(a, "little") ^ int.from_bytes(b, "little")
    return x.to_bytes(len(a), "little").translate(NONZERO)


def and_not(a, b):
    """The 0/1 mask a without the 1s of the equally long mask b."""
    x = int.from_bytes(a, "little") & ~int.from_bytes(b, "little")
    return x.to_bytes(len(a), "little")


# ---------------------------------------------------------------- judgement


def stopped(run):
    return run.timed_out or run.capped


def first_difference(a, b):
    """The first offset at which a and b differ, a shorter one ending
    first."""
    n = min(len(a), len(b))
    lo, hi = 0, n
    if a[:n] == b[:n]:
        return n
    # The first piece that differs, halved until it is one byte.
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if a[lo:mid] != b[lo:mid]:
            hi = mid
        else:
            lo = mid
    return lo


@dataclass(frozen=True)
class Fault:
    kind: str
    where: str   # "file" or "pipe", and the run
    detail: str
    count: int = 0  # of wrong, lost and extra bytes

    def __str__(self):
        return f"[{self.kind}] {self.where}: {self.detail}"


def ends_in_footer(tail):
    """Whether the bytes end in a stream footer whose CRC32 holds, after
    any stream padding."""
    while len(tail) >= 12 and tail[-4:] == bytes(4):
        tail = tail[:-4]
    return len(tail) >= 12 and tail[-2:] == b"YZ" and crc32(tail[-8:-2]) == tail[-12:-8]


def taken_for_xz(src, damaged, piped):
    """Whether ruvo takes the damaged file for .xz: by its magic bytes, by
    its stream flags with their CRC32, or by its first block header right
    behind the stream header, as they were; a regular file also by a
    stream footer at its end. damaged is the file's first and last 4 KiB."""
    head, tail = damaged
    first = src.layout.blocks[0] if src.layout.blocks else None
    block_kept = (first is not None and first.stream == 1 and first.start == 12 and
                  head[12:12 + first.header] == src.xz[12:12 + first.header])
    return (head[:6] == src.xz[:6] or head[6:12] == src.xz[6:12] or block_kept or
            (not piped and ends_in_footer(tail)))


def streams_left_whole(src, damage):
    """The data's size, or, where the damage left nothing but zeros (or
    nothing) after the end of a stream, as many as stream padding holds,
    the uncompressed offset of the next stream: the streams lost whole at
    the end leave no trace."""
    lay, last = src.layout, damage.edits[-1] if damage.edits else None
    if (last is None or last.end < len(src.xz) or last.new.count(0) != len(last.new)):
        return len(src.data)
    size = damage.size(src.xz)
    for k, s in enumerate(lay.streams[:-1]):
        end = s.footer_at + 12
        shift = sum(e.size() - e.n for e in damage.edits if e.end <= end)
        if (end <= last.pos <= lay.streams[k + 1].header_at and (size - end - shift) % 4 == 0
                and all(e.end <= end for e in damage.edits[:-1])):
            return next(b.ustart for b in lay.blocks if b.stream == k + 2)
    return len(src.data)


def owed_blocks(src, damage, piped):
    """The blocks whose bytes the damage left alone, which salvage must
    bring back; from a pipe, not those of a stream whose stream flags
    changed and whose check is not CRC64: only from a regular file are the
    other checks tried."""
    lay = src.layout
    owed = []
    for b in lay.blocks:
        if damage.touches(b.start, b.end):
            continue
        s = lay.streams[b.stream - 1]
        if piped and s.check != CHECK_CRC64 and damage.touches(s.header_at + 6, s.header_at + 12):
            continue
        owed.append(b)
    return owed


def judge_one(src, damage, run, damaged, where):
    """The rules of a single run; see judge()."""
    faults = []
    orig, out = src.data, run.stdout
    n = len(orig)
    if run.timed_out:
        faults.append(Fault("hang", where, f"killed after {TIMEOUT} s"))
    if run.capped:
        faults.append(Fault("unbounded output", where,
                            f"killed past {n + OUTPUT_SLACK} bytes of output"))
    if run.rss > MEMORY and not sanitized():
        faults.append(Fault("memory", where, f"peak RSS {run.rss // MiB} MiB"))
    if run.rc not in (0, 1, 2) and not (run.timed_out or run.capped):
        faults.append(Fault("crash", where, f"exit status {run.rc}: {run.stderr[-300:]!r}"))
    if run.timed_out or run.capped:
        return faults
    if not taken_for_xz(src, damaged, run.piped):
        # Not .xz to ruvo: decoded as without the option, which gives
        # nothing of it.
        if out or run.rc != 1:
            faults.append(Fault("not xz", where, f"{len(out)} bytes out, exit status {run.rc}"))
        return faults

    rep = parse_robot(run.stderr)
    reported = rep.regions or rep.parts or rep.found or rep.moved
    if reported and run.rc != 1:
        faults.append(Fault("exit status", where, f"damage reported, yet exit status {run.rc}"))
    spans, moved, stop = spans_of(rep)

    for _, _, offset, size, written, _ in rep.regions:
        if size is not None and written > size:
            faults.append(Fault("report", where,
                                f"region at {offset}: {written} written of {size}"))
        elif size is not None and offset + size <= min(moved, len(out)):
            tail = out[offset + written:offset + size]
            if tail.count(0) != len(tail):
                faults.append(Fault("report", where, f"region at {offset}+{size}: not zeros "
                                                     f"after the {written} decoded"))
    if len(out) > stop and moved > stop:
        faults.append(Fault("unannounced move", where,
                            f"output goes on past {stop}, the end of a region of unknown size, "
                            f"with no salvage_moved at or before it"))
    vouched = min(moved, stop)

    # Up to the data's size and the vouched end, every byte outside the
    # regions is the data's. The output may end early only where the walk
    # from the start met a damaged or missing index or footer (or stream
    # header): what was lost at the end has no known size.
    limit = int(min(n, vouched))
    cover = covered_mask(spans, limit)
    m = min(len(out), limit)
    bad = and_not(xor_mask(out[:m], orig[:m]), bytes(cover[:m]))
    count = bad.count(1)
    if count:
        faults.append(Fault("wrong bytes", where,
                            f"{count} bytes outside every region differ, the first at "
                            f"{bad.find(1)}; output {len(out)} of {n} bytes, vouched up to "
                            f"{vouched}", count))
    end_unknown = any(p[2] == "start" for p in rep.parts)
    limit = min(limit, streams_left_whole(src, damage))
    if len(out) < limit and not end_unknown:
        gap = cover[len(out):].count(0)
        if gap:
            faults.append(Fault("lost bytes", where,
                                f"output ends at {len(out)} of {n} bytes, {gap} bytes before "
                                f"the vouched end {vouched} missing outside every region, "
                                f"with no damaged index or footer reported", gap))
    # Past the data's size, output lies in a region or past the vouched end.
    hi = int(min(len(out), vouched))
    if hi > n:
        extra = covered_mask(spans, hi)[n:]
        if extra.count(0):
            faults.append(Fault("extra bytes", where,
                                f"{extra.count(0)} bytes past the data's end {n} outside every "
                                f"region, the first at {n + extra.find(0)}", extra.count(0)))

    # Intact blocks come back: at their offset up to the vouched end, and
    # whole after it somewhere from the vouched end on.
    lost = []
    for b in owed_blocks(src, damage, run.piped):
        want = orig[b.ustart:b.ustart + b.usize]
        if b.ustart + b.usize <= vouched:
            if out[b.ustart:b.ustart + b.usize] != want:
                lost.append(b)
        elif b.usize and out.find(want, int(vouched)) < 0:
            lost.append(b)
    if lost:
        names = ", ".join(f"{b.stream}/{b.number}@{b.ustart}" for b in lost[:8])
        faults.append(Fault("intact block lost", where,
                            f"{len(lost)} of {len(src.layout.blocks)} blocks, left alone by the "
                            f"damage, not in the output (stream/block@offset): "
                            f"{names}{' ...' if len(lost) > 8 else ''}"))
    if not reported and run.rc == 0 and out != orig:
        faults.append(Fault("silent", where, "no damage reported, yet the output differs"))
    return faults


def recovered(src, run):
    """The share of the data that came out right at its true offset; the
    zeros that salvage wrote for a region do not count."""
    orig, out = src.data, run.stdout
    n = len(orig)
    if not n:
        return 1.0
    m = min(n, len(out))
    filled = [(offset + written, offset + size)
              for _, _, offset, size, written, _ in parse_robot(run.stderr).regions
              if size is not None]
    wrong = xor_mask(out[:m], orig[:m])
    right = and_not(bytes(m).translate(bytes([1] * 256)), wrong)
    right = and_not(right, bytes(covered_mask(filled, m)))
    return right.count(1) / n


def judge(src, damage, runs, json_runs, damaged, valid=None):
    """What ruvo --salvage owes on a damaged file, for the runs of one case
    (the robot runs at -T1, -T0 and -T4 from a file and from a pipe, and
    the --json -t runs), as a list of faults; none when all is well.
    damaged is the damaged file's first and last 4 KiB; valid what the
    damaged file decodes to where it is a valid .xz file of its own.

    Let the data be what the intact file holds, N bytes, and a report the
    salvage lines of stderr. A region line covers [offset, offset + size)
    of the output; one of unknown size covers what the decoder gave of it,
    [offset, offset + written), and nothing after it is vouched for: the
    vouched end is the smaller of the first such end and the first
    salvage_moved offset. Each run (each of the thread counts that gives
    another output) is held to:

    wrong bytes: every byte of the output below min(N, vouched end) that
      no region covers is the data's byte at that offset.
    lost bytes: the output reaches min(N, vouched end), but for regions,
      unless a salvage_part line says the walk from the start met a
      damaged or missing stream header, index or footer (then what was
      lost at the end has no known size), and but for whole streams that
      a cut or zeros at a stream's end took (streams_left_whole).
    extra bytes: output past N below the vouched end lies in a region.
    unannounced move: output past the end of a region of unknown size
      comes after a salvage_moved line at or before that end.
    report: a region writes no more than its size, and zeros after what
      the decoder gave; any report means exit status 1.
    silent: with no report and exit status 0, the output is the data.
    intact block lost: a block whose bytes the damage left alone comes out
      whole: at its offset where it ends before the vouched end, else
      somewhere from the vouched end on (see owed_blocks for what a pipe
      cannot owe).
    not xz: a file that ruvo cannot take for .xz (taken_for_xz) gives no
      output and exit status 1, as without --salvage; the rules above do
      not apply to it.
    hang / memory / unbounded output / crash: each run ends by itself
      within TIMEOUT seconds, with a peak RSS of at most MEMORY, output of
      at most N + OUTPUT_SLACK bytes, and an exit status of 0, 1 or 2.

    valid file: a damaged file that is valid .xz of its own is decoded as
      such: what it holds, exit status 0, no report; the rules above do
      not apply to it.

    Across the runs of a case:

    threads differ: stdout, stderr and the exit status are the same at
      -T1, -T0 and -T4, from a file and from a pipe each.
    pipe differs: where the damage cut the file or changed its last
      stream footer and left every stream header alone, a file is read from its
      start as a pipe is, and both give the same output, regions, damaged
      parts and moved offsets, as long as its streams have one check.
    json: --json -t --salvage -T0 lists the damaged regions of the robot
      lines at -T0; ok is false where there is a report, true where that
      run exited with 0; the run keeps the bounds above.
    """
    faults = []
    for where, piped in (("file", False), ("pipe", True)):
        mine = {t: runs[(piped, t)] for t in THREADS if (piped, t) in runs}
        if not mine:
            continue
        base = mine[THREADS[0]]
        distinct = [(THREADS[0], base)]
        for t, r in list(mine.items())[1:]:
            if stopped(r) or stopped(base):
                # What a killed run gave depends on when it was killed.
                if stopped(r) != stopped(base):
                    faults.append(Fault("threads differ", f"{where} {t}",
                                        f"killed at one of {THREADS[0]} and {t} only"))
                distinct.append((t, r))
            elif (r.stdout, r.stderr, r.rc) != (base.stdout, base.stderr, base.rc):
                what = []
                if r.rc != base.rc:
                    what.append(f"exit {base.rc} at {THREADS[0]}, {r.rc} at {t}")
                if r.stdout != base.stdout:
                    what.append(f"stdout of {len(base.stdout)} and {len(r.stdout)} bytes, "
                                f"first difference at {first_difference(base.stdout, r.stdout)}")
                if r.stderr != base.stderr:
                    what.append(f"stderr {base.stderr[:400]!r} against {r.stderr[:400]!r}")
                faults.append(Fault("threads differ", f"{where} {t}", "; ".join(what)))
                distinct.append((t, r))
        seen = set()
        for t, r in distinct:
            if valid is not None:
                rep = parse_robot(r.stderr)
                if stopped(r) or r.rc != 0 or r.stdout != valid or rep.regions or rep.parts:
                    faults.append(Fault("valid file", f"{where} {t}",
                                        f"{len(r.stdout)} bytes of {len(valid)}, exit "
                                        f"status {r.rc}, {r.stderr[:300]!r}"))
                continue
            for f in judge_one(src, damage, r, damaged, f"{where} {t}"):
                key = (f.kind, f.where.split()[0], f.detail)
                if key not in seen:
                    seen.add(key)
                    faults.append(f)
        j, same = json_runs.get(piped), mine.get("-T0")
        if j is not None and (stopped(j) or (j.rss > MEMORY and not sanitized())):
            faults.append(Fault("hang" if j.timed_out else "unbounded output" if j.capped
                                else "memory", f"{where} --json",
                                f"peak RSS {j.rss // MiB} MiB, {j.seconds:.1f} s"))
        if j is not None and same is not None and not stopped(j) and not stopped(same):
            faults += judge_json(j, same, f"{where} --json")

    # Read from its start, a file gives what a pipe gives.
    lay = src.layout
    last = lay.streams[-1]
    # An edit may leave the footer as it was (zeros over zeros).
    end_gone = damaged[1][-12:] != src.xz[last.footer_at:last.footer_at + 12]
    headers_kept = not any(damage.touches(s.header_at, s.header_at + 12) or
                           any(e.pos == s.header_at and not e.n for e in damage.edits)
                           for s in lay.streams)
    # Where a walk resumes at a block header, a file has the other checks
    # tried on it, a pipe keeps the last: only one check throughout is
    # the same to both.
    one_check = len({s.check for s in lay.streams}) == 1
    f1, p1 = runs.get((False, THREADS[0])), runs.get((True, THREADS[0]))
    if (end_gone and headers_kept and one_check and valid is None and f1 and p1
            and not (stopped(f1) or stopped(p1))):
        fr, pr = parse_robot(f1.stderr), parse_robot(p1.stderr)
        if (f1.stdout, f1.rc, fr.regions, fr.parts, fr.moved) != \
                (p1.stdout, p1.rc, pr.regions, pr.parts, pr.moved):
            faults.append(Fault("pipe differs", "file/pipe -T1",
                                f"file: {len(f1.stdout)} bytes, {fr.regions} {fr.parts} "
                                f"{fr.moved}; pipe: {len(p1.stdout)} bytes, {pr.regions} "
                                f"{pr.parts} {pr.moved}"))
    return faults


def judge_json(j, robot, where):
    faults = []
    try:
        doc = json.loads(j.stdout)
        entry = doc["files"][0]
    except (ValueError, KeyError, IndexError):
        return [Fault("json", where, f"no document: {j.stdout[:300]!r} {j.stderr[:300]!r}")]
    rep = parse_robot(robot.stderr)
    listed = [(d["stream"], d["block"], d["offset"], d["size"], d["written"], d["reason"])
              for d in entry.get("damaged", [])]
    if listed != rep.regions:
        faults.append(Fault("json", where, f"damaged {listed} against robot {rep.regions}"))
    reported = bool(rep.regions or rep.parts or rep.found or rep.moved)
    ok = entry.get("ok")
    if (reported and ok is not False) or (robot.rc == 0 and ok is not True):
        faults.append(Fault("json", where, f"ok {ok}, with reports {reported} and "
                                           f"exit status {robot.rc}"))
    return faults


# ---------------------------------------------------------------- cases


@dataclass(frozen=True)
class Case:
    recipe: Recipe
    seed: int
    limits: Limits = FIXED_LIMITS

    @property
    def id(self):
        return f"{self.recipe.name}-{self.seed}"


def run_damage(src, damage, directory, name="case", pipe=True, jobs=None):
    """Every run of ruvo on src with damage at once, the damaged file
    written to directory for them: (runs, json runs, faults)."""
    path = Path(directory) / f"{name}.xz"
    damage.write(src.xz, path)
    with open(path, "rb") as f:
        head = f.read(4096)
        f.seek(max(0, os.fstat(f.fileno()).st_size - 4096))
        damaged = (head, f.read())
    valid = None if damage.huge() else valid_xz(path.read_bytes())
    cap = len(src.data) + OUTPUT_SLACK
    timeout = TIMEOUT * (4 if sanitized() else 1)
    # A hole of hundreds of MiB (a forged index size) is for a file: a
    # pipe would only carry its zeros.
    modes = (False, True) if pipe and not damage.huge() else (False,)
    plan = [(piped, t) for piped in modes for t in THREADS]
    try:
        with ThreadPoolExecutor(max_workers=jobs or len(plan) + len(modes)) as pool:
            robot = {k: pool.submit(start_ruvo, ["-dc", "--salvage", "--robot", k[1]], path,
                                    k[0], cap, timeout) for k in plan}
            js = {piped: pool.submit(start_ruvo, ["-t", "--salvage", "--json", "-T0"], path,
                                     piped, 1 << 20, timeout) for piped in modes}
            runs = {k: f.result() for k, f in robot.items()}
            json_runs = {k: f.result() for k, f in js.items()}
    finally:
        path.unlink()
    return runs, json_runs, judge(src, damage, runs, json_runs, damaged, valid)


def run_case(case, directory, jobs=None):
    """A case of the generator: (source, damage, runs, json runs, faults)."""
    src = source(case.recipe)
    damage = make_damage(src, case.seed, case.limits)
    runs, json_runs, faults = run_damage(src, damage, directory, case.id, jobs=jobs)
    return src, damage, runs, json_runs, faults


def reproduction(case, src, damage):
    """How to make the case again by hand."""
    return (f"case {case.id}: source {src.recipe.describe()}, {len(src.xz)} bytes in "
            f"{len(src.layout.streams)} streams of {len(src.layout.blocks)} blocks; damage "
            f"{damage.describe()}; run: ruvo -dc --salvage --robot -T1|-T0|-T4 FILE, and "
            f"the same < FILE through a pipe (python3 tests/cli/damage.py case {case.id} "
            f"--dir DIR writes the files)")


# ---------------------------------------------------------------- soak


def soak(count, seed, jobs, out=sys.stdout):
    """count cases over the soak's sources with large edits; the figures
    of make bench."""
    recipes = [r for r in SOAK_SOURCES if not tool_missing(r)]
    for r in recipes:
        source(r)
    rng = random.Random(seed)
    cases = [Case(rng.choice(recipes), rng.randrange(1 << 32), SOAK_LIMITS) for _ in range(count)]
    totals = {"cases": 0, "failing": 0, "wrong": 0, "threads": 0, "slow": 0, "big": 0}
    shares = {False: [], True: []}
    kinds = {}
    examples = {}

    def one(case):
        # Only the figures leave the worker: the outputs are large.
        src, _, runs, _, faults = run_case(case, d, jobs=8)
        share = {piped: recovered(src, r) for (piped, t), r in runs.items()
                 if t == THREADS[0] and not stopped(r)}
        slow = sum(r.seconds > SLOW or r.timed_out for r in runs.values())
        big = sum(r.rss > MEMORY for r in runs.values())
        return case, faults, share, slow, big

    with tempfile.TemporaryDirectory(prefix="ruvo-soak-") as d, \
            ThreadPoolExecutor(max_workers=max(1, jobs // 2)) as pool:
        begin = time.monotonic()
        for done, (case, faults, share, slow, big) in enumerate(pool.map(one, cases), 1):
            totals["cases"] += 1
            totals["failing"] += bool(faults)
            for f in faults:
                examples.setdefault(f.kind, (case.id, str(f)))
                totals["wrong"] += f.count
            for kind in {f.kind for f in faults}:
                kinds[kind] = kinds.get(kind, 0) + 1
            totals["threads"] += any(f.kind == "threads differ" for f in faults)
            totals["slow"] += slow
            totals["big"] += big
            for piped, x in share.items():
                shares[piped].append(x)
            if done % 500 == 0:
                print(f"  {done} cases, {time.monotonic() - begin:.0f} s", file=sys.stderr)

    def median(v):
        v = sorted(v)
        if not v:
            return float("nan")
        return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2

    print(f"salvage soak: {totals['cases']} cases (seed {seed}), {totals['failing']} with faults "
          f"(python3 tests/cli/damage.py case ID --soak runs one again)", file=out)
    print(f"  wrong or missing bytes outside regions   {totals['wrong']}", file=out)
    print(f"  cases whose thread counts differ          {totals['threads']}", file=out)
    print(f"  runs over {SLOW} s or {MEMORY // MiB} MiB RSS           "
          f"{totals['slow']} slow, {totals['big']} large", file=out)
    print(f"  median share recovered at its offset      file {median(shares[False]):.2%}, "
          f"pipe {median(shares[True]):.2%}", file=out)
    print("  cases by kind of fault, with the first of each:", file=out)
    for kind in sorted(kinds, key=lambda k: -kinds[k]):
        cid, text = examples[kind]
        print(f"  {kinds[kind]:6d} {kind:18s} {cid}: {text[:200]}", file=out)
    return totals


def find_case(case_id):
    name, _, seed = case_id.rpartition("-")
    for r in SOAK_SOURCES:
        if r.name == name:
            limits = FIXED_LIMITS if r in FIXED_SOURCES else SOAK_LIMITS
            return Case(r, int(seed), limits)
    raise SystemExit(f"no source {name}")


def main(argv):
    import argparse

    ap = argparse.ArgumentParser(prog="damage.py")
    sub = ap.add_subparsers(dest="what", required=True)
    s = sub.add_parser("soak")
    s.add_argument("--cases", type=int, default=10000)
    s.add_argument("--seed", type=int, default=1)
    s.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    c = sub.add_parser("case")
    c.add_argument("id")
    c.add_argument("--dir")
    c.add_argument("--soak", action="store_true", help="with the soak's larger edits")
    args = ap.parse_args(argv)
    if args.what == "soak":
        soak(args.cases, args.seed, args.jobs)
        return 0
    case = find_case(args.id)
    if args.soak:
        case = Case(case.recipe, case.seed, SOAK_LIMITS)
    with tempfile.TemporaryDirectory() as d:
        src, damage, runs, _, faults = run_case(case, d)
    print(reproduction(case, src, damage))
    for f in faults:
        print(" ", f)
    if args.dir:
        out = Path(args.dir)
        out.mkdir(parents=True, exist_ok=True)
        (out / f"{case.id}.data").write_bytes(src.data)
        (out / f"{case.id}.intact.xz").write_bytes(src.xz)
        damage.write(src.xz, out / f"{case.id}.xz")
        print(f"wrote {out}/{case.id}.data, .intact.xz and .xz")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
