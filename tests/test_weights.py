"""Weighted update: value i counts with weight i. Checked against the literal model
(the same pass with each pair as a centroid), against the unweighted path for unit
weights, and for refusals that leave the digest as it was."""

import math

import numpy as np
import pyarrow as pa
import pytest

import trel
from model import Digest

NAN = math.nan
INF = math.inf
FRACTIONS = np.linspace(0, 1, 201)
RNG = np.random.default_rng(23)
VALUES = RNG.normal(size=30_000)


def as_floats(column):
    """A column's elements as Python floats, NaN for nulls."""
    if isinstance(column, (pa.Array, pa.ChunkedArray)):
        return [NAN if v is None else float(v) for v in column.to_pylist()]
    return [float(v) for v in np.asarray(column, dtype=np.float64)]


def column(data):
    """Lists as NumPy arrays (update reads columns, not lists); columns unchanged."""
    return np.array(data) if isinstance(data, list) else data


def weighted(values, weights, delta=100, buffer_size=500):
    d = trel.TDigest(delta, buffer_size)
    d.update(column(values), column(weights))
    return d


def modelled(values, weights, delta=100, buffer_size=500):
    return Digest(delta, buffer_size).add_weighted(as_floats(values), as_floats(weights))


def estimates(d):
    return [d.quantile(q) for q in FRACTIONS]


WEIGHTS = {
    "uniform": RNG.uniform(0, 3, size=len(VALUES)),
    "integers": RNG.integers(0, 5, size=len(VALUES)).astype(np.int32),
    "heavy": RNG.pareto(1.5, size=len(VALUES)),
    "tiny": RNG.uniform(0, 1e-6, size=len(VALUES)),
}


@pytest.mark.parametrize("name", WEIGHTS, ids=str)
@pytest.mark.parametrize("delta, buffer_size", [(100, 500), (10, 3), (200, 0)],
                         ids=["d100-b500", "d10-b3", "d200-b0"])
def test_weighted_update_equals_the_model_to_the_bit(name, delta, buffer_size):
    n = len(VALUES) if buffer_size else 3000  # a pass per value: the model is slow
    values, w = VALUES[:n], WEIGHTS[name][:n]
    d, model = weighted(values, w, delta, buffer_size), modelled(values, w, delta, buffer_size)
    assert d.count() == model.count()
    assert estimates(d) == [model.quantile(q) for q in FRACTIONS]
    xs = values[:200]
    np.testing.assert_array_equal(d.ranks(xs), [model.rank(x) for x in xs])


@pytest.mark.parametrize("buffer_size", [0, 1, 500, 5000], ids=lambda b: f"b{b}")
@pytest.mark.parametrize("ones", [np.ones(len(VALUES)), np.ones(len(VALUES), dtype=np.uint8),
                                  pa.array(np.ones(len(VALUES), dtype=np.int64))],
                         ids=["float64", "uint8", "arrow-int64"])
def test_unit_weights_give_the_bits_of_the_unweighted_path(buffer_size, ones):
    plain = trel.TDigest(100, buffer_size)
    plain.update(VALUES)
    assert estimates(weighted(VALUES, ones, 100, buffer_size)) == estimates(plain)


def test_integer_weights_estimate_repeated_values():
    values, counts = VALUES[:5000], RNG.integers(1, 20, size=5000)
    d = weighted(values, counts)
    repeated = np.repeat(values, counts)
    assert d.count() == counts.sum()
    assert d.min() == values.min() and d.max() == values.max()
    assert d.mean() == pytest.approx(repeated.mean(), rel=1e-9, abs=1e-12)
    qs = np.array([0.01, 0.1, 0.5, 0.9, 0.99])
    ranks = [(repeated < x).mean() for x in d.quantiles(qs)]
    np.testing.assert_allclose(ranks, qs, atol=3e-3)


