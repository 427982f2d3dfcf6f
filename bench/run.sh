#!/bin/bash
# Measures ruvo against the limits of bench/lzlimit and the peers installed,
# on the corpus of corpus.sh, and writes the table to BUILD/bench-results.txt.
# Usage: run.sh BUILD. RUNS sets the runs per figure (at least 3, default 5),
# RUNS_SLOW those of compression at -6 (default 3: its long runs average out
# the noise by themselves);
# ONLY, an extended regular expression, keeps the "operation file" groups it
# matches, for quick looks while profiling. COUNT=1 adds one run of ruvo and
# limit(b) under perf stat: their ratio of executed instructions does not
# depend on how busy the machine is.
set -uo pipefail
export LC_ALL=C
unset RUVO_DEFAULTS RUVO_OPT

. "$(dirname "$0")/rows.sh"

build=${1:?usage: run.sh BUILD}
runs=${RUNS:-5}
runs_slow=${RUNS_SLOW:-3}
only=${ONLY:-}
count=${COUNT:-}
corpus=$build/bench-corpus
work=$build/bench-work
results=$build/bench-results.txt
ruvo=$build/ruvo
lzlimit=$build/lzlimit

fail() {
    echo "run.sh: $*" >&2
    exit 1
}

[[ $build != *[[:space:]]* ]] || fail "the build directory must not contain blanks"
[ -x "$ruvo" ] || fail "$ruvo is not built"
[ -x "$lzlimit" ] || fail "$lzlimit is not built"
[ -f "$corpus/MANIFEST" ] || fail "no corpus in $corpus (bench/corpus.sh makes it)"
/usr/bin/time --version 2>&1 | grep -q 'GNU' || fail "GNU time is missing: apt-get install time"
[ "$runs" -ge 3 ] 2>/dev/null && [ "$runs_slow" -ge 3 ] 2>/dev/null ||
    fail "RUNS and RUNS_SLOW must be at least 3"
[ -z "$count" ] || perf stat -e instructions true >/dev/null 2>&1 ||
    fail "COUNT needs perf with access to the instruction counter"

notes=()
have_7zz=false
have_pixz=false
if command -v 7zz >/dev/null; then have_7zz=true; else notes+=("peer 7zz skipped: not installed"); fi
if command -v pixz >/dev/null; then have_pixz=true; else notes+=("peer pixz skipped: not installed"); fi
$have_pixz && notes+=("pixz has no test mode; it is skipped there")
$have_7zz && notes+=("7zz writes CRC32 checks and its -mx levels are its own, not liblzma's presets")
for n in "${notes[@]}"; do
    echo "run.sh: $n" >&2
done

files=(text.tar binary.so random.bin zeros.bin)
rm -rf "$work"
mkdir -p "$work/c" "$work/d"
for f in "${files[@]}"; do
    cp "$corpus/$f" "$work/c/$f"
    cp "$corpus/$f.xz" "$work/d/$f.xz"
