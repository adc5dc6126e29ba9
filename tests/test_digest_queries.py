"""Queries beyond quantile: count, min, max, mean, rank and ranks of a TDigest, the
NTDigest accessors, the reprs and the docstrings; rank against the literal model."""

import importlib.metadata
import math
import re

import numpy as np
import pytest

import trel
from model import Digest

INF = math.inf
NAN = math.nan
RNG = np.random.default_rng(11)

DATASETS = {
    "normal": RNG.normal(size=20_000),
    "few-distinct": RNG.integers(0, 7, size=5_000).astype(float),
    "one": np.array([2.5]),
    "two": np.array([1.0, 3.0]),
    "three": np.array([3.0, -1.0, 2.0]),
    "all-equal": np.full(1000, 4.0),
    "infinities": np.concatenate([[-INF, INF, INF], RNG.normal(size=2000)]),
    "heavy-tail": RNG.standard_cauchy(size=10_000),
}


def both(values, delta=100, buffer_size=500):
    d = trel.TDigest(delta, buffer_size)
    d.update(values)
    return d, Digest(delta, buffer_size).add_all(values.tolist())


def probes(values):
    """Every distinct value, midpoints between neighbours, and points outside."""
    u = np.unique(values[np.isfinite(values)])
    mids = (u[:-1] + u[1:]) / 2 if len(u) > 1 else u
    picks = np.concatenate([u[:: max(1, len(u) // 300)], mids[:: max(1, len(mids) // 300)]])
    return np.concatenate([picks, [u.min() - 1, u.max() + 1, -INF, INF, NAN]])


# ---- empty digests -------------------------------------------------------------------


def test_empty_digest_answers_nan_and_zero():
    d = trel.TDigest(100, 500)
    assert d.count() == 0.0
    assert all(math.isnan(v) for v in (d.min(), d.max(), d.mean(), d.rank(0.0), d.rank(NAN)))
    assert np.isnan(d.ranks([0.0, 1.0])).all()
    assert repr(d) == "TDigest(delta=100, buffer_size=500, count=0, centroids=0)"


# ---- count, min, max, mean -----------------------------------------------------------


@pytest.mark.parametrize("name", DATASETS, ids=str)
def test_count_min_max_are_exact_and_run_no_pass(name):
    values = DATASETS[name]
    d, untouched = trel.TDigest(100, 500), trel.TDigest(100, 500)
    fed = 0
    for chunk in np.array_split(values, 7):
        d.update(chunk)
        untouched.update(chunk)
        fed += len(chunk)
        assert d.count() == fed  # buffered values count too
        assert d.min() == values[:fed].min() and d.max() == values[:fed].max()
        repr(d)
    assert d.count() == len(values)
    assert d.min() == values.min() and d.max() == values.max()
    # Neither count, min, max nor repr ran a pass: the estimates are those of a digest
    # that was never asked.
    np.testing.assert_array_equal(d.quantiles(np.linspace(0, 1, 101)),
                                  untouched.quantiles(np.linspace(0, 1, 101)))


def test_min_and_max_see_buffered_values_only():
    d = trel.TDigest(100, 500)
    for x in (3.0, -2.0, 7.5):
        d.add(x)
    assert (d.count(), d.min(), d.max()) == (3.0, -2.0, 7.5)
    assert repr(d) == "TDigest(delta=100, buffer_size=500, count=3, centroids=0)"


@pytest.mark.parametrize("name", ["normal", "few-distinct", "one", "all-equal"], ids=str)
def test_mean_is_the_mean_of_the_values(name):
    values = DATASETS[name]
    d, _ = both(values)
    assert d.mean() == pytest.approx(values.mean(), rel=1e-12, abs=1e-12)


def test_mean_with_infinities_is_nan_or_infinite_as_the_values_are():
    d = trel.TDigest(100, 500)
    d.update(np.array([1.0, INF]))
    assert d.mean() == INF


# ---- rank ----------------------------------------------------------------------------


@pytest.mark.parametrize("name", DATASETS, ids=str)
@pytest.mark.parametrize("delta, buffer_size", [(100, 500), (10, 7)], ids=["d100", "d10-b7"])
def test_rank_equals_the_model_to_the_bit(name, delta, buffer_size):
    values = DATASETS[name]
    d, model = both(values, delta, buffer_size)
    xs = probes(values)
    got = d.ranks(xs)
    expected = [model.rank(x) for x in xs]
    np.testing.assert_array_equal(got, expected)
    assert [d.rank(x) for x in xs[:50]] == pytest.approx(expected[:50], nan_ok=True, abs=0)


@pytest.mark.parametrize("name", DATASETS, ids=str)
def test_rank_is_monotone_with_exact_ends(name):
    values = DATASETS[name]
    d, _ = both(values)
    xs = np.sort(probes(values)[:-1])  # no NaN
    r = d.ranks(xs)
    assert np.all(np.diff(r) >= 0)
    assert np.all((r >= 0) & (r <= 1))
    low, high = values.min(), values.max()
    assert d.rank(low) == 0.0 and d.rank(-INF) == 0.0
    assert d.rank(np.nextafter(high, INF)) == (1.0 if high < INF else d.rank(INF))
    assert math.isnan(d.rank(NAN))


@pytest.mark.parametrize("name", ["normal", "heavy-tail"], ids=str)
@pytest.mark.parametrize("delta", [10, 100, 500], ids=lambda d: f"d{d}")
def test_rank_inverts_quantile(name, delta):
    # On data without ties the quantile function rises everywhere but across single
    # values, which hold for one unit of weight: rank(quantile(q)) lies within 1/n
    # below q.
    values = DATASETS[name]
    d, _ = both(values, delta)
    q = np.linspace(0, 1, 2001)
    back = d.ranks(d.quantiles(q))
    n = len(values)
    assert np.all(back <= q + 1e-12)
    assert np.all(back >= q - 1 / n - 1e-9)
    assert back[0] == 0.0


def test_rank_tracks_the_empirical_fraction_below():
    values = DATASETS["normal"]
    d, _ = both(values)
    xs = np.quantile(values, [0.001, 0.01, 0.1, 0.5, 0.9, 0.99, 0.999])
    exact = [(values < x).mean() for x in xs]
    np.testing.assert_allclose(d.ranks(xs), exact, atol=2e-3)


def test_rank_of_a_single_value_digest():
    d, _ = both(np.array([5.0, 5.0, 5.0]))
    assert [d.rank(x) for x in (4.0, 5.0, 6.0)] == [0.0, 0.0, 1.0]


def test_ranks_keeps_the_shape_and_converts():
    d, _ = both(DATASETS["normal"])
    xs = np.array([[0.0, 1.0, 2.0], [-1.0, NAN, 3.0]], dtype=np.float32)
    r = d.ranks(xs)
    assert r.shape == (2, 3) and r.dtype == np.float64
    np.testing.assert_array_equal(r.ravel(), [d.rank(float(x)) for x in xs.ravel()])
    assert d.ranks([]).shape == (0,)
    with pytest.raises(TypeError):
        d.rank("1.0")


# ---- repr ----------------------------------------------------------------------------


def test_repr_shows_parameters_count_and_centroids():
    d = trel.TDigest(100, 500)
    d.update(DATASETS["normal"])
    d.quantile(0.5)
    centroids = repr(d).rsplit("centroids=", 1)[1].rstrip(")")
    assert repr(d) == f"TDigest(delta=100, buffer_size=500, count=20000, centroids={centroids})"
    assert 10 < int(centroids) <= 200
    w = trel.TDigest(5, 0)
    w.update(np.array([1.0, 2.0]), np.array([0.5, 2.0]))
    assert repr(w) == "TDigest(delta=10, buffer_size=0, count=2.5, centroids=1)"


# ---- NTDigest accessors --------------------------------------------------------------


@pytest.fixture
def array_of_three():
    nt = trel.NTDigest(3, 100, 500)
    nt.update([DATASETS["normal"], DATASETS["few-distinct"], DATASETS["heavy-tail"]])
    return nt


def test_ntdigest_len_repr_and_quantiles(array_of_three):
    nt = array_of_three
    assert len(nt) == 3 and len(trel.NTDigest(0, 100, 500)) == 0
    assert repr(nt) == "NTDigest(num_digests=3, delta=100, buffer_size=500)"
    q = np.array([[0.0, 0.25], [0.5, 1.0]])
    for i in range(3):
        np.testing.assert_array_equal(nt.quantiles(i, q),
                                      [[nt.quantile(i, x) for x in row] for row in q])


def test_ntdigest_digest_is_an_independent_copy(array_of_three):
    nt = array_of_three
    copy = nt.digest(1)
    assert isinstance(copy, trel.TDigest)
    assert copy.count() == len(DATASETS["few-distinct"])
    before = nt.quantiles(1, [0.1, 0.5, 0.9])
    np.testing.assert_array_equal(copy.quantiles([0.1, 0.5, 0.9]), before)
    copy.update(np.full(100_000, 1e6))
    np.testing.assert_array_equal(nt.quantiles(1, [0.1, 0.5, 0.9]), before)
    assert nt.digest(1).count() == len(DATASETS["few-distinct"])


@pytest.mark.parametrize("call", [lambda nt: nt.digest(3), lambda nt: nt.quantiles(3, [0.5])],
                         ids=["digest", "quantiles"])
def test_ntdigest_index_out_of_range(array_of_three, call):
    with pytest.raises(IndexError, match="digest index 3 out of range for 3 digests"):
        call(array_of_three)


# ---- docstrings and version ----------------------------------------------------------


def methods():
    return [pytest.param(member, id=f"{cls.__name__}.{name}")
            for cls in (trel.TDigest, trel.NTDigest, trel.CEP)
            for name in vars(cls)
            for member in [getattr(cls, name)]  # a static method unwrapped
            if callable(member) and (not name.startswith("_")
                                     or name in ("__init__", "__len__", "__repr__"))]


@pytest.mark.parametrize("member", methods())
def test_every_method_has_a_description_after_its_signature_line(member):
    # One paragraph of prose after each signature line (an overloaded method lists
    # one numbered signature line per overload).
    name = member.__name__
    paragraphs = [p.strip() for p in member.__doc__.split("\n\n") if p.strip()]
    signature = re.compile(rf"^(\d+\. )?{re.escape(name)}\(.*\) -> \S+$")
    first = paragraphs[0].splitlines()
    if first[-1] == "Overloaded function.":
        paragraphs = paragraphs[1:]
    assert len(paragraphs) % 2 == 0
    for sig, prose in zip(paragraphs[::2], paragraphs[1::2]):
        assert signature.match(sig), sig
        assert not signature.match(prose) and len(prose.split()) >= 3 and "\n" not in prose


def test_module_docstring_and_version():
    assert trel.__doc__.startswith("Quantile sketches")
    assert trel.__version__ == importlib.metadata.version("trel")


@pytest.mark.parametrize("make, expected", [
    (lambda: trel.TDigest(0, 500), "TDigest(delta=10, buffer_size=500, count=0, centroids=0)"),
    (lambda: trel.TDigest(9, 7), "TDigest(delta=10, buffer_size=7, count=0, centroids=0)"),
    (lambda: trel.NTDigest(2, 0, 500), "NTDigest(num_digests=2, delta=10, buffer_size=500)"),
    (lambda: trel.GroupedTDigest(3, 500), "GroupedTDigest(delta=10, buffer_size=500, keys=0, count=0)"),
], ids=["tdigest-0", "tdigest-9", "ntdigest-0", "grouped-3"])
def test_reprs_show_the_delta_in_use(make, expected):
    assert repr(make()) == expected
