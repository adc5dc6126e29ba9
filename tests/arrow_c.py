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
             null_format=False, validity=None) -> Column:
    """A column built by hand with ctypes; every field can be set to a bad value.

    The value buffer is a NumPy array of `values` in `dtype`; the format defaults
    to the one for that dtype. `validity` (bytes) becomes the validity bitmap
    (buffers entry 0), which is otherwise null. Release callbacks are no-ops
    (nothing is owned).
    Keep the returned Column bound to a name for as long as its addresses are
    used: `handmade(...).pair` frees the structs before the call reads them.
    """
    data = np.ascontiguousarray(values, dtype=dtype)
    if fmt is None:
        fmt = _FORMATS[data.dtype.type]
    fmt_buf = None if null_format else ctypes.create_string_buffer(fmt)
    bitmap = None if validity is None else ctypes.create_string_buffer(bytes(validity))
    buffers = (ctypes.c_void_p * 3)(
        None if bitmap is None else ctypes.addressof(bitmap), data.ctypes.data, None)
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
    return Column(schema, array, keep=[data, fmt_buf, bitmap, buffers])


def report(condition: str, message: str) -> str:
    """The standard-error report of a failed precondition check."""
    return f"Assertion failed: {condition}\nError message: {message}\n"


# ---- Arrow PyCapsule producers that are not pyarrow ----

ctypes.pythonapi.PyCapsule_New.restype = ctypes.py_object
ctypes.pythonapi.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class ArrowArrayStream(ctypes.Structure):
    pass


GetSchema = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowSchema))
GetNext = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray))
GetLastError = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.POINTER(ArrowArrayStream))
StreamRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))
ArrowArrayStream._fields_ = [
    ("get_schema", GetSchema),
    ("get_next", GetNext),
    ("get_last_error", GetLastError),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]


def capsule(struct: ctypes.Structure, name: bytes):
    """A capsule over a struct we own, without a destructor (the struct lives in Python)."""
    return ctypes.pythonapi.PyCapsule_New(ctypes.addressof(struct), name, None)


class ArrayOnly:
    """Exposes a pyarrow array through __arrow_c_array__ alone."""

    def __init__(self, array):
        self._array = array

    def __arrow_c_array__(self, requested_schema=None):
        return self._array.__arrow_c_array__(requested_schema)


class StreamOnly:
    """Exposes pyarrow data (chunked array, table, ...) through __arrow_c_stream__ alone."""

    def __init__(self, data):
        self._data = data

    def __arrow_c_stream__(self, requested_schema=None):
        return self._data.__arrow_c_stream__(requested_schema)


class CountingStream:
    """A stream written in ctypes: yields `batches` (pyarrow arrays of one type, or
    record batches), then fails with `error` if given, else ends. Counts how often it
    is released.

    `schema` (a pyarrow type or schema) is what get_schema declares; it defaults to
    the first batch's. `spoil` maps a batch index to a function that spoils the
    exported ArrowArray struct of that batch. `held_at_next` lists, for each
    get_next call, how many batches handed out before were not yet released."""

    def __init__(self, batches, error: bytes | None = None, *, schema=None, spoil=None):
        self.batches = list(batches)
        self.error = error
        self.schema = schema
        self.spoil = dict(spoil or {})
        self.held_at_next: list[int] = []
        self._tally = Tally()
        self._error_text = None if error is None else ctypes.create_string_buffer(error)
        self.releases = 0
        self._next = 0
        self._callbacks = (GetSchema(self._get_schema), GetNext(self._get_next),
                           GetLastError(self._get_last_error), StreamRelease(self._release))

    def _get_schema(self, _stream, out):
        declared = self.schema
        if declared is None:
            first = self.batches[0]
            declared = first.schema if isinstance(first, pa.RecordBatch) else first.type
        declared._export_to_c(ctypes.addressof(out.contents))
        return 0

    def _get_next(self, _stream, out):
        self.held_at_next.append(self._tally.counts.count(0))
        if self._next < len(self.batches):
            self.batches[self._next]._export_to_c(ctypes.addressof(out.contents))
            self._tally.wrap_struct(out.contents, b"arrow_array")
            if self._next in self.spoil:
                self.spoil[self._next](out.contents)
            self._next += 1
            return 0
        if self.error is not None:
            return 5  # EIO
        out.contents.release = None  # end of stream
        return 0

    def _get_last_error(self, _stream):
        return None if self._error_text is None else ctypes.addressof(self._error_text)

    def _release(self, stream):
        self.releases += 1
        stream.contents.release = None

    def __arrow_c_stream__(self, requested_schema=None):
        get_schema, get_next, get_last_error, release = self._callbacks
        self._struct = ArrowArrayStream(get_schema, get_next, get_last_error,
                                        ctypes.cast(release, ctypes.c_void_p), None)
        return capsule(self._struct, b"arrow_array_stream")


