"""The byte format of TDigest and NTDigest: invisible round trips, the documented
layout read by an independent reader, blobs of the first version still read, and a
clear ValueError for every kind of corrupt blob: every changed bit and every cut of
a blob of any class is refused."""

from __future__ import annotations

import copyreg
import math
import pickle
import struct
from dataclasses import dataclass, field, replace

import numpy as np
import pyarrow as pa
import pytest

import trel
from blob_format import CHECKSUM, VERSION, as_version_1, crc32c, fields, flipped, sealed
from groups import grouped_of

LARGEST = 1.7976931348623157e308
HEADER, RECORD, CENTROID = 16, 32, 16
FRACTIONS = np.linspace(0.0, 1.0, 101)


def bits(a) -> bytes:
    return np.asarray(a, dtype=np.float64).tobytes()


# ---- an independent reader and writer of the documented layout ----------------

@dataclass
class Record:
    total: float
    min: float
    max: float
    centroids: list[tuple[float, float]]
    count: int | None = None  # None: the number of centroids


@dataclass
class Blob:
    kind: int
    delta: int
    buffer_size: int
    records: list[Record]
    magic: bytes = b"TREL"
    version: int = VERSION
    digests: int | None = None  # None: the number of records
    tail: bytes = b""

    def encode(self) -> bytes:
        out = [self.magic, struct.pack("<HHII", self.version, self.kind, self.delta,
                                       self.buffer_size)]
        if self.kind == 2:
            count = len(self.records) if self.digests is None else self.digests
            out.append(struct.pack("<Q", count))
        for r in self.records:
            count = len(r.centroids) if r.count is None else r.count
            out.append(struct.pack("<Qddd", count, r.total, r.min, r.max))
            out.extend(struct.pack("<dd", m, w) for m, w in r.centroids)
        return sealed(b"".join(out) + self.tail, self.version)


def parse(blob: bytes) -> Blob:
    data = fields(blob)
    magic, (version, kind, delta, buffer_size) = data[:4], struct.unpack_from("<HHII", data, 4)
    at = HEADER
    n = 1
    if kind == 2:
        (n,) = struct.unpack_from("<Q", data, at)
        at += 8
    records = []
    for _ in range(n):
        count, total, lo, hi = struct.unpack_from("<Qddd", data, at)
        at += RECORD
        centroids = [struct.unpack_from("<dd", data, at + CENTROID * i) for i in range(count)]
        at += CENTROID * count
        records.append(Record(total, lo, hi, centroids))
    assert at == len(data)
    return Blob(kind, delta, buffer_size, records, magic, version)


# ---- digests of every regime ------------------------------------------------------

def normal(n: int, seed: int = 1) -> np.ndarray:
    return np.random.default_rng(seed).normal(size=n)


def fed(delta: int, buffer_size: int, values) -> trel.TDigest:
    d = trel.TDigest(delta, buffer_size)
    d.update(np.asarray(values, dtype=np.float64))
    return d


def merged() -> trel.TDigest:
    d = fed(50, 64, normal(3000, 2))
    d.merge([fed(50, 64, normal(2000, 3) + 5), fed(80, 100, normal(500, 4) * 10)])
    return d


REGIMES = {
    "empty": lambda: trel.TDigest(100, 500),
    "one-value": lambda: fed(100, 500, [2.5]),
    "buffered-only": lambda: fed(100, 500, normal(300)),
    "after-passes": lambda: fed(100, 500, normal(100_000)),
    "ties": lambda: fed(20, 16, np.repeat([1.0, 2.0, 3.0], 200)),
    "infinities": lambda: fed(30, 8, [-math.inf, 1.0, 2.0, math.inf, 3.0, math.inf] * 10),
    "buffer-0": lambda: fed(100, 0, normal(50)),
    "delta-below-10": lambda: fed(3, 32, normal(1000)),
    "merged": merged,
}


@pytest.fixture(params=list(REGIMES), ids=list(REGIMES))
def pair(request):
    """A digest and its copy through the bytes, the original after to_bytes."""
    original = REGIMES[request.param]()
    return original, trel.TDigest.from_bytes(original.to_bytes())


