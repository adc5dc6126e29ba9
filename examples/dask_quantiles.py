"""Quantiles on a Dask cluster: one digest (or one grouped digest) per partition, built
in the workers with trel's threads given back, shipped as blobs and merged on the
client in one call.

Run it as a script (it writes a small parquet data set to a temporary folder and
starts a four-process LocalCluster), or import `tdigest_of` and `grouped_of` and
pass them a dask.dataframe of your own.
"""

from __future__ import annotations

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


def give_threads_back(client: distributed.Client) -> int:
    """Dask starts its workers with OMP_NUM_THREADS=1, read by the OpenMP runtime before
    any task runs: trel's own count, set in the running workers, takes effect at once."""
    workers = max(1, len(client.scheduler_info()["workers"]))
    threads = max(1, (os.cpu_count() or 1) // workers)
    client.run(trel.set_num_threads, threads)
    return threads


def digest_blob(values) -> bytes:
    """In a worker: one partition's values into a digest, as bytes."""
    d = trel.TDigest(DELTA, BUFFER_SIZE)
    d.update(np.asarray(values, dtype=np.float64))
    return d.to_bytes()


def grouped_blob(part, key: str, value: str) -> bytes:
    """In a worker: one partition's rows into a digest per key, as bytes."""
    g = trel.GroupedTDigest(DELTA, BUFFER_SIZE)
    g.update(pa.array(part[key]), part[value].to_numpy(dtype=np.float64))
    return g.to_bytes()


def tdigest_of(column: dd.Series) -> trel.TDigest:
    """One digest of a whole column: a blob per partition, merged on the client."""
    blobs = dask.compute(*[dask.delayed(digest_blob)(p) for p in column.to_delayed()])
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
