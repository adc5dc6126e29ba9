"""Streams into the digests: read batch by batch (one batch held at a time), all or
nothing when a batch fails, tables of one column into TDigest.update, and the
interpreter lock released while a stream's values are added."""

import threading
import time

import duckdb
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import trel
from arrow_c import CountingStream, StreamOnly

DELTA, BUFFER = 50, 64  # a small buffer: the state before a call sits in both buffer and centroids
FRACTIONS = np.linspace(0.0, 1.0, 65)
RNG = np.random.default_rng(7)
VALUES = RNG.normal(size=4000)


def chunks(values, n=5):
    return [pa.array(part) for part in np.array_split(values, n)]


def quantiles_of(digest, i=None):
    if i is None:
        return digest.quantiles(FRACTIONS).tolist()
    return [digest.quantile(i, q) for q in FRACTIONS]


def prefilled_tdigest():
    td = trel.TDigest(DELTA, BUFFER)
    for x in VALUES[:1000] * 3 + 1:  # 1000 values: 15 passes and 40 values still buffered
        td.add(float(x))
    td.update(VALUES[:7], np.full(7, 2.5))  # weighted pairs wait in a buffer of their own
    return td


def prefilled_ntdigest(n=2):
    nt = trel.NTDigest(n, DELTA, BUFFER)
    nt.update([pa.array(VALUES[:1000] * (i + 2)) for i in range(n)])
    return nt


# ---- one batch at a time ----

def test_tdigest_reads_a_stream_one_batch_at_a_time():
    stream = CountingStream(chunks(VALUES))
    td = trel.TDigest(DELTA, BUFFER)
    td.update(stream)
    # At every get_next, each batch handed out before is already released.
    assert stream.held_at_next == [0] * 6 and stream.releases == 1
    whole = trel.TDigest(DELTA, BUFFER)
    whole.update(VALUES)
    assert quantiles_of(td) == quantiles_of(whole)


def test_ntdigest_reads_a_stream_one_batch_at_a_time():
    table = pa.table({"a": VALUES, "b": -VALUES})
    batches = table.to_batches(max_chunksize=700)
    stream = CountingStream(batches)
    nt = trel.NTDigest(2, DELTA, BUFFER)
    nt.update(stream)
    assert stream.held_at_next == [0] * (len(batches) + 1)
    whole = trel.NTDigest(2, DELTA, BUFFER)
    whole.update(table.combine_chunks().to_batches()[0])
    for i in range(2):
        assert quantiles_of(nt, i) == quantiles_of(whole, i)


def test_match_still_reads_its_streams_whole():
    # The matcher needs every timestamp at once: it keeps every batch for the call.
    stream = CountingStream([pa.array([1, 2], type=pa.uint64()), pa.array([3], type=pa.uint64())])
    got = trel.CEP([5]).match(stream, [np.array([0]), np.array([2])])
    assert got.tolist() == [[0], [2]]
    assert stream.held_at_next == [0, 1, 2]


# ---- all or nothing on a failing batch ----

def _spoil_buffers(array):
    array.n_buffers = 1


def _spoil_children(array):
    array.n_children = 0


def _raising_reader(columns):
    schema = pa.schema({f"c{i}": pa.float64() for i in range(columns)})

    def batches():
        for part in np.array_split(VALUES, 3):
            yield pa.record_batch([pa.array(part)] * columns, schema=schema)
        raise ValueError("producer gave up")

    return pa.RecordBatchReader.from_batches(schema, batches())


def _struct_batches(columns):
    return [pa.RecordBatch.from_arrays([pa.array(part)] * columns,
                                       names=[f"c{i}" for i in range(columns)])
            for part in np.array_split(VALUES, 4)]


def _null_rows(columns):
    batches = _struct_batches(columns)
    struct = pa.StructArray.from_arrays(batches[0].columns, names=batches[0].schema.names,
                                        mask=pa.array([i == 3 for i in range(len(batches[0]))]))
    return CountingStream([batches[0].to_struct_array(), batches[1].to_struct_array(), struct])


FAILING_STREAMS = {
    # (make(columns) -> stream, error)
    "get-next-error": (lambda c: CountingStream(_struct_batches(c), error=b"disk on fire"),
                       RuntimeError),
    "producer-raises": (_raising_reader, RuntimeError),
    "malformed-batch": (lambda c: CountingStream(_struct_batches(c), spoil={2: _spoil_children}),
                        ValueError),
    "malformed-child": (lambda c: CountingStream(
        [b.to_struct_array() for b in _struct_batches(c)],
        spoil={1: lambda a: _spoil_buffers(a.children[0].contents)}), ValueError),
    # A string batch in a stream that declared doubles: three buffers, not two.
    "changed-layout": (lambda c: CountingStream(
        [pa.StructArray.from_arrays([pa.array(VALUES[:10])] * c, names=[f"c{i}" for i in range(c)]),
         pa.StructArray.from_arrays([pa.array(["x"] * 10)] * c, names=[f"c{i}" for i in range(c)])],
        schema=pa.struct({f"c{i}": pa.float64() for i in range(c)})), ValueError),
    "null-rows-in-a-later-batch": (_null_rows, ValueError),
}


