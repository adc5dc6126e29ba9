"""Inputs as SQL engines and query frames hand them over: decimal columns (Spark,
DuckDB and Polars DECIMAL) read as doubles, and lazy frames and datasets, which hold
a query and no data, refused with the call that runs them."""

from decimal import Decimal

import duckdb
import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.dataset as ds
import pytest

import trel

FRACTIONS = np.linspace(0.0, 1.0, 101)
TEXTS = ["1.50", None, "-2.25", "12345.67", "0.01", "-0.99", "7.00"] * 40
DECIMALS = [None if t is None else Decimal(t) for t in TEXTS]
AS_FLOATS = np.array([float(d) for d in DECIMALS if d is not None])


def floats_digest(values, weights=None):
    d = trel.TDigest(50, 64)
    d.update(np.asarray(values, dtype=np.float64), weights)
    return d


def same(a, b):
    assert a.quantiles(FRACTIONS).tobytes() == b.quantiles(FRACTIONS).tobytes()
    assert (a.count(), a.min(), a.max()) == (b.count(), b.min(), b.max())


# Each produces the decimal values of DECIMALS (nulls included) as its library does.
DECIMAL_COLUMNS = {
    "pyarrow-decimal128": lambda: pa.array(DECIMALS, pa.decimal128(10, 2)),
    "pyarrow-decimal256": lambda: pa.array(DECIMALS, pa.decimal256(40, 2)),
    "pyarrow-decimal64": lambda: pa.array(DECIMALS, pa.decimal64(12, 3)),
    "pyarrow-decimal32": lambda: pa.array(DECIMALS, pa.decimal32(9, 2)),
    "pyarrow-sliced": lambda: pa.array([Decimal("99.5")] * 3 + DECIMALS, pa.decimal128(10, 2))[3:],
    "pyarrow-sliced-batch": lambda: pa.record_batch(
        [pa.array([Decimal("99.5")] * 3 + DECIMALS, pa.decimal128(10, 2))], names=["d"]).slice(3),
    "pyarrow-chunked": lambda: pa.chunked_array([pa.array(DECIMALS[:100], pa.decimal128(10, 2)),
                                                 pa.array(DECIMALS[100:], pa.decimal128(10, 2))]),
    "pyarrow-stream": lambda: pa.RecordBatchReader.from_batches(
        pa.schema([("d", pa.decimal128(10, 2))]),
        [pa.record_batch([pa.array(DECIMALS[i:i + 50], pa.decimal128(10, 2))], names=["d"])
         for i in range(0, len(DECIMALS), 50)]),
    "polars": lambda: pl.Series(DECIMALS, dtype=pl.Decimal(10, 2)),
    "duckdb": lambda: duckdb.sql(
        "select unnest(?::decimal(18, 3)[]) d", params=[[None if t is None else t for t in TEXTS]]),
}


@pytest.mark.parametrize("name", DECIMAL_COLUMNS, ids=str)
def test_decimal_column_reads_as_the_nearest_doubles(name):
    d = trel.TDigest(50, 64)
    d.update(DECIMAL_COLUMNS[name]())
    same(d, floats_digest(AS_FLOATS))


def test_decimals_as_weights_in_tables_and_as_grouped_values():
    weights = pa.array([Decimal(i % 7) / 4 for i in range(len(AS_FLOATS))], pa.decimal128(8, 2))
    d = trel.TDigest(50, 64)
    d.update(AS_FLOATS, weights)
    same(d, floats_digest(AS_FLOATS, np.array([(i % 7) / 4 for i in range(len(AS_FLOATS))])))

    nt = trel.NTDigest(2, 50, 64)
    nt.update(pa.table({"a": pa.array(DECIMALS, pa.decimal128(10, 2)),
                        "b": pa.array(DECIMALS, pa.decimal256(50, 2))}))
    for i in range(2):
        same(nt.digest(i), floats_digest(AS_FLOATS))

    g = trel.GroupedTDigest(50, 64)
    g.update(pa.array(["k"] * len(DECIMALS)), pa.array(DECIMALS, pa.decimal128(10, 2)))
    same(g.digest("k"), floats_digest(AS_FLOATS))


@pytest.mark.parametrize("text, type_", [
    ("1" + "0" * 60, pa.decimal256(70, 0)),
    ("-" + "9" * 38, pa.decimal128(38, 0)),
    ("0." + "0" * 30 + "123", pa.decimal128(38, 36)),
    ("-1" + "2" * 30 + ".5", pa.decimal256(60, 1)),
], ids=["1e60", "largest-decimal128", "scale-36", "negative-decimal256"])
def test_decimals_beyond_doubles_exact_range_round_to_within_an_ulp(text, type_):
    d = trel.TDigest(50, 64)
    d.update(pa.array([Decimal(text)], type_))
    assert d.min() == pytest.approx(float(Decimal(text)), rel=2**-51)


def test_decimal_keys_are_still_refused_by_the_grouped_digest():
    with pytest.raises(TypeError, match=r"decimal128\(10, 2\)"):
        trel.GroupedTDigest(50, 64).update(pa.array(DECIMALS, pa.decimal128(10, 2)), np.ones(len(DECIMALS)))


# ---- lazy inputs ---------------------------------------------------------------------------

LAZY = {
    "polars-lazyframe": (lambda: pl.LazyFrame({"a": [1.0, 2.0]}), r"LazyFrame.*frame\.collect\(\)"),
    "pyarrow-dataset": (lambda: ds.dataset(pa.table({"a": [1.0, 2.0]})), r"Dataset.*dataset\.to_table\(\)"),
    "pyarrow-scanner": (lambda: ds.dataset(pa.table({"a": [1.0, 2.0]})).scanner(),
                        r"Scanner.*scanner\.to_table\(\)"),
}

COLUMN_METHODS = {
    "TDigest.update": lambda lazy: trel.TDigest(50, 64).update(lazy),
    "TDigest.update-weights": lambda lazy: trel.TDigest(50, 64).update(np.ones(2), lazy),
    "TDigest.from_blobs": lambda lazy: trel.TDigest.from_blobs(lazy),
    "NTDigest.update": lambda lazy: trel.NTDigest(1, 50, 64).update(lazy),
    "GroupedTDigest.update-keys": lambda lazy: trel.GroupedTDigest(50, 64).update(lazy, np.ones(2)),
    "GroupedTDigest.update-values": lambda lazy: trel.GroupedTDigest(50, 64).update(
        np.arange(2), lazy),
    "GroupedTDigest.from_blobs": lambda lazy: trel.GroupedTDigest.from_blobs(lazy),
    "GroupedTDigest.from_key_blobs": lambda lazy: trel.GroupedTDigest.from_key_blobs(lazy, [None, None]),
    "CEP.match": lambda lazy: trel.CEP([1]).match(lazy, [np.array([0], np.uint64)] * 2),
}


@pytest.mark.parametrize("method", COLUMN_METHODS, ids=str)
@pytest.mark.parametrize("lazy", LAZY, ids=str)
def test_lazy_inputs_are_refused_with_the_call_that_collects_them(lazy, method):
    make, message = LAZY[lazy]
    with pytest.raises(TypeError, match=message):
        COLUMN_METHODS[method](make())
