"""The methods that release the interpreter lock (TDigest.update, TDigest.quantiles,
NTDigest.update, CEP.match) run at once from eight Python threads, each on objects
of its own, and give exactly the results of the same calls made one after another.
A digest or digest array used by several threads at once runs their calls one at a
time: a call waits for the running one, and the result is that of the calls made in
some sequential order."""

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

    # Daemon threads: a deadlock fails the test instead of hanging the interpreter's exit.
    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(len(runs))]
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


# ---- one object, several threads -----------------------------------------------------

DATA = np.random.default_rng(1).normal(size=300_000)


def hammer(calls, times: int) -> None:
    """Makes each call `times` times; any exception fails the test."""
    for _ in range(times):
        for call in calls:
            call()


class Recorded:
    """An Arrow column that notes, when a call imports it, which it was: the import
    runs inside the call, once the digest is held, so the notes give the order in
    which the calls ran."""

    def __init__(self, values, log: list, key) -> None:
        self.array, self.log, self.key = pa.array(values), log, key

    def __arrow_c_array__(self, requested_schema=None):
        self.log.append(self.key)
        return self.array.__arrow_c_array__(requested_schema)


def test_eight_threads_feeding_one_digest_equal_their_calls_in_the_order_they_ran():
    rng = np.random.default_rng(5)
    parts = np.array_split(rng.permutation(np.arange(THREADS * 60_000, dtype=np.float64)),
                           THREADS * 6)
    log: list = []
    shared = trel.TDigest(100, 500)

    def feeder(t):
        mine = [Recorded(p, log, (t, k)) for k, p in enumerate(parts[t::THREADS])]
        return lambda: [shared.update(column) for column in mine]

    run_together([feeder(t) for t in range(THREADS)])
    assert sorted(log) == sorted((t, k) for t in range(THREADS) for k in range(6))
    assert shared.count() == THREADS * 60_000  # nothing lost
    assert shared.min() == 0.0 and shared.max() == THREADS * 60_000 - 1
    replay = trel.TDigest(100, 500)
    for t, k in log:
        replay.update(parts[t::THREADS][k])
    np.testing.assert_array_equal(shared.quantiles(FRACTIONS), replay.quantiles(FRACTIONS))


def test_shared_tdigest_waits_instead_of_racing():
    d = trel.TDigest(100, 500)
    other = trel.TDigest(100, 500)
    other.add(0.0)
    sink = trel.TDigest(100, 500)
    # time.sleep(0) lets the other threads in while the digest is idle.
    feeder = [lambda: d.update(DATA), lambda: d.quantiles(FRACTIONS), lambda: time.sleep(0)]
    readers = [lambda: d.quantile(0.5), lambda: d.ranks(DATA[:100]), lambda: d.add(0.0),
               lambda: d.merge(other), lambda: sink.merge([d, d]), lambda: repr(d),
               lambda: d.update(DATA[:10], np.ones(10)), lambda: time.sleep(0)]
    run_together([lambda: hammer(feeder, 20)] + [lambda: hammer(readers, 100)] * 3)
    # Every call ran, whole: 20 updates, and per reader round one add, one merged value
    # and ten weighted values.
    assert d.count() == 20 * len(DATA) + 3 * 100 * 12
    assert d.min() == DATA.min() and d.max() == DATA.max()
    estimates = d.quantiles(FRACTIONS)
    assert not np.isnan(estimates).any() and np.all(np.diff(estimates) >= 0)


def test_merges_in_opposite_orders_do_not_deadlock():
    a, b, c = trel.TDigest(100, 500), trel.TDigest(100, 500), trel.TDigest(100, 500)
    a.update(DATA)
    b.update(-DATA)
    run_together([lambda: hammer([lambda: a.merge([b]), lambda: a.update(DATA[:1000])], 30),
                  lambda: hammer([lambda: b.merge(a), lambda: b.update(DATA[:1000])], 30),
                  lambda: hammer([lambda: c.merge([a, b]), lambda: c.merge([b, c, a])], 30)])
    low, high = min(DATA.min(), -DATA.max()), max(DATA.max(), -DATA.min())
    assert all((x.min(), x.max()) == (low, high) for x in (a, b, c))


def test_shared_ntdigest_waits_instead_of_racing():
    nt = trel.NTDigest(2, 100, 500)
    table = pa.table({"a": DATA, "b": -DATA})
    run_together([lambda: hammer([lambda: nt.update(table), lambda: time.sleep(0)], 10),
                  lambda: hammer([lambda: nt.quantile(0, 0.5), lambda: nt.update([DATA, -DATA]),
                                  lambda: nt.quantiles(1, FRACTIONS), lambda: nt.digest(0),
                                  lambda: time.sleep(0)], 20)])
    assert nt.digest(0).count() == nt.digest(1).count() == 30 * len(DATA)
    assert nt.quantile(0, 0.0) == DATA.min() and nt.quantile(1, 1.0) == -DATA.min()


class Reentrant:
    """A column whose export calls back into the digest being fed."""

    def __init__(self, digest) -> None:
        self.digest = digest

    def __arrow_c_array__(self, requested_schema=None):
        self.digest.quantile(0.5)
        return pa.array([1.0]).__arrow_c_array__(requested_schema)


def test_a_call_from_inside_a_call_on_the_same_digest_is_refused_not_hung():
    d = trel.TDigest(100, 500)
    with pytest.raises(RuntimeError, match="already in use by a call on the same thread"):
        d.update(Reentrant(d))
    d.update(DATA)  # the digest is free again
    assert d.count() == len(DATA)
