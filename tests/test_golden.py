"""Results pinned to the bit: any change of the kernels that moves one bit of a
quantile or one chain is a different algorithm.

Regenerate (only when the algorithm is meant to change) with
TREL_WRITE_GOLDEN=1 python -m pytest tests/test_golden.py
"""

import json
import os
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest

import trel
from arrow_c import exported

GOLDEN = Path(__file__).parent / "golden" / "digests.json"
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


def test_digest_quantiles_are_unchanged():
    got = digest_quantiles()
    if os.environ.get("TREL_WRITE_GOLDEN"):
        GOLDEN.write_text(json.dumps(got, indent=1, sort_keys=True) + "\n")
    assert got == json.loads(GOLDEN.read_text())
