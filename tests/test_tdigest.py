"""TDigest from Python numbers: argument conversion, buffering, compression and
quantile estimates, checked against the literal model in model.py."""

import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import trel
from model import Digest, quantiles

INF = math.inf
NAN = math.nan


def fed(values, delta=100, buffer_size=500):
    d = trel.TDigest(delta, buffer_size)
    for x in values:
        d.add(x)
    return d


def modelled(values, delta=100, buffer_size=500):
    return Digest(delta, buffer_size).add_all(values)


class Index:
    """Not an int, but converts through the integer protocol."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# ---- module surface and argument conversion ----


def test_module_holds_its_classes_and_no_more():
    public = {name for name in dir(trel) if not name.startswith("_")}
    assert public == {"TDigest", "NTDigest", "CEP", "GroupedTDigest", "ArrowColumn", "ArrowTable",
                      "set_num_threads", "get_num_threads"}
    # Private names: which sort and checksum paths run, and the hooks of the Arrow export tests.
    assert {name for name in dir(trel) if name.startswith("_") and not name.endswith("__")} == {
        "_sort_path", "_checksum_path", "_export_test_column", "_export_test_table", "_live_exports",
        "_threads_of_region"}
    assert trel.TDigest.__module__ == "trel"
    assert trel.TDigest.__qualname__ == "TDigest"


@pytest.mark.parametrize(
    "method, line",
    [
        ("__init__", "__init__(self: trel.TDigest, arg0: int, arg1: int) -> None"),
        ("add", "add(self: trel.TDigest, arg0: float) -> None"),
        ("add_arrow", "add_arrow(self: trel.TDigest, arg0: int, arg1: int) -> None"),
        ("quantile", "quantile(self: trel.TDigest, arg0: float) -> float"),
    ],
    ids=["init", "add", "add_arrow", "quantile"],
)
def test_signature_line_opens_the_docstring(method, line):
    assert getattr(trel.TDigest, method).__doc__.splitlines()[0] == line


@pytest.mark.parametrize(
    "args",
    [(100, 500), (0, 0), (Index(100), 500), (np.int64(100), np.uint32(500)),
     (10, 2**16)],
    ids=["ints", "zeros", "index-protocol", "numpy-ints", "buffer-2**16"],
)
def test_constructor_accepts_integers(args):
    d = trel.TDigest(*args)
    d.add(1.5)
    assert d.quantile(0.5) == 1.5


@pytest.mark.parametrize(
    "args",
    [(100.0, 500), (-1, 500), (2**32, 500), ("100", 500), (None, 500), (np.float64(100), 500),
     (100, 500.0), (100, -1), (100, 2**32), (100,), (100, 500, 1)],
    ids=["float-delta", "negative-delta", "delta-2**32", "str-delta", "none-delta",
         "numpy-float-delta", "float-buffer", "negative-buffer", "buffer-2**32", "one-arg",
         "three-args"],
)
def test_constructor_refuses(args):
    with pytest.raises(TypeError, match="incompatible constructor arguments") as info:
        trel.TDigest(*args)
    assert "trel.TDigest(arg0: int, arg1: int)" in str(info.value)


def test_constructor_refuses_keywords():
    with pytest.raises(TypeError):
        trel.TDigest(delta=100, buffer_size=500)


def test_true_is_one():
    values = np.random.default_rng(11).normal(size=3000).tolist()
    # True is delta 1, raised to 10; as a buffer size it is a buffer of one value.
    assert quantiles(fed(values, True, 500)) == quantiles(fed(values, 10, 500))
    assert quantiles(fed(values, 100, True)) == quantiles(fed(values, 100, 1))


@pytest.mark.parametrize(
    "x, value",
    [(3, 3.0), (True, 1.0), (np.float32(0.5), 0.5), (np.int16(-7), -7.0), (Decimal("2.5"), 2.5),
     (Fraction(1, 4), 0.25), (Index(7), 7.0), (2**70, 1.1805916207174113e21)],
    ids=["int", "bool", "numpy-float32", "numpy-int16", "decimal", "fraction", "index-protocol",
         "big-int"],
)
def test_add_converts_numbers(x, value):
    d = trel.TDigest(100, 500)
    d.add(x)
    got = d.quantile(0.5)
    assert type(got) is float
    assert got == value


@pytest.mark.parametrize(
    "call",
    [lambda d: d.add("3"), lambda d: d.add(None), lambda d: d.add([3.0]), lambda d: d.add(x=3),
     lambda d: d.add(), lambda d: d.add(1, 2)],
    ids=["str", "none", "list", "keyword", "no-arg", "two-args"],
)
def test_add_refuses_and_adds_nothing(call):
    d = trel.TDigest(100, 500)
    with pytest.raises(TypeError, match="incompatible function arguments") as info:
        call(d)
    assert "(self: trel.TDigest, arg0: float) -> None" in str(info.value)
    assert math.isnan(d.quantile(0.5))


@pytest.mark.parametrize(
    "call",
    [lambda d: d.quantile("0.5"), lambda d: d.quantile(None), lambda d: d.quantile(q=0.5),
     lambda d: d.add_arrow(-1, 0), lambda d: d.add_arrow(1.0, 0), lambda d: d.add_arrow("1", 0),
     lambda d: d.add_arrow(0), lambda d: d.add_arrow(array=0, schema=0)],
    ids=["quantile-str", "quantile-none", "quantile-keyword", "add_arrow-negative",
         "add_arrow-float", "add_arrow-str", "add_arrow-one-arg", "add_arrow-keywords"],
)
def test_other_methods_refuse_bad_arguments(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(trel.TDigest(100, 500))


def test_quantile_takes_an_int_fraction():
    d = fed([1.0, 2.0, 3.0])
    assert d.quantile(1) == 3.0
    assert d.quantile(0) == 1.0


# ---- empty, one value, two values ----


@pytest.mark.parametrize("q", [0.0, 0.5, 1.0, -0.1, 1.1, NAN], ids=str)
def test_empty_gives_nan(q):
    assert math.isnan(trel.TDigest(100, 500).quantile(q))


@pytest.mark.parametrize("v", [3.5, -2.0, 0.0, 1e308, 5e-324, INF, -INF], ids=repr)
def test_one_value_gives_it_for_every_fraction(v):
    d = fed([v])
    assert [d.quantile(q) for q in (0.0, 1e-9, 0.25, 0.5, 0.75, 1.0)] == [v] * 6


def test_one_negative_zero_keeps_its_sign():
    got = fed([-0.0]).quantile(0.5)
    assert got == 0.0 and math.copysign(1.0, got) == -1.0


@pytest.mark.parametrize("values", [[INF] * 3, [-INF] * 3], ids=["only-inf", "only-minus-inf"])
def test_only_infinities_give_infinities(values):
    # The bounds are the values absorbed, even when all of them are infinite.
    d = fed(values)
    assert [d.quantile(q) for q in (0.0, 0.5, 1.0)] == values


@pytest.mark.parametrize("order", [[1.0, 2.0], [2.0, 1.0]], ids=["ascending", "descending"])
def test_two_values_split_at_half(order):
    d = fed(order)
    fractions = [0.0, 0.25, 0.5, 0.5000000000000001, 0.75, 1.0]
    assert [d.quantile(q) for q in fractions] == [1.0, 1.0, 1.0, 2.0, 2.0, 2.0]


@pytest.mark.parametrize(
    "q", [-0.1, 1.1, -1e-300, 1.0000000000000002, -INF, INF, NAN], ids=repr
)
def test_fraction_outside_unit_interval_gives_nan(q, capfd):
    d = fed(np.random.default_rng(5).normal(size=1000).tolist())
    assert math.isnan(d.quantile(q))
    assert capfd.readouterr().err == ""
    assert not math.isnan(d.quantile(0.5))  # the digest is still sound


def test_ends_of_the_unit_interval_give_the_bounds():
    values = np.random.default_rng(6).normal(size=2500).tolist()
    d = fed(values, delta=50, buffer_size=300)
    assert d.quantile(0.0) == d.quantile(-0.0) == min(values)
    assert d.quantile(1.0) == max(values)


def test_fraction_rounded_onto_a_first_centroid_of_weight_two(capfd):
    # q * 21 is 1.0000000000000002 but index + 1 rounds to 2.0, the end of the first
    # centroid (weight 2): the estimate is its mean, not a failed consistency check.
    d = fed(list(range(21)), delta=10, buffer_size=1000)
    q = 0.04761904761904763
    assert q * 21 > 1
    assert d.quantile(q) == 0.5  # the mean of the first centroid, {0, 1}
    assert d.quantile(1.01 / 21) == pytest.approx(0.5, abs=0.01)
    assert capfd.readouterr().err == ""


def test_buffered_values_are_visible_to_the_first_query():
    d = fed([4.0, 1.0, 3.0, 2.0, 5.0])  # all within the buffer
    assert [d.quantile(q) for q in (0.0, 0.5, 1.0)] == [1.0, 3.0, 5.0]


def test_repeated_queries_agree():
    d = fed(np.random.default_rng(8).uniform(size=777).tolist(), delta=30, buffer_size=100)
    assert quantiles(d) == quantiles(d)


# ---- parameters: delta below 10, buffer sizes 0 and 1 ----


@pytest.fixture(scope="module")
def stream():
    return np.random.default_rng(12).normal(size=3000).tolist()


@pytest.mark.parametrize("delta", [0, 1, 9], ids=lambda d: f"delta{d}")
def test_delta_below_ten_is_ten(stream, delta):
    assert quantiles(fed(stream, delta, 200)) == quantiles(fed(stream, 10, 200))


def test_delta_eleven_differs_from_ten(stream):
    # So that the stream above tells delta 10 apart from its neighbours.
    assert quantiles(fed(stream, 11, 200)) != quantiles(fed(stream, 10, 200))


def test_buffer_size_zero_is_one(stream):
    zero, one, two = (quantiles(fed(stream[:800], 50, b)) for b in (0, 1, 2))
    assert zero == one
    assert one != two


# ---- NaN and infinities ----


def sprinkle(values, extra, every):
    out = []
    for i, x in enumerate(values):
        if i % every == 0:
            out.append(extra)
        out.append(x)
    return out


@pytest.mark.parametrize("buffer_size", [0, 1, 3, 64, 5000], ids=lambda b: f"buffer{b}")
def test_nan_is_skipped(stream, buffer_size):
    with_nan = sprinkle(stream[:1500], NAN, 7) + [NAN, NAN]
    without = stream[:1500]
    assert quantiles(fed(with_nan, 40, buffer_size)) == quantiles(fed(without, 40, buffer_size))


def test_only_nan_leaves_the_digest_empty():
    d = fed([NAN] * 10, buffer_size=3)
    assert math.isnan(d.quantile(0.5))
    d.add(2.0)
    assert d.quantile(0.0) == d.quantile(1.0) == 2.0


def test_infinities_are_kept(stream):
    d = fed(sprinkle(stream[:1000], INF, 50) + [-INF], 100, 100)
    assert d.quantile(0.0) == -INF
    assert d.quantile(1.0) == INF


def test_run_of_infinities_keeps_an_infinite_mean():
    # The top centroids hold only +inf (inf - inf in the mean update); estimates
    # between the last finite centroid and them are +inf, not NaN.
    values = [float(i) for i in range(1, 21)] + [INF] * 20
    d = fed(values, 10, 100)
    assert [d.quantile(q) for q in (0.2, 0.25, 0.3, 0.45)] == [INF] * 4
    assert quantiles(d) == quantiles(modelled(values, 10, 100))


# ---- cross-check against the model ----


def distribution(name, rng, n):
    if name == "normal":
        return rng.normal(size=n).tolist()
    if name == "uniform":
        return rng.uniform(-1e3, 1e3, size=n).tolist()
    if name == "sorted":
        return np.sort(rng.normal(size=n)).tolist()
    if name == "reversed":
        return np.sort(rng.normal(size=n))[::-1].tolist()
    if name == "few-distinct":
        return rng.integers(0, 4, size=n).astype(float).tolist()
    if name == "heavy-tail":
        return (rng.standard_cauchy(size=n) * 1e6).tolist()
    values = rng.normal(size=n)
    if name == "infinities":
        values[rng.integers(0, n, size=n // 40)] = INF
        values[rng.integers(0, n, size=n // 40)] = -INF
    elif name == "nan":
        values[rng.integers(0, n, size=n // 20)] = NAN
    else:
        raise ValueError(name)
    return values.tolist()


DISTRIBUTIONS = ["normal", "uniform", "sorted", "reversed", "few-distinct", "heavy-tail",
                 "infinities", "nan"]


@pytest.mark.parametrize("buffer_size", [0, 1, 7, 500, 5000], ids=lambda b: f"buffer{b}")
@pytest.mark.parametrize("delta", [10, 100, 200], ids=lambda d: f"delta{d}")
@pytest.mark.parametrize("name", DISTRIBUTIONS)
def test_agrees_with_model(name, delta, buffer_size):
    n = 1200 if buffer_size < 10 else 6000
    rng = np.random.default_rng([DISTRIBUTIONS.index(name), delta, buffer_size])
    values = distribution(name, rng, n)
    expected = quantiles(modelled(values, delta, buffer_size))
    assert quantiles(fed(values, delta, buffer_size)) == expected


@pytest.mark.parametrize("buffer_size", [1, 13, 250], ids=lambda b: f"buffer{b}")
def test_queries_between_additions_agree_with_model(buffer_size):
    rng = np.random.default_rng(buffer_size)
    native, model = trel.TDigest(60, buffer_size), Digest(60, buffer_size)
    for i, x in enumerate(rng.normal(size=2500).tolist()):
        native.add(x)
        model.add(x)
        if i % 97 == 0:  # each query merges a part-filled buffer
            q = float(rng.uniform())
            assert native.quantile(q) == model.quantile(q)
    assert quantiles(native) == quantiles(model)
