#!/bin/sh
# Lists the tracked C++ sources that .clang-format would change and fails if
# there are any; with --fix it changes them in place instead.
#
# Versions of clang-format lay out the same code differently, and the tree
# follows version 14: that one is taken first, under its versioned name as
# Debian installs it. CLANG_FORMAT names another one.
set -eu
cd "$(dirname "$0")/.."

fix=false
case "${1:-}" in
"") ;;
--fix) fix=true ;;
*)
    echo "usage: $0 [--fix]" >&2
    exit 2
    ;;
esac

if [ -n "${CLANG_FORMAT:-}" ]; then
    cf=$CLANG_FORMAT
elif command -v clang-format-14 >/dev/null 2>&1; then
    cf=clang-format-14
elif command -v clang-format >/dev/null 2>&1; then
    cf=clang-format
else
    echo "$0: clang-format not found; sh scripts/packages.sh test installs it" >&2
    exit 2
fi

# The list is taken whole first, so that git failing fails the check instead
# of leaving nothing to check; then a file at a time, so that a broken
# .clang-format or an unreadable file is told apart from one that differs.
files=$(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/unit/*.cpp' 'tests/unit/*.h' \
    'tests/fuzz/*.cpp' 'tests/fuzz/*.h' 'bench/*.cpp' 'bench/*.h')
printf '%s\n' "$files" | {
    differ=0
    while IFS= read -r f; do
        # Tracked but deleted in the working tree: nothing to format.
        [ -f "$f" ] || continue
        if err=$("$cf" --dry-run --Werror -- "$f" 2>&1); then
            continue
        fi
        case $err in
        *-Wclang-format-violations*) ;;
        *)
            printf '%s\n' "$err" >&2
            exit 2
            ;;
        esac
        echo "$f"
        if $fix; then
            "$cf" -i -- "$f"
        else
            differ=1
        fi
    done
    if [ $differ = 1 ]; then
        echo "$0: the files above differ from .clang-format; $0 --fix formats them" >&2
    fi
    exit $differ
}
