"""trel's thread count: set for the whole process at any time (a worker pinned to one
OpenMP thread gets its cores back), given back to the OpenMP runtime with None or 0,
limited by threadpoolctl, one thread in a forked child, and the same results for
every count."""

from __future__ import annotations

import inspect
import json
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pytest

import trel

REGION_ITEMS = 64  # enough small items for every thread of a region to take some


@pytest.fixture
def restored():
    """Leaves the process following the OpenMP runtime again, whatever a test set."""
    yield
    trel.set_num_threads(None)


def run_script(code: str, **env: str) -> dict:
    """Runs `code` in a fresh interpreter with `env` added; it prints one JSON line."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                            text=True, timeout=120, env={**os.environ, **env})
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_a_pinned_process_gets_its_threads_back_at_once_and_gives_them_back():
    got = run_script("""
        import json, trel
        out = {"pinned": [trel.get_num_threads(), trel._threads_of_region(64)]}
        trel.set_num_threads(4)
        out["set"] = [trel.get_num_threads(), trel._threads_of_region(64)]
        trel.set_num_threads(None)
        out["none"] = [trel.get_num_threads(), trel._threads_of_region(64)]
        trel.set_num_threads(3)
        trel.set_num_threads(0)
        out["zero"] = trel.get_num_threads()
        print(json.dumps(out))
    """, OMP_NUM_THREADS="1")
    assert got == {"pinned": [1, 1], "set": [4, 4], "none": [1, 1], "zero": 1}


@pytest.mark.parametrize("bad, error", [
    (-1, ValueError), (1025, ValueError), (2**70, ValueError), (-2**70, ValueError),
    (2.0, TypeError), ("4", TypeError), (True, TypeError),
], ids=["negative", "beyond-1024", "beyond-int64", "below-int64", "float", "str", "bool"])
def test_a_bad_count_is_refused_and_changes_nothing(restored, bad, error):
    trel.set_num_threads(2)
    with pytest.raises(error):
        trel.set_num_threads(bad)
    assert trel.get_num_threads() == 2


def test_every_region_takes_the_count_and_gives_the_same_bits(restored):
    rng = np.random.default_rng(5)
    table = pa.table({str(i): rng.lognormal(size=50_000) for i in range(8)})
    keys, values = rng.integers(0, 3_000, 400_000), rng.normal(size=400_000)
    ts = np.cumsum(rng.integers(0, 3, 200_000)).astype(np.uint64)
    stages = [np.flatnonzero(rng.random(200_000) < 0.2) for _ in range(3)]

    def results():
        nt = trel.NTDigest(8, 100, 500)
        nt.update(table)
        g = trel.GroupedTDigest(100, 500)
        g.update(keys, values)
        return nt.to_bytes(), g.to_bytes(), trel.CEP([5, 5]).match(ts, stages).tobytes()

    counts = []
    outputs = []
    for n in (1, 3, 8):
        trel.set_num_threads(n)
        counts.append((trel.get_num_threads(), trel._threads_of_region(REGION_ITEMS)))
        outputs.append(results())
    assert counts == [(1, 1), (3, 3), (8, 8)]
    assert outputs[0] == outputs[1] == outputs[2]


def test_threadpoolctl_limits_trel_and_gives_back_what_it_found(restored):
    threadpoolctl = pytest.importorskip("threadpoolctl")
    assert "trel" in {info["internal_api"] for info in threadpoolctl.threadpool_info()}
    trel.set_num_threads(3)
    with threadpoolctl.threadpool_limits(1):
        inside = (trel.get_num_threads(), trel._threads_of_region(REGION_ITEMS))
    with threadpoolctl.threadpool_limits(2, user_api="openmp"):
        inside_openmp = trel.get_num_threads()
    assert inside == (1, 1) and inside_openmp == 2
    assert trel.get_num_threads() == 3


def test_the_functions_pickle_by_name_and_show_their_signature():
    # A cluster's client pickles the function it runs in every worker.
    assert pickle.loads(pickle.dumps(trel.set_num_threads)) is trel.set_num_threads
    assert pickle.loads(pickle.dumps(trel.get_num_threads)) is trel.get_num_threads
    assert str(inspect.signature(trel.set_num_threads)) == "(n, /)"
    assert str(inspect.signature(trel.get_num_threads)) == "()"


def test_a_forked_child_runs_serially_whatever_the_count():
    got = run_script("""
        import json, multiprocessing, warnings, trel
        warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads running
        trel.set_num_threads(4)
        trel._threads_of_region(64)          # the parent has run a region

        def child(queue):
            queue.put([trel.get_num_threads(), trel._threads_of_region(64)])

        ctx = multiprocessing.get_context("fork")
        queue = ctx.Queue()
        p = ctx.Process(target=child, args=(queue,))
        p.start()
        seen = queue.get(timeout=60)
        p.join(60)
        print(json.dumps({"child": seen, "exit": p.exitcode, "parent": trel.get_num_threads()}))
    """)
    assert got == {"child": [1, 1], "exit": 0, "parent": 4}
