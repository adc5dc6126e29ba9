"""Refusals name what they refuse: the column's type in words with its format code,
and in NTDigest.update the column's index and name, for columns as pyarrow,
Polars, DuckDB and pandas produce them."""

import datetime
import decimal
import re

import duckdb
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import pandas_versions
import trel

# (make the refused column, its type in words, its format code)
REFUSED = {
    "pyarrow-string": (lambda: pa.array(["x"]), "string", "u"),
    "pyarrow-large-string": (lambda: pa.array(["x"], pa.large_string()), "large_string", "U"),
    "pyarrow-date32": (lambda: pa.array([1], pa.date32()), "date32", "tdD"),
    "pyarrow-duration": (lambda: pa.array([1], pa.duration("ms")), "duration[ms]", "tDm"),
    "pyarrow-timestamp-tz": (lambda: pa.array([1], pa.timestamp("us", tz="UTC")),
                             "timestamp[us, tz=UTC]", "tsu:UTC"),
    "pyarrow-bool": (lambda: pa.array([True]), "bool", "b"),
    "pyarrow-dictionary": (lambda: pa.array(["x"]).dictionary_encode(),
                           "dictionary<values=string, indices=int32>", "i"),
    "pyarrow-list": (lambda: pa.array([[1.0]]), "list<item: double>", "+l"),
    "pyarrow-struct": (lambda: pa.array([{"a": 1, "b": "x"}]), "struct<a: int64, b: string>",
                       "+s"),
    "polars-string": (lambda: pl.Series(["x"]), "string_view", "vu"),
    "polars-categorical": (lambda: pl.Series(["x"], dtype=pl.Categorical),
                           "dictionary<values=string_view, indices=uint32>", "I"),
    "polars-date": (lambda: pl.Series([datetime.date(2024, 1, 1)]), "date32", "tdD"),
    "duckdb-varchar": (lambda: duckdb.sql("select 'x' c"), "string", "u"),
    "duckdb-interval": (lambda: duckdb.sql("select interval 1 day c"), "month_day_nano_interval",
                        "tin"),
    "pandas-string": (lambda: pa.array(pd.Series(["x"])), pandas_versions.STRING,
                      pandas_versions.STRING_CODE),
    "pandas-categorical": (lambda: pa.array(pd.Series(["x"], dtype="category")),
                           f"dictionary<values={pandas_versions.STRING}, indices=int8>", "c"),
    "numpy-datetime64": (lambda: np.array(["2024-01-01"], dtype="datetime64[ms]"),
                         "datetime64[ms]", "<M8[ms]"),
    "numpy-timedelta64": (lambda: np.array([1], dtype="timedelta64[s]"), "timedelta64[s]",
                          "<m8[s]"),
}


def words(type_words, code):
    return re.escape(f"column type {type_words} (format \"{code}\")")


@pytest.mark.parametrize("make, type_words, code", REFUSED.values(), ids=REFUSED.keys())
def test_tdigest_names_the_refused_type(make, type_words, code):
    data = make()
    if isinstance(data, pa.StructArray):  # a table to TDigest.update: one level down
        data = pa.table({"s": data})
    with pytest.raises(TypeError, match=words(type_words, code)):
        trel.TDigest(100, 500).update(data)


def _table_with(make, name):
    """A two-column table of the producer whose second column is refused, and the
    label the refusal names it by. A NumPy array has no name: it goes in a sequence."""
    refused = make()
    label = f'column 1 ("{name}"): '
    if isinstance(refused, duckdb.DuckDBPyRelation):
        return duckdb.sql(f"select 1.0::double ok, c as {name} from refused"), label
    if isinstance(refused, pl.Series):
        return pl.DataFrame({"ok": [1.0], name: refused}), label
    if isinstance(refused, np.ndarray):
        return [np.ones(1), refused], "column 1: "
    return pa.table({"ok": [1.0], name: refused}), label


@pytest.mark.parametrize("make, type_words, code", REFUSED.values(), ids=REFUSED.keys())
def test_ntdigest_names_the_refused_column_and_its_type(make, type_words, code):
    nt = trel.NTDigest(2, 100, 500)
    data, label = _table_with(make, "price")
    with pytest.raises(TypeError, match=re.escape(label) + words(type_words, code)):
        nt.update(data)
    assert np.isnan(nt.quantile(0, 0.5))


REFUSAL_HINTS = {
    "bool": (pa.array([True]), "cast it to a number type"),
    "arrow-timestamp": (pa.array([1], pa.timestamp("ns")), "cast it to int64"),
    "numpy-datetime64": (np.array([1], dtype="datetime64[s]"), "cast it to int64"),
    "pandas-datetime": pytest.param(pd.Series(pd.to_datetime(["2024-01-01"])), "cast it to int64",
                                    marks=pandas_versions.needs_series_stream),
    "string": (pa.array(["x"]), "expected a numeric column"),
}


@pytest.mark.parametrize("data, hint", REFUSAL_HINTS.values(), ids=REFUSAL_HINTS.keys())
def test_refusal_says_what_to_do(data, hint):
    with pytest.raises(TypeError, match=hint):
        trel.TDigest(100, 500).update(data)


def test_sequence_column_is_named_by_its_position_and_name():
    nt = trel.NTDigest(3, 100, 500)
    with pytest.raises(TypeError, match=re.escape('column 2 ("flag"): column type bool')):
        nt.update([np.ones(2), pa.array([1, 2]), pl.Series("flag", [True, False])])


@pytest.mark.parametrize("what, call", [
    ("timestamps", lambda c, bad: c.match(bad, [np.array([0]), np.array([0])])),
    ("positions", lambda c, bad: c.match(np.array([1], dtype=np.uint64), [np.array([0]), bad])),
], ids=["timestamps", "positions"])
def test_match_names_the_refused_type(what, call):
    with pytest.raises(TypeError, match=re.escape(f"{what} must be an integer or timestamp "
                                                  "column, got decimal128(10, 2)")):
        call(trel.CEP([1]), pa.array([decimal.Decimal("1.50")], pa.decimal128(10, 2)))
