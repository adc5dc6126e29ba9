"""CEP.match: the matcher over Python objects (Arrow, Polars, NumPy) gives exactly
what do_arrow_batch gives for the same values, and refuses bad input clearly."""

import random

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import trel
from arrow_c import StreamOnly
from test_cep import match as by_address
from test_cep import model_offence, model_sparse, random_table

TS = [10, 12, 15, 20, 31, 33]
LISTS = [[0, 3], [1, 2, 4], [3, 4, 5]]
STAGES = [np.array(v) for v in LISTS]
WORKED = [[0, 0], [1, 2], [3, 3]]

TIMESTAMP_FORMS = {
    "numpy-uint64": lambda t: np.array(t, dtype=np.uint64),
    "numpy-int64": lambda t: np.array(t, dtype=np.int64),
    "numpy-strided": lambda t: np.repeat(np.array(t, dtype=np.uint64), 2)[::2],
    "arrow-uint64": lambda t: pa.array(t, type=pa.uint64()),
    "arrow-sliced": lambda t: pa.array([7] + list(t), type=pa.uint64())[1:],
    "arrow-timestamp": lambda t: pa.array(t, type=pa.timestamp("ms")),
    "arrow-chunked": lambda t: pa.chunked_array([pa.array(t[:2], type=pa.int64()), pa.array([], type=pa.int64()),
                                                 pa.array(t[2:], type=pa.int64())]),
    "stream-only": lambda t: StreamOnly(pa.chunked_array([pa.array(t, type=pa.uint64())])),
    "polars": lambda t: pl.Series(t, dtype=pl.UInt64),
}

POSITION_FORMS = {
    "lists-as-numpy": lambda ls: [np.array(v) for v in ls],
    "uint16": lambda ls: [np.array(v, dtype=np.uint16) for v in ls],
    "arrow-int32": lambda ls: [pa.array(v, type=pa.int32()) for v in ls],
    "arrow-sliced": lambda ls: [pa.array([99] + v, type=pa.uint64())[1:] for v in ls],
    "polars": lambda ls: [pl.Series(v) for v in ls],
    "tuple-of-chunked": lambda ls: tuple(pa.chunked_array([v[:1], v[1:]]) for v in ls),
}


@pytest.mark.parametrize("make_ts", TIMESTAMP_FORMS.values(), ids=TIMESTAMP_FORMS.keys())
def test_worked_example_for_every_timestamp_form(make_ts):
    result = trel.CEP([5, 10]).match(make_ts(TS), [np.array(v) for v in LISTS])
    assert result.dtype == np.uint64 and result.flags.c_contiguous
    assert result.tolist() == WORKED


@pytest.mark.parametrize("make_lists", POSITION_FORMS.values(), ids=POSITION_FORMS.keys())
def test_worked_example_for_every_position_form(make_lists):
    result = trel.CEP([5, 10]).match(np.array(TS, dtype=np.uint64), make_lists(LISTS))
    assert result.tolist() == WORKED


@pytest.mark.parametrize("stages", [1, 2, 3, 5])
@pytest.mark.parametrize("sorted_lists", [True, False], ids=["sorted", "unsorted"])
def test_random_tables_equal_do_arrow_batch(stages, sorted_lists):
    rng = random.Random(77 * stages + sorted_lists)
    for _ in range(100):
        gaps, timestamps, lists = random_table(rng, stages, sorted_lists)
        expected = by_address(gaps, timestamps, *lists)
        args = (np.array(timestamps, dtype=np.uint64), [pa.array(v, type=pa.uint64()) for v in lists])
        offence = model_offence(timestamps, lists)
        if offence is not None:  # unsorted lists: refused, not searched
            with pytest.raises(ValueError, match=f"stage {offence[0]}, position {offence[1]} "):
                trel.CEP(gaps).match(*args)
            continue
        got = trel.CEP(gaps).match(*args)
        np.testing.assert_array_equal(got, expected)
        if stages > 1:
            assert got.tolist() == model_sparse(timestamps, lists, gaps)


def test_empty_stage_list_gives_no_chain():
    result = trel.CEP([5, 10]).match(np.array(TS, dtype=np.uint64),
                                     [STAGES[0], np.array([], dtype=np.uint64), STAGES[2]])
    assert result.shape == (3, 0)


def test_result_is_new_and_search_repeatable():
    cep, ts = trel.CEP([5, 10]), pa.array(TS, type=pa.uint64())
    first = cep.match(ts, STAGES)
    first[:] = 0
    assert cep.match(ts, STAGES).tolist() == WORKED
    assert ts.to_pylist() == TS


BAD = {
    "timestamps-list": (["10", "12"], LISTS, TypeError),
    "stage-list": (TS, [[0, 3], *STAGES[1:]], TypeError),
    "timestamps-float": (np.array(TS, dtype=np.float64), LISTS, TypeError),
    "timestamps-negative": (np.array([-1] + TS[1:], dtype=np.int64), LISTS, ValueError),
    # Long columns are checked in pieces: the last row of a partial last piece too.
    "timestamps-negative-far-on": (np.r_[TS, np.zeros(3 << 18, dtype=np.int64), -1], LISTS,
                                   ValueError),
    "timestamps-null": (pa.array([None] + TS[1:], type=pa.uint64()), LISTS, ValueError),
    "timestamps-table": (pa.table({"t": TS}), LISTS, TypeError),
    "stages-not-sequence": (TS, 5, TypeError),
    "stages-one-array": (TS, np.array([0, 1]), TypeError),
    "too-few-stages": (TS, LISTS[:2], ValueError),
    "too-many-stages": (TS, [*LISTS, [0]], ValueError),
    "position-negative": (TS, [[0, -3], *LISTS[1:]], ValueError),
    "position-beyond": (TS, [[0, 6], *LISTS[1:]], ValueError),
    "position-float": (TS, [np.array([0.0]), *LISTS[1:]], TypeError),
    "position-null": (TS, [pa.array([0, None]), *LISTS[1:]], ValueError),
    "position-bool": (TS, [np.array([True]), *LISTS[1:]], TypeError),
    "position-strings": (TS, [pa.array(["0"]), *LISTS[1:]], TypeError),
}


def test_stage_count_is_named_when_refused():
    with pytest.raises(ValueError, match="has 3 stages but 4 position columns"):
        trel.CEP([5, 10]).match(np.array(TS, dtype=np.uint64), [*STAGES, np.array([0])])


@pytest.mark.parametrize("timestamps, stages, error", BAD.values(), ids=BAD.keys())
def test_bad_input_raises(timestamps, stages, error):
    if isinstance(timestamps, list) and not isinstance(timestamps[0], str):
        timestamps = np.array(timestamps, dtype=np.uint64)
    if isinstance(stages, list) and stages is not BAD["stage-list"][1]:
        stages = [np.array(s) if isinstance(s, list) else s for s in stages]
    cep = trel.CEP([5, 10])
    with pytest.raises(error):
        cep.match(timestamps, stages)
    assert cep.match(np.array(TS, dtype=np.uint64), STAGES).tolist() == WORKED
