"""Quantiles of one column on Spark (4.0 or newer): mapInArrow turns every partition into
one TDigest blob in the Python workers, a binary column of one row per partition, and
the driver merges the column in one from_blobs call.

    python examples/spark_quantiles.py               # 4M lognormal values in 16 partitions
    python examples/spark_quantiles.py 20000000 64   # values, partitions

Needs `pip install pyspark pyarrow` beside trel, and a Java runtime (17 or newer). The
functions are importable: `merged(digest_partials(df, "x").toArrow())` is the digest of
any DataFrame's column "x"; ship this file to the executors with `addPyFile`. On a
session of your own, set ARROW_TRANSFER first (`spark.conf.set(name, value)` for each):
with Spark's defaults the transfer to the workers takes most of the time.
"""

from __future__ import annotations

import os
import sys
import tempfile
from typing import Iterable, Iterator

import numpy as np
import pyarrow as pa

import trel

# At partition scale, after the merge: rank error 1e-4 or less from the 1e-4 to the 0.9999
# quantile, the worst at the median (docs/scaling.md), for a blob of about 5 KiB per partition.
DELTA, BUFFER_SIZE = 500, 1000
FRACTIONS = [0.0001, 0.01, 0.5, 0.99, 0.9999]
# Spark checks the Arrow types the workers return against this, exactly (int is int32).
PARTIALS = "partition int, digest binary, threads int"
# How Spark hands rows to the Python workers. Below Int.MaxValue, maxBytesPerBatch has the
# JVM measure the batch after every row: on Spark 4.3, 8M rows of a string and a double
# took 1.9 s to reach no-op workers on 9 cores, 0.2 s without. Batches stay bounded by
# maxRecordsPerBatch: 100,000 rows of a few narrow columns are a few MB.
ARROW_TRANSFER = {"spark.sql.execution.arrow.maxBytesPerBatch": str(2**31 - 1),
                  "spark.sql.execution.arrow.maxRecordsPerBatch": "100000"}


def partition_blob(batches: Iterable[pa.RecordBatch], column: str) -> bytes:
    """The TDigest of `column` over the batches of one partition, as a blob (of an empty
    digest for an empty partition: it merges as nothing)."""
    d = trel.TDigest(DELTA, BUFFER_SIZE)
    for batch in batches:  # a partition arrives in batches of maxRecordsPerBatch rows
        d.update(batch.column(column))
    return d.to_bytes()


def partial_row(blob: bytes | None) -> pa.RecordBatch:
    """The row a worker returns for its partition: its index, the blob, and the thread
    count trel's regions take in this worker."""
    from pyspark import TaskContext

    return pa.record_batch([pa.array([TaskContext.get().partitionId()], pa.int32()),
                            pa.array([blob], pa.binary()),
                            pa.array([trel.get_num_threads()], pa.int32())],
                           names=["partition", "digest", "threads"])


def task_cpus(df) -> int:
    return int(df.sparkSession.sparkContext.getConf().get("spark.task.cpus", "1"))


def per_slot(df, partials: int | None = None):
    """`df` in at most `partials` partitions (default: one for each task Spark runs at
    once): every core still feeds one partial, and there are fewer Python tasks, blobs
    and merges. For a grouped digest it matters most: few rows of a key in a partition
    stay single values in its digest, so a partial per partition ships about the data
    itself. coalesce moves no rows."""
    if partials is None:
        partials = max(1, df.sparkSession.sparkContext.defaultParallelism // task_cpus(df))
    return df.coalesce(partials)


def digest_partials(df, column: str, threads: int = 1, partials: int | None = None):
    """A DataFrame of one row per partition of `df`, or of per_slot(df, partials) when
    `partials` is given (schema PARTIALS). A digest fed a long run of values drifts more
    than partials merged (on 1M values: 1.7e-4 in 2 partials, 8.1e-5 in 8), so a column
    keeps its partitions unless asked. `threads` is what trel takes in each task: 1 for
    a TDigest, spark.task.cpus for the parallel kinds."""
    def per_partition(batches: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        # Spark starts its Python workers with OMP_NUM_THREADS set to spark.task.cpus (1),
        # read by OpenMP before this runs; set_num_threads takes effect at once.
        trel.set_num_threads(threads)
        yield partial_row(partition_blob(batches, column))

    df = df.select(column)
    return (df if partials is None else per_slot(df, partials)).mapInArrow(per_partition, PARTIALS)


def merged(partials: pa.Table) -> trel.TDigest:
    """The digest of the whole column from a table of partials (collected with toArrow,
    or read back from parquet), merged in partition order."""
    return trel.TDigest.from_blobs(partials.sort_by("partition")["digest"])


def roll_up(paths: str | list[str]) -> trel.TDigest:
    """Partials stored as parquet (a day's, say, or several days'), merged in one call."""
    import pyarrow.parquet as pq

    return trel.TDigest.from_blobs(pq.read_table(paths, columns=["digest"])["digest"])


def usable_cores() -> int:
    """The cores this process may run on (fewer than os.cpu_count() under taskset)."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def session(app: str, task_cpus: int = 1):
    """A local session on every core it may use, each task given `task_cpus` of them,
    handing rows to the workers as ARROW_TRANSFER says."""
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)  # the workers' interpreter: this one
    spark = (SparkSession.builder.master(f"local[{usable_cores()}]").appName(app)
             .config("spark.task.cpus", str(task_cpus)).config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false").getOrCreate())
    for name, value in ARROW_TRANSFER.items():
        spark.conf.set(name, value)
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def main(values: int = 4_000_000, partitions: int = 16) -> None:
    spark = session("trel quantiles")
    try:
        df = spark.range(values, numPartitions=partitions).selectExpr("exp(randn(1)) as x").cache()
        partials = digest_partials(df, "x").toArrow()
        digest = merged(partials)
        with tempfile.TemporaryDirectory() as tmp:  # partials kept as parquet, rolled up later
            digest_partials(df, "x").write.parquet(os.path.join(tmp, "day=1"))
            stored = roll_up(os.path.join(tmp, "day=1"))
        baseline = df.selectExpr(f"percentile_approx(x, array({', '.join(map(str, FRACTIONS))}), "
                                 f"10000)").first()[0]
        exact = np.sort(df.toArrow()["x"].to_numpy())
    finally:
        spark.stop()
    sizes = [len(b) for b in partials["digest"].to_pylist()]
    print(f"{len(partials)} partition digests, {sum(sizes):,} bytes in all, trel threads in "
          f"the workers: {sorted(set(partials['threads'].to_pylist()))}")
    print(f"merged: {digest!r}; from parquet: {stored.count():.0f} values")
    for q, x, b in zip(FRACTIONS, digest.quantiles(FRACTIONS), baseline):
        rank = np.searchsorted(exact, x, side="right") / len(exact)
        base = np.searchsorted(exact, b, side="right") / len(exact)
        print(f"  p{q * 100:<7g} {x:12.6g}   exact {np.quantile(exact, q):12.6g}   rank error "
              f"{abs(rank - q):.1e}   (percentile_approx {b:.6g}, {abs(base - q):.1e})")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
