"""Grouped digests (10): GroupedTDigest, one t-digest per key of a key column, against
the grouped quantiles of DuckDB, Polars and pyarrow over the same Arrow table.

The rows hold a key drawn uniformly from a fixed set of distinct keys, in random row
order, and a lognormal float64 value; every input is made once from a fixed seed.
Accuracy comes first (10): every estimate is checked against the exact per-key
values before anything is timed, and trel's results are checked for what they
promise (counts, bounds, the same digest as a TDigest fed the key's values in row
order, the same digests for string keys and for every thread count). Then speed, on
every core and with each library's own default thread count: int64 keys (10b),
string keys (10c), a million keys with the memory of one call (10d, in child
processes) and trel's parallel efficiency (10e, one child process per
OMP_NUM_THREADS, as in case 3).
"""

from __future__ import annotations

import gc
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
from typing import Any, Callable

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from config import Config
from harness import (Table, Timing, fmt_num, fmt_time, machine_scaling, measure_many,
                     proc_status_kib, ratio, reset_peak_rss, serve_rounds, timed_in_children)

SEED = 20240610       # keys, row codes and values
NAME_SEED = 20240611  # the string keys
DELTA, BUFFER = 100, 500
QS = (0.5, 0.99)
SAMPLED_KEYS = 50     # keys whose digest is checked against a TDigest of their values
_QS_SQL = "[" + ", ".join(repr(q) for q in QS) + "]"
EXACT_SQL = f"select k, quantile_cont(v, {_QS_SQL}) as q from t group by k"
APPROX_SQL = f"select k, approx_quantile(v, {_QS_SQL}) as q from t group by k"


# ---- the data ----

