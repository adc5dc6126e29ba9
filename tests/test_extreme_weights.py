"""Weights at the edges of the doubles: a digest's total stays below 2^53, where whole
weights sum exactly, and weights that would reach it are refused where they enter
(update, merge, blobs, bytes) with nothing changed. Whatever is accepted answers
every query: quantiles rise with q and stay within [min, max], and the mean of
finite values is finite."""

import math
import struct

import numpy as np
import pyarrow as pa
import pytest

import trel

LIMIT = 2.0**53
FRACTIONS = np.concatenate([[0.0, 2.0**-53, 1e-12], np.linspace(0, 1, 1001)[1:-1],
                            [1 - 1e-12, 1 - 2.0**-53, 1.0]])
LARGEST = 1.7976931348623157e308


def weighted(values, weights, delta=100, buffer_size=500):
    d = trel.TDigest(delta, buffer_size)
    d.update(np.asarray(values, dtype=np.float64), np.asarray(weights, dtype=np.float64))
    return d


def snapshot(d):
    return d.to_bytes(), d.quantiles(FRACTIONS).tobytes(), d.count()


def tdigest_blob(centroids, total=None, delta=100, buffer_size=500):
    """The byte format of one digest, written from its layout (docs/format.md)."""
    total = sum(w for _, w in centroids) if total is None else total
    lo, hi = centroids[0][0], centroids[-1][0]
    return (struct.pack("<4sHHII", b"TREL", 1, 1, delta, buffer_size)
            + struct.pack("<Qddd", len(centroids), total, lo, hi)
            + b"".join(struct.pack("<dd", m, w) for m, w in centroids))


def ntdigest_blob(records, delta=100, buffer_size=500):
    out = [struct.pack("<4sHHII", b"TREL", 1, 2, delta, buffer_size), struct.pack("<Q", len(records))]
    for centroids in records:
        total = sum(w for _, w in centroids)
        out.append(struct.pack("<Qddd", len(centroids), total, centroids[0][0], centroids[-1][0]))
        out.extend(struct.pack("<dd", m, w) for m, w in centroids)
    return b"".join(out)


# ---- refused where they enter -------------------------------------------------------------

UPDATES = {  # weights a fresh digest of 1,000 values refuses
    "one-weight-2^53": ([1.0], [LIMIT]),
    "one-weight-1e17": ([-math.inf, 0.0, 1.5], [1e17, 1.0, 1.0]),
    "near-the-largest-double": (np.arange(10.0), np.r_[1.7e308, np.ones(9)]),
    "sum-reaching-2^53": ([1.0, 2.0], [LIMIT - 1000, 1.0]),
    "fractional-sum-beyond": ([1.0, 2.0], [LIMIT / 2 + 0.5, LIMIT / 2]),
}


@pytest.mark.parametrize("name", UPDATES, ids=str)
def test_update_refuses_a_total_reaching_2_53(name):
    values, weights = UPDATES[name]
    d = trel.TDigest(100, 500)
    d.update(np.arange(1000.0))
    before = snapshot(d)
    with pytest.raises(ValueError, match=r"the total weight would overflow.*2\^53"):
        d.update(np.asarray(values, dtype=np.float64), np.asarray(weights, dtype=np.float64))
    assert snapshot(d) == before


def test_grouped_update_refuses_a_total_reaching_2_53():
    g = trel.GroupedTDigest(100, 500)
    g.update(pa.array(["a", "b"]), np.array([1.0, 2.0]), np.array([LIMIT / 2, 1.0]))
    before = g.to_bytes()
    with pytest.raises(ValueError, match=r"2\^53"):
        g.update(pa.array(["b"]), np.array([3.0]), np.array([LIMIT / 2]))
    assert g.to_bytes() == before


def half_limit_digest():
    return weighted([1.0, 2.0], [LIMIT / 2 - 1, 1.0])


def half_limit_grouped():
    g = trel.GroupedTDigest(100, 500)
    g.update(pa.array(["k"]), np.array([1.0]), np.array([LIMIT / 2]))
    return g


MERGES = {  # (make the target, make what merges into it, the merge)
    "TDigest.merge": (half_limit_digest, lambda d, o: d.merge(o)),
    "TDigest.merge-list": (half_limit_digest, lambda d, o: d.merge([weighted([0.5], [1.0]), o])),
    "TDigest.merge-itself": (half_limit_digest, lambda d, o: d.merge(d)),
    "NTDigest.merge": (lambda: trel.NTDigest.from_bytes(ntdigest_blob([[(0.0, 1.0)], [(1.0, LIMIT / 2)]])),
                       lambda d, o: d.merge([o])),
    "GroupedTDigest.merge": (half_limit_grouped, lambda d, o: d.merge(o)),
}


@pytest.mark.parametrize("name", MERGES, ids=str)
def test_merge_refuses_a_total_reaching_2_53_and_changes_nothing(name):
    make, merge = MERGES[name]
    target, other = make(), make()
    before = target.to_bytes()
    with pytest.raises(ValueError, match=r"the total weight would overflow: the merge.*2\^53"):
        merge(target, other)
    assert target.to_bytes() == before


