"""The byte format of GroupedTDigest: invisible round trips through bytes, pickle and
copy; the documented layout read by an independent reader; results pinned to the
bit; and hostile blobs (hand-made and fuzzed) refused with a ValueError, or loaded
as a digest on which every method works."""

from __future__ import annotations

import copy
import hashlib
import pickle
import struct
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import trel
from blob_format import as_version_1, fields, sealed
from groups import BUFFER, DELTA, FRACTIONS, KINDS, canonical, grouped_of
from test_golden import assert_golden

GOLDEN = Path(__file__).parent / "golden" / "grouped.json"


def _merged():
    g = grouped_of("timestamp-ns-zoned")[0]
    g.merge([grouped_of("timestamp-ns-zoned", seed=1)[0], g])
    return g


REGIMES = {  # name -> a new grouped digest
    "empty": lambda: trel.GroupedTDigest(DELTA, BUFFER),
    **{kind: lambda kind=kind: grouped_of(kind)[0] for kind in KINDS},
    "weighted": lambda: grouped_of("string-layouts", weighted=True)[0],
    "merged": _merged,
}


def later_calls(g) -> bytes:
    """Keys of the digest's own kind (its keys() column) with new values, then the bytes."""
    if len(g):
        g.update(g.keys(), np.linspace(-5.0, 5.0, len(g)))
        g.update(pa.array(g.keys()).take(np.arange(len(g)) % 3), np.arange(float(len(g))))
    return g.to_bytes()


@pytest.mark.parametrize("name", REGIMES, ids=list(REGIMES))
def test_bytes_pickle_and_copies_give_the_same_digest_for_every_later_call(name):
    g = REGIMES[name]()
    blob = g.to_bytes()
    copies = [trel.GroupedTDigest.from_bytes(blob), trel.GroupedTDigest.from_bytes(bytearray(blob)),
              copy.copy(g), copy.deepcopy(g)]
    copies += [pickle.loads(pickle.dumps(g, protocol)) for protocol in range(6)]
    for c in copies:
        assert c.to_bytes() == blob and repr(c) == repr(g)
        assert canonical(c.keys()) == canonical(g.keys())
    expected = later_calls(g)
    for c in copies:  # each copy is independent of the original and of the others
        assert later_calls(c) == expected


def test_repr_shows_parameters_keys_and_weight_without_a_pass():
    g = trel.GroupedTDigest(3, 0)  # used as delta 10 and a buffer of one value
    assert repr(g) == "GroupedTDigest(delta=10, buffer_size=1, keys=0, count=0)"
    g = trel.GroupedTDigest(DELTA, BUFFER)
    g.update(pa.array(["a", None, "a"]), np.array([1.0, 2.0, 3.0]), np.array([0.5, 1.0, 1.0]))
    assert repr(g) == "GroupedTDigest(delta=30, buffer_size=16, keys=2, count=2.5)"
    assert repr(g.digest("a")) == "TDigest(delta=30, buffer_size=16, count=1.5, centroids=0)"


# ---- the documented layout, read independently -----------------------------------------

def layout(blob: bytes) -> dict:
    """Reads a GroupedDigest blob field by field as docs/format.md lays it out."""
    blob = fields(blob)
    magic, version, kind, delta, buffer_size = struct.unpack_from("<4sHHII", blob)
    key_kind, unit, zone_size = struct.unpack_from("<BBH", blob, 16)
    zone = blob[20:20 + zone_size]
    count, null = struct.unpack_from("<QQ", blob, 20 + zone_size)
    at, keys = 36 + zone_size, []
    for c in range(count):
        (word,) = struct.unpack_from("<Q", blob, at)
        key_at, at = at, at + 8
        if key_kind in (7, 8) and c != null:
            word, at = blob[at:at + word], at + word
        (centroids,) = struct.unpack_from("<Q", blob, at)
        keys.append((key_at, None if c == null else word, at))
        at += 32 + 16 * centroids
    assert at == len(blob)
    return dict(head=(magic, version, kind, delta, buffer_size), kind=key_kind, unit=unit,
                zone=zone, null=null, keys=keys)


LAYOUTS = {  # regime -> key kind, unit, zone
    "empty": (0, 0, b""), "int-every-width": (1, 0, b""), "uint64-high": (2, 0, b""),
    "bool": (3, 0, b""), "date32": (4, 0, b""), "date64": (5, 0, b""),
    "timestamp-ns-zoned": (6, ord("n"), b"America/New_York"), "string-layouts": (7, 0, b""),
    "binary-layouts": (8, 0, b""),
}