SKIPPED = {
    # (values, weights): the pairs at positions 1 and 3 are skipped in every case.
    "nan-value": ([1.0, NAN, 2.0, NAN, 3.0], [1.0, 2.0, 1.0, 5.0, 1.0]),
    "nan-weight": ([1.0, 9.0, 2.0, -9.0, 3.0], [1.0, NAN, 1.0, NAN, 1.0]),
    "zero-weight": ([1.0, 9.0, 2.0, -9.0, 3.0], [1.0, 0.0, 1.0, -0.0, 1.0]),
    "null-value": (pa.array([1.0, None, 2.0, None, 3.0]), [1.0, 2.0, 1.0, 5.0, 1.0]),
    "null-weight": ([1.0, 9.0, 2.0, -9.0, 3.0], pa.array([1, None, 1, None, 1], pa.int16())),
    "null-negative-weight": ([1.0, 9.0, 2.0, -9.0, 3.0], pa.array([1, None, 1, None, 1])),
}


@pytest.mark.parametrize("name", SKIPPED, ids=str)
def test_pairs_with_a_missing_side_or_no_weight_are_skipped(name):
    values, weights = SKIPPED[name]
    d = weighted(values, weights)
    assert (d.count(), d.min(), d.max()) == (3.0, 1.0, 3.0)
    kept = weighted(np.array([1.0, 2.0, 3.0]), np.ones(3))
    assert estimates(d) == estimates(kept)


def test_chunk_boundaries_of_either_side_do_not_matter():
    w = WEIGHTS["uniform"]
    values = pa.chunked_array([VALUES[:7], VALUES[7:7], VALUES[7:20_001], VALUES[20_001:]])
    weights = pa.chunked_array([w[:3000], w[3000:]])
    assert estimates(weighted(values, weights)) == estimates(weighted(VALUES, w))


@pytest.mark.parametrize("dtype", [np.int8, np.uint64, np.float16, np.float32],
                         ids=lambda t: np.dtype(t).name)
def test_any_numeric_weight_type(dtype):
    w = RNG.integers(0, 4, size=len(VALUES)).astype(dtype)
    assert estimates(weighted(VALUES, w)) == estimates(weighted(VALUES, w.astype(np.float64)))


def test_weighted_and_unweighted_updates_mix_as_the_model_does():
    d, model = trel.TDigest(100, 500), Digest(100, 500)
    w = WEIGHTS["uniform"]
    for k in range(0, len(VALUES), 7000):
        d.update(VALUES[k:k + 3000])
        model.add_all(VALUES[k:k + 3000].tolist())
        d.update(VALUES[k + 3000:k + 7000], w[k + 3000:k + 7000])
        model.add_weighted(VALUES[k + 3000:k + 7000].tolist(), w[k + 3000:k + 7000].tolist())
    assert estimates(d) == [model.quantile(q) for q in FRACTIONS]


@pytest.mark.parametrize("buffer_size", [500, 5000], ids=lambda b: f"b{b}")
def test_tied_values_and_signed_zeros_keep_their_order_as_the_model_does(buffer_size):
    # The buffered pairs are sorted stably by value, -0 and 0 alike: ties meet the
    # pass in the order they came, to the bit (signs of zero included).
    rng = np.random.default_rng(buffer_size)
    values = rng.integers(-3, 4, size=12_000).astype(np.float64)
    values[values == 0] = np.where(rng.random(int((values == 0).sum())) < 0.5, -0.0, 0.0)
    w = rng.uniform(0.5, 2.0, size=len(values))
    d = weighted(values, w, buffer_size=buffer_size)
    model = modelled(values, w, buffer_size=buffer_size)
    assert [x.hex() for x in estimates(d)] == [model.quantile(q).hex() for q in FRACTIONS]


def test_weights_keyword_and_none():
    a, b, c = trel.TDigest(100, 500), trel.TDigest(100, 500), trel.TDigest(100, 500)
    a.update(VALUES, weights=None)
    b.update(values=VALUES)
    c.update(VALUES, weights=np.ones(len(VALUES)))
    assert estimates(a) == estimates(b) == estimates(c)


