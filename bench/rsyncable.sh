#!/bin/bash
# The --rsyncable rows of make bench: a deterministic tar of about 200 MB
# of system headers, Python and Perl modules and documentation, and a copy
# with 5 edits of 10 bytes at spread places (two inserts, a delete, two
# overwrites). Each is compressed at -6 as one block, with
# --block-size=auto, with --rsyncable and with --rsyncable and smaller
# greatest block sizes; then `rsync --no-whole-file --stats` brings the old
# compressed file up to the new one, and the bytes it sent are the share of
# the new file a sync costs. Sizes are against --block-size=auto, speeds
# against --block-size=auto at the same -T (median of RUNS runs, default 3;
# THREADS, default "4 <all cores>"). Last, the boundary search alone
# (bench/cutter), in memory. Usage: rsyncable.sh BUILD
set -euo pipefail
export LC_ALL=C

. "$(dirname "$0")/rows.sh"

build=${1:?usage: rsyncable.sh BUILD}
ruvo=$build/ruvo
cutter=$build/cutter
dir=$build/bench-corpus/sync
out=$build/bench-rsyncable.txt
runs=${RUNS:-3}
threads=${THREADS:-"4 $(nproc)"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

command -v rsync >/dev/null || { echo "rsyncable.sh: rsync is not installed" >&2; exit 1; }

mkdir -p "$dir"
old=$dir/old.tar
new=$dir/new.tar
if [ ! -f "$new" ]; then
    find /usr/include /usr/lib/python3* /usr/share/perl* /usr/share/doc -xdev -type f \
        -printf '%s %p\n' 2>/dev/null | sort -k 2 |
        awk -v limit=200000000 '{ size = 512 + int(($1 + 511) / 512) * 512
            if (total + size > limit) next; total += size
            print substr($0, length($1) + 2) }' >"$dir/list"
    tar cf "$old" --no-recursion --format=gnu --owner=0 --group=0 --numeric-owner --mtime=@0 \
        -P -T "$dir/list"
    rm "$dir/list"
    python3 - "$old" "$new" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
n = len(data)
edits = [("insert", n // 6), ("overwrite", 2 * n // 6), ("delete", 3 * n // 6),
         ("insert", 4 * n // 6), ("overwrite", 5 * n // 6)]
for kind, at in sorted(edits, key=lambda e: -e[1]):
    if kind == "insert":
        data[at:at] = b"0123456789"
    elif kind == "delete":
        del data[at:at + 10]
    else:
        data[at:at + 10] = b"ABCDEFGHIJ"
open(sys.argv[2], "wb").write(data)
PY
fi

# the median seconds of compressing $1 with the options $2 into $3 over
# $runs runs; the table shows them with the two decimals of GNU time
timed() {
    local secs=()
    for _ in $(seq "$runs"); do
        /usr/bin/time -f '%e' -o "$work/t" "$ruvo" -c $2 "$1" >"$3"
        secs+=("$(tail -n 1 "$work/t")")
    done
    printf '%s\n' "${secs[@]}" | median
}

modes=("-6" "-6 --block-size=auto" "-6 --rsyncable" "-6 --rsyncable --block-size=8MiB"
       "-6 --rsyncable --block-size=4MiB")
names=("one block" "auto" "rsyncable" "rsyncable, max 8MiB" "rsyncable, max 4MiB")

{
    echo "--rsyncable: $(stat -c %s "$old") bytes of tar, 5 edits of 10 bytes; -6"
    echo
    printf '%-22s %6s %12s %9s %12s %8s' mode blocks size size/auto "rsync sent" "% of new"
    for t in $threads; do printf ' %10s' "s -T$t" "speed/auto"; done
    echo
    declare -A auto_secs
    auto_size=
    for i in "${!modes[@]}"; do
        mode=${modes[$i]}
        secs=()
        for t in $threads; do
            secs+=("$(timed "$new" "$mode -T$t" "$work/new.xz")")
        done
        "$ruvo" -c $mode "$old" >"$work/old.xz"
        size=$(stat -c %s "$work/new.xz")
        blocks=$("$ruvo" --robot -lv "$work/new.xz" | awk -F'\t' '$1 == "totals" { print $3 }')
        [ -n "$auto_size" ] || [ "$i" != 1 ] || auto_size=$size
        mkdir -p "$work/dst" && cp "$work/old.xz" "$work/dst/f.xz"
        sent=$(rsync --no-whole-file --stats "$work/new.xz" "$work/dst/f.xz" |
            awk -F': ' '/^Total bytes sent/ { gsub(/[ ,]/, "", $2); print $2 }')
        rm -rf "$work/dst"
        printf '%-22s %6s %12s %9s %12s %8s' "${names[$i]}" "$blocks" "$size" \
            "$([ -n "$auto_size" ] && awk -v a="$size" -v b="$auto_size" 'BEGIN { printf "%.4f", a / b }' || echo -)" \
            "$sent" "$(awk -v a="$sent" -v b="$size" 'BEGIN { printf "%.1f", 100 * a / b }')"
        j=0
        for t in $threads; do
            s=${secs[$j]}
            [ "$i" != 1 ] || auto_secs[$t]=$s
            ratio=-
            [ -z "${auto_secs[$t]:-}" ] || ratio=$(awk -v a="${auto_secs[$t]}" -v b="$s" 'BEGIN { printf "%.2f", a / b }')
            printf ' %10.2f %10s' "$s" "$ratio"
            j=$((j + 1))
        done
        echo
    done
    echo
    echo "boundary search alone: $("$cutter" "$new")"
} | tee "$out"
