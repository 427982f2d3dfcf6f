#!/usr/bin/python3
"""Runs one wide table of command lines against two builds of the programs
and reports every difference in what they do.

    scripts/compare-builds.py OLD_DIR NEW_DIR [-k PATTERN] [-v] [-j JOBS]

Each directory holds ruvo, hdrpeek, mincat and oldcat (build/ or a copy of
it). Every case runs once per build, in a fresh scratch directory that holds
the same fixture files, with the program under its own name in a bin
directory of the build (and unruvo, ruvocat, lzma, unlzma, lzcat as links to
ruvo), in a fixed environment: C locale, none of RUVO_DEFAULTS and RUVO_OPT
unless the case sets them, standard input from a file, a pipe or /dev/null.
What is compared: the exit status (or signal), standard output, standard
error and what the scratch directory holds afterwards (names, types, sizes,
contents, mode bits, which parts of a regular file are holes, and whether a
file kept the time stamp of the fixtures).

Nothing is compared loosely but the fields of the -v summary lines that
depend on the clock: the speed appears after three seconds and the elapsed
time after one, so both are cut from those lines (standard error is never a
terminal here, so the live progress line does not occur); the paths of the
scratch and bin directories become <scratch> and <bin>. Everything else must
be the same byte for byte.

The multi-block fixtures are written by OLD's ruvo, so that both builds read
the same bytes; the sample files of /work/shared/external are copied into
the scratch directories where present. Cases that need what the machine
lacks (German messages need an installed catalog, grouped thousands the
en_US.UTF-8 locale) are left out with a note.

-k PATTERN (a regular expression, repeatable) runs only the cases whose name
matches; -v names every case and prints whole diffs; -j sets how many cases
run at once. Each differing case gets a line "DIFF name [aspects]" and a
short diff; the last line counts the cases and those that differ. The exit
status is 0 when every case gave the same record, 1 otherwise. This is a
tool for restructuring work, not a part of make check.
"""

import argparse
import collections
import concurrent.futures
import difflib
import errno
import hashlib
import lzma
import os
import random
import re
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path

PROGRAMS = ("ruvo", "hdrpeek", "mincat", "oldcat")
ALIASES = ("unruvo", "ruvocat", "lzma", "unlzma", "lzcat")
EXTERNAL = Path("/work/shared/external")
FIXTURE_MTIME = 1_000_000_000      # every fixture's time stamp
TIMEOUT = 60
DIFF_LINES = 16                    # per aspect, without -v
WIDTH = 160                        # of a diff line, without -v
NONUTF8 = os.fsdecode(b"caf\xe9.xz")

SIZE = rb"[\d.,']+ (?:B|KiB|MiB|GiB|TiB)"
# The -v line of a file when standard error is not a terminal:
# "name: [percentage, ]sizes = ratio[, speed][, elapsed]".
SUMMARY = re.compile(rb"(%s / %s [=>] \d[.,]\d{3})(?:, [\d.,]+ [KMGT]iB/s)?(?:, \d+(?::\d\d){1,2})?$"
                     % (SIZE, SIZE), re.M)


# --- fixtures -----------------------------------------------------------------

@dataclass
class Entry:
    data: bytes = b""
    kind: str = "file"          # file, dir, symlink or hardlink
    target: str = ""            # what a symlink or hard link points to
    mode: int = 0o644
    needs: tuple = ()           # other fixtures that must come along


def word_text(size, seed):
    rng = random.Random(seed)
    vocab = ["".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 9)))
             for _ in range(2000)]
    out, length = [], 0
    while length < size:
        line = " ".join(rng.choices(vocab, k=rng.randint(3, 12))) + "\n"
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]


def noise(size, seed):
    return random.Random(seed).randbytes(size)


def flip(data, pos):
    b = bytearray(data)
    b[pos] ^= 0x55
    return bytes(b)


def read_vli(data, pos):
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, pos


def layout(xz):
    """The blocks of a one-stream .xz file as (start, header size, padded
    size), read from its index, and where the index starts."""
    backward = (struct.unpack("<I", xz[-8:-4])[0] + 1) * 4
    index = len(xz) - 12 - backward
    count, pos = read_vli(xz, index + 1)
    blocks, start = [], 12
    for _ in range(count):
        unpadded, pos = read_vli(xz, pos)
        _, pos = read_vli(xz, pos)
        blocks.append((start, (xz[start] + 1) * 4, (unpadded + 3) & ~3))
        start += (unpadded + 3) & ~3
    return blocks, index


def data_middle(xz, n):
    start, header, size = layout(xz)[0][n]
    return start + header + (size - header) // 2


def with_check_id(xz, check):
    """xz with another check ID of the same size in its stream flags."""
    flags = bytes([0, check])
    head = xz[:6] + flags + struct.pack("<I", zlib.crc32(flags))
    tail = xz[-8:-4] + flags
    return head + xz[12:-12] + struct.pack("<I", zlib.crc32(tail)) + tail + b"YZ"


def lzma_header(dict_size, usize, props=0x5D):
    return bytes([props]) + struct.pack("<IQ", dict_size, usize)


