#!/bin/sh
# The tests of thousand grouping want a locale that groups digits, and the
# tests of the translation want a German one. Generate them when we are
# allowed to; the tests skip where they cannot exist.
wanted="en_US de_DE"

missing=""
for name in $wanted; do
    locale -a 2>/dev/null | grep -qi "^$name\.utf-\?8$" || missing="$missing $name"
done
[ -z "$missing" ] && exit 0
[ "$(id -u)" = 0 ] || exit 0
command -v locale-gen >/dev/null 2>&1 || exit 0
for name in $missing; do
    if [ -f /etc/locale.gen ] && ! grep -q "^$name.UTF-8 UTF-8" /etc/locale.gen; then
        echo "$name.UTF-8 UTF-8" >> /etc/locale.gen
    fi
done
locale-gen >/dev/null 2>&1 || true