LATER = {
    "quantiles": lambda d: d.quantiles(FRACTIONS),
    "add-each": lambda d: [d.add(x) for x in normal(777, 9)] and d.quantiles(FRACTIONS),
    "update": lambda d: d.update(normal(5000, 10) * 3) or d.quantiles(FRACTIONS),
    "merge-other": lambda d: d.merge(fed(100, 500, normal(4000, 11))) or d.quantiles(FRACTIONS),
    "merged-into-other": lambda d: merged_into(d).quantiles(FRACTIONS),
    "self-merge": lambda d: d.merge([d, d]) or d.quantiles(FRACTIONS),
}


def merged_into(d):
    other = fed(100, 500, normal(4000, 12))
    other.merge(d)
    return other


@pytest.mark.parametrize("later", list(LATER), ids=list(LATER))
def test_round_trip_gives_the_same_bits_for_every_later_call(pair, later):
    original, loaded = pair
    assert bits(LATER[later](loaded)) == bits(LATER[later](original))
    assert loaded.to_bytes() == original.to_bytes()


def test_loaded_bytes_write_the_same_bytes(pair):
    original, loaded = pair
    assert loaded.to_bytes() == original.to_bytes()


def test_to_bytes_is_one_compression_pass_and_nothing_else():
    values = normal(1234)
    written, queried = fed(100, 500, values), fed(100, 500, values)
    written.to_bytes()
    queried.quantile(0.5)  # every query runs the same pass
    for d in (written, queried):
        d.update(normal(321, 5))
    assert written.to_bytes() == queried.to_bytes()


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview,
                                  lambda b: np.frombuffer(b, dtype=np.uint8),
                                  lambda b: memoryview(b"xyz" + b + b"abc")[3:-3]],
                         ids=["bytes", "bytearray", "memoryview", "numpy-uint8", "view-slice"])
def test_from_bytes_takes_any_bytes_like_object(wrap):
    d = fed(100, 500, normal(10_000))
    blob = d.to_bytes()
    assert trel.TDigest.from_bytes(wrap(blob)).to_bytes() == blob
    nt = trel.NTDigest(2, 50, 100)
    nt.update([normal(1000), normal(500)])
    array_blob = nt.to_bytes()
    assert trel.NTDigest.from_bytes(wrap(array_blob)).to_bytes() == array_blob


@pytest.mark.parametrize("cls", [trel.TDigest, trel.NTDigest], ids=["TDigest", "NTDigest"])
@pytest.mark.parametrize("data", ["TREL", 3, None, [1, 2], np.zeros((4, 4), np.uint8)[:, 1]],
                         ids=["str", "int", "None", "list", "strided-array"])
def test_non_bytes_is_a_type_error(cls, data):
    with pytest.raises(TypeError, match="bytes-like"):
        cls.from_bytes(data)


# ---- the layout -------------------------------------------------------------------------

def test_layout_of_a_digest():
    values = normal(1_000_000)
    d = fed(100, 500, values)
    blob = d.to_bytes()
    b = parse(blob)
    (r,) = b.records
    assert (b.magic, b.version, b.kind, b.delta, b.buffer_size) == (b"TREL", 2, 1, 100, 500)
    assert len(blob) == HEADER + RECORD + CENTROID * len(r.centroids) + CHECKSUM < 2048
    assert blob[-CHECKSUM:] == struct.pack("<I", crc32c(blob[:-CHECKSUM]))
    assert r.total == 1_000_000 == math.fsum(w for _, w in r.centroids)
    assert (r.min, r.max) == (values.min(), values.max())
    means = [m for m, _ in r.centroids]
    assert means == sorted(means) and r.min <= means[0] and means[-1] <= r.max
    assert d.quantile(0.0) == r.min and d.quantile(1.0) == r.max


@pytest.mark.parametrize("make, delta, buffer_size", [
    (lambda: trel.TDigest(3, 0), 10, 1),       # the stored delta; a buffer of 0 acts as 1
    (lambda: fed(3, 0, [1.0, 2.0]), 10, 1),
    (lambda: trel.TDigest(100, 7), 100, 7),
], ids=["delta-and-buffer-as-stored", "after-adds", "as-given"])
def test_parameters_are_those_the_digest_behaves_by(make, delta, buffer_size):
    b = parse(make().to_bytes())
    assert (b.delta, b.buffer_size) == (delta, buffer_size)


def test_empty_digest_is_a_header_and_a_record_with_reset_extremes():
    blob = trel.TDigest(100, 500).to_bytes()
    assert len(blob) == HEADER + RECORD + CHECKSUM
    assert parse(blob).records == [Record(0.0, LARGEST, -LARGEST, [])]