# ---- Structs with counted releases ----

ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p
ctypes.pythonapi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


class Releases:
    """Release callbacks for hand-built structs: each call counts and marks the struct
    released, as a producer's callback must. `schema` and `array` are the counts."""

    def __init__(self):
        self.schema = 0
        self.array = 0
        self.schema_callback = SchemaRelease(self._release_schema)
        self.array_callback = ArrayRelease(self._release_array)

    def _release_schema(self, ptr):
        self.schema += 1
        ptr.contents.release = None

    def _release_array(self, ptr):
        self.array += 1
        ptr.contents.release = None


def raw_column(data: bytes, fmt: bytes | None, *, length: int, offset: int = 0,
               null_count: int = 0, n_buffers: int = 2, validity: bytes | None = None,
               values_missing: bool = False, schema_released: bool = False,
               array_released: bool = False, releases: Releases | None = None) -> Column:
    """A column over raw bytes, every field as given (`fmt` None is a null format).

    Unlike `handmade`, nothing ties the fields to the buffer: the caller keeps the
    buffers large enough for what the fields claim. The buffers list always has
    three entries (validity, values, none) whatever `n_buffers` says. Release
    callbacks count into `releases` (a new Releases when omitted, kept in `keep[0]`).
    """
    releases = releases or Releases()
    values = ctypes.create_string_buffer(bytes(data), max(len(data), 1))
    fmt_buf = None if fmt is None else ctypes.create_string_buffer(fmt)
    bitmap = None if validity is None else ctypes.create_string_buffer(bytes(validity),
                                                                        max(len(validity), 1))
    buffers = (ctypes.c_void_p * 3)(None if bitmap is None else ctypes.addressof(bitmap),
                                    None if values_missing else ctypes.addressof(values), None)
    schema = ArrowSchema()
    schema.format = None if fmt_buf is None else ctypes.cast(fmt_buf, ctypes.c_char_p)
    schema.release = None if schema_released else ctypes.cast(releases.schema_callback,
                                                              ctypes.c_void_p)
    array = ArrowArray()
    array.length, array.null_count, array.offset = length, null_count, offset
    array.n_buffers = n_buffers
    array.buffers = buffers
    array.release = None if array_released else ctypes.cast(releases.array_callback,
                                                            ctypes.c_void_p)
    return Column(schema, array, keep=[releases, values, fmt_buf, bitmap, buffers])


class CapsuleExport:
    """Hands a Column's own structs over through __arrow_c_array__, in capsules without
    a destructor: whatever the consumer does not take stays unreleased."""

    def __init__(self, col: Column):
        self.col = col

    def __arrow_c_array__(self, requested_schema=None):
        return capsule(self.col.schema_struct, b"arrow_schema"), capsule(self.col.array_struct,
                                                                       b"arrow_array")


