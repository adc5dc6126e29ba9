"""Hostile Python objects at every entry that reads a caller's object: a clean
exception (the object's own, or TypeError), nothing added, no error left pending.

Every case first runs in a child process under a 4 GiB address-space limit (none
under AddressSanitizer), so a runaway allocation or a crash fails the test instead
of exhausting the machine;
only a case that came through there cleanly is then run in this process too.
"""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys
from dataclasses import dataclass, field

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import trel
from arrow_c import capsule, ArrowSchema
from test_leaks import sanitized

ADDRESS_SPACE_LIMIT = 4 << 30


# ---- the hostile objects ----

class BadLen:
    """A sequence whose length raises, with items that are valid columns."""

    def __len__(self):
        return 1 // 0

    def __getitem__(self, i):
        return np.ones(3)


class NegativeLen(BadLen):
    def __len__(self):
        return -1


class BadItem:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        raise KeyError(i)


class RaisingArrayAttr:
    @property
    def __arrow_c_array__(self):
        return 1 // 0


class RaisingStreamAttr:
    @property
    def __arrow_c_stream__(self):
        raise RuntimeError("no stream today")


class RaisingGetattr:
    def __getattr__(self, name):
        raise ValueError(f"nothing called {name}")


class RaisingClass:
    @property
    def __class__(self):
        return 1 // 0


class _Export:
    def __init__(self, make):
        self.make = make


class ArrayExport(_Export):
    """__arrow_c_array__ returns whatever `make` gives (or raises what it raises)."""

    def __arrow_c_array__(self, requested_schema=None):
        return self.make()


class StreamExport(_Export):
    """__arrow_c_stream__ returns whatever `make` gives (or raises what it raises)."""

    def __arrow_c_stream__(self, requested_schema=None):
        return self.make()


def _raise(error):
    raise error


class MaskRaises(np.ma.MaskedArray):
    """A masked array whose mask, once armed, cannot be read."""

    def __getattribute__(self, name):
        if name == "_mask" and object.__getattribute__(self, "__dict__").get("armed"):
            raise ZeroDivisionError("mask unavailable")
        return super().__getattribute__(name)


def mask_raises():
    m = MaskRaises(np.array([0, 1, 2], dtype=np.int64), mask=[0, 1, 0])
    m.armed = True
    return m


SCHEMA = ArrowSchema()  # kept alive for the mislabelled capsule

ENTRIES = ["TDigest.update", "NTDigest.update", "NTDigest.update(item)", "CEP.match(timestamps)",
           "CEP.match(stages)", "CEP.match(stage item)"]
SEQUENCE_ENTRIES = {"NTDigest.update", "CEP.match(stages)"}


@dataclass
class Hostile:
    make: object
    error: type  # what the entries reached by the object raise
    reaches: set = field(default_factory=lambda: set(ENTRIES))  # the others raise TypeError
    overrides: dict = field(default_factory=dict)  # entry -> error, where neither applies


def pair_of_array():
    return pa.array([1.0]).__arrow_c_array__()


CASES = {
    "len-raises": Hostile(BadLen, ZeroDivisionError, SEQUENCE_ENTRIES),
    "len-negative": Hostile(NegativeLen, ValueError, SEQUENCE_ENTRIES),
    "item-raises": Hostile(BadItem, KeyError, SEQUENCE_ENTRIES),
    "polars-lazy-frame": Hostile(lambda: pl.LazyFrame({"x": [1.0]}), TypeError),
    "array-attribute-raises": Hostile(RaisingArrayAttr, ZeroDivisionError),
    "stream-attribute-raises": Hostile(RaisingStreamAttr, RuntimeError),
    "getattr-raises": Hostile(RaisingGetattr, ValueError),
    "class-attribute-raises": Hostile(RaisingClass, TypeError),
    "array-export-raises": Hostile(lambda: ArrayExport(lambda: _raise(OSError("gone"))), OSError,
                                   set(ENTRIES) - {"CEP.match(stages)"}),
    "array-export-gives-none": Hostile(lambda: ArrayExport(lambda: None), TypeError),
    "array-export-gives-list": Hostile(lambda: ArrayExport(lambda: list(pair_of_array())),
                                       TypeError),
    "array-export-gives-ints": Hostile(lambda: ArrayExport(lambda: (1, 2)), TypeError),
    "array-export-gives-triple": Hostile(lambda: ArrayExport(lambda: (*pair_of_array(), None)),
                                         TypeError),
    "stream-export-gives-str": Hostile(lambda: StreamExport(lambda: "stream"), TypeError),
    "stream-export-gives-schema": Hostile(
        lambda: StreamExport(lambda: capsule(SCHEMA, b"arrow_schema")), TypeError),
    "stream-export-raises": Hostile(lambda: StreamExport(lambda: _raise(MemoryError("quota"))),
                                    MemoryError, set(ENTRIES) - {"CEP.match(stages)"}),
    "masked-array-mask-raises": Hostile(mask_raises, ZeroDivisionError,
                                        set(ENTRIES) - {"CEP.match(stages)"}),
    # One column for three digests: the count is refused before the type.
    "numpy-structured": Hostile(lambda: np.zeros(3, dtype=[("a", "f8"), ("b", "i4")]),
                                TypeError, overrides={"NTDigest.update": ValueError}),
    "numpy-object": Hostile(lambda: np.array([1.0, None], dtype=object), TypeError,
                            overrides={"NTDigest.update": ValueError}),
}


