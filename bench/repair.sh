#!/bin/bash
# The rows of --repair in make bench: 112 MB of .xz, the large tar of
# threads.sh repeated at -6 in 16 MiB blocks, made once; copies damaged
# by flipped bytes, repaired to /dev/null with -c. The targets: two copies
# damaged in different blocks within 2 s; the verdict on damage in the
# same block of every copy within 60 s. Median of RUNS runs (default 3),
# peak RSS from GNU time, warm cache. Usage: repair.sh BUILD
set -euo pipefail
export LC_ALL=C

. "$(dirname "$0")/rows.sh"
large_settings "$@"
out=$build/bench-repair.txt

file=$dir/repair-112MB.xz
[ -f "$file" ] || repeat_compressed "$big" $((440 << 20)) "-6 -T0 --block-size=16MiB" "$file"
cat "$file" >/dev/null
size=$(stat -c %s "$file")

# damaged NAME OFFSET...: a copy of the file with the bytes at OFFSETs
# flipped
damaged() {
    local name=$1 at
    shift
    cp "$file" "$work/$name"
    for at in "$@"; do
        printf '\xa5' | dd of="$work/$name" bs=1 seek="$at" conv=notrunc status=none
    done
}

damaged one-a.xz $((size / 5))
damaged one-b.xz $((size * 3 / 5))
damaged same-a.xz $((size / 2))
damaged same-b.xz $((size / 2 + 4096))
damaged index.xz $((size - 40))

{
    echo "$(nproc) cores; $runs runs each; $size bytes of .xz in 16 MiB blocks"
    row "intact file, one copy" "$ruvo -c --repair $file"
    row "index damaged, one copy (one thread)" "$ruvo -c --repair $work/index.xz"
    row "two copies, different blocks (target 2 s)" "$ruvo -c --repair $work/one-a.xz $work/one-b.xz"
    # Status 1 is the verdict, which must not end the table.
    row "two copies, the same block: verdict (target 60 s)" \
        "$ruvo -c --repair $work/same-a.xz $work/same-b.xz || true"
    row "ruvo -t -T1 of the file, for scale" "$ruvo -t -T1 $file"
} | tee "$out"