class Tally:
    """Counts release calls of exported structs, one counter per struct.

    `wrap(capsule, name)` replaces the release callback of the struct inside a
    producer's capsule by one that counts and then calls the original; for a stream
    it also wraps every schema and array that the stream hands out. `wrap_struct`
    does the same for a struct at hand (a Column's). `counts` lists one count per
    wrapped struct. Keep the Tally alive until every capsule it wrapped
    is gone: their callbacks live here.
    """

    _types = {b"arrow_schema": (ArrowSchema, SchemaRelease),
              b"arrow_array": (ArrowArray, ArrayRelease),
              b"arrow_array_stream": (ArrowArrayStream, StreamRelease)}

    def __init__(self):
        self.counts: list[int] = []
        self._keep: list = []

    def wrap(self, capsule_object, name: bytes):
        struct_type, _ = self._types[name]
        pointer = ctypes.pythonapi.PyCapsule_GetPointer(capsule_object, name)
        struct = struct_type.from_address(pointer)
        self.wrap_struct(struct, name)
        if name == b"arrow_array_stream":
            self._wrap_stream(struct)
        return capsule_object

    def wrap_struct(self, struct, name: bytes) -> None:
        _, callback_type = self._types[name]
        if not struct.release:
            return
        original = callback_type(struct.release)
        slot = len(self.counts)
        self.counts.append(0)

        def counting(ptr):
            self.counts[slot] += 1
            original(ptr)

        callback = callback_type(counting)
        self._keep += [original, callback]
        struct.release = ctypes.cast(callback, ctypes.c_void_p)

    def _wrap_stream(self, stream) -> None:
        # Copies of the function pointers: a field read from a struct still reads the
        # struct's memory, which the wrappers replace.
        get_schema = GetSchema(ctypes.cast(stream.get_schema, ctypes.c_void_p).value)
        get_next = GetNext(ctypes.cast(stream.get_next, ctypes.c_void_p).value)

        def schema_out(s, out):
            code = get_schema(s, out)
            if code == 0:
                self.wrap_struct(out.contents, b"arrow_schema")
            return code

        def next_out(s, out):
            code = get_next(s, out)
            if code == 0:
                self.wrap_struct(out.contents, b"arrow_array")
            return code

        wrapped = GetSchema(schema_out), GetNext(next_out)
        self._keep += [get_schema, get_next, *wrapped]
        stream.get_schema, stream.get_next = wrapped


class Counted:
    """A producer over `data` (pyarrow, Polars, ...) whose exported structs count their
    releases in `tally`. Offers the protocol methods `data` offers."""

    def __init__(self, data, tally: Tally):
        self._data = data
        self._tally = tally

    def __getattr__(self, name):
        if name == "__arrow_c_array__" and hasattr(self._data, name):
            return self._array
        if name == "__arrow_c_stream__" and hasattr(self._data, name):
            return self._stream
        raise AttributeError(name)

    def _array(self, requested_schema=None):
        schema, array = self._data.__arrow_c_array__(requested_schema)
        return self._tally.wrap(schema, b"arrow_schema"), self._tally.wrap(array, b"arrow_array")

    def _stream(self, requested_schema=None):
        return self._tally.wrap(self._data.__arrow_c_stream__(requested_schema),
                                b"arrow_array_stream")


def wrap_exported(col: Column, tally: Tally) -> Column:
    """Counts the releases of a Column exported by `exported` (which releases it on exit)."""
    tally.wrap_struct(col.schema_struct, b"arrow_schema")
    tally.wrap_struct(col.array_struct, b"arrow_array")
    return col


def strings_with_offsets(offsets, kind=None):
    """A string array whose offsets are rewritten after pyarrow made it, as a faulty
    producer might export them (pyarrow refuses some of them as it makes an array)."""
    kind = pa.string() if kind is None else kind
    given = np.arange(len(offsets), dtype=np.int64 if kind == pa.large_string() else np.int32)
    array = pa.Array.from_buffers(kind, len(offsets) - 1,
                                  [None, pa.py_buffer(given), pa.py_buffer(b"hello" * 4)])
    given[:] = offsets  # the array reads this memory in place
    return array