def test_layout_of_a_digest_array():
    nt = trel.NTDigest(3, 60, 90)
    nt.update([normal(5000), np.array([]), normal(100) + 1])
    blob = nt.to_bytes()
    b = parse(blob)
    assert (b.kind, b.delta, b.buffer_size, len(b.records)) == (2, 60, 90, 3)
    assert len(blob) == HEADER + 8 + sum(RECORD + CENTROID * len(r.centroids)
                                         for r in b.records) + CHECKSUM
    for i, r in enumerate(b.records):
        single = trel.TDigest(60, 90)
        single.update([normal(5000), np.array([]), normal(100) + 1][i])
        assert parse(single.to_bytes()).records == [r]


def test_array_of_no_digests_round_trips():
    blob = trel.NTDigest(0, 100, 500).to_bytes()
    assert len(blob) == HEADER + 8 + CHECKSUM
    loaded = trel.NTDigest.from_bytes(blob)
    assert loaded.to_bytes() == blob
    with pytest.raises(IndexError):
        loaded.quantile(0, 0.5)


# ---- corrupt and hostile blobs ----------------------------------------------------------

def valid() -> Blob:
    return parse(fed(20, 50, normal(2000)).to_bytes())


def with_record(**changes):
    def edit(b: Blob) -> Blob:
        b.records[0] = replace(b.records[0], **changes)
        return b
    return edit


def with_centroid(i, mean=None, weight=None, keep_total=False):
    def edit(b: Blob) -> Blob:
        r = b.records[0]
        m, w = r.centroids[i]
        r.centroids[i] = (m if mean is None else mean, w if weight is None else weight)
        if keep_total:
            r.total = sum(w for _, w in r.centroids)
        return b
    return edit


def swap_first_means(b: Blob) -> Blob:
    c = b.records[0].centroids
    (m0, w0), (m1, w1) = c[0], c[1]
    c[0], c[1] = (m1, w0), (m0, w1)
    return b


def emptied(**changes):
    def edit(b: Blob) -> Blob:
        b.records[0] = Record(0.0, LARGEST, -LARGEST, [])
        b.records[0] = replace(b.records[0], **changes)
        return b
    return edit


CORRUPT = {
    "wrong-magic": (lambda b: replace(b, magic=b"TRDL"), "wrong magic"),
    "unknown-version": (lambda b: replace(b, version=3), "unknown format version 3"),
    "version-0": (lambda b: replace(b, version=0), "unknown format version 0"),
    "unknown-kind": (lambda b: replace(b, kind=9), "unknown kind 9"),
    "array-kind": (lambda b: replace(b, kind=2, digests=1), "bytes of an NTDigest"),
    "delta-9": (lambda b: replace(b, delta=9), "delta 9 is out of range"),
    "buffer-0": (lambda b: replace(b, buffer_size=0), "buffer size 0 is out of range"),
    "buffer-huge": (lambda b: replace(b, buffer_size=2**26 + 1), "buffer size 67108865"),
    "count-too-large": (with_record(count=10**6), "disagrees with the length"),
    "count-hostile": (with_record(count=2**64 - 1), "disagrees with the length"),
    # The centroids read no longer add up to the total; the last one is left over.
    "count-too-small": (lambda b: with_record(count=len(b.records[0].centroids) - 1)(b),
                        "is not the sum of the centroid weights"),
    "trailing-byte": (lambda b: replace(b, tail=b"\0"), "1 bytes follow the end"),
    "nan-mean": (with_centroid(3, mean=math.nan), "centroid 3 has a NaN mean"),
    "zero-weight": (with_centroid(2, weight=0.0, keep_total=True), "centroid 2 has weight 0"),
    "negative-weight": (with_centroid(2, weight=-1.0, keep_total=True), "centroid 2 has weight -1"),
    "infinite-weight": (with_centroid(2, weight=math.inf, keep_total=True), "has weight inf"),
    "nan-weight": (with_centroid(2, weight=math.nan), "has weight nan"),
    # Fractional weights (of weighted updates) load; their total must still agree.
    "fractional-weight-off-total": (with_centroid(2, weight=2.5), "is not the sum"),
    "small-weight-off-total": (with_centroid(0, weight=0.5), "is not the sum"),
    "out-of-order": (swap_first_means, "centroid 1 is out of order"),
    "total-not-sum": (with_record(total=1999.0), "is not the sum of the centroid weights"),
    "total-infinite": (with_record(total=math.inf), "is not the sum"),
    "min-above-means": (with_record(min=1e9), "do not bound the means"),
    "max-below-means": (with_record(max=-1e9), "do not bound the means"),
    "nan-extreme": (with_record(max=math.nan), "do not bound the means"),
    "empty-with-extremes": (emptied(min=0.0, max=1.0), "an empty digest has no extremes"),
    "empty-with-total": (emptied(total=1.0), "is not the sum"),
}


