#!/bin/bash
# The salvage soak of make bench: CASES (default 10000) cases of seeded
# random damage (SEED, default 1) over .xz files of ruvo, 7-Zip, pixz and
# Python's lzma of up to 4 MB, with insertions and deletions of up to
# 3 MiB, each run from a file and from a pipe at -T1, -T0 and -T4 and
# judged by the rules of tests/cli/damage.py. Prints the cases, the wrong
# or missing bytes outside the reported regions, the cases whose thread
# counts differ, the runs over 10 s or 256 MiB RSS and the median share
# recovered at its true offset, and writes them to
# BUILD/bench-salvage-soak.txt. Usage: salvage-soak.sh BUILD
set -euo pipefail
export LC_ALL=C

build=${1:?usage: salvage-soak.sh BUILD}
out=$build/bench-salvage-soak.txt
[ -x "$build/ruvo" ] || { echo "salvage-soak.sh: $build/ruvo is not built" >&2; exit 1; }
/usr/bin/time --version 2>&1 | grep -q 'GNU' || {
    echo "salvage-soak.sh: GNU time is missing: apt-get install time" >&2
    exit 1
}

RUVO_BUILD_DIR=$(cd "$build" && pwd) /usr/bin/python3 "$(dirname "$0")/../tests/cli/damage.py" \
    soak --cases "${CASES:-10000}" --seed "${SEED:-1}" | tee "$out"