REFUSED = {
    "negative": ([1.0, 2.0, 3.0], [1.0, -0.5, 1.0], ValueError,
                 "weights must be finite and non-negative: weight -0.5 at position 1"),
    "negative-beside-nan-value": ([1.0, NAN, 3.0], [1.0, -2.0, 1.0], ValueError,
                                  "weight -2 at position 1"),
    "infinite": ([1.0, 2.0, 3.0], [1.0, 1.0, INF], ValueError, "weight inf at position 2"),
    "minus-infinite": ([1.0, 2.0, 3.0], [-INF, 1.0, 1.0], ValueError, "weight -inf at position 0"),
    "overflow": ([1.0, 2.0], [1e308, 1e308], ValueError, "the total weight would overflow"),
    "shorter": ([1.0, 2.0, 3.0], [1.0, 1.0], ValueError,
                "values and weights differ in length: 3 values, 2 weights"),
    "longer": (pa.chunked_array([[1.0], [2.0]]), [1.0, 1.0, 1.0], ValueError, "2 values, 3 weights"),
    "boolean-weights": ([1.0, 2.0], pa.array([True, False]), TypeError, "weights: column type bool"),
    "string-weights": ([1.0, 2.0], pa.array(["a", "b"]), TypeError, None),
    "table-values": (pa.table({"a": [1.0], "b": [2.0]}), [1.0], TypeError, "one column of values"),
    "not-a-column": ([1.0, 2.0], "weights", TypeError, None),
}


@pytest.mark.parametrize("name", REFUSED, ids=str)
def test_refused_weights_leave_the_digest_as_it_was(name):
    values, weights, error, message = REFUSED[name]
    d = trel.TDigest(100, 500)
    d.update(VALUES[:1000], WEIGHTS["uniform"][:1000])
    d.update(VALUES[1000:1700])
    reference = trel.TDigest(100, 500)
    reference.update(VALUES[:1000], WEIGHTS["uniform"][:1000])
    reference.update(VALUES[1000:1700])
    with pytest.raises(error) as info:
        d.update(column(values), column(weights))
    if message:
        assert message in str(info.value)
    assert d.count() == reference.count()
    assert estimates(d) == estimates(reference)


