#!/bin/bash
# The threaded rows of make bench: a deterministic tar of about 250 MB of
# system libraries and data files, compressed at -0 and -6 with
# --block-size=auto, and multi-block files (ruvo's, pixz's, 7zz's)
# decompressed and tested, each with 1, 4 and all cores, against the
# threaded limit (liblzma's threaded coders alone, in memory) and the peers
# at the same thread counts; then the default decoder against -T1 on files
# where threads do not pay, and -dcv against -dc. Median of RUNS runs (default 3; RUNS_SLOW,
# default RUNS, for the single-thread runs at -6, minutes each); peak RSS
# from GNU time. pixz compresses with ruvo's block size (-f: blocks of that
# many dictionaries), so that both split the input alike. Usage:
# threads.sh BUILD
set -euo pipefail
export LC_ALL=C

. "$(dirname "$0")/rows.sh"

build=${1:?usage: threads.sh BUILD}
ruvo=$build/ruvo
lzlimit=$build/lzlimit
dir=$build/bench-corpus/large
out=$build/bench-threads.txt
runs=${RUNS:-3}
runs_slow=${RUNS_SLOW:-$runs}
cores=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$dir"
big=$dir/large.tar
if [ ! -f "$big" ]; then
    # Shared libraries and data files in name order until 250 MB.
    find /usr/lib/x86_64-linux-gnu /usr/share -xdev -type f -size +16k \
        \( -name '*.so*' -o -name '*.txt' -o -name '*.html' -o -name '*.py' -o -name '*.dat' \
           -o -name '*.xml' -o -name '*.json' -o -name '*.pm' -o -name '*.mo' \) \
        -printf '%s %p\n' 2>/dev/null | sort -k 2 |
        awk -v limit=250000000 '{ size = 512 + int(($1 + 511) / 512) * 512
            if (total + size > limit) next; total += size
            print substr($0, length($1) + 2) }' >"$dir/list"
    tar cf "$big" --no-recursion --hard-dereference --format=gnu --owner=0 --group=0 --numeric-owner --mtime=@0 \
        -P -T "$dir/list"
    rm "$dir/list"
fi
size=$(stat -c %s "$big")
mb=$(awk -v s="$size" 'BEGIN { printf "%.1f", s / 1e6 }')

# n: the runs of each figure, measure's COUNT
n=$runs

# the threaded limit's seconds (it times itself, without reading the file)
# peer_row NAME COMMAND: a peer's line, its speed-up against $base
peer_row() {
    local s m
    read -r s m < <(measure "$2" "$n")
    awk -v n="$1" -v s="$s" -v b="$base" -v m="$m" -v sz="$size" \
        'BEGIN { printf "%-34s %8.1f %8s %8s %8.2f %9.0f\n", n, sz / 1e6 / s, "", "", b / s,
            m / 1024 }'
}

# also the seconds of its whole process, which reads all input into memory
# before the clock starts, and starts and ends as ruvo does
limit_row() {
    local name=$1 cmd=$2 secs=() rss=() wall=()
    for _ in $(seq "$n"); do
        /usr/bin/time -f '%e %M' -o "$work/t" bash -c "$cmd" >"$work/o" 2>/dev/null
        secs+=("$(cut -d' ' -f1 "$work/o")")
        read -r w m < <(tail -n 1 "$work/t")
        wall+=("$w")
        rss+=("$m")
    done
    echo "$name $(printf '%s\n' "${secs[@]}" | median) $(printf '%s\n' "${rss[@]}" | median)" \
        "$(printf '%s\n' "${wall[@]}" | median)"
}

# ruvo_row NAME SECONDS RSS LIMIT_SECONDS LIMIT_RSS LIMIT_PROCESS_SECONDS
ruvo_row() {
    awk -v n="$1" -v s="$2" -v m="$3" -v ls="$4" -v lm="$5" -v lp="$6" -v b="$base" \
        -v sz="$size" 'BEGIN {
        printf "%-34s %8.1f %8.2f %8.2f %8.2f %9.0f %9.0f\n", n, sz / 1e6 / s, ls / s, lp / s,
            b / s, m / 1024, lm / 1024 }'
}

threads_list="1 4 $cores"
have_pixz=$(command -v pixz || true)
have_7zz=$(command -v 7zz || true)

