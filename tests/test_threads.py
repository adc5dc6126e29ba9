"""The methods that release the interpreter lock (TDigest.update, TDigest.quantiles,
NTDigest.update, CEP.match) run at once from eight Python threads, each on objects
of its own, and give exactly the results of the same calls made one after another.
A digest used by two threads at once refuses the second call instead of racing it."""

from __future__ import annotations

import threading
import time

import numpy as np
import pyarrow as pa
import pytest

import trel

THREADS = 8
ROUNDS = 3
FRACTIONS = np.linspace(0.0, 1.0, 101)


def event_table(rng, rows: int, stages: int):
    timestamps = np.cumsum(rng.integers(0, 4, size=rows)).astype(np.uint64)
    lists = [np.sort(rng.choice(rows, size=rows // 3, replace=False)) for _ in range(stages)]
    gaps = rng.integers(0, 12, size=stages - 1).tolist()
    return gaps, timestamps, lists


def workload(seed: int):
    """The calls one thread makes, on objects it makes itself; returns every result."""
    rng = np.random.default_rng(seed)
    values = rng.normal(size=120_000) * (seed + 1)
    chunks = [values[:40_000], pa.array(values[40_000:80_000]),
              pa.chunked_array([values[80_000:100_000], values[100_000:]])]
    table = pa.table({"a": rng.normal(size=60_000),
                      "b": rng.integers(-1000, 1000, size=60_000, dtype=np.int32),
                      "c": rng.uniform(size=60_000).astype(np.float32)})
    gaps, timestamps, lists = event_table(rng, 60_000, 3 + seed % 3)

    def run():
        out = []
        td = trel.TDigest(100, 500)
        for chunk in chunks:
            td.update(chunk)
            out.append(td.quantiles(FRACTIONS))
        nt = trel.NTDigest(3, 50 + seed, 300)
        nt.update(table)
        nt.update([table.column(i) for i in range(3)])
        out.append(np.array([[nt.quantile(i, q) for q in FRACTIONS] for i in range(3)]))
        cep = trel.CEP(gaps)
        out.append(cep.match(timestamps, lists))
        out.append(cep.match(pa.array(timestamps), [pa.array(v) for v in lists]))
        return out

    return run


def assert_same(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        np.testing.assert_array_equal(g, e)


def run_together(runs) -> list:
    """Starts one thread per run at the same moment; the results in run order."""
    results: list = [None] * len(runs)
    errors: list = []
    start = threading.Barrier(len(runs))

    def body(i):
        try:
            start.wait()
            results[i] = runs[i]()
        except BaseException as e:  # reported by the caller
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(len(runs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    if errors:
        raise errors[0]
    return results


@pytest.fixture(scope="module")
def runs():
    return [workload(seed) for seed in range(THREADS)]


@pytest.fixture(scope="module")
def one_after_another(runs):
    return [run() for run in runs]


@pytest.mark.parametrize("round_", range(ROUNDS), ids=lambda r: f"round{r}")
def test_eight_threads_equal_sequential_calls(runs, one_after_another, round_):
    for got, expected in zip(run_together(runs), one_after_another):
        assert_same(got, expected)


# ---- one object, two threads --------------------------------------------------------

BUSY = "being updated by another thread"
DATA = np.random.default_rng(1).normal(size=300_000)


def hammer(calls, times: int) -> int:
    """Makes each call `times` times; returns how many were refused as busy. Any
    other exception fails the test."""
    refusals = 0
    for _ in range(times):
        for call in calls:
            try:
                call()
            except RuntimeError as e:
                assert BUSY in str(e)
                refusals += 1
    return refusals


def shared_tdigest():
    d = trel.TDigest(100, 500)
    other = trel.TDigest(100, 500)
    other.add(0.0)
    # time.sleep(0) lets the other thread in while the digest is idle: without it the
    # lock changes hands only inside the lock-free calls, and one side never gets in.
    feeder = [lambda: d.update(DATA), lambda: d.quantiles(FRACTIONS), lambda: time.sleep(0)]
    readers = [lambda: d.quantile(0.5), lambda: d.quantiles(FRACTIONS), lambda: d.add(0.0),
               lambda: d.merge(other), lambda: other.merge([d]), lambda: d.update(DATA[:10]),
               lambda: time.sleep(0)]
    return d, feeder, readers


def test_shared_tdigest_refuses_instead_of_racing():
    d, feeder, readers = shared_tdigest()
    # Which calls were refused depends on timing; each refusal was a clean RuntimeError.
    run_together([lambda: hammer(feeder, 20), lambda: hammer(readers, 200)])
    d.update(DATA)  # so that the bounds are known whatever was refused
    assert d.quantile(0.0) == DATA.min() and d.quantile(1.0) == DATA.max()
    estimates = d.quantiles(FRACTIONS)
    assert not np.isnan(estimates).any() and np.all(np.diff(estimates) >= 0)


def test_shared_ntdigest_refuses_instead_of_racing():
    nt = trel.NTDigest(2, 100, 500)
    table = pa.table({"a": DATA, "b": -DATA})
    run_together([lambda: hammer([lambda: nt.update(table), lambda: time.sleep(0)], 10),
                  lambda: hammer([lambda: nt.quantile(0, 0.5), lambda: nt.update([DATA, -DATA]),
                                  lambda: time.sleep(0)], 100)])
    nt.update(table)
    assert nt.quantile(0, 0.0) == DATA.min() and nt.quantile(1, 1.0) == -DATA.min()
