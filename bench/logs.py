#!/usr/bin/python3
"""The figures of bench/logs.sh: a producer of log lines through a pipe into
ruvo --flush-timeout, and ruvo --follow behind a fast writer.

1. Latency: for each timeout MS, bursts of lines, each written over about
   100 ms, then a pause. At MS + 100 ms after the last line of a burst a copy
   of the output is decoded: the share of the lines written so far that it
   holds, and the time after which all of them were decodable.
2. Size: the same lines with a pause after every 64 KiB and every 1 MiB,
   against the output without pauses, in one thread (LZMA_SYNC_FLUSH) and
   with --block-size (LZMA_FULL_FLUSH), for two kinds of log.
3. --follow: a writer at -1 fed at RATE MB/s (default 100) for SECONDS
   (default 10), and ruvo -dc --follow behind it: the rate the writer got, the
   largest lag of the follower's output behind the writer's input, and how
   long after the writer the follower ended.

Usage: logs.py RUVO WORKDIR"""

import lzma
import os
import random
import subprocess
import sys
import threading
import time

RUVO, WORK = sys.argv[1], sys.argv[2]
KiB, MiB = 1 << 10, 1 << 20


def log_lines(seed, count, ids=True):
    """Lines of a server log; with ids each carries a client address and a
    random request id, which makes them compress about 4:1, else about 6:1."""
    rng = random.Random(seed)
    words = ["GET", "POST", "/api/v1/items", "user", "session", "timeout", "ok", "cache",
             "miss", "upstream", "retry", "db", "query", "took", "ms", "bytes"]
    lines = []
    for i in range(count):
        extra = (b"10.%d.%d.%d req=%s " % (rng.randrange(4), rng.randrange(256),
                                           rng.randrange(256), rng.randbytes(8).hex().encode())
                 if ids else b"")
        lines.append(b"2027-01-03T12:%02d:%02d.%03d %s %s%s %d\n" % (
            i // 3600 % 60, i // 60 % 60, rng.randrange(1000),
            rng.choice([b"INFO", b"INFO", b"WARN", b"DEBUG", b"ERROR"]), extra,
            b" ".join(rng.choice(words).encode() for _ in range(rng.randint(3, 9))),
            rng.randrange(100000)))
    return lines


def decodable(path):
    try:
        return lzma.LZMADecompressor().decompress(open(path, "rb").read())
    except lzma.LZMAError:
        return b""


def writer(path, *args):
    sink = open(path, "wb")
    p = subprocess.Popen([RUVO, *args], stdin=subprocess.PIPE, stdout=sink)
    sink.close()
    return p


