"""Digests as a column of blobs: a binary column of partials (as engines and parquet
hand them back) merged into one digest in one call, in every form a column comes in,
with bad rows named; and digests written as a binary column of their blobs."""

from __future__ import annotations

import io
import struct

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import trel
from blob_format import fields
from model import Centroid as ModelCentroid
from model import Digest

GROUP = 256  # blobs merged in one pass before the groups' digests are


def tdigest_blobs(count: int, seed: int = 1) -> list[bytes]:
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        d = trel.TDigest(100, 200)
        d.update(rng.lognormal(size=int(rng.integers(1, 400))) * (1 + i % 7))
        out.append(d.to_bytes())
    return out


def merged_in_python(blobs) -> trel.TDigest:
    """What from_blobs documents: groups of 256 blobs in row order, each merged in one
    pass into its first, then the groups' digests merged in one pass into the first."""
    digests = [trel.TDigest.from_bytes(b) for b in blobs if b is not None]

    def absorbed(ds):
        if len(ds) > 1:
            ds[0].merge(ds[1:])
        return ds[0]

    if len(digests) > GROUP:
        digests = [absorbed(digests[i:i + GROUP]) for i in range(0, len(digests), GROUP)]
    return absorbed(digests)


@pytest.fixture(scope="module")
def blobs():
    return tdigest_blobs(600)  # three groups, the last one short


def forms():
    """Every form a column of blobs comes in, with nulls among the blobs."""
    pl = pytest.importorskip("polars")

    def with_nulls(b):
        return [None, *b[:300], None, *b[300:]]

    return {
        "list": lambda b: with_nulls(b),
        "numpy-objects": lambda b: np.array(with_nulls(b), dtype=object),
        "binary": lambda b: pa.array(with_nulls(b), pa.binary()),
        "large-binary": lambda b: pa.array(with_nulls(b), pa.large_binary()),
        "binary-view": lambda b: pa.array(with_nulls(b), pa.binary_view()),
        "chunked": lambda b: pa.chunked_array([pa.array(b[:7], pa.binary()), pa.array([None], pa.binary()),
                                               pa.array(b[7:], pa.binary())]),
        "stream": lambda b: pa.RecordBatchReader.from_batches(
            pa.schema([("d", pa.binary())]),
            [pa.record_batch([pa.array(b[:100], pa.binary())], names=["d"]),
             pa.record_batch([pa.array(b[100:], pa.binary())], names=["d"])]),
        "polars": lambda b: pl.Series(with_nulls(b), dtype=pl.Binary),
        "bytearrays": lambda b: [bytearray(x) for x in b],
    }


@pytest.mark.parametrize("form", sorted(forms()))
def test_every_form_merges_to_the_documented_digest(blobs, form):
    got = trel.TDigest.from_blobs(forms()[form](blobs))
    assert got.to_bytes() == merged_in_python(blobs).to_bytes()
    assert got.count() == sum(trel.TDigest.from_bytes(b).count() for b in blobs)


@pytest.mark.parametrize("count", [1, 2, GROUP, GROUP + 1], ids=lambda n: f"{n}-blobs")
def test_few_blobs_merge_in_one_pass_and_one_blob_is_its_own_digest(count):
    b = tdigest_blobs(count, seed=count)
    assert trel.TDigest.from_blobs(b).to_bytes() == merged_in_python(b).to_bytes()
    if count == 1:
        assert trel.TDigest.from_blobs(b).to_bytes() == trel.TDigest.from_bytes(b[0]).to_bytes()


def modelled_from_blobs(blobs) -> bytes:
    """The fields of the documented merge, from the model: each group's centroids in
    order of mean, equal means in row order (a stable sort), in one compression pass
    under the first blob's parameters."""
    def read(blob):
        count, total, low, high = struct.unpack_from("<Qddd", fields(blob), 16)
        d = Digest(*struct.unpack_from("<II", blob, 8))
        d.total_weight, d.min, d.max = total, low, high
        d.centroids = [ModelCentroid(*struct.unpack_from("<dd", blob, 48 + 16 * i)) for i in range(count)]
        return d

    def absorbed(ds):
        if len(ds) == 1:
            return ds[0]
        full = [d for d in ds if d.centroids]
        if not full:
            return ds[0]
        out = Digest(ds[0].delta, ds[0].capacity)
        for d in full:
            out._absorb_bounds(d.min, d.max)
            out.total_weight += d.total_weight
        out._begin(out.total_weight)
        for c in sorted((c for d in full for c in d.centroids), key=lambda c: c.mean):
            out._add_centroid(ModelCentroid(c.mean, c.weight))
        out.centroids = out._target
        out._end()
        return out

    digests = [read(b) for b in blobs if b is not None]
    if len(digests) > GROUP:
        digests = [absorbed(digests[i:i + GROUP]) for i in range(0, len(digests), GROUP)]
    d = absorbed(digests)
    record = struct.pack("<Qddd", len(d.centroids), d.total_weight, d.min, d.max)
    return fields(blobs[0])[:16] + record + b"".join(struct.pack("<dd", c.mean, c.weight) for c in d.centroids)


