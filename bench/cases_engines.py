"""Engines (12): the recipes of docs/scaling.md on a local Ray and a local Spark, each
against its engine's own quantile at equal or better rank error, and trel's threads in
a worker pinned to one OpenMP thread.

- 12a Ray Data: examples/ray_quantiles.py (a TDigest blob per block, merged on the
  driver) against Ray Data's Quantile aggregation, which is exact. Its ApproximateQuantile
  needs the datasketches package, which this environment does not have: not timed.
- 12b Spark, one column: examples/spark_quantiles.py (a partial per partition), and a
  partial per task slot, against percentile_approx, at the smallest accuracy (10^3,
  10^4, 10^5, 10^6) whose largest rank error is at most trel's, and at its default.
- 12c Spark, grouped: examples/spark_grouped.py (a partial per task slot), merged on the
  driver and merged in Spark (applyInArrow), and a partial per partition, against
  groupBy + percentile_approx, chosen the same way (the largest rank error over keys and
  fractions).
- In 12b and 12c the session hands rows to the workers as spark_quantiles.ARROW_TRANSFER
  says; the recipe again with Spark's own Arrow settings, and a mapInArrow whose workers
  only read their batches (the floor of every recipe: Spark's transfer), are timed beside
  (in 12c the floor with Spark's own settings too).
- 12d threads (run first): feeding an NTDigest and a GroupedTDigest in a child process started with
  OMP_NUM_THREADS=1, as Dask, Ray and Spark start their workers, as it is and after
  trel.set_num_threads(cores), in alternation; the speed-up is the pinned time / the set
  time, beside a machine control (as in case 3).

Every engine runs on the cores this process may run on (`taskset` narrows them), over
data made once and cached in it; every rank error is |F(estimate) - q| against the exact distribution of the same values.

    python bench/cases_engines.py [--quick]   # this case alone, before run.py knows it
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import warnings
from typing import Any, Callable

import numpy as np
import pyarrow as pa

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
for path in (HERE, EXAMPLES):
    if path not in sys.path:
        sys.path.insert(0, path)

from config import Config  # noqa: E402
from cases_scaling import usable_cores  # noqa: E402
from harness import Table, Timing, fmt_num, fmt_time, machine_scaling, measure_many, ratio  # noqa: E402

SEED = 20261219
FRACTIONS = [0.0001, 0.01, 0.5, 0.99, 0.9999]
GROUPED_FRACTIONS = [0.5, 0.99]
# percentile_approx's, tried in this order: below its default too, which can be as
# accurate as a grouped digest of a few thousand values a key.
ACCURACIES = (1_000, 10_000, 100_000, 1_000_000)
DEFAULT_ACCURACY = 10_000


def sizes(quick: bool) -> dict[str, int]:
    if quick:
        return {"values": 1_000_000, "partitions": 8, "rows": 1_000_000, "keys": 200,
                "repeats": 2, "nt_columns": 32, "nt_length": 50_000, "g_rows": 1_000_000,
                "g_keys": 10_000}
    return {"values": 16_000_000, "partitions": 32, "rows": 8_000_000, "keys": 1_000,
            "repeats": 5, "nt_columns": 32, "nt_length": 1_000_000, "g_rows": 10_000_000,
            "g_keys": 10_000}


def rank_error(estimates, exact_sorted: np.ndarray, fractions) -> float:
    """The largest |F(estimate) - q| over the fractions, F the exact distribution."""
    ranks = np.searchsorted(exact_sorted, np.asarray(estimates, np.float64), side="right")
    return float(np.max(np.abs(ranks / len(exact_sorted) - np.asarray(fractions))))


def timed_rows(table: Table, label: str, t: dict[str, Timing], base: str,
               errors: dict[str, float]) -> None:
    """trel's recipe first, then each baseline with its ratio to it (baseline ÷ trel)."""
    b = t[base].median
    for i, (name, timing) in enumerate(t.items()):
        table.row(label if i == 0 else "", name, fmt_time(timing.median),
                  f"{fmt_time(timing.lo)}–{fmt_time(timing.hi)}",
                  "" if name == base else f"trel {fmt_time(b)}", ratio(timing.median / b))
    table.note("largest rank error: " + "; ".join(f"{name} {errors[name]:.1e}" for name in t
                                                  if name in errors))


def lognormal_blocks(values: int, blocks: int) -> list[pa.Table]:
    return [pa.table({"x": np.random.default_rng([SEED, i]).lognormal(0.0, 1.0, len(part))})
            for i, part in enumerate(np.array_split(np.arange(values), blocks))]


