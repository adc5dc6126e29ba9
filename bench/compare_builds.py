"""Two builds of trel, case by case, timed in alternation in one run.

    python bench/compare_builds.py --before OLD/bin/python --after NEW/bin/python
    python bench/compare_builds.py --before ... --after ... --quick        # small inputs
    python bench/compare_builds.py --before ... --after ... --threads 8    # OMP_NUM_THREADS
    python bench/compare_builds.py --list                                 # the case names

Each build runs in one persistent worker process: the given Python running this
script with --worker, so its `trel` is that interpreter's own. Both workers get the
same case names over a pipe, make the same data from fixed seeds, and time their own
calls with time.perf_counter. Per case: one untimed warm-up call in each, then
rounds of before, after, before, after, ..., so that a change of machine load hits
both builds alike. Each worker also hashes what its calls return (quantile arrays,
to_bytes() blobs, chain arrays) and the input it made; the "same" column says
whether the two builds gave identical bytes. Speed is reported, never asserted.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import json
import math
import os
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)


@dataclass(frozen=True)
class Sizes:
    values: int            # one column of normal float64 (update, Polars, chunked)
    weighted: int          # values of the weighted update
    query_values: int      # values behind the digest that answers the quantiles
    fractions: int
    add_loop: int
    merge_parts: int
    merge_part_values: int
    nt_digests: int
    nt_values: int         # values per digest of the NTDigest that travels as bytes
    blobs: int             # TDigest blobs merged by from_blobs
    table_columns: int
    table_length: int
    match_rows: int
    group_users: int       # about 50 rows per user
    chunks: int
    grouped_rows: int      # GroupedTDigest: rows over grouped_keys int64 or string keys
    grouped_keys: int
    grouped_many_rows: int  # and rows over a great many keys
    grouped_many_keys: int
    repeats: int
    min_sample: float      # a call shorter than this is repeated inside each sample


FULL = Sizes(values=10_000_000, weighted=2_000_000, query_values=1_000_000, fractions=1000,
             add_loop=100_000, merge_parts=64, merge_part_values=100_000, nt_digests=1000,
             nt_values=2000, blobs=10_000, table_columns=32, table_length=2_000_000, match_rows=4_000_000,
             group_users=80_000, chunks=100, grouped_rows=20_000_000, grouped_keys=10_000,
             grouped_many_rows=10_000_000, grouped_many_keys=1_000_000, repeats=15, min_sample=0.1)
QUICK = Sizes(values=200_000, weighted=100_000, query_values=100_000, fractions=1000,
              add_loop=10_000, merge_parts=64, merge_part_values=5_000, nt_digests=1000,
              nt_values=200, blobs=1_000, table_columns=32, table_length=50_000, match_rows=200_000,
              group_users=4_000, chunks=100, grouped_rows=200_000, grouped_keys=1_000,
              grouped_many_rows=200_000, grouped_many_keys=20_000, repeats=3, min_sample=0.02)

SEED = 20261219


# ---- the worker's side: cases ----------------------------------------------------------

@dataclass
class Case:
    """One prepared case in a worker: the call that is timed, whether it runs on one
    thread (then it is pinned to one core), a hash of its input, and what to release."""

    call: Callable[[], Any]
    serial: bool
    input_hash: str
    close: Callable[[], None] = lambda: None
    info: str = ""


def _hash(*parts: Any) -> str:
    """A short hash of arrays, bytes, digests and lists of them, dtype and shape included."""
    import numpy as np

    h = hashlib.sha1()

    def feed(x: Any) -> None:
        if isinstance(x, (bytes, bytearray, memoryview)):
            h.update(bytes(x))
        elif isinstance(x, np.ndarray):
            h.update(f"{x.dtype.str}{x.shape}".encode())
            h.update(np.ascontiguousarray(x).tobytes())
        elif isinstance(x, (list, tuple)):
            for y in x:
                feed(y)
        elif hasattr(x, "to_bytes"):  # TDigest, NTDigest
            h.update(x.to_bytes())
        elif hasattr(x, "to_numpy"):  # a pyarrow array or a Polars Series
            feed(x.to_numpy())
        else:
            h.update(repr(x).encode())

    for p in parts:
        feed(p)
    return h.hexdigest()[:16]


def _normal(n: int, seed: int) -> Any:
    import numpy as np
    return np.random.default_rng(seed).standard_normal(n)


def case_update(sz: Sizes, delta: int, buffer: int) -> Case:
    import trel
    x = _normal(sz.values, SEED)
    return Case(lambda: _fed(trel.TDigest(delta, buffer), x), True, _hash(x))


def _fed(d: Any, data: Any, weights: Any = None) -> Any:
    if weights is None:
        d.update(data)  # NTDigest.update takes no weights
    else:
        d.update(data, weights)
    return d


def case_weighted(sz: Sizes, delta: int = 100, buffer: int = 500, ones: bool = False) -> Case:
    import numpy as np
    import trel
    x = _normal(sz.weighted, SEED + 1)
    w = (np.ones(sz.weighted) if ones
         else np.random.default_rng(SEED + 2).uniform(0.0, 2.0, sz.weighted))
    return Case(lambda: _fed(trel.TDigest(delta, buffer), x, w), True, _hash(x, w))


def case_quantiles(sz: Sizes) -> Case:
    import numpy as np
    import trel
    x = _normal(sz.query_values, SEED + 3)
    d = trel.TDigest(1000, 5000)
    d.update(x)
    d.quantile(0.5)  # the pending compression pass, outside the timings
    fractions = np.linspace(0.0005, 0.9995, sz.fractions)
    return Case(lambda: d.quantiles(fractions), True, _hash(x, fractions),
                info=f"{(len(d.to_bytes()) - 48) // 16} centroids")


def case_add_loop(sz: Sizes) -> Case:
    import trel
    x = _normal(sz.add_loop, SEED + 4)
    values = x.tolist()

    def run() -> Any:
        d = trel.TDigest(100, 500)
        add = d.add
        for v in values:
            add(v)
        return d
    return Case(run, True, _hash(x))


def case_merge(sz: Sizes) -> Case:
    import trel
    x = _normal(sz.merge_parts * sz.merge_part_values, SEED + 5)
    parts = []
    for i in range(sz.merge_parts):
        d = trel.TDigest(100, 500)
        d.update(x[i * sz.merge_part_values:(i + 1) * sz.merge_part_values])
        d.quantile(0.5)
        parts.append(d)

    def run() -> Any:
        d = trel.TDigest(100, 500)
        d.merge(parts)
        return d
    return Case(run, True, _hash(x))


def case_from_blobs(sz: Sizes) -> Case:
    """TDigest.from_blobs of a binary column of partials, each 2,000 lognormal values at
    d100/b500 (57 centroids or so); on as many threads as the run gives it."""
    import numpy as np
    import pyarrow as pa
    import trel
    rng = np.random.default_rng(SEED + 9)
    blobs = []
    for _ in range(sz.blobs):
        d = trel.TDigest(100, 500)
        d.update(rng.lognormal(0.0, 1.0, 2_000))
        blobs.append(d.to_bytes())
    column = pa.array(blobs, pa.binary())
    centroids = sum((len(b) - 52) // 16 for b in blobs)
    return Case(lambda: trel.TDigest.from_blobs(column), False, _hash(blobs),
                info=f"{centroids:,} centroids")


def _travelling_array(sz: Sizes) -> tuple[Any, str]:
    """An NTDigest of many digests, each fed its own slice of one seeded column."""
    import trel
    x = _normal(sz.nt_digests * sz.nt_values, SEED + 6)
    nd = trel.NTDigest(sz.nt_digests, 100, 500)
    nd.update([x[i * sz.nt_values:(i + 1) * sz.nt_values] for i in range(sz.nt_digests)])
    nd.to_bytes()  # every pending compression pass, outside the timings
    return nd, _hash(x)


def case_nt_to_bytes(sz: Sizes) -> Case:
    nd, h = _travelling_array(sz)
    return Case(nd.to_bytes, True, h, info=f"{len(nd.to_bytes()):,} bytes")


def case_nt_from_bytes(sz: Sizes) -> Case:
    import trel
    nd, h = _travelling_array(sz)
    blob = nd.to_bytes()
    return Case(lambda: trel.NTDigest.from_bytes(blob), True, h, info=f"{len(blob):,} bytes")


def case_pickle_nt(sz: Sizes) -> Case:
    import pickle
    nd, h = _travelling_array(sz)
    return Case(lambda: pickle.loads(pickle.dumps(nd)), True, h)


def case_pickle_td(sz: Sizes) -> Case:
    import pickle
    import trel
    x = _normal(sz.query_values, SEED + 7)
    d = trel.TDigest(200, 5000)
    d.update(x)
    d.quantile(0.5)
    return Case(lambda: pickle.loads(pickle.dumps(d)), True, _hash(x),
                info=f"{len(d.to_bytes()):,} bytes")


def case_round_trip_td(sz: Sizes) -> Case:
    """to_bytes and from_bytes of a digest of about 100 centroids: the cost of a blob's
    checksum, written and checked, against a build whose blobs have none."""
    import trel
    x = _normal(sz.query_values, SEED + 9)
    d = trel.TDigest(150, 500)
    d.update(x)
    blob = d.to_bytes()
    return Case(lambda: trel.TDigest.from_bytes(d.to_bytes()), True, _hash(x),
                info=f"{len(blob):,} bytes, {(len(blob) - 48) // 16} centroids")


def case_nt_update(sz: Sizes) -> Case:
    import numpy as np
    import pyarrow as pa
    import trel
    rng = np.random.default_rng(SEED + 8)
    columns = [rng.standard_normal(sz.table_length) for _ in range(sz.table_columns)]
    table = pa.table({f"c{i}": c for i, c in enumerate(columns)})
    return Case(lambda: _fed(trel.NTDigest(sz.table_columns, 100, 500), table), False,
                _hash(columns))


def case_match(sz: Sizes) -> Case:
    import trel
    from cases_matcher import GAP, reference_case
    ts, rows = reference_case(sz.match_rows, 3, SEED)
    cep = trel.CEP([GAP, GAP])
    return Case(lambda: cep.match(ts, rows), False, _hash(ts, rows))


def case_match_groups(sz: Sizes) -> Case:
    import trel
    from cases_matcher import GAP, users_log
    ts, rows, user = users_log(sz.group_users, SEED)
    cep = trel.CEP([GAP, GAP])
    return Case(lambda: cep.match(ts, rows, user), False, _hash(ts, rows, user),
                info=f"{len(ts):,} rows")


def _time_log_case(sz: Sizes, call: str) -> Case:
    """Bench case 4c's log (100,000 string-id users at full size), time-only gaps."""
    import numpy as np
    import trel
    from cases_matcher import time_log
    log = time_log(sz.group_users * 5 // 4, SEED)
    ts, rows, user = log["ts"], log["rows"], log["user"]
    cep = trel.CEP.from_durations([np.timedelta64(10, "m"), np.timedelta64(1, "h")])
    method = getattr(cep, call)
    return Case(lambda: method(ts, rows, user, time_only=True), False,
                _hash(log["ticks"], rows, user.to_numpy(zero_copy_only=False).astype(str)),
                info=f"{len(ts):,} rows")


def case_do_arrow_batch(sz: Sizes) -> Case:
    import pyarrow as pa
    import trel
    from arrow_export import Exported
    from cases_matcher import GAP, reference_case
    ts, rows = reference_case(sz.match_rows, 3, SEED)
    cep = trel.CEP([GAP, GAP])
    # Exported once, outside the timings; do_arrow_batch reads the structs in place.
    structs = [Exported(pa.array(c)) for c in [ts, *rows]]
    arrays, schemas = [s.array for s in structs], [s.schema for s in structs]

    def close() -> None:
        for s in structs:
            s.release()
    return Case(lambda: cep.do_arrow_batch(arrays, schemas), False, _hash(ts, rows), close)


def case_polars(sz: Sizes) -> Case:
    import polars as pl
    import trel
    x = _normal(sz.values, SEED)
    series = pl.Series("x", x)
    return Case(lambda: _fed(trel.TDigest(100, 500), series), True, _hash(x))


def case_chunked(sz: Sizes) -> Case:
    import numpy as np
    import pyarrow as pa
    import trel
    x = _normal(sz.values, SEED)
    chunked = pa.chunked_array([pa.array(c) for c in np.array_split(x, sz.chunks)])
    return Case(lambda: _fed(trel.TDigest(100, 500), chunked), True, _hash(x),
                info=f"{chunked.num_chunks} chunks")


def case_grouped(rows: int, keys: int, strings: bool) -> Case:
    """GroupedTDigest update and p50/p99 of `rows` keyed rows, keys uniform in random
    order (int64 over ±2^62, or 12-byte strings), lognormal values."""
    import numpy as np
    import pyarrow as pa
    import trel
    rng = np.random.default_rng(SEED)
    words = rng.integers(-(2**62), 2**62, keys, dtype=np.int64)
    codes = rng.integers(0, keys, rows)
    if strings:
        key_column = pa.array([f"k{w & 0xFFFFFFFFFFF:011x}" for w in words]).take(pa.array(codes))
    else:
        key_column = pa.array(words[codes])
    values = pa.array(rng.lognormal(0.0, 1.0, rows))

    def call() -> Any:
        g = trel.GroupedTDigest(100, 500)
        g.update(key_column, values)
        return g.quantiles([0.5, 0.99])
    return Case(call, False, _hash(words, codes))


def case_update_at(values: int) -> Case:
    """One update of `values` into a digest that holds 1,003: the cost a call pays for
    being open to Ctrl-C, at the sizes below and at the smallest that are."""
    import trel
    x = _normal(values, SEED + 20)
    held = _normal(1003, SEED + 21)

    def run() -> Any:
        d = trel.TDigest(100, 500)
        d.update(held)
        d.update(x)
        return d
    return Case(run, True, _hash(x))


def case_update_stream(sz: Sizes) -> Case:
    import pyarrow as pa
    import trel
    x = _normal(sz.values, SEED + 22)
    batches = [pa.record_batch([pa.array(x[i:i + sz.values // 10])], names=["x"])
               for i in range(0, sz.values, sz.values // 10)]
    return Case(lambda: _fed(trel.TDigest(100, 500),
                             pa.RecordBatchReader.from_batches(batches[0].schema, batches)),
                True, _hash(x))


def case_nt_update_small(sz: Sizes) -> Case:
    """Many digests fed a few values each: what a stop would restore is each buffer's
    length, not a copy."""
    import trel
    digests = sz.nt_digests * 10
    x = _normal(digests * 100, SEED + 23)
    columns = [x[i * 100:(i + 1) * 100] for i in range(digests)]
    held = trel.NTDigest(digests, 100, 500)
    held.update(columns)

    def run() -> Any:
        d = held.__copy__()
        d.update(columns)
        return d
    return Case(run, False, _hash(x))


def _grouped(rows: int, keys: int, seed: int) -> Any:
    import numpy as np
    import trel
    rng = np.random.default_rng(seed)
    g = trel.GroupedTDigest(100, 500)
    g.update(rng.integers(0, keys, rows), rng.standard_normal(rows))
    return g


def case_grouped_update(sz: Sizes) -> Case:
    import numpy as np
    rng = np.random.default_rng(SEED + 24)
    keys, x = rng.integers(0, 10_000, sz.values // 10), rng.standard_normal(sz.values // 10)
    held = _grouped(sz.values // 10, 10_000, SEED + 25)

    def run() -> Any:
        g = held.__copy__()
        g.update(keys, x)
        return g
    return Case(run, False, _hash(keys, x))


def case_grouped_merge(sz: Sizes) -> Case:
    parts = [_grouped(sz.values // 100, 10_000, SEED + 26 + i) for i in range(16)]
    held = _grouped(sz.values // 100, 10_000, SEED + 50)

    def run() -> Any:
        g = held.__copy__()
        g.merge(parts)
        return g
    return Case(run, False, "")


# name -> (builder, label for the table given the sizes)
CASES: dict[str, tuple[Callable[[Sizes], Case], Callable[[Sizes], str]]] = {
    "update_d100": (lambda s: case_update(s, 100, 500),
                    lambda s: f"TDigest.update, {s.values:,} normal (NumPy), d100/b500"),
    "update_d200": (lambda s: case_update(s, 200, 5000),
                    lambda s: f"TDigest.update, {s.values:,} normal (NumPy), d200/b5000"),
    "update_weighted": (case_weighted,
                        lambda s: f"TDigest.update weighted U(0, 2), {s.weighted:,}, d100/b500"),
    "update_weighted_d200": (lambda s: case_weighted(s, 200, 5000),
                             lambda s: f"TDigest.update weighted U(0, 2), {s.weighted:,}, d200/b5000"),
    "update_unit_weights": (lambda s: case_weighted(s, ones=True),
                            lambda s: f"TDigest.update weights all 1, {s.weighted:,}, d100/b500"),
    "update_unit_weights_d200": (lambda s: case_weighted(s, 200, 5000, ones=True),
                                 lambda s: f"TDigest.update weights all 1, {s.weighted:,}, d200/b5000"),
    "quantiles": (case_quantiles,
                  lambda s: f"quantiles of {s.fractions} fractions, d1000/b5000 digest"),
    "add_loop": (case_add_loop, lambda s: f"add() loop of {s.add_loop:,} values, d100/b500"),
    "merge": (case_merge, lambda s: f"merge of {s.merge_parts} digests of "
                                    f"{s.merge_part_values:,} values, d100/b500"),
    "from_blobs": (case_from_blobs, lambda s: f"TDigest.from_blobs, {s.blobs:,} blobs of 2,000 values, "
                                              f"d100/b500"),
    "nt_to_bytes": (case_nt_to_bytes, lambda s: f"NTDigest({s.nt_digests}).to_bytes"),
    "nt_from_bytes": (case_nt_from_bytes, lambda s: f"NTDigest.from_bytes ({s.nt_digests} digests)"),
    "pickle_nt": (case_pickle_nt, lambda s: f"pickle round trip, NTDigest({s.nt_digests})"),
    "pickle_td": (case_pickle_td, lambda s: "pickle round trip, TDigest d200/b5000"),
    "round_trip_td": (case_round_trip_td, lambda s: "to_bytes + from_bytes, TDigest d150/b500"),
    "nt_update": (case_nt_update, lambda s: f"NTDigest.update, pyarrow table "
                                            f"{s.table_columns} x {s.table_length:,}"),
    "match": (case_match, lambda s: f"CEP.match, {s.match_rows:,} rows, 3 stages of 10%, "
                                    f"gaps [20, 20]"),
    "match_groups": (case_match_groups, lambda s: f"CEP.match with groups, {s.group_users:,} users"),
    "match_time": (lambda s: _time_log_case(s, "match"),
                   lambda s: f"CEP.match, groups of string ids, time_only, {s.group_users * 5 // 4:,} users"),
    "funnel_time": (lambda s: _time_log_case(s, "funnel"),
                    lambda s: f"CEP.funnel, groups of string ids, time_only, {s.group_users * 5 // 4:,} users"),
    "do_arrow_batch": (case_do_arrow_batch, lambda s: f"CEP.do_arrow_batch, {s.match_rows:,} "
                                                      f"rows (exported structs)"),
    "update_polars": (case_polars, lambda s: f"TDigest.update, Polars Series of {s.values:,}"),
    "update_chunked": (case_chunked, lambda s: f"TDigest.update, ChunkedArray of {s.values:,} "
                                               f"in {s.chunks} chunks"),
    "update_1000": (lambda s: case_update_at(1000), lambda s: "TDigest.update of 1,000 values"),
    "update_65535": (lambda s: case_update_at(65535),
                     lambda s: "TDigest.update of 65,535 values (the most run unwatched)"),
    "update_65536": (lambda s: case_update_at(65536),
                     lambda s: "TDigest.update of 65,536 values (the fewest watched)"),
    "update_stream": (case_update_stream, lambda s: f"TDigest.update, a stream of 10 batches, "
                                                    f"{s.values:,} values"),
    "nt_update_small": (case_nt_update_small, lambda s: f"NTDigest({s.nt_digests * 10:,}).update, "
                                                        f"100 values per digest"),
    "grouped_update": (case_grouped_update, lambda s: f"GroupedTDigest.update of {s.values // 10:,} "
                                                      f"rows into 10,000 keys"),
    "grouped_merge": (case_grouped_merge, lambda s: "GroupedTDigest.merge of 16 digests of "
                                                    "10,000 keys"),
    "grouped_int": (lambda s: case_grouped(s.grouped_rows, s.grouped_keys, False),
                    lambda s: f"GroupedTDigest, {s.grouped_rows:,} rows, {s.grouped_keys:,} "
                              f"int64 keys"),
    "grouped_string": (lambda s: case_grouped(s.grouped_rows, s.grouped_keys, True),
                       lambda s: f"GroupedTDigest, {s.grouped_rows:,} rows, {s.grouped_keys:,} "
                                 f"string keys"),
    "grouped_many": (lambda s: case_grouped(s.grouped_many_rows, s.grouped_many_keys, False),
                     lambda s: f"GroupedTDigest, {s.grouped_many_rows:,} rows, "
                               f"{s.grouped_many_keys:,} int64 keys"),
}


def _set_affinity(cpus: set[int]) -> None:
    """Sets the CPU mask of every thread of this process (OpenMP's, Polars's, ...)."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:  # a thread that ended meanwhile
            pass


def worker() -> None:
    """Answers one JSON request per line, on a private copy of stdout: anything native
    code prints goes to stderr instead, and cannot break the protocol."""
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    full_mask = os.sched_getaffinity(0)
    case: Case | None = None
    pinned = False
    gc.disable()  # as in timeit; collected by hand between cases

    def reply(**answer: Any) -> None:
        out.write(json.dumps(answer) + "\n")
        out.flush()

    def release() -> None:
        nonlocal case, pinned
        if pinned:
            _set_affinity(full_mask)
            pinned = False
        if case is not None:
            case.close()
            case = None
        gc.collect()

    for line in sys.stdin:
        req = json.loads(line)
        op = req["op"]
        try:
            if op == "hello":
                import numpy as np
                import pyarrow as pa
                import trel
                try:
                    import polars as pl
                    polars_version = pl.__version__
                except ImportError:
                    polars_version = "missing"
                path = trel.__file__
                reply(ok=True, python=sys.executable, version=sys.version.split()[0],
                      trel=path, trel_version=getattr(trel, "__version__", "?"),
                      built=time.strftime("%Y-%m-%d %H:%M", time.localtime(os.path.getmtime(path))),
                      sort_path=getattr(trel, "_sort_path", lambda: "?")(),
                      numpy=np.__version__, pyarrow=pa.__version__, polars=polars_version,
                      cpus=len(full_mask), omp=os.environ.get("OMP_NUM_THREADS", "default"))
            elif op == "setup":
                release()
                sizes = QUICK if req["quick"] else FULL
                case = CASES[req["case"]][0](sizes)
                gc.collect()
                if case.serial and req.get("core") is not None:
                    _set_affinity({req["core"]})
                    pinned = True
                reply(ok=True, input=case.input_hash, info=case.info)
            elif op == "time":
                assert case is not None
                time.sleep(req.get("settle", 0.0))  # the other worker's idle threads settle
                number = req["number"]
                call = case.call
                begin = time.perf_counter()
                for _ in range(number):
                    result = call()
                seconds = (time.perf_counter() - begin) / number
                answer: dict[str, Any] = {"ok": True, "seconds": seconds}
                if req.get("hash"):
                    answer["hash"] = _hash(result)
                del result
                reply(**answer)
            elif op == "release":
                release()
                reply(ok=True)
            else:
                reply(ok=False, error=f"unknown request {op!r}")
        except Exception as e:  # reported in the table, the run goes on
            reply(ok=False, error=f"{type(e).__name__}: {e}")


# ---- the parent's side ----------------------------------------------------------------

class Worker:
    def __init__(self, name: str, python: str, env: dict[str, str]) -> None:
        self.name = name
        self.proc = subprocess.Popen([python, os.path.abspath(__file__), "--worker"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                     text=True)

    def send(self, **req: Any) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()

    def receive(self) -> dict[str, Any]:
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the {self.name} worker ended (exit {self.proc.wait()}); "
                               f"its stderr is above")
        return json.loads(line)

    def ask(self, **req: Any) -> dict[str, Any]:
        self.send(**req)
        return self.receive()

    def close(self) -> None:
        if self.proc.stdin is not None:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()


@dataclass
class Outcome:
    case: str
    label: str
    before: list[float] = field(default_factory=list)
    after: list[float] = field(default_factory=list)
    number: int = 1
    same: str = ""
    info: str = ""
    error: str = ""


def compare_case(name: str, label: str, workers: tuple[Worker, Worker], sizes: Sizes,
                 quick: bool, core: int | None, settle: float) -> Outcome:
    out = Outcome(name, label)
    for w in workers:  # both make their data at once; not timed
        w.send(op="setup", case=name, quick=quick, core=core)
    setups = [w.receive() for w in workers]
    errors = [f"{w.name}: {s['error']}" for w, s in zip(workers, setups) if not s["ok"]]
    if errors:
        out.error = "; ".join(errors)
        return out
    out.info = setups[0]["info"]
    # The warm-up call of each, untimed in the table; it sets the calls per sample.
    warm = [w.ask(op="time", number=1, hash=True, settle=settle) for w in workers]
    errors = [f"{w.name}: {r['error']}" for w, r in zip(workers, warm) if not r["ok"]]
    if errors:
        out.error = "; ".join(errors)
        return out
    once = min(r["seconds"] for r in warm)
    out.number = math.ceil(sizes.min_sample / max(once, 1e-9)) if once < sizes.min_sample else 1
    last: list[dict[str, Any]] = [{}, {}]
    for i in range(sizes.repeats):
        for k, w in enumerate(workers):
            r = w.ask(op="time", number=out.number, hash=i == sizes.repeats - 1, settle=settle)
            if not r["ok"]:
                out.error = f"{w.name}: {r['error']}"
                return out
            (out.before if k == 0 else out.after).append(r["seconds"])
            last[k] = r
    for w in workers:
        w.ask(op="release")
    stable = all(warm[k]["hash"] == last[k]["hash"] for k in range(2))
    if setups[0]["input"] != setups[1]["input"]:
        out.same = "input differs"
    elif warm[0]["hash"] != warm[1]["hash"]:
        out.same = "NO"
    else:
        out.same = "yes"
    if not stable:
        out.same += " (varies run to run)"
    return out


def spread(samples: list[float]) -> str:
    from harness import fmt_time
    return f"{fmt_time(statistics.median(samples))} ({fmt_time(min(samples))}–{fmt_time(max(samples))})"


def render(outcomes: list[Outcome]) -> str:
    from harness import Table, fmt_num, ratio
    table = Table(columns=("case", "before: median (min–max)", "after: median (min–max)",
                           "after/before", "per round: median (min–max)", "same"), left=1)
    for o in outcomes:
        if o.error:
            table.row(o.label, "", "", "", "", "error")
            table.note(f"{o.case}: {o.error}")
            continue
        rounds = [a / b for a, b in zip(o.after, o.before)]
        table.row(o.label, spread(o.before), spread(o.after),
                  ratio(statistics.median(o.after) / statistics.median(o.before)),
                  f"{fmt_num(statistics.median(rounds))} ({fmt_num(min(rounds))}–"
                  f"{fmt_num(max(rounds))})", o.same)
    return table.render()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", help="a Python whose trel is the build before the change")
    parser.add_argument("--after", help="a Python whose trel is the build after the change")
    parser.add_argument("--quick", action="store_true", help="small inputs, a smoke run")
    parser.add_argument("--threads", type=int,
                        help="OMP_NUM_THREADS of both workers (default: the runtime's own)")
    parser.add_argument("--only", help=f"comma-separated subset of the cases (--list)")
    parser.add_argument("--repeats", type=int, help="timed rounds per case (default 15, quick 3)")
    parser.add_argument("--core", type=int,
                        help="the core the single-threaded cases run on, in both workers "
                             "(default: the lowest this process may use)")
    parser.add_argument("--no-pin", action="store_true",
                        help="leave the single-threaded cases to the scheduler")
    parser.add_argument("--settle", type=float, default=0.05,
                        help="seconds each worker waits before a timed call, so the other "
                             "worker's OpenMP threads stop spinning (default 0.05)")
    parser.add_argument("--json", help="write every sample here")
    parser.add_argument("--list", action="store_true", help="print the case names and stop")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker()
        return
    sizes = QUICK if args.quick else FULL
    if args.list:
        for name, (_, label) in CASES.items():
            print(f"{name:16} {label(sizes)}")
        return
    if not args.before or not args.after:
        parser.error("--before and --after are both needed")
    names = list(CASES)
    if args.only:
        names = [s.strip() for s in args.only.split(",") if s.strip()]
        unknown = [n for n in names if n not in CASES]
        if unknown:
            parser.error(f"unknown cases: {', '.join(unknown)} (see --list)")
    if args.repeats:
        sizes = Sizes(**{**sizes.__dict__, "repeats": args.repeats})
    core = None if args.no_pin else (args.core if args.core is not None
                                     else min(os.sched_getaffinity(0)))

    from harness import cpu_model, load_average

    env = dict(os.environ)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle OpenBLAS workers spin (see run.py)
    if args.threads:
        env["OMP_NUM_THREADS"] = str(args.threads)
    begin = time.perf_counter()
    load_start = load_average()
    workers = (Worker("before", args.before, env), Worker("after", args.after, env))
    outcomes: list[Outcome] = []
    try:
        hello = [w.ask(op="hello") for w in workers]
        for w, h in zip(workers, hello):
            if not h["ok"]:
                raise SystemExit(f"the {w.name} worker cannot start: {h['error']}")
        print(f"trel, before against after ({'quick' if args.quick else 'full'} run), "
              f"{time.strftime('%Y-%m-%d %H:%M:%S')}")
        print(f"CPU: {cpu_model()}, {os.cpu_count()} cores; OMP_NUM_THREADS "
              f"{hello[0]['omp']}; single-threaded cases "
              f"{'on core ' + str(core) if core is not None else 'not pinned'}; "
              f"{sizes.repeats} rounds per case")
        for w, h in zip(workers, hello):
            print(f"{w.name:6}: {h['trel']} (trel {h['trel_version']}, built {h['built']}, sort "
                  f"{h['sort_path']}); Python {h['version']}, NumPy {h['numpy']}, pyarrow "
                  f"{h['pyarrow']}, Polars {h['polars']}")
        keys = ("version", "numpy", "pyarrow", "polars")
        if any(hello[0][k] != hello[1][k] for k in keys):
            print("note: the two environments differ beyond trel (versions above)")
        print(f"load average at start: {load_start}", flush=True)
        for name in names:
            label = CASES[name][1]
            print(f"[{time.strftime('%H:%M:%S')}] {name} ...", file=sys.stderr, flush=True)
            outcomes.append(compare_case(name, label(sizes), workers, sizes, args.quick, core,
                                         args.settle))
    finally:
        for w in workers:
            w.close()
    elapsed = time.perf_counter() - begin
    print()
    print(render(outcomes))
    print("\nafter/before: ratio of the medians (below 1: after is faster); per round: "
          "after/before of the two calls of each round,\ntheir median and range (a pair is "
          "timed back to back, so a slow spell of the machine hits both of its calls)")
    print(f"{elapsed:.0f} s in all; load average at end: {load_average()}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"before": hello[0], "after": hello[1], "quick": args.quick,
                       "threads": args.threads, "core": core, "elapsed_s": elapsed,
                       "cases": [o.__dict__ for o in outcomes]}, f, indent=1)
        print(f"wrote {args.json}")


if __name__ == "__main__":
    main()