@pytest.mark.parametrize("name", list(CORRUPT), ids=list(CORRUPT))
def test_corrupt_digest_is_a_value_error_saying_what_is_wrong(name):
    edit, message = CORRUPT[name]
    blob = edit(valid()).encode()
    with pytest.raises(ValueError, match="digest bytes: ") as info:
        trel.TDigest.from_bytes(blob)
    assert message in str(info.value)


@pytest.mark.parametrize("version", [1, 2], ids=["version-1", "version-2"])
def test_every_truncation_is_a_value_error(version):
    blob = Blob(1, 20, 50, parse(fed(20, 50, normal(300)).to_bytes()).records,
                version=version).encode()
    for n in range(len(blob)):
        with pytest.raises(ValueError, match="^digest bytes: (truncated|checksum mismatch|"
                                             "the count of .* disagrees with the length)"):
            trel.TDigest.from_bytes(blob[:n])


def array_blob() -> Blob:
    nt = trel.NTDigest(3, 20, 50)
    nt.update([normal(100), normal(2000), normal(50)])
    return parse(nt.to_bytes())


def corrupt_second(b: Blob) -> Blob:
    b.records[1].centroids[4] = (math.nan, b.records[1].centroids[4][1])
    return b


ARRAY_CORRUPT = {
    "digest-kind": (lambda b: replace(b, kind=1), "bytes of a TDigest"),
    "count-hostile": (lambda b: replace(b, digests=2**64 - 1), "digests disagrees with the length"),
    "count-too-small": (lambda b: replace(b, digests=2), "bytes follow the end of an NTDigest"),
    "count-too-large": (lambda b: replace(b, digests=4), "digest 3: truncated"),
    "second-digest": (corrupt_second, "digest 1: centroid 4 has a NaN mean"),
}


@pytest.mark.parametrize("name", list(ARRAY_CORRUPT), ids=list(ARRAY_CORRUPT))
def test_corrupt_array_is_a_value_error_saying_what_is_wrong(name):
    edit, message = ARRAY_CORRUPT[name]
    with pytest.raises(ValueError) as info:
        trel.NTDigest.from_bytes(edit(array_blob()).encode())
    assert str(info.value).startswith("digest bytes: ") and message in str(info.value)


def test_array_that_would_not_fit_in_memory_is_refused():
    # Small blobs, but each digest reserves its largest buffer when loaded.
    b = replace(array_blob(), buffer_size=2**26)
    b.records = [Record(0.0, LARGEST, -LARGEST, [])] * 200_000
    with pytest.raises(ValueError, match="^digest bytes: an NTDigest of 200000 digests would "
                                         "need more memory than this machine has"):
        trel.NTDigest.from_bytes(b.encode())


def test_digest_with_a_buffer_beyond_the_format_is_refused_on_writing():
    d = trel.TDigest(100, 2**26 + 1)
    with pytest.raises(ValueError, match="buffer size 67108865 is out of range"):
        d.to_bytes()


@dataclass
class Extremes:
    """Loadable blobs at the limits of what the checks let through."""
    name: str
    record: Record
    extra: dict = field(default_factory=dict)


LIMITS = [
    Extremes("equal-means", Record(6.0, 1.0, 1.0, [(1.0, 2.0), (1.0, 4.0)])),
    Extremes("infinite-means", Record(3.0, -math.inf, math.inf,
                                      [(-math.inf, 1.0), (0.0, 1.0), (math.inf, 1.0)])),
    Extremes("huge-delta", Record(1.0, 2.0, 2.0, [(2.0, 1.0)]), {"delta": 2**32 - 1}),
]


