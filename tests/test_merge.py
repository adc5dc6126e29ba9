"""Merging whole digests: one k-way walk re-compressed under the receiver's own
compression, checked against the model to the bit."""

import numpy as np
import pytest

import trel
from model import Digest, quantiles


def pair(delta, buffer_size, values):
    """A native digest and its model, fed the same values."""
    native, model = trel.TDigest(delta, buffer_size), Digest(delta, buffer_size)
    for x in values:
        native.add(float(x))
        model.add(float(x))
    return native, model


def rng_values(seed, n, kind="normal"):
    rng = np.random.default_rng(seed)
    if kind == "few-distinct":  # equal means across digests: the heap's tie order shows
        return rng.integers(0, 6, size=n).astype(float)
    return rng.normal(size=n) * (seed + 1) + seed


# (receiver spec, other specs, self-merge?): a spec is (delta, buffer size, values)
CASES = {
    "empty-list": ((100, 50, rng_values(1, 3000)), [], False),
    "absorb-empty": ((100, 50, rng_values(1, 3000)), [(100, 50, [])], False),
    "into-empty": ((100, 50, []), [(100, 50, rng_values(2, 3000))], False),
    "both-empty": ((100, 50, []), [(100, 50, [])], False),
    "self": ((60, 40, rng_values(3, 2000)), [], True),
    # Listed after another digest, a digest adds the total it held when the merge began.
    "others-then-self": ((60, 40, rng_values(3, 2000)), [(80, 40, rng_values(4, 900))], True),
    "different-deltas": ((20, 100, rng_values(4, 4000)),
                         [(300, 100, rng_values(5, 4000)), (10, 7, rng_values(6, 500))], False),
    "buffered-only": ((100, 5000, rng_values(7, 300)), [(100, 5000, rng_values(8, 400))], False),
    "ties-across-digests": ((50, 30, rng_values(9, 900, "few-distinct")),
                            [(50, 30, rng_values(s, 700, "few-distinct")) for s in range(10, 17)],
                            False),
    "many-partials": ((100, 500, rng_values(20, 100)),
                      [(100, 500, rng_values(s, 5000)) for s in range(21, 30)], False),
}


@pytest.mark.parametrize("receiver, others, with_self", CASES.values(), ids=CASES.keys())
def test_merge_list_matches_model(receiver, others, with_self):
    native, model = pair(*receiver)
    natives, models = zip(*[pair(*spec) for spec in others]) if others else ((), ())
    native.merge([*natives, native] if with_self else list(natives))
    model.merge([*models, model] if with_self else list(models))
    assert quantiles(native) == quantiles(model)
    # The absorbed digests keep their own contents.
    for n, m in zip(natives, models):
        assert quantiles(n) == quantiles(m)
    # And the merged digest goes on like the model.
    for x in rng_values(99, 700):
        native.add(float(x))
        model.add(float(x))
    assert quantiles(native) == quantiles(model)


def test_merge_one_equals_merge_of_a_list_of_one():
    a, _ = pair(100, 500, rng_values(1, 5000))
    b, _ = pair(100, 500, rng_values(2, 5000))
    c, _ = pair(100, 500, rng_values(1, 5000))
    a.merge(b)
    c.merge((b,))
    assert quantiles(a) == quantiles(c)


def test_self_merge_doubles_weight_and_keeps_bounds():
    d, m = pair(100, 500, range(1000))
    d.merge(d)
    m.merge([m])
    assert quantiles(d) == quantiles(m)
    assert (d.quantile(0.0), d.quantile(1.0)) == (0.0, 999.0)


def test_partials_estimate_the_whole():
    data = np.random.default_rng(5).lognormal(size=200_000)
    parts = [trel.TDigest(200, 1000) for _ in range(8)]
    for part, chunk in zip(parts, np.array_split(data, 8)):
        part.update(chunk)
    whole = trel.TDigest(200, 1000)
    whole.merge(parts)
    for q in (0.01, 0.5, 0.99):
        rank = np.searchsorted(np.sort(data), whole.quantile(q)) / len(data)
        assert abs(rank - q) < 0.005


@pytest.mark.parametrize("bad, error", [(None, TypeError), ("digest", TypeError),
                                        ([1.0], TypeError), ([None], ValueError)],
                         ids=["none", "str", "list-of-float", "list-with-none"])
def test_merge_refuses_what_is_not_a_digest(bad, error):
    d, m = pair(100, 500, rng_values(1, 1000))
    with pytest.raises(error):
        d.merge(bad)
    assert quantiles(d) == quantiles(m)
