"""Arrow columns into TDigest.add_arrow: the import's checks and their order, the
values each buffer view reads, and ingestion equal to adding one by one."""

import math
import re
import struct

import numpy as np
import pyarrow as pa
import pytest

import trel
from arrow_c import exported, handmade
from model import Digest, quantiles

INF = math.inf


def digest_of(col, delta=100, buffer_size=500):
    before = col.snapshot()
    d = trel.TDigest(delta, buffer_size)
    d.add_arrow(*col.pair)
    assert col.snapshot() == before  # read, never changed or released
    return d


def only_value(col):
    """The one value a column of one element puts into a digest (NaN: none)."""
    return digest_of(col).quantile(0.5)


# ---- every supported type, exported by pyarrow ----


def column_of(arrow_type, rng, n=2000):
    if pa.types.is_floating(arrow_type):
        dtype = arrow_type.to_pandas_dtype()
        values = (rng.normal(size=n) * 100).astype(dtype)
        values[:2] = [np.finfo(dtype).min, np.finfo(dtype).max]
    else:
        info = np.iinfo(arrow_type.to_pandas_dtype())
        values = rng.integers(info.min, info.max, size=n, dtype=info.dtype, endpoint=True)
        values[:2] = [info.min, info.max]
    return pa.array(values, type=arrow_type)


SUPPORTED = [pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(), pa.uint16(), pa.uint32(),
             pa.uint64(), pa.float16(), pa.float32(), pa.float64()]


@pytest.mark.parametrize("arrow_type", SUPPORTED, ids=str)
def test_exported_column_of_every_type(arrow_type):
    arr = column_of(arrow_type, np.random.default_rng(len(str(arrow_type))))
    expected = Digest(100, 500).add_all(float(x) for x in arr.to_pylist())
    with exported(arr) as col:
        d = digest_of(col)
        # Still alive and whole: pyarrow takes it back (and releases it itself).
        assert pa.Array._import_from_c(col.array, col.schema).equals(arr)
    assert quantiles(d) == quantiles(expected)


# ---- what each view reads ----

RAW = bytes(range(1, 17))  # two 8-byte elements' worth of distinct bytes

READ_AS = {b"c": "b", b"C": "B", b"s": "h", b"S": "H", b"i": "i", b"I": "I", b"l": "q",
           b"L": "Q", b"e": "e", b"f": "f", b"g": "d"}


@pytest.mark.parametrize("fmt", list(READ_AS), ids=lambda f: f.decode())
def test_view_reads_little_endian_elements_of_its_width(fmt):
    # Element i starts i element sizes after the buffer's start.
    col = handmade(np.frombuffer(RAW, dtype=np.uint8), dtype=np.uint8, fmt=fmt, length=2)
    expected = sorted(float(v) for v in struct.unpack_from("<2" + READ_AS[fmt], RAW))
    d = digest_of(col)
    assert [d.quantile(0.0), d.quantile(1.0)] == expected


@pytest.mark.parametrize(
    "raw, fmt, value",
    [(b"\xff", b"c", -1.0), (b"\xff", b"C", 255.0),
     (b"\xff\xff", b"s", -1.0), (b"\xff\xff", b"S", 65535.0),
     (b"\xff" * 4, b"i", -1.0), (b"\xff" * 4, b"I", 4294967295.0),
     (b"\xff" * 8, b"l", -1.0), (b"\xff" * 8, b"L", 1.8446744073709552e19)],
    ids=["int8-0xFF", "uint8-0xFF", "int16-0xFFFF", "uint16-0xFFFF", "int32-ones", "uint32-ones",
         "int64-ones", "uint64-ones"],
)
def test_signed_and_unsigned_views_of_the_same_bytes(raw, fmt, value):
    col = handmade(np.frombuffer(raw, dtype=np.uint8), dtype=np.uint8, fmt=fmt, length=1)
    assert only_value(col) == value


