#!/bin/sh
# Builds the Debian package into DIR from a copy of the tree in DIR/src, then
# runs lintian on the result. Usage: deb.sh DIR [JOBS]
# The copy holds what git would commit now (tracked files as they are in the
# work tree, and untracked ones it does not ignore), so that nothing of an
# earlier build and nothing the package build writes touches the tree.
set -eu
dir=$1
jobs=${2:-2}
root=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
rm -rf "$dir/src" "$dir"/ruvotools_* "$dir"/ruvotools-dbgsym_*
mkdir "$dir/src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # A tracked file deleted in the work tree is left out.
    (cd "$root" && git ls-files -z --cached --others --exclude-standard) \
        | (cd "$root" && xargs -0 sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\0" "$f"; done' sh) \
        | (cd "$root" && tar --null -T - -cf -) | tar -xf - -C "$dir/src"
else
    (cd "$root" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$dir/src"
fi

# No debug symbol package: it would only be built to be thrown away here.
DEB_BUILD_OPTIONS="parallel=$jobs noautodbgsym ${DEB_BUILD_OPTIONS:-}"
export DEB_BUILD_OPTIONS
# The project's builds run no other implementation of the formats it handles,
# and dpkg-source would start one to write its default .tar.xz.
(cd "$dir/src" && dpkg-buildpackage -us -uc --source-option=--compression=gzip)

changes=$(ls "$dir"/ruvotools_*.changes)
lintian --display-info --no-override --fail-on error,warning "$changes"
ls "$dir"/ruvotools_*.deb
