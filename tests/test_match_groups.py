"""CEP.match on event logs: runs of equal groups searched apart, the ordering it
requires (and refuses with the stage and position), and results that do not
depend on the number of threads."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import polars as pl
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pandas_versions
import test_golden
import trel
from arrow_c import exported, strings_with_offsets
from test_cep import model_offence, model_runs, model_sparse

M = 2**64


def per_run_calls(cep, timestamps, lists, groups, **options):
    """match on each run's rows alone, positions made global, concatenated."""
    groups = np.asarray(groups)
    cuts = [0, *(np.flatnonzero(groups[1:] != groups[:-1]) + 1).tolist(), len(groups)]
    parts = []
    for a, b in zip(cuts, cuts[1:]):
        local = [rows[(rows >= a) & (rows < b)] - a for rows in lists]
        parts.append(cep.match(timestamps[a:b], local, **options) + np.uint64(a))
    return np.concatenate(parts, axis=1)


def event_log(rng, users: int, stages: int, density: float):
    """Rows sorted by (user, ts): each user's timestamps ascend from their own origin,
    so they fall back at every change of user."""
    lengths = rng.integers(1, 40, size=users)
    groups = np.repeat(rng.choice(10**6, size=users, replace=False) - 5000, lengths)
    timestamps = np.concatenate(
        [rng.integers(0, 100) + np.cumsum(rng.integers(0, 4, size=k)) for k in lengths]
    ).astype(np.uint64)
    lists = [np.flatnonzero(rng.random(len(groups)) < density).astype(np.uint64)
             for _ in range(stages)]
    gaps = rng.integers(0, 12, size=stages - 1).tolist()
    return gaps, timestamps, lists, groups


def run_ids(groups: np.ndarray) -> np.ndarray:
    return np.concatenate([[0], np.cumsum(groups[1:] != groups[:-1])])


GROUP_FORMS = {
    "numpy-int64": lambda g: g,
    "numpy-int32": lambda g: g.astype(np.int32),
    "numpy-uint64": lambda g: (g + 2**40).astype(np.uint64),
    "numpy-int8-alternating": lambda g: (run_ids(g) % 2).astype(np.int8),
    "numpy-strided": lambda g: np.repeat(g, 2)[::2],
    "arrow-uint16": lambda g: pa.array((run_ids(g) % 3).astype(np.uint16)),
    "arrow-chunked": lambda g: pa.chunked_array([g[:5], g[5:5], g[5:]]),
    "arrow-dictionary": lambda g: pa.array(g.astype(str)).dictionary_encode(),
    "arrow-chunked-dictionary": lambda g: pa.chunked_array(
        [g[:7].astype(str), g[7:].astype(str)]).dictionary_encode(),
    "polars-categorical": lambda g: pl.Series(g.astype(str)).cast(pl.Categorical),
    "polars-int64": lambda g: pl.Series(g),
}


def values_of(groups) -> np.ndarray:
    """The values whose runs the matcher sees: a dictionary column's indices."""
    if isinstance(groups, pl.Series):
        return groups.to_physical().to_numpy()
    if isinstance(groups, pa.ChunkedArray):
        groups = groups.combine_chunks()
    if isinstance(groups, pa.DictionaryArray):
        return groups.indices.to_numpy()
    return np.asarray(groups)


@pytest.mark.parametrize("form", GROUP_FORMS.values(), ids=GROUP_FORMS.keys())
@pytest.mark.parametrize("stages", [1, 2, 3, 5])
def test_groups_equal_per_run_calls(form, stages):
    rng = np.random.default_rng(stages)
    found = 0
    for _ in range(4):
        gaps, timestamps, lists, groups = event_log(rng, 50, stages, 0.3)
        cep = trel.CEP(gaps)
        given_groups = form(groups)
        seen = values_of(given_groups)
        got = cep.match(timestamps, lists, given_groups)
        assert got.dtype == np.uint64 and got.flags.c_contiguous
        np.testing.assert_array_equal(got, per_run_calls(cep, timestamps, lists, seen))
        assert got.tolist() == model_runs(timestamps.tolist(), [v.tolist() for v in lists], gaps,
                                          seen.tolist())
        found += got.shape[1]
    assert found > 0


