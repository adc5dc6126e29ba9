"""Every trel benchmark in one process, printed as one table.

    python bench/run.py            # full run; writes bench/results.json and bench/results.png
    python bench/run.py --quick    # small inputs, well under a minute; writes nothing
    python bench/run.py --only matcher,memory   # a subset of the cases; writes nothing unless --json
    python bench/run.py --replot   # redraw bench/results.png from bench/results.json

Each figure is a ratio against a baseline measured in the same run on the same
data; each timing is the median of several repeats after a warm-up, and the
table shows the min–max spread. Speed is reported here, never asserted.
"""

from __future__ import annotations

import argparse
import io
import json
import os
import sys
import time
from typing import Any, Callable

# No baseline calls BLAS, and OpenBLAS's idle workers spin for a while after start-up,
# competing with the threads under test; children inherit this.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from config import FULL, QUICK, Config  # noqa: E402
from harness import Table, load_average, machine_facts  # noqa: E402

CASES = ("ingestion", "sweep", "queries", "parallel", "matcher", "memory", "threads", "bytes",
         "dask", "today", "grouped", "blobs", "scaling", "engines", "interrupt")


def header(machine: dict[str, Any], cfg: Config) -> str:
    lines = [
        f"trel benchmarks ({'quick' if cfg.quick else 'full'} run), "
        f"{time.strftime('%Y-%m-%d %H:%M:%S')}",
        f"CPU: {machine['cpu_model']}, {machine['cpu_count']} cores "
        f"({machine['cpus_available']} available to this process); thread counts {cfg.threads}",
        f"Python {machine['python']}, NumPy {machine['numpy']}, pyarrow {machine['pyarrow']}; "
        f"{machine['platform']}",
        f"trel: {machine['trel_module']} (built {machine['trel_built']}), "
        f"source {machine['source_revision']}",
        f"load average at start: {machine['load_start']} (shared machine: absolute times are "
        f"noisy, compare the ratios)",
    ]
    return "\n".join(lines)


def run_cases(cfg: Config, only: set[str]) -> tuple[Table, dict[str, Any]]:
    import cases_bytes
    import cases_digest
    import cases_engines
    import cases_grouped
    import cases_interrupt
    import cases_matcher
    import cases_memory
    import cases_parallel
    import cases_scaling

    steps: dict[str, Callable[[Config, Table, dict[str, Any]], None]] = {
        "ingestion": cases_digest.ingestion,
        "sweep": cases_digest.size_sweep,
        "queries": cases_digest.queries,
        "parallel": cases_parallel.parallel,
        "matcher": cases_matcher.matcher,
        "memory": cases_memory.memory,
        "threads": cases_digest.two_threads,
        "bytes": cases_bytes.byte_format,
        "dask": cases_bytes.dask_path,
        "today": cases_digest.against_today,
        "grouped": cases_grouped.grouped,
        "blobs": cases_scaling.blob_column,
        "scaling": cases_scaling.scaling,
        "engines": cases_engines.engines,
        "interrupt": cases_interrupt.interrupt,
    }
    table = Table()
    results: dict[str, Any] = {"seconds": {}}
    for name in CASES:
        if name not in only:
            continue
        begin = time.perf_counter()
        print(f"[{time.strftime('%H:%M:%S')}] {name} ...", file=sys.stderr, flush=True)
        steps[name](cfg, table, results)
        results["seconds"][name] = time.perf_counter() - begin
    return table, results


def worker(args: argparse.Namespace) -> None:
    """Entry of a child process started by a case that needs a fresh process."""
    if args.worker == "parallel":
        import cases_parallel
        cases_parallel.worker(args.threads, args.columns, args.length, args.repeats, args.out)
    elif args.worker == "ingestion-child":
        import cases_digest
        cases_digest.ingestion_child(args.out)
    elif args.worker == "memory":
        import cases_memory
        cases_memory.ingestion_worker([int(s) for s in args.sizes.split(",")], args.out)
    elif args.worker == "ntdigest":
        import cases_memory
        cases_memory.ntdigest_worker(args.digests, args.delta, args.buffer, args.fill, args.out)
    elif args.worker == "stream":
        import cases_memory
        cases_memory.stream_worker(args.length, args.mode, args.out)
    elif args.worker == "grouped-parallel":
        import cases_grouped
        cases_grouped.parallel_worker(args.threads, args.length, args.keys, args.repeats, args.out)
    elif args.worker == "grouped-engine":
        import cases_grouped
        cases_grouped.engine_worker(args.mode, args.engine, args.length, args.keys)
    elif args.worker == "grouped-memory":
        import cases_grouped
        cases_grouped.memory_worker(args.mode, args.length, args.keys, args.out)
    else:
        raise SystemExit(f"unknown worker {args.worker!r}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small inputs, a smoke run")
    parser.add_argument("--only", default=",".join(CASES),
                        help=f"comma-separated subset of {','.join(CASES)}")
    parser.add_argument("--json", help="where to write the results (full run: bench/results.json)")
    parser.add_argument("--plot", help="where to write the figure (full run: bench/results.png)")
    parser.add_argument("--replot", action="store_true",
                        help="redraw the figure from the JSON results; run nothing")
    # Arguments of the child processes.
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    for flag in ("--threads", "--columns", "--length", "--repeats", "--digests", "--delta",
                 "--buffer", "--fill", "--keys"):
        parser.add_argument(flag, type=int, help=argparse.SUPPRESS)
    parser.add_argument("--sizes", help=argparse.SUPPRESS)
    parser.add_argument("--mode", help=argparse.SUPPRESS)
    parser.add_argument("--engine", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args)
        return

    if args.replot:
        from plot import plot
        with open(args.json or os.path.join(HERE, "results.json")) as f:
            saved = json.load(f)
        plot(saved, args.plot or os.path.join(HERE, "results.png"))
        return

    cfg = QUICK if args.quick else FULL
    only = {s.strip() for s in args.only.split(",") if s.strip()}
    unknown = only - set(CASES)
    if unknown:
        parser.error(f"unknown cases: {', '.join(sorted(unknown))}")
    # Only a full run replaces the saved results: a subset would drop every other case's.
    saved_run = not cfg.quick and only == set(CASES)
    json_path = args.json or (os.path.join(HERE, "results.json") if saved_run else None)
    plot_path = args.plot or (os.path.join(HERE, "results.png") if saved_run else None)

    machine = machine_facts()
    machine["load_start"] = load_average()
    print(header(machine, cfg), flush=True)
    begin = time.perf_counter()
    table, results = run_cases(cfg, only)
    elapsed = time.perf_counter() - begin
    machine["load_end"] = load_average()
    results = {"machine": machine, "quick": cfg.quick, "elapsed_s": elapsed, **results}

    print()
    print(table.render())
    print(f"\n{elapsed:.0f} s in all; load average at end: {machine['load_end']}")

    if json_path:
        with open(json_path, "w") as f:
            json.dump(results, f, indent=1)
        print(f"wrote {json_path}")
    try:
        from plot import plot
    except ImportError as e:  # the tables and the JSON are the results; the figure is extra
        print(f"no figure drawn: {e}")
        return
    if plot_path:
        plot(results, plot_path)
        print(f"wrote {plot_path}")
    else:
        plot(results, io.BytesIO())  # draws the figure all the same, as a smoke test


if __name__ == "__main__":
    main()
