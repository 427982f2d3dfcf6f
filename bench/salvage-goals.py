#!/usr/bin/python3
"""The goal figures of --salvage in make bench, on SIZE bytes (default
1 GiB) of the large tar of threads.sh repeated, compressed in 4 MiB blocks
by ruvo, 7-Zip and pixz (the peers that are installed). For each file:

  flip      one byte flipped at a random place, FLIPS times: the share of
            the data back right at its true offset (zeros written for a
            region do not count), from the file;
  shift     a deletion or insertion of 1 byte to 3 MiB (log-uniform) at a
            random place, SHIFTS times: the share, from the file;
  head      the first 64 KiB zeroed: whether every block behind the damage
            comes back at its offset, from the file;
  pipe      a deletion of 1 byte to 3 MiB through a pipe, SHIFTS times: the
            blocks the deletion left alone that come back whole, and the
            share at true offsets.

MAKERS (a comma list of ruvo, 7zz, pixz) picks some of them. Each run is
-dc --salvage --robot at the default threads (the result is that
of -T1 by design, which make check proves). Usage:
salvage-goals.py BUILD DIR (DIR holds large.tar and the files made)."""

import math
import mmap
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "cli"))
import damage as d  # noqa: E402

MiB = 1 << 20
BLOCK = 4 * MiB
CHUNK = 16 * MiB


def make_data(big, size, path):
    if path.exists() and path.stat().st_size == size:
        return
    with open(big, "rb") as f:
        tar = f.read()
    with open(path.with_suffix(".part"), "wb") as out:
        left = size
        while left:
            n = min(left, len(tar))
            out.write(tar[:n])
            left -= n
    path.with_suffix(".part").rename(path)


def makers(ruvo):
    out = [("ruvo", [ruvo, "-c", "-6", "-T0", f"--block-size={BLOCK}"])]
    if d.shutil.which("7zz"):
        out.append(("7zz", None))
    if d.shutil.which("pixz"):
        # -t: no file index of its own in a block at the end, which is not data.
        out.append(("pixz", ["pixz", "-t", "-6", "-f", "0.5", "-p", str(os.cpu_count() or 2)]))
    return out


def compress(name, argv, data, path):
    if path.exists():
        return
    part = path.with_suffix(".part")
    if name == "7zz":
        with tempfile.TemporaryDirectory() as t:
            subprocess.run(["7zz", "a", "-txz", "-mx=6", "-ms=4m", f"-mmt={os.cpu_count() or 2}",
                            "-bso0", "-bsp0", f"{t}/f.xz", str(data)], check=True)
            os.replace(f"{t}/f.xz", part)
    else:
        with open(data, "rb") as src, open(part, "wb") as dst:
            subprocess.run(argv, stdin=src, stdout=dst, check=True)
    part.rename(path)


def fill_regions(stderr):
    """The spans of zeros that salvage wrote for its regions."""
    rep = d.parse_robot(stderr)
    return [(off + written, off + size) for _, _, off, size, written, _ in rep.regions
            if size is not None]


def share(orig, out_path, stderr):
    """The share of orig that out holds right at its offset, outside the
    zeros of the regions."""
    n = len(orig)
    if not n:
        return 1.0
    fills = fill_regions(stderr)
    right = 0
    with open(out_path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        m = min(n, size)
        out = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ) if size else b""
        for at in range(0, m, CHUNK):
            a = orig[at:min(m, at + CHUNK)]
            b = out[at:min(m, at + CHUNK)]
            if a == b:
                same = len(a)
            else:
                same = d.xor_mask(a, b).count(0)
            right += same
        # Zeros written for a region that the data has there too are no
        # recovered bytes.
        for lo, hi in fills:
            lo, hi = min(lo, m), min(hi, m)
            if hi > lo:
                right -= orig[lo:hi].count(0)
        if size:
            out.close()
    return right / n


def run(ruvo, damaged, out_path, piped):
    argv = [ruvo, "-dc", "--salvage", "--robot"]
    with open(out_path, "wb") as out:
        if piped:
            with open(damaged, "rb") as src:
                p = subprocess.run(argv, stdin=src, stdout=out, stderr=subprocess.PIPE)
        else:
            p = subprocess.run(argv + [str(damaged)], stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.PIPE)
    return p.stderr


