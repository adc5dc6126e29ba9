"""GroupedTDigest: each key's digest is the TDigest fed that key's values in row order,
across calls, for keys of every kind and from every producer, at every thread count;
the per-key readings align with keys(); merges union the keys; bad input changes
nothing."""

from __future__ import annotations

import copy
import datetime
import hashlib
import json
import os
import struct
import subprocess
import sys
import textwrap

import duckdb
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pandas_versions
import trel
from arrow_c import ArrayOnly, CountingStream, StreamOnly, strings_with_offsets
from groups import (BUFFER, DELTA, FRACTIONS, KINDS, Reference, assert_matches, canonical,
                    grouped_of, many_rows, pick)


def twins(kind: str = "string-layouts"):
    """Two equal grouped digests, with values still buffered."""
    return grouped_of(kind, seed=3)[0], grouped_of(kind, seed=3)[0]


def assert_same_state(g, twin) -> None:
    assert repr(g) == repr(twin)
    assert g.to_bytes() == twin.to_bytes()


# ---- the definition, for keys of every kind --------------------------------------------

@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted-calls-1-and-3"])
@pytest.mark.parametrize("kind", KINDS, ids=list(KINDS))
def test_each_key_is_the_tdigest_of_its_values_in_row_order(kind, weighted):
    make, key_type = KINDS[kind]
    rng = np.random.default_rng(len(kind))
    g, ref = trel.GroupedTDigest(DELTA, BUFFER), Reference()
    # An empty call and a call of one row between longer ones; offsets on every column.
    for call, n in enumerate([700, 0, 1, 2500, 400]):
        keys = make(rng, n + 5, call)[5:]
        x = rng.normal(size=n + 5) * 100
        x[rng.uniform(size=n + 5) < 0.05] = np.nan
        x = np.nan_to_num(x).astype(np.int32) if call == 2 else x  # integer values too
        values = pa.array(x, mask=rng.uniform(size=n + 5) < 0.05)[5:]
        if call == 3:  # values chunked at other places than the keys
            values = pa.chunked_array([values[:n // 3], values[n // 3:]])
        weights = None
        if weighted and call % 2 == 1:
            w = rng.uniform(0, 3, size=n)
            w[:: 7] = 0.0
            weights = pa.array(w, mask=rng.uniform(size=n) < 0.05)
        g.update(keys, values, weights)
        ref.update(keys, values, weights)
        assert_matches(g, ref)
    keys = g.keys()
    if pa.types.is_integer(key_type) and None not in ref.digests:
        assert isinstance(keys, np.ndarray) and keys.dtype == key_type.to_pandas_dtype()
    assert pa.array(keys).type == key_type
    assert pl.Series(keys).len() == len(g)  # Polars reads it in one call too


@pytest.mark.parametrize("make", [pa.binary, pa.large_string], ids=["binary", "large-string"])
def test_bytes_keys_differing_in_one_byte_or_in_length_are_apart(make):
    # Every length up to past two words, each key its neighbours with one byte changed
    # (at every place) and the same bytes one shorter: no two of them are one key.
    base = bytes(97 + i % 26 for i in range(40))
    distinct = [b""]
    for n in range(1, 34):
        distinct.append(base[:n])
        distinct += [base[:i] + b"#" + base[i + 1:n] for i in range(n)]
    rows = distinct * 2
    keys = pa.array(rows if make is pa.binary else [r.decode() for r in rows], make())
    g = trel.GroupedTDigest(DELTA, BUFFER)
    g.update(keys, np.arange(len(rows), dtype=np.float64))
    found = [k if isinstance(k, bytes) else k.encode() for k in pa.array(g.keys()).to_pylist()]
    assert found == distinct
    np.testing.assert_array_equal(g.count(), np.full(len(distinct), 2.0))
    assert g.digest(keys[len(distinct) + 5].as_py()).min() == 5.0


def test_digest_looks_keys_up_by_their_natural_python_values():
    g = trel.GroupedTDigest(DELTA, BUFFER)
    g.update(pa.array([0, 86_400_000], pa.timestamp("ms")), np.array([1.0, 2.0]))
    for key in (0, datetime.datetime(1970, 1, 2), np.datetime64("1970-01-02T00:00", "ms")):
        assert g.digest(key).count() == 1
    dates = trel.GroupedTDigest(DELTA, BUFFER)
    dates.update(pa.array([datetime.date(2024, 2, 29), None]), np.array([1.0, 2.0]))
    assert dates.digest(datetime.date(2024, 2, 29)).max() == 1.0 and dates.digest(None).max() == 2.0
    integers = trel.GroupedTDigest(DELTA, BUFFER)
    integers.update(np.array([7, -3], dtype=np.int16), np.array([1.0, 2.0]))
    for key in integers.keys():  # NumPy integers, as keys() gives them
        assert integers.digest(key).count() == 1
    for missing in (8, None, 2**64):
        with pytest.raises(KeyError):
            integers.digest(missing)
    copy_ = integers.digest(7)
    copy_.update(np.arange(100.0))  # a copy: the grouped digest does not change
    assert integers.count().tolist() == [1.0, 1.0]


def test_an_empty_grouped_digest_reads_as_no_keys():
    g = trel.GroupedTDigest(DELTA, BUFFER)
    assert len(g) == 0 and len(g.keys()) == 0
    assert g.quantiles([0.5, 0.9]).shape == (0, 2) and g.count().shape == (0,)
    assert pa.table(g.table([0.5])).num_rows == 0
    with pytest.raises(KeyError):
        g.digest(0)


READERS = {
    "pyarrow": lambda t: pa.table(t),
    "polars": lambda t: pl.DataFrame(t).to_arrow(),
    "duckdb": lambda t: duckdb.sql("select * from t").to_arrow_table(),
}


@pytest.mark.parametrize("read", READERS.values(), ids=READERS.keys())
def test_table_has_key_count_and_a_column_per_fraction(read):
    g, _ = grouped_of("string-layouts")
    table = read(g.table([0.5, 0.99, 1e-3]))
    assert table.column_names == ["key", "count", "q0.5", "q0.99", "q0.001"]
    assert canonical(table["key"]) == canonical(g.keys())
    np.testing.assert_array_equal(table["count"].to_numpy(), g.count())
    got = np.stack([table[name].to_numpy() for name in table.column_names[2:]], axis=1)
    np.testing.assert_array_equal(got, g.quantiles([0.5, 0.99, 1e-3]))


# ---- producers --------------------------------------------------------------------------

RNG = np.random.default_rng(9)
N = 3000
INTS = pa.array(pick(RNG, range(-20, 20), N), pa.int32())
STRINGS = pa.array(pick(RNG, ["a", "bb", "", "a long key, long enough"], N))
VALUES = pa.array(np.where(RNG.uniform(size=N) < 0.05, np.nan, RNG.normal(size=N)))
WEIGHTS = pa.array(RNG.uniform(0, 2, size=N))


def _halves(a):
    return pa.chunked_array([a[:N // 3], a[N // 3:]])


def _numpy(a):
    if pa.types.is_string(a.type):  # fixed-width text, copied by trel as it has no Arrow form
        text = np.array(a.fill_null("").to_pylist(), dtype=str)
        return np.ma.masked_array(text, mask=np.asarray(a.is_null())) if a.null_count else text
    if a.null_count:  # nulls as masked entries
        return np.ma.masked_array(a.fill_null(0).to_numpy(), mask=np.asarray(a.is_null()))
    return np.repeat(a.to_numpy(), 2)[::2]  # strided


PRODUCERS = {
    "pyarrow-array": lambda a: a,
    "chunked-array": _halves,
    "array-capsule-only": lambda a: ArrayOnly(a),
    "stream-capsule-only": lambda a: StreamOnly(_halves(a)),
    "ctypes-stream": lambda a: CountingStream([a[:1000], a[1000:1000], a[1000:]]),
    "numpy": _numpy,
    "pandas-series": lambda a: pandas_versions.exported(a.to_pandas(types_mapper=pd.ArrowDtype)),
    "polars-series": lambda a: pl.from_arrow(a),
    "duckdb-relation": lambda a: duckdb.from_arrow(pa.table({"c": a})),
}
CASES = [(k, p) for k in ("int32", "strings") for p in PRODUCERS]


@pytest.mark.parametrize("kind, producer", CASES, ids=[f"{k}-{p}" for k, p in CASES])
def test_every_producer_feeds_the_same_digests(kind, producer):
    keys = INTS if kind == "int32" else STRINGS
    make = PRODUCERS[producer]
    g, ref = trel.GroupedTDigest(DELTA, BUFFER), Reference()
    for weights in (None, WEIGHTS):
        g.update(make(keys), make(VALUES), None if weights is None else make(weights))
        ref.update(keys, VALUES, weights)
    assert_matches(g, ref)


TEXT = ["b", None, "héllo ✓", "", "b", "a\x00z"]
NUMPY_TEXT = {
    "str-objects": (lambda: np.array(TEXT, dtype=object), pa.array(TEXT)),
    "bytes-objects": (lambda: np.array([None if t is None else t.encode() for t in TEXT], dtype=object),
                      pa.array([None if t is None else t.encode() for t in TEXT])),
    # Fixed width: trailing zeros pad, as NumPy reads them; inner ones are kept.
    "bytes-fixed-width": (lambda: np.array([b"b", b"a\x00", b"", b"b", b"a\x00z"], dtype="S4"),
                          pa.array([b"b", b"a", b"", b"b", b"a\x00z"])),
    "unicode-strided": (lambda: np.repeat(np.array([t or "" for t in TEXT], dtype=str), 2)[::2],
                        pa.array([t or "" for t in TEXT])),
}


@pytest.mark.parametrize("make, arrow", NUMPY_TEXT.values(), ids=NUMPY_TEXT.keys())
def test_numpy_text_keys_are_their_arrowstrings_with_offsets(make, arrow):
    keys = make()
    values = np.arange(len(keys), dtype=np.float64)
    g, want = trel.GroupedTDigest(DELTA, BUFFER), trel.GroupedTDigest(DELTA, BUFFER)
    g.update(keys, values)
    want.update(arrow, values)
    assert g.to_bytes() == want.to_bytes()


@pytest.mark.parametrize("keys, error, text", [
    pytest.param(np.array(["a", 3], dtype=object), TypeError, "element 1 of the object array is int",
                 id="str-then-int"),
    pytest.param(np.array([b"a", "b"], dtype=object), TypeError, "element 1 of the object array is str",
                 id="bytes-then-str"),
    pytest.param(np.array([1.5, "b"], dtype=object), TypeError, "not supported", id="number-objects"),
    pytest.param(np.array(["a", "\ud800"]), ValueError, "element 1 .* not valid Unicode",
                 id="lone-surrogate"),
])
def test_numpy_objects_that_are_not_text_are_refused(keys, error, text):
    g, twin = twins()
    with pytest.raises(error, match=text):
        g.update(keys, np.arange(len(keys), dtype=np.float64))
    assert_same_state(g, twin)


# ---- thread counts ------------------------------------------------------------------------

SCRIPT = textwrap.dedent("""
    import hashlib, json, sys
    sys.path.insert(0, {tests!r})
    import numpy as np, pyarrow as pa, pyarrow.compute as pc, trel
    from groups import many_keys, many_rows, FRACTIONS
    out = {{}}
    # Keys nearly all new, as integers and as strings: coded apart, the same digests.
    for name in ("many-integers", "many-strings"):
        g = trel.GroupedTDigest(100, 64)
        for seed in (1, 2):
            ints, strings, values = many_keys(seed)
            g.update(ints if name == "many-integers" else strings, values)
        out[name] = [hashlib.sha256(g.to_bytes()).hexdigest(),
                     hashlib.sha256(g.quantiles(FRACTIONS).tobytes()).hexdigest(), len(g)]
    for name in ("strings", "dictionary", "integers"):
        g = trel.GroupedTDigest(100, 64)
        for seed in (1, 2):
            keys, values, weights = many_rows(seed)
            if name == "dictionary":
                keys = pa.chunked_array([keys[:100_000].dictionary_encode(),
                                         keys[100_000:].dictionary_encode()])
            elif name == "integers":  # "k123" as 123 times a large odd number
                number = pc.cast(pc.utf8_slice_codeunits(keys, 1), pa.int64())
                keys = pc.multiply(number, pa.scalar(0x9E3779B97, pa.int64()))
            g.update(keys, values, weights if seed == 2 else None)
        out[name] = [hashlib.sha256(g.to_bytes()).hexdigest(),
                     hashlib.sha256(g.quantiles(FRACTIONS).tobytes()).hexdigest()]
    print(json.dumps(out))
""")


def run_with_threads(threads: int) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    proc = subprocess.run([sys.executable, "-c", SCRIPT.format(tests=os.path.dirname(__file__))],
                          env=env, capture_output=True, text=True, check=True, timeout=600)
    return json.loads(proc.stdout)


def test_many_rows_give_the_reference_digests_at_every_thread_count():
    results = [run_with_threads(t) for t in (1, 4)]
    assert results[0] == results[1]
    assert results[0]["strings"] == results[0]["dictionary"]
    # The same keys in the same first-appearance order as integers: the same quantiles.
    assert results[0]["integers"][1] == results[0]["strings"][1]
    assert results[0]["many-integers"][1:] == results[0]["many-strings"][1:]
    g, ref = trel.GroupedTDigest(100, 64), Reference(100, 64)
    for seed in (1, 2):
        keys, values, weights = many_rows(seed)
        g.update(keys, values, weights if seed == 2 else None)
        ref.update(keys, values, weights if seed == 2 else None)
    assert hashlib.sha256(copy.copy(g).to_bytes()).hexdigest() == results[0]["strings"][0]
    assert_matches(g, ref)


# ---- merge ----------------------------------------------------------------------------------

def partials(kind: str, parts: int = 3):
    """Grouped digests over parts of the rows (each with its own key order), and the
    TDigests of every key in every part."""
    out, refs = [], []
    for part in range(parts):
        g, ref = grouped_of(kind, seed=10 + part, sizes=(200 + 300 * part,))
        out.append(g)
        refs.append(ref.digests)
    return out, refs


def _first_call(kind):
    rng = np.random.default_rng(99)
    return KINDS[kind][0](rng, 50, 0), pa.array(rng.normal(size=50))


@pytest.mark.parametrize("kind", ["string-layouts", "dictionary-ints", "timestamp-ns-zoned"])
def test_merge_unions_keys_and_merges_equal_keys_as_tdigest_merge(kind):
    grouped, refs = partials(kind)
    merged = trel.GroupedTDigest(DELTA, BUFFER)
    merged.update(*_first_call(kind))
    own = Reference().update(*_first_call(kind)).digests
    merged.merge(grouped)
    # This digest's keys first, then each partial's new keys in the partial's order.
    order = list(dict.fromkeys(list(own) + [k for r in refs for k in r]))
    assert canonical(merged.keys()) == order
    for key in order:
        want = own.get(key, trel.TDigest(DELTA, BUFFER))
        want.merge([r[key] for r in refs if key in r])  # all of a key's parts in one pass
        assert merged.digest(key).to_bytes() == want.to_bytes(), key
    one_by_one = trel.GroupedTDigest(DELTA, BUFFER)
    one_by_one.update(*_first_call(kind))
    for g in grouped:
        one_by_one.merge(g)
    assert canonical(one_by_one.keys()) == order


def test_self_merge_doubles_every_key_as_tdigest_self_merge():
    g, ref = grouped_of("bool", weighted=True)
    g.merge(g)
    for d in ref.digests.values():
        d.merge(d)
    assert_matches(g, ref)


def test_signed_and_unsigned_integer_partials_merge():
    signed, unsigned = trel.GroupedTDigest(DELTA, BUFFER), trel.GroupedTDigest(DELTA, BUFFER)
    signed.update(np.array([-1, 5], dtype=np.int8), np.array([1.0, 2.0]))
    unsigned.update(np.array([5, 200], dtype=np.uint8), np.array([3.0, 4.0]))
    signed.merge(unsigned)  # integers of any width and sign are one kind, as in update
    assert signed.keys().tolist() == [-1, 5, 200] and signed.count().tolist() == [1, 2, 1]


def test_merge_into_a_new_grouped_digest_takes_the_key_kind():
    g = trel.GroupedTDigest(DELTA, BUFFER)
    g.merge(grouped_of("date32")[0])
    with pytest.raises(TypeError, match="date32"):
        g.update(pa.array(["x"]), np.array([1.0]))


@pytest.mark.parametrize("kind", ["int-every-width", "string-layouts"])
@pytest.mark.parametrize("how", ["merge", "from_blobs"])
def test_a_partial_that_never_took_keys_merges_as_nothing(kind, how):
    """An empty partition's partial has no key kind yet: it joins any partial, first or last."""
    g, empty = _other(kind), trel.GroupedTDigest(DELTA, BUFFER)
    if how == "merge":
        twin = _other(kind)
        twin.merge([empty, empty])
        empty.merge(g)
        got = [twin, empty]
    else:
        got = [trel.GroupedTDigest.from_blobs([g.to_bytes(), empty.to_bytes()]),
               trel.GroupedTDigest.from_blobs([empty.to_bytes(), g.to_bytes()])]
    assert [d.to_bytes() for d in got] == [g.to_bytes()] * 2


def _other(kind, delta=DELTA, buffer_size=BUFFER):
    g = trel.GroupedTDigest(delta, buffer_size)
    g.update(KINDS[kind][0](np.random.default_rng(1), 20, 0), np.arange(20.0))
    return g


BAD_MERGES = {
    "other-delta": (lambda: _other("string-layouts", delta=31), "delta 31"),
    "other-buffer-size": (lambda: _other("string-layouts", buffer_size=17), "buffer size 17"),
    "integer-keys": (lambda: _other("int-every-width"), "integer keys into one of string"),
    "binary-keys": (lambda: _other("binary-layouts"), "binary keys"),
    "good-then-bad": (lambda: [_other("string-layouts"), _other("bool")], "bool keys"),
    "none": (lambda: [_other("string-layouts"), None], "not None"),
}


@pytest.mark.parametrize("make, message", BAD_MERGES.values(), ids=BAD_MERGES.keys())
def test_refused_merge_changes_nothing(make, message):
    g, twin = twins()
    others = make()
    given = [o for o in (others if isinstance(others, list) else [others]) if o is not None]
    before = [o.to_bytes() for o in given]
    with pytest.raises(ValueError, match=message):
        g.merge(others)
    assert_same_state(g, twin)
    assert [o.to_bytes() for o in given] == before


def test_timestamps_of_another_unit_do_not_merge():
    ms = trel.GroupedTDigest(DELTA, BUFFER)
    ms.update(pa.array([1], pa.timestamp("ms")), np.array([1.0]))
    with pytest.raises(ValueError, match=r"timestamp\[ns\] keys into one of timestamp\[ms\]"):
        ms.merge(_other("timestamp-ns-zoned"))


# ---- bad input --------------------------------------------------------------------------

def _stream(keys, **kwargs):
    return CountingStream([keys[:100], keys[100:200], keys[200:]], **kwargs)


def _spoil(array):
    array.n_buffers = 1


def _without_data(array):
    array.buffers[2] = None


def _views(size, buffer, offset):
    view = struct.pack("<i4sii", size, b"abcd", buffer, offset)
    return pa.Array.from_buffers(pa.string_view(), 1, [None, pa.py_buffer(view), pa.py_buffer(b"x" * 50)])


def _descent_at(at, rows):
    """Empty strings, but offset `at - 1` is 1: the offsets go back from 1 to 0 at `at`."""
    offsets = np.zeros(rows + 1, dtype=np.int32)
    array = pa.Array.from_buffers(pa.string(), rows, [None, pa.py_buffer(offsets), pa.py_buffer(b"x")])
    offsets[at - 1] = 1  # the array reads this memory in place
    return array


# Long columns are checked in pieces of this many offsets.
OFFSETS_PIECE = 1 << 18

# Offsets and views that would send a reader outside the array, refused as it is read.
MALFORMED_KEYS = {
    "offsets-backwards": lambda: strings_with_offsets([0, 5, 2]),
    "large-offsets-backwards": lambda: strings_with_offsets([0, 5, 2], pa.large_string()),
    "negative-first-offset": lambda: strings_with_offsets([-4, 0, 1]),
    "offsets-backwards-at-a-piece-end": lambda: _descent_at(OFFSETS_PIECE, OFFSETS_PIECE + 7),
    "offsets-backwards-at-a-piece-start": lambda: _descent_at(OFFSETS_PIECE + 1, OFFSETS_PIECE + 7),
    "offsets-backwards-at-the-end": lambda: _descent_at(3 * OFFSETS_PIECE + 5, 3 * OFFSETS_PIECE + 5),
    "bytes-without-data": lambda: CountingStream([pa.array(["abc", "de"])], spoil={0: _without_data}),
    "dictionary-of-offsets-backwards": lambda: pa.DictionaryArray.from_arrays(
        pa.array([0, 1], pa.int8()), strings_with_offsets([0, 5, 2])),
    "view-beyond-its-buffer": lambda: _views(20, 0, 40),
    "view-of-a-missing-buffer": lambda: _views(20, 3, 0),
    "view-of-negative-size": lambda: _views(-5, 0, 0),
}


@pytest.mark.parametrize("make", MALFORMED_KEYS.values(), ids=MALFORMED_KEYS.keys())
def test_malformed_string_keys_are_refused_before_any_is_read(make):
    g, twin = twins()
    keys = make()
    rows = len(keys) if isinstance(keys, pa.Array) else 2
    with pytest.raises(ValueError, match="malformed Arrow array"):
        g.update(keys, np.arange(rows, dtype=np.float64))
    assert_same_state(g, twin)


S = pa.array(["a", "zz", "new"] * 100)
X = np.linspace(0.0, 1.0, 300)
# id -> (keys, values, weights, error, message)
BAD_UPDATES = {
    "lengths-differ": (S, X[:-1], None, ValueError, "299 values"),
    "weights-length-differs": (S, X, X[:5], ValueError, "differ in length"),
    "negative-weight": (S, X, -X, ValueError, "non-negative"),
    "float-keys": (pa.array(X), X, None, TypeError, "keys of type double"),
    "list-keys": (pa.array([[1]] * 300), X, None, TypeError, r"list<item: int64>"),
    "decimal-keys": (pa.array([1] * 300, pa.decimal128(10, 2)), X, None, TypeError,
                     r"decimal128\(10, 2\)"),
    "keys-as-table": (pa.table({"k": S, "v": X}), X, None, TypeError, "keys must be a single"),
    "values-as-table": (S, pa.table({"a": X, "b": X}), None, TypeError, "values must be a single"),
    "string-values": (S, S, None, TypeError, "values"),
    "integer-keys-after-strings": (pa.array(np.arange(300)), X, None, TypeError,
                                   "but this digest's keys are string"),
    "large-binary-after-strings": (S.cast(pa.large_binary()), X, None, TypeError, "binary"),
    "dictionary-index-beyond": (pa.DictionaryArray.from_arrays(
        pa.array([0, 9] * 150, pa.int8()), pa.array(["a", "b"]), safe=False), X, None, ValueError,
        "dictionary index 9"),
    "keys-stream-fails": (_stream(S, error=b"disk on fire"), X, None, RuntimeError, "disk on fire"),
    "weights-stream-fails": (S, X, CountingStream([pa.array(X)], error=b"lost"), RuntimeError,
                             "lost"),
    "malformed-batch": (_stream(S, spoil={1: _spoil}), X, None, ValueError, "malformed Arrow"),
}


@pytest.mark.parametrize("keys, values, weights, error, message", BAD_UPDATES.values(),
                         ids=BAD_UPDATES.keys())
def test_bad_update_raises_and_changes_nothing(keys, values, weights, error, message):
    g, twin = twins()
    with pytest.raises(error, match=message):
        g.update(keys, values, weights)
    later = pa.array(["zz", "later"] * 40), np.arange(80.0)
    for d in (g, twin):  # the buffered values are as they were: later calls agree
        d.update(*later)
    assert_same_state(g, twin)


LATER_KEYS = {  # id -> (the first call's keys, a later call's keys, error, message)
    "timestamps-of-another-unit": (pa.array([1, 2], pa.timestamp("ms")),
                                   pa.array([1], pa.timestamp("us")), TypeError, "us"),
    "date64-after-date32": (pa.array([1, 2], pa.date32()), pa.array([1], pa.date64()), TypeError,
                            "keys are date32"),
    "integers-after-booleans": (pa.array([True, False]), np.array([1]), TypeError, "keys are bool"),
    "uint64-beyond-int64-after-signed": (np.array([-1, 2], dtype=np.int8),
                                         np.array([2**63], dtype=np.uint64), ValueError, "int64"),
    "negative-after-unsigned": (np.array([1, 2], dtype=np.uint8), np.array([-1]), ValueError,
                                "does not fit"),
}


@pytest.mark.parametrize("first, later, error, message", LATER_KEYS.values(),
                         ids=LATER_KEYS.keys())
def test_keys_the_first_call_rules_out_change_nothing(first, later, error, message):
    g, twin = (trel.GroupedTDigest(DELTA, BUFFER) for _ in range(2))
    for d in (g, twin):
        d.update(first, np.arange(2.0))
    with pytest.raises(error, match=message):
        g.update(later, np.array([1.0]))
    assert_same_state(g, twin)


@st.composite
def grouped_calls(draw):
    """A few update calls: keys from a small pool (strings or integers, some null), values
    with NaN and nulls, each call's columns cut into chunks at drawn places."""
    strings = draw(st.booleans())
    pool = draw(st.lists(st.text(max_size=3) if strings else st.integers(-3, 3), min_size=1,
                         max_size=6, unique=True))
    key = st.one_of(st.none(), st.sampled_from(pool))
    value = st.one_of(st.none(), st.just(float("nan")), st.floats(-1e6, 1e6))
    calls = []
    for _ in range(draw(st.integers(1, 4))):
        rows = draw(st.lists(st.tuples(key, value), max_size=60))
        cut = sorted(draw(st.lists(st.integers(0, len(rows)), max_size=3)))
        bounds = [0, *cut, len(rows)]
        pieces = [rows[a:b] for a, b in zip(bounds, bounds[1:])]
        keys = pa.chunked_array([[k for k, _ in p] for p in pieces],
                                pa.string() if strings else pa.int64())
        values = pa.chunked_array([[v for _, v in p] for p in pieces], pa.float64())
        calls.append((keys, values))
    return calls


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(grouped_calls())
def test_each_key_is_the_digest_of_its_values_in_row_order(calls):
    g, ref = trel.GroupedTDigest(DELTA, BUFFER), Reference()
    for keys, values in calls:
        g.update(keys, values)
        ref.update(keys, values)
    assert_matches(g, ref)
