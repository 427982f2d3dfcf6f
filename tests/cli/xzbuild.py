"""Builds .xz files piece by piece, so that tests control what encoders never
write: block headers that store both sizes, any check ID, many blocks in one
stream, padding, and deliberately broken headers, indexes and footers.

Block data is LZMA2 in stored chunks, so every size is known in advance and
does not depend on the liblzma version; files whose check liblzma knows are
verified with Python's lzma module as they are built."""

import hashlib
import lzma
import struct
import subprocess
import tempfile
from pathlib import Path
import zlib
from dataclasses import dataclass, field

MAGIC = b"\xfd7zXZ\x00"
FOOTER_MAGIC = b"YZ"
CHECK_SIZES = [0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64]
LZMA2 = 0x21
X86 = 0x04
DELTA = 0x03
DICT_8MIB = 22  # LZMA2 dictionary-size byte: 2^(22/2 + 12)


def vli(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def read_vli(data, pos):
    """The number encoded at pos, and the position after it."""
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, pos


def pad4(data):
    return data + b"\x00" * (-len(data) % 4)


def crc32(data):
    return struct.pack("<I", zlib.crc32(data))


def _crc64_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ (0xC96C5795D7870F42 if c & 1 else 0)
        table.append(c)
    return table


_CRC64 = _crc64_table()


def crc64(data):
    c = 0xFFFFFFFFFFFFFFFF
    for b in data:
        c = _CRC64[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFFFFFFFFFF


def check_field(check, data):
    """The stored check of data; IDs liblzma does not know get a fixed
    pattern of the right size."""
    if check == 0:
        return b""
    if check == 1:
        return crc32(data)
    if check == 4:
        return struct.pack("<Q", crc64(data))
    if check == 10:
        return hashlib.sha256(data).digest()
    return bytes(range(0xA0, 0xA0 + CHECK_SIZES[check]))


def lzma2_stored(data):
    out = bytearray()
    for i in range(0, len(data), 65536):
        chunk = data[i:i + 65536]
        out += bytes([1 if i == 0 else 2]) + struct.pack(">H", len(chunk) - 1) + chunk
    return bytes(out + b"\x00")


def block_header(comp_size, uncomp_size, sizes="--",
                 filters=((LZMA2, bytes([DICT_8MIB])),), extra=0):
    flags = len(filters) - 1
    body = b""
    if sizes[0] == "c":
        flags |= 0x40
        body += vli(comp_size)
    if sizes[1] == "u":
        flags |= 0x80
        body += vli(uncomp_size)
    for fid, props in filters:
        body += vli(fid) + vli(len(props)) + props
    size = len(pad4(b"\x00\x00" + body)) + 4 + extra
    header = bytes([size // 4 - 1, flags]) + body
    header += b"\x00" * (size - 4 - len(header))
    return header + crc32(header)


@dataclass
class Block:
    data: bytes = b""
    sizes: str = "--"           # "cu", "c-", "-u" or "--": sizes stored in the header
    filters: list = field(default_factory=lambda: [(LZMA2, bytes([DICT_8MIB]))])
    header_extra: int = 0       # additional header padding bytes (multiple of 4)
    raw_header: bytes = None    # replaces the encoded header as it stands

    def decoded(self):
        """What a decoder makes of the data: the stored LZMA2 chunks hold
        the data as it goes into the filters before LZMA2."""
        if len(self.filters) == 1 or any(f[0] not in (X86, DELTA, LZMA2) for f in self.filters):
            return self.data
        return lzma.decompress(lzma2_stored(self.data), format=lzma.FORMAT_RAW,
                               filters=[_python_filter(f) for f in self.filters])

    def encode(self, check):
        comp = lzma2_stored(self.data)
        if self.raw_header is not None:
            header = self.raw_header
        else:
            header = block_header(len(comp), len(self.data), self.sizes, self.filters,
                                  self.header_extra)
        unpadded = len(header) + len(comp) + CHECK_SIZES[check]
        return pad4(header + comp) + check_field(check, self.decoded()), unpadded


def _python_filter(f):
    fid, props = f
    if fid == X86:
        return {"id": lzma.FILTER_X86, "start_offset": int.from_bytes(props or bytes(4), "little")}
    if fid == DELTA:
        return {"id": lzma.FILTER_DELTA, "dist": props[0] + 1}
    assert fid == LZMA2
    d = props[0]
    return {"id": lzma.FILTER_LZMA2, "dict_size": (2 | d & 1) << (d // 2 + 11)}


def stream_flags(check):
    return bytes([0, check])


def stream_header(check):
    return MAGIC + stream_flags(check) + crc32(stream_flags(check))


def stream_footer(check, index_size):
    tail = struct.pack("<I", index_size // 4 - 1) + stream_flags(check)
    return crc32(tail) + tail + FOOTER_MAGIC


def index(records):
    """records: (unpadded size, uncompressed size) per block."""
    body = b"\x00" + vli(len(records))
    for unpadded, uncompressed in records:
        body += vli(unpadded) + vli(uncompressed)
    body = pad4(body)
    return body + crc32(body)


def stream(blocks=(), check=4, footer_check=None, blocks_bytes=None, records=None):
    """One stream. blocks_bytes and records replace the encoded blocks and
    their index records, for blocks whose contents are never read."""
    if blocks_bytes is None:
        encoded = [b.encode(check) for b in blocks]
        blocks_bytes = b"".join(e[0] for e in encoded)
        records = [(e[1], len(b.data)) for e, b in zip(encoded, blocks)]
    idx = index(records)
    footer = stream_footer(check if footer_check is None else footer_check, len(idx))
    return stream_header(check) + blocks_bytes + idx + footer


def verified(data, expected):
    """data, after checking that liblzma decodes it to expected."""
    assert lzma.decompress(data) == expected
    return data


def seven_zip(data, *options):
    """data as 7-Zip writes it to .xz with options. 7-Zip reads a file: of a
    pipe it does not know the size, and picks another dictionary and block
    headers."""
    with tempfile.TemporaryDirectory(prefix="ruvo-7zz-") as d:
        plain, packed = Path(d, "in"), Path(d, "in.xz")
        plain.write_bytes(data)
        subprocess.run(["7zz", "a", "-txz", *options, str(packed), str(plain)],
                       capture_output=True, check=True)
        return packed.read_bytes()
