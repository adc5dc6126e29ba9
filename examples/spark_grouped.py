"""Quantiles per key on Spark (4.0 or newer) with GroupedTDigest, in two ways.

The frame is first coalesced to one partition for each task Spark runs at once
(spark_quantiles.per_slot): with many keys, a partial per partition would ship about
the data itself.

- On the driver: mapInArrow turns every partition into one grouped digest blob, and
  GroupedTDigest.from_blobs merges the column of blobs; `g.table(fractions)` is the
  result, keys in order of first appearance. For keys that fit in the driver's memory.
- In Spark: every partition gives one row per key (its TDigest blob, from to_blobs), and
  groupBy(key).applyInArrow merges each key's blobs into its row of quantiles. For more
  keys than the driver should hold; the result stays a DataFrame. Each key's digest is,
  bit for bit, the one the driver merge gives it.

    python examples/spark_grouped.py                 # 4M requests over 200 endpoints, 16 partitions
    python examples/spark_grouped.py 20000000 64     # rows, partitions

Needs what examples/spark_quantiles.py needs, its ARROW_TRANSFER settings on the session
included; the executors get both files by addPyFile.
"""

from __future__ import annotations

import os
import sys
from typing import Iterable, Iterator

import numpy as np
import pyarrow as pa

import trel
from spark_quantiles import BUFFER_SIZE, DELTA, PARTIALS, partial_row, per_slot, session, task_cpus, usable_cores

FRACTIONS = [0.5, 0.99]


def partition_digest(batches: Iterable[pa.RecordBatch], key: str,
                     value: str) -> tuple[trel.GroupedTDigest, pa.DataType | None]:
    """One partition's grouped digest, and the Arrow type its keys came in (None without
    a batch): Spark wants the keys back in that type."""
    g, key_type = trel.GroupedTDigest(DELTA, BUFFER_SIZE), None
    for batch in batches:
        key_type = batch.schema.field(key).type
        g.update(batch.column(key), batch.column(value))
    return g, key_type


def partition_blob(batches: Iterable[pa.RecordBatch], key: str, value: str) -> bytes:
    """One partition's grouped digest as a blob (of no keys for a partition without
    rows: it merges as nothing)."""
    g, _ = partition_digest(batches, key, value)
    return g.to_bytes()


def grouped_partials(df, key: str, value: str, threads: int | None = None,
                     partials: int | None = None):
    """A DataFrame of one row per partition of per_slot(df, partials) (schema PARTIALS).
    Feeding a grouped digest runs on `threads` threads (default: spark.task.cpus, what
    each task was given)."""
    threads = threads or task_cpus(df)

    def per_partition(batches: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        trel.set_num_threads(threads)  # the worker's OpenMP read OMP_NUM_THREADS before this
        yield partial_row(partition_blob(batches, key, value))

    return per_slot(df.select(key, value), partials).mapInArrow(per_partition, PARTIALS)


def merged(partials: pa.Table) -> trel.GroupedTDigest:
    return trel.GroupedTDigest.from_blobs(partials.sort_by("partition")["digest"])


def key_partials(df, key: str, value: str, threads: int | None = None,
                 partials: int | None = None):
    """A DataFrame of one row per key per partition of per_slot(df, partials): partition,
    the key, digest (the key's TDigest blob in that partition)."""
    from pyspark.sql.types import BinaryType, IntegerType, StructField, StructType

    threads = threads or task_cpus(df)
    schema = StructType([StructField("partition", IntegerType()), df.schema[key],
                         StructField("digest", BinaryType())])

    def per_partition(batches: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        from pyspark import TaskContext

        trel.set_num_threads(threads)
        g, key_type = partition_digest(batches, key, value)
        if len(g):
            yield pa.record_batch(
                [pa.array(np.full(len(g), TaskContext.get().partitionId(), np.int32)),
                 pa.array(g.keys()).cast(key_type), pa.array(g.to_blobs()).cast(pa.binary())],
                names=["partition", key, "digest"])

    return per_slot(df.select(key, value), partials).mapInArrow(per_partition, schema)


def quantiles_by_key(df, key: str, value: str, fractions=FRACTIONS, threads: int | None = None,
                     partials: int | None = None):
    """A DataFrame of key, count and one column per fraction (named as g.table names them;
    quote them in Spark SQL: `q0.5`), one row per key, merged in Spark."""
    from pyspark.sql.types import DoubleType, StructField, StructType

    fractions = [float(q) for q in fractions]
    names = pa.table(trel.GroupedTDigest(DELTA, BUFFER_SIZE).table(fractions)).column_names[2:]
    schema = StructType([df.schema[key], StructField("count", DoubleType()),
                         *(StructField(n, DoubleType()) for n in names)])

    def per_key(rows: pa.Table) -> pa.Table:
        d = trel.TDigest.from_blobs(rows.sort_by("partition")["digest"])  # partition order
        return pa.table([rows[key].slice(0, 1), pa.array([d.count()]),
                         *(pa.array([x]) for x in d.quantiles(fractions))],
                        names=[key, "count", *names])

    return key_partials(df, key, value, threads, partials).groupBy(key).applyInArrow(per_key, schema)


def in_key_order(rows: pa.Table, table: pa.Table) -> pa.Table:
    """The rows quantiles_by_key collected, in the order, names and types of the driver's
    `pa.table(g.table(fractions))`, to compare the two."""
    import pyarrow.compute as pc

    at = pc.index_in(table["key"], value_set=rows.column(0), skip_nulls=False)  # null meets null
    return rows.take(at).rename_columns(table.column_names).cast(table.schema)


def main(rows: int = 4_000_000, partitions: int = 16) -> None:
    import spark_quantiles

    spark = session("trel grouped quantiles", task_cpus=max(1, usable_cores() // 4))
    try:
        for module in (spark_quantiles, sys.modules[__name__]):  # importable in the workers
            spark.sparkContext.addPyFile(module.__file__)
        # Requests over 200 endpoints (a few of them most of the traffic, one in 50 null),
        # latencies lognormal with a scale that grows with the endpoint's number.
        df = spark.range(rows, numPartitions=partitions).selectExpr(
            "floor(pow(rand(2), 3) * 200) as k").selectExpr(
            "if(rand(3) < 0.02, null, concat('/api/', k)) as endpoint",
            "exp(3 + k / 100 + randn(4)) as latency_ms").cache()
        partials = grouped_partials(df, "endpoint", "latency_ms").toArrow()
        g = merged(partials)
        in_spark = quantiles_by_key(df, "endpoint", "latency_ms").toArrow()
    finally:
        spark.stop()
    print(f"{len(partials)} partition digests, {len(g)} keys, trel threads in the workers: "
          f"{sorted(set(partials['threads'].to_pylist()))}")
    table = pa.table(g.table(FRACTIONS))
    print(table.sort_by([("q0.99", "descending")]).slice(0, 8).to_pandas().to_string(index=False))
    same = in_key_order(in_spark, table).equals(table)
    print(f"merged in Spark (applyInArrow): {len(in_spark)} rows, the same as the driver's: {same}")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
