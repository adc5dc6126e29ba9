"""Grouped digests against their definition: one TDigest per key, fed in a Python loop
that key's values in row order, call by call. Keys are compared as `canonical` gives
them (Python values, dictionaries decoded, dates and timestamps as integer ticks),
the form GroupedTDigest.digest also looks keys up by. Imported by the tests and by
the subprocesses of the thread-count test."""

from __future__ import annotations

import copy

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import trel

DELTA, BUFFER = 30, 16  # a small buffer: every key's values cross several passes
FRACTIONS = np.array([0.0, 0.001, 0.1, 0.25, 0.5, 0.75, 0.9, 0.999, 1.0])


def canonical(column) -> list:
    """The keys of a column (pyarrow, trel's ArrowColumn, NumPy) as Python values."""
    if isinstance(column, np.ndarray):
        return column.tolist()
    if not isinstance(column, (pa.Array, pa.ChunkedArray)):
        column = pa.array(column)
    if pa.types.is_dictionary(column.type):
        column = column.cast(column.type.value_type)
    if pa.types.is_temporal(column.type):
        column = column.cast(pa.int32() if pa.types.is_date32(column.type) else pa.int64())
    return column.to_pylist()


def floats(column) -> np.ndarray:
    """Values or weights as float64, NaN for nulls (pairs the digests skip alike)."""
    if isinstance(column, np.ndarray):
        return np.ma.filled(np.ma.asarray(column).astype(np.float64), np.nan)
    return np.array([np.nan if x is None else float(x) for x in pa.chunked_array(
        [column] if isinstance(column, pa.Array) else column).to_pylist()])


class Reference:
    """Per-key TDigests in first-appearance order, fed the way the definition says."""

    def __init__(self, delta: int = DELTA, buffer_size: int = BUFFER) -> None:
        self.delta, self.buffer_size = delta, buffer_size
        self.digests: dict = {}

    def update(self, keys, values, weights=None) -> "Reference":
        values = floats(values)
        weights = None if weights is None else floats(weights)
        rows: dict = {}
        for i, key in enumerate(canonical(keys)):
            rows.setdefault(key, []).append(i)
        for key, at in rows.items():
            d = self.digests.setdefault(key, trel.TDigest(self.delta, self.buffer_size))
            if weights is None:
                d.update(values[at])
            else:
                d.update(values[at], weights[at])
        return self


def assert_matches(g: trel.GroupedTDigest, ref: Reference) -> None:
    """Same keys in the same order, each key's digest the reference's to the bit (its
    buffered state too: repr shows it without a pass), the per-key arrays aligned.
    The queries run their passes on both sides alike."""
    keys, digests = list(ref.digests), list(ref.digests.values())
    assert len(g) == len(keys)
    assert canonical(g.keys()) == keys
    for key, want in zip(keys, digests):
        got, want = g.digest(key), copy.copy(want)
        assert repr(got) == repr(want), key
        assert got.to_bytes() == want.to_bytes(), key
    expected = np.array([d.quantiles(FRACTIONS) for d in digests]).reshape(len(keys), len(FRACTIONS))
    got = g.quantiles(FRACTIONS)
    assert got.dtype == np.float64 and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
    for name in ("count", "min", "max", "mean"):
        got = getattr(g, name)()
        assert got.dtype == np.float64 and got.shape == (len(keys),)
        np.testing.assert_array_equal(got, [getattr(d, name)() for d in digests], err_msg=name)


# ---- keys of every kind --------------------------------------------------------------

def pick(rng, pool, n: int, nulls: float = 0.05) -> list:
    """n draws from `pool`, about `nulls` of them None."""
    at = rng.integers(0, len(pool), size=n)
    return [None if null else pool[i] for i, null in zip(at, rng.uniform(size=n) < nulls)]


WIDTHS = [pa.int8(), pa.uint16(), pa.int32(), pa.uint64(), pa.int16(), pa.uint8(), pa.int64(),
          pa.uint32()]


def _integers(rng, n, call):
    t = WIDTHS[call % len(WIDTHS)]  # int8 first: the keys are signed, compared by value
    return pa.array(pick(rng, range(-40 if pa.types.is_signed_integer(t) else 0, 60), n), t)


def _layouts(types, pool):
    return lambda rng, n, call: pa.array(pick(rng, pool, n), types[call % len(types)])


