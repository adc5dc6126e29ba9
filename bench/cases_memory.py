"""Memory (5): resident memory added by ingestion beyond its input, the
footprint of an NTDigest of many digests, and the memory of a streamed reader.

Each measurement runs in a child process, so that memory freed by earlier cases
(which the allocator may keep) does not hide or inflate the figures. Peak
resident memory is VmHWM of /proc/self/status, reset to the current resident
size (clear_refs) once the column is built and resident; the growth is that
peak minus the resident size just before the call.
"""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import tempfile
from typing import Any, Callable

import numpy as np
import pyarrow as pa

from config import Config
from harness import Table, fmt_num, proc_status_kib, ratio, reset_peak_rss, stdout_silenced

SEED = 20240603


def _ingestion_at(n: int) -> list[dict[str, Any]]:
    """Every ingestion path over one column of n values; the column goes on return."""
    import trel
    from arrow_export import exported

    records = []
    rss_empty = proc_status_kib("VmRSS")
    x = np.random.default_rng(SEED).standard_normal(n)  # written, so resident
    arrow = pa.array(x)  # zero-copy over the NumPy buffer
    shares_buffer = arrow.buffers()[1].address == x.ctypes.data
    with exported(arrow) as (col,):
        paths: list[tuple[str, int, int, Callable[[Any], None]]] = [
            ("update(NumPy)", 100, 500, lambda d: d.update(x)),
            ("update(pyarrow)", 100, 500, lambda d: d.update(arrow)),
            ("add_arrow", 100, 500, lambda d: d.add_arrow(col.array, col.schema)),
            ("update(pyarrow)", 200, 5000, lambda d: d.update(arrow)),
        ]
        for name, delta, buffer, feed in paths:
            digest = trel.TDigest(delta, buffer)
            gc.collect()
            resettable = reset_peak_rss()
            before = proc_status_kib("VmRSS")
            with stdout_silenced():
                feed(digest)
            peak = proc_status_kib("VmHWM")
            digest.quantile(0.5)
            records.append({"n": n, "path": name, "delta": delta, "buffer": buffer,
                            "column_kib": x.nbytes // 1024, "rss_before_column_kib": rss_empty,
                            "rss_before_kib": before, "peak_kib": peak,
                            "growth_kib": peak - before, "peak_resettable": resettable,
                            "arrow_shares_numpy_buffer": shares_buffer})
    return records


def ingestion_worker(sizes: list[int], out_path: str) -> None:
    records = []
    for n in sizes:
        records.extend(_ingestion_at(n))
        gc.collect()
    with open(out_path, "w") as f:
        json.dump(records, f)


def ntdigest_worker(digests: int, delta: int, buffer: int, fill: int, out_path: str) -> None:
    import trel

    gc.collect()
    r0 = proc_status_kib("VmRSS")
    nd = trel.NTDigest(digests, delta, buffer)
    r1 = proc_status_kib("VmRSS")
    data = np.random.default_rng(SEED).standard_normal((digests, fill))
    columns = [data[i] for i in range(digests)]
    r2 = proc_status_kib("VmRSS")
    nd.update(columns)
    for i in range(digests):  # every digest compresses its buffer once
        nd.quantile(i, 0.5)
    r3 = proc_status_kib("VmRSS")
    with open(out_path, "w") as f:
        json.dump({"digests": digests, "delta": delta, "buffer": buffer, "fill": fill,
                   "built_kib": r1 - r0, "filled_kib": (r1 - r0) + (r3 - r2)}, f)


def stream_worker(rows: int, mode: str, out_path: str) -> None:
    """NTDigest(2).update of a DuckDB reader of `rows` rows and two float64 columns.

    `mode` "stream" hands the reader over; "whole" reads it into a table first, which
    is what an import that keeps every batch of the stream holds at once."""
    import duckdb
    import trel

    con = duckdb.connect()
    relation = con.sql(f"select random() a, random() b from range({rows})")
    nd = trel.NTDigest(2, 100, 500)
    reader = relation.to_arrow_reader(STREAM_BATCH_ROWS)
    gc.collect()
    resettable = reset_peak_rss()
    before = proc_status_kib("VmRSS")
    nd.update(reader if mode == "stream" else reader.read_all())
    peak = proc_status_kib("VmHWM")
    nd.quantile(0, 0.5)
    with open(out_path, "w") as f:
        json.dump({"rows": rows, "mode": mode, "batch_rows": STREAM_BATCH_ROWS,
                   "payload_kib": rows * 16 // 1024, "rss_before_kib": before,
                   "growth_kib": peak - before, "peak_resettable": resettable}, f)


