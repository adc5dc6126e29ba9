"""Columns handed over as Python objects: the Arrow PyCapsule interface (arrays and
streams), NumPy arrays, and the lock-free update paths of both digest classes."""

import sys
import threading

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import pandas_versions
import trel
from arrow_c import ArrayOnly, CountingStream, StreamOnly, capsule, ArrowSchema

FRACTIONS = np.linspace(0.0, 1.0, 257)
DELTA, BUFFER = 50, 64  # a small buffer so every input crosses many passes


def digest_of(values) -> np.ndarray:
    """Quantiles of a digest fed the non-null values one by one with add."""
    td = trel.TDigest(DELTA, BUFFER)
    for x in values:
        if x is not None:
            td.add(float(x))
    return td.quantiles(FRACTIONS)


def updated(data) -> np.ndarray:
    td = trel.TDigest(DELTA, BUFFER)
    td.update(data)
    return td.quantiles(FRACTIONS)


RNG = np.random.default_rng(11)
BASE = RNG.normal(size=3000) * 1000
WITH_NAN = np.where(RNG.uniform(size=3000) < 0.05, np.nan, BASE)
NULL_MASK = np.arange(3000) % 7 == 3
NULLS = [None if null else float(x) for null, x in zip(NULL_MASK, BASE)]


def values_of(dtype) -> np.ndarray:
    if dtype.kind == "f":
        return BASE.astype(dtype)
    info = np.iinfo(dtype)
    return np.random.default_rng(5).integers(info.min, info.max, size=3000, dtype=dtype,
                                             endpoint=True)


def with_nulls(dtype) -> pa.Array:
    return pa.array(values_of(dtype), mask=NULL_MASK)


REGIMES = {
    "plain": lambda t: pa.array(values_of(t)),
    "sliced": lambda t: pa.array(values_of(t))[17:2900],
    "nulls": with_nulls,
    "sliced-nulls": lambda t: with_nulls(t)[5:2999],
    "chunked-empty-chunk": lambda t: pa.chunked_array(
        [pa.array(values_of(t)[:100]), pa.array([], type=pa.from_numpy_dtype(t)),
         with_nulls(t)[101:]]),
    "empty": lambda t: pa.array([], type=pa.from_numpy_dtype(t)),
}
DTYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
          "float16", "float32", "float64"]


def expected_values(data):
    return data.to_pylist()


@pytest.mark.parametrize("regime", list(REGIMES))
@pytest.mark.parametrize("dtype", DTYPES)
def test_pyarrow_input_equals_add_of_non_null_values(regime, dtype):
    data = REGIMES[regime](np.dtype(dtype))
    expected = digest_of(expected_values(data))
    np.testing.assert_array_equal(updated(data), expected)


@pytest.mark.parametrize("regime", ["plain", "sliced", "nulls", "chunked-empty-chunk"])
@pytest.mark.parametrize("wrap", [ArrayOnly, StreamOnly], ids=["array-only", "stream-only"])
def test_protocol_alone_without_pyarrow_types(regime, wrap):
    data = REGIMES[regime](np.dtype(np.float64))
    if wrap is ArrayOnly and isinstance(data, pa.ChunkedArray):
        data = data.combine_chunks()
    if wrap is StreamOnly and isinstance(data, pa.Array):
        data = pa.chunked_array([data])
    np.testing.assert_array_equal(updated(wrap(data)), digest_of(expected_values(data)))


NUMPY_INPUTS = {
    "contiguous": lambda: BASE.copy(),
    "strided": lambda: np.repeat(BASE, 3)[1::3],
    "reversed": lambda: BASE[::-1],
    "float32": lambda: BASE.astype(np.float32),
    "float16": lambda: BASE.astype(np.float16),
    "int16": lambda: BASE.astype(np.int16),
    "uint64-strided": lambda: np.abs(BASE).astype(np.uint64)[::2],
    "column-of-2d": lambda: np.stack([BASE, -BASE], axis=1)[:, 1],
    "nan": lambda: WITH_NAN,
    "empty": lambda: np.array([], dtype=np.float64),
}