def test_many_blocks_equal_the_model():
    """Enough starts for several blocks per run and many runs per block."""
    rng = np.random.default_rng(5)
    gaps, timestamps, lists, groups = event_log(rng, 700, 3, 0.6)
    cep = trel.CEP(gaps)
    plain = [v.tolist() for v in lists]
    got = cep.match(timestamps, lists, groups)
    assert got.tolist() == model_runs(timestamps.tolist(), plain, gaps, groups.tolist())
    ordered = np.cumsum(rng.integers(0, 3, size=len(groups))).astype(np.uint64)
    got = cep.match(ordered, lists)
    assert len(lists[0]) > 8000 and got.shape[1] > 1000
    assert got.tolist() == model_sparse(ordered.tolist(), plain, gaps)


def test_unsorted_lists_through_the_address_form_on_many_blocks():
    """do_arrow_batch keeps searching lists in any order: the block cursors found by
    binary search are wrong there and must be redone, to the model's chains."""
    rng = np.random.default_rng(8)
    n = 40_000
    timestamps = np.cumsum(rng.integers(0, 3, size=n)).astype(np.uint64)
    lists = [np.flatnonzero(rng.random(n) < 0.3).astype(np.uint64) for _ in range(3)]
    for rows in lists:
        part = rows[len(rows) // 3: len(rows) // 2]
        rng.shuffle(part)
    gaps = [6, 9]
    with exported(*[pa.array(c, type=pa.uint64()) for c in [timestamps, *lists]]) as cols:
        got = trel.CEP(gaps).do_arrow_batch([c.array for c in cols], [c.schema for c in cols])
    assert got.tolist() == model_sparse(timestamps.tolist(), [v.tolist() for v in lists], gaps)


def test_a_value_that_comes_back_starts_a_new_run():
    timestamps = np.array([0, 1, 2, 3, 4, 5], dtype=np.uint64)
    lists = [np.array([0, 2, 4]), np.array([1, 3, 5])]
    groups = np.array([7, 7, 8, 8, 7, 7])
    got = trel.CEP([5]).match(timestamps, lists, groups)
    assert got.tolist() == [[0, 2, 4], [1, 3, 5]]
    # One run: row 0 reaches rows 1, 3 and 5 within 5 ticks and 5 positions.
    assert trel.CEP([5]).match(timestamps, lists).tolist() == [
        [0, 0, 0, 2, 2, 4], [1, 3, 5, 3, 5, 5]]


def test_timestamps_may_fall_back_between_runs_only():
    timestamps = np.array([10, 11, 12, 0, 1, 2], dtype=np.uint64)
    lists = [np.array([0, 3]), np.array([1, 4]), np.array([2, 5])]
    groups = pa.array(["ann", "ann", "ann", "bob", "bob", "bob"]).dictionary_encode()
    assert trel.CEP([1, 1]).match(timestamps, lists, groups).tolist() == [[0, 3], [1, 4], [2, 5]]
    with pytest.raises(ValueError, match="stage 0, position 1 of its list .row 3. has timestamp 0"):
        trel.CEP([1, 1]).match(timestamps, lists)


def test_duplicate_rows_are_kept_and_give_their_chains_twice():
    timestamps = np.array([10, 12, 15], dtype=np.uint64)
    got = trel.CEP([5]).match(timestamps, [np.array([0, 0]), np.array([1, 2])])
    assert got.tolist() == [[0, 0, 0, 0], [1, 2, 1, 2]]


def test_a_folded_timestamp_needs_rows_sorted_by_user_then_time():
    """user * 10**6 + ts is the groups trick by hand: it holds only on rows sorted
    by (user, ts). A log sorted by (ts, user) is refused, not searched to nothing."""
    rng = np.random.default_rng(3)
    log = pl.DataFrame({"user": rng.integers(0, 20, 400), "ts": rng.integers(0, 1000, 400)})
    wrong = log.sort("ts", "user")
    folded = (wrong["user"] * 10**6 + wrong["ts"]).cast(pl.UInt64)
    rows = [pl.Series(np.arange(0, 400, 2)), pl.Series(np.arange(1, 400, 2))]
    with pytest.raises(ValueError, match="timestamps must not decrease"):
        trel.CEP([50]).match(folded, rows)
    right = log.sort("user", "ts")
    folded = (right["user"] * 10**6 + right["ts"]).cast(pl.UInt64)
    by_groups = trel.CEP([50]).match(right["ts"], rows, right["user"])
    np.testing.assert_array_equal(trel.CEP([50]).match(folded, rows), by_groups)
    assert by_groups.shape[1] > 0


# ---- Refusals --------------------------------------------------------------------

TS = np.array([10, 12, 15, 20, 31, 33], dtype=np.uint64)
LISTS = [[0, 3], [1, 2, 4], [3, 4, 5]]

ORDER = {
    # (lists, timestamps, groups, (stage, position) named)
    "stage-0-descends": ([[3, 0], *LISTS[1:]], TS, None, (0, 1)),
    "later-stage-descends": ([LISTS[0], [1, 4, 2], LISTS[2]], TS, None, (1, 2)),
    "first-offence-wins": ([LISTS[0], [1, 4, 2], [5, 3]], TS, None, (1, 2)),
    "timestamps-descend": (LISTS, np.array([10, 12, 15, 20, 11, 33], dtype=np.uint64), None, (1, 2)),
    "halves-concatenated": ([[0, 1, 2, 3, 4, 5]] * 3, np.array([3, 4, 5, 0, 1, 2], dtype=np.uint64),
                            None, (0, 3)),
    "descends-within-a-run": ([[0, 1, 2, 3, 4, 5]] * 3, np.array([3, 4, 5, 9, 1, 2], dtype=np.uint64),
                              np.array([0, 0, 0, 1, 1, 1]), (0, 4)),
    "rows-descend-across-runs": ([[3, 1], *LISTS[1:]], TS, np.array([0, 0, 1, 1, 2, 2]), (0, 1)),
}


@pytest.mark.parametrize("lists, timestamps, groups, where", ORDER.values(), ids=ORDER.keys())
def test_ordering_refused_with_stage_and_position(lists, timestamps, groups, where):
    cep = trel.CEP([5, 10])
    with pytest.raises(ValueError, match=f"stage {where[0]}, position {where[1]} of its list"):
        cep.match(timestamps, [np.array(v) for v in lists], groups)
    assert model_offence(timestamps.tolist(), lists,
                         None if groups is None else groups.tolist()) == where
    # The address form searches the same lists without refusing.
    with exported(*[pa.array(c, type=pa.uint64()) for c in [timestamps, *lists]]) as cols:
        cep.do_arrow_batch([c.array for c in cols], [c.schema for c in cols])


PIECE = 2**18  # a multiple of the entries of a list that the checks take as one piece


@pytest.mark.parametrize("fall, run_starts, gap_in_lists, refused", [
    (PIECE, [], False, True),
    (PIECE, [PIECE], False, False),
    (PIECE + 1, [PIECE], False, True),
    (PIECE - 1, [PIECE], False, True),
    (700, [], True, False),
], ids=["at-a-piece-edge-within-a-run", "where-a-run-begins", "just-after-a-run-begins",
        "just-before-a-run-ends", "between-rows-no-list-holds"])
def test_timestamps_that_fall_in_a_long_column(fall, run_starts, gap_in_lists, refused):
    # Every row (but a stretch before the fall) in both lists: the fall lies between two
    # entries at the edge of two pieces, or just beside it.
    n = PIECE + 1000
    ts = np.arange(n, dtype=np.uint64) + np.uint64(10**6)
    ts[fall:] -= np.uint64(500)
    groups = np.zeros(n, dtype=np.int64)
    for start in run_starts:
        groups[start:] += 1
    rows = np.arange(n, dtype=np.uint64)
    if gap_in_lists:
        rows = np.delete(rows, np.arange(fall - 600, fall))
    cep = trel.CEP([5])
    if refused:
        where = int(np.searchsorted(rows, fall))
        with pytest.raises(ValueError, match=rf"stage 0, position {where} of its list \(row {fall}\)"):
            cep.count(ts, [rows, rows], groups)
        with pytest.raises(ValueError, match=rf"position {where} of its list \(row {fall}\)"):
            cep.match(ts, [rows, rows], groups)
    else:
        chains = cep.match(ts, [rows, rows], groups).shape[1]
        assert chains == cep.count(ts, [rows, rows], groups)[1].sum() > 0


@pytest.mark.parametrize("stage0, stage2, where", [
    ([3, 0], [9], "position 9 of stage 2"),
    ([3, 0, 9], [5], "position 9 of stage 0"),
    ([3, 7, 0, 8], [9], "position 7 of stage 0"),
], ids=["later-stage", "same-list-after-the-offence", "first-of-several"])
def test_rows_beyond_the_table_are_reported_before_the_order(stage0, stage2, where):
    with pytest.raises(ValueError, match=f"{where} is not a row"):
        trel.CEP([5, 10]).match(TS, [np.array(stage0), np.array(LISTS[1]), np.array(stage2)])


def dictionaries_apart():
    return pa.chunked_array([pa.array(["a", "a", "b"]).dictionary_encode(),
                             pa.array(["b", "c", "c"]).dictionary_encode()])


GROUP_REFUSALS = {
    "too-short": (lambda: np.zeros(5, dtype=np.int64), ValueError, "holds 5 values but there are 6"),
    "too-long": (lambda: pa.array(range(7)), ValueError, "holds 7 values but there are 6"),
    "null": (lambda: pa.array([1, 1, None, 2, 2, 2]), ValueError, r"must not hold nulls \(row 2\)"),
    "null-second-chunk": (lambda: pa.chunked_array([[1, 1, 2], [2, None, 2]]), ValueError,
                          r"must not hold nulls \(row 4\)"),
    "null-string": (lambda: pa.array(["a", "a", None, "b", "b", "b"]), ValueError,
                    r"must not hold nulls \(row 2\)"),
    "float": (lambda: np.zeros(6), TypeError, "groups: keys of type float64"),
    "numpy-bool": (lambda: np.zeros(6, dtype=bool), TypeError, "groups: keys of type bool"),
    "nested": (lambda: pa.array([[1]] * 6), TypeError, "groups: keys of type list"),
    "table": (lambda: pa.table({"g": range(6)}), TypeError, "single column"),
    "list": (lambda: [0, 0, 1, 1, 2, 2], TypeError, "expected an Arrow array"),
    "string-offsets-backwards": (lambda: strings_with_offsets([0, 1, 1, 5, 2, 3, 4]), ValueError,
                                 "malformed Arrow array"),
}


@pytest.mark.parametrize("make, error, message", GROUP_REFUSALS.values(), ids=GROUP_REFUSALS.keys())
def test_bad_groups_refused(make, error, message):
    cep = trel.CEP([5, 10])
    stages = [np.array(v) for v in LISTS]
    with pytest.raises(error, match=message):
        cep.match(TS, stages, make())
    assert cep.match(TS, stages, None).tolist() == [[0, 0], [1, 2], [3, 3]]


@pytest.fixture
def four_threads():
    """Four threads whatever the machine, then the OpenMP runtime's count again."""
    trel.set_num_threads(4)
    yield
    trel.set_num_threads(None)


def long_groups(rng, rows: int) -> np.ndarray:
    """Runs of 1 to 5000 rows, some values coming back later."""
    lengths = rng.integers(1, 5000, size=rows // 100)
    values = rng.integers(0, 50, size=len(lengths))
    return np.repeat(values, lengths)[:rows]


LONG_GROUP_FORMS = {
    "int64-chunks": lambda g, cuts: pa.chunked_array([g[a:b] for a, b in cuts]),
    "uint8-strided": lambda g, cuts: g.astype(np.uint8).repeat(2)[::2],
    "string-chunks": lambda g, cuts: pa.chunked_array([g[a:b].astype(str) for a, b in cuts],
                                                      type=pa.string()),
    "large-binary": lambda g, cuts: pa.array(g.astype(str)).cast(pa.large_binary()),
    "string-view": lambda g, cuts: pa.array(g.astype(str)).cast(pa.string_view()),
}


@pytest.mark.parametrize("form", LONG_GROUP_FORMS.values(), ids=LONG_GROUP_FORMS.keys())
def test_long_groups_give_the_runs_of_one_scan_wherever_they_are_split(form, four_threads):
    # Chunk edges (empty chunks among them) and the scan's own pieces fall inside runs.
    rng = np.random.default_rng(19)
    rows = 400_003
    g = long_groups(rng, rows)
    edges = [0, 1, 65_536, 65_536, 65_537, 200_000, 331_071, rows]
    cuts = list(zip(edges, edges[1:]))
    firsts, per_run = trel.CEP([]).count(np.zeros(rows, np.uint64), [np.array([0], np.uint64)],
                                         form(g, cuts))
    np.testing.assert_array_equal(firsts, np.flatnonzero(np.r_[True, g[1:] != g[:-1]]))
    assert per_run.sum() == 1


@pytest.mark.parametrize("kind", [pa.string(), pa.large_binary(), pa.string_view()],
                         ids=["string", "large-binary", "string-view"])
def test_string_groups_that_differ_in_one_byte_anywhere_are_runs_apart(kind):
    # Each length from 0 to 20, each value twice, then the same with one byte changed at
    # every place in turn (the last bytes of long ones too): only the changes open runs.
    values = []
    for n in range(21):
        base = "".join(chr(97 + (i * 7) % 26) for i in range(n))
        values += [base, base]
        for i in range(n):
            values += [base[:i] + "#" + base[i + 1:]] * 2
    g = np.array(values, dtype=object)
    groups = pa.array(values, pa.string()).cast(kind)
    firsts, _ = trel.CEP([]).count(np.zeros(len(g), np.uint64), [np.array([0], np.uint64)], groups)
    np.testing.assert_array_equal(firsts, np.flatnonzero(np.r_[True, g[1:] != g[:-1]]))


@pytest.mark.parametrize("width", [1, 5, 8, 11, 16, 40])
@pytest.mark.parametrize("kind", [pa.string(), pa.large_binary()], ids=["string", "large-binary"])
def test_ids_of_one_width_open_a_run_at_a_change_of_any_byte(kind, width, four_threads):
    # Each run's id differs from the one before in one byte, its place turning through
    # the width; the scan's pieces and the chunk edges (array slices) fall anywhere.
    rng = np.random.default_rng(width)
    runs = 20_000
    ids = np.empty((runs, width), dtype=np.uint8)
    ids[0] = rng.integers(97, 123, size=width)
    for r in range(1, runs):
        ids[r] = ids[r - 1]
        ids[r, r % width] = 97 + (ids[r, r % width] - 97 + rng.integers(1, 26)) % 26
    rows = np.repeat(ids, rng.integers(1, 20, size=runs), axis=0)
    column = pa.array(rows.view(f"S{width}").ravel()).cast(kind)
    edges = [0, 1, 65_536, 65_541, 150_000, len(rows)]
    groups = pa.chunked_array([column.slice(a, b - a) for a, b in zip(edges, edges[1:])])
    firsts, _ = trel.CEP([]).count(np.zeros(len(rows), np.uint64), [np.array([0], np.uint64)], groups)
    expected = np.flatnonzero(np.r_[True, (rows[1:] != rows[:-1]).any(axis=1)])
    np.testing.assert_array_equal(firsts, expected)
    assert len(expected) == runs


ODD_IDS = {"all-one-width": None, "one-shorter": "u123456", "one-longer": "u123456789"}


@pytest.mark.parametrize("odd", ODD_IDS.values(), ids=ODD_IDS.keys())
@pytest.mark.parametrize("start", [0, 3], ids=["whole-array", "sliced"])
@pytest.mark.parametrize("kind", [pa.string(), pa.large_binary()], ids=["string", "large-binary"])
def test_ids_of_one_width_but_one_far_on_give_the_runs(kind, start, odd, four_threads):
    # Eight-byte ids, one of them (past the first pieces of the import's and the scan's
    # passes) of another width: the scan of ids of one width must not read across it.
    rng = np.random.default_rng(23)
    values = np.repeat([f"u{v:07d}" for v in range(40_000)], rng.integers(1, 15, size=40_000)).astype(object)
    if odd is not None:
        values[290_001] = odd
    groups = pa.array(values, kind).slice(start)
    g = values[start:]
    firsts, _ = trel.CEP([]).count(np.zeros(len(g), np.uint64), [np.array([0], np.uint64)], groups)
    np.testing.assert_array_equal(firsts, np.flatnonzero(np.r_[True, g[1:] != g[:-1]]))


@pytest.mark.parametrize("kind", [pa.int32(), pa.string()], ids=["int32", "string"])
def test_the_first_null_of_a_long_column_is_named(kind, four_threads):
    values = [str(v) if kind == pa.string() else v for v in np.arange(300_000) // 7]
    for row in (290_000, 140_001):
        values[row] = None
    groups = pa.chunked_array([pa.array(values[:100_000], kind), pa.array(values[100_000:], kind)])
    with pytest.raises(ValueError, match=r"must not hold nulls \(row 140001\)"):
        trel.CEP([]).count(np.zeros(300_000, np.uint64), [np.array([0], np.uint64)], groups)


def per_chunk_dictionaries(g):
    return pa.chunked_array([pa.array(g[:9].astype(str)).dictionary_encode(),
                             pa.array(g[9:].astype(str)).dictionary_encode()])


def polars_categorical_chunks(g):
    return pl.concat([pl.Series(g[:9].astype(str)).cast(pl.Categorical),
                      pl.Series(g[9:].astype(str)).cast(pl.Categorical)], rechunk=False)


def duckdb_varchar(g):
    import duckdb
    frame = pd_frame(g)  # noqa: F841 (read by the query)
    return duckdb.sql("select g::varchar as g from frame order by i").to_arrow_table().column("g")


def pd_frame(g):
    import pandas as pd
    return pd.DataFrame({"g": g, "i": np.arange(len(g))})


# Every key type, each made from integer group values so that its runs are theirs.
KEY_FORMS = {
    "arrow-string": lambda g: pa.array(g.astype(str)),
    "arrow-large-string": lambda g: pa.array(g.astype(str), type=pa.large_string()),
    "arrow-string-view": lambda g: pa.array(g.astype(str), type=pa.string_view()),
    "arrow-binary": lambda g: pa.array([str(v).encode() for v in g], type=pa.binary()),
    "arrow-large-binary": lambda g: pa.array([str(v).encode() for v in g], type=pa.large_binary()),
    "arrow-chunked-string": lambda g: pa.chunked_array([g[:4].astype(str), g[4:].astype(str)]),
    "dictionary-per-chunk": per_chunk_dictionaries,
    "arrow-bool": lambda g: pa.array(run_ids(g) % 2 == 1),
    "arrow-timestamp": lambda g: pa.array(g, type=pa.timestamp("ms", tz="UTC")),
    "arrow-date32": lambda g: pa.array(g - g.min(), type=pa.int32()).cast(pa.date32()),
    "polars-string": lambda g: pl.Series(g.astype(str)),
    "polars-categorical-chunks": polars_categorical_chunks,
    "pandas-str": lambda g: pandas_versions.exported(pd_frame(g)["g"].astype(str)),
    "pandas-categorical": lambda g: pandas_versions.exported(
        pd_frame(g)["g"].astype(str).astype("category")),
    "duckdb-varchar": duckdb_varchar,
}


@pytest.mark.parametrize("form", KEY_FORMS.values(), ids=KEY_FORMS.keys())
def test_groups_of_every_key_type_equal_per_run_calls(form):
    rng = np.random.default_rng(3)
    found = 0
    for _ in range(3):
        gaps, timestamps, lists, groups = event_log(rng, 40, 3, 0.3)
        cep = trel.CEP(gaps)
        for time_only in (False, True):
            got = cep.match(timestamps, lists, form(groups), time_only=time_only)
            expected = per_run_calls(cep, timestamps, lists, groups, time_only=time_only)
            np.testing.assert_array_equal(got, expected)
            found += got.shape[1]
    assert found > 0


def test_dictionaries_are_read_by_their_values():
    # Two indices of one value are one run; one index over chunks of other dictionaries too.
    twice = pa.DictionaryArray.from_arrays(pa.array([0, 0, 0, 1, 1, 1], pa.int8()), ["u", "u"])
    apart = pa.chunked_array([pa.array(list("aab")).dictionary_encode(),
                              pa.array(list("bcc")).dictionary_encode()])
    stages = [np.array(v) for v in LISTS]
    assert trel.CEP([5, 10]).match(TS, stages, twice).tolist() == [[0, 0], [1, 2], [3, 3]]
    assert trel.CEP([5, 10]).match(TS, stages, apart).shape == (3, 0)  # every chain crosses runs
    assert trel.CEP([2]).match(TS, stages[:2], apart).tolist() == [[0], [1]]


# ---- Fuzzing: random logs against per-run calls and the model --------------------


@st.composite
def grouped_logs(draw):
    stages = draw(st.integers(1, 4))
    rows = draw(st.integers(1, 40))
    groups = sorted(draw(st.lists(st.integers(-3, 3), min_size=rows, max_size=rows)))
    if draw(st.booleans()):
        groups = groups[::-1]  # descending runs are runs too
    t = draw(st.sampled_from([0, M - 100]))
    timestamps = []
    for i in range(rows):
        if i and groups[i] != groups[i - 1] and draw(st.booleans()):
            t = draw(st.sampled_from([0, 5, M - 100]))  # a new run may start anywhere
        t = min(t + draw(st.sampled_from([0, 1, 2, 5])), M - 1)
        timestamps.append(t)
    lists = [sorted(draw(st.lists(st.integers(0, rows - 1), max_size=rows)))
             for _ in range(stages)]
    if draw(st.integers(0, 4)) == 0 and any(len(v) > 1 for v in lists):
        v = next(v for v in lists if len(v) > 1)
        v.reverse()
    gaps = draw(st.lists(st.sampled_from([0, 1, 3, 8, 2**32 - 1]), min_size=stages - 1,
                         max_size=stages - 1))
    return gaps, timestamps, lists, groups


@settings(max_examples=300, deadline=None)
@given(log=grouped_logs())
def test_fuzz_groups_against_the_model(log):
    gaps, timestamps, lists, groups = log
    cep = trel.CEP(gaps)
    args = (np.array(timestamps, dtype=np.uint64), [np.array(v, dtype=np.int64) for v in lists],
            np.array(groups))
    offence = model_offence(timestamps, lists, groups)
    if offence is not None:
        with pytest.raises(ValueError, match=f"stage {offence[0]}, position {offence[1]} "):
            cep.match(*args)
        return
    assert cep.match(*args).tolist() == model_runs(timestamps, lists, gaps, groups)


# ---- The same chains at every thread count --------------------------------------

WORKLOADS = textwrap.dedent(
    """
    import hashlib, json, sys
    sys.path.insert(0, {tests!r})
    import numpy as np, pyarrow as pa, trel
    from arrow_c import exported, strings_with_offsets
    import test_golden

    def digest(a):
        return [list(a.shape), hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()]

    out = {{"golden": test_golden.chains()}}
    rng = np.random.default_rng(11)
    n = 300_000
    ts = np.cumsum(rng.integers(0, 3, size=n)).astype(np.uint64)
    lists = [np.flatnonzero(rng.random(n) < 0.1).astype(np.uint64) for _ in range(4)]
    for stages in (2, 3, 4):
        out[f"match/{{stages}}"] = digest(trel.CEP([20] * (stages - 1)).match(ts, lists[:stages]))
    users = np.repeat(np.arange(5000), rng.integers(1, 120, size=5000))[:n]
    users = np.concatenate([users, np.full(n - len(users), 5000)])
    local = (ts - ts[np.searchsorted(users, users)]).astype(np.uint64)
    out["groups"] = digest(trel.CEP([20, 20]).match(local, lists[:3], users))
    out["time"] = digest(trel.CEP([20, 20]).match(local, lists[:3], users, time_only=True))
    out["time/per-run"] = digest(trel.CEP([20, 20]).count(local, lists[:3], users, time_only=True)[1])
    out["time/funnel"] = trel.CEP([20, 20]).funnel(local, lists[:3], users, time_only=True).tolist()
    for rows in lists:  # unsorted stretches: block cursors must be redone
        part = rows[len(rows) // 4: len(rows) // 2]
        rng.shuffle(part)
    with exported(*[pa.array(c, type=pa.uint64()) for c in [ts, *lists[:3]]]) as cols:
        out["address-unsorted"] = digest(trel.CEP([20, 20]).do_arrow_batch(
            [c.array for c in cols], [c.schema for c in cols]))
    print(json.dumps(out))
    """
)


def workloads_at(threads: int) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    code = WORKLOADS.format(tests=os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=300, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_same_chains_at_every_thread_count():
    counts = sorted({1, 2, 3, os.cpu_count() or 1})
    one, *others = [workloads_at(t) for t in counts]
    assert one["golden"] == json.loads(test_golden.GOLDEN_CHAINS.read_text())
    for threads, got in zip(counts[1:], others):
        assert got == one, threads
    assert one["match/3"][0][1] > 10_000 and one["groups"][0][1] > 1000
