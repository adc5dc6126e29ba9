"""Single-digest cases: ingestion (1) with the weighted path, ingestion by input size,
quantile and rank queries (2) and two Python threads feeding two digests (6)."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import threading
from typing import Any, Callable

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import trel
from arrow_export import exported
from config import Config
from harness import (Table, cpu_model, fmt_num, fmt_time, measure_many, per_value, ratio,
                     stdout_silenced)

PARAMS = ((100, 500), (200, 5000))
FIVE_FRACTIONS = np.array([0.01, 0.25, 0.5, 0.75, 0.99])
SEED = 20240601


def ingestion_columns(n: int) -> list[tuple[str, np.ndarray]]:
    """The columns of the ingestion case, made from one fixed seed."""
    rng = np.random.default_rng(SEED)
    return [
        ("normal float64", rng.standard_normal(n)),
        ("uniform float64", rng.random(n)),
        ("sorted float64", np.sort(rng.standard_normal(n))),
        ("1000 distinct float64", rng.integers(0, 1000, n).astype(np.float64)),
        ("normal float32", rng.standard_normal(n, dtype=np.float32)),
        ("uniform int64", rng.integers(-(2**40), 2**40, n, dtype=np.int64)),
    ]


def add_arrow_call(col: Any, delta: int, buffer: int) -> Callable[[], None]:
    """add_arrow into a fresh digest; run it under stdout_silenced() (two report lines)."""
    return lambda: trel.TDigest(delta, buffer).add_arrow(col.array, col.schema)


def update_call(data: Any, delta: int, buffer: int, weights: Any = None) -> Callable[[], None]:
    return lambda: trel.TDigest(delta, buffer).update(data, weights)


def add_loop_call(values: list[float], delta: int, buffer: int) -> Callable[[], None]:
    def run() -> None:
        add = trel.TDigest(delta, buffer).add
        for v in values:
            add(v)
    return run


# Columns that also go through the weighted update: the second puts ties of value,
# with their weights in the order given, in every buffer.
WEIGHTED_COLUMNS = ("normal float64", "1000 distinct float64")


def ingestion(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    n, reps = cfg.ingest_n, cfg.ingest_repeats
    table.section(f"1. digest ingestion: {n:,} values per column, ns per value; "
                  f"ratio to the NumPy sum over the same column")
    out: list[dict[str, Any]] = results.setdefault("ingestion", [])
    side_by_side: list[tuple[str, float, float]] = []
    weights = {"update_weighted": np.random.default_rng(SEED + 4).uniform(0.0, 2.0, n),
               "update_unit_weights": np.ones(n)}
    for name, x in ingestion_columns(n):
        arrow = pa.array(x)
        loop_n = cfg.add_loop_n
        head = x[:loop_n]
        head_list = head.tolist()
        with exported(arrow) as (col,), stdout_silenced():
            kernels: dict[str, Callable[[], Any]] = {
                "numpy_sum": lambda: x.sum(),
                "numpy_sort": lambda: np.sort(x),
                "numpy_quantile5": lambda: np.quantile(x, FIVE_FRACTIONS),
            }
            for delta, buffer in PARAMS:
                kernels[f"add_arrow d{delta}/b{buffer}"] = add_arrow_call(col, delta, buffer)
                kernels[f"update_arrow d{delta}/b{buffer}"] = update_call(arrow, delta, buffer)
                if name in WEIGHTED_COLUMNS:
                    kernels[f"update_numpy d{delta}/b{buffer}"] = update_call(x, delta, buffer)
                    for key, w in weights.items():
                        kernels[f"{key} d{delta}/b{buffer}"] = update_call(x, delta, buffer, w)
                if name == "normal float64":
                    kernels[f"pyarrow_tdigest d{delta}/b{buffer}"] = (
                        lambda d=delta, b=buffer: pc.tdigest(arrow, delta=d, buffer_size=b))
            t = measure_many(kernels, reps)
        loops = {"numpy_sum": lambda: head.sum()}
        for delta, buffer in PARAMS:
            loops[f"add_loop d{delta}/b{buffer}"] = add_loop_call(head_list, delta, buffer)
        tl = measure_many(loops, max(2, reps - 2))

        floor = t["numpy_sum"]
        base = f"sum {fmt_num(floor.median / n * 1e9)} ns"
        table.row(name, "numpy sum (floor)", *per_value(floor, n), "", ratio(1.0))
        for key, label in (("numpy_sort", "numpy.sort"), ("numpy_quantile5", "numpy.quantile (5 q)")):
            table.row("", label, *per_value(t[key], n), base, ratio(t[key].median / floor.median))
        record: dict[str, Any] = {"column": name, "dtype": str(x.dtype), "n": n,
                                  **{k: t[k].as_dict() for k in
                                     ("numpy_sum", "numpy_sort", "numpy_quantile5")},
                                  "digests": []}
        head_floor = tl["numpy_sum"]
        for delta, buffer in PARAMS:
            p = f"d{delta}/b{buffer}"
            entry: dict[str, Any] = {"delta": delta, "buffer": buffer}
            for i, (key, label) in enumerate((("add_arrow", "add_arrow"),
                                              ("update_arrow", "update (pyarrow)"),
                                              ("update_numpy", "update (NumPy)"))):
                if f"{key} {p}" not in t:
                    continue
                k = t[f"{key} {p}"]
                table.row(f"  {p}" if i == 0 else "", label, *per_value(k, n), base,
                          ratio(k.median / floor.median))
                entry[key] = k.as_dict()
            unweighted = t.get(f"update_numpy {p}")
            for key, label in (("update_weighted", "update, weights U(0, 2)"),
                               ("update_unit_weights", "update, weights all 1")):
                if unweighted is None:
                    continue
                k = t[f"{key} {p}"]
                table.row("", label, *per_value(k, n),
                          f"unweighted {fmt_num(unweighted.median / n * 1e9)} ns",
                          ratio(k.median / unweighted.median))
                entry[key] = k.as_dict()
            if f"pyarrow_tdigest {p}" in t:
                # pyarrow's own t-digest of the same column: the ratio is how many times
                # trel's update is faster.
                k = t[f"pyarrow_tdigest {p}"]
                table.row("", "pyarrow.compute.tdigest", *per_value(k, n),
                          f"update {fmt_num(unweighted.median / n * 1e9)} ns",
                          ratio(k.median / unweighted.median))
                entry["pyarrow_tdigest"] = k.as_dict()
            loop = tl[f"add_loop {p}"]
            table.row("", f"add loop ({loop_n:,})", *per_value(loop, loop_n),
                      f"sum {fmt_num(head_floor.median / loop_n * 1e9)} ns",
                      ratio(loop.median / head_floor.median))
            entry["add_loop"] = {"n": loop_n, **loop.as_dict(), "numpy_sum": head_floor.as_dict()}
            record["digests"].append(entry)
            side_by_side.append((f"{name} {p}", t[f"update_arrow {p}"].median / n,
                                 t[f"add_arrow {p}"].median / n))
        out.append(record)
        del arrow

    table.section("1b. update (pyarrow) against add_arrow on the same column, timed in "
                  "alternation (ratio < 1: update is faster)")
    for label, upd, arr in side_by_side:
        table.row(label, "update | add_arrow", f"{fmt_num(upd * 1e9)} | {fmt_num(arr * 1e9)} ns",
                  "", "add_arrow", ratio(upd / arr))
    results["update_vs_add_arrow"] = [
        {"case": label, "update_s_per_value": upd, "add_arrow_s_per_value": arr}
        for label, upd, arr in side_by_side]


def size_sweep(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    """Cost per value of one digest's ingestion over columns of growing size."""
    table.section("1c. ingestion by input size (normal float64), ns per value; ratio to the NumPy sum")
    rng = np.random.default_rng(SEED + 1)
    out = results.setdefault("sweep", [])
    for n in cfg.sweep_sizes:
        x = rng.standard_normal(n)
        arrow = pa.array(x)
        reps = cfg.sweep_repeats(n)
        with exported(arrow) as (col,), stdout_silenced():
            kernels = measure_many({
                "numpy sum": lambda: x.sum(),
                "numpy.sort": lambda: np.sort(x),
                "update d100/b500": update_call(arrow, 100, 500),
                "update d200/b5000": update_call(arrow, 200, 5000),
                "add_arrow d100/b500": add_arrow_call(col, 100, 500),
            }, reps)
        floor = kernels["numpy sum"]
        base = f"sum {fmt_num(floor.median / n * 1e9)} ns"
        for i, (kernel, t) in enumerate(kernels.items()):
            if kernel == "numpy sum":
                continue
            table.row(f"{n:,}" if i == 1 else "", kernel, *per_value(t, n), base,
                      ratio(t.median / floor.median))
        out.append({"n": n, **{k: t.as_dict() for k, t in kernels.items()}})


