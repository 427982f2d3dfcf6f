# shellcheck shell=bash
# Sourced by the scripts of make bench: the median of their figures, the
# runs that measure a command, the line of range.sh's and salvage.sh's
# tables, and the settings both of those take from BUILD.

# median: of the numbers on standard input, separated by blanks or
# newlines; of an even count, the mean of the middle two, to ten digits
# (awk's print gives six, and RSS in KiB and times in microseconds run
# longer)
median() {
    tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 }
        END {
            if (NR % 2) print v[(NR + 1) / 2]
            else printf "%.10g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2
        }'
}

# measure COMMAND [COUNT]: the median seconds and peak RSS (KiB, from GNU
# time) of COUNT (default $runs) runs of a shell command, its output
# discarded; GNU time writes to $work/t
measure() {
    local secs=() rss=() s m
    for _ in $(seq "${2:-$runs}"); do
        /usr/bin/time -f '%e %M' -o "$work/t" bash -c "$1" >/dev/null 2>&1
        # A command that fails gets a line of its own before the figures.
        read -r s m < <(tail -n 1 "$work/t")
        secs+=("$s")
        rss+=("$m")
    done
    echo "$(printf '%s\n' "${secs[@]}" | median) $(printf '%s\n' "${rss[@]}" | median)"
}

# row NAME COMMAND [COUNT]: a line of the tables of range.sh and salvage.sh, the
# figures of measure; the seconds also go to $work/last. They have the two
# decimals of GNU time, which the mean of an even count may pass.
row() {
    local s m
    read -r s m < <(measure "$2" "${3:-}")
    echo "$s" >"$work/last"
    printf '%-52s %8.2f s %8.1f MiB\n' "$1" "$s" "$(awk -v m="$m" 'BEGIN { print m / 1024 }')"
}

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