def latency(ms, args, bursts=3, lines_per_burst=1000):
    out = os.path.join(WORK, "latency.xz")
    lines = log_lines(ms, bursts * lines_per_burst)
    p = writer(out, f"--flush-timeout={ms}", *args)
    written = b""
    shares, delays = [], []
    for b in range(bursts):
        burst = lines[b * lines_per_burst:(b + 1) * lines_per_burst]
        for at in range(0, len(burst), lines_per_burst // 10):
            piece = b"".join(burst[at:at + lines_per_burst // 10])
            p.stdin.write(piece)
            p.stdin.flush()
            written += piece
            last = time.monotonic()
            time.sleep(0.01)
        deadline = last + (ms + 100) / 1000
        delay = None
        while True:
            now = time.monotonic()
            got = decodable(out)
            if delay is None and got == written:
                delay = now - last
            if now >= deadline:
                break
            time.sleep(0.002)
        shares.append(got.count(b"\n") / written.count(b"\n"))
        if delay is None:
            while decodable(out) != written:
                time.sleep(0.002)
            delay = time.monotonic() - last
        delays.append(delay)
    p.stdin.close()
    p.wait()
    return min(shares), max(delays)


def size_cost(data, every, args):
    out = os.path.join(WORK, "size.xz")
    plain = len(subprocess.run([RUVO, "-c", *args], input=data, stdout=subprocess.PIPE,
                               check=True).stdout)
    p = writer(out, "--flush-timeout=20", *args)
    for at in range(0, len(data), every):
        p.stdin.write(data[at:at + every])
        p.stdin.flush()
        # Flushed once the output has grown and then stood still a while.
        size, since = os.path.getsize(out), time.monotonic()
        grown = False
        while not grown or time.monotonic() - since < 0.05:
            time.sleep(0.005)
            now = os.path.getsize(out)
            if now != size:
                size, since, grown = now, time.monotonic(), True
    p.stdin.close()
    p.wait()
    flushed = open(out, "rb").read()
    assert lzma.decompress(flushed) == data
    return (len(flushed) - plain) / plain * 100, (len(flushed) - plain) / (len(data) // every)


def read_position(pid, path):
    """Where the process has read path to, from its descriptor's fdinfo."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                    return int(info.readline().split()[1])
        except OSError:
            pass
    return 0


def follow_latency(ms, count=20):
    """The longest time from writing a line to ruvo --flush-timeout=MS until
    ruvo -dc --follow behind it printed it."""
    out = os.path.join(WORK, "latency-follow.xz")
    w = writer(out, f"--flush-timeout={ms}")
    w.stdin.write(b"first\n")
    w.stdin.flush()
    while decodable(out) != b"first\n":
        time.sleep(0.002)
    f = subprocess.Popen([RUVO, "-dc", "--follow", out], stdout=subprocess.PIPE)
    assert f.stdout.readline() == b"first\n"
    longest = 0
    for line in log_lines(ms, count):
        start = time.monotonic()
        w.stdin.write(line)
        w.stdin.flush()
        assert f.stdout.readline() == line
        longest = max(longest, time.monotonic() - start)
    w.stdin.close()
    w.wait()
    f.wait()
    return longest


def start_follower(out):
    """ruvo -dc --follow out, its output counted by a thread."""
    f = subprocess.Popen([RUVO, "-dc", "--follow", out], stdout=subprocess.PIPE)
    decoded = [0]

    def drain():
        while True:
            got = f.stdout.read1(1 << 20)
            if not got:
                break
            decoded[0] += len(got)

    t = threading.Thread(target=drain)
    t.start()
    return f, t, decoded


def follow_replayed(rate, seconds):
    """The follower alone: the output of ruvo -1 --block-size=auto for
    rate * seconds MB of log, appended to the file at the pace of rate MB/s
    of input."""
    chunk = b"".join(log_lines(9, 700000))[:64 * MiB]
    data = chunk * max(1, int(rate * seconds * 1e6) // len(chunk))
    xz = subprocess.run([RUVO, "-1", "--block-size=auto", "-c"], input=data,
                        stdout=subprocess.PIPE, check=True).stdout
    out = os.path.join(WORK, "replayed.xz")
    open(out, "wb").close()
    f, t, decoded = start_follower(out)
    per_second = len(xz) / (len(data) / (rate * 1e6))
    start = time.monotonic()
    lag = 0
    with open(out, "ab", buffering=0) as log:
        at = 0
        while at < len(xz):
            due = start + at / per_second
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            piece = xz[at:at + int(per_second / 100)]
            log.write(piece)
            at += len(piece)
            lag = max(lag, at - read_position(f.pid, out))
    took = time.monotonic() - start
    end = time.monotonic()
    f.wait()
    t.join()
    return len(data) / took / 1e6, lag, time.monotonic() - end, decoded[0] == len(data)


def follow(rate, seconds):
    out = os.path.join(WORK, "follow.xz")
    open(out, "wb").close()
    chunk = b"".join(log_lines(9, 700000))[:64 * MiB]
    f, t, decoded = start_follower(out)
    w = writer(out, "-1", "--block-size=auto", "--flush-timeout=100")
    start = time.monotonic()
    written = 0
    lag = 0  # compressed bytes in the file that the follower has not read
    piece = rate * 1000 * 10  # 10 ms of input
    while time.monotonic() - start < seconds:
        due = start + written / (rate * 1e6)
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        at = written % len(chunk)
        w.stdin.write(chunk[at:at + piece])
        written += len(chunk[at:at + piece])
        lag = max(lag, os.path.getsize(out) - read_position(f.pid, out))
    w.stdin.close()
    w.wait()
    took = time.monotonic() - start
    writer_end = time.monotonic()
    f.wait()
    t.join()
    follower_after = time.monotonic() - writer_end
    return written / took / 1e6, lag, follower_after, decoded[0] == written


def main():
    print("Lines decodable at MS + 100 ms after a burst (the least share of 3 bursts) and the")
    print("longest time until every line written was decodable:")
    print(f"  {'MS':>5}  {'mode':<22} {'share':>6}  {'longest':>8}")
    rows = [(ms, []) for ms in (100, 250, 500, 1000, 2000, 5000)]
    rows += [(100, ["--block-size=1MiB"]), (1000, ["--block-size=1MiB"])]
    for ms, args in rows:
        share, delay = latency(ms, args)
        mode = " ".join(args) or "one thread"
        print(f"  {ms:>5}  {mode:<22} {share * 100:>5.1f}%  {delay * 1000:>6.0f} ms", flush=True)

    print("\nThe longest time from writing a line until ruvo -dc --follow printed it (20 lines):")
    for ms in (100, 1000):
        print(f"  {ms:>5}  {follow_latency(ms) * 1000:>6.0f} ms", flush=True)

    print("\nSize cost of a flush at each pause, against the same input without pauses:")
    print(f"  {'log':<14} {'pause every':>11}  {'mode':<22} {'cost':>8}  {'per flush':>9}")
    for kind, ids in (("with ids 4:1", True), ("plain 6:1", False)):
        data = b"".join(log_lines(7, 200000, ids))[:16 * MiB]
        for every, size in ((64 * KiB, 8 * MiB), (MiB, 16 * MiB)):
            for args in ([], ["--block-size=8MiB"]):
                cost, per = size_cost(data[:size], every, args)
                mode = " ".join(args) or "one thread"
                print(f"  {kind:<14} {every // KiB:>7} KiB  {mode:<22} {cost:>7.3f}%  "
                      f"{per:>7.0f} B", flush=True)

    print(f"\n(load average {os.getloadavg()[0]:.1f})")
    rate = int(os.environ.get("RATE", "100"))
    seconds = float(os.environ.get("SECONDS_FOLLOWED", "10"))
    got, lag, after, same = follow(rate, seconds)
    print(f"\n--follow behind ruvo -1 --block-size=auto --flush-timeout=100 fed at {rate} MB/s "
          f"for {seconds:g} s:")
    print(f"  the writer took {got:.1f} MB/s of input; the follower was {lag / 1e6:.2f} MB of the "
          f"file behind at most\n  and ended {after * 1000:.0f} ms after the writer, its output "
          f"{'complete' if same else 'WRONG'}")
    got, lag, after, same = follow_replayed(rate, seconds)
    print(f"--follow behind that writer's output appended at {rate} MB/s of input, the follower "
          f"alone:")
    print(f"  {got:.1f} MB/s of input appended; the follower was {lag / 1e6:.2f} MB of the file "
          f"behind at most\n  and ended {after * 1000:.0f} ms after the last byte, its output "
          f"{'complete' if same else 'WRONG'}")


main()