@pytest.mark.parametrize(
    "value, dtype, expected",
    [(2**64 - 1, np.uint64, 1.8446744073709552e19),
     (2**63, np.uint64, 9.223372036854776e18),
     (2**53 + 1, np.uint64, 9007199254740992.0),
     (2**64 - 1025, np.uint64, 1.844674407370955e19),
     (9007199254740993, np.int64, 9007199254740992.0),
     (2**53 + 3, np.int64, 9007199254740996.0),
     (-(2**63), np.int64, -9.223372036854776e18),
     (2**63 - 1, np.int64, 9.223372036854776e18),
     (-(2**31), np.int32, -2147483648.0),
     (-32768, np.int16, -32768.0),
     (-128, np.int8, -128.0),
     (np.float32(0.1), np.float32, 0.10000000149011612),
     (np.float32(1e-45), np.float32, 1.401298464324817e-45),
     (np.finfo(np.float32).max, np.float32, 3.4028234663852886e38),
     (5e-324, np.float64, 5e-324)],
    ids=["uint64-max", "uint64-2**63-positive", "uint64-2**53+1-tie-to-even",
         "uint64-below-max-rounds-once", "int64-2**53+1-tie-to-even", "int64-2**53+3-tie-to-even",
         "int64-min", "int64-max", "int32-min", "int16-min", "int8-min", "float32-0.1",
         "float32-subnormal", "float32-max", "float64-subnormal"],
)
def test_view_converts_to_the_nearest_double(value, dtype, expected):
    col = handmade([value], dtype=dtype)
    assert only_value(col) == expected


@pytest.mark.parametrize(
    "bits, expected",
    [(0x3C00, 1.0), (0xC000, -2.0), (0x7BFF, 65504.0), (0x0400, 6.103515625e-05),
     (0x0001, 5.960464477539063e-08), (0x03FF, 6.097555160522461e-05),
     (0x8001, -5.960464477539063e-08),
     (0x3555, 0.333251953125), (0x0000, 0.0), (0x8000, -0.0), (0x7C00, INF), (0xFC00, -INF)],
    ids=["one", "minus-two", "largest", "smallest-normal", "smallest-subnormal",
         "largest-subnormal", "negative-subnormal", "third", "zero", "minus-zero", "inf",
         "minus-inf"],
)
def test_half_precision_decodes_exactly(bits, expected):
    got = only_value(handmade([bits], dtype=np.uint16, fmt=b"e"))
    assert got == expected
    assert math.copysign(1.0, got) == math.copysign(1.0, expected)


@pytest.mark.parametrize("bits", [0x7E00, 0x7C01, 0xFE00, 0xFFFF], ids=hex)
def test_half_precision_nan_is_skipped(bits):
    with_nan = handmade([0x3C00, bits, 0x4000, bits], dtype=np.uint16, fmt=b"e")
    without = handmade([0x3C00, 0x4000], dtype=np.uint16, fmt=b"e")
    assert quantiles(digest_of(with_nan)) == quantiles(digest_of(without))
    only_nan = handmade([bits], dtype=np.uint16, fmt=b"e")
    assert math.isnan(only_value(only_nan))


@pytest.mark.parametrize("fmt", [b"g:ignored", b"gg", b"c extra"], ids=lambda f: f.decode())
def test_only_the_first_format_character_counts(fmt):
    dtype = np.float64 if fmt.startswith(b"g") else np.int8
    col = handmade([-3, 5, 7], dtype=dtype, fmt=fmt)
    d = digest_of(col)
    assert [d.quantile(0.0), d.quantile(1.0)] == [-3.0, 7.0]


# ---- refused columns: every check, its report, its order ----

RELEASED_SCHEMA = ("arrowSchema->release != nullptr", "arrowSchema was released.")
RELEASED_ARRAY = ("arrowArray->release != nullptr", "arrowArray was released.")
SLICED = ("arrowArray->offset == 0", "Offsets are not supported during arrow conversion yet.")
EMPTY = ("arrowArray->length > 0", "Array length needs to be non-negative.")
NO_FORMAT = ("format != nullptr", "format must not be null")
UNKNOWN_FORMAT = ("type != nullptr", "format is not one of the twelve supported primitive types")
NULLS = ("arrowArray->null_count == 0", "trel kernels cannot handle nulls yet.")
BUFFERS = ("arrowArray->n_buffers == 2", "Primitive types expect two buffers as input.")
BOOLEAN = ("view != nullptr",
           "boolean columns are not supported: cast them to a numeric type first")