def distinct_int64(count: int, rng: np.random.Generator) -> np.ndarray:
    """`count` distinct int64 keys spread over ±2^62, in random order."""
    drawn = rng.integers(-(2**62), 2**62, count + count // 8 + 16, dtype=np.int64)
    _, first = np.unique(drawn, return_index=True)
    out = drawn[np.sort(first)][:count]
    if len(out) != count:
        raise RuntimeError("too few distinct keys drawn")
    return out


def int_data(rows: int, keys: int, seed: int = SEED) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(distinct key values, the key code of every row, the value of every row)."""
    rng = np.random.default_rng(seed)
    key_values = distinct_int64(keys, rng)
    # int16 codes take NumPy's radix sort in the exact per-key sort below.
    code_type = np.int16 if keys <= np.iinfo(np.int16).max else np.int32
    codes = rng.integers(0, keys, rows, dtype=code_type)
    values = rng.lognormal(0.0, 1.0, rows)
    return key_values, codes, values


def key_names(keys: int, seed: int = NAME_SEED) -> list[str]:
    """`keys` distinct random strings of 10 to 14 letters and digits (12 bytes on average)."""
    rng = np.random.default_rng(seed)
    alphabet = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz0123456789", dtype=np.uint8)
    names: dict[str, None] = {}
    while len(names) < keys:
        need = keys - len(names)
        letters = alphabet[rng.integers(0, len(alphabet), (need, 14))]
        lengths = rng.integers(10, 15, need)
        for row, length in zip(letters, lengths):
            names[row[:length].tobytes().decode()] = None
    return list(names)


def arrow_table(keys: Any, values: np.ndarray) -> pa.Table:
    return pa.table({"k": keys, "v": values})


# ---- the kernels ----

def trel_digest(keys: Any, values: Any) -> Any:
    import trel
    g = trel.GroupedTDigest(DELTA, BUFFER)
    g.update(keys, values)
    return g


def trel_call(keys: Any, values: Any) -> Callable[[], Any]:
    return lambda: trel_digest(keys, values).quantiles(QS)


def duckdb_connection(table: pa.Table) -> Any:
    import duckdb
    con = duckdb.connect()
    con.register("t", table)
    return con


def duckdb_call(con: Any, sql: str) -> Callable[[], pa.Table]:
    def run() -> pa.Table:
        relation = con.sql(sql)
        fetch = getattr(relation, "to_arrow_table", None) or relation.fetch_arrow_table
        return fetch()
    return run


def polars_call(frame: Any) -> Callable[[], Any]:
    import polars as pl
    return lambda: frame.group_by("k").agg(pl.col("v").quantile(QS[0]).alias("p50"),
                                           pl.col("v").quantile(QS[1]).alias("p99"))


def pyarrow_call(table: pa.Table) -> Callable[[], pa.Table]:
    options = pc.TDigestOptions(q=list(QS), delta=DELTA, buffer_size=BUFFER)
    return lambda: table.group_by("k").aggregate([("v", "tdigest", options)])


def list_estimates(table: pa.Table, column: str) -> np.ndarray:
    """A list<double> column of len(QS) entries per row as a (rows, len(QS)) array."""
    lists = table.column(column).combine_chunks()
    if lists.null_count:
        raise ValueError(f"null lists in {column}")
    flat = pc.list_flatten(lists).to_numpy(zero_copy_only=False)
    if len(flat) != len(lists) * len(QS):
        raise ValueError(f"{column}: lists of another length than {len(QS)}")
    return flat.reshape(len(lists), len(QS))


def codes_of(found: np.ndarray, key_values: np.ndarray) -> np.ndarray:
    """The code (index into key_values) of every found key; KeyError for a stranger."""
    order = np.argsort(key_values)
    at = np.searchsorted(key_values[order], found)
    at = np.minimum(at, len(order) - 1)
    codes = order[at]
    if not np.array_equal(key_values[codes], found):
        raise KeyError("a key that was never in the input")
    return codes


def by_code(codes: np.ndarray, rows: np.ndarray, keys: int) -> np.ndarray:
    """Rows aligned with their codes, NaN for a code without a row."""
    out = np.full((keys,) + rows.shape[1:], np.nan)
    out[codes] = rows
    return out


def digest_hash(g: Any) -> str:
    """A hash of the keys (in the digest's order) and of every key's quantiles."""
    keys = g.keys()
    key_bytes = keys.tobytes() if isinstance(keys, np.ndarray) else \
        "\0".join(pa.array(keys).to_pylist()).encode()
    return hashlib.sha256(key_bytes + np.ascontiguousarray(g.quantiles(QS)).tobytes()).hexdigest()


# ---- the exact answer ----

class Exact:
    """Every key's values in row order and sorted, from one stable sort by key code."""

    def __init__(self, codes: np.ndarray, values: np.ndarray, keys: int):
        order = np.argsort(codes, kind="stable")
        self.counts = np.bincount(codes, minlength=keys)
        self.bounds = np.concatenate([[0], np.cumsum(self.counts)])
        self.row_order = values[order]
        del order
        self.sorted = self.row_order.copy()
        for c in range(keys):
            self.sorted[self.bounds[c]:self.bounds[c + 1]].sort()

    def segment(self, c: int, sorted_: bool = True) -> np.ndarray:
        source = self.sorted if sorted_ else self.row_order
        return source[self.bounds[c]:self.bounds[c + 1]]

    def rank_errors(self, estimates: np.ndarray) -> np.ndarray:
        """|F(estimate) - q| for every key (rows by code) and fraction; F the fraction of
        the key's values at or below the estimate."""
        q = np.asarray(QS)
        out = np.full(estimates.shape, np.nan)
        for c in range(len(self.counts)):
            s = self.segment(c)
            if len(s) and np.all(np.isfinite(estimates[c])):
                out[c] = np.abs(np.searchsorted(s, estimates[c], side="right") / len(s) - q)
        return out


def check_digest(g: Any, codes_in_order: np.ndarray, exact: Exact, label: str,
                 rng: np.random.Generator) -> list[str]:
    """What a grouped digest promises, checked against the exact per-key values: every
    key once, each key's count and bounds, and for sampled keys the very quantiles of a
    TDigest fed that key's values in row order."""
    import trel

    problems = []
    present = np.flatnonzero(exact.counts)
    if len(codes_in_order) != len(present) or \
            not np.array_equal(np.sort(codes_in_order), present):
        problems.append(f"{label}: {len(codes_in_order):,} keys, expected {len(present):,}")
        return problems
    counts = np.asarray(g.count())
    if not np.array_equal(counts, exact.counts[codes_in_order].astype(np.float64)):
        bad = int(np.sum(counts != exact.counts[codes_in_order]))
        problems.append(f"{label}: count() wrong for {bad:,} keys")
    lo = np.array([exact.segment(c)[0] for c in codes_in_order])
    hi = np.array([exact.segment(c)[-1] for c in codes_in_order])
    if not np.array_equal(np.asarray(g.min()), lo) or not np.array_equal(np.asarray(g.max()), hi):
        problems.append(f"{label}: min() or max() differ from the exact bounds")
    quantiles = np.asarray(g.quantiles(QS))
    for position in rng.choice(len(codes_in_order), min(SAMPLED_KEYS, len(codes_in_order)),
                               replace=False):
        c = codes_in_order[position]
        single = trel.TDigest(DELTA, BUFFER)
        single.update(exact.segment(c, sorted_=False))
        expected = single.quantiles(np.asarray(QS))
        if not np.array_equal(quantiles[position], expected):
            problems.append(f"{label}: key code {c} ({exact.counts[c]} values): quantiles "
                            f"{quantiles[position].tolist()}, a TDigest of its values in row "
                            f"order gives {expected.tolist()}")
            break
    return problems


def fmt_err(x: float) -> str:
    return f"{x:.2e}" if np.isfinite(x) else "n/a"


# ---- the case ----

def grouped(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    import duckdb  # noqa: F401  (fails before the data is made when absent)
    import polars as pl

    rows, keys = cfg.grouped_rows, cfg.grouped_keys
    out: dict[str, Any] = results.setdefault("grouped", {})
    out.update({"rows": rows, "keys": keys, "delta": DELTA, "buffer": BUFFER,
                "fractions": list(QS), "seed": SEED})
    problems: list[str] = []
    out["problems"] = problems
    check_rng = np.random.default_rng(SEED + 1)

    key_values, codes, values = int_data(rows, keys)
    data = arrow_table(key_values[codes], values)
    con = duckdb_connection(data)
    threads = {"duckdb": con.sql("select current_setting('threads')").fetchall()[0][0],
               "polars": pl.thread_pool_size(), "pyarrow": pa.cpu_count(),
               "OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS", "unset (all cores)")}
    out["threads"] = threads

    # 10. Accuracy and correctness, before any timing.
    exact = Exact(codes, values, keys)
    g = trel_digest(data["k"], data["v"])
    trel_codes = codes_of(np.asarray(g.keys()), key_values)
    problems += check_digest(g, trel_codes, exact, "int64 keys", check_rng)
    estimates = {"trel": by_code(trel_codes, np.asarray(g.quantiles(QS)), keys)}
    out["trel_hash"] = digest_hash(g)
    del g
    for name, call in (("pyarrow tdigest", pyarrow_call(data)),
                       ("DuckDB approx_quantile", duckdb_call(con, APPROX_SQL)),
                       ("DuckDB quantile_cont", duckdb_call(con, EXACT_SQL))):
        res = call()
        column = "v_tdigest" if name.startswith("pyarrow") else "q"
        found = codes_of(res.column("k").to_numpy(), key_values)
        estimates[name] = by_code(found, list_estimates(res, column), keys)
    # The metric itself: DuckDB's exact quantiles are NumPy's linear ones.
    for c in check_rng.choice(keys, 20, replace=False):
        if exact.counts[c] and not np.allclose(estimates["DuckDB quantile_cont"][c],
                                               np.quantile(exact.segment(c), QS),
                                               rtol=1e-12, atol=0):
            problems.append(f"bench: DuckDB quantile_cont and numpy.quantile differ at code {c}")
            break
    errors = {name: exact.rank_errors(e) for name, e in estimates.items()}
    accuracy: dict[str, Any] = {}
    table.section(f"10. grouped digests, accuracy: {rows:,} rows, {keys:,} int64 keys (about "
                  f"{rows // keys:,} lognormal values each); rank error |F(estimate) − q| over "
                  f"keys; ratio = pyarrow's median error ÷ this row's")
    for i, q in enumerate(QS):
        reference = float(np.nanmedian(errors["pyarrow tdigest"][:, i]))
        for name, label in (("trel", f"trel GroupedTDigest({DELTA}, {BUFFER})"),
                            ("pyarrow tdigest", f"pyarrow tdigest (delta {DELTA})"),
                            ("DuckDB approx_quantile", "DuckDB approx_quantile"),
                            ("DuckDB quantile_cont", "DuckDB quantile_cont (exact) *")):
            e = errors[name][:, i]
            median, worst = float(np.nanmedian(e)), float(np.nanmax(e))
            accuracy.setdefault(name, {})[str(q)] = {"median": median, "max": worst,
                                                     "p90": float(np.nanpercentile(e, 90))}
            table.row(f"q = {q}" if name == "trel" else "", label, fmt_err(median),
                      f"max {fmt_err(worst)}", f"pyarrow {fmt_err(reference)}",
                      ratio(reference / median) if median > 0 else "n/a")
    out["rank_error"] = accuracy
    table.note("median: median over keys; spread column: the largest over keys")
    table.note("* the floor of the metric: an exact quantile interpolated between two of a "
               "key's values is off by up to 1 / (values of the key)")
    del estimates, errors

    # 10b. int64 keys: trel against every baseline, each in a process of its own.
    t = timed_apart("int", rows, keys, cfg.grouped_repeats)
    base = t["trel"]
    table.section(f"10b. grouped p50 and p99: {rows:,} rows, {keys:,} int64 keys in random "
                  f"order, lognormal float64; every core (threads: DuckDB {threads['duckdb']}, "
                  f"Polars {threads['polars']}, pyarrow {threads['pyarrow']}, trel the OpenMP "
                  f"default), each engine in a process of its own, in alternating rounds; ratio = "
                  f"baseline's time ÷ trel's")
    table.row("int64 keys", "trel update + quantiles", fmt_time(base.median),
              f"{fmt_time(base.lo)}–{fmt_time(base.hi)}",
              f"{fmt_num(base.median / rows * 1e9)} ns/row", "1×")
    for name, timing in t.items():
        if name == "trel":
            continue
        table.row("", name, fmt_time(timing.median), f"{fmt_time(timing.lo)}–{fmt_time(timing.hi)}",
                  f"trel {fmt_time(base.median)}", ratio(timing.median / base.median))
    table.note("above 1×: trel is faster. Every call reads the same pyarrow table (DuckDB "
               "through con.register, Polars through pl.from_arrow, both zero-copy) and returns "
               "every key's two quantiles")
    out["int64"] = {name: timing.as_dict() for name, timing in t.items()}

    # 10c. string keys for the same rows.
    names = key_names(keys)
    string_keys = pa.array(names, pa.string()).take(pa.array(codes))
    strings = arrow_table(string_keys, values)
    out["string_key_bytes"] = float(np.mean([len(n) for n in names]))
    g = trel_digest(strings["k"], strings["v"])
    lookup = {name: i for i, name in enumerate(names)}
    string_codes = np.array([lookup[s] for s in pa.array(g.keys()).to_pylist()], dtype=np.int64)
    problems += check_digest(g, string_codes, exact, "string keys", check_rng)
    g_int = trel_digest(data["k"], data["v"])
    if not np.array_equal(by_code(string_codes, np.asarray(g.quantiles(QS)), keys),
                          by_code(codes_of(np.asarray(g_int.keys()), key_values),
                                  np.asarray(g_int.quantiles(QS)), keys)):
        problems.append("string keys: quantiles differ from the int64 keys' for the same rows")
    del g, g_int, exact
    t = timed_apart("string", rows, keys, cfg.grouped_repeats)
    base = t["trel, string keys"]
    table.section(f"10c. the same rows with {keys:,} string keys ({out['string_key_bytes']:.1f} "
                  f"bytes on average, pyarrow string); ratio = baseline's time ÷ trel's with "
                  f"string keys")
    table.row("string keys", "trel update + quantiles", fmt_time(base.median),
              f"{fmt_time(base.lo)}–{fmt_time(base.hi)}",
              f"{fmt_num(base.median / rows * 1e9)} ns/row", "1×")
    for name in ("trel, int64 keys", "DuckDB approx_quantile, string keys"):
        timing = t[name]
        table.row("", name, fmt_time(timing.median), f"{fmt_time(timing.lo)}–{fmt_time(timing.hi)}",
                  f"trel {fmt_time(base.median)}", ratio(timing.median / base.median))
    out["string"] = {name: timing.as_dict() for name, timing in t.items()}
    del strings, string_keys, data, con, codes, values
    gc.collect()

    many(cfg, table, out, problems, check_rng)
    parallel_efficiency(cfg, table, out, problems)

    if problems:
        table.note("CHECKS FAILED:")
        for p in problems:
            table.note(f"  {p}")
            print(f"grouped: check failed: {p}", file=sys.stderr)
    else:
        table.note("every check of trel's results held (keys, counts, bounds, TDigest of "
                   "sampled keys, string = int64 keys, every thread count the same)")


def many(cfg: Config, table: Table, out: dict[str, Any], problems: list[str],
         check_rng: np.random.Generator) -> None:
    """10d: many keys with few values each; time in this process, memory in children."""
    rows, keys = cfg.grouped_many_rows, cfg.grouped_many_keys
    key_values, codes, values = int_data(rows, keys)
    data = arrow_table(key_values[codes], values)
    exact_counts = np.bincount(codes, minlength=keys)
    present = int(np.count_nonzero(exact_counts))
    g = trel_digest(data["k"], data["v"])
    found = codes_of(np.asarray(g.keys()), key_values)
    if len(found) != present or not np.array_equal(np.asarray(g.count()),
                                                   exact_counts[found].astype(np.float64)):
        problems.append(f"{keys:,} keys: {len(found):,} keys or their counts differ from the "
                        f"input's {present:,}")
    del g, data, codes, values
    gc.collect()
    t = timed_apart("many", rows, keys, cfg.grouped_repeats)
    fewest = cfg.threads[0]  # the smallest thread count of the run
    memory = {label: run_child(["--worker", "grouped-memory", "--mode", mode, "--length",
                                str(rows), "--keys", str(keys)], env)
              for label, mode, env in (("trel", "trel", None),
                                       ("trel, fewest threads", "trel",
                                        {"OMP_NUM_THREADS": str(fewest)}),
                                       ("duckdb", "duckdb", None))}
    base = t["trel"]
    table.section(f"10d. many keys: {rows:,} rows, {keys:,} int64 keys drawn ({present:,} "
                  f"present, about {rows // keys} values each); time: each engine in a process of its "
                  f"own, in alternating rounds, ratio = baseline ÷ trel; "
                  f"memory: peak resident growth of one call in a fresh process, ratio to the "
                  f"input's {fmt_num(rows * 16 / 2**20)} MiB")
    table.row("time", "trel update + quantiles", fmt_time(base.median),
              f"{fmt_time(base.lo)}–{fmt_time(base.hi)}",
              f"{fmt_num(base.median / rows * 1e9)} ns/row", "1×")
    table.row("", "DuckDB approx_quantile", fmt_time(t["DuckDB approx_quantile"].median),
              f"{fmt_time(t['DuckDB approx_quantile'].lo)}–{fmt_time(t['DuckDB approx_quantile'].hi)}",
              f"trel {fmt_time(base.median)}", ratio(t["DuckDB approx_quantile"].median / base.median))
    input_kib = rows * 16 / 1024
    for mode, label in (("trel", "trel update + quantiles"),
                        ("trel, fewest threads", f"trel, OMP_NUM_THREADS={fewest}"),
                        ("duckdb", "DuckDB approx_quantile")):
        r = memory[mode]
        table.row("memory" if mode == "trel" else "", label,
                  f"{fmt_num(r['growth_kib'] / 1024)} MiB",
                  f"{r['growth_kib'] * 1024 / max(present, 1):,.0f} B/key",
                  f"process peak {fmt_num(r['peak_kib'] / 1024)} MiB",
                  ratio(r["growth_kib"] / input_kib))
    r = memory["trel"]
    table.note(f"goal for the trel call: well under 1 GB; it grew the process by "
               f"{r['growth_kib'] * 1024 / 1e9:.2f} GB at its peak ("
               f"{fmt_num(r['growth_after_update_kib'] / 1024)} MiB by the end of update), and "
               f"the digest and result kept {fmt_num(r['retained_kib'] / 1024)} MiB")
    out["many"] = {"rows": rows, "keys": keys, "present": present,
                   **{name: timing.as_dict() for name, timing in t.items()},
                   "memory": memory}


def parallel_efficiency(cfg: Config, table: Table, out: dict[str, Any], problems: list[str]) -> None:
    """10e: trel's update of 10b's rows at 1, 2, 4, ... threads, one child per count."""
    rows, keys = cfg.grouped_rows, cfg.grouped_keys
    runs = [run_child(["--worker", "grouped-parallel", "--threads", str(threads), "--length",
                       str(rows), "--keys", str(keys), "--repeats",
                       str(cfg.grouped_parallel_repeats)], {"OMP_NUM_THREADS": str(threads)})
            for threads in cfg.threads]
    hashes = {r["hash"] for r in runs}
    if len(hashes) != 1 or out.get("trel_hash") not in hashes:
        problems.append("the digests differ between thread counts: " +
                        ", ".join(f"{r['threads']}: {r['hash'][:12]}" for r in runs) +
                        f"; this process: {str(out.get('trel_hash'))[:12]}")
    control = machine_scaling(cfg.threads, cfg.control_iterations, cfg.control_repeats)
    control_one = control[cfg.threads[0]].median
    machine = {t: control_one / timing.median for t, timing in control.items()}
    table.section(f"10e. trel update, {rows:,} rows, {keys:,} int64 keys (10b's rows), "
                  f"OMP_NUM_THREADS per child process; ratio = speed-up over 1 thread "
                  f"(parallel efficiency; its share of the machine control's)")
    one = Timing(runs[0]["update"]["samples_s"]).median
    for run in runs:
        threads = run["threads"]
        timing = Timing(run["update"]["samples_s"])
        s = one / timing.median
        run["speedup"] = s
        run["efficiency"] = s / threads
        run["efficiency_vs_machine"] = s / threads / machine[threads]
        table.row("update" if run is runs[0] else "",
                  f"{threads} thread{'s' if threads > 1 else ''}", fmt_time(timing.median),
                  f"{fmt_time(timing.lo)}–{fmt_time(timing.hi)}",
                  f"1 thread {fmt_time(one)}",
                  f"{ratio(s)} ({s / threads:.0%}; {s / threads / machine[threads]:.0%} of machine)")
    for t, timing in control.items():
        table.row("machine control *" if t == cfg.threads[0] else "",
                  f"{t} process{'es' if t > 1 else ''}", fmt_time(timing.median),
                  f"{fmt_time(timing.lo)}–{fmt_time(timing.hi)}",
                  f"1 process {fmt_time(control_one)}", f"({machine[t]:.0%})")
    table.note("* t processes each running the same pure-Python busy loop, started together "
               "(as in case 3)")
    out["parallel"] = {"runs": runs,
                       "machine_control": {str(t): {**timing.as_dict(), "efficiency": machine[t]}
                                           for t, timing in control.items()}}


# ---- child processes ----

def run_child(args: list[str], env: dict[str, str] | None = None) -> dict[str, Any]:
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "grouped.json")
        cmd = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py"),
               *args, "--out", path]
        subprocess.run(cmd, env=dict(os.environ, **(env or {})), check=True)
        with open(path) as f:
            return json.load(f)


