"""Scaling out (11): partials as a column of blobs merged in one call against a Python
loop (11a); a Dask cluster whose workers are pinned to one OpenMP thread, feeding
digest arrays and grouped digests with trel's threads given back or not (11b); and the
Dask blob recipe of examples/dask_quantiles.py (chunks fed on the threads given back)
against one TDigest per partition at delta 500 and 100 and Dask's own quantile, with
the rank error of each at the tails (11c). The cluster shares the cores this process
may run on (its affinity): four workers, one task thread each, cores / 4 trel threads.

    taskset -c 0-15 python bench/run.py --only scaling
    taskset -c 0-15 python bench/run.py --only blobs     # 11a alone
"""

from __future__ import annotations

import os
import time
from typing import Any

import sys

import numpy as np

import trel
from cases_bytes import partition
from config import Config
from harness import Table, fmt_time, measure_many, ratio

TAILS = (1e-4, 0.01, 0.5, 0.99, 0.9999)
SEED = 20261219


EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
if EXAMPLES not in sys.path:
    sys.path.insert(0, EXAMPLES)  # the workers inherit the path and import the recipe by name


def usable_cores() -> int:
    """The cores this process may run on (under taskset, fewer than os.cpu_count())."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def rank_errors(estimates, exact_sorted: np.ndarray) -> list[float]:
    """|F(estimate) - q| at each of TAILS."""
    ranks = np.searchsorted(exact_sorted, np.asarray(estimates, dtype=np.float64), side="right")
    return [float(abs(r / len(exact_sorted) - q)) for r, q in zip(ranks, TAILS)]


def fmt_errors(errors: list[float]) -> str:
    return ", ".join(f"{e:.1e}" for e in errors)


# ---- 11a: a column of blobs ----

def blobs(cfg: Config, table: Table, out: dict[str, Any]) -> None:
    import pyarrow as pa
    count = 1_000 if cfg.quick else 10_000
    rng = np.random.default_rng(SEED)
    values = [rng.lognormal(0.0, 1.0, 2_000) for _ in range(count)]
    parts = []
    for v in values:
        d = trel.TDigest(100, 500)
        d.update(v)
        parts.append(d.to_bytes())
    column = pa.array(parts, pa.binary())

    def loop():
        d = trel.TDigest.from_bytes(parts[0])
        for b in parts[1:]:
            d.merge(trel.TDigest.from_bytes(b))
        return d

    def one_merge():
        d = trel.TDigest.from_bytes(parts[0])
        d.merge([trel.TDigest.from_bytes(b) for b in parts[1:]])
        return d

    def one_thread():
        trel.set_num_threads(1)
        try:
            return trel.TDigest.from_blobs(column)
        finally:
            trel.set_num_threads(None)

    fns = {"from_blobs": lambda: trel.TDigest.from_blobs(column), "from_blobs, 1 thread": one_thread,
           "loop of merge": loop, "list, one merge": one_merge}
    t = measure_many(fns, 3 if cfg.quick else 7)
    exact = np.sort(np.concatenate(values))
    errors = {name: rank_errors(fn().quantiles(list(TAILS)), exact) for name, fn in fns.items()}
    base = t["from_blobs"].median
    centroids = sum((len(b) - 52) // 16 for b in parts)
    table.section(f"11a. {count:,} TDigest blobs (2,000 lognormal values each) merged into one; "
                  f"ratio = baseline ÷ from_blobs")
    threads = trel.get_num_threads()
    table.note(f"from_blobs: {centroids:,} centroids, {base / centroids * 1e9:.1f} ns a centroid on "
               f"{threads} thread{'' if threads == 1 else 's'}")
    for name in fns:
        table.row("blobs", name, fmt_time(t[name].median), f"{fmt_time(t[name].lo)}–{fmt_time(t[name].hi)}",
                  "" if name == "from_blobs" else f"from_blobs {fmt_time(base)}",
                  "1×" if name == "from_blobs" else ratio(t[name].median / base))
        table.note(f"{name}: rank error at q = {', '.join(map(str, TAILS))}: {fmt_errors(errors[name])}")
    out["blobs"] = {"count": count, "centroids": centroids, "threads": threads, **{n: {**t[n].as_dict(), "rank_errors": errors[n]} for n in fns}}


# ---- 11b and 11c: a Dask cluster ----

def ntdigest_part(i: int, rows: int, columns: int, threads: int | None) -> float:
    """In a worker: feeds one partition's columns into a digest array; the seconds taken."""
    import pyarrow as pa
    if threads is not None:
        trel.set_num_threads(threads)
    rng = np.random.default_rng([SEED, i])
    frame = pa.table({str(c): rng.lognormal(0.0, 1.0, rows) for c in range(columns)})
    nt = trel.NTDigest(columns, 100, 500)
    begin = time.perf_counter()
    nt.update(frame)
    return time.perf_counter() - begin


def grouped_part(i: int, rows: int, keys: int, threads: int | None) -> float:
    """In a worker: feeds one partition's rows into a grouped digest; the seconds taken."""
    if threads is not None:
        trel.set_num_threads(threads)
    rng = np.random.default_rng([SEED, i])
    k, v = rng.integers(0, keys, rows), rng.lognormal(0.0, 1.0, rows)
    g = trel.GroupedTDigest(100, 500)
    begin = time.perf_counter()
    g.update(k, v)
    return time.perf_counter() - begin


