# shellcheck shell=bash
# Shared by range.sh and salvage.sh: the settings both take from BUILD, and
# how both measure. Sourcing it only defines functions.

# large_settings BUILD: the settings range.sh and salvage.sh both take
# from BUILD, and the work directory they remove when they end
large_settings() {
    build=${1:?usage: $(basename "$0") BUILD}
    ruvo=$build/ruvo
    dir=$build/bench-corpus/large
    runs=${RUNS:-3}
    big=$dir/large.tar
    [ -f "$big" ] || { echo "$(basename "$0"): $big is made by threads.sh" >&2; exit 1; }
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
}

# The large tar of threads.sh ($1) repeated to $2 bytes, compressed by ruvo
# with the options $3 into $4. The endless cat ends on SIGPIPE, which is
# no failure: ruvo's status is the pipeline's without pipefail.
repeat_compressed() {
    set +o pipefail
    while :; do cat "$1"; done | head -c "$2" | "$ruvo" -c $3 >"$4.part"
    local status=$?
    set -o pipefail
    [ "$status" = 0 ] && mv "$4.part" "$4"
}

# row NAME COMMAND: median seconds and peak RSS (KiB, from GNU time) of
# $runs runs of a shell command; the seconds also go to $work/last
row() {
    local name=$1 secs=() rss=() s m
    for _ in $(seq "$runs"); do
        /usr/bin/time -f '%e %M' -o "$work/t" bash -c "$2" >/dev/null 2>&1
        read -r s m <"$work/t"
        secs+=("$s")
        rss+=("$m")
    done
    s=$(printf '%s\n' "${secs[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    m=$(printf '%s\n' "${rss[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    echo "$s" >"$work/last"
    printf '%-52s %8s s %8.1f MiB\n' "$name" "$s" "$(awk -v m="$m" 'BEGIN { print m / 1024 }')"
}
