"""The byte format's envelope, written independently of trel: the CRC-32C that ends a
blob from version 2 on, sealing hand-made fields into a blob, the fields of a blob
of either version, and a blob with one bit changed."""

from __future__ import annotations

import struct

VERSION = 2
CHECKSUM = 4


def _table() -> list[int]:
    out = []
    for b in range(256):
        c = b
        for _ in range(8):
            c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)
        out.append(c)
    return out


TABLE = _table()


def crc32c(data: bytes) -> int:
    c = 0xFFFFFFFF
    for b in data:
        c = (c >> 8) ^ TABLE[(c ^ b) & 0xFF]
    return c ^ 0xFFFFFFFF


def sealed(fields: bytes, version: int | None = None) -> bytes:
    """A blob of the given fields (header first): its version field set to `version`
    (kept as it is for None), and unless that is 1 the checksum appended."""
    if version is not None:
        fields = fields[:4] + struct.pack("<H", version) + fields[6:]
    first = fields[4:6] == b"\x01\x00"
    return fields if first else fields + struct.pack("<I", crc32c(fields))


def fields(blob: bytes) -> bytes:
    """The fields of a checked blob of either version, without its checksum."""
    (version,) = struct.unpack_from("<H", blob, 4)
    if version == 1:
        return blob
    assert struct.unpack_from("<I", blob, len(blob) - CHECKSUM)[0] == crc32c(blob[:-CHECKSUM])
    return blob[:-CHECKSUM]


def as_version_1(blob: bytes) -> bytes:
    """The blob the first version wrote for the same digest."""
    return sealed(fields(blob), 1)


def flipped(blob: bytes, bit: int) -> bytes:
    """The blob with bit `bit` (counted from the first byte's lowest) changed."""
    out = bytearray(blob)
    out[bit // 8] ^= 1 << (bit % 8)
    return bytes(out)