def blob_of(frame, delta: int) -> bytes:
    d = trel.TDigest(delta, 2 * delta)
    d.update(frame["x"].to_numpy())
    return d.to_bytes()


RECIPE = "trel recipe (chunks on trel's threads), delta 500"


def dask_cluster(cfg: Config, table: Table, out: dict[str, Any]) -> None:
    try:
        import dask
        import dask.dataframe as dd
        import distributed
    except ImportError:
        table.section("11b. Dask: skipped, dask[distributed] is not installed")
        return
    workers = 4
    import dask_quantiles as recipe
    per_worker = max(1, usable_cores() // workers)
    repeats = 2 if cfg.quick else 3
    partitions = 8 if cfg.quick else 64
    rows = 200_000 if cfg.quick else 1_562_500
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None, worker_dashboard_address=None,
                                  memory_limit=0, silence_logs=50) as cluster, \
            distributed.Client(cluster) as client:
        pinned = sorted(set(client.run(trel.get_num_threads).values()))
        # 11b: the feeding time inside the workers, summed over the tasks of a round.
        feeds = {}
        for kind, task, size, extra in (("NTDigest, 8 columns", ntdigest_part, 500_000, 8),
                                        ("GroupedTDigest, 10,000 keys", grouped_part, 4_000_000, 10_000)):
            for label, threads in (("pinned", None), ("given back", per_worker)):
                client.run(trel.set_num_threads, None)
                rounds = []
                for _ in range(repeats):
                    futures = [client.submit(task, i, size, extra, threads, pure=False) for i in range(workers)]
                    rounds.append(max(client.gather(futures)))
                feeds[(kind, label)] = rounds
        client.run(trel.set_num_threads, None)
        table.section(f"11b. Dask, {workers} worker processes started pinned (OpenMP threads "
                      f"{pinned}); one partition feeding in each worker at once, slowest of the four; "
                      f"given back: trel.set_num_threads({per_worker}); ratio = pinned ÷ given back")
        for kind in ("NTDigest, 8 columns", "GroupedTDigest, 10,000 keys"):
            p, g = np.median(feeds[(kind, "pinned")]), np.median(feeds[(kind, "given back")])
            table.row("pinned workers", kind, fmt_time(g), f"{fmt_time(min(feeds[(kind, 'given back')]))}–"
                      f"{fmt_time(max(feeds[(kind, 'given back')]))}", f"pinned {fmt_time(p)}", ratio(p / g))
        out["pinned"] = {"workers": workers, "given_back_threads": per_worker, "pinned_threads": pinned,
                         **{f"{k} / {label}": v for (k, label), v in feeds.items()}}

        # 11c: the recipe against Dask's own quantile, on data made in the workers.
        given = recipe.give_threads_back(client)
        frame = dd.from_map(partition, range(partitions), args=[rows], meta=partition(0, 0),
                            enforce_metadata=False)
        frame = client.persist(frame)
        distributed.wait(frame)

        def per_partition(delta: int):
            def run():
                parts = [dask.delayed(blob_of)(p, delta) for p in frame.to_delayed()]
                return trel.TDigest.from_blobs(list(dask.compute(*parts))).quantiles(list(TAILS))
            return run

        def chunked():
            return recipe.tdigest_of(frame["x"]).quantiles(list(TAILS))

        def dask_quantile():
            return frame["x"].quantile(list(TAILS)).compute().to_numpy()

        fns = {RECIPE: chunked, "one TDigest a partition, delta 500": per_partition(500),
               "one TDigest a partition, delta 100": per_partition(100), "Dask quantile": dask_quantile}
        t = measure_many(fns, repeats)
        estimates = {name: fn() for name, fn in fns.items()}
        client.run(trel.set_num_threads, None)
    exact = np.sort(np.concatenate([partition(i, rows)["x"].to_numpy() for i in range(partitions)]))
    base = t[RECIPE].median
    table.section(f"11c. Dask recipe: {partitions * rows:,} lognormal values in {partitions} partitions "
                  f"on {workers} workers, trel threads {given} each; ratio = baseline ÷ the recipe")
    result = {}
    for name in fns:
        errors = rank_errors(estimates[name], exact)
        table.row("Dask", name, fmt_time(t[name].median), f"{fmt_time(t[name].lo)}–{fmt_time(t[name].hi)}",
                  "" if name == RECIPE else f"recipe {fmt_time(base)}",
                  "1×" if name == RECIPE else ratio(t[name].median / base))
        table.note(f"{name}: rank error at q = {', '.join(map(str, TAILS))}: {fmt_errors(errors)}")
        result[name] = {**t[name].as_dict(), "rank_errors": errors}
    out["dask_recipe"] = {"values": partitions * rows, "partitions": partitions, "threads": given, **result}


def blob_column(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    """11a alone, without the Dask cluster."""
    blobs(cfg, table, results.setdefault("scaling", {}))


def scaling(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    out: dict[str, Any] = results.setdefault("scaling", {})
    if "blobs" not in out:
        blobs(cfg, table, out)
    dask_cluster(cfg, table, out)
