#!/bin/bash
# Many files at once, the rows of make bench: 20,000 .xz files of about
# 20 KB (windows of one seeded log-like text of 8 MB, 80 KB each, at -6)
# tested (also by one-thread runs side by side through xargs, as scripts
# do) and listed with --json; 2,000 files of 200 KB decompressed and
# compressed with -k; each against -T1, and a single large file (the tar of
# threads.sh, else 64 MB of the log text) decompressed with -k against -T1,
# where one file runs as before. Median of RUNS runs (default 3; one run
# of the slow -T1 rows of many files); the
# corpus is made once under BUILD/bench-corpus/many. Usage: many.sh BUILD
set -euo pipefail
export LC_ALL=C

. "$(dirname "$0")/rows.sh"

build=${1:?usage: many.sh BUILD}
ruvo=$(realpath "$build/ruvo")
dir=$build/bench-corpus/many
out=$build/bench-many.txt
runs=${RUNS:-3}
cores=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# plain_files DIR COUNT SIZE: COUNT files of SIZE bytes, windows of one
# seeded text at offsets that differ from file to file
plain_files() {
    mkdir -p "$1"
    python3 - "$1" "$2" "$3" <<'EOF'
import os, random, sys
d, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
r = random.Random(7)
words = ["".join(r.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(3, 10)))
         for _ in range(400)]
levels = ["INFO", "WARN", "DEBUG", "ERROR"]
parts, total, t = [], 0, 1700000000
while total < 8 << 20:
    t += r.randint(0, 3)
    line = (f"{t} {r.choice(levels)} [{r.choice(words[:20])}] "
            f"{' '.join(r.choices(words, k=r.randint(3, 9)))} id={r.randint(0, 999)}\n")
    parts.append(line)
    total += len(line)
text = "".join(parts).encode()
for i in range(n):
    at = i * 7919 % (len(text) - size)
    with open(os.path.join(d, f"f{i:05}"), "wb") as f:
        f.write(text[at:at + size])
EOF
}

small=$dir/small
mid=$dir/mid
if [ ! -f "$small/done" ]; then
    rm -rf "$small"
    plain_files "$small" 20000 80000
    (cd "$small" && "$ruvo" -T0 f*)
    touch "$small/done"
fi
if [ ! -f "$mid/done" ]; then
    rm -rf "$mid"
    plain_files "$mid" 2000 200000
    (cd "$mid" && "$ruvo" -T0 -k f*)
    touch "$mid/done"
fi
single=$build/bench-corpus/large/large.tar
if [ ! -f "$single" ]; then
    single=$dir/single
    if [ ! -f "$single" ]; then
        plain_files "$dir/one" 1 $((8 << 20))
        for _ in 1 2 3 4 5 6 7 8; do cat "$dir/one/f00000"; done >"$single"
        rm -r "$dir/one"
    fi
fi

small_kb=$(du -sk --apparent-size "$small" | cut -f1)

# many_row NAME COMMAND [COUNT]: seconds and peak RSS (of the largest
# process, as GNU time counts) of COUNT runs (default $runs)
many_row() {
    local s m
    read -r s m < <(measure "$2" "${3:-$runs}")
    echo "$s" >"$work/last"
    printf '%-44s %8.2f s %8.1f MiB\n' "$1" "$s" "$(awk -v m="$m" 'BEGIN { print m / 1024 }')"
}

# ratio A B: B over A, one decimal
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b / a }'
}

{
    echo "ruvo, many files at once: $cores cores, median of $runs runs"
    echo "20,000 .xz files of $((small_kb / 20000)) KB on average; 2,000 of 200 KB"
    echo
    many_row "-t, 20,000 files" "cd '$small' && '$ruvo' -t f*.xz"
    t_many=$(cat "$work/last")
    many_row "-t -T1, 20,000 files" "cd '$small' && '$ruvo' -t -T1 f*.xz" 1
    t_one=$(cat "$work/last")
    many_row "ls | xargs -P$cores -n1000 ruvo -T1 -t" \
        "cd '$small' && ls f*.xz | xargs -P$cores -n1000 '$ruvo' -T1 -t"
    many_row "-l --json, 20,000 files" "cd '$small' && '$ruvo' -l --json f*.xz"
    l_many=$(cat "$work/last")
    many_row "-l --json -T1, 20,000 files" "cd '$small' && '$ruvo' -l --json -T1 f*.xz"
    l_one=$(cat "$work/last")

    cp -a "$mid" "$work/mid"
    many_row "-d -k, 2,000 files" "cd '$work/mid' && rm -f f????? && '$ruvo' -d -k f*.xz"
    d_many=$(cat "$work/last")
    many_row "-d -k -T1, 2,000 files" "cd '$work/mid' && rm -f f????? && '$ruvo' -d -k -T1 f*.xz" 1
    d_one=$(cat "$work/last")
    many_row "-z -k, 2,000 files" "cd '$work/mid' && rm -f f*.xz && '$ruvo' -z -k f?????"
    z_many=$(cat "$work/last")
    many_row "-z -k -T1, 2,000 files" "cd '$work/mid' && rm -f f*.xz && '$ruvo' -z -k -T1 f?????" 1
    z_one=$(cat "$work/last")
    rm -rf "$work/mid"

    "$ruvo" -k -T0 -c "$single" >"$work/single.xz"
    many_row "-dc, one large file" "'$ruvo' -dc '$work/single.xz' >/dev/null"
    one_many=$(cat "$work/last")
    many_row "-dc -T1, one large file" "'$ruvo' -dc -T1 '$work/single.xz' >/dev/null"
    one_one=$(cat "$work/last")

    echo
    echo "speed-up over -T1: -t $(ratio "$t_many" "$t_one")x, -l --json $(ratio "$l_many" "$l_one")x," \
        "-d -k $(ratio "$d_many" "$d_one")x, -z -k $(ratio "$z_many" "$z_one")x," \
        "one large file $(ratio "$one_many" "$one_one")x"
    echo "targets on 15 cores: -t <= 1.0 s, -l --json <= 0.5 s, -d -k and -z -k >= 10x"
    # The -t target was set on files that one process tests in 8.66 s;
    # these decode slower, so it holds here in that proportion.
    echo "-t target in proportion to -T1 here: <= $(awk -v t="$t_one" 'BEGIN { printf "%.2f", t / 8.66 }') s;" \
        "the cores' floor (-T1 / $cores): $(awk -v t="$t_one" -v c="$cores" 'BEGIN { printf "%.2f", t / c }') s"
    echo "load average during the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$out"
