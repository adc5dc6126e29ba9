"""The Spark recipes (examples/spark_quantiles.py, examples/spark_grouped.py) on a local
session: the partials mapInArrow builds in the Python workers, merged on the driver,
equal to the bit the same partitions digested and merged in this process; stored as
parquet they roll up to the same digest; merged per key in Spark (applyInArrow) they
give the driver's table; and the pinned workers take the count set_num_threads gives."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest

import trel

pytest.importorskip("pyspark")
from pyspark.sql import SparkSession, functions as F  # noqa: E402
from pyspark.sql.group import GroupedData  # noqa: E402
from pyspark.sql.types import IntegerType, StructField, StructType  # noqa: E402

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
sys.path.insert(0, EXAMPLES)
import spark_grouped  # noqa: E402
import spark_quantiles  # noqa: E402

THREADS = max(2, (os.cpu_count() or 1) // 2)  # never the pinned count, whatever the machine
ROWS = 40_000
FRACTIONS = [0.0001, 0.01, 0.5, 0.99, 0.9999]

pytestmark = [
    # PySpark's own version check, on every Arrow conversion, against the pandas installed.
    pytest.mark.filterwarnings("ignore:PySpark does not yet fully support pandas:FutureWarning"),
]


def java_runs() -> bool:
    home = os.environ.get("JAVA_HOME")
    java = os.path.join(home, "bin", "java") if home else shutil.which("java")
    if not java or not os.access(java, os.X_OK):
        return False
    try:
        return subprocess.run([java, "-version"], capture_output=True, timeout=60).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


@pytest.fixture(scope="module")
def spark():
    if not java_runs():
        pytest.skip("no Java runtime for Spark")
    with pytest.MonkeyPatch.context() as env:
        env.setenv("PYSPARK_PYTHON", sys.executable)  # the workers import this trel
        env.setenv("SPARK_LOCAL_IP", "127.0.0.1")
        session = (SparkSession.builder.master("local[2]").appName("trel-tests")
                   .config("spark.default.parallelism", "4")  # createDataFrame: 4 partitions
                   # Filters run in the partitions, as on data that is not local to the driver.
                   .config("spark.sql.optimizer.excludedRules",
                           "org.apache.spark.sql.catalyst.optimizer.ConvertToLocalRelation")
                   .config("spark.sql.shuffle.partitions", "2")
                   .config("spark.ui.enabled", "false")
                   .config("spark.ui.showConsoleProgress", "false").getOrCreate())
        session.sparkContext.setLogLevel("ERROR")
        for name, value in spark_quantiles.ARROW_TRANSFER.items():  # the recipes' transfer
            session.conf.set(name, value)
        session.conf.set("spark.sql.execution.arrow.maxRecordsPerBatch", "3000")  # several a partition
        for module in (spark_quantiles, spark_grouped):  # importable in the workers
            session.sparkContext.addPyFile(module.__file__)
        try:
            yield session
        finally:
            session.stop()


@pytest.fixture(scope="module")
def requests():
    """Endpoints and status codes (nulls among both) beside latencies (some null); the
    keys in use grow along the rows, so later partitions bring new keys."""
    rng = np.random.default_rng(7)
    which = rng.integers(0, 8 + np.arange(ROWS) * 32 // ROWS)
    names = np.array([f"/api/v1/item/{i}" for i in range(40)], dtype=object)
    return pa.table({
        "row": np.arange(ROWS),
        "endpoint": pa.array(names[which], pa.string(), mask=rng.uniform(size=ROWS) < 0.01),
        "status": pa.array((200 + 7 * which).astype(np.int32), mask=rng.uniform(size=ROWS) < 0.01),
        "latency_ms": pa.array(rng.lognormal(3.0, 1.0, ROWS), mask=rng.uniform(size=ROWS) < 0.02),
    })


# (rows dropped below, partials): by default a partial for each of the session's 4 task
# slots, one per partition of the 4.
SPLITS = [
    pytest.param(None, None, id="several-batches-per-partition"),
    pytest.param(ROWS // 4, None, id="a-filter-empties-a-partition"),
    pytest.param(None, 2, id="two-partials-of-four-partitions"),
]


def frame(spark, requests, drop_below):
    df = spark.createDataFrame(requests)
    return df if drop_below is None else df.filter(F.col("row") >= drop_below)


def partitions(df, *columns) -> list[pa.Table]:
    """The rows of each partition of `df`, in order, as mapInArrow's workers get them."""
    def tagged(batches):
        from pyspark import TaskContext

        part = TaskContext.get().partitionId()
        for batch in batches:
            yield batch.append_column("_part", pa.array(np.full(batch.num_rows, part, np.int32)))

    df = df.select(*columns)
    schema = StructType([*df.schema.fields, StructField("_part", IntegerType())])
    rows = df.mapInArrow(tagged, schema).toArrow()
    return [rows.filter(pc.equal(rows["_part"], i)).drop_columns(["_part"])
            for i in range(df.rdd.getNumPartitions())]


def partial_rows(df, partials, *columns) -> list[pa.Table]:
    """The rows each partial is made of."""
    parts = partitions(df if partials is None else df.coalesce(partials), *columns)
    assert len(parts) == (partials or 4)
    return parts


def check_partials(got: pa.Table, parts: list, drop_below) -> None:
    assert got["partition"].to_pylist() == list(range(len(parts)))
    assert got["threads"].to_pylist() == [THREADS] * len(parts)  # in effect in every worker
    assert (min(len(p) for p in parts) == 0) == (drop_below is not None)