# ---- 12a: Ray Data -----------------------------------------------------------------------

def ray_case(cfg: Config, table: Table, out: dict[str, Any]) -> None:
    try:
        import ray
        from ray.data.aggregate import Quantile
    except ImportError:
        table.section("12a. Ray Data: skipped, ray[data] is not installed")
        return
    import ray_quantiles
    import trel

    s = sizes(cfg.quick)
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    blocks = lognormal_blocks(s["values"], s["partitions"])
    exact = np.sort(np.concatenate([b["x"].to_numpy() for b in blocks]))
    ray.init(num_cpus=usable_cores(), include_dashboard=False, log_to_driver=False,
             configure_logging=False, runtime_env={"env_vars": {"PYTHONPATH": EXAMPLES}})
    try:
        ray.data.DataContext.get_current().execution_options.preserve_order = True
        ds = ray.data.from_arrow(blocks).materialize()
        del blocks
        aggregates = [Quantile(on="x", q=q, alias_name=f"q{i}") for i, q in enumerate(FRACTIONS)]

        def ray_exact() -> list[float]:
            row = ds.aggregate(*aggregates)
            return [row[f"q{i}"] for i in range(len(FRACTIONS))]

        kernels: dict[str, Callable[[], Any]] = {
            "trel recipe (map_batches + from_blobs)": lambda: ray_quantiles.quantiles(ds, "x", FRACTIONS),
            "Ray Data Quantile (exact)": ray_exact,
        }
        errors = {name: rank_error(fn(), exact, FRACTIONS) for name, fn in kernels.items()}
        t = measure_many(kernels, s["repeats"])
        blobs = ray_quantiles.digest_blobs(ds, "x")
    finally:
        ray.shutdown()
    table.section(f"12a. Ray Data: {s['values']:,} lognormal values in {s['partitions']} blocks, "
                  f"{usable_cores()} CPUs; ratio = baseline's time ÷ the trel recipe's")
    timed_rows(table, f"{s['values']:,} values", t, "trel recipe (map_batches + from_blobs)", errors)
    table.note(f"trel: {len(blobs)} blobs, {sum(len(b) for b in blobs['digest'].to_pylist()):,} "
               f"bytes, merged {trel.TDigest.from_blobs(blobs['digest'])!r}")
    table.note("Ray Data's ApproximateQuantile needs the datasketches package, not installed "
               "here: not timed")
    out["ray"] = {**s, "errors": errors, **{name: v.as_dict() for name, v in t.items()}}


# ---- 12b, 12c: Spark ---------------------------------------------------------------------

SPARK_ARROW_DEFAULTS: dict[str, str] = {}  # Spark's own, read by spark_session