def tied_blobs(count: int, shape: str) -> list[bytes]:
    """Blobs whose centroids share means across blobs and within them, with -0 beside
    0, infinite and largest extremes, empty digests and digests of one value."""
    rng = np.random.default_rng(count)
    out = []
    for i in range(count):
        d = trel.TDigest(100, 50)
        n = int(rng.integers(0, 40)) if shape == "few-values" else [0, 1, 2, 300][i % 4]
        if shape == "extremes":
            pool = np.array([-np.inf, -1.7976931348623157e308, -1.0, -0.0, 0.0, 2.0, 1.7976931348623157e308, np.inf])
        else:
            pool = np.array([-1.0, -0.0, 0.0, 0.5, 2.0])
        if n:
            d.update(pool[rng.integers(0, len(pool), n)], rng.uniform(0.25, 4.0, n))
        out.append(d.to_bytes())
    return out


@pytest.mark.parametrize("count", [GROUP, 2 * GROUP + 1], ids=lambda n: f"{n}-blobs")
@pytest.mark.parametrize("shape", ["few-values", "extremes", "empty-one-and-many"])
def test_equal_means_meet_in_row_order_as_a_stable_sort_puts_them(count, shape):
    b = tied_blobs(count, shape)
    assert fields(trel.TDigest.from_blobs(b).to_bytes()) == modelled_from_blobs(b)


def test_the_same_bits_for_every_thread_count(blobs):
    try:
        got = set()
        for n in (1, 3, 8):
            trel.set_num_threads(n)
            got.add(trel.TDigest.from_blobs(blobs).to_bytes())
    finally:
        trel.set_num_threads(None)
    assert len(got) == 1


def grouped_partials(count: int, delta: int = 100):
    rng = np.random.default_rng(count)
    out = []
    for i in range(count):
        g = trel.GroupedTDigest(delta, 300)
        keys = np.array([f"k{j}" for j in rng.integers(0, 12 + i, 500)], dtype=object)
        g.update(pa.array(keys), rng.normal(size=500))
        out.append(g.to_bytes())
    return out


def test_grouped_partials_merge_key_by_key_as_merge_does():
    parts = grouped_partials(9)
    want = trel.GroupedTDigest.from_bytes(parts[0])
    want.merge([trel.GroupedTDigest.from_bytes(b) for b in parts[1:]])
    got = trel.GroupedTDigest.from_blobs(pa.array([None, *parts], pa.large_binary()))
    assert got.to_bytes() == want.to_bytes()


@pytest.mark.parametrize("make, error, text", [
    (lambda b, g: [b[0], b"TREL", b[1]], ValueError, "blob at row 1: "),
    (lambda b, g: [b[0], None, b[1][:-3]], ValueError, "blob at row 2: "),
    (lambda b, g: [b[0], g[0]], ValueError, "blob at row 1: "),
    (lambda b, g: pa.array([b[0], None, b"\x00" * 40], pa.binary()), ValueError, "blob at row 2: "),
    (lambda b, g: [b[0], 7], TypeError, "blob at row 1 is a int"),
    (lambda b, g: [None, None], ValueError, "no blob"),
    (lambda b, g: [], ValueError, "no blob"),
    (lambda b, g: b[0], TypeError, "not bytes"),
    (lambda b, g: pa.array([1.0, 2.0]), TypeError, "binary column"),
    (lambda b, g: pa.table({"a": pa.array(b[:2]), "b": pa.array(b[:2])}), TypeError, "not a table"),
    (lambda b, g: np.array(b[:2]), TypeError, "binary"),
], ids=["truncated-header", "truncated-centroids", "grouped-blob", "arrow-zeros", "not-bytes",
        "only-nulls", "empty", "one-bytes-object", "float-column", "table", "numpy-bytes-dtype"])
def test_a_bad_column_is_refused_naming_the_row(blobs, make, error, text):
    with pytest.raises(error, match=text):
        trel.TDigest.from_blobs(make(blobs, grouped_partials(1)))


@pytest.mark.parametrize("bad_rows", [(0, 599), (300, 10), (599, 257), (257, 300)],
                         ids=["first-and-last", "later-group-too", "last-and-second-group", "second-group-twice"])
