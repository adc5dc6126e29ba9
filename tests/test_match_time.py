"""CEP.match(time_only=True), CEP.count and CEP.funnel: chains in time alone and the
counts of chains of both kinds, against brute-force models on small logs."""

from __future__ import annotations

import itertools

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import given, settings

import trel
from test_cep import model_offence, model_runs
from test_match_groups import event_log, four_threads, grouped_logs  # noqa: F401

M = 2**64


def runs_of(groups, rows):
    """Run index of every row: a run is a maximal stretch of equal group values."""
    if groups is None:
        return [0] * rows
    run, out = 0, []
    for i, g in enumerate(groups):
        run += i > 0 and g != groups[i - 1]
        out.append(run)
    return out


def model_time_chains(timestamps, lists, gaps, groups=None):
    """Every combination of one list entry per stage, in list order, kept when each
    neighbour is a later row of the same run within the gap in time."""
    run = runs_of(groups, len(timestamps))
    chains = []
    for combo in itertools.product(*lists):
        if all(p < q and run[p] == run[q] and timestamps[p] <= timestamps[q] <= timestamps[p] + g
               for p, q, g in zip(combo, combo[1:], gaps)):
            chains.append(list(combo))
    return [list(col) for col in zip(*chains)] if chains else [[] for _ in lists]


def model_of(time_only):
    if time_only:
        return model_time_chains
    return lambda timestamps, lists, gaps, groups=None: model_runs(
        timestamps, lists, gaps, groups if groups is not None else [0] * len(timestamps))


def model_funnel(model, timestamps, lists, gaps, groups):
    """Starts (or runs, with groups) with a chain of the first k stages, for every k."""
    run = runs_of(groups, len(timestamps))
    out = []
    for k in range(1, len(lists) + 1):
        starts = model(timestamps, lists[:k], gaps[:k - 1], groups)[0]
        found = set(starts)
        out.append(len({run[p] for p in found}) if groups is not None
                   else sum(p in found for p in lists[0]))
    return out


def model_per_run(chains, timestamps, groups):
    run = runs_of(groups, len(timestamps))
    firsts = [i for i in range(len(timestamps)) if i == 0 or run[i] != run[i - 1]]
    counts = [0] * len(firsts)
    for p in (chains[0] if chains else []):
        counts[run[p]] += 1
    return firsts, counts


def test_time_only_chains_reach_across_rows_but_not_beyond_the_gap():
    # A cart 20 s after the view but 151 rows later: beyond a row gap of 60, within its time.
    ts = np.arange(200, dtype=np.uint64) // 8
    view, cart, late = np.array([0]), np.array([151]), np.array([199])
    cep = trel.CEP([60])
    assert cep.match(ts, [view, cart]).shape == (2, 0)
    assert cep.match(ts, [view, cart], time_only=True).tolist() == [[0], [151]]
    assert trel.CEP([23]).match(ts, [view, late], time_only=True).shape == (2, 0)  # 24 s later


@pytest.mark.parametrize("gap, ts, lists, expected", [
    (0, [5, 5, 5], [[0, 1], [1, 2]], [[0, 0, 1], [1, 2, 2]]),
    (0, [5, 5], [[1], [0]], [[], []]),
    (0, [5, 5], [[0], [0]], [[], []]),
    (0, [5, 5], [[0, 0], [1]], [[0, 0], [1, 1]]),
    (5, [7, 3, 9], [[0], [1, 2]], [[0], [2]]),
    (2**32 - 1, [M - 2, M - 1], [[0], [1]], [[0], [1]]),
], ids=["equal-times-chain-in-row-order", "earlier-row-never", "same-row-never",
        "listed-twice-twice", "earlier-time-never", "no-wrap-at-the-top"])
def test_equal_timestamps_are_ordered_by_row(gap, ts, lists, expected):
    got = trel.CEP([gap]).match(np.array(ts, dtype=np.uint64), [np.array(v) for v in lists],
                                time_only=True)
    assert got.tolist() == expected


