"""CEP.from_durations: gaps as datetime.timedelta or numpy.timedelta64, taken exactly in
the ticks of every timestamp unit, and refused when they are not whole ticks."""

from __future__ import annotations

import copy
import datetime as dt
import pickle

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import pandas_versions
import trel

TICKS_PER_SECOND = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}

def polars_datetime(ticks, unit):
    if unit == "s":
        pytest.skip("Polars has no Datetime of seconds")
    return pl.Series(ticks.astype(f"datetime64[{unit}]"))


# Each form makes a timestamp column of one unit from int64 ticks.
COLUMN_FORMS = {
    "datetime64": lambda ticks, unit: ticks.astype(f"datetime64[{unit}]"),
    "arrow": lambda ticks, unit: pa.array(ticks, type=pa.timestamp(unit)),
    "arrow-tz": lambda ticks, unit: pa.array(ticks, type=pa.timestamp(unit, tz="Asia/Tokyo")),
    "polars": polars_datetime,
    "pandas-tz": lambda ticks, unit: pandas_versions.exported(
        pd.Series(pd.to_datetime(ticks, unit=unit, utc=True))
        .dt.tz_convert("Europe/Paris").astype(f"datetime64[{unit}, Europe/Paris]")),
}

DURATIONS = {
    "timedelta-minutes": (dt.timedelta(minutes=10), 600),
    "timedelta-mixed": (dt.timedelta(days=1, seconds=1), 86_401),
    "timedelta64-h": (np.timedelta64(2, "h"), 7_200),
    "timedelta64-W": (np.timedelta64(1, "W"), 604_800),
    "timedelta64-ms": (np.timedelta64(3_000, "ms"), 3),
    "timedelta64-ns": (np.timedelta64(5 * 10**9, "ns"), 5),
    "timedelta64-ps": (np.timedelta64(2 * 10**12, "ps"), 2),
    "timedelta64-10s": (np.timedelta64(3, "10s"), 30),
    "pandas-Timedelta": (pd.Timedelta(minutes=1), 60),
}


@pytest.mark.parametrize("form", COLUMN_FORMS.values(), ids=COLUMN_FORMS.keys())
@pytest.mark.parametrize("unit", TICKS_PER_SECOND)
@pytest.mark.parametrize("duration, seconds", DURATIONS.values(), ids=DURATIONS.keys())
def test_durations_are_the_ticks_of_the_timestamps_unit(form, unit, duration, seconds):
    ticks_per_gap = seconds * TICKS_PER_SECOND[unit]
    # Stage 1's rows lie just within the gap, at the gap and just beyond it.
    ticks = np.array([0, ticks_per_gap - 1, ticks_per_gap, ticks_per_gap + 1], dtype=np.int64)
    stages = [np.array([0]), np.array([1, 2, 3])]
    cep = trel.CEP.from_durations([duration])
    if ticks_per_gap >= 2**32:
        with pytest.raises(ValueError, match="more than 4294967295 ticks"):
            cep.match(form(ticks, unit), stages, time_only=True)
        return
    got = cep.match(form(ticks, unit), stages, time_only=True)
    assert got.tolist() == [[0, 0], [1, 2]]
    assert got.tolist() == trel.CEP([ticks_per_gap]).match(ticks, stages, time_only=True).tolist()


@pytest.mark.parametrize("durations, unit, message", [
    ([np.timedelta64(1500, "us")], "ms", r"gap 0 \(1500 us\) is not a whole number of the timestamps' ticks \(ms\)"),
    ([dt.timedelta(0), dt.timedelta(microseconds=1)], "s", r"gap 1 \(1 us\) is not a whole"),
    ([np.timedelta64(2**32, "s")], "s", "more than 4294967295 ticks"),
    ([dt.timedelta(seconds=5)], "ns", "more than 4294967295 ticks"),
    ([pd.Timedelta(1, "ns")], "us", r"gap 0 \(1 ns\) is not a whole"),
], ids=["part-of-a-tick", "second-gap-named", "overflow", "overflow-in-finer-ticks",
        "pandas-nanoseconds"])
def test_durations_of_no_whole_ticks_are_refused(durations, unit, message):
    ts = np.zeros(2, dtype=f"datetime64[{unit}]")
    cep = trel.CEP.from_durations(durations)
    with pytest.raises(ValueError, match=message):
        cep.match(ts, [np.array([0]), np.array([1])] + [np.array([1])] * (len(durations) - 1))


@pytest.mark.parametrize("timestamps", [np.arange(2, dtype=np.uint64), pa.array([0, 1], pa.int64())],
                         ids=["numpy-uint64", "arrow-int64"])
def test_durations_need_timestamps_of_a_unit(timestamps):
    with pytest.raises(TypeError, match="durations need timestamps of a time unit"):
        trel.CEP.from_durations([np.timedelta64(1, "s")]).count(timestamps, [[0], [1]])
    # Integer gaps are ticks of any column.
    assert trel.CEP([1]).count(timestamps, [np.array([0]), np.array([1])]) == 1


@pytest.mark.parametrize("durations, error, message", [
    ([np.timedelta64(1, "Y")], ValueError, "no fixed length"),
    ([np.timedelta64("NaT", "ns")], ValueError, "NaT"),
    ([dt.timedelta(seconds=-1)], ValueError, "negative"),
    ([np.timedelta64(1, "s"), np.timedelta64(1500, "ps")], ValueError, "duration 1 is not a whole number of nanoseconds"),
    ([np.timedelta64(2**62, "s")], ValueError, "overflows"),
    ([5], TypeError, "must be a datetime.timedelta or numpy.timedelta64, not int"),
    ("10m", TypeError, "sequence"),
], ids=["years", "nat", "negative", "below-a-nanosecond", "overflow", "integer", "string"])
def test_bad_durations_are_refused(durations, error, message):
    with pytest.raises(error, match=message):
        trel.CEP.from_durations(durations)


def test_duration_pattern_shows_keeps_and_travels_its_gaps():
    cep = trel.CEP.from_durations(np.array([10, 90], dtype="m8[m]"))
    shown = "CEP.from_durations([numpy.timedelta64(10,'m'), numpy.timedelta64(90,'m')])"
    assert repr(cep) == shown
    assert cep.gaps == (np.timedelta64(10, "m"), np.timedelta64(90, "m"))
    for other in (eval(shown, {"CEP": trel.CEP, "numpy": np}), pickle.loads(pickle.dumps(cep)),
                  copy.deepcopy(cep)):
        assert repr(other) == shown
    assert repr(trel.CEP.from_durations([dt.timedelta(microseconds=1500)])) == \
        "CEP.from_durations([numpy.timedelta64(1500,'us')])"


def test_do_arrow_batch_has_no_unit_for_durations():
    with pytest.raises(TypeError, match="durations need timestamps of a time unit"):
        trel.CEP.from_durations([dt.timedelta(seconds=1)]).do_arrow_batch([0, 0], [0, 0])