def queries(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    k = cfg.num_fractions
    table.section(f"2. quantile and rank queries: {k} fractions or values, µs per query; baseline "
                  f"quantiles() on the same digest")
    rng = np.random.default_rng(SEED + 2)
    x = rng.standard_normal(cfg.query_digest_n)
    fractions = np.linspace(0.0005, 0.9995, k)
    fraction_list = fractions.tolist()
    out = results.setdefault("queries", [])
    for delta, buffer in PARAMS:
        digest = trel.TDigest(delta, buffer)
        digest.update(x)
        digest.quantile(0.5)  # runs the pending compression pass outside the timings

        def loop() -> None:
            q = digest.quantile
            for f in fraction_list:
                q(f)

        points = digest.quantiles(fractions)
        point_list = points.tolist()

        def rank_loop() -> None:
            r = digest.rank
            for v in point_list:
                r(v)

        t = measure_many({"vector": lambda: digest.quantiles(fractions), "loop": loop,
                          "exact": lambda: np.quantile(x, fractions),
                          "ranks": lambda: digest.ranks(points), "rank_loop": rank_loop}, 7)
        vector, looped, exact = t["vector"], t["loop"], t["exact"]
        label = f"d{delta}/b{buffer}"
        per_q = 1e-6 * k
        vec_cell = (fmt_num(vector.median / per_q), f"{fmt_num(vector.lo / per_q)}–"
                    f"{fmt_num(vector.hi / per_q)}")
        table.row(label, "quantiles(array)", *vec_cell, "", ratio(1.0))
        table.row("", "quantile in a loop", fmt_num(looped.median / per_q),
                  f"{fmt_num(looped.lo / per_q)}–{fmt_num(looped.hi / per_q)}",
                  f"quantiles {fmt_num(vector.median / per_q)} µs",
                  ratio(looped.median / vector.median))
        table.row("", f"numpy.quantile ({len(x):,} values)", fmt_num(exact.median / per_q),
                  f"{fmt_num(exact.lo / per_q)}–{fmt_num(exact.hi / per_q)}",
                  f"quantiles {fmt_num(vector.median / per_q)} µs",
                  ratio(exact.median / vector.median))
        for key, label in (("ranks", "ranks(array)"), ("rank_loop", "rank in a loop")):
            r = t[key]
            table.row("", label, fmt_num(r.median / per_q),
                      f"{fmt_num(r.lo / per_q)}–{fmt_num(r.hi / per_q)}",
                      f"quantiles {fmt_num(vector.median / per_q)} µs",
                      ratio(r.median / vector.median))
        out.append({"delta": delta, "buffer": buffer, "fractions": k,
                    "digest_values": len(x), "quantiles": vector.as_dict(),
                    "quantile_loop": looped.as_dict(), "numpy_quantile": exact.as_dict(),
                    "ranks": t["ranks"].as_dict(), "rank_loop": t["rank_loop"].as_dict()})


def two_threads(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    """Two digests fed from two columns, in two Python threads and then in one."""
    n = cfg.two_thread_n
    table.section(f"6. two Python threads, each update()-ing its own digest from {n:,} float64 "
                  f"values; baseline the same two updates in one thread")
    rng = np.random.default_rng(SEED + 3)
    columns = [pa.array(rng.standard_normal(n)) for _ in range(2)]

    def one_thread() -> None:
        for c in columns:
            trel.TDigest(100, 500).update(c)

    def two() -> None:
        workers = [threading.Thread(target=lambda c=c: trel.TDigest(100, 500).update(c))
                   for c in columns]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    t = measure_many({"one": one_thread, "two": two}, max(3, cfg.ingest_repeats))
    seq, par = t["one"], t["two"]
    table.row("d100/b500", "one thread, 2 columns", fmt_time(seq.median),
              f"{fmt_time(seq.lo)}–{fmt_time(seq.hi)}", "", ratio(1.0))
    table.row("", "two threads (speed-up)", fmt_time(par.median),
              f"{fmt_time(par.lo)}–{fmt_time(par.hi)}", f"one thread {fmt_time(seq.median)}",
              ratio(seq.median / par.median))
    results["two_threads"] = {"n_per_thread": n, "one_thread": seq.as_dict(),
                              "two_threads": par.as_dict(), "speedup": seq.median / par.median}


# ---- ingestion against today's build and every sort path ----

BASELINE_ENV = "TREL_BENCH_BASELINE"  # a Python whose trel is the landed build


class IngestionChild:
    """A child Python that feeds fresh digests from the same column on request, so its
    calls are timed in alternation with this process's; each call costs one pipe round
    trip (tens of µs) beside the ~0.1 s of the update."""

    def __init__(self, python: str, column_path: str, sort_path: str | None = None) -> None:
        env = dict(os.environ)
        env.pop("TREL_SORT", None)
        if sort_path:
            env["TREL_SORT"] = sort_path
        here = os.path.dirname(os.path.abspath(__file__))
        self.proc = subprocess.Popen(
            [python, os.path.join(here, "run.py"), "--worker", "ingestion-child", "--out",
             column_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.sort_path = self.ask("path")

    def ask(self, line: str) -> str:
        assert self.proc.stdin is not None and self.proc.stdout is not None
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if not answer:
            raise RuntimeError(f"the ingestion child ended (exit {self.proc.poll()})")
        return answer

    def update(self, delta: int, buffer: int) -> Callable[[], None]:
        return lambda: self.ask(f"{delta} {buffer}")

    def close(self) -> None:
        if self.proc.stdin is not None:
            self.proc.stdin.close()
        self.proc.wait(timeout=60)


def ingestion_child(column_path: str) -> None:
    """The child's side: answers "path" with its sort path and "delta buffer" by
    feeding one fresh digest from the column."""
    x = np.load(column_path)
    for line in sys.stdin:
        if line.strip() == "path":
            answer = getattr(trel, "_sort_path", lambda: "radix (no choice)")()
        else:
            delta, buffer = (int(s) for s in line.split())
            trel.TDigest(delta, buffer).update(x)
            answer = "ok"
        print(answer, flush=True)


def sort_paths_offered() -> list[str]:
    """The sort paths this build runs on this processor, the chosen one first."""
    probe = "import trel; print(trel._sort_path())"
    chosen = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                            env={k: v for k, v in os.environ.items() if k != "TREL_SORT"}
                            ).stdout.strip()
    offered = [chosen]
    for path in ("avx2", "radix"):
        got = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                             env={**os.environ, "TREL_SORT": path}).stdout.strip()
        if got == path and path not in offered:
            offered.append(path)
    return offered


def time_against_today(x: np.ndarray, paths: list[str], baseline_python: str | None,
                       repeats: int) -> tuple[dict[str, Any], dict[str, str]]:
    """The timings of every kernel of case 1d, and the sort path of each child."""
    n = len(x)
    with tempfile.TemporaryDirectory() as tmp:
        column_path = os.path.join(tmp, "column.npy")
        np.save(column_path, x)
        children: dict[str, IngestionChild] = {}
        try:
            if baseline_python:
                children["today"] = IngestionChild(baseline_python, column_path)
            for path in paths[1:]:
                children[path] = IngestionChild(sys.executable, column_path, path)
            kernels: dict[str, Callable[[], Any]] = {"numpy sum": lambda: x.sum()}
            for delta, buffer in PARAMS:
                p = f"d{delta}/b{buffer}"
                blocks = x[: n // buffer * buffer].reshape(-1, buffer)
                kernels[f"numpy.sort of each {buffer}-value block"] = (
                    lambda blocks=blocks: np.sort(blocks, axis=1))
                kernels[f"{paths[0]} {p}"] = update_call(x, delta, buffer)
                for name, child in children.items():
                    kernels[f"{name} {p}"] = child.update(delta, buffer)
            t = measure_many(kernels, repeats)
        finally:
            for child in children.values():
                child.close()
    return t, {name: child.sort_path for name, child in children.items()}


def against_today(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    """update (NumPy) of the normal column on every sort path and on the landed build,
    with numpy.sort of the same blocks, all timed in alternation on one core."""
    n = cfg.ingest_n
    table.section(f"1d. update (NumPy) of {n:,} normal float64 values, one core, ns per value, "
                  f"on every sort path; ratio to today's build (${BASELINE_ENV})")
    x = ingestion_columns(n)[0][1]
    baseline_python = os.environ.get(BASELINE_ENV)
    paths = sort_paths_offered()
    # One core for this process and its children (they inherit it): calls timed in
    # alternation then share that core's speed, which differs between cores here.
    affinity = os.sched_getaffinity(0)
    core = min(affinity)
    os.sched_setaffinity(0, {core})
    try:
        t, child_paths = time_against_today(x, paths, baseline_python, cfg.ingest_repeats)
    finally:
        os.sched_setaffinity(0, affinity)
    record: dict[str, Any] = {"n": n, "cpu_model": cpu_model(), "core": core,
                              "sort_paths": paths, "baseline_python": baseline_python,
                              "numpy_sum": t["numpy sum"].as_dict(), "digests": []}
    if not baseline_python:
        table.note(f"today's build not timed: set {BASELINE_ENV} to a Python whose trel is the "
                   f"landed build (bench/README.md)")
    table.row("", "numpy sum (floor)", *per_value(t["numpy sum"], n))
    for delta, buffer in PARAMS:
        p = f"d{delta}/b{buffer}"
        today = t.get(f"today {p}")
        chosen = t[f"{paths[0]} {p}"]
        entry: dict[str, Any] = {"delta": delta, "buffer": buffer}
        if today:
            table.row(p, f"today's build (sort {child_paths['today']})", *per_value(today, n),
                      "", ratio(1.0))
            entry["today"] = today.as_dict()
        for i, path in enumerate(paths):
            k = t[f"{path} {p}"]
            table.row("" if today or i else p, f"sort {path}" + (" (chosen)" if i == 0 else ""),
                      *per_value(k, n),
                      f"today {fmt_num(today.median / n * 1e9)} ns" if today else "",
                      f"{ratio(today.median / k.median)} faster" if today else "")
            entry[path] = k.as_dict()
        sort = t[f"numpy.sort of each {buffer}-value block"]
        table.row("", f"numpy.sort of each {buffer}-value block", *per_value(sort, n),
                  f"sort {paths[0]} {fmt_num(chosen.median / n * 1e9)} ns",
                  f"{ratio(sort.median / chosen.median)} of it")
        entry["numpy_sort_blocks"] = sort.as_dict()
        record["digests"].append(entry)
    results["against_today"] = record