@pytest.mark.parametrize("gaps, ts, lists, groups, expected", [
    ([0, 0], [0, 0, 0, 0], [[2], [1, 3], [2]], [7] * 4, [1, 1, 0]),
    ([10, 10], [0, 1, 2, 0, 1, 2], [[0, 1, 3], [2, 4], [5]], list("aaabbb"), [2, 2, 1]),
    ([5], [0, 5], [[0], [1]], [1, 1], [1, 1]),
    ([5], [0, 6], [[0], [1]], [1, 1], [1, 0]),
    ([5, 5], [0, 1, 2], [[0], [], [2]], [1, 1, 1], [1, 0, 0]),
], ids=["only-entries-that-end-a-chain-lead-on", "runs-not-starts", "gap-reached-exactly",
        "gap-passed", "empty-stage"])
def test_funnel_by_group_counts_runs_that_reach_each_stage(gaps, ts, lists, groups, expected):
    got = trel.CEP(gaps).funnel(np.array(ts, dtype=np.uint64),
                                [np.array(v, dtype=np.uint64) for v in lists], pa.array(groups),
                                time_only=True)
    assert got.tolist() == expected


@settings(max_examples=300, deadline=None)
@given(log=grouped_logs())
def test_time_only_chains_count_and_funnel_equal_the_model(log):
    gaps, timestamps, lists, groups = log
    cep = trel.CEP(gaps)
    args = (np.array(timestamps, dtype=np.uint64), [np.array(v, dtype=np.int64) for v in lists])
    if model_offence(timestamps, lists, groups) is not None:
        with pytest.raises(ValueError, match="must"):
            cep.count(*args, np.array(groups), time_only=True)
        return
    for time_only in (True, False):
        model = model_of(time_only)
        for g in (None, groups):
            if g is None and model_offence(timestamps, lists) is not None:
                continue
            given_groups = None if g is None else np.array(g)
            expected = model(timestamps, lists, gaps, g)
            if time_only:
                got = cep.match(*args, given_groups, time_only=True)
                assert got.tolist() == expected and got.shape[0] == len(lists)
            counted = cep.count(*args, given_groups, time_only=time_only)
            if g is None:
                assert counted == len(expected[0])
            else:
                assert [a.tolist() for a in counted] == list(model_per_run(expected, timestamps, g))
            assert cep.funnel(*args, given_groups, time_only=time_only).tolist() == model_funnel(
                model, timestamps, lists, gaps, g)


@pytest.mark.parametrize("density", [0.1, 0.4], ids=["fewer-chains-than-starts", "more-chains"])
@pytest.mark.parametrize("time_only", [False, True], ids=["rows-and-time", "time-only"])
def test_counts_equal_the_chains_on_many_blocks(time_only, density):
    rng = np.random.default_rng(5)
    gaps, timestamps, lists, groups = event_log(rng, 20_000, 3, density)
    cep = trel.CEP(gaps)
    chains = cep.match(timestamps, lists, groups, time_only=time_only)
    assert chains.shape[1] > 5_000
    run = np.cumsum(np.r_[False, groups[1:] != groups[:-1]])
    flat = timestamps + np.uint64(1000) * run.astype(np.uint64)  # one run, ascending
    one_run = cep.match(flat, lists, time_only=time_only)  # one run: searched stage by stage
    np.testing.assert_array_equal(one_run, chains)
    starts = one_run[0]
    assert cep.count(flat, lists, time_only=time_only) == len(starts)
    assert cep.funnel(flat, lists, time_only=time_only)[-1] == np.isin(lists[0], starts).sum()
    firsts, per_run = cep.count(timestamps, lists, groups, time_only=time_only)
    np.testing.assert_array_equal(firsts, np.flatnonzero(np.r_[True, groups[1:] != groups[:-1]]))
    np.testing.assert_array_equal(per_run, np.bincount(run[chains[0]], minlength=len(firsts)))
    funnel = [len(np.unique(run[cep.__class__(gaps[:k - 1]).match(
        timestamps, lists[:k], groups, time_only=time_only)[0]])) for k in (1, 2, 3)]
    assert cep.funnel(timestamps, lists, groups, time_only=time_only).tolist() == funnel