LONG = 1 << 17
LATE_REFUSALS = {
    "negative-last": (LONG - 1, -1.0, f"weight -1 at position {LONG - 1}"),
    "infinite-midway": (LONG // 2, INF, f"weight inf at position {LONG // 2}"),
    "overflow-last": (LONG - 1, 2.0**53, "the total weight would overflow"),
}


@pytest.mark.parametrize("name", LATE_REFUSALS, ids=str)
def test_a_late_refusal_of_a_long_column_leaves_the_digest_as_it_was(name):
    # Long columns are checked as they are added, passes and all: a refusal found
    # late must still leave the digest as it was, buffers included.
    at, bad, message = LATE_REFUSALS[name]
    values, weights = np.random.default_rng(5).normal(size=LONG), np.ones(LONG)
    weights[at] = bad
    d, reference = trel.TDigest(100, 500), trel.TDigest(100, 500)
    for x in (d, reference):
        x.update(VALUES[:1000], WEIGHTS["uniform"][:1000])
        x.update(VALUES[1000:1700])
    with pytest.raises(ValueError, match=message):
        d.update(values, weights)
    assert (d.count(), d.min(), d.max()) == (reference.count(), reference.min(), reference.max())
    for x in (d, reference):
        x.update(VALUES[:3000], WEIGHTS["uniform"][:3000])
    assert d.to_bytes() == reference.to_bytes()


@pytest.mark.parametrize("delta, buffer_size", [(10, 1), (10, 13), (100, 500)],
                         ids=["d10-b1", "d10-b13", "d100-b500"])
def test_fractional_weights_answer_every_query_and_travel(delta, buffer_size):
    # Fractional weights sum only up to rounding: every fraction still has an
    # estimate, the estimates rise with q, and the bytes load to the same answers.
    rng = np.random.default_rng(delta + buffer_size)
    for _ in range(40):
        d = trel.TDigest(delta, buffer_size)
        n = int(rng.integers(1, 300))
        d.update(rng.normal(size=n), rng.uniform(0.01, 3.0, size=n))
        estimates = d.quantiles(FRACTIONS)
        assert not np.isnan(estimates).any()
        assert (np.diff(estimates) >= 0).all()
        copy = trel.TDigest.from_bytes(d.to_bytes())
        assert copy.quantiles(FRACTIONS).tobytes() == estimates.tobytes()


# ---- weights that are not whole: only their proportions count ---------------------------

SCALES = [1e-6, 1e-3, 0.1, 7.3, 1e3, 1e6]
PROPORTIONS = {  # values and weights not all whole
    "uniform": (VALUES[:20_000], WEIGHTS["uniform"][:20_000]),
    "heavy": (VALUES[:20_000], WEIGHTS["heavy"][:20_000] + 1e-3),
    "ten-tenths": (np.arange(1.0, 11.0), np.full(10, 0.1)),
}


@pytest.mark.parametrize("scale", SCALES, ids=lambda s: f"x{s:g}")
@pytest.mark.parametrize("name", PROPORTIONS, ids=str)
def test_scaling_every_weight_changes_only_rounding(name, scale):
    values, w = PROPORTIONS[name]
    base, scaled = weighted(values, w), weighted(values, w * scale)
    np.testing.assert_allclose(scaled.quantiles(FRACTIONS), base.quantiles(FRACTIONS),
                               rtol=1e-12, atol=1e-12)
    probes = np.quantile(values, FRACTIONS)
    np.testing.assert_allclose(scaled.ranks(probes), base.ranks(probes), rtol=0, atol=1e-12)
    assert [scaled.rank(x) for x in probes[::20]] == scaled.ranks(probes[::20]).tolist()
    assert scaled.quantile(0.0) == values.min() and scaled.quantile(1.0) == values.max()


def rank_error(estimates, values, weights):
    """The largest distance in rank from each fraction to its estimate: 0 where NumPy's
    inverted-CDF quantile at q equals the estimate, or would, were the estimate a value."""
    order = np.argsort(values)
    ascending = values[order]
    cumulative = np.concatenate([[0.0], np.cumsum(weights[order]) / weights.sum()])
    below = cumulative[np.searchsorted(ascending, estimates, side="left")]
    at_most = cumulative[np.searchsorted(ascending, estimates, side="right")]
    return np.max(np.maximum(0.0, np.maximum(below - FRACTIONS, FRACTIONS - at_most)))


@pytest.mark.parametrize("scale", [1.0] + SCALES, ids=lambda s: f"x{s:g}")
@pytest.mark.parametrize("name", PROPORTIONS, ids=str)
def test_estimates_are_within_the_sketchs_accuracy_of_numpy(name, scale):
    values, w = PROPORTIONS[name]
    exact = np.quantile(values, FRACTIONS, weights=w * scale, method="inverted_cdf")
    assert rank_error(exact, values, w * scale) < 1e-9  # the measure NumPy's answers meet
    error = rank_error(weighted(values, w * scale).quantiles(FRACTIONS), values, w * scale)
    # The sketch's usual accuracy: that of a whole-weight digest of the same
    # proportions (on ten values, the half of one value either side of the centre).
    whole = np.round(w / w.min() * 1000)
    usual = rank_error(weighted(values, whole).quantiles(FRACTIONS), values, whole)
    assert error <= max(usual * 1.05, 0.005 if len(values) > 1000 else 0.5 / len(values) + 1e-12)


def test_ten_tenths_reach_every_value_and_both_bounds():
    d = weighted(np.arange(1.0, 11.0), np.full(10, 0.1))
    assert (d.quantile(0.0), d.quantile(1.0)) == (1.0, 10.0) == (d.min(), d.max())
    assert d.quantile(0.5) == pytest.approx(5.5)
    assert d.rank(1.0) == 0.0 and d.rank(10.5) == 1.0 and d.rank(5.5) == pytest.approx(0.5)


def test_fractional_state_travels_and_merges_as_it_answers():
    # The path the queries take is a function of the centroids alone: bytes, copies
    # and merges of fractional digests answer alike.
    values, w = PROPORTIONS["uniform"]
    d = weighted(values, w)
    loaded = trel.TDigest.from_bytes(d.to_bytes())
    assert loaded.quantiles(FRACTIONS).tobytes() == d.quantiles(FRACTIONS).tobytes()
    halves = weighted(values[:10_000], w[:10_000] * 1e-4)
    halves.merge(weighted(values[10_000:], w[10_000:] * 1e-4))
    one = trel.TDigest(100, 500)
    one.merge(weighted(values[:10_000], w[:10_000]))
    one.merge(weighted(values[10_000:], w[10_000:]))
    np.testing.assert_allclose(halves.quantiles(FRACTIONS), one.quantiles(FRACTIONS), rtol=1e-12,
                               atol=1e-12)