# ---- running one case at one entry ----

def prefilled_tdigest():
    td = trel.TDigest(50, 16)
    for x in range(40):
        td.add(float(x))
    return td


def prefilled_ntdigest():
    nt = trel.NTDigest(3, 50, 16)
    nt.update([np.arange(40.0) * (i + 1) for i in range(3)])
    return nt


PROBES = [0.0, 0.3, 0.5, 0.9, 1.0]
TIMESTAMPS = np.arange(4, dtype=np.uint64)
POSITIONS = np.array([0, 1], dtype=np.int64)


def state(target) -> list:
    if isinstance(target, trel.TDigest):
        return target.quantiles(PROBES).tolist()
    if isinstance(target, trel.NTDigest):
        return [[target.quantile(i, q) for q in PROBES] for i in range(3)]
    return []


def run_entry(case: str, entry: str) -> tuple[str, bool]:
    """The name of the exception the call raised ("" for none), and whether the
    target's state is what it was before the call."""
    obj = CASES[case].make()
    target, call = {
        "TDigest.update": lambda: (prefilled_tdigest(), lambda t: t.update(obj)),
        "NTDigest.update": lambda: (prefilled_ntdigest(), lambda t: t.update(obj)),
        "NTDigest.update(item)": lambda: (prefilled_ntdigest(),
                                          lambda t: t.update([np.ones(2), obj, np.ones(2)])),
        "CEP.match(timestamps)": lambda: (trel.CEP([1]), lambda t: t.match(obj, [POSITIONS] * 2)),
        "CEP.match(stages)": lambda: (trel.CEP([1, 1]), lambda t: t.match(TIMESTAMPS, obj)),
        "CEP.match(stage item)": lambda: (trel.CEP([1]),
                                          lambda t: t.match(TIMESTAMPS, [POSITIONS, obj])),
    }[entry]()
    before = state(target)
    try:
        call(target)
        raised = ""
    except BaseException as e:  # noqa: BLE001 - the type is what is tested
        raised = type(e).__name__
    return raised, state(target) == before


def expected(case: str, entry: str) -> str:
    c = CASES[case]
    return c.overrides.get(entry, c.error if entry in c.reaches else TypeError).__name__


IDS = [(case, entry) for case in CASES for entry in ENTRIES]


def child_main() -> None:
    """In the child: every case at every entry, one JSON line each as it finishes."""
    for case, entry in IDS:
        print(json.dumps({"id": [case, entry], "started": True}), flush=True)
        raised, unchanged = run_entry(case, entry)
        print(json.dumps({"id": [case, entry], "raised": raised, "unchanged": unchanged}),
              flush=True)


def _limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))


# AddressSanitizer reserves terabytes of shadow address space: under it the child
# runs unlimited, and the sanitizer's allocator refuses impossible sizes itself.
LIMIT = None if sanitized() else _limit_address_space


@pytest.fixture(scope="module")
def sandboxed() -> dict:
    """Outcome of each case in the limited child, or the reason it has none."""
    here = os.path.dirname(os.path.abspath(__file__))
    code = f"import sys; sys.path.insert(0, {here!r}); import test_hostile_inputs as t; t.child_main()"
    try:
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=300, preexec_fn=LIMIT)
        out, ended = proc.stdout, f"exit status {proc.returncode}: {proc.stderr[-500:]}"
    except subprocess.TimeoutExpired as e:
        partial = e.stdout or ""
        out = partial.decode() if isinstance(partial, bytes) else partial
        ended = "timed out"
    outcomes: dict = {}
    running = None
    for line in out.splitlines():
        record = json.loads(line)
        key = tuple(record["id"])
        if record.get("started"):
            running = key
        else:
            outcomes[key] = (record["raised"], record["unchanged"])
            running = None
    if running is not None:
        outcomes[running] = (f"child died here ({ended})", False)
    return outcomes


@pytest.mark.parametrize("case, entry", IDS, ids=[f"{c}-{e}" for c, e in IDS])
def test_hostile_input_gets_a_clean_exception(case, entry, sandboxed):
    want = expected(case, entry)
    got = sandboxed.get((case, entry), ("not reached in the child", False))
    assert got == (want, True), "in a child under a 4 GiB address-space limit"
    assert run_entry(case, entry) == (want, True)