{
    echo "input: large.tar, $mb MB; $cores cores; $runs runs each"
    "$ruvo" -c -T1 -6 "$big" >"$work/single6.xz"
    single6=$(stat -c %s "$work/single6.xz")
    "$ruvo" -c -T0 -6 --block-size=auto "$big" >"$dir/ruvo6.xz"
    multi6=$(stat -c %s "$dir/ruvo6.xz")
    blocks=$("$ruvo" --robot -l "$dir/ruvo6.xz" | awk '$1 == "file" { print $3 }')
    echo "-6 single block: $single6 B; --block-size=auto: $multi6 B ($blocks blocks)," \
        "$(awk -v a="$multi6" -v b="$single6" 'BEGIN { printf "%+.2f %%", (a / b - 1) * 100 }')"
    [ -n "$have_pixz" ] && pixz -p "$cores" <"$big" >"$dir/pixz.xz"
    [ -n "$have_7zz" ] && { rm -f "$dir/7zz.xz"; 7zz a -txz -mx6 -mmt"$cores" -bd -bso0 \
        "$dir/7zz.xz" "$big"; }
    printf '%-34s %8s %8s %8s %8s %9s %9s\n' operation MB/s limit limit/p speedup "RSS MiB" \
        "limit RSS"
    for p in 0 6; do
        base=""
        # auto: three dictionaries (256 KiB at -0, 8 MiB at -6), at least 1 MiB
        frac=$([ "$p" = 0 ] && echo 4 || echo 3)
        for t in $threads_list; do
            n=$runs
            [ "$p" = 6 ] && [ "$t" = 1 ] && n=$runs_slow
            read -r s m < <(measure "$ruvo -c -T$t -$p --block-size=auto $big" "$n")
            read -r _ ls lm lp < <(limit_row l "$lzlimit compress-mt $t 0 $p $big")
            [ -z "$base" ] && base=$(measure "$ruvo -c -T1 -$p $big" "$n" | cut -d' ' -f1)
            ruvo_row "ruvo -$p --block-size=auto -T$t" "$s" "$m" "$ls" "$lm" "$lp"
            if [ -n "$have_pixz" ]; then
                peer_row "pixz -$p -f $frac -p $t" "pixz -t -$p -f $frac -p $t <$big"
            fi
            if [ -n "$have_7zz" ]; then
                peer_row "7zz -mx$p -mmt$t" "7zz a -txz -mx$p -mmt$t -an -si -so -bd <$big"
            fi
        done
    done
    n=$runs
    base=$(measure "$ruvo -dc -T1 $work/single6.xz" "$n" | cut -d' ' -f1)
    for f in ruvo6 pixz 7zz; do
        [ -f "$dir/$f.xz" ] || continue
        for t in $threads_list; do
            for mode in -dc -t; do
                read -r s m < <(measure "$ruvo $mode -T$t $dir/$f.xz" "$n")
                read -r _ ls lm lp < <(limit_row l "$lzlimit decompress-mt $t $dir/$f.xz")
                ruvo_row "ruvo $mode -T$t $f.xz" "$s" "$m" "$ls" "$lm" "$lp"
            done
            if [ -n "$have_pixz" ]; then
                peer_row "pixz -d -p $t $f.xz" "pixz -d -p $t <$dir/$f.xz"
            fi
            if [ -n "$have_7zz" ]; then
                peer_row "7zz e -mmt$t $f.xz" "7zz e -txz -mmt$t -so -bd $dir/$f.xz"
                peer_row "7zz t -mmt$t $f.xz" "7zz t -txz -mmt$t -bd $dir/$f.xz"
            fi
        done
    done
    # The default decoder against one thread where threads do not pay, and
    # -v against none: speed ratios, 1.00 = as fast.
    head -c 50000000 "$big" >"$work/part"
    "$ruvo" -c -0 --block-size=64KiB "$work/part" >"$work/sized.xz"
    "$ruvo" -c -0 "$work/part" >"$work/unsized.xz"
    cat "$work/sized.xz" "$work/unsized.xz" >"$dir/sized-then-unsized.xz"
    head -c 200000 "$big" | "$ruvo" -c -0 --block-size=1 >"$dir/one-byte-blocks.xz"
    : >"$dir/many-streams.xz"
    for i in $(seq 0 1999); do
        dd if="$work/part" bs=20000 skip="$i" count=1 status=none | "$ruvo" -c -0 >>"$dir/many-streams.xz"
    done
    { cat "$work/sized.xz"; head -c 16 /dev/zero; "$ruvo" -c </dev/null; head -c 4 /dev/zero
      cat "$work/sized.xz"; } >"$dir/padding-empty.xz"
    printf '%-34s %8s\n' "default decoder" "/ -T1"
    for f in sized-then-unsized one-byte-blocks many-streams padding-empty; do
        read -r s1 _ < <(measure "$ruvo -t -T1 $dir/$f.xz" "$n")
        read -r s0 _ < <(measure "$ruvo -t $dir/$f.xz" "$n")
        awk -v n="ruvo -t $f.xz" -v a="$s1" -v b="$s0" \
            'BEGIN { printf "%-34s %8.2f\n", n, (b > 0 ? a / b : 0) }'
    done
    printf '%-34s %8s\n' "-v" "/ no -v"
    for t in $threads_list; do
        read -r s1 _ < <(measure "$ruvo -dc -T$t $dir/ruvo6.xz" "$n")
        read -r s0 _ < <(measure "$ruvo -dcv -T$t $dir/ruvo6.xz" "$n")
        awk -v n="ruvo -dcv -T$t ruvo6.xz" -v a="$s1" -v b="$s0" \
            'BEGIN { printf "%-34s %8.2f\n", n, (b > 0 ? a / b : 0) }'
    done
    echo "limit: ruvo's time against lzlimit compress-mt/decompress-mt (1.00 = as fast);" \
        "limit/p: against its whole process;" \
        "speedup: against ruvo -T1 on the single-block file (compression: without --block-size)"
} | tee "$out"
