"""Quantiles on a Dask cluster: one digest (or one grouped digest) per partition, built
in the workers with trel's threads given back, shipped as blobs and merged on the
client in one call.

Run it as a script (it writes a small parquet data set to a temporary folder and
starts a four-process LocalCluster), or import `tdigest_of` and `grouped_of` and
pass them a dask.dataframe of your own.
"""

from __future__ import annotations

import collections
import os
import tempfile

import dask
import dask.dataframe as dd
import distributed
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import trel

# delta 500 at partition scale: as fast to feed as delta 100, and several times more
# accurate in the tails once dozens of partials are merged (docs/scaling.md).
DELTA, BUFFER_SIZE = 500, 1000
# A partition is fed as chunks of this many values, one digest each, on trel's threads:
# a fixed size, so the partial is the same at every thread count.
CHUNK = 1 << 16


def usable_cores() -> int:
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def give_threads_back(client: distributed.Client) -> int:
    """Dask starts its workers with OMP_NUM_THREADS=1, read by the OpenMP runtime before
    any task runs: trel's own count, set in the running workers, takes effect at once.
    Each worker gets the cores it may run on, shared among the task threads of its host."""
    workers = client.scheduler_info()["workers"]
    on_host = collections.Counter(w["host"] for w in workers.values())
    cores = client.run(usable_cores)
    given = {}
    for address, w in workers.items():
        given[address] = max(1, cores[address] // (on_host[w["host"]] * w["nthreads"]))
        client.run(trel.set_num_threads, given[address], workers=[address])
    return min(given.values(), default=1)


def digest_blob(values, chunk: int = CHUNK) -> bytes:
    """In a worker: one partition's values into a digest, as bytes. The chunks feed in
    parallel (a TDigest alone feeds on one thread) and merge into one digest there."""
    v = np.asarray(values, dtype=np.float64)
    chunks = [v[i:i + chunk] for i in range(0, max(len(v), 1), chunk)]
    nt = trel.NTDigest(len(chunks), DELTA, BUFFER_SIZE)
    nt.update(chunks)
    return trel.TDigest.from_blobs(nt.to_blobs()).to_bytes()


def grouped_blob(part, key: str, value: str) -> bytes:
    """In a worker: one partition's rows into a digest per key, as bytes."""
    g = trel.GroupedTDigest(DELTA, BUFFER_SIZE)
    g.update(pa.array(part[key]), part[value].to_numpy(dtype=np.float64))
    return g.to_bytes()


def tdigest_of(column: dd.Series, chunk: int = CHUNK) -> trel.TDigest:
    """One digest of a whole column: a blob per partition, merged on the client."""
    blobs = dask.compute(*[dask.delayed(digest_blob)(p, chunk) for p in column.to_delayed()])
    return trel.TDigest.from_blobs(list(blobs))


def grouped_of(frame: dd.DataFrame, key: str, value: str) -> trel.GroupedTDigest:
    """A digest per key over a whole frame: keys in order of first appearance."""
    parts = [dask.delayed(grouped_blob)(p, key, value) for p in frame.to_delayed()]
    return trel.GroupedTDigest.from_blobs(list(dask.compute(*parts)))


def write_example_data(folder: str, rows: int = 2_000_000, files: int = 16) -> None:
    rng = np.random.default_rng(1)
    endpoints = np.array([f"/api/v1/item/{i}" for i in range(50)], dtype=object)
    for i in range(files):
        n = rows // files
        table = pa.table({"endpoint": pa.array(endpoints[rng.integers(0, 50, n)]),
                          "latency_ms": rng.lognormal(3.0, 1.0, n)})
        pq.write_table(table, os.path.join(folder, f"part-{i:03}.parquet"))


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        write_example_data(folder)
        with distributed.LocalCluster(n_workers=4, processes=True, dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            threads = give_threads_back(client)
            frame = dd.read_parquet(folder)
            digest = tdigest_of(frame["latency_ms"])
            grouped = grouped_of(frame, "endpoint", "latency_ms")
        print(f"trel threads per worker: {threads}")
        print("latency p50, p99, p99.9:", digest.quantiles([0.5, 0.99, 0.999]).round(2).tolist())
        table = pa.table(grouped.table([0.5, 0.99]))
        print(table.sort_by("key").slice(0, 5).to_pandas().round(2).to_string(index=False))


if __name__ == "__main__":
    main()
