#!/bin/sh
# Installs the Debian packages the build needs; with "test" also what the
# tests need, with "valgrind" that and valgrind, with "fuzz" clang for make fuzz,
# with "deb" the tools that build and check the Debian package (make deb).
# As root with apt-get it installs what is missing; otherwise it prints the
# apt-get line to run and fails.
set -eu

build_pkgs="g++ cmake ninja-build pkg-config liblzma-dev gettext"
deb_pkgs="build-essential debhelper dpkg-dev lintian"
test_pkgs="python3-pytest python3-jsonschema python3-hypothesis libgtest-dev 7zip locales groff-base man-db clang-format-14 strace pixz rsync par2 time parallel $deb_pkgs"

fuzz_pkgs="clang-14 libclang-rt-14-dev"

pkgs=$build_pkgs
case "${1:-}" in
test) pkgs="$pkgs $test_pkgs" ;;
valgrind) pkgs="$pkgs $test_pkgs valgrind" ;;
fuzz) pkgs="$pkgs $fuzz_pkgs" ;;
deb) pkgs="$pkgs $deb_pkgs" ;;
esac

missing=""
for p in $pkgs; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # Another apt or dpkg at work holds the lock for a while: wait for it.
    apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 $missing
else
    echo "Missing packages:$missing" >&2
    echo "Run as root: apt-get install$missing" >&2
    exit 1
fi
