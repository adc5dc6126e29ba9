"""Writes the committed blobs of format version 1 and the quantiles they load to.

Run once, by the version that introduced the format; the blobs must never be
rewritten: later versions prove by test_blobs.py that they still read them.
"""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np

import trel

HERE = Path(__file__).parent
FRACTIONS = [0.0, 0.001, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999, 1.0]


def blobs():
    rng = np.random.default_rng(20261218)
    lognormal = trel.TDigest(100, 500)
    lognormal.update(rng.lognormal(size=100_000))
    yield "tdigest-lognormal", lognormal
    yield "tdigest-empty", trel.TDigest(100, 500)
    special = trel.TDigest(20, 8)
    special.update(np.array([-math.inf, -0.0, 0.0, 1.0, 1.0, 2.5, math.inf] * 9))
    yield "tdigest-infinities", special
    table = trel.NTDigest(3, 50, 100)
    table.update([rng.normal(size=20_000), rng.exponential(size=5), np.array([])])
    yield "ntdigest-three-columns", table


def estimates(obj) -> list[list[str]]:
    """Quantiles as hexadecimal floats, one list per digest: exact to the bit."""
    if isinstance(obj, trel.TDigest):
        return [[float(x).hex() for x in obj.quantiles(FRACTIONS)]]
    rows = []
    i = 0
    while True:
        try:
            rows.append([float(obj.quantile(i, q)).hex() for q in FRACTIONS])
        except IndexError:
            return rows
        i += 1


def main() -> None:
    expected = {"fractions": FRACTIONS, "blobs": {}}
    for name, obj in blobs():
        (HERE / f"{name}.v1.bin").write_bytes(obj.to_bytes())
        expected["blobs"][name] = {"class": type(obj).__name__, "quantiles": estimates(obj)}
    (HERE / "quantiles.json").write_text(json.dumps(expected, indent=1) + "\n")


if __name__ == "__main__":
    main()