BOOL_DATA = dict(values=[0b101], dtype=np.uint8, fmt=b"b")

HANDMADE_FAULTS = [
    ("released-schema", dict(schema_released=True), RELEASED_SCHEMA),
    ("released-array", dict(array_released=True), RELEASED_ARRAY),
    ("offset-1", dict(offset=1), SLICED),
    ("length-0", dict(length=0), EMPTY),
    ("length-negative", dict(length=-1), EMPTY),
    ("length-most-negative", dict(length=-(2**63)), EMPTY),
    ("null-format", dict(null_format=True), NO_FORMAT),
    ("unknown-format", dict(fmt=b"z"), UNKNOWN_FORMAT),
    ("empty-format", dict(fmt=b""), UNKNOWN_FORMAT),
    ("decimal-format", dict(fmt=b"d:10,2"), UNKNOWN_FORMAT),
    ("null-count-1", dict(null_count=1), NULLS),
    ("null-count-minus-1", dict(null_count=-1), NULLS),
    ("n-buffers-3", dict(n_buffers=3), BUFFERS),
    ("n-buffers-1", dict(n_buffers=1), BUFFERS),
    ("boolean", BOOL_DATA, BOOLEAN),
    # Two faults: the earlier check is the one reported.
    ("released-schema-and-array", dict(schema_released=True, array_released=True), RELEASED_SCHEMA),
    ("released-array-and-sliced", dict(array_released=True, offset=1), RELEASED_ARRAY),
    ("sliced-and-empty", dict(offset=1, length=0), SLICED),
    ("sliced-and-negative", dict(offset=1, length=-5), SLICED),
    ("empty-and-null-format", dict(length=0, null_format=True), EMPTY),
    ("null-format-and-nulls", dict(null_format=True, null_count=1), NO_FORMAT),
    ("unknown-format-and-nulls", dict(fmt=b"u", null_count=1), UNKNOWN_FORMAT),
    ("unknown-format-and-3-buffers", dict(fmt=b"u", n_buffers=3), UNKNOWN_FORMAT),
    ("nulls-and-3-buffers", dict(null_count=1, n_buffers=3), NULLS),
    ("boolean-with-nulls", dict(BOOL_DATA, null_count=1), NULLS),
    ("boolean-with-3-buffers", dict(BOOL_DATA, n_buffers=3), BUFFERS),
    ("every-fault", dict(schema_released=True, array_released=True, offset=1, length=-1,
                         null_format=True, null_count=-1, n_buffers=0), RELEASED_SCHEMA),
]


@pytest.fixture
def holding_two():
    """A digest that already holds two buffered values, to show a refused call adds nothing."""
    d = trel.TDigest(100, 500)
    d.add(1.0)
    d.add(2.0)
    return d


@pytest.mark.parametrize("fields, check", [f[1:] for f in HANDMADE_FAULTS],
                         ids=[f[0] for f in HANDMADE_FAULTS])
def test_handmade_column_is_refused(refused, holding_two, fields, check):
    col = handmade(**fields)
    before = col.snapshot()
    refused(holding_two.add_arrow, *col.pair, condition=check[0], message=check[1])
    assert col.snapshot() == before
    assert quantiles(holding_two) == quantiles(Digest(100, 500).add_all([1.0, 2.0]))


EXPORTED_FAULTS = [
    ("sliced", pa.array([1.0, 2.0, 3.0]).slice(1), SLICED),
    ("sliced-to-empty", pa.array([1.0, 2.0]).slice(2), SLICED),
    ("empty", pa.array([], type=pa.float64()), EMPTY),
    ("one-null", pa.array([1.0, None, 3.0]), NULLS),
    ("all-null-ints", pa.array([None, None], type=pa.int32()), NULLS),
    ("strings", pa.array(["a", "b"]), UNKNOWN_FORMAT),
    ("timestamps", pa.array([1, 2], type=pa.timestamp("s")), UNKNOWN_FORMAT),
    ("null-type", pa.array([None]), UNKNOWN_FORMAT),
    ("boolean", pa.array([True, False, True]), BOOLEAN),
    ("boolean-with-null", pa.array([True, None]), NULLS),
]