def _dictionaries(pool, index_type=pa.int16()):
    """Chunks of dictionary arrays, each with a dictionary of its own: a shuffled part
    of the pool and a null entry, which only odd calls use (a null key either way)."""
    def make(rng, n, call):
        chunks = []
        for size in np.diff([0, *sorted(rng.integers(0, n, size=2)), n]):
            words = [pool[i] for i in rng.permutation(len(pool))[:rng.integers(4, len(pool))]]
            dictionary = pa.array(words + [None])
            indices = pick(rng, range(len(words) + call % 2), int(size))
            chunks.append(pa.DictionaryArray.from_arrays(pa.array(indices, index_type), dictionary))
        return pa.chunked_array(chunks)
    return make


WORDS = ["", "a", "b", "é", "twelve bytes", "thirteen byte", "x" * 40, "a\x00b", "ab", "Ünï ✓"]
BLOBS = [b"", b"\x00", b"\x00\x00", b"\xff" * 13, b"key", b"ke", b"\x80\x81"]
DAYS = [-719_162, -1, 0, 1, 19_000, 2_932_896]
TICKS = [-(2**63), -1, 0, 1, 1_700_000_000_123_456_789, 2**63 - 1]

# id -> (make(rng, n, call) -> keys, the Arrow type of keys())
KINDS = {
    "int-every-width": (_integers, pa.int64()),
    "int64-extremes": (lambda rng, n, c: pa.array(pick(rng, TICKS, n), pa.int64()), pa.int64()),
    "uint64-high": (lambda rng, n, c: pa.array(pick(rng, [0, 2**63 - 1, 2**63, 2**64 - 1], n),
                                               pa.uint64()), pa.uint64()),
    "string-layouts": (_layouts([pa.string(), pa.large_string(), pa.string_view()], WORDS),
                       pa.large_string()),
    "binary-layouts": (_layouts([pa.binary(), pa.large_binary(), pa.binary_view()], BLOBS),
                       pa.large_binary()),
    "bool": (_layouts([pa.bool_()], [True, False]), pa.bool_()),
    "date32": (_layouts([pa.date32()], DAYS), pa.date32()),
    "date64": (_layouts([pa.date64()], [d * 86_400_000 for d in DAYS] + [1, -1]), pa.date64()),
    "timestamp-ns-zoned": (_layouts([pa.timestamp("ns", "America/New_York")], TICKS),
                           pa.timestamp("ns", "America/New_York")),
    "timestamp-s": (_layouts([pa.timestamp("s")], TICKS[1:-1]), pa.timestamp("s")),
    "dictionary-strings": (_dictionaries(WORDS), pa.large_string()),
    "dictionary-ints": (_dictionaries(list(range(-5, 30)), pa.int8()), pa.int64()),
}


def grouped_of(kind: str, seed: int = 0, sizes=(300, 1000), weighted: bool = False):
    """A grouped digest of keys of `kind` and its reference, over one call per size."""
    rng = np.random.default_rng(seed)
    g, ref = trel.GroupedTDigest(DELTA, BUFFER), Reference()
    for call, n in enumerate(sizes):
        keys = KINDS[kind][0](rng, n, call)
        values = pa.array(rng.normal(size=n) * 10)
        weights = pa.array(rng.uniform(0, 3, size=n)) if weighted else None
        g.update(keys, values, weights)
        ref.update(keys, values, weights)
    return g, ref


# ---- the thread-count case: many rows, keys that keep appearing to the end -----------

def many_keys(seed: int, n: int = 300_000, distinct: int = 1_000_000):
    """Integer keys nearly all new to the digest (drawn from a pool wider than the rows),
    a null key first seen late, and the same keys as strings; values."""
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, distinct, n) * 0x9E3779B97
    mask = (np.arange(n) > n * 3 // 4) & (rng.uniform(size=n) < 0.01)
    ints = pa.array(codes, mask=mask)
    return ints, ints.cast(pa.string()), rng.normal(size=n)


def many_rows(seed: int, n: int = 300_000, distinct: int = 15_000):
    """String keys whose pool widens along the column, so that new keys first appear in
    every piece the rows are split into; a null key first seen late; weights."""
    rng = np.random.default_rng(seed)
    reach = 1 + np.arange(n) * distinct // n
    codes = (rng.uniform(size=n) * reach).astype(np.int64)
    mask = (np.arange(n) > n * 3 // 4) & (rng.uniform(size=n) < 0.01)
    keys = pc.binary_join_element_wise("k", pa.array(codes).cast(pa.string()), "")
    keys = pc.if_else(pa.array(mask), pa.scalar(None, pa.string()), keys)
    values = rng.normal(size=n)
    values[rng.uniform(size=n) < 0.01] = np.nan
    return keys, values, rng.uniform(0, 2, size=n)
