"""Matcher (4): CEP.match and CEP.do_arrow_batch over generated event tables.

Timestamps advance by 1 to 3 ticks per row (2 on average). Each stage's rows are
drawn independently with a fixed probability: about 10 per cent (sparse) or 50
per cent (dense). The gaps are chosen so that a stage window holds about one
candidate on average in both densities (20 ticks sparse, 2 ticks dense); at 50
per cent a gap of 20 gives hundreds of chains per start and the result alone
would not fit in memory at 16 million events.
"""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys
from typing import Any

import numpy as np
import pyarrow as pa

import trel
from arrow_export import exported
from config import FULL, QUICK, Config, thread_counts
from harness import Table, fmt_num, fmt_rate, fmt_time, load_average, measure_many, ratio

SEED = 7
DENSITIES = (("sparse", 0.1, 20), ("dense", 0.5, 2))
STAGES = (3, 5)


def event_table(n: int, selectivity: float, stages: int, seed: int = SEED
                ) -> tuple[np.ndarray, list[np.ndarray]]:
    rng = np.random.default_rng(seed)
    timestamps = np.cumsum(rng.integers(1, 4, size=n, dtype=np.uint64), dtype=np.uint64)
    rows = [np.flatnonzero(rng.random(n) < selectivity).astype(np.uint64) for _ in range(stages)]
    return timestamps, rows


def slope(sizes: list[int], seconds: list[float]) -> float:
    """Least-squares slope of log(seconds) against log(size)."""
    if len(sizes) < 2:
        return math.nan
    return float(np.polyfit(np.log(sizes), np.log(seconds), 1)[0])