@pytest.mark.parametrize("repeat", [1, 3], ids=["rows-once", "rows-listed-thrice"])
def test_runs_with_long_lists_equal_each_run_searched_alone(repeat, four_threads):
    # Runs of 1 to 700 rows, each list holding up to hundreds of a run's rows (some
    # listed again and again): each run alone is one run, searched by stages.
    rng = np.random.default_rng(31 + repeat)
    lengths = rng.integers(1, 700, size=60)
    groups = np.repeat(np.arange(60), lengths)
    timestamps = np.concatenate([np.cumsum(rng.integers(0, 3, size=k)) for k in lengths]).astype(np.uint64)
    lists = [np.repeat(np.flatnonzero(rng.random(len(groups)) < 0.6), repeat).astype(np.uint64)
             for _ in range(3)]
    cep = trel.CEP([4, 2])
    bounds = np.r_[0, np.cumsum(lengths)]
    chains, reached = [], np.zeros(3, dtype=np.int64)
    for a, b in zip(bounds, bounds[1:]):
        alone = [v[(v >= a) & (v < b)] - np.uint64(a) for v in lists]
        chains.append(cep.match(timestamps[a:b], alone, time_only=True) + np.uint64(a))
        reached += cep.funnel(timestamps[a:b], alone, time_only=True) > 0
    expected = np.concatenate(chains, axis=1)
    assert expected.shape[1] > 10_000
    np.testing.assert_array_equal(cep.match(timestamps, lists, groups, time_only=True), expected)
    assert cep.funnel(timestamps, lists, groups, time_only=True).tolist() == reached.tolist()


def test_max_chains_refuses_before_the_array_is_made():
    ts = np.zeros(3000, dtype=np.uint64)
    rows = [np.arange(3000), np.arange(3000)]
    cep = trel.CEP([0])
    assert cep.count(ts, rows, time_only=True) == 3000 * 2999 // 2
    with pytest.raises(ValueError, match=r"4498500 chains, more than max_chains \(4498499\)"):
        cep.match(ts, rows, time_only=True, max_chains=4498499)
    assert cep.match(ts, rows, time_only=True, max_chains=4498500).shape == (2, 4498500)
    with pytest.raises(ValueError, match="max_chains"):
        cep.match(ts, rows, max_chains=0)


def test_counts_beyond_64_bits_are_refused_but_funnels_are_not():
    ts = np.zeros(2000, dtype=np.uint64)
    rows = [np.arange(2000)] * 7  # C(2000, 7) chains: above 2^64
    cep = trel.CEP([0] * 6)
    with pytest.raises(ValueError, match="more chains than"):
        cep.count(ts, rows, time_only=True)
    assert cep.funnel(ts, rows, time_only=True).tolist() == [2000 - k for k in range(7)]


def _descend_inside(ts, lists):
    lists[1][[500, 501]] = lists[1][[501, 500]]


def _descend_far(ts, lists):
    lists[2][len(lists[2]) * 3 // 4] = 3  # pieces of runs seek their entries wrongly


def _beyond(ts, lists):
    lists[2][-1] = len(ts) + 5


def _beyond_after_a_descent(ts, lists):
    _descend_far(ts, lists)
    lists[0][-1] = len(ts)


DISORDERS = {"rows-descend-in-a-piece": _descend_inside, "rows-descend-far-on": _descend_far,
             "a-row-beyond": _beyond, "a-row-beyond-after-a-descent": _beyond_after_a_descent}


@pytest.mark.parametrize("spoil", DISORDERS.values(), ids=DISORDERS.keys())
def test_time_searches_of_many_runs_refuse_disorder_as_the_checks_word_it(spoil, four_threads):
    # Many short runs are searched run by run, checking the order as they read; the
    # message must be the one of the checks that run before a search of rows and time.
    gaps, ts, lists, groups = event_log(np.random.default_rng(8), 20_000, 3, 0.4)
    spoil(ts, lists)
    cep = trel.CEP(gaps)
    with pytest.raises(ValueError) as expected:
        cep.match(ts, lists, groups)
    for call in (cep.match, cep.count, cep.funnel):
        with pytest.raises(ValueError) as got:
            call(ts, lists, groups, time_only=True)
        assert str(got.value) == str(expected.value)


def test_a_timestamp_that_falls_within_a_run_is_refused_where_it_falls(four_threads):
    gaps, ts, lists, groups = event_log(np.random.default_rng(8), 20_000, 3, 0.4)
    entry = 1000 + next(i for i, (p, q) in enumerate(zip(lists[0][1000:], lists[0][1001:]))
                        if groups[p] == groups[q] and ts[p] > 0) + 1
    ts[lists[0][entry]] = 0
    cep = trel.CEP(gaps)
    for call in (cep.match, cep.count, cep.funnel):
        with pytest.raises(ValueError, match=rf"stage 0, position {entry} of its list"):
            call(ts, lists, groups, time_only=True)
