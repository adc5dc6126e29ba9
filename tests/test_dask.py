"""Partial digests on a real engine: a four-process Dask cluster builds one digest (or
one grouped digest) per partition in its workers and combines them in a tree; the
result equals, to the bit, the same partial digests merged in this process in the same
order."""

from __future__ import annotations

import sys
from pathlib import Path

import dask
import dask.dataframe as dd
import distributed
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import partials
import trel

# The recipe of examples/ runs as the README shows it; the workers find it on the path
# they inherit.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import dask_quantiles as recipe  # noqa: E402

PARTITIONS, FAN_IN = 16, 4
FRACTIONS = np.linspace(0.0, 1.0, 201)


@pytest.fixture(scope="module")
def client():
    # ":0": a free port for the dashboard (None still takes 8787, which another suite
    # running on this machine may hold).
    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                       dashboard_address=":0", worker_dashboard_address=None)
    with cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(2026)
    n = 400_000
    data = pd.DataFrame({"normal": rng.normal(size=n), "lognormal": rng.lognormal(size=n),
                         "steps": np.floor(rng.uniform(0, 50, size=n))})
    return dd.from_pandas(data, npartitions=PARTITIONS)


@pytest.fixture(scope="module")
def requests():
    """Endpoints, nulls among them, beside their latencies; the endpoints in use grow
    along the rows, so later partitions bring new keys."""
    rng = np.random.default_rng(7)
    n = 200_000
    names = np.array([f"/api/v1/item/{i}" for i in range(40)], dtype=object)
    endpoint = names[rng.integers(0, 8 + np.arange(n) * 32 // n)]
    endpoint[rng.uniform(size=n) < 0.01] = None
    data = pd.DataFrame({"endpoint": endpoint, "latency_ms": rng.lognormal(3.0, 1.0, size=n)})
    return dd.from_pandas(data, npartitions=PARTITIONS)


def run_in_cluster(client, frame, make):
    """One partial per partition in the workers, a tree of merges, and the pids."""
    delayed = dask.delayed
    parts = [delayed(partials.with_pid(make))(p) for p in frame.to_delayed()]
    pids = delayed(lambda *tagged: sorted({pid for pid, _ in tagged}))(*parts)
    digests = [delayed(lambda tagged: tagged[1])(p) for p in parts]
    combined = partials.tree(digests, delayed(partials.combined), FAN_IN)
    return client.compute([combined, pids], sync=True)


def local_parts(frame, make):
    return [make(p.compute()) for p in frame.to_delayed()]


def test_tdigest_per_partition_on_four_workers(client, frame):
    column = frame["lognormal"]
    assert column.npartitions >= 16
    got, pids = run_in_cluster(client, column, partials.digest_of)
    assert len(pids) > 1  # the partials were built in several worker processes
    want = partials.tree(local_parts(column, partials.digest_of), partials.combined, FAN_IN)
    assert got.quantiles(FRACTIONS).tobytes() == want.quantiles(FRACTIONS).tobytes()
    assert got.to_bytes() == want.to_bytes()


def test_ntdigest_per_partition_on_four_workers(client, frame):
    got, pids = run_in_cluster(client, frame, partials.digests_of)
    assert len(pids) > 1
    want = partials.tree(local_parts(frame, partials.digests_of), partials.combined, FAN_IN)
    assert got.to_bytes() == want.to_bytes()
    whole = frame.compute()
    for i, name in enumerate(frame.columns):
        assert got.quantile(i, 0.0) == whole[name].min()
        assert got.quantile(i, 1.0) == whole[name].max()
        rank = (whole[name] <= got.quantile(i, 0.5)).mean()
        assert abs(rank - 0.5) < 0.02


def test_grouped_tdigest_per_partition_on_four_workers(client, requests):
    # Partials that travel by pickle: map_partitions makes them, to_delayed hands them to a tree.
    level = requests.map_partitions(partials.grouped_of, "endpoint", "latency_ms",
                                    meta=(None, object), enforce_metadata=False).to_delayed()
    assert len(level) == PARTITIONS
    made = {part.key for part in level}
    with distributed.get_task_stream(client) as stream:
        got = client.compute(partials.tree(level, dask.delayed(partials.combined), FAN_IN), sync=True)
    assert len({task["worker"] for task in stream.data if task["key"] in made}) > 1  # several processes
    want = partials.tree(local_parts(requests, lambda p: partials.grouped_of(p, "endpoint", "latency_ms")),
                         partials.combined, FAN_IN)
    assert got.to_bytes() == want.to_bytes()
    # The tree keeps first-appearance order over the whole frame, and each key's digest
    # holds exactly its rows.
    whole = requests.compute()
    order = whole["endpoint"].drop_duplicates()
    assert pa.array(got.keys()).to_pylist() == pa.array(order).to_pylist()
    exact = whole.groupby("endpoint", dropna=False)["latency_ms"].agg(["size", "min", "max"]).reindex(order)
    assert got.count().tolist() == exact["size"].tolist()
    assert got.min().tolist() == exact["min"].tolist() and got.max().tolist() == exact["max"].tolist()


def test_pinned_workers_get_their_threads_back(client):
    """Dask pins its workers to one OpenMP thread before they import anything; trel's
    count set in the running workers takes effect at once, in their task threads."""
    def in_task():
        return trel.get_num_threads(), trel._threads_of_region(64)

    pinned = set(client.run(trel.get_num_threads).values())
    try:
        client.run(trel.set_num_threads, 3)
        given = {client.submit(in_task, pure=False, workers=[w]).result()
                 for w in client.scheduler_info()["workers"]}
    finally:
        client.run(trel.set_num_threads, None)
    assert pinned == {1} and given == {(3, 3)}


def test_the_blob_recipe_gives_the_partials_merged_in_this_process(client, frame, requests):
    threads = recipe.give_threads_back(client)
    chunk = 4_096  # a partition of 25,000 values in several chunks, the last one short
    try:
        assert set(client.run(trel.get_num_threads).values()) == {threads}
        got = recipe.tdigest_of(frame["lognormal"], chunk)
        grouped = recipe.grouped_of(requests, "endpoint", "latency_ms")
    finally:
        client.run(trel.set_num_threads, None)
    want = trel.TDigest.from_blobs([recipe.digest_blob(p.compute(), chunk)
                                    for p in frame["lognormal"].to_delayed()])
    assert got.to_bytes() == want.to_bytes()
    assert got.count() == len(frame) and got.min() == frame["lognormal"].min().compute()
    want_grouped = trel.GroupedTDigest.from_blobs(
        [recipe.grouped_blob(p.compute(), "endpoint", "latency_ms") for p in requests.to_delayed()])
    assert grouped.to_bytes() == want_grouped.to_bytes()
    assert grouped.count().sum() == len(requests)


@pytest.mark.parametrize("size", [0, 1, 4_096, 4_097], ids=["empty", "one value", "one full chunk",
                                                          "a chunk and one value"])
def test_a_partition_blob_holds_its_values_at_every_thread_count(size):
    """The chunks of a partition are fixed by their size alone: the same blob on one
    thread and on three, and an empty partition's merges as nothing."""
    values = np.random.default_rng(size).lognormal(size=size)
    blobs = []
    try:
        for threads in (1, 3):
            trel.set_num_threads(threads)
            blobs.append(recipe.digest_blob(pd.Series(values), chunk=4_096))
    finally:
        trel.set_num_threads(None)
    assert blobs[0] == blobs[1]
    d = trel.TDigest.from_bytes(blobs[0])
    assert d.count() == size
    if size:
        assert (d.min(), d.max()) == (values.min(), values.max())


def test_threads_given_back_share_the_cores_among_the_task_threads_of_a_host():
    """Two workers of two task threads each on this host: each trel region may take a
    quarter of the cores this process may run on (the workers inherit its affinity)."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=":0", worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster, set_as_default=False) as c:
        given = recipe.give_threads_back(c)
        assert given == max(1, recipe.usable_cores() // 4)
        assert set(c.run(trel.get_num_threads).values()) == {given}
