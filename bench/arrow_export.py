"""Export pyarrow arrays through the Arrow C data interface for the address-based methods.

The structs live in ctypes buffers that this module owns; the caller keeps them
alive for the calls that read them and releases them on leaving `exported(...)`.
"""

from __future__ import annotations

import contextlib
import ctypes
from typing import Iterator

import pyarrow as pa

ARRAY_SIZE = 80   # sizeof(struct ArrowArray)
SCHEMA_SIZE = 72  # sizeof(struct ArrowSchema)
# `release` is the second-to-last pointer of both structs (private_data is last).
_RELEASE_FROM_END = 16

_Release = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class Exported:
    """One column as (array address, schema address), valid until released."""

    def __init__(self, array: pa.Array) -> None:
        self._array_struct = ctypes.create_string_buffer(ARRAY_SIZE)
        self._schema_struct = ctypes.create_string_buffer(SCHEMA_SIZE)
        self.array = ctypes.addressof(self._array_struct)
        self.schema = ctypes.addressof(self._schema_struct)
        array._export_to_c(self.array, self.schema)

    def release(self) -> None:
        for address, size in ((self.array, ARRAY_SIZE), (self.schema, SCHEMA_SIZE)):
            slot = ctypes.c_void_p.from_address(address + size - _RELEASE_FROM_END)
            if slot.value:
                _Release(slot.value)(address)  # the producer's callback nulls the slot


@contextlib.contextmanager
def exported(*arrays: pa.Array) -> Iterator[list[Exported]]:
    """Exports every array, yields their structs and releases all of them on exit."""
    structs: list[Exported] = []
    try:
        for array in arrays:
            structs.append(Exported(array))
        yield structs
    finally:
        for s in structs:
            s.release()
