"""Digests that travel: the byte format's cost per digest (`bytes`), and partial
digests on a four-process Dask cluster against one process and against Dask's own
quantile (`dask`)."""

from __future__ import annotations

import copy
import pickle
import time
from typing import Any

import numpy as np

import trel
from config import Config
from harness import Table, fmt_num, fmt_time, measure_many, ratio

FRACTIONS = [0.001, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999]
SEED = 20261218


def digest_of(values: np.ndarray, delta: int = 100, buffer_size: int = 500) -> trel.TDigest:
    d = trel.TDigest(delta, buffer_size)
    d.update(values)
    return d


def byte_format(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    n = 100_000 if cfg.quick else 1_000_000
    repeats = 3 if cfg.quick else 7
    table.section(f"8. byte format: to_bytes + from_bytes of one digest after {n:,} normal "
                  f"values; ratio to pickle.dumps + loads of a NumPy array of the same bytes")
    out: list[dict[str, Any]] = results.setdefault("bytes", [])
    values = np.random.default_rng(SEED).standard_normal(n)
    for delta, buffer_size in ((100, 500), (200, 5000), (1000, 5000)):
        d = digest_of(values, delta, buffer_size)
        blob = d.to_bytes()
        same_size = np.frombuffer(blob, dtype=np.uint8).copy()
        t = measure_many({
            "round trip": lambda: trel.TDigest.from_bytes(d.to_bytes()),
            "pickle": lambda: pickle.loads(pickle.dumps(d)),
            "copy": lambda: copy.copy(d),
            "baseline": lambda: pickle.loads(pickle.dumps(same_size)),
        }, repeats)
        base = t["baseline"].median
        label = f"({delta}, {buffer_size}), {len(blob):,} bytes"
        for kernel in ("round trip", "pickle", "copy"):
            table.row(label, kernel, fmt_time(t[kernel].median),
                      f"{fmt_time(t[kernel].lo)}–{fmt_time(t[kernel].hi)}", fmt_time(base),
                      ratio(t[kernel].median / base))
        out.append({"delta": delta, "buffer_size": buffer_size, "bytes": len(blob),
                    "centroids": (len(blob) - 52) // 16,
                    **{k: v.as_dict() for k, v in t.items()}})
    checksum_share(values, repeats, table, results)


def first_version(blob: bytes) -> bytes:
    """The same digest's blob as the first version wrote it: version 1, no checksum."""
    return blob[:4] + b"\x01\x00" + blob[6:-4]


def checksum_share(values: np.ndarray, repeats: int, table: Table, results: dict[str, Any]) -> None:
    """What the checksum costs a round trip of a digest of about 100 centroids: from_bytes
    of its blob against from_bytes of the first version's blob (the same fields, no
    checksum), timed in alternation. to_bytes computes the same CRC over the same bytes,
    so the round trip pays the difference twice."""
    d = digest_of(values, 150, 500)
    blob = d.to_bytes()
    old = first_version(blob)
    assert trel.TDigest.from_bytes(old).to_bytes() == blob
    t = measure_many({
        "round trip": lambda: trel.TDigest.from_bytes(d.to_bytes()),
        "from_bytes": lambda: trel.TDigest.from_bytes(blob),
        "from_bytes, version 1": lambda: trel.TDigest.from_bytes(old),
    }, repeats * 3)
    label = f"(150, 500), {(len(blob) - 52) // 16} centroids"
    base = t["from_bytes, version 1"].median
    table.row(label, "from_bytes", fmt_time(t["from_bytes"].median),
              f"{fmt_time(t['from_bytes'].lo)}–{fmt_time(t['from_bytes'].hi)}", fmt_time(base),
              ratio(t["from_bytes"].median / base))
    check = max(0.0, t["from_bytes"].median - base)
    share = 2 * check / t["round trip"].median
    table.note(f"checksum: {fmt_time(check)} per blob of {len(blob):,} bytes "
               f"({trel._checksum_path()} path); written and checked, {share:.1%} of a round trip "
               f"of {fmt_time(t['round trip'].median)}")
    results["checksum"] = {"bytes": len(blob), "path": trel._checksum_path(),
                           "check_s": check, "round_trip_share": share,
                           **{k: v.as_dict() for k, v in t.items()}}


# ---- Dask ------------------------------------------------------------------------------

def partition(i: int, rows: int):
    """Partition i of the frame, made where it is needed from its own seed."""
    import pandas as pd
    rng = np.random.default_rng([SEED, i])
    return pd.DataFrame({"x": rng.lognormal(0.0, 1.0, rows)})


def partial_digest(frame) -> trel.TDigest:
    return digest_of(frame["x"].to_numpy())


def combined(*parts: trel.TDigest) -> trel.TDigest:
    out = copy.copy(parts[0])
    out.merge(list(parts[1:]))
    return out


def tree(parts: list, combine, fan_in: int = 4):
    level = list(parts)
    while len(level) > 1:
        level = [combine(*level[i:i + fan_in]) for i in range(0, len(level), fan_in)]
    return level[0]


def errors(estimates, exact_sorted: np.ndarray, exact_q: np.ndarray) -> tuple[float, float]:
    """Largest rank error |F(estimate) - q| and largest relative error of the value."""
    est = np.asarray(estimates, dtype=np.float64)
    n = len(exact_sorted)
    ranks = np.searchsorted(exact_sorted, est, side="right") / n
    return (float(np.max(np.abs(ranks - np.asarray(FRACTIONS)))),
            float(np.max(np.abs(est - exact_q) / np.abs(exact_q))))


def dask_path(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    try:
        import dask
        import dask.dataframe as dd
        import distributed
    except ImportError:
        table.section("9. Dask: skipped, dask[distributed] and pandas are not installed")
        return

    partitions = 8 if cfg.quick else 64
    rows = 250_000 if cfg.quick else 1_562_500
    n = partitions * rows
    repeats = 2 if cfg.quick else 3
    table.section(f"9. Dask: {n:,} lognormal values in {partitions} partitions, 4 worker "
                  f"processes; ratio to one process feeding one digest")
    out: dict[str, Any] = results.setdefault("dask", {"values": n, "partitions": partitions})
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                  dashboard_address=None, worker_dashboard_address=None,
                                  memory_limit=0, silence_logs=50) as cluster, \
            distributed.Client(cluster) as client:
        frame = dd.from_map(partition, range(partitions), args=[rows],
                            meta=partition(0, 0), enforce_metadata=False)
        begin = time.perf_counter()
        frame = client.persist(frame)
        distributed.wait(frame)
        out["persist_s"] = time.perf_counter() - begin
        local = np.concatenate([partition(i, rows)["x"].to_numpy() for i in range(partitions)])

        def trel_on_dask():
            parts = [dask.delayed(partial_digest)(p) for p in frame.to_delayed()]
            return tree(parts, dask.delayed(combined)).compute().quantiles(FRACTIONS)

        def dask_quantile():
            return frame["x"].quantile(FRACTIONS).compute().to_numpy()

        def one_process():
            return digest_of(local).quantiles(FRACTIONS)

        t = measure_many({"trel on Dask": trel_on_dask, "Dask quantile": dask_quantile,
                          "one process": one_process}, repeats, warmup=1)
        estimates = {"trel on Dask": trel_on_dask(), "Dask quantile": dask_quantile(),
                     "one process": one_process()}
    exact_sorted = np.sort(local)
    exact_q = np.quantile(local, FRACTIONS)
    base = t["one process"].median
    for kernel in ("trel on Dask", "Dask quantile", "one process"):
        rank_error, value_error = errors(estimates[kernel], exact_sorted, exact_q)
        table.row(f"{n:,} values", kernel, fmt_time(t[kernel].median),
                  f"{fmt_time(t[kernel].lo)}–{fmt_time(t[kernel].hi)}", fmt_time(base),
                  ratio(t[kernel].median / base))
        table.note(f"{kernel}: largest rank error {fmt_num(rank_error)}, largest relative "
                   f"value error {fmt_num(value_error)} over {len(FRACTIONS)} fractions")
        out[kernel] = {**t[kernel].as_dict(), "rank_error": rank_error,
                       "relative_value_error": value_error,
                       "estimates": [float(x) for x in estimates[kernel]]}
    out["exact"] = [float(x) for x in exact_q]