@pytest.mark.parametrize("make", NUMPY_INPUTS.values(), ids=NUMPY_INPUTS.keys())
def test_numpy_input_read_in_place(make):
    values = make()
    np.testing.assert_array_equal(updated(values), digest_of(values.tolist()))


def _chunks(sizes, values, nulls_every=0):
    """Consecutive chunks of `values` of the given sizes, every `nulls_every`-th a null."""
    out, start = [], 0
    for n in sizes:
        part = values[start:start + n]
        mask = None if not nulls_every else (np.arange(start, start + len(part)) % nulls_every == 1)
        out.append(pa.array(part, mask=mask))
        start += n
    return out


_B = BUFFER
CHUNKINGS = {
    # The buffer fills exactly at a chunk's end: it is merged only when the next value comes.
    "full-at-chunk-end": lambda: _chunks([_B, 2 * _B, _B - 1, 1, 3], BASE),
    "full-then-only-nan-and-null": lambda: [pa.array(BASE[:_B]), pa.array([np.nan, np.nan]),
                                            pa.array([None, 1.0, None], type=pa.float64()),
                                            pa.array(BASE[_B:3 * _B])],
    "nan-straddling-the-boundary": lambda: [pa.array(BASE[:_B - 2]),
                                            pa.array([np.nan, 1.5, np.nan, np.nan, 2.5,
                                                      np.nan, 3.5]),
                                            pa.array(BASE[_B:2 * _B + 1])],
    "one-value-chunks": lambda: _chunks([1] * (3 * _B + 5), WITH_NAN),
    "many-sizes-nan": lambda: _chunks(RNG.integers(0, 3 * _B, size=40), WITH_NAN),
    "many-sizes-nan-nulls": lambda: _chunks(RNG.integers(0, 3 * _B, size=40), WITH_NAN, 5),
    "many-sizes-float32": lambda: _chunks(RNG.integers(0, 3 * _B, size=40),
                                          WITH_NAN.astype(np.float32), 9),
    "many-sizes-int16": lambda: _chunks(RNG.integers(0, 3 * _B, size=40),
                                        BASE.astype(np.int16), 4),
}


