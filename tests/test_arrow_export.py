"""trel's own Arrow exports (ArrowColumn, ArrowTable): pyarrow, Polars and DuckDB read
back exactly the values, nulls included; every export is independent of the others
and of the object; every structure handed out is released once, taken or not; a
table's stream yields one batch, then the end; trel's own importer reads them."""

import ctypes
import gc

import duckdb
import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import trel
from arrow_c import ArrowArray, ArrowArrayStream, ArrowSchema

# (format, values, the pyarrow type of the same values); dates and timestamps as ticks.
FORMATS = {
    "int8": ("c", [-128, None, 127], pa.int8()),
    "uint8": ("C", [0, 255, None], pa.uint8()),
    "int16": ("s", [-(2**15), None, 7], pa.int16()),
    "uint16": ("S", [2**16 - 1, None], pa.uint16()),
    "int32": ("i", [None, -(2**31), 2**31 - 1], pa.int32()),
    "uint32": ("I", [2**32 - 1, 0, None], pa.uint32()),
    "int64": ("l", [1, None, -(2**63)], pa.int64()),
    "uint64": ("L", [2**64 - 1, None, 0], pa.uint64()),
    "float32": ("f", [1.5, None, -0.25], pa.float32()),
    "float64": ("g", [0.5, None, float("inf"), -1e300], pa.float64()),
    # Nine values: the validity and value bitmaps cross a byte boundary.
    "bool": ("b", [True, None, False, True, True, False, None, False, True], pa.bool_()),
    "large_string": ("U", ["a", None, "", "héllo ✓"], pa.large_string()),
    "large_binary": ("Z", [b"\x00\xff", None, b""], pa.large_binary()),
    "date32": ("tdD", [0, None, 19_000], pa.date32()),
    "date64": ("tdm", [86_400_000, None], pa.date64()),
    "timestamp_zoned": ("tsu:Europe/Paris", [0, None, 1_700_000_000_000_000], pa.timestamp("us", "Europe/Paris")),
    "timestamp_naive": ("tsn:", [None, -1, 5], pa.timestamp("ns")),
    "timestamp_s_utc": ("tss:UTC", [1, 2], pa.timestamp("s", "UTC")),
}
ZERO_LENGTH = {f"{name}_empty": (FORMATS[name][0], [], FORMATS[name][2])
               for name in ("int64", "bool", "large_string", "timestamp_zoned")}
COLUMNS = {**FORMATS, **ZERO_LENGTH}


def table_of(columns: dict):
    """The same columns as a trel table and as a pyarrow table."""
    ours = trel._export_test_table([(name, fmt, values) for name, (fmt, values, _) in columns.items()])
    theirs = pa.table({name: pa.array(values, type=t) for name, (_, values, t) in columns.items()})
    return ours, theirs


def three_rows(column):
    fmt, values, t = column
    return fmt, (values * 3)[:3], t


# Every format, three rows each; and the same columns with no rows.
TABLES = {
    "every_format": {name: three_rows(column) for name, column in FORMATS.items()},
    "zero_rows": {name: (fmt, [], t) for name, (fmt, _, t) in FORMATS.items()},
}


@pytest.fixture
def no_leak():
    """Fails the test if any structure trel handed out is still unreleased at its end."""
    before = trel._live_exports()
    yield
    gc.collect()
    assert trel._live_exports() == before


# ---- consumers read back exactly the values ----

@pytest.mark.parametrize("fmt, values, arrow_type", COLUMNS.values(), ids=COLUMNS.keys())
def test_pyarrow_and_polars_read_a_column(no_leak, fmt, values, arrow_type):
    column = trel._export_test_column(fmt, values, "x")
    expected = pa.array(values, type=arrow_type)
    got = pa.array(column)
    assert got.type == arrow_type and got.equals(expected)
    series, reference = pl.Series(column), pl.Series(expected)
    assert series.name == "x"
    assert series.dtype == reference.dtype and series.to_list() == reference.to_list()


READERS = {
    "pyarrow": lambda t: (pa.table(t).schema, pa.table(t).to_pylist()),
    "polars": lambda t: (pl.DataFrame(t).schema, pl.DataFrame(t).rows()),
    # DuckDB finds `t` among the caller's local variables.
    "duckdb": lambda t: (duckdb.sql("SELECT * FROM t").types, duckdb.sql("SELECT * FROM t").fetchall()),
}


@pytest.mark.parametrize("columns", TABLES.values(), ids=TABLES.keys())
@pytest.mark.parametrize("read", READERS.values(), ids=READERS.keys())
def test_consumers_read_a_table_as_they_read_pyarrow(no_leak, read, columns):
    ours, theirs = table_of(columns)
    assert read(ours) == read(theirs)


