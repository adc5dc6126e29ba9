"""Results pinned to the bit: any change of the kernels that moves one bit of a
quantile or one chain is a different algorithm.

Regenerate (only when the algorithm is meant to change) with
TREL_WRITE_GOLDEN=1 python -m pytest tests/test_golden.py
"""

import hashlib
import json
import os
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest

import trel
from arrow_c import exported

GOLDEN = Path(__file__).parent / "golden" / "digests.json"
GOLDEN_CHAINS = Path(__file__).parent / "golden" / "chains.json"
FRACTIONS = [0.0, 1e-4, 0.001, 0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999, 1.0]
PARAMS = [(10, 0), (37, 1), (100, 500), (200, 5000)]
TYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
         "float16", "float32", "float64"]


def column(type_name: str, seed: int, n: int = 30_000) -> pa.Array:
    rng = np.random.default_rng(seed)
    dtype = np.dtype(type_name)
    if dtype.kind == "f":
        values = rng.standard_normal(n) * 100
        values[values == 0] = 1.0  # keep signed zeros out: their order under < is free
        return pa.array(values.astype(dtype))
    info = np.iinfo(dtype)
    return pa.array(rng.integers(info.min, info.max, size=n, dtype=dtype, endpoint=True))


def digest_quantiles() -> dict:
    out = {}
    for seed, type_name in enumerate(TYPES):
        with exported(column(type_name, seed)) as col:
            for delta, buffer_size in PARAMS:
                td = trel.TDigest(delta, buffer_size)
                td.add_arrow(*col.pair)
                out[f"{type_name}/{delta}/{buffer_size}"] = [td.quantile(q).hex() for q in FRACTIONS]
    return out


def assert_golden(path: Path, got: dict) -> None:
    if os.environ.get("TREL_WRITE_GOLDEN"):
        path.write_text(json.dumps(got, indent=1, sort_keys=True) + "\n")
    assert got == json.loads(path.read_text())


def test_digest_quantiles_are_unchanged():
    assert_golden(GOLDEN, digest_quantiles())


def event_table(seed: int, rows: int, stages: int, selectivity: float):
    rng = np.random.default_rng(seed)
    timestamps = np.cumsum(rng.integers(0, 4, size=rows, dtype=np.uint64))
    lists = [np.flatnonzero(rng.uniform(size=rows) < selectivity).astype(np.uint64)
             for _ in range(stages)]
    if seed % 2:  # unsorted lists: the forward-only cursors show
        for lst in lists:
            rng.shuffle(lst[: len(lst) // 3])
    gaps = rng.integers(0, 40, size=stages - 1).tolist()
    return gaps, timestamps, lists


def chains() -> dict:
    out = {}
    for seed, (rows, stages, selectivity) in enumerate(
            [(2000, 2, 0.1), (3000, 3, 0.1), (3000, 3, 0.5), (1500, 5, 0.3), (5000, 4, 0.05),
             (800, 3, 0.9)]):
        gaps, timestamps, lists = event_table(seed, rows, stages, selectivity)
        # The address form searches lists in any order; match refuses unsorted ones.
        columns = [pa.array(c, type=pa.uint64()) for c in [timestamps, *lists]]
        with exported(*columns) as cols:
            result = trel.CEP(gaps).do_arrow_batch([c.array for c in cols],
                                                   [c.schema for c in cols])
        if seed % 2 == 0:
            np.testing.assert_array_equal(trel.CEP(gaps).match(timestamps, lists), result)
        else:
            with pytest.raises(ValueError, match="must ascend"):
                trel.CEP(gaps).match(timestamps, lists)
        # Shape, the first chains and a digest of every byte: exact, yet small on disk.
        out[f"{seed}/{rows}/{stages}/{selectivity}"] = {
            "shape": list(result.shape),
            "first": result[:, :5].tolist(),
            "sha256": hashlib.sha256(np.ascontiguousarray(result).tobytes()).hexdigest(),
        }
    return out


def test_chains_are_unchanged():
    assert_golden(GOLDEN_CHAINS, chains())
