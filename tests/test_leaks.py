"""Nothing handed to trel is kept or lost: resident memory stays flat over 100,000
calls of every entry point, on good and on refused input; every exported struct is
released exactly once (by trel when it took it, else by its producer); NumPy
buffers and producer objects get back every reference they lent."""

from __future__ import annotations

import concurrent.futures
import contextlib
import gc
import json
import os
import subprocess
import sys

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import trel
from arrow_c import Counted, Tally, exported, handmade, wrap_exported

MiB = 1 << 20
CALLS = 100_000
WARMUP = 5_000
BOUND = 4 * MiB


def resident() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def sanitized() -> bool:
    """True under AddressSanitizer, whose quarantine holds freed memory back."""
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


@contextlib.contextmanager
def discarded_output():
    """Sends file descriptors 1 and 2 to /dev/null: refused calls report on standard
    error and TDigest.add_arrow on standard output, 100,000 times over."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = os.dup(1), os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
        os.dup2(null, 2)
        yield
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in (*saved, null):
            os.close(fd)


def refused(error, fn, *args):
    try:
        fn(*args)
    except error:
        return
    raise AssertionError(f"{fn.__qualname__}{args!r} did not raise {error}")


# ---- resident memory over 100,000 calls ---------------------------------------------
#
# Each case builds its objects once and returns one step: a good call and a refused
# call of the same entry point. The inputs are small, so that the loop is quick and a
# leak of even a few dozen bytes per call shows.

SMALL = np.array([3.0, 1.0, 2.0, 5.0])
SMALL_ARROW = pa.array([3.0, 1.0, None, 5.0])
STRINGS = pa.array(["a", "b"])
TS = np.array([10, 12, 15, 20, 31, 33], dtype=np.uint64)
STAGES = [np.array([0, 3]), np.array([1, 2, 4]), np.array([3, 4, 5])]


def tdigest_new(keep):
    return lambda: (trel.TDigest(100, 50), refused(TypeError, trel.TDigest, -1, 5))


def tdigest_add(keep):
    d = trel.TDigest(50, 20)
    return lambda: (d.add(1.5), refused(TypeError, d.add, "x"))


def tdigest_add_arrow(keep):
    d = trel.TDigest(50, 20)
    good = keep.enter_context(exported(SMALL))
    bad = handmade(array_released=True)
    return lambda: (d.add_arrow(*good.pair), refused(ValueError, d.add_arrow, *bad.pair))


def tdigest_update_arrow(keep):
    d = trel.TDigest(50, 20)
    return lambda: (d.update(SMALL_ARROW), refused(TypeError, d.update, STRINGS))


def tdigest_update_stream(keep):
    d = trel.TDigest(50, 20)
    good = pa.chunked_array([SMALL_ARROW, SMALL_ARROW])
    bad = pa.chunked_array([STRINGS])
    return lambda: (d.update(good), refused(TypeError, d.update, bad))


def tdigest_update_numpy(keep):
    d = trel.TDigest(50, 20)
    flat = np.zeros((2, 2))
    return lambda: (d.update(SMALL[::2]), refused(ValueError, d.update, flat))


def tdigest_quantile(keep):
    d = trel.TDigest(50, 20)
    d.update(SMALL)
    return lambda: (d.quantile(0.5), refused(TypeError, d.quantile, "x"))


def tdigest_quantiles(keep):
    d = trel.TDigest(50, 20)
    d.update(SMALL)
    qs = [0.1, 0.5, 0.9]
    return lambda: (d.quantiles(qs), refused(TypeError, d.quantiles, "ab"))


def tdigest_merge(keep):
    d, a, b = trel.TDigest(50, 20), trel.TDigest(50, 20), trel.TDigest(50, 20)
    a.update(SMALL)
    b.update(SMALL)
    return lambda: (d.merge(a), d.merge([a, b]), refused(ValueError, d.merge, [a, None]))


def ntdigest_new(keep):
    return lambda: (trel.NTDigest(3, 50, 20),
                    refused((ValueError, MemoryError), trel.NTDigest, -1, 100, 500))


def ntdigest_add_arrow(keep):
    nt = trel.NTDigest(3, 50, 20)
    good = keep.enter_context(exported(SMALL))
    return lambda: (nt.add_arrow(1, *good.pair), refused(IndexError, nt.add_arrow, 3, *good.pair))


def ntdigest_batch_add_arrow(keep):
    nt = trel.NTDigest(2, 50, 20)
    cols = keep.enter_context(exported(SMALL, SMALL.astype(np.int32)))
    arrays, schemas = [c.array for c in cols], [c.schema for c in cols]
    return lambda: (nt.batch_add_arrow(arrays, schemas),
                    refused(ValueError, nt.batch_add_arrow, arrays, schemas[:1]))


def ntdigest_update(keep):
    nt = trel.NTDigest(2, 50, 20)
    table = pa.table({"a": SMALL, "b": SMALL.astype(np.int16)})
    wrong = pa.table({"a": SMALL})
    return lambda: (nt.update(table), refused(ValueError, nt.update, wrong))


def ntdigest_quantile(keep):
    nt = trel.NTDigest(2, 50, 20)
    nt.update([SMALL, SMALL])
    return lambda: (nt.quantile(1, 0.5), refused(IndexError, nt.quantile, 2, 0.5))


def cep_new(keep):
    return lambda: (trel.CEP([5, 10]), refused(TypeError, trel.CEP, [-1]))


def cep_do_arrow_batch(keep):
    cep = trel.CEP([5, 10])
    cols = keep.enter_context(exported(*(pa.array(c, type=pa.uint64()) for c in [TS, *STAGES])))
    arrays, schemas = [c.array for c in cols], [c.schema for c in cols]
    return lambda: (cep.do_arrow_batch(arrays, schemas),
                    refused(ValueError, cep.do_arrow_batch, arrays[:2], schemas[:2]))


def cep_match(keep):
    cep = trel.CEP([5, 10])
    beyond = [STAGES[0], np.array([1, 9]), STAGES[2]]
    arrow_stages = [pa.array(s) for s in STAGES]
    return lambda: (cep.match(TS, STAGES), cep.match(pa.array(TS), arrow_stages),
                    refused(ValueError, cep.match, TS, beyond))


# The slowest first, so that the workers measuring them finish together.
ENTRY_POINTS = {f.__name__.replace("_", "-"): f for f in [
    cep_match, tdigest_merge, ntdigest_update, cep_do_arrow_batch, tdigest_add_arrow,
    ntdigest_batch_add_arrow, ntdigest_new, tdigest_update_arrow, tdigest_update_stream,
    tdigest_update_numpy, ntdigest_add_arrow, ntdigest_quantile, tdigest_add, tdigest_new,
    tdigest_quantiles, cep_new, tdigest_quantile,
]}


def measure(names) -> dict:
    """Growth of resident memory, in bytes, over CALLS steps of each named case after a
    warm-up. Runs in a worker process of its own (see `growth`)."""
    out = {}
    for name in names:
        with contextlib.ExitStack() as keep, discarded_output():
            step = ENTRY_POINTS[name](keep)
            for _ in range(WARMUP):
                step()
            gc.collect()
            before = resident()
            for _ in range(CALLS):
                step()
            gc.collect()
            out[name] = resident() - before
    return out


WORKER = """
import json, sys
sys.path.insert(0, {tests!r})
import test_leaks
print(json.dumps(test_leaks.measure(sys.argv[1:])))
"""


@pytest.fixture(scope="module")
def growth():
    """Each case measured in a worker process of its own, a few at once: a process's
    resident size is its own, and the pytest process's allocations do not blur it.
    One OpenMP thread, and no more workers than the cores this process may use: a
    parallel region whose threads outnumber the cores costs milliseconds on each of the
    100,000 calls, and the count changes nothing that is measured."""
    if sanitized():
        pytest.skip("the sanitizer's allocator holds freed memory back: resident size says "
                    "nothing there")
    env = dict(os.environ, OMP_NUM_THREADS="1")
    code = WORKER.format(tests=os.path.dirname(os.path.abspath(__file__)))

    def run(name):
        proc = subprocess.run([sys.executable, "-c", code, name], env=env, capture_output=True,
                              text=True, timeout=900)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.strip().splitlines()[-1])

    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    workers = max(1, min(4, cores))
    results = {}
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for measured in pool.map(run, ENTRY_POINTS):
            results.update(measured)
    return results


@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_resident_memory_stays_flat(growth, name):
    grown = growth[name]
    assert grown <= BOUND, f"resident memory grew by {grown / MiB:.2f} MiB over {CALLS} steps"


# ---- exported structs are released exactly once --------------------------------------

TABLE = pa.table({"a": [1.0, 2.0, 3.0], "b": pa.array([4, 5, 6], type=pa.int32())})


def counted_calls():
    """(call, error) pairs: call(c) hands producers c(data) to one method; c wraps
    data in a Counted producer."""
    ts, stages = pa.array(TS), [pa.array(s) for s in STAGES]
    chunked = pa.chunked_array([SMALL_ARROW, SMALL_ARROW])
    return {
        "tdigest-array": (lambda c: trel.TDigest(50, 20).update(c(SMALL_ARROW)), None),
        "tdigest-stream": (lambda c: trel.TDigest(50, 20).update(c(chunked)), None),
        "tdigest-polars": (lambda c: trel.TDigest(50, 20).update(c(pl.Series([1.0, None]))),
                           None),
        "tdigest-strings": (lambda c: trel.TDigest(50, 20).update(c(STRINGS)), TypeError),
        "tdigest-string-stream": (lambda c: trel.TDigest(50, 20).update(
            c(pa.chunked_array([STRINGS]))), TypeError),
        "tdigest-table": (lambda c: trel.TDigest(50, 20).update(c(TABLE)), TypeError),
        "ntdigest-table": (lambda c: trel.NTDigest(2, 50, 20).update(c(TABLE)), None),
        "ntdigest-batch": (lambda c: trel.NTDigest(2, 50, 20).update(c(TABLE.to_batches()[0])),
                           None),
        "ntdigest-polars-frame": (lambda c: trel.NTDigest(2, 50, 20).update(
            c(pl.from_arrow(TABLE))), None),
        "ntdigest-sequence": (lambda c: trel.NTDigest(2, 50, 20).update(
            [c(SMALL_ARROW), c(chunked)]), None),
        "ntdigest-sequence-strings-second": (lambda c: trel.NTDigest(3, 50, 20).update(
            [c(SMALL_ARROW), c(STRINGS), c(SMALL_ARROW)]), TypeError),
        "ntdigest-too-few-columns": (lambda c: trel.NTDigest(3, 50, 20).update(c(TABLE)),
                                     ValueError),
        "match": (lambda c: trel.CEP([5, 10]).match(c(ts), [c(s) for s in stages]), None),
        "match-stream-timestamps": (lambda c: trel.CEP([5, 10]).match(
            c(pa.chunked_array([ts])), [c(s) for s in stages]), None),
        "match-row-beyond": (lambda c: trel.CEP([5, 10]).match(
            c(ts), [c(s) for s in stages[:2]] + [c(pa.array([9]))]), ValueError),
        "match-table-timestamps": (lambda c: trel.CEP([5]).match(c(TABLE), stages), TypeError),
    }


CALLS_COUNTED = counted_calls()


@pytest.mark.parametrize("call, error", CALLS_COUNTED.values(), ids=CALLS_COUNTED.keys())
def test_capsules_are_released_once(call, error):
    tally = Tally()
    producers = []

    def counted(data):
        producers.append(Counted(data, tally))
        return producers[-1]

    if error is None:
        call(counted)
    else:
        with pytest.raises(error):
            call(counted)
    # Everything exported was taken by trel and released before the call returned...
    assert tally.counts and tally.counts == [1] * len(tally.counts)
    # ... no producer is still referenced by trel ...
    untouched = [Counted(SMALL_ARROW, tally)]
    assert {sys.getrefcount(p) for p in producers} == {sys.getrefcount(p) for p in untouched}
    gc.collect()
    # ... and the capsules' own destructors found the structs released.
    assert tally.counts == [1] * len(tally.counts)


ADDRESS_CALLS = {  # the method, and how many of the columns it takes
    "tdigest-add-arrow": (lambda cols: trel.TDigest(50, 20).add_arrow(*cols[0].pair), 1),
    "ntdigest-add-arrow": (lambda cols: trel.NTDigest(1, 50, 20).add_arrow(0, *cols[0].pair), 1),
    "ntdigest-batch": (lambda cols: trel.NTDigest(4, 50, 20).batch_add_arrow(
        [c.array for c in cols], [c.schema for c in cols]), 4),
    "do-arrow-batch": (lambda cols: trel.CEP([5, 10]).do_arrow_batch(
        [c.array for c in cols], [c.schema for c in cols]), 4),
}
GOOD_COLUMNS = [pa.array(c, type=pa.uint64()) for c in [TS, *STAGES]]
# The first column holds a null: each method refuses it.
BAD_COLUMNS = [pa.array([10, None, 12, 15, 20, 31], type=pa.uint64()), *GOOD_COLUMNS[1:]]


@pytest.mark.parametrize("columns, error", [(GOOD_COLUMNS, None), (BAD_COLUMNS, ValueError)],
                         ids=["good", "refused"])
@pytest.mark.parametrize("method, taken", ADDRESS_CALLS.values(), ids=ADDRESS_CALLS.keys())
def test_address_methods_never_release(method, taken, columns, error):
    tally = Tally()
    with exported(*columns[:taken]) as cols:
        cols = cols if isinstance(cols, list) else [cols]
        for c in cols:
            wrap_exported(c, tally)
        if error is None:
            method(cols)
        else:
            with pytest.raises(error):
                method(cols)
        assert tally.counts == [0] * 2 * len(cols)
    assert tally.counts == [1] * 2 * len(cols)  # by the producer, on leaving `exported`


# ---- references lent by NumPy arrays and producers ----------------------------------

NUMPY_CALLS = {
    "tdigest-update": (lambda a: trel.TDigest(50, 20).update(a), SMALL.copy(), None),
    "tdigest-update-strided": (lambda a: trel.TDigest(50, 20).update(a[::2]), SMALL.copy(), None),
    "tdigest-update-2d": (lambda a: trel.TDigest(50, 20).update(a), np.zeros((2, 2)),
                          ValueError),
    "tdigest-update-big-endian": (lambda a: trel.TDigest(50, 20).update(a),
                                  np.arange(3, dtype=">f8"), TypeError),
    "tdigest-update-complex": (lambda a: trel.TDigest(50, 20).update(a),
                               np.array([1 + 2j]), TypeError),
    "tdigest-quantiles": (lambda a: trel.TDigest(50, 20).quantiles(a), np.array([0.5]), None),
    "ntdigest-update": (lambda a: trel.NTDigest(2, 50, 20).update([a, a]), SMALL.copy(), None),
    "ntdigest-update-second-refused": (
        lambda a: trel.NTDigest(2, 50, 20).update([a, np.array(["x"])]), SMALL.copy(), TypeError),
    "match-timestamps": (lambda a: trel.CEP([5, 10]).match(a, STAGES), TS.copy(), None),
    "match-positions": (lambda a: trel.CEP([5]).match(TS, [a, a]), np.array([0, 1]), None),
    "match-positions-beyond": (lambda a: trel.CEP([5]).match(TS, [a, a]), np.array([0, 6]),
                               ValueError),
}


@pytest.mark.parametrize("call, array, error", NUMPY_CALLS.values(), ids=NUMPY_CALLS.keys())
def test_numpy_buffers_are_given_back(call, array, error):
    before = sys.getrefcount(array)
    if error is None:
        call(array)
    else:
        with pytest.raises(error):
            call(array)
    assert sys.getrefcount(array) == before
    array.resize(array.shape[0] + 1, refcheck=False)  # refused while a buffer is still held


# ---- sequences whose items live only while they are looked at ------------------------


class Fresh:
    """A sequence that makes a new column each time one of its items is asked for."""

    def __init__(self, n, make):
        self.n, self.make = n, make

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        return self.make(i)


class Lying(Fresh):
    """Says it holds one item more than it yields."""

    def __len__(self):
        return self.n + 1


def test_ntdigest_update_of_fresh_items():
    nt = trel.NTDigest(3, 50, 20)
    nt.update(Fresh(3, lambda i: np.array([1.0, 2.0, 10.0 * i])))
    assert [nt.quantile(i, 1.0) for i in range(3)] == [2.0, 10.0, 20.0]


def test_ntdigest_update_of_sequence_shorter_than_its_length():
    nt = trel.NTDigest(3, 50, 20)
    with pytest.raises(IndexError):
        nt.update(Lying(2, lambda i: np.array([1.0, 2.0])))
    assert all(np.isnan(nt.quantile(i, 0.5)) for i in range(3))


def test_sequence_emptied_while_it_is_read():
    class Emptying:
        def __init__(self, owner):
            self.owner = owner

        def __arrow_c_array__(self, requested_schema=None):
            self.owner.clear()
            return pa.array([0], type=pa.uint64()).__arrow_c_array__(requested_schema)

    stages: list = []
    stages += [Emptying(stages), np.array([1]), np.array([2])]
    with pytest.raises(IndexError):
        trel.CEP([5, 5]).match(TS, stages)
    columns: list = []
    columns += [Emptying(columns), SMALL, SMALL]
    nt = trel.NTDigest(3, 50, 20)
    with pytest.raises(IndexError):
        nt.update(columns)
    assert all(np.isnan(nt.quantile(i, 0.5)) for i in range(3))


def test_match_of_fresh_items():
    result = trel.CEP([5, 5]).match(TS, Fresh(3, lambda i: np.array([i])))
    assert result.tolist() == [[0], [1], [2]]


def test_match_of_sequence_shorter_than_its_length():
    with pytest.raises(IndexError):
        trel.CEP([5, 5]).match(TS, Lying(2, lambda i: np.array([i])))