def spark_session():
    from pyspark.sql import SparkSession

    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    spark = (SparkSession.builder.master(f"local[{usable_cores()}]").appName("trel-bench")
             .config("spark.driver.memory", "6g").config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.shuffle.partitions", str(usable_cores())).getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    import spark_grouped
    import spark_quantiles
    for module in (spark_quantiles, spark_grouped):
        spark.sparkContext.addPyFile(module.__file__)
    SPARK_ARROW_DEFAULTS.update((name, spark.conf.get(name)) for name in spark_quantiles.ARROW_TRANSFER)
    for name, value in spark_quantiles.ARROW_TRANSFER.items():
        spark.conf.set(name, value)
    return spark


def with_arrow_defaults(spark, fn: Callable[[], Any]) -> Callable[[], Any]:
    """`fn` run with Spark's own Arrow transfer settings, the recipe's restored after."""
    import spark_quantiles

    def run():
        for name, value in SPARK_ARROW_DEFAULTS.items():
            spark.conf.set(name, value)
        try:
            return fn()
        finally:
            for name, value in spark_quantiles.ARROW_TRANSFER.items():
                spark.conf.set(name, value)
    return run


def transfer_floor(df) -> Callable[[], Any]:
    """A mapInArrow over `df` whose workers only read their batches: what any recipe over
    these partitions pays before its own work."""
    def read_only(batches):
        rows = sum(b.num_rows for b in batches)
        yield pa.record_batch([pa.array([rows], pa.int64())], names=["rows"])

    return lambda: df.mapInArrow(read_only, "rows long").toArrow()


FLOOR_NAME = "floor: mapInArrow that only reads its batches"
DEFAULTS_SUFFIX = ", Spark's own Arrow settings"


def percentile_approx(accuracy: int, fractions) -> str:
    return f"percentile_approx(x, array({', '.join(map(repr, fractions))}), {accuracy})"


def chosen_accuracy(errors_of: Callable[[int], float], bound: float) -> tuple[int, dict[int, float]]:
    """The smallest accuracy whose largest rank error is at most `bound` (else the largest
    tried), and the errors measured on the way."""
    seen: dict[int, float] = {}
    for accuracy in ACCURACIES:
        seen[accuracy] = errors_of(accuracy)
        if seen[accuracy] <= bound:
            break
    return accuracy, seen


def spark_flat(spark, cfg: Config, table: Table, out: dict[str, Any]) -> None:
    import spark_quantiles

    s = sizes(cfg.quick)
    df = spark.range(s["values"], numPartitions=s["partitions"]).selectExpr(
        f"exp(randn({SEED})) as x").cache()
    exact = np.sort(df.toArrow()["x"].to_numpy())
    trel_name = "trel recipe (mapInArrow + from_blobs)"

    def trel_call(partials: int | None = None):
        parts = spark_quantiles.digest_partials(df, "x", partials=partials).toArrow()
        return spark_quantiles.merged(parts).quantiles(FRACTIONS)

    slots = usable_cores()
    coalesced_name = f"trel recipe, a partial per task slot ({slots})"

    def spark_call(accuracy: int):
        return lambda: df.selectExpr(percentile_approx(accuracy, FRACTIONS)).first()[0]

    bound = rank_error(trel_call(), exact, FRACTIONS)
    accuracy, seen = chosen_accuracy(lambda a: rank_error(spark_call(a)(), exact, FRACTIONS), bound)
    kernels = {trel_name: trel_call, coalesced_name: lambda: trel_call(slots),
               trel_name + DEFAULTS_SUFFIX: with_arrow_defaults(spark, trel_call),
               FLOOR_NAME: transfer_floor(df.select("x"))}
    errors = {trel_name: bound, coalesced_name: rank_error(trel_call(slots), exact, FRACTIONS),
              trel_name + DEFAULTS_SUFFIX: bound}
    for a in dict.fromkeys((accuracy, DEFAULT_ACCURACY)):  # the chosen one, and the default
        name = f"percentile_approx, accuracy {a:,}" + (" (default)" if a == DEFAULT_ACCURACY else "")
        if a not in seen:  # the default, when a smaller accuracy sufficed
            seen[a] = rank_error(spark_call(a)(), exact, FRACTIONS)
        kernels[name], errors[name] = spark_call(a), seen[a]
    t = measure_many(kernels, s["repeats"])
    df.unpersist()
    table.section(f"12b. Spark, one column: {s['values']:,} lognormal values in {s['partitions']} "
                  f"partitions, local[{usable_cores()}]; ratio = baseline's time ÷ the trel recipe's")
    timed_rows(table, f"{s['values']:,} values", t, trel_name, errors)
    table.note("percentile_approx accuracies tried (largest rank error): " +
               ", ".join(f"{a:,} ({e:.1e})" for a, e in seen.items()))
    out["spark"] = {**s, "errors": errors, "accuracies": {str(a): e for a, e in seen.items()},
                    **{name: v.as_dict() for name, v in t.items()}}


def grouped_errors(result: pa.Table, key: str, names: list[str], exact: dict[Any, np.ndarray]) -> float:
    """The largest rank error over keys and fractions of a table of key and quantiles."""
    worst = 0.0
    keys = result[key].to_pylist()
    columns = [result[n].to_numpy() for n in names]
    for i, k in enumerate(keys):
        worst = max(worst, rank_error([c[i] for c in columns], exact[k], GROUPED_FRACTIONS))
    return worst


def spark_grouped_case(spark, cfg: Config, table: Table, out: dict[str, Any]) -> None:
    import spark_grouped
    import spark_quantiles
    from pyspark.sql import functions as F

    import trel

    s = sizes(cfg.quick)
    df = spark.range(s["rows"], numPartitions=s["partitions"]).selectExpr(
        f"floor(pow(rand({SEED}), 2) * {s['keys']}) as n").selectExpr(
        "concat('key', n) as k", f"exp(n / {s['keys']} + randn({SEED + 1})) as x").cache()
    rows = df.toArrow()
    order = np.lexsort((rows["x"].to_numpy(), rows["k"].to_numpy(zero_copy_only=False)))
    keys_sorted = rows["k"].to_numpy(zero_copy_only=False)[order]
    values_sorted = rows["x"].to_numpy()[order]
    starts = np.flatnonzero(np.r_[True, keys_sorted[1:] != keys_sorted[:-1]])
    exact = {keys_sorted[a]: values_sorted[a:b]
             for a, b in zip(starts, np.r_[starts[1:], len(keys_sorted)])}
    present = len(exact)
    del rows, order, keys_sorted, values_sorted
    names = pa.table(trel.GroupedTDigest(500, 1000).table(GROUPED_FRACTIONS)).column_names[2:]
    driver_name = "trel, merged on the driver (from_blobs)"
    spark_name = "trel, merged in Spark (applyInArrow)"
    per_partition_name = f"trel, merged on the driver, a partial per partition ({s['partitions']})"

    def driver_call(partials: int | None = None) -> pa.Table:
        g = spark_grouped.merged(spark_grouped.grouped_partials(df, "k", "x", partials=partials).toArrow())
        return pa.table(g.table(GROUPED_FRACTIONS)).rename_columns(["k", "count", *names])

    def in_spark_call() -> pa.Table:
        return spark_grouped.quantiles_by_key(df, "k", "x", GROUPED_FRACTIONS).toArrow()

    def approx_call(accuracy: int) -> Callable[[], pa.Table]:
        columns = [F.expr(f"{percentile_approx(accuracy, GROUPED_FRACTIONS)}[{i}]").alias(n)
                   for i, n in enumerate(names)]
        return lambda: df.groupBy("k").agg(*columns).toArrow()

    errors = {driver_name: grouped_errors(driver_call(), "k", names, exact),
              spark_name: grouped_errors(in_spark_call(), "k", names, exact),
              per_partition_name: grouped_errors(driver_call(s["partitions"]), "k", names, exact)}
    accuracy, seen = chosen_accuracy(lambda a: grouped_errors(approx_call(a)(), "k", names, exact),
                                     max(errors.values()))
    approx_name = f"groupBy + percentile_approx, accuracy {accuracy:,}"
    errors[approx_name] = seen[accuracy]
    errors[driver_name + DEFAULTS_SUFFIX] = errors[driver_name]
    floor = transfer_floor(spark_quantiles.per_slot(df.select("k", "x")))
    kernels = {driver_name: driver_call, spark_name: in_spark_call,
               per_partition_name: lambda: driver_call(s["partitions"]),
               driver_name + DEFAULTS_SUFFIX: with_arrow_defaults(spark, driver_call),
               FLOOR_NAME: floor,
               FLOOR_NAME + DEFAULTS_SUFFIX: with_arrow_defaults(spark, floor),
               approx_name: approx_call(accuracy)}
    t = measure_many(kernels, s["repeats"])
    df.unpersist()
    table.section(f"12c. Spark, grouped: {s['rows']:,} rows, {present:,} string keys, lognormal "
                  f"values, {s['partitions']} partitions, p50 and p99 per key; ratio = "
                  f"baseline's time ÷ the driver merge's")
    timed_rows(table, f"{present:,} keys", t, driver_name, errors)
    table.note("percentile_approx accuracies tried (largest rank error over keys): " +
               ", ".join(f"{a:,} ({e:.1e})" for a, e in seen.items()))
    out["spark_grouped"] = {**s, "present": present, "errors": errors,
                            "accuracies": {str(a): e for a, e in seen.items()},
                            **{name: v.as_dict() for name, v in t.items()}}


def spark_cases(cfg: Config, table: Table, out: dict[str, Any]) -> None:
    try:
        import pyspark  # noqa: F401
    except ImportError:
        table.section("12b, 12c. Spark: skipped, pyspark is not installed")
        return
    spark = spark_session()
    try:
        spark_flat(spark, cfg, table, out)
        spark_grouped_case(spark, cfg, table, out)
    finally:
        spark.stop()


# ---- 12d: threads in a pinned worker -----------------------------------------------------

def threads_case(cfg: Config, table: Table, out: dict[str, Any]) -> None:
    s = sizes(cfg.quick)
    cores = usable_cores()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "threads.json")
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", "threads", "--out", path]
        subprocess.run(cmd + (["--quick"] if cfg.quick else []), check=True,
                       env=dict(os.environ, OMP_NUM_THREADS="1"))
        with open(path) as f:
            child = json.load(f)
    control = machine_scaling([1, cores], cfg.control_iterations, cfg.control_repeats)
    machine = control[1].median / control[cores].median
    table.section(f"12d. feeding in a worker started with OMP_NUM_THREADS=1, as it is and after "
                  f"trel.set_num_threads({cores}), in alternation; ratio = speed-up (parallel "
                  f"efficiency; its share of the machine control's)")
    for label, kind in ((f"NTDigest, {s['nt_columns']} × {s['nt_length']:,}", "ntdigest"),
                        (f"GroupedTDigest, {s['g_rows']:,} rows, {s['g_keys']:,} keys", "grouped")):
        pinned, given = Timing(child[kind]["pinned"]["samples_s"]), Timing(child[kind]["set"]["samples_s"])
        speedup = pinned.median / given.median
        table.row(label, "pinned (1 thread)", fmt_time(pinned.median),
                  f"{fmt_time(pinned.lo)}–{fmt_time(pinned.hi)}", "", "1×")
        table.row("", f"set_num_threads({cores})", fmt_time(given.median),
                  f"{fmt_time(given.lo)}–{fmt_time(given.hi)}", f"pinned {fmt_time(pinned.median)}",
                  f"{ratio(speedup)} ({speedup / cores:.0%}; {speedup / cores / machine:.0%} of machine)")
    table.row("machine control *", f"{cores} processes", fmt_time(control[cores].median),
              f"{fmt_time(control[cores].lo)}–{fmt_time(control[cores].hi)}",
              f"1 process {fmt_time(control[1].median)}", f"({machine:.0%})")
    table.note(f"in the worker: OMP_NUM_THREADS={child['omp_num_threads']}, trel took "
               f"{child['pinned_threads']} thread(s) as it started and {child['set_threads']} after "
               f"set_num_threads; the digests were {'the same' if child['same'] else 'DIFFERENT'} "
               f"bit for bit")
    table.note("* as in case 3: t processes each running the same pure-Python busy loop")
    out["threads"] = {**child, "machine_control": {str(t): v.as_dict() for t, v in control.items()}}