def test_the_first_bad_row_is_named_whichever_group_it_is_read_in(blobs, bad_rows):
    column = list(blobs)
    for row in bad_rows:
        column[row] = column[row][:-1]
    first = min(bad_rows)
    for threads in (1, 4):
        try:
            trel.set_num_threads(threads)
            with pytest.raises(ValueError, match=f"^blob at row {first}: "):
                trel.TDigest.from_blobs(column)
        finally:
            trel.set_num_threads(None)


@pytest.mark.parametrize("other", [
    lambda: grouped_partials(1, delta=50)[0],
    lambda: _int_keyed(),
], ids=["other-delta", "other-key-type"])
def test_grouped_partials_that_may_not_join_are_refused_naming_the_row(other):
    parts = grouped_partials(2)
    with pytest.raises(ValueError, match="blob at row 3: cannot merge"):
        trel.GroupedTDigest.from_blobs([parts[0], parts[1], None, other()])


def _int_keyed() -> bytes:
    g = trel.GroupedTDigest(100, 300)
    g.update(np.arange(10), np.ones(10))
    return g.to_bytes()


def test_digest_arrays_and_keys_write_their_digests_as_a_binary_column_that_round_trips():
    rng = np.random.default_rng(4)
    nt = trel.NTDigest(3, 100, 500)
    nt.update(pa.table({c: rng.normal(size=2_000) for c in "abc"}))
    g = trel.GroupedTDigest(100, 500)
    g.update(pa.array(["x", None, "y", "x"] * 250), rng.normal(size=1_000))
    column = pa.array(nt.to_blobs())
    assert column.type == pa.large_binary() and column.null_count == 0
    assert [b.as_py() for b in column] == [nt.digest(i).to_bytes() for i in range(3)]
    # Stored in parquet beside their keys and read back, each key's blob is its digest.
    buffer = io.BytesIO()
    pq.write_table(pa.table({"key": g.keys(), "digest": g.to_blobs()}), buffer)
    stored = pq.read_table(io.BytesIO(buffer.getvalue()))
    for key, blob in zip(stored["key"].to_pylist(), stored["digest"].to_pylist()):
        assert blob == g.digest(key).to_bytes()
    assert trel.TDigest.from_blobs(stored["digest"]).count() == 1_000
    assert len(pa.array(trel.GroupedTDigest(100, 500).to_blobs())) == 0


def test_stored_key_and_blob_rows_roll_up_as_a_merge_of_the_partials():
    rng = np.random.default_rng(8)
    partials = []
    for day in range(3):
        g = trel.GroupedTDigest(100, 300)
        g.update(pa.array([f"/item/{k}" for k in rng.integers(0, 20 + 10 * day, 3_000)]),
                 rng.lognormal(size=3_000))
        partials.append(g)
    # Each day's partial stored as rows of (key, blob) in parquet; the days read back together.
    files = []
    for g in partials:
        buffer = io.BytesIO()
        pq.write_table(pa.table({"key": g.keys(), "digest": g.to_blobs()}), buffer)
        files.append(pq.read_table(io.BytesIO(buffer.getvalue())))
    stored = pa.concat_tables(files)
    rolled = trel.GroupedTDigest.from_key_blobs(stored["key"], stored["digest"])
    want = trel.GroupedTDigest.from_bytes(partials[0].to_bytes())
    want.merge(partials[1:])
    assert rolled.to_bytes() == want.to_bytes()


@pytest.mark.parametrize("keys, make, error, text", [
    (["a", "b"], lambda b: [b[0]], ValueError, "differ in length"),
    (["a", "b"], lambda b: [b[0], b"TREL"], ValueError, "blob at row 1: "),
    (["a", "b", "a"], lambda b: [b[0], b[1], _other_delta()], ValueError, "blob at row 2: a digest of delta 50"),
    ([1.5, 2.5], lambda b: b[:2], TypeError, "keys of type"),
    (["a", "b"], lambda b: [None, None], ValueError, "no blob"),
], ids=["lengths", "bad-blob", "other-delta", "float-keys", "only-nulls"])
def test_key_blob_rows_that_do_not_fit_are_refused(blobs, keys, make, error, text):
    with pytest.raises(error, match=text):
        trel.GroupedTDigest.from_key_blobs(pa.array(keys), make(blobs))


def _other_delta() -> bytes:
    d = trel.TDigest(50, 200)
    d.update(np.arange(10.0))
    return d.to_bytes()


def test_a_key_whose_blobs_are_null_has_no_values(blobs):
    g = trel.GroupedTDigest.from_key_blobs(pa.array(["a", "b", None, "a"]), [None, blobs[0], blobs[1], None])
    assert pa.array(g.keys()).to_pylist() == ["a", "b", None]
    assert g.count().tolist() == [0.0, *[trel.TDigest.from_bytes(b).count() for b in blobs[:2]]]
