#!/bin/bash
# The --flush-timeout and --follow rows of make bench, which bench/logs.py
# measures (its docstring says how): the share of lines decodable at MS +
# 100 ms after a pause, the size cost of a flush every 64 KiB and 1 MiB, and
# --follow behind a writer at RATE MB/s of input at -1 (default 100).
# Written to BUILD/bench-logs.txt too. Usage: logs.sh BUILD
set -euo pipefail
export LC_ALL=C

build=${1:?usage: logs.sh BUILD}
out=$build/bench-logs.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "Logs: --flush-timeout and --follow ($(nproc) cores)" | tee "$out"
/usr/bin/python3 "$(dirname "$0")/logs.py" "$build/ruvo" "$work" | tee -a "$out"
