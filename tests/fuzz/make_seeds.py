"""Writes the seed corpus of the fuzz targets into corpus/<target>/seed-*.
Run from anywhere with /usr/bin/python3; the output is deterministic and
committed. Beside the seeds live what libFuzzer found: found-* inputs that
reached code the seeds did not (kept from a merge of long runs) and crash-*
inputs that once made a target fail. CTest replays all of them."""

import hashlib
import lzma
import struct
import sys
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The .xz byte-level helpers are the CLI tests' own.
sys.path.insert(0, str(HERE.parent / "cli"))
from xzbuild import crc32, pad4, vli  # noqa: E402
XZ_MAGIC = b"\xfd7zXZ\x00"


def text(n, seed=1):
    words = [b"alpha", b"beta", b"gamma", b"delta", b"\n", b"0123456789"]
    out, x = bytearray(), seed
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += words[x % len(words)] + b" "
    return bytes(out[:n])


crc32le = crc32


CHECKS = {0: lambda d: b"", 1: crc32le, 10: lambda d: hashlib.sha256(d).digest()}


def xz_stream(blocks, check=1):
    """A .xz stream of LZMA2 blocks, each (data, store compressed size,
    store uncompressed size): the layouts liblzma's own encoder never makes."""
    flags = bytes([0, check])
    out = XZ_MAGIC + flags + crc32le(flags)
    lzma2 = {"id": lzma.FILTER_LZMA2, "preset": 0}
    props = lzma._encode_filter_properties(lzma2)
    records = []
    for data, store_c, store_u in blocks:
        comp = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[lzma2])
        body = bytes([(0x40 if store_c else 0) | (0x80 if store_u else 0)])
        body += (vli(len(comp)) if store_c else b"") + (vli(len(data)) if store_u else b"")
        body += vli(lzma.FILTER_LZMA2) + vli(len(props)) + props
        size = (len(body) + 1 + 4 + 3) // 4 * 4
        header = bytes([size // 4 - 1]) + body
        header += b"\x00" * (size - 4 - len(header))
        header += crc32le(header)
        chk = CHECKS[check](data)
        out += pad4(header + comp) + chk
        records.append((len(header) + len(comp) + len(chk), len(data)))
    index = b"\x00" + vli(len(records)) + b"".join(vli(u) + vli(n) for u, n in records)
    index = pad4(index)
    index += crc32le(index)
    backward = struct.pack("<I", len(index) // 4 - 1)
    return out + index + crc32le(backward + flags) + backward + flags + b"YZ"


def xz(data, check=lzma.CHECK_CRC64, filters=None):
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=check, filters=filters)


def alone(data, **opts):
    f = {"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16}
    f.update(opts)
    return lzma.compress(data, format=lzma.FORMAT_ALONE, filters=[f])


def raw(data, filters):
    return lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)


def lzma_header(props, dict_size, usize):
    return bytes([props]) + struct.pack("<IQ", dict_size, usize)


def number(text_, lo=0, hi=2**64 - 1):
    return struct.pack("<QQ", lo, hi) + text_


def seeds():
    small = text(3000)
    multi = [(text(2000, 2), True, True), (text(100, 3), False, True), (b"", True, False),
             (text(5000, 4), False, False)]
    xz_files = {
        "crc64": xz(small),
        "crc32": xz(small, lzma.CHECK_CRC32),
        "sha256": xz(small, lzma.CHECK_SHA256),
        "none": xz(small, lzma.CHECK_NONE),
        "empty": xz(b""),
        "filters": xz(small, filters=[{"id": lzma.FILTER_DELTA, "dist": 2},
                                      {"id": lzma.FILTER_X86},
                                      {"id": lzma.FILTER_LZMA2, "preset": 1}]),
        "concat-padding": xz(small[:500]) + b"\x00" * 8 + xz(b"x", lzma.CHECK_SHA256) + b"\x00" * 4,
        "blocks": xz_stream(multi),
        "blocks-sha256": xz_stream(multi[:2], check=10),
        "blocks-none": xz_stream(multi[1:], check=0) + b"\x00" * 4 + xz_stream(multi[:1]),
    }

    yield "list", {f"{k}-{flag:02x}": bytes([flag]) + v
                   for k, v in xz_files.items() for flag in (0x00, 0x02, 0x12, 0x21, 0x60)
                   if flag in (0x00, 0x02) or k in ("blocks", "concat-padding")
                   or flag == 0x60 and k == "filters"}

    lzma1_raw = {"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16, "lc": 1, "lp": 2, "pb": 0}
    lzma2_raw = {"id": lzma.FILTER_LZMA2, "dict_size": 1 << 16}
    decode = {
        "auto-xz": b"\x00" + xz(small),
        "auto-lzma": b"\x00" + alone(small),
        "auto-empty": b"\x00",
        "xz-sha256": b"\x01" + xz(small, lzma.CHECK_SHA256),
        "xz-none-concat": b"\x01" + xz(small[:100], lzma.CHECK_NONE) + b"\x00" * 4 + xz(b"y"),
        "xz-blocks": b"\x01" + xz_stream(multi),
        "lzma": b"\x02" + alone(small, lc=0, lp=4, pb=4),
        "lzma-trailing": b"\x02" + alone(b"abc") + b"\x00",
        "file-xz-holes": b"\x40" + xz(bytes(40000) + small + bytes(3 << 13)),
        "file-lzma-tail": b"\x42" + alone(small + bytes(5000)),
        "file-xz-corrupt": b"\x41" + xz(small)[:-30] + b"\x00" * 30,
        "raw-lzma2": b"\x03" + raw(small, [lzma2_raw]),
        "raw-lzma1": b"\x07" + raw(small, [lzma1_raw]),
        "raw-delta": b"\x0b" + raw(small, [{"id": lzma.FILTER_DELTA, "dist": 4}, lzma2_raw]),
        "raw-x86": b"\x0f" + raw(small, [{"id": lzma.FILTER_X86, "start_offset": 16},
                                         {"id": lzma.FILTER_LZMA2, "dict_size": 1 << 16,
                                          "lc": 0, "lp": 0}]),
    }
    yield "decode", decode

    # Damage where salvage mode looks: block data, a block header, a check,
    # the index, a cut, and a stream whose header is gone.
    blocks = xz_stream(multi)
    two = xz_stream(multi[:2]) + b"\x00" * 4 + xz_stream(multi[2:], check=10)

    def flip(data, pos):
        return data[:pos] + bytes([data[pos] ^ 0x20]) + data[pos + 1:]

    salvage = {
        "intact": b"\x00" + blocks,
        "file-intact": b"\x40" + two,
        "pipe-intact": b"\x01" + two,
        "file-data": b"\x40" + flip(blocks, 200),
        "block-header": b"\x00" + flip(blocks, 13),
        "check": b"\x40" + flip(blocks, len(blocks) - 60),
        "index": b"\x00" + flip(two, len(two) - 14),
        "pipe-data": b"\x01" + flip(two, 300),
        "cut": b"\x40" + two[:len(two) // 2],
        "pipe-cut": b"\x01" + two[:len(two) - 5],
        "stream-header": b"\x00" + flip(two, 7),
        "magic": b"\x40" + flip(two, 0),
    }

    def edits(flag, data, *records):
        """Edits the target makes to data: (kind, position, length or
        value) with kind 0 insert, 1 delete, 2 flip, 3 cut."""
        out = bytes([flag | 0x02, len(records)])
        for kind, pos, arg in records:
            out += bytes([kind, pos & 0xFF, pos >> 8 & 0xFF, arg])
        return out + data

    salvage.update({
        "insert-in-block": edits(0x40, blocks, (0, 300, 7)),
        "delete-in-block": edits(0x00, blocks, (1, 300, 8)),
        "insert-before-index": edits(0x40, two, (0, len(two) - 40, 3)),
        "pipe-insert-cut": edits(0x01, two, (0, 200, 15), (3, len(two) - 30, 0)),
        "delete-flip": edits(0x00, two, (1, 100, 40), (2, 500, 0x11)),
    })

    # Blocks that store both sizes, which the threads take in runs.
    sized = xz_stream([(text(3000, 5), True, True), (text(2000, 6), True, True),
                       (text(4000, 7), True, True), (text(1000, 8), True, True)])
    salvage.update({
        "runs-intact": b"\x40" + sized,
        "runs-data": b"\x00" + flip(sized, 700),
        "runs-last-data": b"\x40" + flip(sized, len(sized) - 80),
        "runs-delete": edits(0x00, sized, (1, 900, 2)),
        "runs-cut": edits(0x40, sized, (3, len(sized) - 20, 0)),
    })
    yield "salvage", salvage

    headers = {
        "real": alone(small)[:13],
        "unknown-size": lzma_header(0x5D, 1 << 23, 2**64 - 1),
        "dict-3mib": lzma_header(0x5D, 3 << 20, 1572864),
        "dict-all-ones": lzma_header(0x5D, 2**32 - 1, 1572863),
        "dict-5": lzma_header(0x5D, 5, 100),
        "dict-0": lzma_header(0x00, 0, 0),
        "size-2^38+1": lzma_header(0x5D, 1 << 16, 2**38 + 1),
        "bad-props": lzma_header(225, 1 << 16, 0),
        "12-bytes": lzma_header(0x5D, 1 << 16, 0)[:12],
        "xz": xz(b"")[:13],
    }
    yield "lzma_header", headers
    yield "hdrpeek", headers

    yield "options", {
        "lzma-all": b"\x00preset=6e,dict=1MiB,lc=3,lp=1,pb=2,mode=fast,nice=64,mf=bt4,depth=0",
        "lzma-preset-last": b"\x00dict=1MiB,preset=9",
        "lzma-empty-pairs": b"\x00,nice=64,,depth=0,",
        "lzma-mf-nice": b"\x00mf=hc4,nice=3",
        "lzma-lclp": b"\x00lc=4,lp=1",
        "lzma-bad-preset": b"\x00preset=6ee",
        "lzma-no-value": b"\x00preset=",
        "bcj": b"\x01start=max",
        "bcj-range": b"\x01start=4GiB",
        "delta": b"\x02dist=256",
        "delta-name": b"\x02Dist=2",
    }

    yield "number", {
        "plain": number(b"123"),
        "blanks": number(b" \t42"),
        "max-word": number(b"max", 5, 10),
        "suffixes": number(b"16MiB"),
        "suffix-k": number(b"16k", 0, 2**32),
        "bad-suffix": number(b"16Mib"),
        "blank-suffix": number(b"16 M"),
        "largest": number(b"18446744073709551615"),
        "overflow": number(b"18446744073709551616"),
        "suffix-overflow": number(b"17179869184G"),
        "below-min": number(b"4095", 4096, 1 << 30),
        "sign": number(b"-1"),
    }

    # The piece size, then the memory limit in 64 KiB (0: none), then .xz.
    yield "blockscan", {
        "blocks-whole": b"\x00\x00" + blocks,
        "blocks-cut": b"\x07\x00" + blocks,
        "blocks-limit": b"\x01\x01" + blocks,
        "two-streams": b"\x03\x00" + two,
        "concat-padding": b"\x05\x00" + xz_files["concat-padding"],
        "unsized-first": b"\x02\x00" + xz(small) + blocks,
        "cut-header": b"\x01\x00" + blocks[:20],
        "index": b"\x02\x00" + flip(two, len(two) - 14),
    }


def main():
    for target, files in seeds():
        d = HERE / "corpus" / target
        d.mkdir(parents=True, exist_ok=True)
        for old in d.glob("seed-*"):
            old.unlink()
        for name, data in files.items():
            (d / f"seed-{name}").write_bytes(data)


if __name__ == "__main__":
    main()
