"""The buffer's sort on the path this process runs (TREL_SORT chooses it; .ci/run runs
the digest tests once per path the machine offers): every path orders exactly as the
radix sort, -0.0 before 0.0, on buffers of awkward sizes and contents. Large buffers
also take the split compression pass, which must give the model's bits."""

import subprocess

import numpy as np
import pytest

import paths
import trel
from model import Digest

PATHS = ["radix", "avx2", "avx512"]
FLIP = np.int64(0x7FFFFFFFFFFFFFFF)
TINY = 5e-324
HUGE = 1.7976931348623157e308


def key_order(x: np.ndarray) -> np.ndarray:
    """x ascending with -0.0 before 0.0: numpy's sort of the flipped bit keys."""
    u = x.view(np.int64)
    k = np.sort(np.where(u < 0, u ^ FLIP, u))
    return np.where(k < 0, k ^ FLIP, k).view(np.float64)


def through_the_sort(x: np.ndarray) -> np.ndarray:
    """The buffer as the digest sorted it. With delta far above 3n every value stays a
    centroid of its own, and the quantile at the middle of each rank is its exact bits."""
    n = len(x)
    d = trel.TDigest(8 * n, n)
    d.update(x)
    return d.quantiles((np.arange(n) + 0.5) / n)


def buffer(kind: str, n: int) -> np.ndarray:
    rng = np.random.default_rng(n)
    pick = lambda values: rng.choice(np.array(values, dtype=np.float64), n)  # noqa: E731
    if kind == "all-equal":
        return np.full(n, 2.5)
    if kind == "signed-zeros":
        return pick([-0.0, 0.0])
    if kind == "zeros-ones-infinities":
        return pick([-0.0, 0.0, 1.0, -1.0, np.inf, -np.inf])
    if kind == "subnormals":
        return pick([TINY, -TINY, 2 * TINY, -0.0, 0.0, 2.2250738585072014e-308 / 3])
    if kind == "huge":
        return pick([HUGE, -HUGE, np.inf, -np.inf, 1e300, -1e300, 0.0])
    if kind == "sorted":
        return np.sort(rng.standard_normal(n))
    if kind == "reversed":
        return np.sort(rng.standard_normal(n))[::-1].copy()
    if kind == "few-distinct":
        return rng.integers(-3, 4, n).astype(np.float64)
    if kind == "ulp-neighbours":  # ties and values a few ulps apart, signed zeros among them
        near_one = 1.0 + rng.integers(-600, 600, n) * 2.0**-52
        near_zero = np.copysign(rng.integers(0, 40, n) * TINY, rng.random(n) - 0.5)
        return np.where(rng.random(n) < 0.5, near_one, near_zero)
    return rng.standard_normal(n) * 1e3


KINDS = ["all-equal", "signed-zeros", "zeros-ones-infinities", "subnormals", "huge", "sorted",
         "reversed", "few-distinct", "normal"]


@pytest.mark.parametrize("n", [64, 65, 127, 500, 4097, 5000], ids=lambda n: f"n{n}")
@pytest.mark.parametrize("kind", KINDS)
def test_sorted_bits_are_the_radix_order(kind, n):
    got = through_the_sort(buffer(kind, n))
    np.testing.assert_array_equal(got.view(np.int64), key_order(buffer(kind, n)).view(np.int64))


@pytest.mark.parametrize("kind", KINDS)
def test_small_buffers_keep_their_comparison_sort(kind):
    # Under 64 values std::sort with < orders the zeros as it falls: values, not bits.
    x = buffer(kind, 63)
    np.testing.assert_array_equal(through_the_sort(x), np.sort(x))


@pytest.mark.parametrize("n", [63, 64, 500, 5000], ids=lambda n: f"n{n}")
@pytest.mark.parametrize("kind", ["signed-zeros", "zeros-ones-infinities", "subnormals"])
def test_unit_weights_keep_the_order_the_values_came_in(kind, n):
    # A weighted buffer is sorted stably: ties, and zeros of either sign, in the order
    # given; all weights 1 take the unweighted sort, which must give that order too.
    x = buffer(kind, n)
    d = trel.TDigest(8 * n, n)
    d.update(x, np.ones(n))
    got = d.quantiles((np.arange(n) + 0.5) / n)
    want = x[np.argsort(x, kind="stable")]
    np.testing.assert_array_equal(got.view(np.int64), want.view(np.int64))
    assert (np.signbit(d.min()), np.signbit(d.max())) == (np.signbit(want[0]), np.signbit(want[-1]))