@pytest.mark.parametrize("case", LIMITS, ids=[c.name for c in LIMITS])
def test_blobs_at_the_limits_load_and_work(case):
    blob = Blob(1, case.extra.get("delta", 10), 4, [case.record]).encode()
    d = trel.TDigest.from_bytes(blob)
    assert d.to_bytes() == blob
    estimates = d.quantiles(FRACTIONS)
    assert estimates[0] == case.record.min and estimates[-1] == case.record.max
    d.update(normal(100))
    d.merge([d, trel.TDigest.from_bytes(blob)])
    d.quantiles(FRACTIONS)


# ---- the checksum: every changed bit and every cut refused; first-version blobs read -----

def tiny_array() -> trel.NTDigest:
    nt = trel.NTDigest(3, 20, 8)
    nt.update([np.array([2.0, 1.0]), np.array([]), np.array([-math.inf, 5.0, 5.0])])
    return nt


def tiny_grouped() -> trel.GroupedTDigest:
    g = trel.GroupedTDigest(20, 8)
    g.update(pa.array(["a", None, "bc", "a", "bc"]), np.array([1.0, 2.0, 3.0, 4.0, 0.5]))
    return g


SMALL = {  # id -> (class, a small object of it)
    "tdigest": (trel.TDigest, lambda: fed(20, 8, [3.0, 1.0, 2.0, 2.0, -math.inf])),
    "tdigest-empty": (trel.TDigest, lambda: trel.TDigest(20, 8)),
    "ntdigest": (trel.NTDigest, tiny_array),
    "ntdigest-of-none": (trel.NTDigest, lambda: trel.NTDigest(0, 20, 8)),
    "grouped": (trel.GroupedTDigest, tiny_grouped),
    "grouped-integer-keys": (trel.GroupedTDigest, lambda: grouped_of("int-every-width", sizes=(4,))[0]),
    "grouped-empty": (trel.GroupedTDigest, lambda: trel.GroupedTDigest(20, 8)),
}


def refused(load, data: bytes) -> bool:
    """True for a refusal of the bytes as such; False for bytes that loaded."""
    try:
        load(data)
    except ValueError as e:
        assert str(e).startswith("digest bytes: "), str(e)
        return True
    return False


@pytest.mark.parametrize("name", SMALL, ids=list(SMALL))
def test_every_changed_bit_and_every_cut_of_a_blob_is_refused(name):
    cls, make = SMALL[name]
    blob = make().to_bytes()
    assert cls.from_bytes(blob).to_bytes() == blob
    assert [n for n in range(len(blob)) if not refused(cls.from_bytes, blob[:n])] == []
    loaded = [bit for bit in range(8 * len(blob)) if not refused(cls.from_bytes, flipped(blob, bit))]
    assert loaded == []


def test_a_wrong_checksum_is_refused_as_such():
    blob = fed(20, 8, normal(100)).to_bytes()
    with pytest.raises(ValueError, match=f"^digest bytes: checksum mismatch: the {len(blob)} bytes "
                                         "were changed or cut short"):
        trel.TDigest.from_bytes(flipped(blob, 8 * (len(blob) - 1)))
    # A blob too short to hold its checksum is a truncation.
    with pytest.raises(ValueError, match="^digest bytes: truncated"):
        trel.TDigest.from_bytes(blob[:18])


class FirstVersionPickle:
    """Pickles as trel pickled a digest when to_bytes wrote the first version."""

    def __init__(self, cls, blob: bytes) -> None:
        self.cls, self.blob = cls, blob

    @property
    def __class__(self):  # what pickle checks __newobj__'s class against
        return self.cls

    def __reduce__(self):
        return copyreg.__newobj__, (self.cls,), self.blob


@pytest.mark.parametrize("name", ["tdigest", "tdigest-empty", "ntdigest", "grouped"])
@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_first_version_blobs_and_pickles_load_as_the_same_digest(name, protocol):
    cls, make = SMALL[name]
    obj = make()
    blob = obj.to_bytes()
    old = as_version_1(blob)
    assert old[4:6] == b"\x01\x00" and len(old) == len(blob) - CHECKSUM
    assert cls.from_bytes(old).to_bytes() == blob  # written again in the current version
    assert pickle.dumps(FirstVersionPickle(cls, blob), protocol) == pickle.dumps(obj, protocol)
    assert pickle.loads(pickle.dumps(FirstVersionPickle(cls, old), protocol)).to_bytes() == blob