def parallel_worker(threads: int, rows: int, keys: int, repeats: int, out_path: str) -> None:
    """In the child: times update of a fresh digest, then hashes the digest's results."""
    key_values, codes, values = int_data(rows, keys)
    data = arrow_table(key_values[codes], values)
    del codes
    kc, vc = data["k"], data["v"]
    timings = measure_many({"update": lambda: trel_digest(kc, vc)}, repeats)
    result = {"threads": threads, "omp_num_threads": os.environ.get("OMP_NUM_THREADS"),
              "rows": rows, "keys": keys, "update": timings["update"].as_dict(),
              "hash": digest_hash(trel_digest(kc, vc))}
    with open(out_path, "w") as f:
        json.dump(result, f)


# The engines of each timed case, each timed in a process of its own (timed_apart).
ENGINES = {"int": ("trel", "duckdb", "polars", "pyarrow"), "string": ("trel", "duckdb"),
           "many": ("trel", "duckdb")}


def engine_calls(mode: str, engine: str, rows: int, keys: int) -> dict[str, Callable[[], Any]]:
    """The timed calls of one engine in 10b ("int"), 10c ("string") or 10d ("many")."""
    key_values, codes, values = int_data(rows, keys)
    data = arrow_table(key_values[codes], values)
    strings = None
    if mode == "string":
        strings = arrow_table(pa.array(key_names(keys), pa.string()).take(pa.array(codes)), values)
    del codes, key_values
    if engine == "trel":
        if strings is not None:
            return {"trel, string keys": trel_call(strings["k"], strings["v"]),
                    "trel, int64 keys": trel_call(data["k"], data["v"])}
        return {"trel": trel_call(data["k"], data["v"])}
    if engine == "duckdb":
        if strings is not None:
            return {"DuckDB approx_quantile, string keys":
                    duckdb_call(duckdb_connection(strings), APPROX_SQL)}
        con = duckdb_connection(data)
        if mode == "many":
            return {"DuckDB approx_quantile": duckdb_call(con, APPROX_SQL)}
        return {"DuckDB quantile_cont (exact)": duckdb_call(con, EXACT_SQL),
                "DuckDB approx_quantile": duckdb_call(con, APPROX_SQL)}
    if engine == "polars":
        import polars as pl
        return {"Polars quantile (exact)": polars_call(pl.from_arrow(data))}
    if engine == "pyarrow":
        return {"pyarrow tdigest": pyarrow_call(data)}
    raise SystemExit(f"unknown engine {engine!r}")