@pytest.mark.parametrize("make, error", FAILING_STREAMS.values(), ids=FAILING_STREAMS.keys())
def test_failing_batch_leaves_tdigest_as_before_the_call(make, error):
    td, twin = prefilled_tdigest(), prefilled_tdigest()
    with pytest.raises(error):
        td.update(make(1))
    assert td.count() == twin.count()
    assert quantiles_of(td) == quantiles_of(twin)
    # The buffered values came back too: later values give the same bits.
    td.update(VALUES[1000:1500])
    twin.update(VALUES[1000:1500])
    assert quantiles_of(td) == quantiles_of(twin)


@pytest.mark.parametrize("make, error", FAILING_STREAMS.values(), ids=FAILING_STREAMS.keys())
def test_failing_batch_leaves_ntdigest_as_before_the_call(make, error):
    nt, twin = prefilled_ntdigest(3), prefilled_ntdigest(3)
    with pytest.raises(error):
        nt.update(make(3))
    more = [pa.array(VALUES[1000:1500] * (i + 1)) for i in range(3)]
    for _ in range(2):
        for i in range(3):
            assert quantiles_of(nt, i) == quantiles_of(twin, i)
        nt.update(more)
        twin.update(more)


def test_unsupported_stream_column_is_refused_before_any_batch():
    stream = CountingStream([pa.record_batch({"a": [1.0], "b": ["x"]})])
    with pytest.raises(TypeError, match='column 1 \\("b"\\)'):
        trel.NTDigest(2, DELTA, BUFFER).update(stream)
    assert stream.held_at_next == [] and stream.releases == 1


# ---- tables of one column into TDigest.update ----

def _one_column(values):
    return {"x": values}


ONE_COLUMN = {
    "pyarrow-table": lambda v: pa.table(_one_column(v)),
    "chunked-table": lambda v: pa.concat_tables([pa.table(_one_column(v[:1500])),
                                                 pa.table(_one_column(v[1500:]))]),
    "record-batch": lambda v: pa.record_batch(_one_column(v)),
    "record-batch-reader": lambda v: pa.table(_one_column(v)).to_reader(max_chunksize=999),
    "struct-array": lambda v: pa.StructArray.from_arrays([pa.array(v)], names=["x"]),
    "polars-frame": lambda v: pl.DataFrame(_one_column(v)),
    "pandas-frame": lambda v: pd.DataFrame(_one_column(v)),
    "duckdb-relation": lambda v: duckdb.from_arrow(pa.table(_one_column(v))),
    "duckdb-reader": lambda v: duckdb.from_arrow(pa.table(_one_column(v))).to_arrow_reader(1000),
}


@pytest.mark.parametrize("make", ONE_COLUMN.values(), ids=ONE_COLUMN.keys())
def test_tdigest_takes_a_table_of_one_column(make):
    td = trel.TDigest(DELTA, BUFFER)
    td.update(make(VALUES))
    column = trel.TDigest(DELTA, BUFFER)
    column.update(VALUES)
    assert quantiles_of(td) == quantiles_of(column)


SEVERAL_COLUMNS = {
    "pyarrow-table": (lambda: pa.table({"a": [1.0], "b": [2.0]}), 2),
    "record-batch": (lambda: pa.record_batch({"a": [1.0], "b": [2.0], "c": [3.0]}), 3),
    "reader": (lambda: pa.table({"a": [1.0], "b": [2.0]}).to_reader(), 2),
    "struct-array": (lambda: pa.array([{"a": 1.0, "b": 2.0}]), 2),
    "no-columns": (lambda: pa.table({}), 0),
    "polars-frame": (lambda: pl.DataFrame({"a": [1.0], "b": [2.0]}), 2),
    "duckdb-relation": (lambda: duckdb.sql("select 1.0::double a, 2.0::double b"), 2),
}


@pytest.mark.parametrize("make, count", SEVERAL_COLUMNS.values(), ids=SEVERAL_COLUMNS.keys())
def test_tdigest_refuses_a_table_of_several_columns(make, count):
    td = prefilled_tdigest()
    with pytest.raises(TypeError, match=f"table of {count} columns.*NTDigest.update"):
        td.update(make())
    assert quantiles_of(td) == quantiles_of(prefilled_tdigest())


def test_duckdb_stream_of_many_batches_into_ntdigest():
    rel = duckdb.sql("select (i * 7919 % 10007)::double a, (i % 101)::integer b "
                     "from range(300000) t(i)")
    nt = trel.NTDigest(2, DELTA, BUFFER)
    nt.update(rel.to_arrow_reader(50_000))
    table = rel.to_arrow_table()
    for i, name in enumerate(["a", "b"]):
        column = trel.TDigest(DELTA, BUFFER)
        column.update(table.column(name).combine_chunks())
        assert quantiles_of(nt, i) == quantiles_of(column)


# ---- the interpreter lock ----

def test_stream_values_are_added_without_the_interpreter_lock():
    # This thread runs again while another adds a stream; its call on the busy digest
    # then waits for the update and sees every value.
    td = trel.TDigest(100, 500)
    values = np.random.default_rng(3).normal(size=20_000_000)
    stream = StreamOnly(pa.chunked_array(np.array_split(values, 4)))
    worker = threading.Thread(target=td.update, args=(stream,))
    worker.start()
    time.sleep(0.05)
    ran_during_update = worker.is_alive()
    assert td.quantile(0.0) == values.min()
    assert td.count() == values.size
    worker.join()
    assert ran_during_update
