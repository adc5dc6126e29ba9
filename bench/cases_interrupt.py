"""Ctrl-C during digest calls (`interrupt`): what being open to it costs a call, and how
soon a call stops.

The cost: an update of 65,536 values is the smallest that runs watched (a SIGINT
handler chained, what a stop would restore saved); 65,535 values run as every call did
before. Their time per value, timed in alternation, is the ratio. The stop: each call
kind runs uninterrupted once (its time is the baseline), then again with a SIGINT sent
from a timer thread a fifth of the way in; the figure is the time from the signal to
KeyboardInterrupt, and its ratio to the whole call.
"""

from __future__ import annotations

import os
import signal
import threading
import time
from typing import Any, Callable

import numpy as np
import pyarrow as pa

import trel
from config import Config
from harness import Table, fmt_time, measure_many, ratio

SEED = 20261220


def _update_of(n: int, held: np.ndarray, x: np.ndarray) -> Callable[[], Any]:
    def run() -> Any:
        d = trel.TDigest(100, 500)
        d.update(held)
        d.update(x[:n])
        return d
    return run


def _stop_latency(call: Callable[[], Any], after: float) -> float:
    """Seconds from a SIGINT sent `after` seconds into `call` to its KeyboardInterrupt."""
    sent: list[float] = []

    def interrupt() -> None:
        time.sleep(after)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Thread(target=interrupt)
    timer.start()
    try:
        call()
    except KeyboardInterrupt:
        stopped = time.monotonic()
        timer.join()
        return stopped - sent[0]
    timer.join()
    return float("nan")  # finished before the signal


def _calls(cfg: Config, rng: np.random.Generator) -> dict[str, Callable[[], Any]]:
    n = 2_000_000 if cfg.quick else 20_000_000
    x = rng.random(n)
    digest = trel.TDigest(100, 500)
    part = trel.TDigest(1000, 500)
    part.update(x[:100_000])
    table = pa.table({str(i): x[i * (n // 8):(i + 1) * (n // 8)] for i in range(8)})
    nt_part = trel.NTDigest(8, 1000, 500)
    nt_part.update(pa.table({str(i): x[:100_000] for i in range(8)}))
    grouped = trel.GroupedTDigest(100, 500)
    keys = rng.integers(0, 10_000, n)
    g_part = trel.GroupedTDigest(100, 500)
    g_part.update(keys[:1_000_000], x[:1_000_000])
    blobs = pa.array([part.to_bytes()] * (2_000 if cfg.quick else 20_000), pa.binary())
    batches = pa.table({"x": x}).to_batches(max_chunksize=n // 10)
    return {
        "TDigest.update, a column": lambda: digest.update(x),
        "TDigest.update, a stream": lambda: digest.update(
            pa.RecordBatchReader.from_batches(batches[0].schema, batches)),
        "TDigest.update, weighted": lambda: digest.update(x, x),
        "TDigest.merge of many": lambda: trel.TDigest(1000, 500).merge([part] * 2_000),
        "NTDigest.update": lambda: trel.NTDigest(8, 100, 500).update(table),
        "NTDigest.merge of many": lambda: trel.NTDigest(8, 1000, 500).merge([nt_part] * 300),
        "GroupedTDigest.update": lambda: grouped.update(keys, x),
        "GroupedTDigest.merge of many": lambda: trel.GroupedTDigest(100, 500).merge([g_part] * 20),
        "TDigest.from_blobs": lambda: trel.TDigest.from_blobs(blobs),
        "GroupedTDigest.from_key_blobs": lambda: trel.GroupedTDigest.from_key_blobs(
            np.arange(len(blobs)) % 7, blobs),
    }


def interrupt(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    rng = np.random.default_rng(SEED)
    repeats = 5 if cfg.quick else 21
    out: dict[str, Any] = results.setdefault("interrupt", {})
    table.section("13. Ctrl-C: TDigest.update of the fewest values that run watched (65,536) "
                  "against the most that run unwatched (65,535), per value")
    held, x = rng.random(1003), rng.random(65_536)
    t = measure_many({"watched": _update_of(65_536, held, x),
                      "unwatched": _update_of(65_535, held, x)}, repeats)
    watched, unwatched = t["watched"].median / 65_536, t["unwatched"].median / 65_535
    table.row("update, d100/b500", "watched", fmt_time(t["watched"].median),
              f"{fmt_time(t['watched'].lo)}–{fmt_time(t['watched'].hi)}",
              fmt_time(t["unwatched"].median), ratio(watched / unwatched))
    out["overhead"] = {k: v.as_dict() for k, v in t.items()}

    table.section("13b. Ctrl-C: time from SIGINT to KeyboardInterrupt per call kind; ratio to "
                  "the uninterrupted call")
    latencies: dict[str, Any] = out.setdefault("latency", {})
    for name, call in _calls(cfg, rng).items():
        begin = time.perf_counter()
        call()
        whole = time.perf_counter() - begin
        stop = _stop_latency(call, whole / 5)
        table.row(name, "stop", fmt_time(stop), "", fmt_time(whole), ratio(stop / whole))
        latencies[name] = {"stop_s": stop, "call_s": whole}
