"""pickle (every protocol), copy and deepcopy of every trel class, and pickled
objects loaded in processes started with spawn."""

from __future__ import annotations

import copy
import multiprocessing
import pickle
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import partials
import trel

PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))
FRACTIONS = np.linspace(0.0, 1.0, 41)
VALUES = np.random.default_rng(7).normal(size=20_000)
TIMESTAMPS = np.arange(0, 200, 3, dtype=np.uint64)
STAGES = [np.arange(0, 60, 2, dtype=np.uint64), np.arange(1, 60, 3, dtype=np.uint64),
          np.arange(0, 60, 5, dtype=np.uint64)]


def tdigest() -> trel.TDigest:
    d = trel.TDigest(100, 500)
    d.update(VALUES)
    for x in VALUES[:123]:
        d.add(x * 2)  # buffered when copied or pickled
    return d


def ntdigest() -> trel.NTDigest:
    nt = trel.NTDigest(3, 50, 200)
    nt.update([VALUES, VALUES[:1000] + 3, VALUES[:7]])
    return nt


def cep() -> trel.CEP:
    return trel.CEP([4, 10])


def state(obj):
    """Everything later calls can tell apart; never changes `obj` beyond a query."""
    if isinstance(obj, trel.TDigest):
        return obj.to_bytes()
    if isinstance(obj, trel.NTDigest):
        return obj.to_bytes()
    return obj.match(TIMESTAMPS, STAGES).tobytes()


def feed(obj) -> None:
    """A later call that changes the object (a CEP has nothing to change)."""
    if isinstance(obj, trel.TDigest):
        obj.update(VALUES[::3] + 1)
    elif isinstance(obj, trel.NTDigest):
        obj.update([VALUES[:50], VALUES[:60], VALUES[:70]])


MAKERS = {"TDigest": tdigest, "NTDigest": ntdigest, "CEP": cep}
COPIES = {
    **{f"pickle-{p}": (lambda p: lambda o: pickle.loads(pickle.dumps(o, protocol=p)))(p)
       for p in PROTOCOLS},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("how", list(COPIES), ids=list(COPIES))
@pytest.mark.parametrize("kind", list(MAKERS), ids=list(MAKERS))
def test_copy_gives_the_same_bits_and_is_independent(kind, how):
    original = MAKERS[kind]()
    twin = COPIES[how](original)
    assert type(twin) is type(original) and twin is not original
    feed(twin)
    feed(original)
    assert state(twin) == state(original)
    feed(twin)  # only the copy changes
    reference = MAKERS[kind]()
    COPIES[how](reference)  # pickling runs the pass that every query runs
    feed(reference)
    assert state(original) == state(reference)


def test_copy_keeps_buffered_values_and_runs_no_pass():
    d = tdigest()
    c = copy.copy(d)
    # A pass in the copy now would change where later passes fall in one but not the other.
    for x in VALUES[:600]:
        d.add(x)
        c.add(x)
    assert c.to_bytes() == d.to_bytes()


def test_deepcopy_keeps_shared_references_shared():
    d = tdigest()
    a, b = copy.deepcopy([d, d])
    assert a is b and a is not d


def test_copies_wait_for_an_update_in_another_thread():
    # Copies, bytes and pickles taken while another thread feeds the digest wait for
    # the running update: each sees whole updates only, never half of one.
    import threading

    d = trel.TDigest(100, 500)
    big = np.random.default_rng(1).normal(size=3_000_000)
    done = threading.Event()

    def feeder():
        for _ in range(5):
            d.update(big)
        done.set()

    t = threading.Thread(target=feeder)
    t.start()
    counts = []
    while not done.is_set():
        counts.append(copy.copy(d).count())
        counts.append(trel.TDigest.from_bytes(d.to_bytes()).count())
        counts.append(pickle.loads(pickle.dumps(d)).count())
    t.join()
    assert all(c % big.size == 0 for c in counts), counts
    assert copy.copy(d).to_bytes() == d.to_bytes()


# ---- processes started with spawn ---------------------------------------------------------

def spawn_pool(method: str = "spawn") -> ProcessPoolExecutor:
    return ProcessPoolExecutor(max_workers=2, mp_context=multiprocessing.get_context(method))


def test_pickled_objects_load_in_a_spawned_process():
    objects = [tdigest(), ntdigest(), cep()]
    with spawn_pool() as pool:
        back = pool.submit(partials.combined, objects[0], objects[0]).result()
        echoed = [pool.submit(copy.copy, o).result() for o in objects]
    expected = partials.combined(objects[0], objects[0])
    assert back.to_bytes() == expected.to_bytes()
    for got, sent in zip(echoed, objects):
        assert state(got) == state(sent)


# fork is left out: a pytest process that already runs threads is warned against it.
@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_partial_digests_from_a_process_pool_merge_like_local_ones(method):
    chunks = np.array_split(np.random.default_rng(8).lognormal(size=200_000), 8)
    with spawn_pool(method) as pool:
        remote = list(pool.map(partials.digest_of, chunks))
    local = [partials.digest_of(c) for c in chunks]
    assert [d.to_bytes() for d in remote] == [d.to_bytes() for d in local]
    got = partials.tree(remote, partials.combined)
    want = partials.tree(local, partials.combined)
    assert got.quantiles(FRACTIONS).tobytes() == want.quantiles(FRACTIONS).tobytes()
