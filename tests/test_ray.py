"""The Ray Data recipe (examples/ray_quantiles.py) on a local Ray: one TDigest blob per
block from map_batches, merged on the driver, equals to the bit the same blocks
digested and merged in this process; and the workers, pinned to one OpenMP thread,
take the count set_num_threads gives them."""

from __future__ import annotations

import os
import sys
import uuid

import numpy as np
import pyarrow as pa
import pytest

import trel

ray = pytest.importorskip("ray")
pytest.importorskip("ray.data")

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
sys.path.insert(0, EXAMPLES)
import ray_quantiles  # noqa: E402

THREADS = max(2, (os.cpu_count() or 1) // 2)  # never the pinned count, whatever the machine

pytestmark = [
    # Ray Data's context sets fields of its own that it has deprecated, as it is made.
    pytest.mark.filterwarnings("ignore::DeprecationWarning:ray.data.context"),
]


@pytest.fixture(scope="module")
def cluster():
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    # Two tasks of THREADS CPUs at once; the workers import the recipe from examples/.
    ray.init(num_cpus=2 * THREADS, include_dashboard=False, log_to_driver=False,
             configure_logging=False, runtime_env={"env_vars": {"PYTHONPATH": EXAMPLES}})
    context = ray.data.DataContext.get_current()
    kept = context.execution_options.preserve_order
    context.execution_options.preserve_order = True  # blobs in block order, as merged here
    try:
        yield
    finally:
        context.execution_options.preserve_order = kept
        ray.shutdown()


@pytest.fixture
def own_threads():
    """Running the recipe here sets this process's count too: follow OpenMP again after."""
    yield
    trel.set_num_threads(None)


def lognormal_blocks(sizes, nulls):
    rng = np.random.default_rng(len(sizes))
    blocks = []
    for size in sizes:
        x = rng.lognormal(0.0, 1.0, size)
        mask = rng.uniform(size=size) < 0.05 if nulls else None
        blocks.append(pa.table({"x": pa.array(x, mask=mask), "other": np.arange(size)}))
    return blocks


@pytest.mark.parametrize("sizes, nulls", [
    pytest.param((50_000, 1_000, 120_000, 7, 30_000), True, id="uneven-blocks-with-nulls"),
    pytest.param((1,), False, id="one-value"),
])
def test_block_digests_merge_as_in_one_process(cluster, own_threads, sizes, nulls):
    blocks = lognormal_blocks(sizes, nulls)
    got = ray_quantiles.digest_blobs(ray.data.from_arrow(blocks), "x", THREADS)
    assert got["threads"].to_pylist() == [THREADS] * len(blocks)  # in effect in every worker
    want = pa.concat_tables([ray_quantiles.block_digest(b, "x", THREADS) for b in blocks])
    assert got["digest"].to_pylist() == want["digest"].to_pylist()  # block by block, in order
    merged = trel.TDigest.from_blobs(got["digest"])
    assert merged.to_bytes() == trel.TDigest.from_blobs(want["digest"]).to_bytes()
    # The blocks hold every value exactly once: the recipe neither drops nor repeats one.
    whole = pa.concat_tables(blocks)["x"].drop_null().to_numpy()
    assert merged.count() == len(whole)
    assert (merged.min(), merged.max()) == (whole.min(), whole.max())


def test_pinned_workers_take_the_count_they_are_given(cluster):
    """A worker started for the task reads OMP_NUM_THREADS=1 into OpenMP before any user
    code runs; set_num_threads in the task gives trel's regions their threads at once."""
    def probe(batch, threads):
        found = trel.get_num_threads()
        trel.set_num_threads(threads)
        return pa.table({"omp": [os.environ.get("OMP_NUM_THREADS")], "found": [found],
                         "set": [trel.get_num_threads()], "region": [trel._threads_of_region(64)]})

    # A runtime environment of its own and one call per worker: every task in a new worker.
    fresh = {"env_vars": {"PYTHONPATH": EXAMPLES, "TREL_TEST_FRESH": uuid.uuid4().hex}}
    ds = ray.data.from_arrow([pa.table({"x": [1.0]}) for _ in range(2)])
    rows = pa.concat_tables(ray.get(ds.map_batches(
        probe, batch_format="pyarrow", batch_size=None, fn_kwargs={"threads": THREADS},
        num_cpus=1, max_calls=1, runtime_env=fresh).to_arrow_refs()))
    assert rows.to_pylist() == [{"omp": "1", "found": 1, "set": THREADS, "region": THREADS}] * 2