done
cat "$corpus"/* >/dev/null

declare -A times rss failed instructions
rows=()

# Sets names, preps and cmds: the tools of one group, a command run untimed
# before each timed one, and the timed command line (with its redirections).
# A name starting with "limit(a)" reports its own coding time on stdout.
tools_for() {
    local op=$1 f=$2
    local src=$work/c/$f in=$work/d/$f.xz
    names=() preps=() cmds=()
    add() {
        names+=("$1")
        preps+=("$2")
        cmds+=("$3")
    }
    case $op in
    "compress -"[0-9])
        local p=${op#compress -}
        add ruvo "rm -f $src.xz" "$ruvo -$p -k $src"
        add "limit(b)" "rm -f $work/c/out.xz" "$lzlimit compress $p $src $work/c/out.xz"
        add "limit(a)" "" "$lzlimit compress-mem $p $src"
        if $have_7zz; then
            add "7zz -mx$p -mmt1" "rm -f $work/c/7z.xz" \
                "7zz a -txz -mx=$p -mmt1 -bd -bso0 -bsp0 $work/c/7z.xz $src"
            add "7zz -mx$p" "rm -f $work/c/7z.xz" \
                "7zz a -txz -mx=$p -bd -bso0 -bsp0 $work/c/7z.xz $src"
        fi
        if $have_pixz; then
            add "pixz -$p -p1" "rm -f $work/c/pixz.xz" "pixz -t -$p -p1 <$src >$work/c/pixz.xz"
            add "pixz -$p" "rm -f $work/c/pixz.xz" "pixz -t -$p <$src >$work/c/pixz.xz"
        fi
        ;;
    "decompress >/dev/null")
        add ruvo "" "$ruvo -dc $in >/dev/null"
        add "limit(b)" "" "$lzlimit decompress $in /dev/null"
        add "limit(a)" "" "$lzlimit decompress-mem $in"
        add "limit(c) copy" "" "$lzlimit copy $corpus/$f /dev/null"
        if $have_7zz; then
            add "7zz -mmt1" "" "7zz e -so -mmt1 -bd $in >/dev/null"
            add "7zz" "" "7zz e -so -bd $in >/dev/null"
        fi
        if $have_pixz; then
            add "pixz -p1" "" "pixz -d -p1 <$in >/dev/null"
            add "pixz" "" "pixz -d <$in >/dev/null"
        fi
        ;;
    "decompress to file")
        add ruvo "rm -f $work/d/$f" "$ruvo -dk $in"
        add "limit(b)" "rm -f $work/d/out" "$lzlimit decompress $in $work/d/out"
        add "limit(a)" "" "$lzlimit decompress-mem $in"
        add "limit(c) copy" "rm -f $work/d/out" "$lzlimit copy $corpus/$f $work/d/out"
        if $have_7zz; then
            add "7zz -mmt1" "rm -rf $work/d/7z" "7zz e -y -mmt1 -bd -bso0 -bsp0 -o$work/d/7z $in"
            add "7zz" "rm -rf $work/d/7z" "7zz e -y -bd -bso0 -bsp0 -o$work/d/7z $in"
        fi
        if $have_pixz; then
            add "pixz -p1" "rm -f $work/d/out" "pixz -d -p1 <$in >$work/d/out"
            add "pixz" "rm -f $work/d/out" "pixz -d <$in >$work/d/out"
        fi
        ;;
    test)
        [[ $f != *.xz ]] || in=$corpus/$f
        add ruvo "" "$ruvo -t $in"
        add "limit(b)" "" "$lzlimit test $in"
        add "limit(a)" "" "$lzlimit decompress-mem $in"
        if [[ $f != *.xz ]]; then
            add "limit(c) copy" "" "$lzlimit copy $corpus/$f /dev/null"
        fi
        if $have_7zz; then
            add "7zz -mmt1" "" "7zz t -mmt1 -bd -bso0 -bsp0 $in"
            add "7zz" "" "7zz t -bd -bso0 -bsp0 $in"
        fi
        ;;
    "list -l")
        add ruvo "" "$ruvo -l $corpus/$f >/dev/null"
        add "limit(b)" "" "$lzlimit list $corpus/$f >/dev/null"
        $have_7zz && add "7zz" "" "7zz l $corpus/$f >/dev/null"
        $have_pixz && add "pixz" "" "pixz -l $corpus/$f >/dev/null"
        ;;
    "list -lvv")
        add ruvo "" "$ruvo -lvv $corpus/$f >/dev/null"
        add "limit(b)" "" "$lzlimit list-blocks $corpus/$f >/dev/null"
        ;;
    "list --json")
        add "--json -l" "" "$ruvo --json -l $corpus/$f >/dev/null"
        add "--robot -lvv" "" "$ruvo --robot -lvv $corpus/$f >/dev/null"
        ;;
    esac
}

# Runs one command line under GNU time; sets elapsed_us and rss_kb.
timed() {
    local t0 t1 rc
    t0=${EPOCHREALTIME/./}
    eval "/usr/bin/time -f %M -o $work/rss $1" 2>"$work/stderr"
    rc=$?
    t1=${EPOCHREALTIME/./}
    elapsed_us=$((t1 - t0))
    rss_kb=$(tail -n 1 "$work/rss")
    return $rc
}

# Each run goes through every tool once, so that drift of the machine
# touches all tools alike; each run starts one tool later, so that no tool
# always follows the same one.
# A third argument, a factor, measures a group again with that many times
# the runs, in place of its first figures.
measure_group() {
    local op=$1 f=$2 key i j run ok n=$runs again=${3:-}
    [ -z "$only" ] || [[ "$op $f" =~ $only ]] || return 0
    [ "$op" != "compress -6" ] || n=$runs_slow
    tools_for "$op" "$f"
    if [ -n "$again" ]; then
        n=$((again * n))
        for i in "${!names[@]}"; do
            key="$op|$f|${names[i]}"
            unset "times[$key]" "rss[$key]" "instructions[$key]"
        done
    fi
    echo "measuring: $op $f${again:+ again, $n runs}" >&2
    for ((run = 0; run < n; run++)); do
        for ((j = 0; j < ${#names[@]}; j++)); do
            i=$(((run + j) % ${#names[@]}))
            key="$op|$f|${names[i]}"
            [ -n "${failed[$key]:-}" ] && continue
            [ -z "${preps[i]}" ] || eval "${preps[i]}"
            ok=true
            if [[ ${names[i]} == "limit(a)"* ]]; then
                rm -f "$work/mem"
                if timed "${cmds[i]} >$work/mem"; then
                    elapsed_us=$(awk '{ printf "%d", $1 * 1e6 }' "$work/mem")
                else
                    ok=false
                fi
            else
                timed "${cmds[i]}" || ok=false
            fi
            if ! $ok; then
                failed[$key]=1
                notes+=("$op $f, ${names[i]} failed: $(head -c 300 "$work/stderr" | tr '\n' ' ')")
                continue
            fi
            times[$key]+=" $elapsed_us"
            rss[$key]+=" $rss_kb"
        done
        if ((run == 0)); then
            verify "$op" "$f"
        fi
    done
    for i in "${!names[@]}"; do
        [ -n "$again" ] || rows+=("$op|$f|${names[i]}")
        key="$op|$f|${names[i]}"
        if [ -n "$count" ] && [ -z "${failed[$key]:-}" ] &&
            [[ ${names[i]} == ruvo || ${names[i]} == "limit(b)" ]]; then
            [ -z "${preps[i]}" ] || eval "${preps[i]}"
            eval "perf stat -x , -o $work/perf -e instructions:u,instructions:k ${cmds[i]}" \
                2>/dev/null &&
                instructions[$key]=$(awk -F , '$3 ~ /^instructions/ { n += $1 } END { print n }' \
                    "$work/perf")
        fi
    done
    rm -f "$work"/c/*.xz "$work"/d/out "$work/d/$f"
    rm -rf "$work/d/7z"
}

# ruvo's output must be what liblzma makes of the same input.
verify() {
    case $1 in
    "compress -"*)
        [ -f "$work/c/$2.xz" ] && cmp -s "$work/c/$2.xz" "$work/c/out.xz" ||
            notes+=("$1 $2: ruvo's output differs from liblzma's")
        ;;
    "decompress to file")
        [ -f "$work/d/$2" ] && cmp -s "$work/d/$2" "$corpus/$2" ||
            notes+=("$1 $2: ruvo's output differs from the original")
        ;;
    esac
}

# The run-by-run ratios of a reference's times over a tool's times: their
# median and half their range. Times of one run were taken back to back, so
# the ratio of a run is untouched by drift of the machine between runs.
paired_ratio() {
    awk -v ref="$1" -v tool="$2" 'BEGIN {
        n = split(tool, t, " ")
        if (split(ref, r, " ") != n || n == 0) { print "- -"; exit }
        for (k = 1; k <= n; k++) {
            v = r[k] / t[k]
            for (j = k - 1; j >= 1 && q[j] > v; j--)
                q[j + 1] = q[j]
            q[j + 1] = v
        }
        m = n % 2 ? q[(n + 1) / 2] : (q[n / 2] + q[n / 2 + 1]) / 2
        printf "%.3f %.3f\n", m, (q[n] - q[1]) / 2
    }'
}

for f in "${files[@]}"; do
    measure_group "decompress >/dev/null" "$f"
    measure_group "decompress to file" "$f"
    measure_group test "$f"
done
for f in zeros.bin.xz blocks.xz blocks16k.xz; do
    measure_group "list -l" "$f"
    measure_group "list -lvv" "$f"
done
measure_group "list --json" blocks.xz
for f in blocks.xz blocks16k.xz; do
    measure_group test "$f"
done
for f in "${files[@]}"; do
    measure_group "compress -0" "$f"
done
for f in "${files[@]}"; do
    measure_group "compress -6" "$f"
done

uncompressed_size() {
    case $1 in
    *.xz) "$lzlimit" list "$corpus/$1" | awk '{ print $6 }' ;;
    *) stat -c %s "$corpus/$1" ;;
    esac
}

class_of() {
    case $1 in
    decompress* | test) echo "decompress, test" ;;
    *) echo "$1" ;;
    esac
}

# Throughput target of ruvo against limit(b), by operation.
target_for() {
    case $1 in
    "compress -6") echo 0.99 ;;
    "compress -0" | decompress* | test) echo 0.97 ;;
    *) echo "" ;;
    esac
}

report() {
    local row op f tool key t r size mbs rb ra spread target verdict rss_lim class
    local -A class_ratios
    echo "ruvo benchmark: $(nproc) cores ($(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2- |
        sed 's/^ *//')), liblzma $(pkg-config --modversion liblzma 2>/dev/null || echo '?'),"
    echo "Linux $(uname -r); $runs interleaved runs ($runs_slow for compress -6)."
    echo "MB/s: median throughput of uncompressed data (10^6 bytes). /lim(b): throughput"
    echo "over limit(b), the same 8192-byte read()/write() pattern, as the median of the"
    echo "ratios run by run, +-: half the range of those ratios; /lim(a): the same over"
    echo "limit(a), liblzma in memory with 1 MiB buffers; limit(c): a plain copy of the"
    echo "uncompressed data in 8192-byte calls. RSS: median peak resident set (GNU time)."
    echo
    printf '%-22s %-12s %-16s %9s %7s %6s %7s %8s  %s\n' operation file tool MB/s /lim\(b\) +- \
        /lim\(a\) RSS-MiB target
    for row in "${rows[@]}"; do
        IFS='|' read -r op f tool <<<"$row"
        key="$op|$f|$tool"
        size=$(uncompressed_size "$f")
        if [ -n "${failed[$key]:-}" ] || [ -z "${times[$key]:-}" ]; then
            printf '%-22s %-12s %-16s %9s\n' "$op" "$f" "$tool" failed
            continue
        fi
        t=$(median <<<"${times[$key]}")
        mbs=$(awk -v s="$size" -v t="$t" 'BEGIN { printf "%.1f", s / t }')
        read -r rb spread < <(paired_ratio "${times[$op|$f|limit(b)]:-}" "${times[$key]}")
        read -r ra _ < <(paired_ratio "${times[$op|$f|limit(a)]:-}" "${times[$key]}")
        r=$(median <<<"${rss[$key]}")
        verdict=""
        target=$(target_for "$op")
        if [ "$tool" = ruvo ] && [ -n "$target" ] && [ "$rb" != - ]; then
            class_ratios[$(class_of "$op")]+=" $rb"
            rss_lim=$(median <<<"${rss[$op|$f|limit(b)]}")
            verdict=$(awk -v rb="$rb" -v tg="$target" -v r="$r" -v rl="$rss_lim" 'BEGIN {
                v = rb >= tg ? "ok" : "BELOW"
                printf "%s >=%s, RSS %+.1f MiB %s", v, tg, (r - rl) / 1024,
                    r <= rl + 2048 ? "ok" : "OVER"
            }')
        fi
        if [ "$tool" = ruvo ] && [ -n "${instructions[$key]:-}" ] &&
            [ -n "${instructions[$op|$f|limit(b)]:-}" ]; then
            verdict+=$(awk -v r="${instructions[$key]}" -v l="${instructions[$op|$f|limit(b)]}" \
                -v sep="${verdict:+, }" 'BEGIN { printf "%sinstructions x%.4f", sep, r / l }')
        fi
        printf '%-22s %-12s %-16s %9s %7s %6s %7s %8.1f  %s\n' "$op" "$f" "$tool" "$mbs" "$rb" \
            "$spread" "$ra" "$(awk -v r="$r" 'BEGIN { print r / 1024 }')" "$verdict"
    done

    echo
    # One figure per target over all files: a single group's ratio moves by
    # the machine's noise, the median of many much less.
    for class in "decompress, test" "compress -0" "compress -6"; do
        [ -n "${class_ratios[$class]:-}" ] || continue
        tr ' ' '\n' <<<"${class_ratios[$class]}" | grep . | sort -n |
            awk -v c="$class" -v tg="$(target_for "${class%%,*}")" '{ v[NR] = $1 }
            END {
                m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                printf "ruvo/limit(b), %s: median %.3f of %d groups (%.3f to %.3f), target %s\n",
                    c, m, NR, v[1], v[NR], tg
            }'
    done
    # The one-block file gives the start-up cost, so that what remains is
    # the cost of the blocks.
    local op f n t t1 decode
    for op in "list -l" "list -lvv"; do
        [ -n "${times[$op|zeros.bin.xz|ruvo]:-}" ] || continue
        t1=$(median <<<"${times[$op|zeros.bin.xz|ruvo]}")
        decode=$(median <<<"${times[test|blocks.xz|ruvo]:-0}")
        for f in blocks.xz blocks16k.xz; do
            [ -n "${times[$op|$f|ruvo]:-}" ] || continue
            t=$(median <<<"${times[$op|$f|ruvo]}")
            n=$("$lzlimit" list "$corpus/$f" | awk '{ print $4 }')
            awk -v op="$op" -v f="$f" -v n="$n" -v t="$t" -v t1="$t1" -v d="$decode" 'BEGIN {
                printf "ruvo %s %s: %d blocks, %.1f ms, %.1f ms over one block, %.3f us/block", \
                    op, f, n, t / 1000, (t - t1) / 1000, (t - t1) / (n - 1)
                if (f == "blocks.xz" && d > 0)
                    printf "; 1:%.0f of ruvo -t on it", d / t
                printf "\n"
            }'
        done
    done
    # The JSON document holds what the robot lines of -lvv hold, so it may
    # cost at most half as much again.
    local jt rt jr
    if [ -n "${times[list --json|blocks.xz|--json -l]:-}" ] &&
        [ -n "${times[list --json|blocks.xz|--robot -lvv]:-}" ]; then
        jt=$(median <<<"${times[list --json|blocks.xz|--json -l]}")
        rt=$(median <<<"${times[list --json|blocks.xz|--robot -lvv]}")
        read -r jr spread < <(paired_ratio "${times[list --json|blocks.xz|--json -l]}" \
            "${times[list --json|blocks.xz|--robot -lvv]}")
        n=$("$lzlimit" list "$corpus/blocks.xz" | awk '{ print $4 }')
        awk -v n="$n" -v jt="$jt" -v rt="$rt" -v r="$jr" -v s="$spread" 'BEGIN {
            printf "ruvo --json -l blocks.xz: %d blocks, %.1f ms, x%.3f +-%.3f of --robot -lvv (%.1f ms), target <=1.5 %s\n", \
                n, jt / 1000, r, s, rt / 1000, r <= 1.5 ? "ok" : "OVER"
        }'
    fi
    for n in "${notes[@]}"; do
        echo "note: $n"
    done
}

# A group where ruvo falls short of its target is measured once more with
# three times the runs: on a shared machine single runs move by 10-20 %.
for row in "${rows[@]}"; do
    IFS='|' read -r op f tool <<<"$row"
    [ "$tool" = ruvo ] || continue
    target=$(target_for "$op")
    [ -n "$target" ] || continue
    read -r rb _ < <(paired_ratio "${times[$op|$f|limit(b)]:-}" "${times[$row]:-}")
    [ "$rb" != - ] && awk -v rb="$rb" -v tg="$target" 'BEGIN { exit !(rb < tg) }' || continue
    notes+=("$op $f: ruvo at $rb of limit(b) in the first runs, below $target; measured again with 3 times the runs")
    measure_group "$op" "$f" 3
done

report | tee "$results"
echo "written to $results" >&2
