"""Blobs written by the first version of the byte format load, in this and every
later version, to the quantiles recorded when they were written (bit for bit). Blob
columns carry the checksum too, and both of its paths write the same bytes."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest

import paths
import trel
from blob_format import as_version_1, fields, flipped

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


# ---- blob columns carry the checksum; the checksum's two paths write the same bytes ------

def small_parts():
    """Three small TDigests and two small grouped partials."""
    digests = []
    for seed in range(3):
        d = trel.TDigest(20, 8)
        d.update(np.random.default_rng(seed).normal(size=6))
        digests.append(d)
    grouped = []
    for keys in (["a", "b", "a"], ["b", None]):
        g = trel.GroupedTDigest(20, 8)
        g.update(pa.array(keys), np.arange(float(len(keys))))
        grouped.append(g)
    return digests, grouped


COLUMN_LOADS = {  # id -> (the row that is damaged, the column of three rows loaded)
    "TDigest.from_blobs": (lambda d, g: d[1], lambda d, g, row: trel.TDigest.from_blobs(
        pa.array([d[0].to_bytes(), row, d[2].to_bytes()], pa.large_binary()))),
    "GroupedTDigest.from_blobs": (lambda d, g: g[1], lambda d, g, row: trel.GroupedTDigest.from_blobs(
        [g[0].to_bytes(), row, None])),
    "GroupedTDigest.from_key_blobs": (lambda d, g: d[1], lambda d, g, row: trel.GroupedTDigest.from_key_blobs(
        pa.array(["a", "b", "a"]), [d[0].to_bytes(), row, d[2].to_bytes()])),
}


@pytest.mark.parametrize("how", COLUMN_LOADS, ids=list(COLUMN_LOADS))
def test_every_changed_bit_and_cut_of_a_row_is_refused_by_row(how):
    digests, grouped = small_parts()
    row_of, load = COLUMN_LOADS[how]
    row = row_of(digests, grouped).to_bytes()
    # Rows of the first version load as they did, beside rows of this one.
    assert load(digests, grouped, as_version_1(row)).to_bytes() == load(digests, grouped, row).to_bytes()
    loaded = []
    for bad in [row[:n] for n in range(len(row))] + [flipped(row, b) for b in range(8 * len(row))]:
        try:
            load(digests, grouped, bad)
            loaded.append(bad)
        except ValueError as e:
            assert str(e).startswith("blob at row 1: digest bytes: "), str(e)
    assert loaded == []


def test_to_blobs_rows_are_sealed_blobs():
    nt = trel.NTDigest(2, 20, 8)
    nt.update([np.array([1.0, 2.0]), np.array([])])
    _, grouped = small_parts()
    for column in (nt.to_blobs(), grouped[0].to_blobs()):
        for row in pa.array(column).to_pylist():
            assert row[4:6] == b"\x02\x00" and fields(row) == row[:-4]


WRITE = """
import hashlib, numpy as np, pyarrow as pa
nt = trel.NTDigest(3, 50, 64)
nt.update([np.random.default_rng(i).normal(size=1000 * i) for i in range(3)])
g = trel.GroupedTDigest(50, 64)
g.update(pa.array(["a", "b", None] * 300), np.arange(900.0))
blobs = [nt.to_bytes(), g.to_bytes()] + pa.array(nt.to_blobs()).to_pylist()
for b in blobs:  # read back by the same path
    trel.NTDigest.from_bytes(b) if b[6] == 2 else trel.GroupedTDigest.from_bytes(b) if b[6] == 3 \\
        else trel.TDigest.from_bytes(b)
print(trel._checksum_path(), hashlib.sha256(b"".join(blobs)).hexdigest())
"""


def run_with(crc: str | None, code: str):
    return paths.run_with("TREL_CRC", crc, code)


def test_both_checksum_paths_write_and_read_the_same_blobs():
    tables = run_with("tables", WRITE)
    assert tables.returncode == 0 and tables.stderr == "", tables.stderr
    assert tables.stdout.split()[0] == "tables"
    best = run_with(None, WRITE)
    assert best.stdout.split()[1] == tables.stdout.split()[1]
    if best.stdout.split()[0] != "sse4.2":
        pytest.skip("this processor has no SSE4.2: only the tables ran")
    asked = run_with("sse4.2", WRITE)
    assert asked.stdout == best.stdout and asked.stderr == ""


def test_an_unknown_checksum_path_falls_back_with_a_warning():
    got = run_with("sse9", "print(trel._checksum_path())")
    assert got.returncode == 0 and got.stdout.strip() in ("sse4.2", "tables")
    assert "TREL_CRC=sse9 is not one of tables, sse4.2, auto" in got.stderr