def threads_worker(quick: bool, out_path: str) -> None:
    """In the child started with OMP_NUM_THREADS=1: both feeds, pinned and set, alternating."""
    import trel

    s = sizes(quick)
    cores = usable_cores()
    rng = np.random.default_rng(SEED)
    columns = pa.table({f"c{i}": rng.standard_normal(s["nt_length"]) for i in range(s["nt_columns"])})
    keys = rng.integers(0, s["g_keys"], s["g_rows"]) * 7919
    values = rng.lognormal(0.0, 1.0, s["g_rows"])
    pinned_threads = trel.get_num_threads()

    def feed_nt():
        nt = trel.NTDigest(s["nt_columns"], 500, 1000)
        nt.update(columns)
        return nt

    def feed_grouped():
        g = trel.GroupedTDigest(500, 1000)
        g.update(keys, values)
        return g

    def at(threads: int | None, feed: Callable[[], Any]) -> Callable[[], Any]:
        def run():
            trel.set_num_threads(threads)
            return feed()
        return run

    same = True
    result: dict[str, Any] = {"omp_num_threads": os.environ.get("OMP_NUM_THREADS"),
                              "pinned_threads": pinned_threads, "cores": cores}
    for kind, feed in (("ntdigest", feed_nt), ("grouped", feed_grouped)):
        same &= at(None, feed)().to_bytes() == at(cores, feed)().to_bytes()
        t = measure_many({"pinned": at(None, feed), "set": at(cores, feed)}, s["repeats"])
        result[kind] = {name: v.as_dict() for name, v in t.items()}
    trel.set_num_threads(cores)
    result["set_threads"] = trel._threads_of_region(64)
    result["same"] = bool(same)
    with open(out_path, "w") as f:
        json.dump(result, f)


# ---- the case ----------------------------------------------------------------------------

def engines(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    out: dict[str, Any] = results.setdefault("engines", {})
    threads_case(cfg, table, out)  # first, before any engine's processes share the cores
    with warnings.catch_warnings():
        # The engines' own notices: Ray Data's deprecated context fields, PySpark's pandas check.
        warnings.filterwarnings("ignore", category=DeprecationWarning, module="ray")
        warnings.filterwarnings("ignore", message="PySpark does not yet fully support pandas")
        ray_case(cfg, table, out)
        spark_cases(cfg, table, out)


if __name__ == "__main__":
    import argparse
    import time

    from config import FULL, QUICK

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker == "threads":
        threads_worker(args.quick, args.out)
    else:
        began = time.perf_counter()
        result: dict[str, Any] = {}
        t = Table()
        engines(QUICK if args.quick else FULL, t, result)
        print(t.render())
        print(f"\n{time.perf_counter() - began:.0f} s")