# ---- ownership ----

def test_exports_are_independent_and_outlive_the_object(no_leak):
    column = trel._export_test_column("U", ["left", None, "right"])
    first, second = pa.array(column), pa.array(column)
    del column
    gc.collect()
    assert first.equals(second)
    del first
    assert second.to_pylist() == ["left", None, "right"]


CAPSULES = {
    "column_schema": lambda c, t: c.__arrow_c_schema__(),
    "column_array": lambda c, t: c.__arrow_c_array__(),
    "table_schema": lambda c, t: t.__arrow_c_schema__(),
    "table_stream": lambda c, t: t.__arrow_c_stream__(),
    "read_by_pyarrow": lambda c, t: (pa.array(c), pa.table(t)),
    "read_by_polars": lambda c, t: (pl.Series(c), pl.DataFrame(t)),
}


@pytest.mark.parametrize("take", CAPSULES.values(), ids=CAPSULES.keys())
def test_every_structure_is_released_whether_consumed_or_not(no_leak, take):
    column = trel._export_test_column("g", [1.0, None, 2.0])
    table, _ = table_of(TABLES["every_format"])
    before = trel._live_exports()
    held = take(column, table)
    assert trel._live_exports() > before
    del held  # no_leak checks that this released everything


# ---- the stream ----

STREAMED = {"three_rows": TABLES["every_format"], "zero_rows": TABLES["zero_rows"], "no_columns": {}}


@pytest.mark.parametrize("columns", STREAMED.values(), ids=STREAMED.keys())
def test_a_stream_yields_one_batch_then_ends(no_leak, columns):
    table, theirs = table_of(columns)
    capsule = table.__arrow_c_stream__()
    stream = ArrowArrayStream.from_address(
        ctypes.pythonapi.PyCapsule_GetPointer(capsule, b"arrow_array_stream"))
    me = ctypes.pointer(stream)

    schema = ArrowSchema()
    assert stream.get_schema(me, ctypes.pointer(schema)) == 0
    assert schema.format == b"+s" and schema.n_children == len(columns)
    batches = []
    for _ in range(3):
        batch = ArrowArray()
        assert stream.get_next(me, ctypes.pointer(batch)) == 0
        batches.append(batch)
    assert [bool(b.release) for b in batches] == [True, False, False]
    assert batches[0].length == theirs.num_rows and batches[0].n_children == len(columns)
    assert stream.get_last_error(me) is None  # no call failed

    # pyarrow takes the batch and its schema: it reads the one batch we were given.
    batch = pa.RecordBatch._import_from_c(ctypes.addressof(batches[0]), ctypes.addressof(schema))
    assert batch.schema == theirs.schema and batch.to_pylist() == theirs.to_pylist()
    del batch, capsule  # the capsule releases the stream, which is not taken


# ---- trel reads its own exports ----

def test_trel_reads_its_own_exports(no_leak):
    values = [3.0, None, 1.0, 2.0, 10.0]
    numbers = np.array([v for v in values if v is not None])
    digest = trel.TDigest(100, 500)
    digest.update(trel._export_test_column("g", values))
    expected = trel.TDigest(100, 500)
    expected.update(numbers)
    assert digest.quantiles([0.0, 0.5, 1.0]).tolist() == expected.quantiles([0.0, 0.5, 1.0]).tolist()

    digests = trel.NTDigest(2, 100, 500)
    digests.update(trel._export_test_table([("a", "g", values), ("b", "l", [1, 2, None, 4, 5])]))
    assert [digests.digest(i).count() for i in range(2)] == [4.0, 4.0]


# ---- the objects ----

def test_lengths_names_and_reprs():
    column = trel._export_test_column("l", [1, None, 3])
    assert len(column) == 3 and repr(column) == "ArrowColumn(type=int64, length=3)"
    table = trel._export_test_table([("k", "U", ["a", "b"]), ("t", "tsu:UTC", [0, 1])])
    assert len(table) == 2 and table.column_names == ["k", "t"]
    assert repr(table) == "ArrowTable(rows=2, columns=[k: large_string, t: timestamp[us, tz=UTC]])"


REFUSED = {
    "unknown_format": ("does not export", lambda: trel._export_test_column("+s", [])),
    "unequal_lengths": ("in a table of 2 rows",
                        lambda: trel._export_test_table([("a", "l", [1, 2]), ("b", "l", [1])])),
}


@pytest.mark.parametrize("message, make", REFUSED.values(), ids=REFUSED.keys())
def test_malformed_columns_are_refused(no_leak, message, make):
    with pytest.raises(ValueError, match=message):
        make()
