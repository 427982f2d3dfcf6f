#!/bin/bash
# The rows of --repair in make bench: 112 MB of .xz, the large tar of
# threads.sh repeated at -6 in 16 MiB blocks, made once; copies damaged
# by flipped bytes, repaired to /dev/null with -c. Then one flipped bit in
# files of 1, 4 and 16 MiB blocks, and the share of random cases repaired
# (COUNT, default 1000) of a 10 MB file in 1 MiB blocks, two and three
# copies each with 1 % of random bytes at a random place. Median of RUNS
# runs (default 3), peak RSS from GNU time, warm cache; the searches that
# run to their time limit once. Usage: repair.sh BUILD
set -euo pipefail
export LC_ALL=C

. "$(dirname "$0")/rows.sh"
large_settings "$@"
out=$build/bench-repair.txt
count=${COUNT:-1000}

file=$dir/repair-112MB.xz
[ -f "$file" ] || repeat_compressed "$big" $((440 << 20)) "-6 -T0 --block-size=16MiB" "$file"
cat "$file" >/dev/null
size=$(stat -c %s "$file")

# damage FILE OFFSET [LENGTH [SEED]]: LENGTH (default 1) bytes at OFFSET of
# FILE become others: one with a bit flipped, or random bytes
damage() {
    python3 - "$@" <<'PY'
import random, sys
path, at = sys.argv[1], int(sys.argv[2])
n = int(sys.argv[3]) if len(sys.argv) > 3 else 1
rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 0)
with open(path, "r+b") as f:
    f.seek(at)
    old = f.read(n)
    f.seek(at)
    f.write(bytes(b ^ rng.randrange(1, 256) for b in old) if n > 1 else bytes([old[0] ^ 0x10]))
PY
}

copy() {
    cp "$file" "$work/$1"
}

copy one-a.xz; damage "$work/one-a.xz" $((size / 5))
copy one-b.xz; damage "$work/one-b.xz" $((size * 3 / 5))
copy same-a.xz; damage "$work/same-a.xz" $((size / 2))
copy same-b.xz; damage "$work/same-b.xz" $((size / 2 + 4096))
copy over-a.xz; damage "$work/over-a.xz" $((size / 2)) 64 1
copy over-b.xz; damage "$work/over-b.xz" $((size / 2 + 32)) 64 2
copy index.xz; damage "$work/index.xz" $((size - 40))
# 2,677 bytes in 16 areas of one block, the even areas in one copy and the
# odd ones in the other.
copy many-a.xz
copy many-b.xz
block=$((size / 2 - size / 2 % (1 << 20)))
for i in $(seq 0 15); do
    n=167
    [ "$i" -lt 5 ] && n=168
    damage "$work/many-$([ $((i % 2)) = 0 ] && echo a || echo b).xz" \
        $((block + i * 300000)) $n $((i + 10))
done

one_bit_rows() {
    local bs at f
    head -c $((64 << 20)) "$big" >"$work/part.tar"
    for bs in 1 4 16; do
        "$ruvo" -c -6 -T0 --block-size=${bs}MiB "$work/part.tar" >"$work/bit-$bs.xz"
        for at in 3 5 7; do
            f=$work/bit-$bs-$at.xz
            cp "$work/bit-$bs.xz" "$f"
            damage "$f" $(($(stat -c %s "$f") * at / 10))
            row "one bit, one copy, ${bs} MiB blocks, at ${at}0 % (target 60 s)" \
                "$ruvo -c --time-limit=60 --repair $f || true" 1
        done
    done
}

success_rate() {
    python3 - "$ruvo" "$big" "$work" "$count" <<'PY'
import random, subprocess, sys
ruvo, big, work, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
data = open(big, "rb").read(10_000_000)
xz = subprocess.run([ruvo, "-c", "-6", "-T0", "--block-size=1MiB"], input=data,
                    capture_output=True, check=True).stdout
rng = random.Random(35)
for copies in (2, 3):
    whole = 0
    for _ in range(count):
        names = []
        for c in range(copies):
            d = bytearray(xz)
            n = len(d) // 100
            at = rng.randrange(len(d) - n)
            d[at:at + n] = rng.randbytes(n)
            names.append(f"{work}/rate-{c}.xz")
            open(names[-1], "wb").write(d)
        r = subprocess.run([ruvo, "-c", "--time-limit=10", "--repair", *names],
                           capture_output=True)
        whole += r.returncode == 0 and r.stdout == xz
    print(f"  {copies} copies, 1 % random bytes each: {whole} of {count} repaired "
          f"({100 * whole / count:.1f} %; target {'98' if copies == 2 else '99.9'} %)")
PY
}

{
    echo "$(nproc) cores; $runs runs each; $size bytes of .xz in 16 MiB blocks"
    row "intact file, one copy" "$ruvo -c --repair $file"
    row "index damaged, one copy" "$ruvo -c --repair $work/index.xz"
    row "two copies, different blocks (target 2 s)" "$ruvo -c --repair $work/one-a.xz $work/one-b.xz"
    row "two copies, two places in one block (target 3 s)" \
        "$ruvo -c --repair $work/same-a.xz $work/same-b.xz"
    row "2,677 errors in 16 areas of one block (target 6 s)" \
        "$ruvo -c --repair $work/many-a.xz $work/many-b.xz"
    # Status 1 is the verdict, which must not end the table.
    row "damage overlapping in both copies: verdict (target 60 s)" \
        "$ruvo -c --repair $work/over-a.xz $work/over-b.xz || true" 1
    row "ruvo -t -T1 of the file, for scale" "$ruvo -t -T1 $file"
    one_bit_rows
    success_rate
} | tee "$out"