@pytest.mark.parametrize("weighted_first", [False, True], ids=["plain", "after-weighted"])
@pytest.mark.parametrize("make", CHUNKINGS.values(), ids=CHUNKINGS.keys())
def test_chunks_run_the_passes_of_add(make, weighted_first):
    """After every chunk, update leaves the same centroids and buffer as add of each
    value (repr shows both without a pass), and the same bytes at the end."""
    chunks = make()
    one, bulk = trel.TDigest(DELTA, BUFFER), trel.TDigest(DELTA, BUFFER)
    if weighted_first:
        for td in (one, bulk):
            td.update(BASE[:_B // 2 + 3], np.linspace(0.5, 2.0, _B // 2 + 3))
    for chunk in chunks:
        for x in chunk.to_pylist():
            if x is not None:
                one.add(float(x))
        bulk.update(chunk)
        assert repr(bulk) == repr(one)
    assert bulk.to_bytes() == one.to_bytes()
    whole = trel.TDigest(DELTA, BUFFER)
    if weighted_first:
        whole.update(BASE[:_B // 2 + 3], np.linspace(0.5, 2.0, _B // 2 + 3))
    whole.update(pa.chunked_array(chunks, type=chunks[0].type))
    assert whole.to_bytes() == one.to_bytes()


def test_polars_series_and_nan_are_skipped():
    series = pl.Series("x", NULLS)
    np.testing.assert_array_equal(updated(series), digest_of(NULLS))
    np.testing.assert_array_equal(updated(pa.array(WITH_NAN)), digest_of(WITH_NAN.tolist()))


PANDAS_COLUMNS = {
    "series-stream": pandas_versions.exported,  # pandas' own __arrow_c_stream__
    "series-pa-array": lambda s: pa.array(s),
    "series-numpy-masked": lambda s: np.ma.masked_invalid(s.to_numpy()),
}


@pytest.mark.parametrize("convert", PANDAS_COLUMNS.values(), ids=PANDAS_COLUMNS.keys())
def test_pandas_series_as_it_comes(convert):
    import pandas as pd

    series = pd.Series(NULLS, dtype="float64")  # None becomes NaN: skipped either way
    np.testing.assert_array_equal(updated(convert(series)), digest_of(NULLS))


def test_update_writes_nothing(capfd):
    updated(pa.array(BASE))
    assert capfd.readouterr() == ("", "")


class NotArrow:
    pass


BAD_INPUTS = {
    "plain-object": (NotArrow(), TypeError),
    "list": ([1.0, 2.0], TypeError),
    "str": ("1.0", TypeError),
    "strings": (pa.array(["a", "b"]), TypeError),
    "booleans": (pa.array([True, False]), TypeError),
    "timestamps": (pa.array(np.array([1, 2], dtype="datetime64[ns]")), TypeError),
    "dictionary": (pa.array([1.0, 2.0, 1.0]).dictionary_encode(), TypeError),
    "numpy-bool": (np.array([True, False]), TypeError),
    "numpy-complex": (np.array([1 + 2j]), TypeError),
    "numpy-big-endian": (np.arange(3, dtype=">f8"), TypeError),
    "numpy-2d": (np.zeros((2, 2)), ValueError),
    "table": (pa.table({"a": [1.0], "b": [2.0]}), TypeError),
}


@pytest.mark.parametrize("data, error", BAD_INPUTS.values(), ids=BAD_INPUTS.keys())
def test_bad_input_raises_and_changes_nothing(data, error):
    td = trel.TDigest(DELTA, BUFFER)
    td.add(5.0)
    with pytest.raises(error):
        td.update(data)
    assert td.quantiles([0.0, 0.5, 1.0]).tolist() == [5.0, 5.0, 5.0]


def test_wrong_capsule_name_is_refused():
    schema = ArrowSchema()

    class Mislabelled:
        def __arrow_c_stream__(self, requested_schema=None):
            return capsule(schema, b"arrow_schema")

    with pytest.raises(TypeError, match="arrow_array_stream"):
        trel.TDigest(DELTA, BUFFER).update(Mislabelled())


def test_stream_failing_midway_raises_its_error_and_adds_nothing():
    stream = CountingStream([pa.array([1.0, 2.0]), pa.array([3.0])], error=b"disk on fire")
    td = trel.TDigest(DELTA, BUFFER)
    with pytest.raises(RuntimeError, match="disk on fire"):
        td.update(stream)
    assert stream.releases == 1
    assert np.isnan(td.quantile(0.5))


def test_stream_is_released_once_after_success():
    stream = CountingStream([pa.array([1.0, 2.0]), pa.array([], type=pa.float64()), pa.array([3.0])])
    np.testing.assert_array_equal(updated(stream), digest_of([1.0, 2.0, 3.0]))
    assert stream.releases == 1


def test_capsules_are_consumed():
    # A producer handing out the same capsule twice: the second use finds it consumed.
    pair = pa.array([1.0, 2.0]).__arrow_c_array__()

    class Reused:
        def __arrow_c_array__(self, requested_schema=None):
            return pair

    td = trel.TDigest(DELTA, BUFFER)
    td.update(Reused())
    with pytest.raises(ValueError, match="consumed"):
        td.update(Reused())
    assert td.quantiles([0.0, 1.0]).tolist() == [1.0, 2.0]


QUANTILE_INPUTS = {
    "list": [0.0, 0.25, 0.5, 1.0],
    "tuple": (0.1, 0.9),
    "numpy": np.linspace(0, 1, 11),
    "numpy-float32": np.array([0.5], dtype=np.float32),
    "outside-and-nan": [-0.1, 1.1, float("nan")],
    "empty": [],
}


@pytest.mark.parametrize("qs", QUANTILE_INPUTS.values(), ids=QUANTILE_INPUTS.keys())
def test_quantiles_match_quantile(qs):
    td = trel.TDigest(DELTA, BUFFER)
    td.update(BASE)
    got = td.quantiles(qs)
    assert got.dtype == np.float64 and got.shape == (len(qs),)
    expected = [td.quantile(float(q)) for q in qs]
    np.testing.assert_array_equal(got, np.array(expected, dtype=np.float64))


def test_quantiles_of_new_digest_are_nan():
    assert np.isnan(trel.TDigest(DELTA, BUFFER).quantiles([0.0, 0.5, 1.0])).all()


# ---- NTDigest.update ----

def columns_of_mixed_types():
    return {
        "f64": BASE,
        "i32": BASE.astype(np.int32),
        "f32-nulls": pa.array(NULLS, type=pa.float32()),
        "u8": np.abs(BASE).astype(np.uint8),
    }


def reference_digests(cols) -> list:
    out = []
    for data in cols.values():
        td = trel.TDigest(DELTA, BUFFER)
        td.update(data)
        out.append(td.quantiles(FRACTIONS))
    return out


TABLE_INPUTS = {
    "table": lambda c: pa.table(c),
    "chunked-table": lambda c: pa.concat_tables([pa.table(c).slice(0, 1000),
                                                 pa.table(c).slice(1000, 0),
                                                 pa.table(c).slice(1000)]),
    "record-batch": lambda c: pa.table(c).combine_chunks().to_batches()[0],
    "stream-only": lambda c: StreamOnly(pa.table(c)),
    "polars-frame": lambda c: pl.from_arrow(pa.table(c)),
    "sequence": lambda c: list(c.values()),
}


@pytest.mark.parametrize("make", TABLE_INPUTS.values(), ids=TABLE_INPUTS.keys())
def test_ntdigest_update_equals_separate_digests(make):
    cols = columns_of_mixed_types()
    nt = trel.NTDigest(len(cols), DELTA, BUFFER)
    nt.update(make(cols))
    expected = reference_digests(cols)
    for i, exp in enumerate(expected):
        np.testing.assert_array_equal([nt.quantile(i, q) for q in FRACTIONS], exp)


@pytest.mark.parametrize("wrap", [lambda b: b, ArrayOnly], ids=["record-batch", "array-only"])
def test_ntdigest_update_of_sliced_struct_reads_from_its_offset(wrap):
    batch = pa.table(columns_of_mixed_types()).combine_chunks().to_batches()[0].slice(10, 2900)
    nt = trel.NTDigest(batch.num_columns, DELTA, BUFFER)
    nt.update(wrap(batch))
    for i, column in enumerate(batch.columns):
        np.testing.assert_array_equal([nt.quantile(i, q) for q in FRACTIONS], updated(column))


@pytest.mark.parametrize(
    "data, error",
    [(pa.table({"a": [1.0]}), ValueError),
     ([BASE, BASE, pa.array(["x"])], TypeError),
     ([BASE, pa.table({"a": [1.0], "b": [2.0]}), BASE], TypeError),
     ([BASE, NotArrow(), BASE], TypeError),
     (pa.table({"a": [1.0], "b": [True], "c": [2.0]}), TypeError)],
    ids=["too-few-columns", "strings-third", "table-inside-sequence", "not-arrow-second",
         "booleans-second"],
)
def test_ntdigest_update_is_all_or_nothing(data, error):
    nt = trel.NTDigest(3, DELTA, BUFFER)
    with pytest.raises(error):
        nt.update(data)
    assert all(np.isnan(nt.quantile(i, 0.5)) for i in range(3))


# ---- the interpreter lock is released ----

def test_threads_feeding_their_own_digests_match_sequential_calls():
    data = [np.random.default_rng(s).normal(size=200_000) for s in range(4)]
    expected = []
    for values in data:
        td = trel.TDigest(100, 500)
        td.update(values)
        expected.append(td.quantiles(FRACTIONS))
    digests = [trel.TDigest(100, 500) for _ in data]
    threads = [threading.Thread(target=d.update, args=(v,)) for d, v in zip(digests, data)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for d, exp in zip(digests, expected):
        np.testing.assert_array_equal(d.quantiles(FRACTIONS), exp)


def test_update_keeps_no_reference_to_its_input():
    values = BASE.copy()
    before = sys.getrefcount(values)
    trel.TDigest(DELTA, BUFFER).update(values)
    assert sys.getrefcount(values) == before


def test_calls_during_an_update_in_another_thread_wait_for_it():
    # A call made while another thread adds without the interpreter lock waits and
    # then sees the digest before or after the whole update, never part of it.
    td = trel.TDigest(100, 500)
    values = np.random.default_rng(2).normal(size=20_000_000)
    worker = threading.Thread(target=td.update, args=(values,))
    seen = set()
    worker.start()
    while worker.is_alive():
        seen.add(td.count())
    worker.join()
    assert seen <= {0.0, float(len(values))}
    assert td.quantile(0.0) == values.min()


# ---- NumPy masked arrays and datetime64 ----

def _masked(values, every):
    values = np.asarray(values)
    return np.ma.masked_array(values, mask=np.arange(len(values)) % every == 1)


MASKED_INPUTS = {
    "masked-float": lambda: np.ma.masked_array([1.0, 2.0, 1e9], [0, 0, 1]),
    "masked-strided": lambda: _masked(BASE, 5)[::3],
    "masked-int16": lambda: _masked(BASE.astype(np.int16), 4),
    "masked-reversed": lambda: _masked(BASE, 3)[::-1],
    "masked-with-nan": lambda: _masked(WITH_NAN, 6),
    "nothing-masked": lambda: np.ma.masked_array(BASE),
    "mask-all-false": lambda: np.ma.masked_array(BASE, mask=np.zeros(3000, dtype=bool)),
    "all-masked": lambda: np.ma.masked_array(BASE, mask=True),
}


@pytest.mark.parametrize("make", MASKED_INPUTS.values(), ids=MASKED_INPUTS.keys())
def test_masked_entries_are_nulls(make):
    data = make()
    np.testing.assert_array_equal(updated(data), digest_of(data.compressed().tolist()))


def test_masked_outlier_is_not_the_maximum():
    td = trel.TDigest(100, 500)
    td.update(np.ma.masked_array([1.0, 2.0, 1e9], [0, 0, 1]))
    assert td.quantile(1.0) == 2.0


def test_ntdigest_skips_masked_entries_of_each_column():
    cols = {"masked": _masked(BASE, 3), "plain": pa.array(BASE), "masked-int": _masked(
        BASE.astype(np.int32), 2)}
    nt = trel.NTDigest(3, DELTA, BUFFER)
    nt.update(list(cols.values()))
    for i, data in enumerate(cols.values()):
        values = data.compressed().tolist() if np.ma.isMaskedArray(data) else data.to_pylist()
        np.testing.assert_array_equal([nt.quantile(i, q) for q in FRACTIONS], digest_of(values))


TICKS = np.array([10, 20, 25, 40, 41], dtype=np.int64)
STAGES = [np.array([0, 2]), np.array([1, 3, 4])]


@pytest.mark.parametrize("unit", ["s", "ms", "ns"])
def test_datetime64_timestamps_are_their_ticks(unit):
    cep = trel.CEP([15])
    expected = cep.match(TICKS, STAGES).tolist()
    assert expected  # the search finds chains
    assert cep.match(TICKS.astype(f"datetime64[{unit}]"), STAGES).tolist() == expected
    strided = np.repeat(TICKS.astype(f"datetime64[{unit}]"), 2)[::2]
    assert cep.match(strided, STAGES).tolist() == expected


NULL_MATCH_INPUTS = {
    "NaT-timestamp": (lambda: np.array([10, "NaT", 30], dtype="datetime64[s]"), None),
    "masked-timestamps": (lambda: np.ma.masked_array(TICKS, [0, 1, 0, 0, 0]), None),
    "masked-positions": (None, lambda: np.ma.masked_array([1, 3], [0, 1])),
    "masked-datetime64": (lambda: np.ma.masked_array(TICKS.astype("datetime64[ms]"),
                                                     [0, 0, 0, 0, 1]), None),
}


@pytest.mark.parametrize("timestamps, positions", NULL_MATCH_INPUTS.values(),
                         ids=NULL_MATCH_INPUTS.keys())
def test_match_refuses_masked_entries_and_nat_as_nulls(timestamps, positions):
    ts = TICKS if timestamps is None else timestamps()
    stages = [np.array([0]), np.array([2]) if positions is None else positions()]
    with pytest.raises(ValueError, match="must not hold nulls"):
        trel.CEP([15]).match(ts, stages)


def test_match_takes_a_masked_array_that_masks_nothing():
    ts = np.ma.masked_array(TICKS, mask=False)
    assert trel.CEP([15]).match(ts, STAGES).tolist() == trel.CEP([15]).match(TICKS, STAGES).tolist()
