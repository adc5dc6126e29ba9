"""Arrow C data interface fixtures shared by the tests.

`exported(...)` hands real pyarrow columns over through the C data interface
into structs the test owns, and releases them afterwards; `handmade(...)` builds
structs with ctypes for what pyarrow cannot produce (released structs, a null
format, odd buffer counts, negative lengths).
"""

from __future__ import annotations

import contextlib
import ctypes
from dataclasses import dataclass, field

import numpy as np
import pyarrow as pa


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


SchemaRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ArrayRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))

ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]


def address(struct: ctypes.Structure) -> int:
    return ctypes.addressof(struct)


@dataclass
class Column:
    """One column as the address-based methods take it: (array, schema) addresses."""

    schema_struct: ArrowSchema
    array_struct: ArrowArray
    keep: list = field(default_factory=list)  # whatever the structs point into

    @property
    def array(self) -> int:
        return address(self.array_struct)

    @property
    def schema(self) -> int:
        return address(self.schema_struct)

    @property
    def pair(self) -> tuple[int, int]:
        return self.array, self.schema

    def snapshot(self) -> tuple:
        """The fields the import reads, to show the structs were left untouched."""
        a, s = self.array_struct, self.schema_struct
        return (s.format, s.release, a.length, a.null_count, a.offset, a.n_buffers, a.release)


def _release(col: Column) -> None:
    if col.array_struct.release:
        ArrayRelease(col.array_struct.release)(ctypes.pointer(col.array_struct))
    if col.schema_struct.release:
        SchemaRelease(col.schema_struct.release)(ctypes.pointer(col.schema_struct))


@contextlib.contextmanager
def exported(*arrays):
    """Export pyarrow arrays (or anything pa.array accepts) and release them on exit.

    Yields one Column for a single argument, else a list of Columns.
    """
    cols = []
    try:
        for arr in arrays:
            if not isinstance(arr, pa.Array):
                arr = pa.array(arr)
            col = Column(ArrowSchema(), ArrowArray())
            arr._export_to_c(col.array, col.schema)
            cols.append(col)
        yield cols[0] if len(arrays) == 1 else cols
    finally:
        for col in cols:
            _release(col)


@SchemaRelease
def _noop_schema_release(_ptr):
    pass


@ArrayRelease
def _noop_array_release(_ptr):
    pass


_FORMATS = {
    np.int8: b"c", np.uint8: b"C", np.int16: b"s", np.uint16: b"S", np.int32: b"i",
    np.uint32: b"I", np.int64: b"l", np.uint64: b"L", np.float16: b"e",
    np.float32: b"f", np.float64: b"g",
}


def handmade(values=(1.0, 2.0, 3.0), *, dtype=np.float64, fmt=None, length=None, offset=0,
             null_count=0, n_buffers=2, schema_released=False, array_released=False,
             null_format=False) -> Column:
    """A column built by hand with ctypes; every field can be set to a bad value.

    The value buffer is a NumPy array of `values` in `dtype`; the format defaults
    to the one for that dtype. Release callbacks are no-ops (nothing is owned).
    Keep the returned Column bound to a name for as long as its addresses are
    used: `handmade(...).pair` frees the structs before the call reads them.
    """
    data = np.ascontiguousarray(values, dtype=dtype)
    if fmt is None:
        fmt = _FORMATS[data.dtype.type]
    fmt_buf = None if null_format else ctypes.create_string_buffer(fmt)
    buffers = (ctypes.c_void_p * 3)(None, data.ctypes.data, None)
    schema = ArrowSchema()
    schema.format = None if null_format else ctypes.cast(fmt_buf, ctypes.c_char_p)
    schema.release = None if schema_released else ctypes.cast(_noop_schema_release, ctypes.c_void_p)
    array = ArrowArray()
    array.length = len(data) if length is None else length
    array.null_count = null_count
    array.offset = offset
    array.n_buffers = n_buffers
    array.buffers = buffers
    array.release = None if array_released else ctypes.cast(_noop_array_release, ctypes.c_void_p)
    return Column(schema, array, keep=[data, fmt_buf, buffers])


def report(condition: str, message: str) -> str:
    """The standard-error report of a failed precondition check."""
    return f"Assertion failed: {condition}\nError message: {message}\n"
