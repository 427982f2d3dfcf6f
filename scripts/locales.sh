#!/bin/sh
# The tests of thousand grouping want a locale that groups digits. Generate
# en_US.UTF-8 when we are allowed to; the tests skip where it cannot exist.
locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$' && exit 0
[ "$(id -u)" = 0 ] || exit 0
command -v locale-gen >/dev/null 2>&1 || exit 0
if [ -f /etc/locale.gen ] && ! grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen; then
    echo 'en_US.UTF-8 UTF-8' >> /etc/locale.gen
fi
locale-gen >/dev/null 2>&1 || true