@pytest.mark.parametrize("arr, check", [f[1:] for f in EXPORTED_FAULTS],
                         ids=[f[0] for f in EXPORTED_FAULTS])
def test_exported_column_is_refused(refused, holding_two, arr, check):
    with exported(arr) as col:
        before = col.snapshot()
        refused(holding_two.add_arrow, *col.pair, condition=check[0], message=check[1])
        assert col.snapshot() == before
        assert pa.Array._import_from_c(col.array, col.schema).equals(arr)
    assert quantiles(holding_two) == quantiles(Digest(100, 500).add_all([1.0, 2.0]))


def test_refused_column_writes_no_report_lines(capfd):
    col = handmade(null_count=1)
    with pytest.raises(ValueError):
        trel.TDigest(100, 500).add_arrow(*col.pair)
    assert capfd.readouterr().out == ""


def test_refused_call_leaves_the_digest_usable(refused):
    d = trel.TDigest(100, 500)
    bad = handmade(offset=1)
    refused(d.add_arrow, *bad.pair, condition=SLICED[0], message=SLICED[1])
    good = handmade([3.0, 1.0, 2.0])
    d.add_arrow(*good.pair)
    assert [d.quantile(q) for q in (0.0, 0.5, 1.0)] == [1.0, 2.0, 3.0]


def test_validity_bitmap_with_no_nulls_is_not_consulted():
    # The bitmap marks the middle value as null, but null_count says none are.
    col = handmade([1.0, 2.0, 3.0], validity=[0b101])
    d = digest_of(col)
    assert [d.quantile(q) for q in (0.0, 0.5, 1.0)] == [1.0, 2.0, 3.0]


def test_length_one_column():
    col = handmade([42.0])
    assert only_value(col) == 42.0


# ---- ingestion: equal to add, buffered, reported ----


@pytest.mark.parametrize("buffer_size", [0, 1, 7, 500, 5000], ids=lambda b: f"buffer{b}")
def test_add_arrow_equals_add_one_by_one(buffer_size):
    values = np.random.default_rng(buffer_size).normal(size=3000)
    values[::111] = np.nan
    values[5::250] = INF
    by_arrow = trel.TDigest(50, buffer_size)
    with exported(pa.array(values)) as col:
        by_arrow.add_arrow(*col.pair)
    one_by_one = trel.TDigest(50, buffer_size)
    for x in values.tolist():
        one_by_one.add(x)
    assert quantiles(by_arrow) == quantiles(one_by_one)


def test_column_within_the_buffer_stays_buffered():
    rng = np.random.default_rng(3)
    column = rng.normal(size=60).round(3).tolist()
    more = rng.normal(size=40).round(3).tolist()
    d = trel.TDigest(10, 100)
    with exported(pa.array(column)) as col:
        d.add_arrow(*col.pair)
    for x in more:
        d.add(x)
    # All 100 values meet in the one pass that the first query runs ...
    assert quantiles(d) == quantiles(Digest(10, 100).add_all(column + more))
    # ... which differs from a pass after the column and another after the rest.
    two_passes = Digest(10, 100).add_all(column)
    two_passes.merge_input()
    assert quantiles(d) != quantiles(two_passes.add_all(more))


@pytest.mark.parametrize("n", [1, 1000], ids=lambda n: f"{n}-values")
def test_add_arrow_reports_time_and_count(capfd, n):
    d = trel.TDigest(100, 500)
    capfd.readouterr()
    with exported(pa.array(np.arange(n, dtype=np.float64))) as col:
        d.add_arrow(*col.pair)
    captured = capfd.readouterr()
    lines = captured.out.split("\n")
    assert len(lines) == 3 and lines[2] == ""  # two lines, each ended
    first, second = lines[:2]
    seconds = re.fullmatch(r"add_arrow took ([0-9.e+-]+) s", first)
    assert seconds and float(seconds.group(1)) >= 0.0
    assert second == f"{n} values"
    assert captured.err == ""