BLOB_MERGES = {
    "TDigest.from_blobs": lambda: trel.TDigest.from_blobs([half_limit_digest().to_bytes()] * 2),
    "GroupedTDigest.from_blobs": lambda: trel.GroupedTDigest.from_blobs(
        [half_limit_grouped().to_bytes()] * 2),
    "GroupedTDigest.from_key_blobs": lambda: trel.GroupedTDigest.from_key_blobs(
        pa.array(["k", "k"]), [half_limit_digest().to_bytes()] * 2),
}


@pytest.mark.parametrize("name", BLOB_MERGES, ids=str)
def test_blobs_whose_merge_would_reach_2_53_are_refused(name):
    with pytest.raises(ValueError, match=r"2\^53"):
        BLOB_MERGES[name]()


@pytest.mark.parametrize("load", [
    lambda: trel.TDigest.from_bytes(tdigest_blob([(1.0, LIMIT)])),
    lambda: trel.TDigest.from_bytes(tdigest_blob([(-1.0, 1.0), (1.0, 1.7e308)])),
    lambda: trel.NTDigest.from_bytes(ntdigest_blob([[(0.0, 1.0)], [(1.0, 1e17)]])),
], ids=["tdigest-2^53", "tdigest-near-largest", "ntdigest-1e17"])
def test_bytes_with_a_total_of_2_53_or_more_are_refused(load):
    with pytest.raises(ValueError, match=r"digest bytes: .*total weight .* is not below 2\^53"):
        load()


def test_the_largest_whole_total_loads_from_bytes():
    d = trel.TDigest.from_bytes(tdigest_blob([(1.0, LIMIT - 2), (2.0, 1.0)]))
    assert d.count() == LIMIT - 1 and d.quantile(1.0) == 2.0


# ---- whatever is accepted answers every query -----------------------------------------------

def merged(*digests):
    out = trel.TDigest(100, 500)
    out.merge(list(digests))
    return out


ACCEPTED = {
    "infinite-value-heavy-weight-then-values": lambda: _then(
        weighted([-math.inf, 0.0, 1.5], [LIMIT / 2, 1.0, 1.0]), np.arange(1000.0)),
    "one-below-the-limit": lambda: weighted([1.0, 2.0], [LIMIT - 2, 1.0]),
    "fractional-near-the-limit": lambda: weighted(np.arange(10.0), np.r_[9e15, np.full(9, 0.5)]),
    "heavy-merged-with-values": lambda: merged(weighted([5.0], [LIMIT / 2]),
                                               _then(trel.TDigest(100, 500), np.arange(1000.0))),
    "subnormal-weights": lambda: weighted(np.arange(10.0), np.full(10, 5e-324)),
    "subnormal-beside-huge": lambda: weighted([1.0, 2.0, 3.0], [5e-324, 1e15, 5e-324]),
    "huge-values-heavy-weights": lambda: weighted([-LARGEST, LARGEST, 0.0], [1e15, 1e15, 3.0]),
}


def _then(d, values):
    d.update(values)
    return d


@pytest.mark.parametrize("name", ACCEPTED, ids=str)
def test_accepted_digests_answer_every_query_within_their_bounds(name):
    d = ACCEPTED[name]()
    lo, hi = d.min(), d.max()
    estimates = d.quantiles(FRACTIONS)
    assert [d.quantile(q) for q in FRACTIONS] == estimates.tolist()
    assert not np.isnan(estimates).any()
    assert (estimates[1:] >= estimates[:-1]).all()
    assert estimates[0] == lo and estimates[-1] == hi
    assert ((estimates >= lo) & (estimates <= hi)).all()
    ranks = d.ranks(estimates)
    assert ((ranks >= 0) & (ranks <= 1)).all() and (ranks[1:] >= ranks[:-1]).all()
    copy = trel.TDigest.from_bytes(d.to_bytes())
    assert copy.quantiles(FRACTIONS).tobytes() == estimates.tobytes()
    if math.isfinite(lo) and math.isfinite(hi):
        assert lo <= d.mean() <= hi


# ---- the mean ------------------------------------------------------------------------------

MEANS = {  # values, weights (None: unweighted), the mean
    "opposite-extremes": ([-1.7e308] * 3 + [1.7e308] * 3, None, 0.0),
    "four-near-the-largest": ([1e308] * 4, None, 1e308),
    "subnormal-weight": ([2.5], [5e-324], 2.5),
    "subnormal-weights": ([1.0, 3.0], [5e-324, 5e-324], 2.0),
    "heavy-weight-large-value": ([1e300, -1e300, 1e300], [1e12, 1e12, 2e12], 5e299),
}


@pytest.mark.parametrize("name", MEANS, ids=str)
def test_mean_of_finite_values_is_finite(name):
    values, weights, expected = MEANS[name]
    d = trel.TDigest(100, 500)
    d.update(np.array(values), None if weights is None else np.array(weights))
    assert d.mean() == pytest.approx(expected, rel=1e-12, abs=1e-300 * 1e8)
    assert d.min() <= d.mean() <= d.max()


def test_mean_of_ordinary_digests_is_the_weighted_sum_over_the_total():
    values = np.random.default_rng(3).normal(size=5000) * 100
    d = trel.TDigest(100, 500)
    d.update(values)
    assert math.isclose(d.mean(), values.mean(), rel_tol=1e-12, abs_tol=1e-12)
    g = trel.GroupedTDigest(100, 500)
    g.update(pa.array(["a"] * 3 + ["b"] * 3), np.array([-1.7e308] * 3 + [1.7e308] * 3))
    assert g.mean().tolist() == [-1.7e308, 1.7e308]
