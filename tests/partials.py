"""Partial digests built where the data is and combined in a tree: the work that
spawned pools and Dask workers run, importable by name in those processes."""

from __future__ import annotations

import copy
import os
from typing import Callable, Sequence, TypeVar

import numpy as np
import pyarrow as pa

import trel

T = TypeVar("T")
DELTA, BUFFER_SIZE = 100, 500


def digest_of(values) -> trel.TDigest:
    d = trel.TDigest(DELTA, BUFFER_SIZE)
    d.update(np.asarray(values, dtype=np.float64))
    return d


def digests_of(frame) -> trel.NTDigest:
    """One digest per column of a pandas frame, column i into digest i."""
    nt = trel.NTDigest(len(frame.columns), DELTA, BUFFER_SIZE)
    nt.update([frame[c].to_numpy(dtype=np.float64) for c in frame.columns])
    return nt


def grouped_of(part, key: str, value: str) -> trel.GroupedTDigest:
    """One digest per distinct `key` of a pandas frame, fed its `value` column (through
    pa.array: a pandas 2.2 Series has no Arrow interface of its own)."""
    g = trel.GroupedTDigest(DELTA, BUFFER_SIZE)
    g.update(pa.array(part[key]), part[value].to_numpy(dtype=np.float64))
    return g


def with_pid(make: Callable[..., T]) -> Callable[..., tuple[int, T]]:
    def made(*args):
        return os.getpid(), make(*args)
    return made


def combined(*parts):
    """The first part absorbs the others in one pass; the parts are left alone."""
    out = copy.copy(parts[0])
    out.merge(list(parts[1:]))
    return out


def tree(parts: Sequence[T], combine: Callable[..., T], fan_in: int = 4) -> T:
    """Combines neighbours `fan_in` at a time, level by level, down to one; the same
    grouping whether `combine` runs now or builds a task graph."""
    level = list(parts)
    while len(level) > 1:
        level = [combine(*level[i:i + fan_in]) for i in range(0, len(level), fan_in)]
    return level[0]