@pytest.mark.parametrize("drop_below, partials", SPLITS)
def test_partition_digests_merge_as_in_one_process(spark, requests, drop_below, partials):
    df = frame(spark, requests, drop_below)
    got = spark_quantiles.digest_partials(df, "latency_ms", THREADS, partials).toArrow()
    parts = partial_rows(df, partials, "latency_ms")
    check_partials(got, parts, drop_below)
    want = pa.array([spark_quantiles.partition_blob(p.to_batches(), "latency_ms") for p in parts],
                    pa.binary())
    assert got["digest"].to_pylist() == want.to_pylist()
    merged = spark_quantiles.merged(got)
    assert merged.to_bytes() == trel.TDigest.from_blobs(want).to_bytes()
    whole = pa.concat_tables(parts)["latency_ms"].drop_null().to_numpy()
    assert merged.count() == len(whole) and (merged.min(), merged.max()) == (whole.min(), whole.max())


def test_partials_stored_as_parquet_roll_up(spark, requests, tmp_path):
    df = frame(spark, requests, ROWS // 4)  # an empty partition: an empty digest in the file
    partials = spark_quantiles.digest_partials(df, "latency_ms", THREADS)
    for day in (1, 2):
        partials.write.parquet(str(tmp_path / f"day={day}"))
    want = spark_quantiles.merged(partials.toArrow())
    assert spark_quantiles.roll_up(str(tmp_path / "day=1")).to_bytes() == want.to_bytes()
    both = spark_quantiles.roll_up(str(tmp_path))
    assert both.count() == 2 * want.count() and both.max() == want.max()


KEYS = [pytest.param("endpoint", id="string-keys"), pytest.param("status", id="int-keys")]


@pytest.mark.parametrize("drop_below, partials", SPLITS)
@pytest.mark.parametrize("key", KEYS)
def test_grouped_partials_merge_as_in_one_process(spark, requests, key, drop_below, partials):
    df = frame(spark, requests, drop_below)
    got = spark_grouped.grouped_partials(df, key, "latency_ms", THREADS, partials).toArrow()
    parts = partial_rows(df, partials, key, "latency_ms")
    check_partials(got, parts, drop_below)
    want = pa.array([spark_grouped.partition_blob(p.to_batches(), key, "latency_ms") for p in parts],
                    pa.binary())
    assert got["digest"].to_pylist() == want.to_pylist()
    g = spark_grouped.merged(got)
    assert g.to_bytes() == trel.GroupedTDigest.from_blobs(want).to_bytes()
    # Keys in order of first appearance over the frame, each holding exactly its rows.
    rows = pa.concat_tables(parts)
    order = pc.unique(rows[key])
    assert pa.array(g.keys()).to_pylist() == order.to_pylist()
    counts = rows.group_by(key).aggregate([("latency_ms", "count")])  # nulls not counted
    by_key = dict(zip(counts[key].to_pylist(), counts["latency_ms_count"].to_pylist()))
    assert g.count().tolist() == [by_key[k] for k in order.to_pylist()]


@pytest.mark.skipif(not hasattr(GroupedData, "applyInArrow"), reason="applyInArrow: Spark 4.0")
@pytest.mark.parametrize("key", KEYS)
def test_grouped_roll_up_in_spark_gives_the_driver_table(spark, requests, key):
    df = frame(spark, requests, ROWS // 4)
    g = spark_grouped.merged(spark_grouped.grouped_partials(df, key, "latency_ms", THREADS).toArrow())
    table = pa.table(g.table(FRACTIONS))
    rows = spark_grouped.quantiles_by_key(df, key, "latency_ms", FRACTIONS, THREADS).toArrow()
    assert rows.column_names == [key, *table.column_names[1:]]
    assert len(rows) == len(table)
    assert spark_grouped.in_key_order(rows, table).equals(table)  # every float to the bit


def test_transfer_batches_stay_bounded_by_rows(spark, requests):
    """ARROW_TRANSFER lifts the bound on a batch's bytes: each partition must still reach
    its worker in batches of at most maxRecordsPerBatch rows, every row once."""
    def batch_rows(batches):
        yield pa.record_batch([pa.array([[b.num_rows for b in batches]], pa.list_(pa.int64()))],
                              names=["rows"])

    df = frame(spark, requests, None).select("endpoint", "latency_ms")
    got = df.mapInArrow(batch_rows, "rows array<long>").toArrow()["rows"].to_pylist()
    limit = int(spark.conf.get("spark.sql.execution.arrow.maxRecordsPerBatch"))
    assert len(got) == 4 and all(1 < len(rows) and max(rows) <= limit for rows in got)
    assert sum(map(sum, got)) == ROWS


def test_pinned_workers_take_the_count_they_are_given(spark):
    """Spark starts its Python workers with OMP_NUM_THREADS=1 (spark.task.cpus), read by
    OpenMP before any user code runs; set_num_threads gives trel's regions their threads,
    in the workers Spark forks from its daemon too."""
    def probe(batches):
        for _ in batches:
            pass
        trel.set_num_threads(THREADS)
        yield pa.record_batch([pa.array([os.environ.get("OMP_NUM_THREADS")]),
                               pa.array([trel.get_num_threads()], pa.int32()),
                               pa.array([trel._threads_of_region(64)], pa.int32())],
                              names=["omp", "set", "region"])

    rows = spark.range(4, numPartitions=2).mapInArrow(probe, "omp string, set int, region int")
    assert rows.toArrow().to_pylist() == [{"omp": "1", "set": THREADS, "region": THREADS}] * 2
