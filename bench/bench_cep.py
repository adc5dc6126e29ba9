"""Times CEP.do_arrow_batch over generated event tables.

Three stages, each stage's condition true on about 10% of the rows (sorted
position lists), timestamps strictly increasing. Prints the median of a few
timed calls after one warm-up call, as events/s and chains/s.

    python bench/bench_cep.py           # 1M and 16M events, 7 repeats
    python bench/bench_cep.py --quick   # 1M events, 3 repeats
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import sys
import time

import numpy as np
import pyarrow as pa

import trel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from arrow_c import exported  # noqa: E402

GAPS = [20, 20]  # timestamps advance by 2 per row on average: a window spans ~10 rows
SELECTIVITY = 0.1


def event_table(num_events: int, seed: int = 7):
    rng = np.random.default_rng(seed)
    timestamps = np.cumsum(rng.integers(1, 4, size=num_events, dtype=np.uint64), dtype=np.uint64)
    lists = [np.flatnonzero(rng.random(num_events) < SELECTIVITY).astype(np.uint64)
             for _ in range(len(GAPS) + 1)]
    return [pa.array(timestamps), *(pa.array(rows) for rows in lists)]


def bench(num_events: int, repeats: int) -> None:
    columns = event_table(num_events)
    cep = trel.CEP(GAPS)
    with exported(*columns) as cols:
        arrays = [c.array for c in cols]
        schemas = [c.schema for c in cols]
        chains = cep.do_arrow_batch(arrays, schemas).shape[1]  # warm-up
        times = []
        for _ in range(repeats):
            begin = time.perf_counter()
            cep.do_arrow_batch(arrays, schemas)
            times.append(time.perf_counter() - begin)
    seconds = statistics.median(times)
    starts = len(columns[1])
    print(f"{num_events:>10,} events  {starts:>9,} starts  {chains:>9,} chains  "
          f"{seconds * 1e3:8.1f} ms  {num_events / seconds:12,.0f} events/s  "
          f"{chains / seconds:12,.0f} chains/s")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="1M events only, 3 repeats")
    args = parser.parse_args()
    sizes = [1_000_000] if args.quick else [1_000_000, 16_000_000]
    repeats = 3 if args.quick else 7
    print(f"CEP.do_arrow_batch, gaps {GAPS}, ~{SELECTIVITY:.0%} selectivity per stage, "
          f"median of {repeats} after a warm-up")
    for n in sizes:
        bench(n, repeats)


if __name__ == "__main__":
    main()