def engine_worker(mode: str, engine: str, rows: int, keys: int) -> None:
    """A child serving one engine's calls of a case, in rounds (harness.serve_rounds)."""
    serve_rounds(engine_calls(mode, engine, rows, keys))


def timed_apart(mode: str, rows: int, keys: int, repeats: int) -> dict[str, Timing]:
    """The case's calls, each engine in a process of its own, in alternating rounds. In
    one process the engines' thread pools reach hundreds of threads, past glibc's count of
    allocator arenas (8 a core), and threads then share arenas; and one engine's release of
    pages interrupts every thread of the process."""
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")
    timed = timed_in_children({e: [sys.executable, run, "--worker", "grouped-engine", "--mode", mode,
                                   "--engine", e, "--length", str(rows), "--keys", str(keys)]
                               for e in ENGINES[mode]}, repeats)
    return {name: Timing(s) for name, s in timed.samples.items()}


def memory_worker(mode: str, rows: int, keys: int, out_path: str) -> None:
    """In a fresh process: peak resident growth of one grouped p50/p99 call, by trel
    (update, then quantiles) or by DuckDB's approx_quantile over the registered table."""
    key_values, codes, values = int_data(rows, keys)
    data = arrow_table(key_values[codes], values)
    del codes, key_values
    record: dict[str, Any] = {"mode": mode, "rows": rows, "keys": keys,
                              "omp_num_threads": os.environ.get("OMP_NUM_THREADS")}
    if mode == "trel":
        import trel
        g = trel.GroupedTDigest(DELTA, BUFFER)
        steps: list[tuple[str, Callable[[], Any]]] = [
            ("update", lambda: g.update(data["k"], data["v"])),
            ("quantiles", lambda: g.quantiles(QS))]
    elif mode == "duckdb":
        steps = [("query", duckdb_call(duckdb_connection(data), APPROX_SQL))]
    else:
        raise SystemExit(f"unknown mode {mode!r}")
    gc.collect()
    record["peak_resettable"] = reset_peak_rss()
    before = proc_status_kib("VmRSS")
    record["rss_before_kib"] = before
    kept = []
    seconds = 0.0
    for name, step in steps:
        begin = time.perf_counter()
        kept.append(step())
        seconds += time.perf_counter() - begin
        record[f"growth_after_{name}_kib"] = proc_status_kib("VmHWM") - before
    record["seconds"] = seconds
    record["peak_kib"] = proc_status_kib("VmHWM")
    record["growth_kib"] = record["peak_kib"] - before
    # What the call leaves behind: the digest and the result.
    record["retained_kib"] = proc_status_kib("VmRSS") - before
    with open(out_path, "w") as f:
        json.dump(record, f)
