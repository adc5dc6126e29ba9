"""Quantiles of one column on Ray Data: every block becomes one TDigest blob in the
workers (map_batches), and the driver merges the blobs in one from_blobs call.

    python examples/ray_quantiles.py                 # 4M lognormal values in 16 blocks
    python examples/ray_quantiles.py 20000000 64     # values, blocks

Needs `pip install "ray[data]" pyarrow` beside trel. The functions are importable:
`digest_blobs(ds, "x")` and `quantiles(ds, "x", [0.5, 0.99])` take any Ray dataset.
"""

from __future__ import annotations

import os
import sys

import numpy as np
import pyarrow as pa

import trel

# At partition scale, after the merge: rank error 1e-4 or less from the 1e-4 to the 0.9999
# quantile, the worst at the median (docs/scaling.md), for a blob of about 5 KiB per block.
DELTA, BUFFER_SIZE = 500, 1000
FRACTIONS = [0.0001, 0.01, 0.5, 0.99, 0.9999]


def block_digest(batch: pa.Table, column: str, threads: int) -> pa.Table:
    """In a worker: the block's `column` as one row, its TDigest blob, beside the thread
    count trel's regions take in this worker (which set_num_threads gave back)."""
    # Ray starts its workers with OMP_NUM_THREADS=1, read by OpenMP before this runs.
    trel.set_num_threads(threads)
    d = trel.TDigest(DELTA, BUFFER_SIZE)
    d.update(batch[column])  # nulls and NaN skipped
    return pa.table({"digest": pa.array([d.to_bytes()], pa.binary()),
                     "threads": pa.array([trel.get_num_threads()], pa.int32())})


def digest_blobs(ds, column: str, threads: int = 1) -> pa.Table:
    """One row per block of `ds` (columns digest, threads), in block order when the
    dataset preserves order. Each task reserves `threads` CPUs and trel takes as many:
    a TDigest feeds on one, an NTDigest or GroupedTDigest in its place on all of them."""
    import ray

    parts = ds.map_batches(block_digest, batch_format="pyarrow", batch_size=None,  # a whole block
                           fn_kwargs={"column": column, "threads": threads}, num_cpus=threads)
    return pa.concat_tables(ray.get(parts.to_arrow_refs()))


def quantiles(ds, column: str, fractions, threads: int = 1) -> np.ndarray:
    return trel.TDigest.from_blobs(digest_blobs(ds, column, threads)["digest"]).quantiles(fractions)


def lognormal_block(batch: dict) -> dict:
    """Synthetic values for the demo, seeded by the block's first id."""
    ids = batch["id"]
    rng = np.random.default_rng(int(ids[0]) if len(ids) else 0)
    return {"x": rng.lognormal(0.0, 1.0, len(ids))}


def main(values: int = 4_000_000, blocks: int = 16) -> None:
    import ray

    ray.init(include_dashboard=False)
    try:
        ray.data.DataContext.get_current().execution_options.preserve_order = True
        ds = ray.data.range(values, override_num_blocks=blocks).map_batches(lognormal_block)
        blobs = digest_blobs(ds, "x")
        digest = trel.TDigest.from_blobs(blobs["digest"])
        exact = np.sort(np.concatenate([t["x"].to_numpy() for t in ray.get(ds.to_arrow_refs())]))
    finally:
        ray.shutdown()
    print(f"{len(blobs)} block digests, {sum(len(b) for b in blobs['digest'].to_pylist()):,} bytes "
          f"in all, trel threads in the workers: {sorted(set(blobs['threads'].to_pylist()))}")
    print(f"merged: {digest!r}")
    for q, x in zip(FRACTIONS, digest.quantiles(FRACTIONS)):
        rank = np.searchsorted(exact, x, side="right") / len(exact)
        print(f"  p{q * 100:<7g} {x:12.6g}   exact {np.quantile(exact, q):12.6g}   "
              f"rank error {abs(rank - q):.1e}")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
