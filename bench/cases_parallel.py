"""Digest array (3): 32 columns into an NTDigest at 1, 2, 4, ... threads.

OpenMP reads OMP_NUM_THREADS once, when the runtime starts, so every thread count
is measured in its own child process (`run.py --worker parallel`), on the same
columns made from the same seed.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import threading
from typing import Any

import numpy as np
import pyarrow as pa

from config import Config
from harness import Table, Timing, fmt_time, machine_scaling, measure_many, ratio

SEED = 20240602
DELTA, BUFFER = 100, 500


def unequal_lengths(columns: int, length: int, rng: np.random.Generator) -> np.ndarray:
    """Lengths from a quarter to 1.75 times `length`, shuffled; the same total."""
    lengths = np.linspace(0.25 * length, 1.75 * length, columns).astype(np.int64)
    return rng.permutation(lengths)


def static_partition(n: int, parts: int) -> list[tuple[int, int]]:
    """(begin, count) of each part: the first n % parts parts get one item more."""
    q, r = divmod(n, parts)
    return [(t * (q + 1) if t < r else t * q + r, q + 1 if t < r else q) for t in range(parts)]


def worker(threads: int, columns: int, length: int, repeats: int, out_path: str) -> None:
    """Runs in the child: times batch_add_arrow and update on equal and unequal columns."""
    import trel
    from arrow_export import exported

    rng = np.random.default_rng(SEED)
    equal = rng.standard_normal((columns, length))
    equal_arrays = [pa.array(equal[i]) for i in range(columns)]
    equal_table = pa.Table.from_arrays(equal_arrays, names=[f"c{i}" for i in range(columns)])
    lengths = unequal_lengths(columns, length, rng)
    flat = rng.standard_normal(int(lengths.sum()))
    bounds = np.concatenate([[0], np.cumsum(lengths)])
    unequal_arrays = [pa.array(flat[bounds[i]:bounds[i + 1]]) for i in range(columns)]

    def batch(structs: list[Any]) -> Any:
        arrays = [s.array for s in structs]
        schemas = [s.schema for s in structs]
        return lambda: trel.NTDigest(columns, DELTA, BUFFER).batch_add_arrow(arrays, schemas)

    def python_threads() -> None:
        # The OpenMP region's static partition, run by Python threads instead, each
        # feeding separate TDigests (update releases the interpreter lock).
        shares = [equal_arrays[b:b + c] for b, c in static_partition(columns, threads)]
        workers = [threading.Thread(target=lambda s=s: [trel.TDigest(DELTA, BUFFER).update(a)
                                                        for a in s]) for s in shares]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    result: dict[str, Any] = {"threads": threads, "omp_num_threads": os.environ.get("OMP_NUM_THREADS")}
    with exported(*equal_arrays) as eq, exported(*unequal_arrays) as uneq:
        timings = measure_many({
            "numpy_sum_1thread": lambda: [a.sum() for a in equal],
            "equal_batch_add_arrow": batch(eq),
            "equal_update": lambda: trel.NTDigest(columns, DELTA, BUFFER).update(equal_table),
            "equal_python_threads": python_threads,
            "unequal_batch_add_arrow": batch(uneq),
            "unequal_update": lambda: trel.NTDigest(columns, DELTA, BUFFER).update(unequal_arrays),
        }, repeats)
    result.update({k: t.as_dict() for k, t in timings.items()})
    result["unequal_lengths"] = lengths.tolist()
    with open(out_path, "w") as f:
        json.dump(result, f)


def run_child(threads: int, cfg: Config) -> dict[str, Any]:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "parallel.json")
        cmd = [sys.executable, os.path.join(os.path.dirname(__file__), "run.py"), "--worker",
               "parallel", "--threads", str(threads), "--columns", str(cfg.parallel_columns),
               "--length", str(cfg.parallel_length), "--repeats", str(cfg.parallel_repeats),
               "--out", out]
        subprocess.run(cmd, env=env, check=True)
        with open(out) as f:
            return json.load(f)


def parallel(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    cols, length = cfg.parallel_columns, cfg.parallel_length
    table.section(f"3. digest array: {cols} columns × {length:,} float64 (d{DELTA}/b{BUFFER}), "
                  f"OMP_NUM_THREADS per child process; ratio = speed-up over 1 thread "
                  f"(parallel efficiency)")
    runs = [run_child(t, cfg) for t in cfg.threads]
    control = machine_scaling(cfg.threads, cfg.control_iterations, cfg.control_repeats)
    control_one = control[cfg.threads[0]].median
    machine = {t: control_one / timing.median for t, timing in control.items()}
    results["parallel"] = {"columns": cols, "length": length, "delta": DELTA, "buffer": BUFFER,
                           "threads": [r["threads"] for r in runs], "runs": runs,
                           "machine_control": {str(t): {**timing.as_dict(),
                                                        "efficiency": machine[t]}
                                               for t, timing in control.items()},
                           "speedup": {}, "efficiency_vs_machine": {}}
    kernels = (("equal_batch_add_arrow", "equal, batch_add_arrow"),
               ("equal_update", "equal, update(table)"),
               ("equal_python_threads", "equal, Python threads *"),
               ("unequal_batch_add_arrow", "unequal, batch_add_arrow"),
               ("unequal_update", "unequal, update(list)"))
    for key, label in kernels:
        one = runs[0][key]["median_s"]
        speedups, relative = [], []
        for run in runs:
            threads = run["threads"]
            t = Timing(run[key]["samples_s"])
            s = one / t.median
            efficiency = s / threads
            speedups.append(s)
            relative.append(efficiency / machine[threads])
            table.row(label if run is runs[0] else "",
                      f"{threads} thread{'s' if threads > 1 else ''}",
                      fmt_time(t.median), f"{fmt_time(t.lo)}–{fmt_time(t.hi)}",
                      f"1 thread {fmt_time(one)}",
                      f"{ratio(s)} ({efficiency:.0%}; {relative[-1]:.0%} of machine)")
        results["parallel"]["speedup"][key] = speedups
        results["parallel"]["efficiency_vs_machine"][key] = relative
    for t, timing in control.items():
        table.row("machine control **" if t == cfg.threads[0] else "",
                  f"{t} process{'es' if t > 1 else ''}", fmt_time(timing.median),
                  f"{fmt_time(timing.lo)}–{fmt_time(timing.hi)}",
                  f"1 process {fmt_time(control_one)}", f"({machine[t]:.0%})")
    table.note("ratio: speed-up (parallel efficiency; that efficiency as a share of the "
               "machine control's at the same count)")
    table.note("* control: the same static partition of the equal columns run by Python "
               "threads, each update()-ing its own TDigests (no OpenMP)")
    table.note("** control: t processes each running the same pure-Python busy loop, started "
               "together; wall(1) / wall(t) is the efficiency the machine itself offers")