@pytest.mark.parametrize("name", LAYOUTS, ids=list(LAYOUTS))
def test_layout_read_by_an_independent_reader(name):
    g = REGIMES[name]()
    got = layout(g.to_bytes())
    assert got["head"] == (b"TREL", 2, 3, DELTA, BUFFER)
    assert (got["kind"], got["unit"], got["zone"]) == LAYOUTS[name]
    keys = canonical(g.keys())
    words = [w for _, w, _ in got["keys"]]
    if got["kind"] == 7:  # UTF-8
        words = [None if w is None else w.decode() for w in words]
    if got["kind"] in (1, 4, 5, 6):  # two's complement
        words = [None if w is None else w - (w >> 63 << 64) for w in words]
    assert words == keys
    assert got["null"] == (keys.index(None) if None in keys else 2**64 - 1)


# ---- results pinned to the bit ---------------------------------------------------------

def pinned() -> dict:
    """Its own data, apart from the generators of groups.py: skewed keys, two calls."""
    rng = np.random.default_rng(2024)
    n = 20_000
    codes = rng.zipf(1.5, size=n) % 500
    values, weights = rng.lognormal(size=n), rng.uniform(0, 4, size=n)
    strings = pa.array([f"user-{c}" for c in codes], mask=codes == 7)
    columns = {
        "int16": pa.array(codes.astype(np.int16) - 250),
        "strings": strings,
        "dictionaries": pa.chunked_array([strings[:n // 2].dictionary_encode(),
                                          strings[n // 2:].dictionary_encode()]),
        "timestamp-us-utc": pa.array(codes * 1_000_000, pa.timestamp("us", "UTC")),
    }
    out = {}
    for name, keys in columns.items():
        for weighted in (False, True):
            g = trel.GroupedTDigest(100, 64)
            for part in (slice(0, n // 4), slice(n // 4, n)):
                g.update(keys[part], values[part], weights[part] if weighted else None)
            out[f"{name}/{'weighted' if weighted else 'unweighted'}"] = {
                "keys": len(g),
                "first-quantiles": [float(x).hex() for x in g.quantiles(FRACTIONS)[:3].ravel()],
                # Of the fields, as the first version wrote them: the checksum follows.
                "sha256": hashlib.sha256(as_version_1(g.to_bytes())).hexdigest(),
            }
    return out


def test_grouped_results_are_unchanged():
    assert_golden(GOLDEN, pinned())


# ---- hostile bytes -----------------------------------------------------------------------

U64 = struct.Struct("<Q").pack


def patched(name: str, at, value, width: int | None = None) -> bytes:
    """The blob of regime `name` with `width` bytes (len(value) by default) at `at`
    replaced by `value`, sealed again; `at` and `value` may be functions of the blob's
    layout."""
    blob = REGIMES[name]().to_bytes()
    lay = layout(blob)
    data = bytearray(fields(blob))
    at = at(lay) if callable(at) else at
    value = value(lay) if callable(value) else value
    data[at:at + (len(value) if width is None else width)] = value
    return sealed(bytes(data))


def _key(skip: int = 0, offset: int = 0, nonempty: bool = False):
    """Where the `skip`-th key that is not the null key (nor empty) is, plus `offset`."""
    def at(lay):
        found = [k for k in lay["keys"] if k[1] is not None and (k[1] or not nonempty)]
        return found[skip][0] + offset
    return at


def _null_key(lay):
    return lay["keys"][lay["null"]][0]


def _first_word(lay):
    return U64(next(w for _, w, _ in lay["keys"] if w is not None))


# Built once, at import: REGIMES makes new digests for every other test.
HOSTILE = {  # id -> (blob, what the message says)
    "tdigest-blob": (trel.TDigest(DELTA, BUFFER).to_bytes(), "bytes of a TDigest"),
    "ntdigest-blob": (trel.NTDigest(2, DELTA, BUFFER).to_bytes(), "bytes of an NTDigest"),
    "unknown-key-kind": (patched("string-layouts", 16, b"\x09"), "unknown key kind 9"),
    "unit-on-integers": (patched("int-every-width", 17, b"m"), "unit"),
    "timestamps-without-unit": (patched("timestamp-ns-zoned", 17, b"\x00"), "unit"),
    "zone-on-integers": (patched("int-every-width", 18, b"\x03\x00UTC", width=2), "zone"),
    "unprintable-zone": (patched("timestamp-ns-zoned", 20, b"\x07"), "printable"),
    "keys-without-a-kind": (patched("int-every-width", 16, b"\x00"), "kind"),
    "null-key-beyond-the-keys": (patched("bool", 28, U64(3)), "do not fit"),
    "null-key-with-a-value": (patched("string-layouts", _null_key, U64(1)), "null key has a value"),
    "boolean-key-2": (patched("bool", _key(), U64(2)), "boolean key"),
    "key-twice": (patched("int-every-width", _key(1), _first_word), "twice"),
    "key-length-beyond-the-bytes": (patched("string-layouts", _key(), U64(2**40)), "truncated"),
    "key-count-beyond-the-bytes": (patched("binary-layouts", 20, U64(2**60)), "count"),
    "trailing-byte": (sealed(fields(REGIMES["bool"]().to_bytes()) + b"\x00"), "1 bytes follow the end"),
    "string-key-not-utf8": (patched("string-layouts", _key(offset=8, nonempty=True), b"\xff"),
                            "UTF-8"),
    "date32-key-beyond-32-bits": (patched("date32", _key(), U64(2**32 + 1)), "date32"),
}


@pytest.mark.parametrize("blob, message", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_blob_is_refused(blob, message):
    with pytest.raises(ValueError, match=message) as info:
        trel.GroupedTDigest.from_bytes(blob)
    assert str(info.value).startswith("digest bytes: ")


@pytest.mark.parametrize("name", ["string-layouts", "timestamp-ns-zoned", "merged"])
def test_every_truncation_is_refused(name):
    blob = REGIMES[name]().to_bytes()
    for end in range(len(blob)):
        with pytest.raises(ValueError, match="^digest bytes: "):
            trel.GroupedTDigest.from_bytes(blob[:end])


FUZZ = settings(deadline=None, derandomize=True, database=None, print_blob=False,
                max_examples=2000, suppress_health_check=[HealthCheck.too_slow])
SEEDS = [grouped_of(kind, sizes=(60,))[0].to_bytes() for kind in
         ("string-layouts", "binary-layouts", "int-every-width", "bool", "date32",
          "timestamp-ns-zoned")] + [trel.GroupedTDigest(DELTA, BUFFER).to_bytes()]


@st.composite
def damaged(draw):
    # Mostly the fields under a new checksum: the checks behind the checksum meet them.
    seal = draw(st.integers(0, 3)) > 0
    blob = draw(st.sampled_from(SEEDS))
    data = bytearray(fields(blob) if seal else blob)
    how = draw(st.sampled_from(["truncate", "bytes", "words", "splice"]))
    if how == "truncate":
        data = data[:draw(st.integers(0, len(data) - 1))]
    elif how == "bytes":
        for _ in range(draw(st.integers(1, 4))):
            data[draw(st.integers(0, len(data) - 1))] = draw(st.integers(0, 255))
    elif how == "words":  # a whole field replaced by a telling value: a count, a key, a double
        value = draw(st.sampled_from([0, 1, 2, 2**31, 2**32, 2**63, 2**64 - 1]
                                     + [struct.unpack("<Q", struct.pack("<d", x))[0]
                                        for x in (np.nan, np.inf, -1.0, 0.5)]))
        at = 4 * draw(st.integers(4, len(data) // 4 - 2))
        data[at:at + 8] = U64(value)
    else:
        start = draw(st.integers(0, len(data)))
        data[start:start] = draw(st.binary(min_size=1, max_size=24))
    event(how + (" sealed" if seal else ""))
    return sealed(bytes(data)) if seal and len(data) >= 6 else bytes(data)


def exercise(g) -> None:
    keys = canonical(g.keys())
    assert len(keys) == len(set(keys)) == len(g)
    for key in keys:
        assert g.digest(key).count() == g.count()[keys.index(key)]
    assert g.quantiles(FRACTIONS).shape == (len(g), len(FRACTIONS))
    g.min(), g.max(), g.mean()
    assert pa.table(g.table([0.5])).num_rows == len(g)
    assert trel.GroupedTDigest.from_bytes(g.to_bytes()).to_bytes() == g.to_bytes()
    g.merge([trel.GroupedTDigest.from_bytes(g.to_bytes()), g])
    later_calls(g)


@FUZZ
@given(damaged())
def test_damaged_blob_is_a_value_error_or_a_working_digest(blob):
    try:
        g = trel.GroupedTDigest.from_bytes(blob)
    except ValueError as e:
        assert str(e).startswith("digest bytes: ")
        event("refused")
        return
    event("loaded")
    exercise(g)
