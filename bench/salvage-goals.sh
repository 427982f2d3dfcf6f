#!/bin/bash
# The goal figures of --salvage in make bench: bench/salvage-goals.py on
# the large tar of threads.sh; SIZE, FLIPS, SHIFTS, SEED and MAKERS pass
# through. Writes BUILD/bench-salvage-goals.txt. Usage: salvage-goals.sh BUILD
set -euo pipefail
export LC_ALL=C

. "$(dirname "$0")/rows.sh"
large_settings "$@"
/usr/bin/python3 "$(dirname "$0")/salvage-goals.py" "$build" "$dir" | tee "$build/bench-salvage-goals.txt"
