"""Mutated and truncated blobs into from_bytes (hypothesis): every outcome is a
ValueError, or a digest on which every method works and whose bytes load again.
Most mutations are sealed by a new checksum, so that the checks behind it meet them."""

from __future__ import annotations

import math

import numpy as np
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import trel
from blob_format import fields, sealed

FUZZ = settings(deadline=None, derandomize=True, database=None, print_blob=False,
                max_examples=2000, suppress_health_check=[HealthCheck.too_slow])
FRACTIONS = np.linspace(0.0, 1.0, 21)


def fed(delta, buffer_size, values):
    d = trel.TDigest(delta, buffer_size)
    d.update(np.asarray(values, dtype=np.float64))
    return d


def array_of(*columns):
    nt = trel.NTDigest(len(columns), 20, 16)
    nt.update([np.asarray(c, dtype=np.float64) for c in columns])
    return nt


RNG = np.random.default_rng(5)
SEEDS = [
    (trel.TDigest, fed(20, 16, RNG.normal(size=500))),
    (trel.TDigest, fed(10, 4, [1.0, 1.0, 2.0, 3.0, 5.0])),
    (trel.TDigest, fed(30, 8, [-math.inf, 0.0, 1.0, math.inf] * 5)),
    (trel.TDigest, trel.TDigest(100, 500)),
    (trel.NTDigest, array_of(RNG.exponential(size=200), [], [7.0, 8.0])),
]
BLOBS = [(cls, obj.to_bytes()) for cls, obj in SEEDS]


@st.composite
def damaged(draw):
    cls, blob = draw(st.sampled_from(BLOBS))
    seal = draw(st.integers(0, 3)) > 0
    data = bytearray(fields(blob) if seal else blob)
    how = draw(st.sampled_from(["truncate", "bytes", "doubles", "splice"]))
    if how == "truncate":
        data = data[:draw(st.integers(0, len(data) - 1))]
    elif how == "bytes":
        for _ in range(draw(st.integers(1, 4))):
            data[draw(st.integers(0, len(data) - 1))] = draw(st.integers(0, 255))
    elif how == "doubles":
        # A whole field replaced by a telling double: the checks see values, not noise.
        value = draw(st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e300, -1e300, math.inf,
                                      -math.inf, math.nan, 5e-324, 2.0**53, 2.0**64]))
        at = 8 * draw(st.integers(0, len(data) // 8 - 1))
        data[at:at + 8] = np.float64(value).tobytes()
    else:
        start = draw(st.integers(0, len(data)))
        data[start:start] = draw(st.binary(min_size=1, max_size=40))
    event(how + (" sealed" if seal else ""))
    return cls, sealed(bytes(data)) if seal and len(data) >= 6 else bytes(data)


def exercise(obj) -> None:
    if isinstance(obj, trel.TDigest):
        estimates = obj.quantiles(FRACTIONS)
        one_by_one = np.array([obj.quantile(q) for q in FRACTIONS[::5]])
        assert one_by_one.tobytes() == estimates[::5].tobytes()
        again = trel.TDigest.from_bytes(obj.to_bytes())
        assert again.to_bytes() == obj.to_bytes()
        obj.merge([again, obj])
        obj.update(np.linspace(-3.0, 3.0, 50))
        obj.add(0.25)
        obj.quantiles(FRACTIONS)
    else:
        blob = obj.to_bytes()
        again = trel.NTDigest.from_bytes(blob)
        assert again.to_bytes() == blob
        obj.merge([again, obj])
        count = 0
        while True:
            try:
                obj.quantile(count, 0.5)
            except IndexError:
                break
            count += 1
        obj.update([np.linspace(0.0, 1.0, 10)] * count)
        for i in range(count):
            obj.quantile(i, 0.9)
    obj.to_bytes()


@FUZZ
@given(damaged())
def test_damaged_blob_is_a_value_error_or_a_working_digest(case):
    cls, blob = case
    try:
        obj = cls.from_bytes(blob)
    except ValueError as e:
        assert str(e).startswith("digest bytes: ")
        event("refused")
        return
    event("loaded")
    exercise(obj)
