#!/bin/bash
# Makes the benchmark corpus under BUILD/bench-corpus: the same bytes on
# every run on this machine. Usage: corpus.sh BUILD (lzlimit must be built).
set -euo pipefail
export LC_ALL=C

build=${1:?usage: corpus.sh BUILD}
lzlimit=$build/lzlimit
dir=$build/bench-corpus
# Bump when a recipe below changes, so that an old corpus is remade.
recipe=1

[ -x "$lzlimit" ] || { echo "corpus.sh: $lzlimit is not built" >&2; exit 1; }
if [ -f "$dir/MANIFEST" ] && [ "$(head -n 1 "$dir/MANIFEST")" = "recipe $recipe" ]; then
    exit 0
fi
rm -rf "$dir"
mkdir -p "$dir"
echo "Making the benchmark corpus in $dir"

# Text: a plain uncompressed tar of C and C++ headers, taken in name order
# until the archive would pass 60 MiB (512 bytes of header per member and
# the data rounded up to 512).
find /usr/include -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.hh' -o -name '*.hxx' \
        -o -path '/usr/include/c++/*' \) -printf '%s %P\n' |
    sort -k 2 |
    awk -v limit=$((60 << 20)) '{
        size = 512 + int(($1 + 511) / 512) * 512
        if (full || total + size > limit) { full = 1; next }
        total += size
        print substr($0, length($1) + 2)
    }' >"$dir/text.list"
tar cf "$dir/text.tar" -C /usr/include --no-recursion --format=gnu --owner=0 --group=0 \
    --numeric-owner --mtime=@0 -T "$dir/text.list"
rm "$dir/text.list"

# Binary: large shared libraries in name order, each file once (hard links
# and equal-sized copies skipped), cut at 40 MiB.
find /usr/lib -maxdepth 2 -type f -name 'lib*.so*' -size +1M -size -12M -printf '%p %i %s\n' |
    sort |
    awk -v limit=$((40 << 20)) 'total < limit && !seen_inode[$2]++ && !seen_size[$3]++ {
        print $1
        total += $3
    }' >"$dir/binary.list"
xargs -d '\n' cat <"$dir/binary.list" >"$dir/binary.so"
truncate -s $((40 << 20)) "$dir/binary.so"
rm "$dir/binary.list"

"$lzlimit" random $((32 << 20)) 1 "$dir/random.bin"
"$lzlimit" scatter $((64 << 20)) 2 "$dir/zeros.bin"

for f in text.tar binary.so random.bin zeros.bin; do
    size=$(stat -c %s "$dir/$f")
    if [ "$size" -lt $((32 << 20)) ]; then
        echo "corpus.sh: $f has only $size bytes; this machine lacks the files it is made of" >&2
        exit 1
    fi
done

# The inputs of decompression, test and list. Block sizes of 4 KiB and
# 16 KiB give the same data in 4 times fewer blocks.
pids=()
for f in text.tar binary.so random.bin zeros.bin; do
    "$lzlimit" compress 6 "$dir/$f" "$dir/$f.xz" &
    pids+=($!)
done
"$lzlimit" blocks 4096 6 "$dir/text.tar" "$dir/blocks.xz"
"$lzlimit" blocks 16384 6 "$dir/text.tar" "$dir/blocks16k.xz"
for pid in "${pids[@]}"; do
    wait "$pid"
done

(
    echo "recipe $recipe"
    cd "$dir"
    for f in text.tar binary.so random.bin zeros.bin text.tar.xz binary.so.xz random.bin.xz \
        zeros.bin.xz blocks.xz blocks16k.xz; do
        echo "$(stat -c %s "$f") $(sha256sum "$f")"
    done
) >"$dir/MANIFEST.new"
mv "$dir/MANIFEST.new" "$dir/MANIFEST"
cat "$dir/MANIFEST"
