#!/bin/bash
# The rows of --salvage in make bench: a 1 GiB file (the large tar of
# threads.sh, repeated) at -6 in 16 MiB blocks, made once, tested intact
# with and without --salvage, with all cores and with one; the target is
# -t --salvage -T0 within 1.1 times -t -T0. Median of RUNS runs (default
# 3), peak RSS from GNU time, warm cache. Usage: salvage.sh BUILD
set -euo pipefail
export LC_ALL=C

. "$(dirname "$0")/rows.sh"
large_settings "$@"
out=$build/bench-salvage.txt

file=$dir/salvage-1GiB.xz
[ -f "$file" ] || repeat_compressed "$big" $((1 << 30)) "-6 -T0 --block-size=16MiB" "$file"
cat "$file" >/dev/null

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%-52s %8.2f x (target 1.10)\n", "  --salvage against without", a / b }'
}

{
    echo "$(nproc) cores; $runs runs each"
    row "ruvo -t -T0 (1 GiB, 16 MiB blocks)" "$ruvo -t -T0 $file"
    plain=$(cat "$work/last")
    row "ruvo -t --salvage -T0" "$ruvo -t --salvage -T0 $file"
    ratio "$(cat "$work/last")" "$plain"
    row "ruvo -t -T1" "$ruvo -t -T1 $file"
    plain=$(cat "$work/last")
    row "ruvo -t --salvage -T1" "$ruvo -t --salvage -T1 $file"
    ratio "$(cat "$work/last")" "$plain"
} | tee "$out"
