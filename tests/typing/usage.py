"""Typed use of trel, checked by mypy --strict against the installed stubs."""

import datetime

import numpy as np
import numpy.typing as npt

import trel


class Producer:
    """Any object speaking the Arrow PyCapsule stream protocol."""

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        raise NotImplementedError


def summarise(values: npt.NDArray[np.float64], parts: list[trel.TDigest]) -> npt.NDArray[np.float64]:
    digest = trel.TDigest(100, 500)
    digest.update(values)
    digest.add(1.5)
    digest.merge(parts)
    digest.merge(parts[0])
    digest.update(values, weights=values)
    median: float = digest.quantile(0.5)
    spread: float = digest.max() - digest.min() + digest.count() + digest.mean() + digest.rank(0.0)
    del median, spread
    assert trel.__version__ and repr(digest)
    ranks: npt.NDArray[np.float64] = digest.ranks(values)
    del ranks
    return digest.quantiles([0.01, 0.5, 0.99])


def per_column(table: Producer, n: int) -> list[float]:
    digests = trel.NTDigest(n, 100, 500)
    digests.update(table)
    first: trel.TDigest = digests.digest(0)
    del first
    assert len(digests) == n
    return [float(digests.quantiles(i, [0.5])[0]) for i in range(n)]


def chains(timestamps: npt.NDArray[np.uint64], stages: list[npt.NDArray[np.uint64]]) -> int:
    pattern = trel.CEP([5, 10])
    found: npt.NDArray[np.uint64] = pattern.match(timestamps, stages)
    return int(found.shape[1])


def travel(digest: trel.TDigest, arrays: list[trel.NTDigest]) -> trel.NTDigest:
    blob: bytes = digest.to_bytes()
    trel.TDigest.from_bytes(memoryview(blob)).merge(digest)
    combined = trel.NTDigest.from_bytes(arrays[0].to_bytes())
    combined.merge(arrays[1:])
    combined.merge(arrays[0])
    return combined


def chains_per_user(timestamps: npt.NDArray[np.uint64], stages: list[npt.NDArray[np.uint64]],
                    users: npt.NDArray[np.int64]) -> int:
    pattern = trel.CEP([5, 10])
    found = pattern.match(timestamps, stages, groups=users, time_only=True, max_chains=10**6)
    total: int = pattern.count(timestamps, stages, time_only=True)
    firsts, per_run = pattern.count(timestamps, stages, users)
    reached: npt.NDArray[np.uint64] = pattern.funnel(timestamps, stages, users, time_only=True)
    timed = trel.CEP.from_durations([datetime.timedelta(minutes=10), np.timedelta64(1, "h")])
    shown: str = repr(timed) + repr(timed.gaps)
    return int(found.shape[1]) + total + int(per_run.sum() + firsts.sum() + reached[-1]) + len(shown)


def per_key(keys: Producer, values: npt.NDArray[np.float64], partials: list[trel.GroupedTDigest]) -> int:
    g = trel.GroupedTDigest(100, 500)
    g.update(keys, values)
    g.update(keys, values, weights=values)
    g.merge(partials)
    g.merge(trel.GroupedTDigest.from_bytes(g.to_bytes()))
    p99: npt.NDArray[np.float64] = g.quantiles([0.99])[:, 0]
    counts: npt.NDArray[np.float64] = g.count() + g.min() + g.max() + g.mean()
    one: trel.TDigest = g.digest("/cart")
    table: trel.ArrowTable = g.table([0.5, 0.99])
    del p99, counts, one
    return len(g) + len(table) + len(g.keys())