STREAM_BATCH_ROWS = 1 << 20


def _child(args: list[str], python: str = sys.executable) -> Any:
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "memory.json")
        cmd = [python, os.path.join(os.path.dirname(__file__), "run.py"), *args,
               "--out", out]
        subprocess.run(cmd, check=True)
        with open(out) as f:
            return json.load(f)


def memory(cfg: Config, table: Table, results: dict[str, Any]) -> None:
    table.section("5. memory: resident growth of one digest's ingestion beyond its (resident) "
                  "input column; ratio to the column's size")
    sizes = list(cfg.memory_sizes)
    records = _child(["--worker", "memory", "--sizes", ",".join(map(str, sizes))])
    results["memory_ingestion"] = records
    last_n = None
    for r in records:
        label = f"{r['n']:,} float64 ({fmt_num(r['column_kib'] / 1024)} MiB)" \
            if r["n"] != last_n else ""
        last_n = r["n"]
        table.row(label, f"{r['path']} d{r['delta']}/b{r['buffer']}",
                  f"{r['growth_kib']:,} KiB", "", f"column {r['column_kib']:,} KiB",
                  ratio(r["growth_kib"] / r["column_kib"]))

    fill_text = "twice its buffer" if cfg.ntdigest_fill is None else f"{cfg.ntdigest_fill:,}"
    table.section(f"5b. memory of an NTDigest of {cfg.ntdigest_digests:,} digests, each then fed "
                  f"{fill_text} values and queried; ratio to the payload (buffer + two "
                  f"centroid arrays)")
    out = results.setdefault("memory_ntdigest", [])
    for delta, buffer in ((100, 500), (200, 5000)):
        fill = 2 * buffer if cfg.ntdigest_fill is None else cfg.ntdigest_fill
        r = _child(["--worker", "ntdigest", "--digests", str(cfg.ntdigest_digests),
                    "--delta", str(delta), "--buffer", str(buffer), "--fill", str(fill)])
        payload = r["digests"] * (8 * buffer + 2 * 16 * max(delta, 10)) / 1024
        r["payload_kib"] = payload
        out.append(r)
        per = r["filled_kib"] * 1024 / r["digests"]
        table.row(f"d{delta}/b{buffer}", "built", f"{fmt_num(r['built_kib'] / 1024)} MiB", "",
                  f"payload {fmt_num(payload / 1024)} MiB", ratio(r["built_kib"] / payload))
        table.row("", "fed and queried", f"{fmt_num(r['filled_kib'] / 1024)} MiB",
                  f"{per:,.0f} B/digest", f"payload {fmt_num(payload / 1024)} MiB",
                  ratio(r["filled_kib"] / payload))

    rows = 2_000_000 if cfg.quick else 50_000_000
    table.section(f"5c. memory of NTDigest(2).update of a DuckDB reader of {rows:,} rows and two "
                  f"float64 columns in batches of {STREAM_BATCH_ROWS:,} rows: resident growth "
                  f"during the call; ratio to the stream's values")
    # TREL_BENCH_BEFORE_PYTHON: an interpreter with another build of trel (the main
    # branch's, say), measured on the same stream.
    pythons = [("this build", sys.executable)]
    if os.environ.get("TREL_BENCH_BEFORE_PYTHON"):
        pythons.append(("before (TREL_BENCH_BEFORE_PYTHON)", os.environ["TREL_BENCH_BEFORE_PYTHON"]))
    out = results.setdefault("memory_stream", [])
    for build, python in pythons:
        for mode in ("stream", "whole"):
            r = _child(["--worker", "stream", "--length", str(rows), "--mode", mode], python)
            r["build"] = build
            out.append(r)
            label = "update(reader)" if mode == "stream" else "update(reader.read_all())"
            table.row(build if mode == "stream" else "", label,
                      f"{fmt_num(r['growth_kib'] / 1024)} MiB", "",
                      f"values {fmt_num(r['payload_kib'] / 1024)} MiB",
                      ratio(r["growth_kib"] / r["payload_kib"]))
