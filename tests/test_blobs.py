"""Blobs written by the first version of the byte format load, in this and every
later version, to the quantiles recorded when they were written (bit for bit)."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pytest

import trel

BLOBS = Path(__file__).parent / "blobs"
EXPECTED = json.loads((BLOBS / "quantiles.json").read_text())


@pytest.mark.parametrize("name", sorted(EXPECTED["blobs"]))
def test_committed_blob_loads_to_its_quantiles(name):
    entry = EXPECTED["blobs"][name]
    blob = (BLOBS / f"{name}.v1.bin").read_bytes()
    assert blob[:6] == b"TREL\x01\x00"
    cls = getattr(trel, entry["class"])
    obj = cls.from_bytes(blob)
    fractions = EXPECTED["fractions"]
    for i, want in enumerate(entry["quantiles"]):
        if cls is trel.TDigest:
            got = obj.quantiles(fractions)
        else:
            got = [obj.quantile(i, q) for q in fractions]
        assert [float(x).hex() for x in got] == want
    if cls is trel.NTDigest:
        with pytest.raises(IndexError):
            obj.quantile(len(entry["quantiles"]), 0.5)
        obj.merge(cls.from_bytes(blob))
    else:
        obj.update(np.linspace(-1.0, 1.0, 1000))
        obj.merge([cls.from_bytes(blob)])
        assert not np.isnan(obj.quantiles(fractions)).any()