def matcher(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    table.section("4. matcher: events per table; ratio to one NumPy pass (a sum) over the same "
                  "position columns")
    out: list[dict[str, Any]] = results.setdefault("matcher", [])
    series: dict[tuple[str, int], list[dict[str, Any]]] = {}
    for n in cfg.matcher_sizes:
        reps = cfg.matcher_repeats(n)
        for density, selectivity, gap in DENSITIES:
            timestamps, rows = event_table(n, selectivity, max(STAGES))
            for stages in STAGES:
                lists = rows[:stages]
                cep = trel.CEP([gap] * (stages - 1))
                ts_arrow = pa.array(timestamps)
                list_arrows = [pa.array(r) for r in lists]
                chains = cep.match(ts_arrow, list_arrows).shape[1]
                with exported(ts_arrow, *list_arrows) as structs:
                    arrays = [s.array for s in structs]
                    schemas = [s.schema for s in structs]
                    t = measure_many({
                        "numpy_pass": lambda: [r.sum() for r in lists],
                        "match": lambda: cep.match(ts_arrow, list_arrows),
                        "do_arrow_batch": lambda: cep.do_arrow_batch(arrays, schemas),
                    }, reps)
                floor, via_match, via_batch = t["numpy_pass"], t["match"], t["do_arrow_batch"]
                record = {"n": n, "density": density, "selectivity": selectivity, "gap": gap,
                          "stages": stages, "starts": len(lists[0]),
                          "positions": int(sum(len(r) for r in lists)), "chains": chains,
                          "match": via_match.as_dict(), "do_arrow_batch": via_batch.as_dict(),
                          "numpy_pass": floor.as_dict()}
                out.append(record)
                series.setdefault((density, stages), []).append(record)

    for (density, stages), recs in series.items():
        first = True
        for rec in recs:
            n = rec["n"]
            label = (f"{density} {stages} stages (gap {rec['gap']})" if first else "")
            first = False
            floor = rec["numpy_pass"]["median_s"]
            base = f"numpy pass {fmt_time(floor)}"
            for kernel in ("match", "do_arrow_batch"):
                t = rec[kernel]
                table.row(label if kernel == "match" else "", f"{kernel} {fmt_num(n / 1e6)}M",
                          fmt_time(t["median_s"]),
                          f"{fmt_time(t['min_s'])}–{fmt_time(t['max_s'])}", base,
                          ratio(t["median_s"] / floor))
            sec = rec["match"]["median_s"]
            table.row("", f"  {rec['chains']:,} chains",
                      f"{fmt_rate(n / sec)} ev/s", f"{fmt_rate(rec['chains'] / sec)} chains/s")
        sizes = [r["n"] for r in recs]
        for kernel in ("match", "do_arrow_batch"):
            s = slope(sizes, [r[kernel]["median_s"] for r in recs])
            table.row("", f"{kernel} log-log slope", f"{s:.3f}",
                      f"{fmt_num(sizes[0] / 1e6)}M→{fmt_num(sizes[-1] / 1e6)}M")
            results.setdefault("matcher_slopes", []).append(
                {"density": density, "stages": stages, "kernel": kernel, "slope": s,
                 "sizes": sizes})
    event_logs(cfg, table, results)


# ---- 4b. event logs: every core, joins, today's match, memory, groups ----------------
#
# The reference case: timestamps equal to row numbers, three stages of about 10 per
# cent of the rows each, gaps [20, 20]. Every configuration runs in a child process of
# its own (`python bench/cases_matcher.py --worker ...`), because OpenMP reads
# OMP_NUM_THREADS once, at start-up. Today's match, when wanted, runs in the same
# kind of child under another interpreter, one whose trel is the landed main: give
# its path in the environment variable below. Kernels within a child are timed in
# alternation; children run one after another, so their ratios carry the load
# changes between them.

BASELINE_ENV = "TREL_BASELINE_PYTHON"
GAP = 20


def reference_case(n: int, stages: int, seed: int = SEED) -> tuple[np.ndarray, list[np.ndarray]]:
    rng = np.random.default_rng(seed)
    timestamps = np.arange(n, dtype=np.uint64)
    rows = [np.flatnonzero(rng.random(n) < 0.1).astype(np.uint64) for _ in range(stages)]
    return timestamps, rows


def lexsorted(chains: np.ndarray) -> np.ndarray:
    """The chains (one per column) in ascending lexicographic order."""
    return chains[:, np.lexsort(chains[::-1])]


def duckdb_chains(con: Any, stages: int) -> np.ndarray:
    names = [f"s{i}" for i in range(stages)]
    joins = " ".join(f"JOIN {names[i]} ON {names[i]}.p BETWEEN {names[i - 1]}.p AND "
                     f"{names[i - 1]}.p + {GAP}" for i in range(1, stages))
    query = f"SELECT {', '.join(f'{x}.p' for x in names)} FROM {names[0]} {joins}"
    got = con.execute(query).fetchnumpy()
    return np.stack([np.asarray(v, dtype=np.uint64) for v in got.values()])


def polars_chains(frames: list[Any], stages: int) -> np.ndarray:
    import polars as pl
    joined = frames[0].lazy()
    for i in range(1, stages):
        joined = joined.join_where(frames[i].lazy(), pl.col(f"p{i}") >= pl.col(f"p{i - 1}"),
                                   pl.col(f"p{i}") <= pl.col(f"p{i - 1}") + GAP)
    out = joined.collect()
    return np.stack([out[f"p{i}"].to_numpy().astype(np.uint64) for i in range(stages)])


def worker(kind: str, n: int, stages: int, repeats: int) -> dict[str, Any]:
    """One child's measurements: `trel` times match and do_arrow_batch and measures
    the peak memory of one match call; `joins` checks that DuckDB's and Polars's
    chains equal trel's, then times both."""
    import gc

    from harness import proc_status_kib, reset_peak_rss

    if kind == "groups":
        return groups_worker(n, repeats)
    timestamps, rows = reference_case(n, stages)
    cep = trel.CEP([GAP] * (stages - 1))
    out: dict[str, Any] = {}
    if kind == "trel":
        ts_arrow, row_arrows = pa.array(timestamps), [pa.array(r) for r in rows]
        with exported(ts_arrow, *row_arrows) as structs:
            arrays, schemas = [s.array for s in structs], [s.schema for s in structs]
            t = measure_many({"match": lambda: cep.match(timestamps, rows),
                              "do_arrow_batch": lambda: cep.do_arrow_batch(arrays, schemas)},
                             repeats)
        out = {name: timing.as_dict() for name, timing in t.items()}
        gc.collect()
        if reset_peak_rss():
            before = proc_status_kib("VmRSS")
            chains = cep.match(timestamps, rows)
            out["peak_growth_bytes"] = (proc_status_kib("VmHWM") - before) * 1024
            out["output_bytes"] = chains.nbytes
            out["chains"] = chains.shape[1]
            del chains
        return out
    import duckdb
    import polars as pl
    expected = cep.match(timestamps, rows)
    con = duckdb.connect(config={"threads": int(os.environ.get("DUCKDB_THREADS", "1"))})
    for i, r in enumerate(rows):
        con.register(f"s{i}", pa.table({"p": r.astype(np.int64)}))
    frames = [pl.DataFrame({f"p{i}": r.astype(np.int64)}) for i, r in enumerate(rows)]
    out["duckdb_equal"] = bool(np.array_equal(lexsorted(duckdb_chains(con, stages)), expected))
    out["polars_equal"] = bool(np.array_equal(lexsorted(polars_chains(frames, stages)), expected))
    t = measure_many({"duckdb": lambda: duckdb_chains(con, stages),
                      "polars": lambda: polars_chains(frames, stages),
                      "match": lambda: cep.match(timestamps, rows)}, repeats)
    out.update({name: timing.as_dict() for name, timing in t.items()})
    return out


def available_cores() -> int:
    """The cores this process may run on (its affinity under taskset), else the machine's."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def run_worker(kind: str, n: int, stages: int, repeats: int, threads: int,
               python: str = sys.executable, passive: bool = False) -> dict[str, Any]:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), POLARS_MAX_THREADS=str(threads))
    env.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle OpenBLAS workers spin (run.py sets it too)
    if passive:  # idle OpenMP threads sleep at once instead of spinning
        env["OMP_WAIT_POLICY"] = "PASSIVE"
    # The child's trel is its interpreter's own; only this directory is added.
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(__file__))
    cmd = [python, os.path.abspath(__file__), "--worker", kind, str(n), str(stages), str(repeats)]
    env["DUCKDB_THREADS"] = str(threads)  # for the connection the child opens
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def event_logs(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    reference_logs(cfg, table, results)
    groups_case(cfg, table, results)
    time_case(cfg, table, results)


def reference_logs(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    cores = available_cores()
    sizes = (200_000, 1_000_000) if cfg.quick else (4_000_000, 16_000_000)
    repeats = 2 if cfg.quick else 5
    baseline = os.environ.get(BASELINE_ENV)
    table.section(f"4b. matcher on the reference case (timestamps = rows, 3 stages of 10%, "
                  f"gaps [{GAP}, {GAP}]); load average {load_average()}")
    if not baseline:
        table.note(f"today's match not timed: set {BASELINE_ENV} to a Python with the landed trel")
    out: list[dict[str, Any]] = results.setdefault("matcher_event_logs", [])
    for n in sizes:
        rec: dict[str, Any] = {"n": n, "stages": 3, "load_start": load_average()}
        for threads in thread_counts(cores):
            rec[f"trel_{threads}"] = run_worker("trel", n, 3, repeats, threads)
        rec["trel_passive"] = run_worker("trel", n, 3, repeats, cores, passive=True)
        rec[f"joins_{cores}"] = run_worker("joins", n, 3, repeats, cores)
        if n == sizes[0]:
            rec["joins_1"] = run_worker("joins", n, 3, max(2, repeats - 2), 1)
        if baseline:
            for threads in sorted({1, cores}):
                rec[f"today_{threads}"] = run_worker("trel", n, 3, repeats, threads, baseline)
        rec["load_end"] = load_average()
        out.append(rec)
        report_reference(table, rec, cores)


def report_reference(table: Table, rec: dict[str, Any], cores: int) -> None:
    n = rec["n"]
    med = lambda d, k: d[k]["median_s"]  # noqa: E731
    one, full = rec["trel_1"], rec[f"trel_{cores}"]
    joins = rec[f"joins_{cores}"]
    label = f"{fmt_num(n / 1e6)}M rows, {one.get('chains', 0):,} chains"
    base = med(one, "match")
    for threads in thread_counts(cores):
        t = rec[f"trel_{threads}"]
        eff = base / (threads * med(t, "match"))
        table.row(label if threads == 1 else "", f"match, {threads} threads",
                  fmt_time(med(t, "match")),
                  f"{fmt_time(t['match']['min_s'])}–{fmt_time(t['match']['max_s'])}",
                  f"1 thread {fmt_time(base)}",
                  f"{ratio(base / med(t, 'match'))} ({eff:.0%} efficiency)")
    t = rec["trel_passive"]
    table.row("", f"match, {cores} threads, passive wait", fmt_time(med(t, "match")),
              f"{fmt_time(t['match']['min_s'])}–{fmt_time(t['match']['max_s'])}",
              f"1 thread {fmt_time(base)}",
              f"{ratio(base / med(t, 'match'))} ({base / (cores * med(t, 'match')):.0%} efficiency)")
    for threads in sorted({1, cores}):
        t = rec[f"trel_{threads}"]
        share = 1 - med(t, "do_arrow_batch") / med(t, "match")
        table.row("", f"ordering checks, {threads} threads", f"{share:.0%} of match",
                  "", f"do_arrow_batch {fmt_time(med(t, 'do_arrow_batch'))}",
                  ratio(med(t, "match") / med(t, "do_arrow_batch")))
    for threads in sorted({1, cores}):
        if f"today_{threads}" not in rec:
            continue
        today = med(rec[f"today_{threads}"], "match")
        t = med(rec[f"trel_{threads}"], "match")
        table.row("", f"today's match, {threads} threads", fmt_time(today), "",
                  f"match {fmt_time(t)}", f"{ratio(today / t)} faster")
    for name in ("duckdb", "polars"):
        same = joins[f"{name}_equal"]
        for threads in sorted({1, cores}):
            key = f"joins_{threads}"
            if key not in rec:
                continue
            j = rec[key]
            mine = med(rec[f"trel_{threads}"], "match")
            table.row("", f"{name} {threads} threads{'' if same else ' (CHAINS DIFFER)'}",
                      fmt_time(med(j, name)),
                      f"{fmt_time(j[name]['min_s'])}–{fmt_time(j[name]['max_s'])}",
                      f"match {threads} thr {fmt_time(mine)}", f"{ratio(med(j, name) / mine)} slower")
    for key in ("trel_1", "today_1"):
        t = rec.get(key, {})
        if "peak_growth_bytes" in t:
            who = "match" if key == "trel_1" else "today's match"
            table.row("", f"{who}: peak memory", f"{t['peak_growth_bytes'] / 2**20:.0f} MiB", "",
                      f"output {t['output_bytes'] / 2**20:.0f} MiB",
                      ratio(t["peak_growth_bytes"] / t["output_bytes"]))
    table.note(f"load average {rec['load_start']} at the start of this size, {rec['load_end']} "
               "at its end")


def users_log(users: int, seed: int = SEED) -> tuple[np.ndarray, list[np.ndarray], np.ndarray]:
    """A log of (user, event kind, ts) sorted by (user, ts), as the matcher takes it:
    timestamps, the rows of each of three event kinds, the user of every row."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(20, 80, size=users)
    user = np.repeat(np.arange(users), lengths)
    starts = np.repeat(np.cumsum(lengths) - lengths, lengths)
    steps = rng.integers(1, 6, size=len(user)).astype(np.uint64)
    ts = np.cumsum(steps)
    ts = ts - ts[starts] + rng.integers(0, 10**6, size=users).repeat(lengths).astype(np.uint64)
    event = rng.integers(0, 4, size=len(user))  # kind 3 is in no stage
    rows = [np.flatnonzero(event == k).astype(np.uint64) for k in range(3)]
    return ts.astype(np.uint64), rows, user


def per_user_loop(cep: Any, ts: np.ndarray, rows: list[np.ndarray], user: np.ndarray) -> np.ndarray:
    bounds = np.flatnonzero(np.diff(user)) + 1
    firsts = np.concatenate([[0], bounds])
    lasts = np.concatenate([bounds, [len(user)]])
    cuts = [(np.searchsorted(r, firsts), np.searchsorted(r, lasts)) for r in rows]
    parts = []
    for u, (a, b) in enumerate(zip(firsts, lasts)):
        local = [r[lo[u]:hi[u]] - np.uint64(a) for r, (lo, hi) in zip(rows, cuts)]
        parts.append(cep.match(ts[a:b], local) + np.uint64(a))
    return np.concatenate(parts, axis=1)


def frame_recipe(cep: Any, log: Any) -> np.ndarray:
    """The README's recipe from a frame of (user, event, ts): sort by (user, ts),
    the rows of each event kind in one vectorised call, one match call."""
    import polars as pl
    log = log.sort("user", "ts").with_row_index("row")
    rows = log.group_by("event").agg("row")
    by_kind = dict(zip(rows["event"].to_list(), rows["row"].to_list()))
    stages = [np.array(by_kind.get(k, []), dtype=np.uint64) for k in range(3)]
    return cep.match(log["ts"], stages, log["user"])


def partition_loop(cep: Any, log: Any) -> np.ndarray:
    """The loop a user writes without groups: one frame per user, one call each."""
    parts = []
    offset = 0
    for frame in log.sort("user", "ts").partition_by("user", maintain_order=True):
        event = frame["event"].to_numpy()
        stages = [np.flatnonzero(event == k).astype(np.uint64) for k in range(3)]
        parts.append(cep.match(frame["ts"], stages) + np.uint64(offset))
        offset += len(frame)
    return np.concatenate(parts, axis=1)


def groups_worker(users: int, repeats: int) -> dict[str, Any]:
    """A child's timings of one groups call against the per-user loops."""
    import polars as pl
    ts, rows, user = users_log(users)
    event = np.full(len(ts), 3)
    for k, r in enumerate(rows):
        event[r] = k
    log = pl.DataFrame({"user": user, "event": event, "ts": ts}).sample(fraction=1.0, shuffle=True,
                                                                        seed=SEED)
    cep = trel.CEP([GAP, GAP])
    one_call = cep.match(ts, rows, user)
    out: dict[str, Any] = {"rows": len(ts), "chains": one_call.shape[1], "equal": {
        "slices": bool(np.array_equal(one_call, per_user_loop(cep, ts, rows, user))),
        "recipe": bool(np.array_equal(one_call, frame_recipe(cep, log))),
        "partition_by": bool(np.array_equal(one_call, partition_loop(cep, log)))}}
    t = measure_many({"groups": lambda: cep.match(ts, rows, user),
                      "slices": lambda: per_user_loop(cep, ts, rows, user),
                      "recipe": lambda: frame_recipe(cep, log),
                      "partition_by": lambda: partition_loop(cep, log)}, repeats)
    out.update({k: v.as_dict() for k, v in t.items()})
    return out


def groups_case(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    users = 2_000 if cfg.quick else 20_000
    cores = available_cores()
    runs = {"1 thread": run_worker("groups", users, 3, 3, 1),
            f"{cores} threads": run_worker("groups", users, 3, 3, cores),
            f"{cores} threads, passive": run_worker("groups", users, 3, 3, cores, passive=True)}
    names = {"slices": "loop of calls on precomputed slices",
             "recipe": "frame recipe (sort, rows per event, one call)",
             "partition_by": "partition_by loop, one call per user"}
    first = True
    for label, rec in runs.items():
        g = rec["groups"]["median_s"]
        table.row(f"{users:,} users, {rec['rows']:,} rows" if first else "",
                  f"match(..., groups), {label}", fmt_time(g),
                  f"{fmt_time(rec['groups']['min_s'])}–{fmt_time(rec['groups']['max_s'])}")
        first = False
        for key, name in names.items():
            x = rec[key]["median_s"]
            table.row("", "  " + name + ("" if rec["equal"][key] else " (CHAINS DIFFER)"),
                      fmt_time(x), "", f"groups call {fmt_time(g)}", ratio(x / g))
    results["matcher_groups"] = {"users": users, "runs": runs}


# ---- 4c. chains in time alone: string user ids, range self-joins, funnels ------------
#
# A log of about 10 million events of 100,000 users with string ids, sorted by (user,
# ts), timestamps in milliseconds with 1 to 1800 s between a user's events; three
# stages (a quarter of the events each, the last quarter in none) with time-only gaps
# of 10 minutes and an hour. trel's chains and funnel are compared with range
# self-joins partitioned by user (DuckDB, Polars) giving the same chains (checked
# first), and with the funnel formed from chains and by semi-joins.

TIME_GAPS_MS = (600_000, 3_600_000)


def time_log(users: int, seed: int = SEED) -> dict[str, Any]:
    rng = np.random.default_rng(seed)
    lengths = rng.integers(50, 151, size=users)
    user = np.repeat(np.arange(users), lengths)
    starts = np.repeat(np.cumsum(lengths) - lengths, lengths)
    ts = np.cumsum(rng.integers(1_000, 1_800_000, size=len(user)).astype(np.int64))
    ts = ts - ts[starts] + np.repeat(rng.integers(0, 10**9, size=users), lengths)
    ids = np.array([f"user-{u:06d}" for u in range(users)], dtype=object)
    event = rng.integers(0, 4, size=len(user))
    return {"ts": pa.array(ts, type=pa.timestamp("ms")), "ticks": ts,
            "user": pa.DictionaryArray.from_arrays(pa.array(user, pa.int32()), pa.array(ids)).cast(pa.string()),
            "rows": [np.flatnonzero(event == k).astype(np.uint64) for k in range(3)]}


def stage_tables(log: dict[str, Any]) -> list[Any]:
    return [pa.table({"u": log["user"].take(pa.array(r)), "p": r.astype(np.int64),
                      "t": log["ticks"][r]}) for r in log["rows"]]


def duckdb_time_chains(con: Any) -> np.ndarray:
    (g0, g1) = TIME_GAPS_MS
    got = con.execute(
        "SELECT s0.p, s1.p, s2.p FROM s0 JOIN s1 ON s1.u = s0.u AND s1.p > s0.p AND s1.t >= s0.t "
        f"AND s1.t <= s0.t + {g0} JOIN s2 ON s2.u = s1.u AND s2.p > s1.p AND s2.t >= s1.t "
        f"AND s2.t <= s1.t + {g1}").fetchnumpy()
    return np.stack([np.asarray(v, dtype=np.uint64) for v in got.values()])


def polars_time_chains(frames: list[Any]) -> np.ndarray:
    import polars as pl
    (g0, g1) = TIME_GAPS_MS
    a, b, c = (f.lazy().rename({"p": f"p{i}", "t": f"t{i}"}) for i, f in enumerate(frames))
    out = (a.join(b, on="u").filter((pl.col("p1") > pl.col("p0")) & (pl.col("t1") >= pl.col("t0"))
                                    & (pl.col("t1") <= pl.col("t0") + g0))
           .join(c, on="u").filter((pl.col("p2") > pl.col("p1")) & (pl.col("t2") >= pl.col("t1"))
                                   & (pl.col("t2") <= pl.col("t1") + g1))
           .select("p0", "p1", "p2").collect())
    return np.stack([out[f"p{i}"].to_numpy().astype(np.uint64) for i in range(3)])


def duckdb_between_chains(con: Any) -> np.ndarray:
    """The same join with the time window first, as a BETWEEN."""
    (g0, g1) = TIME_GAPS_MS
    got = con.execute(
        f"SELECT s0.p, s1.p, s2.p FROM s0 JOIN s1 ON s1.u = s0.u AND s1.t BETWEEN s0.t AND s0.t + {g0} "
        f"AND s1.p > s0.p JOIN s2 ON s2.u = s1.u AND s2.t BETWEEN s1.t AND s1.t + {g1} "
        "AND s2.p > s1.p").fetchnumpy()
    return np.stack([np.asarray(v, dtype=np.uint64) for v in got.values()])


def polars_where_chains(frames: list[Any]) -> np.ndarray:
    """The same join as one join_where per stage, the user's equality among its predicates."""
    import polars as pl
    (g0, g1) = TIME_GAPS_MS
    a, b, c = (f.lazy().rename({"u": f"u{i}", "p": f"p{i}", "t": f"t{i}"}) for i, f in enumerate(frames))
    col = pl.col
    out = (a.join_where(b, col("u1") == col("u0"), col("p1") > col("p0"), col("t1") >= col("t0"),
                        col("t1") <= col("t0") + g0)
           .join_where(c, col("u2") == col("u1"), col("p2") > col("p1"), col("t2") >= col("t1"),
                       col("t2") <= col("t1") + g1)
           .select("p0", "p1", "p2").collect())
    return np.stack([out[f"p{i}"].to_numpy().astype(np.uint64) for i in range(3)])


# The events r1 and r2 that reach stages 1 and 2, as two CTEs of a DuckDB funnel: by
# semi-joins; and asking, for each stage's event, only for the latest earlier event of
# the stage before that itself reached its stage (an as-of join), which holds for this
# log, whose rows are sorted by (user, ts), where a later row never has an earlier time.
DUCKDB_REACHED = {
    "exists": "r1 AS (SELECT u, p, t FROM s1 WHERE EXISTS (SELECT 1 FROM s0 WHERE s0.u = s1.u AND "
              "s0.p < s1.p AND s1.t >= s0.t AND s1.t <= s0.t + {g0})), "
              "r2 AS (SELECT u FROM s2 WHERE EXISTS (SELECT 1 FROM r1 WHERE r1.u = s2.u AND "
              "r1.p < s2.p AND s2.t >= r1.t AND s2.t <= r1.t + {g1}))",
    "asof": "r1 AS (SELECT s1.u, s1.p, s1.t FROM s1 ASOF JOIN s0 ON s1.u = s0.u AND s1.p > s0.p "
            "WHERE s1.t <= s0.t + {g0}), "
            "r2 AS (SELECT s2.u FROM s2 ASOF JOIN r1 ON s2.u = r1.u AND s2.p > r1.p "
            "WHERE s2.t <= r1.t + {g1})",
}


def duckdb_time_funnel(con: Any, kind: str = "exists") -> list[int]:
    """The users of s0, r1 and r2 (DUCKDB_REACHED[kind])."""
    (g0, g1) = TIME_GAPS_MS
    row = con.execute(
        f"WITH {DUCKDB_REACHED[kind].format(g0=g0, g1=g1)} SELECT (SELECT count(DISTINCT u) FROM s0), "
        "(SELECT count(DISTINCT u) FROM r1), (SELECT count(DISTINCT u) FROM r2)").fetchone()
    return [int(x) for x in row]


def polars_time_funnel(frames: list[Any]) -> list[int]:
    import polars as pl
    (g0, g1) = TIME_GAPS_MS
    a, b, c = (f.lazy().rename({"p": f"p{i}", "t": f"t{i}"}) for i, f in enumerate(frames))
    r1 = (a.join(b, on="u").filter((pl.col("p1") > pl.col("p0")) & (pl.col("t1") >= pl.col("t0"))
                                   & (pl.col("t1") <= pl.col("t0") + g0))
          .select("u", "p1", "t1").unique())
    r2 = (r1.join(c, on="u").filter((pl.col("p2") > pl.col("p1")) & (pl.col("t2") >= pl.col("t1"))
                                    & (pl.col("t2") <= pl.col("t1") + g1)).select("u"))
    return polars_funnel_of(a, r1, r2)


def polars_funnel_of(*reached: Any) -> list[int]:
    """The users of each lazy frame of events that reach a stage, in one collect."""
    import warnings

    import polars as pl
    with warnings.catch_warnings():  # an as-of join by user cannot check sortedness: it holds
        warnings.simplefilter("ignore", UserWarning)
        counts = pl.concat([f.select(pl.col("u").n_unique().alias(f"k{k}")) for k, f in
                            enumerate(reached, 1)], how="horizontal").collect()
    return [int(v) for v in counts.row(0)]


# As DUCKDB_REACHED's "asof": the latest earlier event of the stage before, by user.
def polars_asof_funnel(frames: list[Any]) -> list[int]:
    import polars as pl
    (g0, g1) = TIME_GAPS_MS
    a, b, c = (f.lazy() for f in frames)
    r1 = (b.join_asof(a.rename({"p": "p0", "t": "t0"}), left_on="p", right_on="p0", by="u",
                      strategy="backward", allow_exact_matches=False)
          .filter(pl.col("t") <= pl.col("t0") + g0).select("u", "p", "t"))
    r2 = (c.join_asof(r1.rename({"p": "p1", "t": "t1"}), left_on="p", right_on="p1", by="u",
                      strategy="backward", allow_exact_matches=False)
          .filter(pl.col("t") <= pl.col("t1") + g1).select("u"))
    return polars_funnel_of(a, r1, r2)


def funnel_from_chains(ts: Any, rows: list[np.ndarray], user: Any, codes: np.ndarray) -> list[int]:
    """The funnel from chains: each stage prefix matched, its starts' users counted."""
    out = [len(np.unique(codes[rows[0]]))]
    for k in (2, 3):
        chains = trel.CEP(list(TIME_GAPS_MS[:k - 1])).match(ts, rows[:k], user, time_only=True)
        out.append(len(np.unique(codes[chains[0]])))
    return out


# Each engine runs in a process of its own, so that no engine's thread pool, allocator
# or unmapping of pages (whose TLB shootdowns interrupt every thread of the process)
# slows another's calls. The parent times them in rounds: in each, every engine in turn
# times each of its calls once, the engine that goes first rotating from round to round,
# so that a change of machine load reaches every engine alike. Each call's result comes
# back as a digest (of the sorted chains, or of the funnel), checked against trel's.

# "trel_passive" is trel with OMP_WAIT_POLICY=PASSIVE: its idle threads sleep at once
# instead of spinning, which costs a little on idle cores and saves much on cores that
# other work shares.
TIME_ENGINES = ("trel", "trel_passive", "duckdb", "polars")
# The calls of each engine, and the trel call whose result each must equal.
TIME_CALLS = {"trel": {"match": "match", "funnel": "funnel", "from_chains": "funnel"},
              "trel_passive": {"match_passive": "match", "funnel_passive": "funnel"},
              "duckdb": {"duckdb": "match", "duckdb_between": "match", "duckdb_funnel": "funnel",
                         "duckdb_asof_funnel": "funnel"},
              "polars": {"polars": "match", "polars_where": "match", "polars_funnel": "funnel",
                         "polars_asof_funnel": "funnel"}}


def result_digest(result: Any) -> str:
    """A digest of a call's result: chains (one per column) in lexicographic order, or a
    funnel's counts."""
    import hashlib
    if isinstance(result, np.ndarray) and result.ndim == 2:
        chains = np.ascontiguousarray(lexsorted(result), dtype=np.uint64)
        return hashlib.sha256(repr(chains.shape).encode() + chains.tobytes()).hexdigest()
    return hashlib.sha256(json.dumps([int(x) for x in result]).encode()).hexdigest()


def engine_calls(engine: str, users: int) -> tuple[dict[str, Any], dict[str, Any]]:
    """The timed calls of one engine on the log of `users` users, and facts of the log."""
    log = time_log(users)
    ts, rows, user = log["ts"], log["rows"], log["user"]
    facts: dict[str, Any] = {"rows": len(log["ticks"]), "users": users}
    if engine.startswith("trel"):
        cep = trel.CEP.from_durations([np.timedelta64(10, "m"), np.timedelta64(1, "h")])
        if engine == "trel_passive":
            return {"match_passive": lambda: cep.match(ts, rows, user, time_only=True),
                    "funnel_passive": lambda: cep.funnel(ts, rows, user, time_only=True)}, facts
        codes = pa.compute.dictionary_encode(user).indices.to_numpy()
        facts["chains"] = cep.match(ts, rows, user, time_only=True).shape[1]
        facts["funnel_counts"] = cep.funnel(ts, rows, user, time_only=True).tolist()
        return {"match": lambda: cep.match(ts, rows, user, time_only=True),
                "funnel": lambda: cep.funnel(ts, rows, user, time_only=True),
                "from_chains": lambda: funnel_from_chains(ts, rows, user, codes)}, facts
    tables = stage_tables(log)
    if engine == "duckdb":
        import duckdb
        con = duckdb.connect(config={"threads": int(os.environ.get("DUCKDB_THREADS", "1"))})
        for i, t in enumerate(tables):
            con.register(f"s{i}", t)
        return {"duckdb": lambda: duckdb_time_chains(con),
                "duckdb_between": lambda: duckdb_between_chains(con),
                "duckdb_funnel": lambda: duckdb_time_funnel(con),
                "duckdb_asof_funnel": lambda: duckdb_time_funnel(con, "asof")}, facts
    import polars as pl
    frames = [pl.from_arrow(t) for t in tables]
    return {"polars": lambda: polars_time_chains(frames),
            "polars_where": lambda: polars_where_chains(frames),
            "polars_funnel": lambda: polars_time_funnel(frames),
            "polars_asof_funnel": lambda: polars_asof_funnel(frames)}, facts


def engine_worker(engine: str, users: int) -> None:
    """A child serving one engine: it builds the log and says so, then times its calls in
    rounds (harness.serve_rounds), each warm-up result's digest checked by the parent."""
    from harness import serve_rounds
    calls, facts = engine_calls(engine, users)
    serve_rounds(calls, facts, result_digest)


def time_rounds(users: int, repeats: int, cores: int) -> dict[str, Any]:
    """Every engine's calls, each engine in its own child on `cores` threads, timed in
    `repeats` alternating rounds (see above), as one record."""
    from harness import Timing, timed_in_children
    env = dict(os.environ, OMP_NUM_THREADS=str(cores), POLARS_MAX_THREADS=str(cores),
               DUCKDB_THREADS=str(cores), PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    passive = dict(env, OMP_WAIT_POLICY="PASSIVE")
    timed = timed_in_children(
        {e: [sys.executable, os.path.abspath(__file__), "--engine", e, str(users)] for e in TIME_ENGINES},
        repeats, {e: passive if e == "trel_passive" else env for e in TIME_ENGINES})
    facts, digests, samples = timed.facts, timed.digests, timed.samples
    rec: dict[str, Any] = dict(facts["trel"])
    rec["method"] = (f"each engine in its own process, {repeats} alternating rounds, "
                     f"{cores} threads each")
    rec["equal"] = {name: digests[name] == digests[mine] for e in TIME_ENGINES[1:] + ("trel",)
                    for name, mine in TIME_CALLS[e].items() if name != mine}
    rec.update({name: Timing(s).as_dict() for name, s in samples.items()})
    rec["ratio_by_round"] = {name: [o / m for o, m in zip(samples[name], samples[mine])]
                             for e in TIME_ENGINES for name, mine in TIME_CALLS[e].items()
                             if name != mine}
    return rec


def time_case(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    users = 5_000 if cfg.quick else 100_000
    cores = available_cores()
    rec = time_rounds(users, 2 if cfg.quick else 7, cores)
    table.section(f"4c. chains in time alone: {rec['rows']:,} events of {users:,} string-id users, "
                  f"3 stages, gaps 10 min and 1 h, {cores} threads; {rec['chains']:,} chains, "
                  f"funnel {rec['funnel_counts']}; each engine in its own process, alternating "
                  f"rounds; load average {load_average()}")
    med = lambda k: rec[k]["median_s"]  # noqa: E731
    spread = lambda k: f"{fmt_time(rec[k]['min_s'])}–{fmt_time(rec[k]['max_s'])}"  # noqa: E731
    funnels = ("duckdb_funnel", "polars_funnel", "duckdb_asof_funnel", "polars_asof_funnel")
    joins = ("duckdb", "polars", "duckdb_between", "polars_where")
    for mine, others in (("match", joins), ("funnel", ("from_chains", *funnels))):
        table.row(f"{mine}(..., groups, time_only=True)", "", fmt_time(med(mine)), spread(mine))
        for other in others:
            same = "" if rec["equal"][other] else " (RESULTS DIFFER)"
            table.row("", f"  {other}{same}", fmt_time(med(other)), spread(other),
                      f"{mine} {fmt_time(med(mine))}", f"{ratio(med(other) / med(mine))} slower")
        # The goal's ratio: to the fastest formulation that gives trel's result; the
        # spread of the ratio over the rounds beside it.
        fair = [o for o in (others if mine == "match" else funnels) if rec["equal"][o]]
        if fair:
            best = min(fair, key=med)
            by_round = rec["ratio_by_round"][best]
            table.row("", f"  fastest equal: {best}", fmt_time(med(best)),
                      f"{ratio(min(by_round))}–{ratio(max(by_round))} by round",
                      f"{mine} {fmt_time(med(mine))}", f"{ratio(med(best) / med(mine))} slower")
            calm = f"{mine}_passive"
            same = "" if rec["equal"][calm] else " (RESULTS DIFFER)"
            table.row("", f"  {mine}, OMP_WAIT_POLICY=PASSIVE{same}", fmt_time(med(calm)),
                      spread(calm), f"{best} {fmt_time(med(best))}",
                      f"{ratio(med(best) / med(calm))} slower")
    results["matcher_time_only"] = rec


# One section alone, on the cores this process may use:
#     taskset -c 0-15 python bench/cases_matcher.py --case 4b [--quick]   (or 4c)
if __name__ == "__main__" and len(sys.argv) >= 3 and sys.argv[1] == "--case":
    config = QUICK if "--quick" in sys.argv else FULL
    alone = Table()
    {"4b": reference_logs, "4c": time_case}[sys.argv[2]](config, alone, {})
    print(alone.render())

if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "--engine":
    engine_worker(sys.argv[2], int(sys.argv[3]))

if __name__ == "__main__" and len(sys.argv) == 6 and sys.argv[1] == "--worker":
    print(json.dumps(worker(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))))
