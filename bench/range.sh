#!/bin/bash
# The rows of --range in make bench: a 4 GiB file (the large tar of
# threads.sh, repeated) at -6 in 4 MiB blocks, made once; 1 MiB at offset
# 2 GiB against the pipe through tail and head that users write without
# it, and a range of 256 MiB against threaded -dc of as much data. Median of
# RUNS runs (default 3), peak RSS from GNU time, warm cache. Usage:
# range.sh BUILD
set -euo pipefail
export LC_ALL=C

. "$(dirname "$0")/rows.sh"
large_settings "$@"
out=$build/bench-range.txt

file=$dir/range-4GiB.xz
[ -f "$file" ] || repeat_compressed "$big" $((4 << 30)) "-6 -T0 --block-size=4MiB" "$file"
repeat_compressed "$big" $((256 << 20)) "-6 -T0 --block-size=4MiB" "$work/256MiB.xz"
cat "$file" "$work/256MiB.xz" >/dev/null

{
    echo "$(nproc) cores; $runs runs each"
    row "ruvo -dc --range=2GiB+1MiB" "$ruvo -dc --range=2GiB+1MiB $file"
    row "ruvo -dc | tail -c +2GiB+1 | head -c 1MiB" \
        "$ruvo -dc $file | tail -c +$(((2 << 30) + 1)) | head -c $((1 << 20))"
    row "ruvo -dc -T1 --range=2GiB+1MiB" "$ruvo -dc -T1 --range=2GiB+1MiB $file"
    row "ruvo -dc --range=1GiB+256MiB" "$ruvo -dc --range=1GiB+256MiB $file"
    row "ruvo -dc of a 256 MiB file" "$ruvo -dc $work/256MiB.xz"
} | tee "$out"