def write_damaged(xz, edits, path):
    """xz with edits (position, kind, length) applied from the last one."""
    with open(path, "wb") as f:
        at = 0
        for pos, kind, n in sorted(edits):
            f.write(xz[at:pos])
            if kind == "flip":
                f.write(bytes([xz[pos] ^ 0x5A]))
                at = pos + 1
            elif kind == "delete":
                at = pos + n
            elif kind == "insert":
                f.write(random.Random(pos).randbytes(n))
                at = pos
            elif kind == "zero":
                f.write(bytes(n))
                at = pos + n
        f.write(xz[at:])


def log_len(rng):
    return int(math.exp(rng.uniform(0, math.log(3 * MiB))))


def whole_blocks(lay, orig, out_path, hit):
    """The blocks not hit whose data the output holds whole, in order, and
    those of them at their true offset."""
    with open(out_path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        out = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ) if size else b""
        owed = [b for b in lay.blocks if not hit(b)]
        found = placed = 0
        at = 0
        for b in owed:
            want = orig[b.ustart:b.ustart + b.usize]
            if out[b.ustart:b.ustart + b.usize] == want:
                placed += 1
                found += 1
                at = b.ustart + b.usize
                continue
            k = out.find(want, at) if size else -1
            if k >= 0:
                found += 1
                at = k + b.usize
        if size:
            out.close()
    return len(owed), found, placed


def main(argv):
    build, directory = Path(argv[0]), Path(argv[1])
    ruvo = str((build / "ruvo").resolve())
    size = int(os.environ.get("SIZE", 1 << 30))
    flips = int(os.environ.get("FLIPS", 8))
    shifts = int(os.environ.get("SHIFTS", 8))
    rng = random.Random(int(os.environ.get("SEED", 1)))
    data = directory / f"goals-{size}.tar"
    make_data(directory / "large.tar", size, data)
    with open(data, "rb") as f:
        orig = f.read()
    print(f"{os.cpu_count()} cores; {size / MiB:.0f} MiB of the large tar repeated, 4 MiB blocks; "
          f"{flips} flips, {shifts} shifts and pipe deletions each")
    work = Path(tempfile.mkdtemp(prefix="ruvo-goals-"))
    try:
        only = os.environ.get("MAKERS", "").split(",")
        for name, argv_ in makers(ruvo):
            if only != [""] and name not in only:
                continue
            path = directory / f"goals-{size}.{name}.xz"
            compress(name, argv_, data, path)
            xz = path.read_bytes()
            lay = d.layout(xz)
            begin = time.monotonic()
            damaged, out = work / "d.xz", work / "out"

            got = []
            for _ in range(flips):
                pos = rng.randrange(len(xz))
                write_damaged(xz, [(pos, "flip", 1)], damaged)
                got.append(share(orig, out, run(ruvo, damaged, out, False)))
            flip_line = f"min {min(got):.3%}, median {sorted(got)[len(got) // 2]:.3%}"

            got = []
            for i in range(shifts):
                n = log_len(rng)
                kind = "delete" if i % 2 == 0 else "insert"
                pos = rng.randrange(len(xz) - n)
                write_damaged(xz, [(pos, kind, n)], damaged)
                got.append(share(orig, out, run(ruvo, damaged, out, False)))
            shift_line = f"min {min(got):.3%}, median {sorted(got)[len(got) // 2]:.3%}"

            write_damaged(xz, [(0, "zero", 65536)], damaged)
            run(ruvo, damaged, out, False)
            owed, _, placed = whole_blocks(lay, orig, out, lambda b: b.start < 65536)
            head_line = f"{placed} of the {owed} blocks behind the damage at their offset"

            lost_more, shares = 0, []
            for _ in range(shifts):
                n = log_len(rng)
                pos = rng.randrange(len(xz) - n)
                write_damaged(xz, [(pos, "delete", n)], damaged)
                err = run(ruvo, damaged, out, True)
                owed, found, _ = whole_blocks(lay, orig, out,
                                              lambda b, p=pos, k=n: b.start < p + k and p < b.end)
                lost_more += owed - found
                shares.append(share(orig, out, err))
            pipe_line = (f"{lost_more} blocks lost beyond those hit; share median "
                         f"{sorted(shares)[len(shares) // 2]:.3%}")
            print(f"{name} ({len(xz) / MiB:.0f} MiB, {len(lay.blocks)} blocks, "
                  f"{time.monotonic() - begin:.0f} s)")
            print(f"  one flip (target 99.9 %)              {flip_line}")
            print(f"  a shift up to 3 MiB (target 99.5 %)   {shift_line}")
            print(f"  first 64 KiB zeroed                   {head_line}")
            print(f"  pipe, a deletion up to 3 MiB          {pipe_line}")
            sys.stdout.flush()
    finally:
        d.shutil.rmtree(work, True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
