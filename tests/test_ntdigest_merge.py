"""NTDigest.merge: digest i absorbs digest i of every other array, exactly as
TDigest.merge of a list does; refusals leave every array unchanged."""

from __future__ import annotations

import numpy as np
import pytest

import trel

FRACTIONS = np.linspace(0.0, 1.0, 51)
COLUMNS = 3


def columns(seed: int) -> list[np.ndarray]:
    rng = np.random.default_rng(seed)
    return [rng.normal(size=4000), rng.exponential(size=300), rng.uniform(size=int(seed) * 7)]


def array(seed: int, delta: int = 60, buffer_size: int = 100) -> trel.NTDigest:
    nt = trel.NTDigest(COLUMNS, delta, buffer_size)
    nt.update(columns(seed))
    return nt


def single(seed: int, i: int, delta: int = 60, buffer_size: int = 100) -> trel.TDigest:
    d = trel.TDigest(delta, buffer_size)
    d.update(columns(seed)[i])
    return d


def estimates(nt: trel.NTDigest) -> list[list[float]]:
    return [[nt.quantile(i, q) for q in FRACTIONS] for i in range(COLUMNS)]


def same_bits(a, b) -> bool:
    return np.array(a).tobytes() == np.array(b).tobytes()


def test_each_digest_merges_like_tdigest_merge_of_a_list():
    target = array(1)
    target.merge([array(2), array(3, delta=200), array(4, buffer_size=7)])
    for i in range(COLUMNS):
        d = single(1, i)
        d.merge([single(2, i), single(3, i, delta=200), single(4, i, buffer_size=7)])
        assert same_bits([target.quantile(i, q) for q in FRACTIONS], d.quantiles(FRACTIONS))


def test_one_array_is_a_list_of_one():
    a, b = array(1), array(1)
    a.merge(array(2))
    b.merge([array(2)])
    assert a.to_bytes() == b.to_bytes()


def test_self_merge_is_tdigest_self_merge():
    nt = array(5)
    nt.merge([array(6), nt])
    for i in range(COLUMNS):
        d = single(5, i)
        d.merge([single(6, i), d])
        assert same_bits([nt.quantile(i, q) for q in FRACTIONS], d.quantiles(FRACTIONS))


def test_merging_nothing_changes_nothing():
    nt = array(1)
    before = nt.to_bytes()
    nt.merge([])
    assert nt.to_bytes() == before


@pytest.mark.parametrize("others", [
    lambda: [trel.NTDigest(2, 60, 100)],
    lambda: [array(2), trel.NTDigest(4, 60, 100)],
    lambda: [array(2), None],
], ids=["shorter", "longer-after-a-good-one", "none-after-a-good-one"])
def test_refusal_changes_no_array(others):
    target = array(1)
    given = others()
    before = [target.to_bytes()] + [o.to_bytes() for o in given if o is not None]
    with pytest.raises(ValueError, match="digests into one of 3|not None"):
        target.merge(given)
    assert [target.to_bytes()] + [o.to_bytes() for o in given if o is not None] == before


def test_partial_arrays_of_a_table_combine_into_the_whole_tables_quantiles():
    # Extremes are exact whatever the split.
    parts = [array(s) for s in (1, 2, 3, 4)]
    whole = parts[0]
    whole.merge(parts[1:])
    for i in range(COLUMNS):
        values = np.concatenate([columns(s)[i] for s in (1, 2, 3, 4)])
        assert whole.quantile(i, 0.0) == values.min() and whole.quantile(i, 1.0) == values.max()