def make_fixtures(old_ruvo):
    """Every input a case may name; the multi-block ones come from OLD."""
    def old(args, data):
        r = subprocess.run([old_ruvo.name, *args], executable=old_ruvo, input=data,
                           capture_output=True, env=base_env(), timeout=TIMEOUT, check=True)
        return r.stdout

    text = word_text(300_000, 1)
    small = b"".join(b"line %d of the small file\n" % i for i in range(200))
    holes = bytes(200 << 10) + noise(1000, 3) + bytes(300 << 10) + b"hole!" + bytes(128 << 10)
    big = word_text(2_000_000, 7)
    raw_chain = [{"id": lzma.FILTER_DELTA, "dist": 4}, {"id": lzma.FILTER_LZMA2, "preset": 1}]
    text_xz = lzma.compress(text)
    small_xz = lzma.compress(small)
    small_lzma = lzma.compress(small, format=lzma.FORMAT_ALONE)
    multi = old(["-c", "-T1", "-1", "--block-size=64KiB"], text)
    big_xz = old(["-c", "-T1", "-0", "--block-size=256KiB"], big)
    # One stream per 40000 bytes, each followed by stream padding.
    streams = [lzma.compress(text[i:i + 40000]) for i in range(0, 200_000, 40000)]
    pixz = b"".join(s + bytes(4) for s in streams)
    pixz_mid = b"".join((flip(s, len(s) // 2) if i == 2 else s) + bytes(4) for i, s in enumerate(streams))
    index_at = layout(text_xz)[1]
    mid3 = data_middle(multi, 2)
    blk2 = layout(multi)[0][1][0]
    # Streams that take different decoders: blocks that record their sizes
    # (0-120000 in 16 KiB, 125290-305290 in 40 KiB), a one-block stream
    # between them (the 5290 bytes of small) and stream padding.
    parts = old(["-c", "-T1", "-0", "--block-size=16KiB"], text[:120000]) + bytes(8) + small_xz \
        + old(["-c", "-T1", "-0", "--block-size=40KiB"], text[120000:]) + bytes(4)
    # Zero runs in blocks of 64 KiB: the noise is in the fourth block.
    holes_blk = old(["-c", "-T1", "-0", "--block-size=64KiB"], holes)
    # Text, a long zero run and noise, for blocks that end where the content says.
    blend = text[:100_000] + bytes(150_000) + noise(50_000, 4) + text[100_000:200_000]
    zero_at, blk3 = data_middle(multi, 1), layout(multi)[0][2][0]

    f = {
        "text": text, "small": small, "noise": noise(65536, 2), "holes": holes,
        "empty": b"", "plain.txt": b"plain text, not compressed\n",
        "text.xz": text_xz, "small.xz": small_xz, "small.lzma": small_lzma,
        "small.raw": lzma.compress(small, format=lzma.FORMAT_RAW, filters=raw_chain),
        "lzma1.raw": lzma.compress(small, format=lzma.FORMAT_RAW,
                                   filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 20}]),
        "odd.lzma": lzma.compress(small, format=lzma.FORMAT_ALONE, filters=[
            {"id": lzma.FILTER_LZMA1, "dict_size": 65536, "lc": 1, "lp": 2, "pb": 0}]),
        "x86.xz": lzma.compress(small, filters=[{"id": lzma.FILTER_X86, "start_offset": 16},
                                                {"id": lzma.FILTER_LZMA2, "preset": 1}]),
        "delta.xz": lzma.compress(small, filters=raw_chain),
        "ck-none.xz": lzma.compress(small, check=lzma.CHECK_NONE),
        "ck-crc32.xz": lzma.compress(small, check=lzma.CHECK_CRC32),
        "ck-crc64.xz": lzma.compress(small, check=lzma.CHECK_CRC64),
        "ck-sha256.xz": lzma.compress(small, check=lzma.CHECK_SHA256),
        "ck-unsupported.xz": with_check_id(lzma.compress(small, check=lzma.CHECK_CRC32), 3),
        "multi.xz": multi, "big.xz": big_xz, "pixz.xz": pixz,
        "concat.xz": small_xz + lzma.compress(text[:20000], check=lzma.CHECK_SHA256),
        "padded.xz": small_xz + bytes(4) + lzma.compress(b"second\n") + bytes(8),
        "badpad.xz": small_xz + bytes(3),
        "tailpad.xz": small_xz + bytes(8),
        "garbage.xz": small_xz + b"trailing garbage\n",
        "empty-stream.xz": lzma.compress(b""),
        "empty.lzma": lzma.compress(b"", format=lzma.FORMAT_ALONE),
        "holes.xz": lzma.compress(holes), "holes.lzma": lzma.compress(holes, format=lzma.FORMAT_ALONE),
        "trunc-half.xz": text_xz[:len(text_xz) // 2], "trunc-end.xz": text_xz[:-1],
        "trunc.lzma": small_lzma[:-20],
        "flip-data.xz": flip(text_xz, data_middle(text_xz, 0)),
        "flip-bhdr.xz": flip(text_xz, 14), "flip-shdr.xz": flip(text_xz, 9),
        "flip-index.xz": flip(text_xz, index_at + 2), "flip-footer.xz": flip(text_xz, -6),
        "flip-magic.xz": flip(text_xz, -1), "flip.lzma": flip(small_lzma, len(small_lzma) // 2),
        "empty.xz": b"", "hdr12.xz": text_xz[:12], "hdr13.lzma": small_lzma[:13],
        "zero13.lzma": lzma_header(1 << 16, 0), "junk12.xz": b"0123456789ab",
        "zeros.xz": bytes(16), "plain.xz": b"plain text in a file named .xz\n",
        # Damaged multi-block files for --salvage.
        "sv-mid.xz": flip(multi, mid3),
        "sv-cut.xz": multi[:data_middle(multi, 3)],
        "sv-bhdr.xz": flip(multi, blk2 + 5),
        "sv-del.xz": multi[:mid3] + multi[mid3 + 100:],
        "sv-ins.xz": multi[:mid3] + noise(100, 5) + multi[mid3:],
        "sv-index.xz": flip(multi, layout(multi)[1] + 3),
        "sv-last.xz": flip(multi, data_middle(multi, len(layout(multi)[0]) - 1)),
        "sv-pixz-mid.xz": pixz_mid,
        "sv-big-mid.xz": flip(big_xz, data_middle(big_xz, 3)),
        "sv-big-cut.xz": big_xz[:data_middle(big_xz, 5)],
        "sv-zero.xz": multi[:zero_at] + bytes(600) + multi[zero_at + 600:],
        # From the middle of the second block into the header of the third.
        "sv-zero-span.xz": multi[:zero_at] + bytes(blk3 + 8 - zero_at) + multi[blk3 + 8:],
        "holes-blk-flip.xz": flip(holes_blk, data_middle(holes_blk, 3)),
        # Multi-block files for --range, the threads and the output.
        "streams.xz": parts, "holes-blk.xz": holes_blk,
        "blocks-then-one.xz": multi + text_xz, "one-then-blocks.xz": text_xz + multi,
        "text.raw": lzma.compress(text[:150_000], format=lzma.FORMAT_RAW, filters=raw_chain),
        "blend": blend,
        # Names and kinds of files.
        "odd.unknown": small_xz, "arch.txz": small_xz, "arch.tlz": small_lzma, "a.foo": small_xz,
        "sp ace.xz": small_xz, NONUTF8: small_xz, ".xz": small_xz, "-k": small,
        "dup.xz": small_xz, "dup": b"an existing output\n",
        "hard.xz": Entry(kind="hardlink", target="small.xz", needs=("small.xz",)),
        "suid.xz": Entry(small_xz, mode=0o4755), "sticky.xz": Entry(small_xz, mode=0o1644),
        "suid": Entry(small, mode=0o2755), "private.xz": Entry(small_xz, mode=0o600),
        "link.xz": Entry(kind="symlink", target="small.xz", needs=("small.xz",)),
        "link": Entry(kind="symlink", target="small", needs=("small",)),
        "dangling.xz": Entry(kind="symlink", target="nowhere.xz"),
        "dir": Entry(kind="dir", mode=0o755, needs=("dir/a.xz",)), "dir/a.xz": small_xz,
        "list.txt": Entry(b"small.xz\n\nmissing.xz\ntext.xz\n", needs=("small.xz", "text.xz")),
        "list0.txt": Entry(b"small.xz\0\0missing.xz\0text.xz\0", needs=("small.xz", "text.xz")),
        "nonl.txt": Entry(b"small.xz\ntext.xz", needs=("small.xz", "text.xz")),
        "nonl0.txt": Entry(b"small.xz\0text.xz", needs=("small.xz", "text.xz")),
        "nl0.txt": Entry(b"small.xz\ntext.xz\n", needs=("small.xz", "text.xz")),
        # Outputs that are in the way.
        "blocked": Entry(small, needs=("blocked.xz",)), "blocked.xz": Entry(kind="dir", mode=0o755),
        "dirout.xz": Entry(small_xz, needs=("dirout",)), "dirout": Entry(kind="dir", mode=0o755),
        "lnkout": Entry(small, needs=("lnkout.xz",)), "elsewhere": b"the target of a link\n",
        "lnkout.xz": Entry(kind="symlink", target="elsewhere", needs=("elsewhere",)),
    }
    if EXTERNAL.is_dir():
        for p in sorted(EXTERNAL.iterdir()):
            if p.is_file() and p.name != "MANIFEST.tsv":
                f["ext/" + p.name] = Entry(p.read_bytes(), needs=("ext",))
        f["ext"] = Entry(kind="dir", mode=0o755)
    return {name: e if isinstance(e, Entry) else Entry(e) for name, e in f.items()}


def write_fixtures(fixtures, root):
    for name, e in sorted(fixtures.items(), key=lambda item: item[0].count("/")):
        path = root / name
        if e.kind == "dir":
            path.mkdir(mode=e.mode)
        elif e.kind == "file":
            path.write_bytes(e.data)
            path.chmod(e.mode)
            os.utime(path, (FIXTURE_MTIME, FIXTURE_MTIME))


def needed(case, fixtures):
    """The fixtures a case names, in the order to create them."""
    todo = list(case.files)
    if case.stdout_op != ">":
        todo.append(case.stdout_to)
    if isinstance(case.stdin, str):
        todo.extend(fixtures[case.stdin].needs)
    operands = False
    for arg in case.args:
        if operands or not arg.startswith("-"):
            todo.append(arg)
        elif arg == "--":
            operands = True
        elif arg.startswith("--") and "=" in arg:
            todo.append(arg.split("=", 1)[1])
    names = set()
    while todo:
        name = todo.pop()
        if name in fixtures and name not in names:
            names.add(name)
            todo.extend(fixtures[name].needs)
            if "/" in name:
                todo.append(name.rsplit("/", 1)[0])
    links = ("symlink", "hardlink")
    return sorted(names, key=lambda n: (fixtures[n].kind in links, n.count("/"), n))


def populate(scratch, names, fixtures, master):
    for name in names:
        e, path = fixtures[name], scratch / name
        if e.kind == "dir":
            path.mkdir(mode=e.mode)
        elif e.kind == "symlink":
            path.symlink_to(e.target)
        elif e.kind == "hardlink":
            os.link(scratch / e.target, path)
        else:
            shutil.copy2(master / name, path)


# --- running --------------------------------------------------------------------

def base_env():
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LC_ALL": "C"}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    return env


@dataclass
class Case:
    group: str
    args: list
    prog: str = "ruvo"
    argv0: str = None           # "{bin}" stands for the build's bin directory
    stdin: object = None        # None: /dev/null; str: a fixture; bytes: the data
    pipe: bool = False          # a fixture's bytes come through a pipe, not as the file
    stdout_to: str = None       # a file in the scratch directory instead of a pipe
    stdout_op: str = ">"        # ">>" appends to a fixture, "<>" writes over its start
    env: dict = field(default_factory=dict)
    files: tuple = ()           # fixtures to copy besides those named in args
    name: str = ""

    def title(self):
        words = [f"{k}={shlex.quote(v)}" for k, v in self.env.items()]
        words.append(self.argv0 or self.prog)
        words += [shlex.quote(a) for a in self.args]
        if isinstance(self.stdin, str):
            words += ["<~" if self.pipe else "<", self.stdin]
        elif isinstance(self.stdin, bytes):
            words += ["<", f"({len(self.stdin)} bytes)"]
        if self.stdout_to:
            words += [self.stdout_op, self.stdout_to]
        extra = [f for f in self.files if f not in self.args]
        if extra:
            words.append("[with " + " ".join(extra) + "]")
        return printable(" ".join(words))


def printable(s):
    return s.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


class Build:
    def __init__(self, label, source, root):
        self.label = label
        self.bin = root / label / "bin"
        self.runs = root / label / "run"
        self.bin.mkdir(parents=True)
        self.runs.mkdir()
        for prog in PROGRAMS:
            shutil.copy2(Path(source) / prog, self.bin / prog)
        for alias in ALIASES:
            (self.bin / alias).symlink_to("ruvo")

    def run(self, index, case, fixtures, master):
        scratch = self.runs / f"{index:05d}"
        scratch.mkdir()
        try:
            populate(scratch, needed(case, fixtures), fixtures, master)
            return self._run_in(scratch, case, master)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def _run_in(self, scratch, case, master):
        argv0 = (case.argv0 or case.prog).replace("{bin}", str(self.bin))
        exe = self.bin / (argv0 if argv0 in PROGRAMS + ALIASES else case.prog)
        env = base_env()
        env.update(case.env)
        stdin, data = subprocess.DEVNULL, None
        if isinstance(case.stdin, bytes):
            stdin, data = None, case.stdin
        elif case.pipe:
            stdin, data = None, (master / case.stdin).read_bytes()
        elif case.stdin is not None:
            stdin = open(master / case.stdin, "rb")
        modes = {">": "wb", ">>": "ab", "<>": "r+b"}
        stdout = open(scratch / case.stdout_to, modes[case.stdout_op]) if case.stdout_to \
            else subprocess.PIPE
        try:
            p = subprocess.run([argv0, *case.args], executable=exe, stdin=stdin, input=data,
                               stdout=stdout, stderr=subprocess.PIPE, cwd=scratch, env=env,
                               timeout=TIMEOUT)
            status = f"signal {-p.returncode}" if p.returncode < 0 else f"exit {p.returncode}"
            out, err = p.stdout or b"", p.stderr
        except subprocess.TimeoutExpired as e:
            status, out, err = f"timeout after {TIMEOUT} s", e.stdout or b"", e.stderr or b""
        finally:
            for f in (stdin, stdout):
                if hasattr(f, "close"):
                    f.close()
        return {"status": status, "stdout": self.normal(out, scratch),
                "stderr": self.normal(err, scratch), "files": snapshot(scratch)}

    def normal(self, data, scratch):
        data = data.replace(os.fsencode(scratch), b"<scratch>")
        data = data.replace(os.fsencode(self.bin), b"<bin>")
        return SUMMARY.sub(rb"\1", data)


def snapshot(root):
    """One line per entry below root, in name order."""
    lines = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            rel = printable(os.path.relpath(path, root))
            st = os.lstat(path)
            mode = f"mode={stat.S_IMODE(st.st_mode):04o}"
            if stat.S_ISLNK(st.st_mode):
                lines.append(f"{rel} -> {printable(os.readlink(path))}")
            elif stat.S_ISDIR(st.st_mode):
                lines.append(f"{rel}/ {mode}")
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as fh:
                    digest = hashlib.sha256(fh.read()).hexdigest()[:16]
                    holes = hole_map(fh.fileno(), st) if st.st_blocks * 512 < st.st_size else "no"
                stamp = "fixture" if st.st_mtime_ns == FIXTURE_MTIME * 10**9 else "new"
                lines.append(f"{rel} size={st.st_size} sha256={digest} {mode} holes={holes} "
                             f"links={st.st_nlink} mtime={stamp}")
            else:
                lines.append(f"{rel} type={stat.S_IFMT(st.st_mode):o} {mode}")
    return lines


def hole_map(fd, st):
    """Where a sparse file holds data, as START+LENGTH runs: which parts of
    the output became holes, not only that some did."""
    runs, pos = [], 0
    try:
        while pos < st.st_size:
            start = os.lseek(fd, pos, os.SEEK_DATA)
            pos = os.lseek(fd, start, os.SEEK_HOLE)
            runs.append(f"{start}+{pos - start}")
    except OSError as e:
        if e.errno != errno.ENXIO:      # ENXIO: no data after pos
            return "yes"                # the file system cannot tell
    return "data:" + (",".join(runs) or "none")


# --- comparing -------------------------------------------------------------------

def as_text(data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if re.search(r"[\x00-\x08\x0e-\x1f]", text):
        return None
    return text.splitlines()


def aspect_diff(what, a, b, limit):
    if isinstance(a, bytes):
        la, lb = as_text(a), as_text(b)
        if la is None or lb is None:
            first = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
            return [f"{what}: {len(a)} bytes (sha256 {hashlib.sha256(a).hexdigest()[:16]}) -> "
                    f"{len(b)} bytes (sha256 {hashlib.sha256(b).hexdigest()[:16]}), "
                    f"first difference at byte {first}"]
        a, b = la, lb
    elif isinstance(a, str):
        return [f"{what}: {a} -> {b}"]
    lines = list(difflib.unified_diff(a, b, f"old {what}", f"new {what}", lineterm="", n=1))
    if limit:
        lines = clipped(lines)
        if len(lines) > limit:
            lines = lines[:limit] + [f"... ({len(lines) - limit} more lines)"]
    return lines


def clipped(lines):
    """Long lines (a JSON document is one) cut to a window that starts
    shortly before where a removed line and the added one after it part."""
    out = list(lines)
    for i, line in enumerate(out):
        if len(line) <= WIDTH:
            continue
        start = 0
        pair = lines[i + 1] if line[0] == "-" and i + 1 < len(lines) else \
            lines[i - 1] if line[0] == "+" else ""
        if pair[:1] in "-+" and pair[:1] != line[:1] and not line.startswith(("---", "+++")):
            start = max(0, len(os.path.commonprefix([line[1:], pair[1:]])) - WIDTH // 3)
        body = line[1 + start:1 + start + WIDTH]
        out[i] = line[0] + ("..." if start else "") + body + ("..." if len(line) > 1 + start + WIDTH else "")
    return out


def compare(old, new, limit):
    """The names of the aspects that differ, and the diff lines."""
    names, lines = [], []
    for what in ("status", "stdout", "stderr", "files"):
        if old[what] != new[what]:
            names.append(what)
            lines += aspect_diff(what, old[what], new[what], limit)
    return names, lines


# --- the table ---------------------------------------------------------------------

def commands(text):
    """Command lines written several to a line, separated by |."""
    return [c.strip() for line in text.splitlines() for c in line.split("|") if c.strip()]


def table(german, grouping, external):
    """Every case, in groups. A command line is written as in a shell:
    leading NAME=value words set the environment, "< name" takes standard
    input from a fixture ("<~ name" its bytes through a pipe), "> name"
    sends standard output to a file (">> name" appends to a fixture, "<> name"
    opens one to write from its start, as the shell's 1<>name does);
    {nonutf8} stands for a name that is not valid UTF-8."""
    cases = []

    def add(group, cmd="", **kw):
        words = [NONUTF8 if w == "{nonutf8}" else w for w in shlex.split(cmd)]
        env = dict(kw.pop("env", {}))
        while words and re.match(r"[A-Z_]+=", words[0]):
            name, value = words.pop(0).split("=", 1)
            env[name] = value
        for op in ("<", "<~", ">", ">>", "<>"):
            if op in words:
                i = words.index(op)
                if op.startswith("<") and op != "<>":
                    kw["stdin"], kw["pipe"] = words[i + 1], op == "<~"
                else:
                    kw["stdout_to"], kw["stdout_op"] = words[i + 1], op
                del words[i:i + 2]
        cases.append(Case(group, words, env=env, **kw))

    def each(group, text, after="", before="", **kw):
        for cmd in commands(text):
            add(group, f"{before} {cmd} {after}", **kw)

    # Help, version and memory figures, for every program.
    each("info", """
        -h | --help | -H | --long-help | --lo | -V | --version | --version --robot | --robot --version
        -h -V | -V -h | -h --bogus | --bogus -h | -qq -V | -V small
        --info-memory | --robot --info-memory | --info-memory --robot | -M 50% --info-memory
        --info-memory -M 50% | --robot -M 50% --info-memory
        --memlimit-compress=10MiB --memlimit-decompress=20MiB --info-memory
        --memlimit-mt=1GiB --robot --info-memory | -M 1000 --robot --info-memory
        -M 2097151 --info-memory | --memlimit-compress=1% --info-memory | -T2 --info-memory""")
    add("info", "-h", argv0="{bin}/ruvo")
    add("info", "--help", argv0="lzcat")
    add("info", "-V", argv0="unruvo")
    for prog in ("hdrpeek", "mincat", "oldcat"):
        each("info", "--help | -h | --version | -V | --bogus | -x | --he", prog=prog)
    add("info", "--help", prog="mincat", argv0="{bin}/mincat")

    # Option parsing: the operand shows that nothing was touched on a refusal.
    each("options", """
        --bogus | -r | -j | - | --b | --be | --bl | --bl=1MiB -c | --memlimit- | --memlimit-=1MiB
        --memlimit-c=1MiB -c | --memlimit-d=0 -c | --r | --rob -l | --s | --sal | --sal -t | --st
        --stdo | --decomp --stdo | --fo=lzma -c | --fil | --no- | --no-s -dc | --x | --l | --lzma
        --li | --x86= -c | --lzma2= -c | --keep=yes | --help=x
        -T -1 | -T abc | -T 4294967296 | -T 4294967295 -c | -T max -c | -T 2k -c | --threads=1 -c
        --block-size=0 | --block-size=max -c | --block-size=auto -c | --block-size=1KiB -c
        --block-size=1MiX | --block-size= | --block-size=-1 | --block-size=18446744073709551616
        -M 0% | -M 101% | -M 100% -c | -M abc | -M '16 M' | -M 1.5MiB | -M 0 -c | -M max -c
        -M 16MB -c | -M 16Mi -c | -M 16m -c | -M 16MIB | -M %
        --memlimit-mt=0% | --memlimit-mt=0 -c | --memlimit-decompress=101% | --memlimit-compress=-5
        --check=bogus | -C CRC32 | -C crc32 -c | --format=bogus | -F alone -c | -F XZ
        --suffix= | -S a/b | -S .foo/ | -S / | -S .xz -c | -S x -k
        --lzma2=dict | --lzma2=Dict=1MiB | --lzma2=mode=Fast | --lzma2=preset=6ee | --lzma2=preset=10
        --lzma2=preset= | --lzma2=lc=4,lp=1 | --lzma2=mf=hc4,nice=3 | --lzma2=dict=4095
        --lzma2=dict=1537MiB | --lzma2=nice=274 | --lzma2=nice=1 | --lzma2=depth=-1 | --lzma2=,
        --lzma2=dict=1MiB, -c | --lzma2=mf=bt5 | --lzma2=lc=5 | --lzma1=pb=5
        --delta=dist=257 | --delta=dist=0 | --delta=foo=1 | --delta=dist
        --x86=start=1x | --x86=start=3 --lzma2 -c | --arm=start=3 --lzma2
        --json | --json -c | --json -d | --json -z | --robot | --robot -d | --robot -c
        --salvage | --salvage -l | --salvage -c
        --files=a --files0=b | --files=a --files=b | --files0 --files0
        -z -d -t -c | -t -z -c | -lt | -tl | -dz -c | -0123 -c | -9 -0 -c | -e9c | -ck9 | -qvqv -c
        -- -c""", after="small")
    # The argument is missing.
    each("options", """-S | -F | -C | -M | -T | --suffix | --format | --check | --memlimit | --block-size
                       --memlimit-mt | --threads | --files0= | --lzma2=""", before="small")
    add("options", "-- -k", files=("small",))
    each("options", "-c -- -k | -k | -dc -- -")

    # RUVO_DEFAULTS and RUVO_OPT against each other and the command line.
    each("env", """
        RUVO_OPT=-v -q -k small | RUVO_DEFAULTS=-v -q -k small | RUVO_DEFAULTS=-q RUVO_OPT=-v -k small
        RUVO_OPT=-v -k small | RUVO_OPT='-9 stray' -c small | RUVO_OPT='stray -9 words' -vv -c small
        RUVO_OPT=--help small | RUVO_OPT=--help -V | RUVO_DEFAULTS=--version --robot
        RUVO_OPT=-Flzma --block-size=auto -c small | RUVO_DEFAULTS=--block-size=auto -Flzma -c small
        RUVO_OPT='--block-size=auto -Flzma' -c small | RUVO_OPT=--block-size=auto -Fxz -c small
        RUVO_OPT='-T2 --block-size=16KiB' -c text | RUVO_OPT=--bogus -c small
        RUVO_DEFAULTS=--bogus -c small | RUVO_OPT=-S -c small | RUVO_OPT='-T -1' -c small
        RUVO_OPT='' -c small | RUVO_OPT='  -k \t -v  ' small | RUVO_OPT=-d small.xz
        RUVO_OPT=-d -z -c small.xz | RUVO_OPT=--robot -l small.xz | RUVO_OPT=--robot -c small
        RUVO_OPT=-qq -t flip-data.xz | RUVO_OPT='-- -k' -c small | RUVO_OPT='-M 1MiB' -t text.xz
        RUVO_OPT='-M 1MiB' -M 0 -t text.xz | RUVO_DEFAULTS='-M 50%' --robot --info-memory
        RUVO_DEFAULTS=-9 RUVO_OPT='-e -1' -c small | RUVO_OPT=--json -t small.xz
        RUVO_OPT=--json -c small | RUVO_OPT=--salvage -dc sv-mid.xz
        RUVO_OPT=-v LC_ALL=C.UTF-8 -k small""")
    add("env", "RUVO_OPT=--files=list.txt -t", files=("list.txt",))
    add("env", "RUVO_OPT=-z small.xz", argv0="unruvo")
    add("env", "RUVO_OPT=-c small.xz", argv0="unruvo")
    add("env", "RUVO_OPT=-Fxz -c small", argv0="lzma")

    # Compression: presets, checks, filter chains, memory, threads, files.
    each("compress", """-0 | -1 | -2 | -3 | -4 | -5 | -6 | -7 | -8 | -9 | -0e | -6e | -9e | -e | --fast
                        --best | -3 -e | -e -3 | --extreme -1""", after="-c text")
    for check in ("none", "crc32", "crc64", "sha256"):
        add("compress", f"-C {check} -c small")
        add("compress", f"--check={check} -c empty")
    each("compress", """
        --lzma2=dict=1MiB,lc=2 | --x86 --lzma2 | --delta=dist=4 --lzma2 | --arm --lzma2=preset=0
        --armthumb --lzma2=preset=0 | --powerpc --lzma2=preset=0 | --ia64 --lzma2=preset=0
        --sparc --lzma2=preset=0 | --x86=start=16 --lzma2=preset=1
        --lzma2=preset=3e,mf=hc4,nice=32,depth=8,mode=fast | --lzma2=lc=0,lp=4,pb=0
        --lzma2=mf=bt2,nice=2 | --lzma2=mf=hc3,nice=3 | --lzma2 | --lzma2=preset=0 -9
        -9 --lzma2=preset=0 | --lzma2=preset=0 -e | --x86 | --x86 --x86 --arm --delta --lzma2
        --x86 --delta --arm --lzma2=preset=0 | --lzma2 --x86 | --delta --delta=dist=2 --lzma2=preset=0
        -Flzma --lzma2 | -Flzma --lzma1=dict=64KiB | -Flzma --x86 --lzma1 | -Flzma | -Flzma -e
        -Flzma --lzma1=preset=1,lc=0,lp=2,pb=1 | -Fraw --lzma2 | -Fraw | -Fraw --lzma1
        -Fraw --x86 --lzma2 | --lzma1 | -Fxz --lzma1 | -Fxz | -Fauto | -Falone | -Flzma -C sha256
        -Fraw -C none | -vv | -vv -Flzma | -vv -Fraw --lzma2=preset=1
        -vv --x86 --delta=dist=2 --lzma2=preset=0 | -vvv | -vv -9e
        -M 30MiB -9 | -M 30MiB -9 -q | -M 30MiB -9 -v | -M 30MiB -9 -vv | -M 10MiB -9 | -M 8MiB -1
        -M 13MiB -9 | -M 12MiB -4 | --no-adjust -M 30MiB -9 | --no-adjust -M 1GiB -9
        -Fraw -M 30MiB -9 | --memlimit-compress=5MiB -1 | --memlimit-decompress=1MiB -9
        -M 30MiB --lzma2=preset=9,dict=64KiB | -M 30MiB -Flzma -9 | -M 30MiB --x86 --lzma2=preset=9
        -M 1MiB -0""", after="-c small")
    each("compress", """
        --block-size=64KiB -T1 | --block-size=64KiB -T2 | --block-size=64KiB -T0
        --block-size=auto -T2 | --block-size=100000 -T2 -0 -C sha256 | --block-size=64KiB -T2 -vv
        --block-size=64KiB -T4 -M 40MiB -v | --block-size=64KiB -T4 -M 40MiB -vv
        --block-size=64KiB -T2 -M 20MiB -9 -vv | --block-size=64KiB --block-size=1MiB -T2 | -T2
        -T2 -vv | --block-size=64KiB --x86 --lzma2=preset=0 -T2 | --block-size=64KiB -Flzma
        --block-size=64KiB -Fraw --lzma2""", after="-c text")
    each("compress", """
        --block-size=1KiB -c small | -T2 --block-size=1KiB -c empty | -T2 --block-size=64KiB text
        -k small | small | -c small | small noise | -k small small | -S .foo small | -S foo small
        -S .foo a.foo | small.xz | -f small.xz | arch.txz | arch.tlz | -Flzma arch.tlz
        -Flzma small.lzma | -Flzma small.xz | -S .lzma small.lzma | -Fraw --lzma2 small
        -Fraw --lzma2 -S .raw small | -Fraw --lzma2 -S .raw small.raw | empty | -Flzma -c empty
        holes | link | -f link | -c link | dir | -f dir | missing | -f missing | suid | -f suid
        -k private.xz -S .z | -v -k small empty | -v -k small missing empty | -q small.xz small
        -Q small.xz small | -qq missing small | -k -- -k | {nonutf8} -S .z | -v {nonutf8} -S .z
        -k - small < small | -c - small < small
        blocked | -f blocked | -k lnkout | -kf lnkout
        -c text > out.xz | -c holes > out.xz""")
    add("compress", "-k small", files=("small.xz",))
    add("compress", "-kf small", files=("small.xz",))
    add("compress", "-k small", files=("small.xz",), argv0="lzma")
    add("compress", "-k small -S .xz", files=("small.xz",))
    each("compress", """- | -c - | -v | -vv | -Flzma | -Fraw --lzma2 | -z | -k | -T2 --block-size=64KiB
                        -0 -C none""", after="< text")
    add("compress", "< text")
    add("compress", stdin=b"")
    add("compress", "-Flzma", stdin=b"")
    for argv0, cmd in (("lzma", "small"), ("lzma", "-c small"), ("lzma", "< small"), ("lzma", "-vv < small"),
                       ("lzma", "-z -Fxz < small"), ("ruvocat", "-z < small"), ("unruvo", "-z small")):
        add("compress", cmd, argv0=argv0)

    # Decompression and testing.
    good = """text.xz small.xz small.lzma ck-none.xz ck-crc32.xz ck-crc64.xz ck-sha256.xz multi.xz
              concat.xz padded.xz pixz.xz tailpad.xz empty-stream.xz empty.lzma x86.xz delta.xz odd.lzma
              zero13.lzma"""
    bad = """garbage.xz badpad.xz trunc-half.xz trunc-end.xz trunc.lzma flip-data.xz flip-bhdr.xz
             flip-index.xz flip-footer.xz flip-magic.xz flip-shdr.xz flip.lzma empty.xz hdr12.xz hdr13.lzma
             junk12.xz ck-unsupported.xz plain.xz zeros.xz sv-mid.xz sv-index.xz"""
    for name in (good + " " + bad).split():
        each("decompress", "-t | -dc | -d", after=name)
    raw = "-Fraw --delta=dist=4 --lzma2=preset=1"
    each("decompress", f"""
        -dcf plain.txt | -dc plain.txt | -t -f plain.txt | -df plain.txt | -dcf plain.txt small.xz
        -dcf empty | -dcf garbage.xz | -dcf trunc-half.xz | -dcf hdr12.xz | -dcf -Fxz plain.txt
        -dcf -Fraw --lzma2 plain.txt | -Flzma -t small.xz | -Fxz -t small.lzma | -Flzma -dc small.lzma
        -Falone -d small.lzma | -Fxz -d arch.txz | {raw} -dc small.raw | -Fraw --lzma2=preset=1 -dc small.raw
        -Fraw -dc small.raw | {raw} -t small.raw | {raw} -d -S .raw small.raw | {raw} -d small.raw
        -Fraw --lzma2 -dc small.xz | -Fraw --lzma1=dict=1MiB -dc lzma1.raw
        -Fraw --lzma1=dict=1MiB -vv -t lzma1.raw | -Fraw --lzma1=dict=4KiB -t lzma1.raw
        {raw} -dc --block-size=1KiB small.raw
        -t -Q ck-unsupported.xz | -t -q ck-unsupported.xz | -tqQ ck-unsupported.xz
        -d -Q ck-unsupported.xz | -tv ck-unsupported.xz | -t ck-unsupported.xz trunc-half.xz
        -M 1MiB -t text.xz | -M 1MiB -dc text.xz | -M 1MiB -d text.xz | -M 1MiB -tv text.xz
        -M 1MiB -tvv text.xz | --memlimit-decompress=1MiB -t small.lzma
        --memlimit-decompress=9MiB -t text.xz | --memlimit-compress=1MiB -t text.xz
        -M 1MiB -T2 -t big.xz | -M 1MiB -t concat.xz | --memlimit-mt=1MiB -T2 -t big.xz
        --memlimit-mt=1MiB -T2 -vv -t big.xz
        -T2 -t sv-big-mid.xz | -T1 -t sv-big-mid.xz | -T2 -dc sv-big-mid.xz | -T2 -dc sv-big-cut.xz
        -T1 -dc sv-big-cut.xz | -T2 -d sv-big-cut.xz | -T2 -vv -t big.xz | -T2 -t multi.xz text.xz
        -T2 -v -t big.xz | -T2 -t pixz.xz | -T0 -d big.xz
        -d --no-sparse holes.xz | -dk holes.xz | -d holes.lzma | -d --no-sparse holes.lzma
        -dk dup.xz | -dkf dup.xz | -d dup.xz | -dk small.xz | -dk small.xz small.xz
        -d odd.unknown | -df odd.unknown | -dc odd.unknown | -t odd.unknown | -d arch.txz | -d arch.tlz
        -d -S .foo a.foo | -d a.foo | -d -S foo a.foo | -d -S .xz small.xz | -d 'sp ace.xz'
        -d {{nonutf8}} | -t {{nonutf8}} | -d .xz
        -d link.xz | -df link.xz | -dc link.xz | -t link.xz | -d dangling.xz | -dc dangling.xz
        -t dangling.xz | -d hard.xz | -df hard.xz | -t hard.xz | -d suid.xz | -df suid.xz | -t suid.xz
        -d sticky.xz | -df sticky.xz | -d private.xz | -d dir | -dc dir | -t dir | -df dir
        -d missing.xz | -t missing.xz small.xz
        -t --files=list.txt | -t --files0=list0.txt | -t --files=nonl.txt | -t --files0=nonl0.txt
        -t --files0=nl0.txt | -t --files=list0.txt | -t --files=missing.txt | -t --files=dir
        -t --files=list.txt small.xz | -dk --files=list.txt | -dc --files=list.txt
        -t --files list.txt | -t --files=list.txt --files=list.txt | -vt --files=list.txt
        -vt --files0=list0.txt small.xz
        -t -q trunc-half.xz | -t -qq trunc-half.xz | -t -qq dir | -t -q dir | -t -Q dir
        -t -Q dir trunc-half.xz | -dq odd.unknown | -q -v -t flip-data.xz
        -v -t text.xz multi.xz trunc-half.xz | -v -d -k text.xz | -vv -t text.xz | -vv -dc small.lzma
        -v -t empty-stream.xz | -v -dc multi.xz | -vv -t ck-none.xz | -vv -t concat.xz
        -v -t flip-data.xz ck-unsupported.xz | -v -d dir small.xz
        -t -k -f small.xz | -t -c small.xz | -dc --block-size=1KiB small.xz | -dc -C sha256 small.xz
        -dc -9e small.xz | -dcv small.xz concat.xz | -dc small.xz small.lzma text.xz
        -d dirout.xz | -df dirout.xz | -t small.xz/ | -dc /dev/null | -d /dev/null | -t /dev/null
        -l /dev/null | -c /dev/null | -dcf /dev/null | -df /dev/null
        -dc holes.xz > holes.out | -dc --no-sparse holes.xz > holes.out | -dc text.xz > text.out
        -dc small.xz - text.xz < concat.xz | -t - - < small.xz | -d < small.xz | -d - < text.xz
        -dc < plain.txt | -dcf < plain.txt | -t < flip-data.xz | -t < empty | -t | -dk - < small.xz
        -v -t < text.xz | -vv -d < small.lzma | -t --files < list.txt | -t --files0 < list0.txt
        -t --files - < list.txt | -T2 -t < big.xz | -T2 -dc < sv-big-mid.xz | {raw} -d < small.raw
        -d < concat.xz | -d < garbage.xz | -dq < trunc-half.xz""")
    for argv0, cmd in (("unlzma", "small.lzma"), ("lzcat", "small.lzma"), ("lzcat", "< small.lzma"),
                       ("lzcat", "small.xz"), ("unlzma", "-c small.xz"), ("unlzma", "-Fauto small.xz"),
                       ("ruvocat", "small.xz text.xz"), ("unruvo", "-k small.xz"),
                       ("ruvocat", "-f plain.txt"),
                       ("ruvocat", "< small.xz"), ("unruvo", "< small.xz"), ("my-unruvo-2", "-c small.xz"),
                       ("{bin}/ruvocat", "small.xz"), ("xlzcatx", "< small.lzma"), ("ruvocat", "-l small.xz"),
                       ("unlzma", "-t small.lzma")):
        add("decompress", cmd, argv0=argv0)

    # --salvage on intact and damaged multi-block files.
    damaged = """sv-mid.xz sv-cut.xz sv-bhdr.xz sv-del.xz sv-ins.xz sv-index.xz sv-last.xz sv-pixz-mid.xz
                 flip-data.xz trunc-half.xz garbage.xz"""
    for name in ("multi.xz pixz.xz text.xz concat.xz ck-none.xz " + damaged).split():
        each("salvage", "-t | -dc | -dk", before="--salvage", after=name)
    for name in damaged.split():
        add("salvage", f"--robot -t --salvage {name}")
        add("salvage", f"-v -t --salvage {name}")
    each("salvage", """
        -dc --salvage < sv-mid.xz | -dc --salvage < sv-cut.xz | -dc --salvage < sv-del.xz
        -dc --salvage < sv-ins.xz | -dc --salvage < multi.xz | -t --salvage < sv-bhdr.xz
        -t --salvage < sv-pixz-mid.xz | --robot -t --salvage < sv-mid.xz | -v -t --salvage < sv-del.xz
        -d --salvage < sv-mid.xz""")
    each("salvage", """
        -M 1MiB -t multi.xz | -M 1MiB --robot -t sv-mid.xz | -M 1MiB -dc multi.xz | -M 1MiB -v -t pixz.xz
        -dk --no-sparse sv-mid.xz | -T2 -t sv-big-mid.xz | -T1 -dc sv-big-mid.xz | -T2 -dk sv-big-cut.xz
        -t small.lzma | -t flip.lzma | -dc flip.lzma | -q -t sv-mid.xz | -qq -t sv-mid.xz
        -Q -t sv-mid.xz | -d sv-mid.xz | -d multi.xz | -df sv-mid.xz | -dk sv-mid.xz sv-cut.xz multi.xz
        --robot -t sv-mid.xz sv-cut.xz sv-pixz-mid.xz | -vv -t sv-mid.xz | -Fraw --lzma2 -dc small.raw
        -Flzma -t small.lzma | -Fxz -t sv-mid.xz | -t ck-unsupported.xz | -t empty.xz
        -t dir missing.xz | -dcf plain.txt | -dc sv-mid.xz > out""", before="--salvage")

    # --salvage on more damage (a zeroed run inside a block and one into the
    # next block's header, damage among zero runs), in one thread and in
    # several, with --json, and from standard input.
    for name in "sv-zero.xz sv-zero-span.xz holes-blk-flip.xz".split():
        each("salvage", "-t | -dc | -dk | --robot -t | -v -t", before="--salvage", after=name)
    for name in """sv-mid.xz sv-zero.xz sv-zero-span.xz sv-cut.xz sv-index.xz sv-bhdr.xz sv-del.xz
                   sv-ins.xz sv-last.xz sv-pixz-mid.xz holes-blk-flip.xz""".split():
        each("salvage", "--json -t | -T1 --json -t | -T1 -t | -T1 -dc | -T1 -dk | -T1 --robot -t | -T1 -v -t",
             before="--salvage", after=name)
    for name in "sv-mid.xz sv-zero.xz sv-zero-span.xz sv-cut.xz sv-index.xz".split():
        each("salvage", "-dc | -t | --json -t | --robot -t | -T1 -dc", before="--salvage",
             after=f"<~ {name}")
    each("salvage", """
        -t < sv-zero.xz | -t < sv-zero-span.xz | -t < sv-cut.xz | -t < sv-index.xz | --json -t < sv-mid.xz
        --json -t < sv-index.xz | -T1 -dc < sv-zero-span.xz | --robot -t < sv-index.xz
        -dc sv-zero.xz > out | -dc holes-blk-flip.xz > out | -T1 -dc holes-blk-flip.xz > out
        -T1 -dc sv-mid.xz > out | -dc --no-sparse holes-blk-flip.xz > out | --no-sparse -dk sv-zero-span.xz
        -dc <~ holes-blk-flip.xz > out | -dc holes-blk-flip.xz >> dup
        -t sv-big-mid.xz | --json -t sv-big-mid.xz | -T1 --json -t sv-big-mid.xz | --robot -t sv-big-cut.xz
        -dk sv-big-mid.xz | -T4 -dc sv-big-cut.xz | --json -t sv-mid.xz sv-zero.xz multi.xz sv-index.xz
        -T1 -dc streams.xz | -dc <~ streams.xz | --json -t blocks-then-one.xz""", before="--salvage")

    # --range: where the index reads, only the blocks that hold the range
    # are decoded; standard input, .lzma, raw streams and files whose index
    # does not read are decoded from their start. multi.xz holds 300000
    # bytes in blocks of 65536, big.xz 2000000 in blocks of 262144, text.xz
    # the same text as multi.xz in one block; streams.xz, holes-blk.xz and
    # blocks-then-one.xz are described where they are made. A damaged file
    # is read with --json in one thread only (see the json group).
    def ranges(group, modes, spans, name):
        for span in commands(spans):
            each(group, modes, before=f"--range={span}", after=name)

    ranges("range", "-dc | -t | -T1 -dc | --json -t", """
        0-1 | 0+100 | 7-7 | 0- | 0-300000 | 65536-131072 | 65535-65537 | 65536-65536 | 64KiB+64KiB
        131000-140000 | 262144- | 299999- | 300000- | 250000-400000 | 400000-500000""", "multi.xz")
    ranges("range", "-dc | -t | -T1 -dc | --json -t", """
        0-16384 | 16384+16384 | 114688-120000 | 119990-120010 | 120000-125290 | 125290+40960
        125000-170000 | 100000-200000 | 305289- | 305290- | 0-""", "streams.xz")
    ranges("range", "-dc | -T1 -dc | --json -t", """
        299990-300010 | 300000-300100 | 200000-400000 | 590000- | 0-""", "blocks-then-one.xz")
    ranges("range", "-dc | -t | -T1 -t | -T4 -dc | --json -t", """
        262144-524288 | 300000-1500000 | 1999000- | 0-""", "big.xz")
    ranges("range", "-dc | -t | --json -t", """
        0-1 | 100000+100 | 299990- | 300000- | 0- | 400000-""", "text.xz")
    ranges("range", "-dc | -t | --json -t", "0-1 | 100+100 | 5280- | 5290- | 6000- | 0- | 7-7",
           "small.lzma")
    ranges("range", "-dc | -t | --json -T1 -t", "0-10 | 2000+10 | 4000- | 0-", "flip.lzma")
    ranges("range", f"{raw} -dc | {raw} --json -t", """
        0-1 | 100000+100 | 149990- | 150000- | 0-""", "text.raw")
    each("range", f"""
        {raw} -dc --range=10-20 small.raw | -Fraw --lzma1=dict=1MiB -dc --range=100+50 lzma1.raw
        {raw} -t --range=0+10 text.raw small.raw | -Fraw --lzma2 -dc --range=0-10 text.raw""")
    # Standard input, as the redirected file and through a pipe.
    for spans, name in (("65536-131072 | 131000-140000 | 299999- | 400000- | 0-", "multi.xz"),
                        ("119990-120010 | 125290+40960", "streams.xz"),
                        ("100+100 | 6000-", "small.lzma"), ("0-1000 | 140000+100", "sv-mid.xz")):
        for feed in ("<", "<~"):
            ranges("range", "-dc | -t | --json -T1 -t | -T1 -dc", spans, f"{feed} {name}")
    each("range", f"""
        -dc --range=10-20 - < small.xz | -t --range=0- - multi.xz < small.xz | -T4 -dc --range=0- <~ big.xz
        {raw} -dc --range=5+5 <~ small.raw | -dc --range=300000+10 <~ blocks-then-one.xz
        -dc --range=0+10 < empty | -dc --range=0+10 <~ plain.txt""")
    # What is not compressed is copied with -f, and the copy is cut.
    each("range", """
        -dcf --range=6-11 plain.txt | -dcf --range=6- plain.txt | -dcf --range=90- plain.txt
        -dcf --range=4+0 plain.txt | -dcf --range=3+4 plain.txt small.xz plain.txt
        -dcf --range=5+5 < plain.txt | -dcf --range=5+5 <~ plain.txt | -dcf --range=0- empty
        -dc --range=1-3 plain.txt | -t -f --range=1-3 plain.txt | -dcf --range=0-10 garbage.xz
        -dcf --range=5280+40 garbage.xz | -dcf --range=10+10 trunc-half.xz""")
    # Several files, messages, and files of other shapes.
    each("range", """
        -dc --range=10-20 multi.xz small.lzma streams.xz | -dcv --range=299990- multi.xz text.xz small.lzma
        --json -T1 -t --range=65530+12 multi.xz sv-mid.xz small.lzma missing.xz
        -t --range=1-2 multi.xz missing.xz dir small.xz | -dcv --range=65536-131072 multi.xz
        -tv --range=400000- multi.xz | -tvv --range=119990-120010 streams.xz | -dcvv --range=5+5 small.lzma
        -tv --range=0+10 < multi.xz | -dcv --range=0- <~ streams.xz | -tv -T1 --range=140000+10 sv-mid.xz
        -q -t --range=140000+10 sv-mid.xz | -qq -dc --range=140000+10 sv-mid.xz
        -Q -t --range=0-1 ck-unsupported.xz
        -t --range=0-1 ck-unsupported.xz | -dc --range=0-10 ck-none.xz | -dc --range=100-200 ck-sha256.xz
        -dc --range=10-20 x86.xz | -dc --range=1000-1010 delta.xz | -dc --range=5-15 odd.lzma
        --robot -t --range=0-1 multi.xz | --robot -dc --range=0-1 multi.xz
        -dc --range=0- empty-stream.xz | -dc --range=0-1 empty-stream.xz | -t --range=0- empty.lzma
        -dc --range=0-10 zero13.lzma | -dc --range=5280-5300 concat.xz | -dc --range=5290- padded.xz
        -t --range=0-10 badpad.xz | -dc --range=0- tailpad.xz | -dc --range=0- garbage.xz
        -dc --range=5000- garbage.xz | -dc --range=100+100 flip-index.xz | -dc --range=100+100 flip-footer.xz
        -dc --range=0-10 flip-magic.xz | -dc --range=0-10 flip-bhdr.xz | -dc --range=0-10 flip-shdr.xz
        -dc --range=0-10 empty.xz | -dc --range=0-10 hdr12.xz | -dc --range=0-1 junk12.xz
        -dc --range=39990-40010 pixz.xz | -T1 -dc --range=0- pixz.xz | --json -t --range=80000+100 pixz.xz
        -dc --range=0-40000 sv-pixz-mid.xz | -dc --range=130000- sv-pixz-mid.xz
        -dc --range=0-10 link.xz | -dc --range=0-10 dangling.xz | -dc --range=0-10 {nonutf8}""")
    # Damage in the range and out of it: in the third block of sv-mid.xz,
    # the header of the second of sv-bhdr.xz, the last block of sv-last.xz;
    # sv-cut.xz ends in the fourth, sv-index.xz has a damaged index.
    ranges("range", "-dc | -t | -T1 -dc | -T4 -dc | --json -T1 -t", """
        0-65536 | 100000-140000 | 140000+100 | 196608- | 131072-196608 | 0-""", "sv-mid.xz")
    ranges("range", "-dc | -T1 -dc | --json -T1 -t", "0-1000 | 65536+10 | 200000-", "sv-bhdr.xz")
    ranges("range", "-dc | -t", "0-100 | 299000-", "sv-last.xz")
    ranges("range", "-dc | -t | -T1 -dc | --json -T1 -t", "0-1000 | 200000-210000 | 290000-",
           "sv-cut.xz")
    ranges("range", "-dc | -T1 -dc | --json -T1 -t", "0-1000 | 150000+100", "sv-index.xz")
    ranges("range", "-dc | -t", "0-1000 | 0-", "trunc-half.xz")
    ranges("range", "-dc", "0-10 | 0-", "trunc-end.xz flip-data.xz")
    ranges("range", "-dc | -T1 -dc | -T4 -dc", "0-100000 | 500000-1200000", "sv-big-mid.xz")
    ranges("range", "-dc | -T1 -dc", "0-100000 | 1200000-", "sv-big-cut.xz")
    # A memory limit that refuses the blocks, and one the threads must fit.
    each("range", """
        -M 1MiB -dc --range=65536+100 multi.xz | -M 1MiB -t --range=400000- multi.xz
        -M 1MiB -tv --range=0-1 multi.xz | -M 1MiB --json -t --range=0+10 multi.xz
        -M 1MiB -dc --range=0-10 small.lzma | -M 1MiB -dc --range=100+100 < multi.xz
        -M 1MiB -dc --range=0-10 multi.xz small.xz | -M 1MiB -dc --range=0-10 -T1 streams.xz
        -M 1MiB -dc --range=0-10 text.raw -Fraw --lzma2=preset=9
        --memlimit-decompress=1MiB -t --range=0- text.xz
        -M 5MiB -T4 -dc --range=0- big.xz | --memlimit-mt=1MiB -T4 -vv -t --range=300000-1500000 big.xz""")
    # Zero runs written to a file: where the holes fall.
    for out in ("> out", ">> dup"):
        ranges("range", "-dc | -T1 -dc | -dc --no-sparse", """
            0- | 1000-400000 | 8192-212992 | 204800+1000 | 204000-206000 | 100- | 600000- | 513000+5""",
               f"holes-blk.xz {out}")
    each("range", """
        -dc --range=1000-400000 holes.xz | -dc --range=1000-400000 holes.lzma
        -dc --no-sparse --range=1000-400000 holes.lzma | -dcf --range=1000-400000 holes
        -dcf --no-sparse --range=1000-400000 holes | -dc --range=1000-400000 < holes-blk.xz
        -dc --range=1000-400000 <~ holes-blk.xz | -dc --range=0-300000 holes-blk-flip.xz
        -dc --range=0- holes-blk-flip.xz | -T1 -dc --range=100000-300000 holes-blk-flip.xz
        -dc --range=300000- holes-blk-flip.xz | -dc --range=1000-400000 holes-blk.xz holes-blk.xz
        -dc --range=204800+1000 holes-blk.xz small.xz holes.xz""", after="> out")
    each("range", """-dc --range=1000-400000 holes-blk.xz | -dc --range=5+5 small.lzma
                     -T1 -dc --range=0- holes-blk.xz""", after="<> dup")
    # What --range refuses, before any file is touched.
    each("range", """
        -d --range=1-2 multi.xz | -dk --range=1-2 multi.xz | -z --range=1-2 small | -c --range=1-2 small
        -l --range=1-2 multi.xz | -t --salvage --range=1-2 multi.xz | -dc --range=1-2 --salvage multi.xz
        -dc --range=5 multi.xz | -dc --range=9-5 multi.xz | -dc --range=1Q-4 multi.xz
        -dc --range=-5 multi.xz | -dc --range=1+ multi.xz | -dc --range=x-5 multi.xz
        -dc --range=1-x multi.xz | -dc --range= multi.xz | -dc --range multi.xz | --ra=1-3 -dc small.xz
        -dc --range=1-2 --range=5-9 small.xz | -dc --range=18446744073709551615- small.xz
        -dc --range=1+18446744073709551615 small.xz | -dc --range=1MiB-2MiB big.xz
        RUVO_OPT=--range=1-5 -dc small.xz | RUVO_DEFAULTS=--range=1-5 -dc small.xz
        RUVO_OPT=--range=1-5 -c small""")
    add("range", "--range=1-5 small.lzma", argv0="lzcat")
    add("range", "--range=1-5 -k small.xz", argv0="unruvo")

    # Multi-block files decoded in threads and in one, to standard output,
    # to files with and without holes, and from a pipe; streams that take
    # different decoders one after the other.
    for name in "multi.xz streams.xz blocks-then-one.xz one-then-blocks.xz holes-blk.xz big.xz".split():
        each("threads", """-T1 -t | -T2 -t | -T4 -t | -T1 -dc | -T2 -dc | -T4 -dc | -T1 -dk | -T2 -dk
                           --json -t | --json -T1 -t | -T2 -v -t | -T1 -dc <~""", after=name)
    for name in "streams.xz blocks-then-one.xz one-then-blocks.xz holes-blk.xz".split():
        each("threads", "-t | -dc | -dk | -dc <~", after=name)
    each("threads", """
        -dk --no-sparse holes-blk.xz | -T1 -dk --no-sparse holes-blk.xz | -T2 -d --no-sparse holes-blk.xz
        -dc holes-blk.xz > out | -T1 -dc holes-blk.xz > out | -T2 -dc --no-sparse holes-blk.xz > out
        -dc holes-blk.xz >> dup | -T1 -dc holes-blk.xz >> dup | -dc --no-sparse holes-blk.xz >> dup
        -dc holes-blk.xz <> dup | -T1 -dc holes-blk.xz <> dup | -dc small.xz <> dup
        -dc < holes-blk.xz > out | -dc <~ holes-blk.xz > out | -T1 -dc <~ holes-blk.xz > out
        -dc holes-blk.xz holes.xz holes-blk.xz > out | -dcf holes > out | -dcf --no-sparse holes > out
        -T2 -dc multi.xz > out | -T1 -dc <~ multi.xz > out | -dc <~ multi.xz | -T2 -t <~ big.xz
        -dc <~ pixz.xz | --json -t <~ blocks-then-one.xz | -T4 -dk multi.xz streams.xz big.xz
        -T2 -dc multi.xz small.lzma streams.xz | -T1 -v -dk streams.xz holes-blk.xz
        --memlimit-mt=1MiB -T4 -dc streams.xz | -M 1MiB -T4 -dc streams.xz | -M 2MiB -T4 -t big.xz""")
    # Damage while the threads run, with partial output to a file.
    each("threads", """
        -T2 -dc sv-mid.xz > out | -T1 -dc sv-mid.xz > out | -dk sv-mid.xz | -T1 -dk sv-mid.xz
        -T4 -t sv-mid.xz | -T4 -dc sv-cut.xz | -T1 -dc sv-cut.xz | -dc <~ sv-mid.xz | -T1 -dc <~ sv-mid.xz
        -dc <~ sv-cut.xz | -dc sv-zero.xz | -T1 -dc sv-zero.xz | -T2 -t sv-zero-span.xz
        -dc holes-blk-flip.xz > out | -T1 -dc holes-blk-flip.xz > out | -T2 -dk holes-blk-flip.xz
        -dc <~ holes-blk-flip.xz > out | --json -T1 -t sv-mid.xz sv-cut.xz sv-zero.xz holes-blk-flip.xz
        -T1 -v -t sv-mid.xz multi.xz""")

    # --rsyncable: blocks that end where the content says; the same bytes at
    # any -T. blend holds text, a long zero run and noise.
    for name in ("text", "blend", "holes"):
        each("rsyncable", """
            --block-size=64KiB | --block-size=64KiB -T1 | --block-size=64KiB -T2 | --block-size=64KiB -T4
            -0 --block-size=32KiB | -1 --block-size=32KiB -T2 | -0e --block-size=64KiB""",
             before="-c --rsyncable", after=name)
    each("rsyncable", """
        -c --rsyncable text | -c --rsyncable -0 blend | -c --rsyncable -1 -T2 blend
        -c --rsyncable -e -1 text
        -c --rsyncable -9 -M 20MiB -vv --block-size=64KiB text
        -c --rsyncable -0 -T2 -vv --block-size=64KiB blend
        -c --rsyncable --block-size=64KiB -v text | -c --rsyncable --block-size=64KiB -C sha256 text
        -c --rsyncable --block-size=64KiB --x86 --lzma2=preset=0 text
        -c --rsyncable --block-size=64KiB -C none blend
        -c --block-size=64KiB --rsyncable --block-size=none text | -c --block-size=none --rsyncable -0 blend
        -c --rsyncable --block-size=64KiB --block-size=16KiB blend | -c --rs --block-size=64KiB text
        -c --rsyncable --memlimit-mt=1MiB --block-size=64KiB text | -c --rsyncable --block-size=64KiB empty
        -c --rsyncable --block-size=64KiB noise | -c --rsyncable --block-size=64KiB small text blend
        -k --rsyncable --block-size=64KiB text | -k --rsyncable -0 blend
        --rsyncable --block-size=64KiB blend
        -v -k --rsyncable -0 -T2 --block-size=32KiB blend | -c --rsyncable --block-size=64KiB text > out.xz
        -c --rsyncable --block-size=64KiB < blend | -c --rsyncable --block-size=64KiB <~ blend
        -c --rsyncable -0 -T1 <~ holes | --rsyncable --block-size=64KiB < text
        -Flzma --rsyncable -c small | --rsyncable -Flzma -c small | -Fraw --lzma2 --rsyncable -c small
        --rsyncable -Fraw --lzma2 -c small | -Flzma --rsyncable small | -Fxz --rsyncable -c small
        --rsyncable -dc small.xz | --rsyncable -t multi.xz | --rsyncable -l multi.xz
        RUVO_DEFAULTS=--rsyncable -c text | RUVO_DEFAULTS='--rsyncable --block-size=64KiB' -c blend
        RUVO_DEFAULTS='--rsyncable --block-size=64KiB' -T1 -c blend | RUVO_OPT='--rsyncable -0' -c blend
        RUVO_DEFAULTS=--rsyncable -Flzma -c small | RUVO_DEFAULTS=--rsyncable -Fraw --lzma2 -c small
        RUVO_OPT=--rsyncable -Flzma -c small | RUVO_DEFAULTS=--rsyncable --block-size=none -c text
        RUVO_DEFAULTS='--rsyncable --block-size=64KiB' -dc multi.xz | RUVO_DEFAULTS=--rsyncable -t multi.xz
        RUVO_DEFAULTS='--block-size=64KiB' --rsyncable -c text
        RUVO_DEFAULTS=--rsyncable -Flzma -c -T2 small""")
    for argv0, cmd in (("lzma", "--rsyncable -c small"), ("lzma", "RUVO_DEFAULTS=--rsyncable -c small"),
                       ("lzma", "--rsyncable -c < small"), ("unruvo", "--rsyncable -c small.xz")):
        add("rsyncable", cmd, argv0=argv0)

    # A standard output that fails.
    each("output", """
        -V | -h | -H | -qq -V | --robot --info-memory | -c small | -c text | -dc small.xz | -dc text.xz
        -dcf plain.txt | -dc --salvage sv-mid.xz | -l small.xz | --robot -lvv multi.xz
        --json -t small.xz | -t small.xz""", after="> /dev/full")
    for prog, cmd in (("mincat", "small.xz"), ("oldcat", "small.lzma"), ("hdrpeek", "small.lzma"),
                      ("mincat", "--help"), ("hdrpeek", "--version")):
        add("output", f"{cmd} > /dev/full", prog=prog)

    # --json documents. With threads, how much of a damaged file was read by
    # the time the error came (bytes_read) depends on timing: a damaged file
    # is tested in one thread here.
    each("json", """
        -t small.xz | -t small.xz missing.xz
        -t flip-data.xz trunc-half.xz ck-unsupported.xz small.lzma dir empty.xz ck-none.xz ck-sha256.xz
        -t < small.xz | -t - < flip-data.xz | -t | -l text.xz | -l multi.xz concat.xz padded.xz
        --robot -l multi.xz | -lvv ck-none.xz
        -l flip-index.xz flip-footer.xz missing.xz empty.xz dir small.lzma text.xz
        -l - < small.xz | -l {nonutf8} | -t {nonutf8} | -q -t flip-data.xz | -qq -l missing.xz
        -l ck-unsupported.xz x86.xz delta.xz sv-bhdr.xz | -l odd.lzma | -l | -t -T2 big.xz
        -t -T1 big.xz sv-big-mid.xz
        -t --salvage sv-mid.xz | -l --files=list.txt | -t -M 1MiB text.xz | -tv small.xz plain.txt
        -t -Fraw --delta=dist=4 --lzma2=preset=1 small.raw | -l - small.xz < small.xz""", before="--json")
    add("json", "--jso -l small.xz")

    # List mode.
    modes = "-l | -lv | -lvv | --robot -l | --robot -lv | --robot -lvv"
    for name in """text.xz multi.xz concat.xz padded.xz pixz.xz ck-none.xz ck-sha256.xz ck-unsupported.xz
                   x86.xz delta.xz big.xz empty-stream.xz tailpad.xz""".split():
        each("list", modes, after=name)
    for name in """small.lzma flip-index.xz flip-footer.xz flip-magic.xz flip-bhdr.xz flip-shdr.xz
                   flip-data.xz trunc-half.xz trunc-end.xz garbage.xz badpad.xz empty.xz hdr12.xz junk12.xz
                   plain.xz zeros.xz dir missing.xz sv-cut.xz sv-index.xz sv-bhdr.xz link.xz
                   dangling.xz""".split():
        each("list", "-l | -lvv | --robot -lvv", after=name)
    several = "text.xz multi.xz padded.xz"
    each("list", modes, after=several)
    each("list", """
        -l text.xz missing.xz multi.xz | --robot -l text.xz flip-index.xz multi.xz
        -lvv text.xz dir ck-none.xz | -l < small.xz | -l - < small.xz | --robot -l - < small.xz | -l
        --robot -l | -lq missing.xz | -lqq missing.xz | -lQ dir | -l --files=list.txt
        -lv --files0=list0.txt | -lv --files < list.txt | -l -T2 big.xz | -l --block-size=1MiB text.xz
        -lvv -M 1MiB text.xz | -l -M 1KiB multi.xz | -l {nonutf8} 'sp ace.xz' | -l arch.txz odd.unknown
        -l -Flzma small.xz | -l -Fraw small.xz | -l -Fxz small.xz | -l -k -f -c small.xz | -l -d small.xz
        -d -l small.xz | -lvvv multi.xz | -lv -q multi.xz""")
    each("locale", """-l {nonutf8} | -lv {nonutf8} | -lvv big.xz | -v -t {nonutf8} | --json -l {nonutf8}
                      --robot -l {nonutf8} | --help""", env={"LC_ALL": "C.UTF-8"})
    if grouping:
        each("locale", f"""-l {several} big.xz | -lv big.xz | -lvv big.xz | --robot -lv big.xz
                           --info-memory | -v -t big.xz""", env={"LC_ALL": grouping})

    # hdrpeek, mincat and oldcat.
    each("hdrpeek", """
        small.lzma | zero13.lzma | hdr13.lzma | trunc.lzma | empty.lzma | odd.lzma | text.xz | empty
        hdr12.xz | < small.lzma | - < odd.lzma | small.lzma text.xz empty.lzma | missing.lzma | dir
        -- -k | holes.lzma flip.lzma""", prog="hdrpeek")
    add("hdrpeek", prog="hdrpeek")
    each("mincat", """
        small.xz | concat.xz | padded.xz | pixz.xz | multi.xz | trunc-half.xz | flip-data.xz
        flip-index.xz | garbage.xz | badpad.xz | small.lzma | ck-unsupported.xz | ck-sha256.xz
        ck-none.xz | empty.xz | empty-stream.xz | plain.txt | dir | missing.xz | x86.xz | delta.xz""",
         prog="mincat")
    each("oldcat", """
        small.lzma | odd.lzma | empty.lzma | zero13.lzma | hdr13.lzma | trunc.lzma | flip.lzma | text.xz
        plain.txt | missing.lzma | dir""", prog="oldcat")
    for prog, bad_one, good_one in (("mincat", "flip-data.xz", "small.xz"),
                                    ("oldcat", "flip.lzma", "small.lzma")):
        each(prog, f"""
            -q {bad_one} | -qq {bad_one} | -dck {good_one} | -Q {good_one} | < {good_one}
            - {good_one} < {good_one} | {good_one} missing.xz {good_one} | -- -k | -z {good_one}
            --stdout {good_one}""", prog=prog)
        add(prog, prog=prog)

    # Sample files from other projects.
    for name in external:
        each("external", "-t | -dc", after=name)
        if name.endswith((".xz", ".txz")):
            add("external", f"--robot -lvv {name}")
            add("external", name, prog="mincat")
        elif name.endswith((".lzma", ".tlz")):
            add("external", name, prog="hdrpeek")
            add("external", name, prog="oldcat")
        elif name.endswith(".raw"):
            add("external", f"-Fraw -dc {name}")

    if german:
        each("german", """
            --help | -d plain.txt | -l ck-none.xz | -lv multi.xz | -t --salvage sv-cut.xz
            --robot -lvv ck-none.xz | --json -l concat.xz | -M 10MiB -9 -c small | --info-memory
            -vv -c small""", env={"LC_ALL": german})
        each("german", "text.xz | small.lzma", prog="hdrpeek", env={"LC_ALL": german})
        each("german", "--help | flip-data.xz", prog="mincat", env={"LC_ALL": german})

    seen = set()
    for c in cases:
        c.name = f"{c.group}: {c.title()}"
        if c.name in seen:
            raise SystemExit(f"compare-builds: the table holds {c.name!r} twice")
        seen.add(c.name)
    return cases


# --- environment checks --------------------------------------------------------------

def locales():
    out = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    return {n.lower().replace("utf-8", "utf8"): n for n in out}


def catalog_dir(ruvo):
    """The message catalog directory compiled into a ruvo binary."""
    found = re.findall(rb"\x00(/[\x21-\x7e]*/share/locale)\x00", ruvo.read_bytes())
    return Path(found[0].decode()) if found else None


def german_locale(builds):
    """The German locale when both builds would find their catalog, else a
    note on what is missing."""
    name = locales().get("de_de.utf8")
    if name is None:
        return None, "no de_DE.UTF-8 locale (locale -a)"
    for b in builds:
        d = catalog_dir(b.bin / "ruvo")
        if d is None or not (d / "de/LC_MESSAGES/ruvo.mo").is_file():
            return None, (f"the {b.label} build looks for its catalogs in {d}, which holds no "
                          f"de/LC_MESSAGES/ruvo.mo (the programs read no other directory, so "
                          f"build/po/de.gmo counts only once installed)")
    return name, None


# --- main -------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(usage="%(prog)s OLD_DIR NEW_DIR [-k PATTERN] [-v] [-j JOBS]")
    ap.add_argument("old", help="directory with the old ruvo, hdrpeek, mincat, oldcat")
    ap.add_argument("new", help="directory with the new ones")
    ap.add_argument("-k", dest="patterns", action="append", default=[], metavar="PATTERN",
                    help="run only the cases whose name matches this regular expression (repeatable)")
    ap.add_argument("-v", "--verbose", action="store_true",
                    help="name every case as it is compared and print whole diffs")
    ap.add_argument("-j", "--jobs", type=int, default=min(4, len(os.sched_getaffinity(0))),
                    help="cases run at once (default: %(default)s)")
    opts = ap.parse_args()
    for d in (opts.old, opts.new):
        missing = [p for p in PROGRAMS if not os.access(Path(d) / p, os.X_OK)]
        if missing:
            ap.error(f"{d} lacks {', '.join(missing)}")

    started = time.monotonic()
    os.umask(0o022)
    root = Path(tempfile.mkdtemp(prefix="compare-builds-"))
    try:
        builds = [Build("old", opts.old, root), Build("new", opts.new, root)]
        master = root / "fixtures"
        master.mkdir()
        fixtures = make_fixtures(builds[0].bin / "ruvo")
        write_fixtures(fixtures, master)

        german, why = german_locale(builds)
        if why:
            print(f"note: German cases skipped: {why}")
        grouping = locales().get("en_us.utf8")
        if grouping is None:
            print("note: thousands grouping cases skipped: no en_US.UTF-8 locale (locale -a)")
        external = sorted(n for n in fixtures if n.startswith("ext/"))
        if not external:
            print(f"note: external sample cases skipped: no {EXTERNAL}")

        cases = [c for c in table(german, grouping, external)
                 if not opts.patterns or any(re.search(p, c.name) for p in opts.patterns)]
        differ = 0
        with concurrent.futures.ThreadPoolExecutor(max(1, opts.jobs)) as pool:
            def both(i, case):
                return [b.run(i, case, fixtures, master) for b in builds]
            futures = [pool.submit(both, i, c) for i, c in enumerate(cases)]
            for case, fut in zip(cases, futures):
                old, new = fut.result()
                aspects, lines = compare(old, new, 0 if opts.verbose else DIFF_LINES)
                if aspects:
                    differ += 1
                    print(f"DIFF {case.name}  [{', '.join(aspects)}]")
                    for line in lines:
                        print("    " + line)
                elif opts.verbose:
                    print(f"same {case.name}")
                sys.stdout.flush()
        if opts.verbose:
            groups = collections.Counter(c.group for c in cases)
            print("groups: " + ", ".join(f"{g} {n}" for g, n in groups.items()))
            print(f"time: {time.monotonic() - started:.1f} s")
        print(f"{len(cases)} cases, {differ} differ")
        return 1 if differ else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