@pytest.mark.parametrize("buffer_size", [63, 500, 5000], ids=lambda b: f"buffer{b}")
@pytest.mark.parametrize("kind", ["zeros-ones-infinities", "subnormals", "huge", "few-distinct",
                                  "ulp-neighbours", "normal"])
def test_weighted_pairs_meet_the_pass_in_the_models_order(kind, buffer_size):
    # Ties of value (zeros of either sign alike) keep the order they came in, each
    # with its own weight: the mean and weight sums depend on that order to the bit.
    x = buffer(kind, 3 * buffer_size + 7)
    w = np.random.default_rng(buffer_size).uniform(0.5, 2.0, len(x))
    d = trel.TDigest(100, buffer_size)
    d.update(x, w)
    model = Digest(100, buffer_size).add_weighted(x.tolist(), w.tolist())
    fractions = np.linspace(0, 1, 201)
    want = np.array([model.quantile(float(q)) for q in fractions])
    np.testing.assert_array_equal(d.quantiles(fractions).view(np.int64), want.view(np.int64))
    assert (d.count(), np.signbit(d.min())) == (model.count(), np.signbit(model.min))


def run_with(env_value: str | None, code: str) -> subprocess.CompletedProcess:
    return paths.run_with("TREL_SORT", env_value, code)


SAMPLE = """
import hashlib, numpy as np
rng = np.random.default_rng(7)
x = np.concatenate([rng.standard_normal(9000), rng.choice([-0.0, 0.0, np.inf, -np.inf], 1000)])
rng.shuffle(x)
d = trel.TDigest(100, 500)
d.update(x)
print(trel._sort_path(), hashlib.sha256(d.quantiles(np.linspace(0, 1, 1001)).tobytes()).hexdigest())
"""


def test_every_path_the_machine_runs_gives_the_radix_bits():
    radix = run_with("radix", SAMPLE)
    assert radix.stdout.split()[0] == "radix" and radix.stderr == ""
    for path in PATHS[1:]:
        got = run_with(path, SAMPLE)
        if got.stderr:  # not offered here: fell back to another path
            continue
        assert got.stdout.split() == [path, radix.stdout.split()[1]]


@pytest.mark.parametrize("asked", PATHS + ["auto", "", "sse9"])
def test_a_requested_path_runs_or_falls_back_with_a_warning(asked):
    best = run_with(None, "print(trel._sort_path())").stdout.strip()
    got = run_with(asked, "print(trel._sort_path())")
    assert got.returncode == 0
    if asked in ("auto", ""):
        assert (got.stdout.strip(), got.stderr) == (best, "")
    elif got.stdout.strip() == asked:
        assert got.stderr == ""
    else:
        # Unknown, or a sort this processor cannot run: the best path, said once.
        assert got.stdout.strip() == best
        assert got.stderr.count(f"TREL_SORT={asked}") == 1 and f"using {best}" in got.stderr
    assert asked != "sse9" or "not one of" in got.stderr


LARGE = -8.98846567431158e307  # twice its magnitude overflows


def large_buffer_stream(kind: str) -> list[float]:
    rng = np.random.default_rng(len(kind))
    if kind == "overflowing-means":  # the weighted difference of two means overflows
        return rng.choice([LARGE, -LARGE, 0.0, 1.0, HUGE], 12_000).tolist()
    if kind == "infinity-runs":
        return ([-np.inf] * 300 + rng.normal(size=9000).tolist() + [np.inf] * 300) * 2
    return buffer(kind, 12_000).tolist()


@pytest.mark.parametrize("buffer_size", [127, 128, 2048, 5000], ids=lambda b: f"buffer{b}")
@pytest.mark.parametrize("kind", ["overflowing-means", "infinity-runs", "subnormals", "huge",
                                  "few-distinct", "normal"])
def test_large_buffers_agree_with_the_model(kind, buffer_size):
    # No signed zeros: the model sorts with <, which leaves their order free.
    stream = large_buffer_stream(kind)
    native, model = trel.TDigest(100, buffer_size), Digest(100, buffer_size)
    native.update(np.array(stream))
    for x in stream:
        model.add(x)
    fractions = np.linspace(0, 1, 201)
    got = native.quantiles(fractions)
    want = np.array([model.quantile(float(q)) for q in fractions])
    np.testing.assert_array_equal(got.view(np.int64), want.view(np.int64))
