"""Matcher (4): CEP.match and CEP.do_arrow_batch over generated event tables.

Timestamps advance by 1 to 3 ticks per row (2 on average). Each stage's rows are
drawn independently with a fixed probability: about 10 per cent (sparse) or 50
per cent (dense). The gaps are chosen so that a stage window holds about one
candidate on average in both densities (20 ticks sparse, 2 ticks dense); at 50
per cent a gap of 20 gives hundreds of chains per start and the result alone
would not fit in memory at 16 million events.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import pyarrow as pa

import trel
from arrow_export import exported
from config import Config
from harness import Table, fmt_num, fmt_rate, fmt_time, measure_many, ratio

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
