"""Generated input into every way into trel (hypothesis).

Each outcome is a result equal to that of a reference (the digest model, add one
value at a time, the literal matcher model) or a clear Python exception after which
nothing has changed. Generation is derandomized, so every run tries the same cases.

What a digest's estimates may be, as checked here: for a stream without NaN and
infinities every estimate for q in [0, 1] is a number. Estimates are never outside
[min, max] of the values fed; q = 0 and q = 1 give min and max exactly. As q grows
they never decrease by more than the rounding of one interpolation, a + (b - a) * t,
which at t = 1 may miss b by a unit in the last place of the larger end point (a few
units of the largest magnitude fed are allowed). Once infinities are fed, an
estimate may be NaN, but only where it interpolates between two points one of which
is infinite (inf - inf in the interpolation); that is checked on the model, which
agrees with the digest to the bit.
"""

from __future__ import annotations

import contextlib
import math
from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, event, example, given, settings
from hypothesis import strategies as st

import model
import trel
from arrow_c import CapsuleExport, Releases, exported, raw_column
from test_cep import model_offence, model_sparse

INF, NAN = math.inf, math.nan
M = 2**64
INT64 = st.integers(-(2**63), 2**63 - 1)
NONZERO = st.one_of(st.integers(1, 2**63 - 1), st.integers(-(2**63), -1))

FUZZ = settings(deadline=None, derandomize=True, database=None, print_blob=False,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


def cases(n: int) -> settings:
    return settings(FUZZ, max_examples=n)


def same(a, b) -> bool:
    """Equal as estimate lists: NaN equals NaN, numbers compare with ==."""
    return len(a) == len(b) and all(
        (math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


# ---- streams of values into add and update ------------------------------------

# Finite magnitudes stay below 1e300, so that no difference or weighted difference of
# two values overflows: values near the largest double are separate cases below.
HUGE = 1e300
SPECIAL = [NAN, INF, -INF, 0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, -HUGE, HUGE,
           1.0, -1.0]


def values(infinities: bool):
    special = [x for x in SPECIAL if infinities or not math.isinf(x)]
    return st.one_of(
        st.floats(-HUGE, HUGE),                      # subnormals included
        st.floats(-1e-300, 1e-300),                  # tiny magnitudes
        st.sampled_from(special),
        st.integers(-(2**53), 2**53).map(float),
    )


VALUES = {True: values(True), False: values(False)}


@st.composite
def streams(draw, infinities: bool = True):
    """A list of values, often with repeats: each element is drawn from a small pool
    or afresh."""
    pool = draw(st.lists(VALUES[infinities], min_size=1, max_size=5))
    element = st.one_of(st.sampled_from(pool), VALUES[infinities])
    return draw(st.lists(element, max_size=250))


FRACTIONS = model.FRACTIONS  # sorted, 0 and 1 included


@contextlib.contextmanager
def recorded_interpolations():
    """Records the end points of every interpolation the model makes."""
    calls: list[tuple[float, float]] = []
    real = model.lerp

    def recording(a, b, t):
        calls.append((a, b))
        return real(a, b, t)

    model.lerp = recording
    try:
        yield calls
    finally:
        model.lerp = real


def model_estimates(digest: model.Digest, fractions):
    """The model's estimates, each with whether an interpolation with an infinite end
    point produced it."""
    out = []
    with recorded_interpolations() as calls:
        for q in fractions:
            calls.clear()
            x = digest.quantile(q)
            out.append((x, any(math.isinf(a) or math.isinf(b) for a, b in calls)))
    return out


def check_estimates(got, fed: list[float], fractions, modelled):
    """The invariants of the module docstring, for estimates `got` of a digest fed the
    (non-NaN) values `fed`, against the model's `modelled` estimates."""
    assert same(got, [x for x, _ in modelled])
    if not fed:
        assert all(math.isnan(x) for x in got)
        return
    lo, hi = min(fed), max(fed)
    assert got[0] == lo and got[-1] == hi
    finite = all(math.isfinite(x) for x in fed)
    slack = 4 * math.ulp(max(abs(x) for x in fed if math.isfinite(x))) if any(
        math.isfinite(x) for x in fed) else 0.0
    last = -INF
    for q, x, (_, from_infinite) in zip(fractions, got, modelled):
        if math.isnan(x):
            assert not finite and from_infinite, f"NaN estimate at q={q}"
            continue
        assert lo <= x <= hi, f"estimate {x} at q={q} outside [{lo}, {hi}]"
        assert x >= last - slack, f"estimate {x} at q={q} below {last} before it"
        last = max(last, x)


@cases(250)
@given(
    delta=st.sampled_from([0, 10, 23, 100]),
    buffer_size=st.one_of(st.integers(0, 40), st.just(500)),
    chunks=st.lists(streams(), min_size=1, max_size=4),
    extra=st.lists(st.floats(0, 1), max_size=5),
    arrow=st.booleans(),
)
def test_streams_into_add_and_update(delta, buffer_size, chunks, extra, arrow):
    """Each chunk goes in by add (value by value), by update (one column) and into the
    model; after each, all three agree and the estimates keep the invariants."""
    fractions = sorted(set(FRACTIONS) | set(extra))
    by_add, by_update = trel.TDigest(delta, buffer_size), trel.TDigest(delta, buffer_size)
    reference = model.Digest(delta, buffer_size)
    fed: list[float] = []
    for chunk in chunks:
        for x in chunk:
            by_add.add(x)
        by_update.update(pa.array(chunk, type=pa.float64()) if arrow
                         else np.array(chunk, dtype=np.float64))
        reference.add_all(chunk)
        fed += [x for x in chunk if not math.isnan(x)]
        got = by_add.quantiles(fractions).tolist()
        assert same(by_update.quantiles(fractions).tolist(), got)
        check_estimates(got, fed, fractions, model_estimates(reference, fractions))


@cases(120)
@given(delta=st.sampled_from([10, 50, 100]), buffer_size=st.integers(1, 60),
       stream=streams(infinities=False), dtype=st.sampled_from(["float32", "float16"]))
def test_narrow_floats_equal_their_doubles(delta, buffer_size, stream, dtype):
    """A float32 or float16 column is read as the doubles its values convert to."""
    with np.errstate(over="ignore"):
        narrow = np.array(stream, dtype=np.float64).astype(dtype)  # overflow gives inf
    by_update = trel.TDigest(delta, buffer_size)
    by_update.update(narrow)
    by_add = trel.TDigest(delta, buffer_size)
    for x in narrow.tolist():
        by_add.add(x)
    assert same(by_update.quantiles(FRACTIONS).tolist(), by_add.quantiles(FRACTIONS).tolist())


@cases(100)
@given(stream=streams(), fractions=st.lists(st.floats(), max_size=24),
       shape=st.sampled_from([None, (2, -1), (1, -1, 2)]))
def test_quantiles_of_any_fractions(stream, fractions, shape):
    """Any fractions, in any shape: each estimate is that of quantile, NaN for a
    fraction outside [0, 1] (NaN included)."""
    d = trel.TDigest(50, 30)
    for x in stream:
        d.add(x)
    qs = np.array(fractions, dtype=np.float64)
    if shape is not None and qs.size % 2 == 0:
        qs = qs.reshape(shape)
    got = d.quantiles(qs)
    assert got.shape == qs.shape and got.dtype == np.float64
    expected = [d.quantile(q) for q in qs.ravel().tolist()]
    assert same(got.ravel().tolist(), expected)
    assert all(math.isnan(x) for q, x in zip(qs.ravel().tolist(), expected) if not 0 <= q <= 1)


@st.composite
def merge_plans(draw):
    """Digests (delta, buffer size, stream) and merges (target, sources) among them;
    a target may stand among its own sources, anywhere and more than once."""
    digests = draw(st.lists(st.tuples(st.sampled_from([0, 10, 37, 100]), st.integers(0, 30),
                                      streams()), min_size=1, max_size=4))
    plan = [(draw(st.integers(0, len(digests) - 1)),
             draw(st.lists(st.integers(0, len(digests) - 1), max_size=3)))
            for _ in range(draw(st.integers(1, 4)))]
    return digests, plan


@cases(150)
@given(merge_plans())
def test_merges_keep_the_invariants(plan):
    """Digests built from streams absorb each other (themselves too), by the list form
    and by the single-digest form; each result equals the model and keeps the
    invariants."""
    digests, merges = plan
    natives = [trel.TDigest(delta, b) for delta, b, _ in digests]
    models = [model.Digest(delta, b) for delta, b, _ in digests]
    fed = []
    for native, modelled, (_, _, stream) in zip(natives, models, digests):
        for x in stream:
            native.add(x)
        modelled.add_all(stream)
        fed.append([x for x in stream if not math.isnan(x)])
    for target, sources in merges:
        if len(sources) == 1:
            natives[target].merge(natives[sources[0]])
        else:
            natives[target].merge([natives[i] for i in sources])
        models[target].merge([models[i] for i in sources])
        fed[target] = fed[target] + [x for i in sources for x in fed[i]]  # before it grows
        got = natives[target].quantiles(FRACTIONS).tolist()
        check_estimates(got, fed[target], FRACTIONS, model_estimates(models[target], FRACTIONS))


@pytest.mark.parametrize("sources", ["other-then-self", "self-twice"])
def test_merge_of_itself_after_another_source(sources):
    # A digest listed after another source adds the total it held when the merge
    # began, not the total the merge has already raised.
    d, other = trel.TDigest(100, 500), trel.TDigest(100, 500)
    d.update(np.random.default_rng(1).normal(size=5000))
    other.update(np.random.default_rng(2).normal(size=3000))
    d.merge([other, d] if sources == "other-then-self" else [d, d])
    estimates = d.quantiles(FRACTIONS)  # a total above the weights: "tdigest fail"
    assert not np.isnan(estimates).any() and np.all(np.diff(estimates) >= 0)


# ---- infinities ------------------------------------------------------------------

INFINITY_STREAMS = {
    "repeated-inf": [INF] * 3000,
    "repeated-minus-inf": [-INF] * 3000,
    "minus-inf-then-finite": [-INF] + [float(i % 997) for i in range(6000)],
    "finite-then-inf-runs": [float(i) for i in range(2000)] + [INF] * 500,
    "both-infinities-around-finite": [-INF] * 40 + [float(i) for i in range(3000)] + [INF] * 40,
}


@pytest.mark.parametrize("buffer_size", [1, 37, 500], ids=lambda b: f"buffer{b}")
@pytest.mark.parametrize("name", INFINITY_STREAMS)
def test_infinite_centroids_keep_their_order(name, buffer_size):
    """Where the join would form inf - inf, the centroid keeps its infinite mean.

    The means are not visible from Python; the estimates are. A NaN mean breaks the
    order of the centroids in the next pass (no value compares greater than NaN) and
    shows as NaN estimates between finite centroids: the streams with finite values
    here tell the two apart, and the digest must equal the model, which keeps the
    mean infinite. A digest fed only infinities tells nothing of its means: each of
    its estimates is a bound or an interpolation between infinite points, so only
    the bounds and the absence of other NaN are checked there."""
    stream = INFINITY_STREAMS[name]
    digest, reference = trel.TDigest(100, buffer_size), model.Digest(100, buffer_size)
    for x in stream:
        digest.add(x)
    reference.add_all(stream)
    got = digest.quantiles(FRACTIONS).tolist()
    check_estimates(got, stream, FRACTIONS, model_estimates(reference, FRACTIONS))
    assert digest.quantile(0.0) == min(stream) and digest.quantile(1.0) == max(stream)


def test_minus_infinity_then_finite_values_is_finite_above_the_lowest_band():
    # One -inf joins the lowest finite values in the first centroid (its mean stays
    # -inf); every estimate from the second centroid on is a finite value. With a
    # NaN mean instead, the passes after the join misplace that centroid and the
    # estimates near q = 0.8 are NaN.
    stream = [-INF] + np.random.default_rng(3).normal(size=20_000).tolist()
    digest = trel.TDigest(100, 200)
    for x in stream:
        digest.add(x)
    assert digest.quantile(0.0) == -INF
    upper = digest.quantiles(np.linspace(0.01, 1.0, 100))
    assert np.isfinite(upper).all()
    assert np.all(np.diff(upper) >= 0)


LARGE = -8.98846567431158e307  # twice its magnitude overflows
OVERFLOWING_STREAMS = {
    # the interpolation between opposite ends: b - a overflows
    "opposite-largest": (100, 500, [-1e308, 1e308] * 50),
    # the mean update: (c.mean - last.mean) * c.weight overflows
    "weighted-difference": (
        10, 1, [-1.0, -1.0, LARGE, 0.0, 0.0, LARGE, -1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]),
}


@pytest.mark.parametrize("delta, buffer_size, stream", OVERFLOWING_STREAMS.values(),
                         ids=OVERFLOWING_STREAMS.keys())
def test_values_near_the_largest_double_stay_within_bounds(delta, buffer_size, stream):
    digest = trel.TDigest(delta, buffer_size)
    for x in stream:
        digest.add(x)
    got = digest.quantiles(FRACTIONS)
    assert np.all((got >= min(stream)) & (got <= max(stream))), got
    assert np.all(np.diff(got) >= 0), got


# ---- hand-built structs into the address methods --------------------------------

MAXLEN = 48
PRIMITIVES = {b"c": np.int8, b"C": np.uint8, b"s": np.int16, b"S": np.uint16, b"i": np.int32,
              b"I": np.uint32, b"l": np.int64, b"L": np.uint64, b"e": np.float16,
              b"f": np.float32, b"g": np.float64}
# DECIMAL64 holds 8-byte elements, as every column of these cases; columns read it as
# doubles, the address path refuses it. A decimal of no Arrow width is refused by both.
DECIMAL64 = b"d:9,2,64"
ODD_FORMATS = [b"", b"b", b"+s", b"tsu:", b"tsn:UTC", b"u", b"z", b"n", b"w:8", DECIMAL64,
               b"d:9,2,512", b"?"]


@dataclass
class Fields:
    """The fields of one hand-built column; `data` holds MAXLEN elements of 8 bytes."""

    data: bytes
    fmt: bytes | None
    length: int
    offset: int = 0
    null_count: int = 0
    n_buffers: int = 2
    schema_released: bool = False
    array_released: bool = False
    validity: bytes | None = None

    def column(self, releases: Releases):
        return raw_column(self.data, self.fmt, length=self.length, offset=self.offset,
                          null_count=self.null_count, n_buffers=self.n_buffers,
                          validity=self.validity, schema_released=self.schema_released,
                          array_released=self.array_released, releases=releases)

    def values(self) -> list:
        """The elements an accepted column holds (a primitive format; offset 0)."""
        dtype = PRIMITIVES[self.fmt[:1]]
        return np.frombuffer(self.data, dtype=dtype, count=self.length).tolist()


SPOILERS = {
    "format": st.one_of(st.sampled_from(ODD_FORMATS), st.binary(max_size=3), st.none(),
                        st.sampled_from(list(PRIMITIVES))),
    "length": st.one_of(st.just(0), st.just(-1), st.integers(-(2**63), -1)),
    "offset": st.one_of(st.just(1), NONZERO),
    "null_count": st.one_of(st.just(-1), st.just(1), NONZERO),
    "n_buffers": st.one_of(st.sampled_from([0, 1, 3]), INT64),
    "schema_released": st.just(True),
    "array_released": st.just(True),
}


PRIMITIVE_FORMATS = st.sampled_from(list(PRIMITIVES))
ADDRESS_DATA = st.binary(min_size=8 * MAXLEN, max_size=8 * MAXLEN)
BITMAPS = st.one_of(st.none(), st.binary(min_size=MAXLEN // 8, max_size=MAXLEN // 8))
SPOILED = st.sets(st.sampled_from(sorted(SPOILERS)), max_size=3)


@st.composite
def address_columns(draw, fmt=None, data=None, spoil=True):
    """A column that is well formed but for zero to three spoiled fields (none when
    `spoil` is false)."""
    fmt = fmt if fmt is not None else draw(PRIMITIVE_FORMATS)
    data = data if data is not None else draw(ADDRESS_DATA)
    f = Fields(data, fmt, draw(st.integers(1, MAXLEN)), validity=draw(BITMAPS))
    for name in draw(SPOILED) if spoil else ():
        value = draw(SPOILERS[name])
        setattr(f, "fmt" if name == "format" else name, value)
    return f


def import_refusal(f: Fields) -> str | None:
    """The message of the first import check that the column fails, in their order."""
    if f.schema_released:
        return "arrowSchema was released."
    if f.array_released:
        return "arrowArray was released."
    if f.offset != 0:
        return "Offsets are not supported during arrow conversion yet."
    if f.length <= 0:
        return "Array length needs to be non-negative."
    if f.fmt is None:
        return "format must not be null"
    if f.fmt[:1] not in PRIMITIVES and f.fmt[:1] != b"b":
        return "format is not one of the twelve supported primitive types"
    if f.null_count != 0:
        return "trel kernels cannot handle nulls yet."
    if f.n_buffers != 2:
        return "Primitive types expect two buffers as input."
    return None


def digest_refusal(f: Fields) -> str | None:
    refusal = import_refusal(f)
    if refusal is None and f.fmt[:1] == b"b":
        return "boolean columns are not supported: cast them to a numeric type first"
    return refusal


DIGEST = (40, 16)  # small buffers: the columns cross several passes
PREFILL = [0.5, -3.0, 7.25, 2.0, 1e6]
PROBES = [i / 40 for i in range(41)]  # where digests fed hand-built columns are compared


def reference(*columns) -> trel.TDigest:
    """A digest fed PREFILL, queried once, then fed the given value lists by add."""
    d = trel.TDigest(*DIGEST)
    for x in PREFILL:
        d.add(x)
    d.quantiles(PROBES)
    for values in columns:
        for x in values:
            d.add(float(x))
    return d


PREFILL_COLUMN = pa.array(PREFILL)


def prefilled_ntdigest(n: int) -> trel.NTDigest:
    # add_arrow, not update: each parallel region costs a thread start-up per core.
    nt = trel.NTDigest(n, *DIGEST)
    with exported(PREFILL_COLUMN) as col:
        for i in range(n):
            nt.add_arrow(i, *col.pair)
            nt.quantile(i, 0.5)  # the same single merge as the reference's query
    return nt


def nt_estimates(nt: trel.NTDigest, i: int) -> list:
    return [nt.quantile(i, q) for q in PROBES]


@contextlib.contextmanager
def outcome(refusal: str | None, error=ValueError):
    """Expects a refusal with exactly this message, or no exception when it is None."""
    if refusal is None:
        yield
        return
    with pytest.raises(error) as info:
        yield
    assert str(info.value) == refusal


@cases(300)
@given(f=address_columns())
def test_tdigest_add_arrow_fields(f):
    releases = Releases()
    col = f.column(releases)
    digest = reference()
    refusal = digest_refusal(f)
    event(refusal or "accepted")
    with outcome(refusal):
        digest.add_arrow(*col.pair)
    expected = reference() if refusal else reference(f.values())
    assert same(digest.quantiles(PROBES).tolist(), expected.quantiles(PROBES).tolist())
    assert (releases.schema, releases.array) == (0, 0)


@cases(200)
@given(f=address_columns(), index=st.integers(-1, 4))
def test_ntdigest_add_arrow_fields(f, index):
    releases = Releases()
    col = f.column(releases)
    nt = prefilled_ntdigest(3)
    if index < 0:
        with pytest.raises(TypeError):
            nt.add_arrow(index, *col.pair)
    elif index >= 3:
        with pytest.raises(IndexError):
            nt.add_arrow(index, *col.pair)
    else:
        refusal = digest_refusal(f)
        with outcome(refusal):
            nt.add_arrow(index, *col.pair)
        if refusal is None:
            expected = reference(f.values()).quantiles(PROBES).tolist()
            assert same(nt_estimates(nt, index), expected)
    untouched = reference().quantiles(PROBES).tolist()
    for i in range(3):
        if i != index or digest_refusal(f) is not None:
            assert same(nt_estimates(nt, i), untouched)
    assert (releases.schema, releases.array) == (0, 0)


@st.composite
def column_batches(draw):
    """Mostly one column per digest (three), a quarter of them spoiled."""
    count = draw(st.sampled_from([3, 3, 3, 3, 0, 1, 2, 4]))
    return [draw(address_columns(spoil=draw(st.integers(0, 3)) == 0)) for _ in range(count)]


@cases(200)
@given(fields=column_batches(), schema_surplus=st.sampled_from([0, 0, 0, -1, 1]))
def test_ntdigest_batch_add_arrow_fields(fields, schema_surplus):
    releases = Releases()
    cols = [f.column(releases) for f in fields]
    arrays = [c.array for c in cols]
    schemas = [c.schema for c in cols]
    if schema_surplus < 0:
        schemas = schemas[:-1]
    elif schema_surplus > 0:
        schemas = schemas + [cols[0].schema if cols else 0]
    nt = prefilled_ntdigest(3)
    if len(arrays) != len(schemas):
        refusal = "arrowArrayPtrs and arrowSchemaPtrs must be the same size"
    elif len(arrays) != 3:
        refusal = "arrowArrayPtrs and tdigests_ must be the same size"
    else:
        refusal = next((r for r in map(digest_refusal, fields) if r is not None), None)
    event(refusal or "accepted")
    with outcome(refusal):
        nt.batch_add_arrow(arrays, schemas)
    for i in range(3):
        expected = reference() if refusal else reference(fields[i].values())
        assert same(nt_estimates(nt, i), expected.quantiles(PROBES).tolist())
    assert (releases.schema, releases.array) == (0, 0)


def uint64_bytes(values) -> bytes:
    padded = list(values) + [0] * (MAXLEN - len(values))
    return np.array(padded, dtype=np.uint64).tobytes()


@st.composite
def event_tables(draw, empty_lists: bool, entries: int = MAXLEN):
    """(gaps, timestamps, position lists): timestamps ascending in small steps (equal
    ones too) from 0, 1000 or near 2**64, so that windows and wrap-around both occur;
    lists of rows in any order, with repeats."""
    stages = draw(st.integers(1, 5))
    rows = draw(st.integers(1, MAXLEN))
    t = draw(st.sampled_from([0, 1000, M - 200]))
    timestamps = []
    for step in draw(st.lists(st.sampled_from([0, 0, 1, 2, 3, 7]), min_size=rows,
                              max_size=rows)):
        t = min(t + step, M - 1)
        timestamps.append(t)
    gaps = draw(st.lists(st.sampled_from([0, 1, 2, 3, 5, 8, 20, 2**32 - 1]),
                         min_size=stages - 1, max_size=stages - 1))
    lists = draw(st.lists(st.lists(st.integers(0, rows - 1), min_size=0 if empty_lists else 1,
                                   max_size=entries), min_size=stages, max_size=stages + 1))
    if draw(st.booleans()):
        lists = [sorted(x) for x in lists]
    return gaps, timestamps, lists


@st.composite
def matcher_batches(draw):
    """An event table as hand-built columns, some spoiled, and the address lists."""
    gaps, timestamps, lists = draw(event_tables(empty_lists=False, entries=16))
    spoiled = st.integers(0, 3).map(lambda n: n == 0)  # a quarter of the columns
    ts = draw(address_columns(fmt=b"L", data=uint64_bytes(timestamps), spoil=draw(spoiled)))
    if not draw(st.integers(0, 3)) == 0:  # mostly the table's own length
        ts.length = len(timestamps)
    positions = []
    for entries in lists:
        # now and then a row one past the table, or far beyond it
        entries = entries + draw(st.sampled_from([[], [], [], [len(timestamps)], [M - 1]]))
        p = draw(address_columns(fmt=b"L", data=uint64_bytes(entries[:MAXLEN]),
                                 spoil=draw(spoiled)))
        if not draw(st.integers(0, 3)) == 0:
            p.length = min(len(entries), MAXLEN)
        positions.append(p)
    columns = draw(st.sampled_from(["all", "all", "all", "all", "one-short", "none"]))
    schema_surplus = draw(st.sampled_from([0, 0, 0, -1, 1, 2]))
    return gaps, [ts, *positions], columns, schema_surplus


ROW = "position is not a row of the timestamp column"


def matcher_refusals(gaps, fields: list[Fields], n_arrays: int, n_schemas: int) -> set:
    """The messages the batch matcher may refuse with (empty: it must not refuse).

    The import and format checks come column by column; the row check of a position
    column may come right after its import or after every column's import."""
    stages = len(gaps) + 1
    if n_arrays == 0 or n_schemas == 0:
        return {"address lists must not be empty"}
    if n_schemas < n_arrays:
        return {"every array address needs a schema address"}
    if n_arrays < stages + 1:
        return {"need a timestamp column and one position column per stage"}
    ts = fields[0]
    if ts.schema_released:
        return {"arrowSchema was released."}
    if ts.fmt is None:
        return {"format must not be null"}
    if ts.fmt[:1] != b"L":
        return {"format must be uint64_t"}
    row_fault = False
    for i, f in enumerate(fields[:n_arrays]):
        refusal = import_refusal(f)
        if refusal is None and i > 0 and f.fmt[:1] != b"L":
            refusal = "position columns must be uint64_t"
        if refusal is not None:
            return {refusal, ROW} if row_fault else {refusal}
        if 1 <= i <= stages and max(f.values()) >= ts.length:
            row_fault = True
    return {ROW} if row_fault else set()


@cases(200)
@given(batch=matcher_batches())
def test_cep_do_arrow_batch_fields(batch):
    gaps, fields, columns, schema_surplus = batch
    releases = Releases()
    cols = [f.column(releases) for f in fields]
    n_arrays = {"all": len(cols), "one-short": len(cols) - 1, "none": 0}[columns]
    arrays = [c.array for c in cols[:n_arrays]]
    # Schema addresses beyond the arrays are never read: 0 would crash if they were.
    schemas = [c.schema for c in cols[:max(0, n_arrays + min(schema_surplus, 0))]]
    schemas += [0] * max(schema_surplus, 0)
    refusals = matcher_refusals(gaps, fields, len(arrays), len(schemas))
    event(" or ".join(sorted(refusals)) or "accepted")
    if refusals:
        with pytest.raises(ValueError) as info:
            trel.CEP(gaps).do_arrow_batch(arrays, schemas)
        assert str(info.value) in refusals
    else:
        result = trel.CEP(gaps).do_arrow_batch(arrays, schemas)
        timestamps = fields[0].values()
        expected = model_sparse(timestamps, [f.values() for f in fields[1:len(arrays)]], gaps)
        assert result.shape == (len(gaps) + 1, len(expected[0]))
        assert result.tolist() == expected
    assert (releases.schema, releases.array) == (0, 0)


# ---- hand-built capsules into update ---------------------------------------------


@dataclass
class CapsuleFields(Fields):
    values_missing: bool = False

    def column(self, releases: Releases):
        return raw_column(self.data, self.fmt, length=self.length, offset=self.offset,
                          null_count=self.null_count, n_buffers=self.n_buffers,
                          validity=self.validity, values_missing=self.values_missing,
                          schema_released=self.schema_released,
                          array_released=self.array_released, releases=releases)

    def values(self) -> list:
        """The non-null elements, from the offset on (the bitmap counts when
        null_count is not 0)."""
        dtype = np.int64 if self.fmt == DECIMAL64 else PRIMITIVES[self.fmt]
        data = np.frombuffer(self.data, dtype=dtype)[self.offset:self.offset + self.length]
        if self.fmt == DECIMAL64:
            data = data.astype(np.float64) / 100.0
        if self.null_count == 0 or self.validity is None:
            return data.tolist()
        bits = np.unpackbits(np.frombuffer(self.validity, dtype=np.uint8), bitorder="little")
        return [x for x, valid in zip(data.tolist(), bits[self.offset:]) if valid]


CAPSULE_SPOILERS = {
    # a format is a C string: what follows a NUL byte is not part of it
    "format": st.one_of(st.sampled_from(ODD_FORMATS), st.none(),
                        st.binary(max_size=3).map(lambda b: b.split(b"\0")[0]),
                        st.sampled_from([b"gg", b"L:", b"ts"])),
    "length": st.integers(-(2**63), -1),
    "offset": st.integers(-(2**63), -1),
    "n_buffers": st.one_of(st.sampled_from([0, 1, 3]), INT64),
    "schema_released": st.just(True),
    "array_released": st.just(True),
    "values_missing": st.just(True),
}


@st.composite
def capsule_columns(draw):
    """A column with any offset, length and null count that its buffers hold (2 *
    MAXLEN elements), spoiled in zero to two fields."""
    f = CapsuleFields(
        draw(st.binary(min_size=16 * MAXLEN, max_size=16 * MAXLEN)),
        draw(st.sampled_from(list(PRIMITIVES))),
        draw(st.integers(0, MAXLEN)),
        offset=draw(st.integers(0, MAXLEN)),
        null_count=draw(st.one_of(st.just(0), st.just(-1), st.integers(1, MAXLEN))),
        validity=draw(st.one_of(st.none(), st.binary(min_size=MAXLEN // 4,
                                                     max_size=MAXLEN // 4))),
    )
    for name in draw(st.sets(st.sampled_from(sorted(CAPSULE_SPOILERS)), max_size=2)):
        value = draw(CAPSULE_SPOILERS[name])
        setattr(f, "fmt" if name == "format" else name, value)
    return f


def capsule_refusal(f: CapsuleFields):
    """The exception type the capsule import raises for these fields, or None."""
    if f.schema_released or f.array_released:
        return ValueError  # a consumed capsule
    fmt = f.fmt
    if fmt is None:
        return ValueError
    if fmt == b"+s":  # a table, here of no columns
        if f.offset < 0 or (f.null_count != 0 and f.n_buffers > 0 and f.validity is not None):
            return ValueError
        return TypeError
    timestamp = fmt[:2] == b"ts" and len(fmt) >= 4 and fmt[3:4] == b":"
    if not (fmt in PRIMITIVES or fmt == b"b" or timestamp or fmt == DECIMAL64):
        return TypeError
    if f.length < 0 or f.offset < 0 or f.n_buffers != 2:
        return ValueError
    if f.values_missing and f.length > 0:
        return ValueError
    if fmt == b"b" or timestamp:
        return TypeError
    return None


@cases(300)
@given(f=capsule_columns())
# a format that is not UTF-8 is named in a readable message, not a decoding error
@example(f=CapsuleFields(bytes(16 * MAXLEN), b"\x80", 0))
def test_update_capsule_fields(f):
    releases = Releases()
    col = f.column(releases)
    digest = reference()
    refusal = capsule_refusal(f)
    event(refusal.__name__ if refusal else "accepted")
    if refusal is None:
        digest.update(CapsuleExport(col))
        expected = reference(f.values())
    else:
        with pytest.raises(refusal):
            digest.update(CapsuleExport(col))
        expected = reference()
    assert same(digest.quantiles(PROBES).tolist(), expected.quantiles(PROBES).tolist())
    # Whatever the import took it released once; what it did not take it left alone.
    taken_schema = not f.schema_released
    taken_array = taken_schema and not f.array_released
    assert (releases.schema, releases.array) == (int(taken_schema), int(taken_array))


@cases(150)
@given(f=capsule_columns(), position=st.integers(0, 2))
def test_ntdigest_update_capsule_fields_all_or_nothing(f, position):
    releases = Releases()
    col = f.column(releases)
    good = [np.array([1.0, 2.5, -4.0]), pa.array([3.0, None, 9.5])]
    columns = good[:position] + [CapsuleExport(col)] + good[position:]
    nt = prefilled_ntdigest(3)
    refusal = capsule_refusal(f)
    if refusal is None:
        nt.update(columns)
    else:
        with pytest.raises(refusal):
            nt.update(columns)
    for i in range(3):
        if refusal is not None:
            expected = reference()
        elif i == position:
            expected = reference(f.values())
        else:
            expected = reference([x for x in good[i - (i > position)].tolist() if x is not None])
        assert same(nt_estimates(nt, i), expected.quantiles(PROBES).tolist())


# ---- event tables into both matcher entry points ---------------------------------

TIMESTAMP_FORMS = {
    "numpy-uint64": lambda t: np.array(t, dtype=np.uint64),
    "arrow-uint64": lambda t: pa.array(t, type=pa.uint64()),
    "arrow-chunked": lambda t: pa.chunked_array([pa.array(t[:1], type=pa.uint64()),
                                                 pa.array(t[1:], type=pa.uint64())]),
    "numpy-strided": lambda t: np.repeat(np.array(t, dtype=np.uint64), 2)[1::2],
}
POSITION_FORMS = {
    "numpy-int64": lambda v: np.array(v, dtype=np.int64),
    "numpy-uint16": lambda v: np.array(v, dtype=np.uint16),
    "arrow-uint64": lambda v: pa.array(v, type=pa.uint64()),
    "arrow-sliced": lambda v: pa.array([7, *v], type=pa.uint64())[1:],
}


@cases(300)
@given(table=event_tables(empty_lists=True), ts_form=st.sampled_from(sorted(TIMESTAMP_FORMS)),
       position_form=st.sampled_from(sorted(POSITION_FORMS)))
def test_matchers_equal_the_model(table, ts_form, position_form):
    gaps, timestamps, lists = table
    expected = model_sparse(timestamps, lists, gaps)
    cep = trel.CEP(gaps)
    searched = lists[:len(gaps) + 1]  # match takes one list per stage; the address form more
    args = (TIMESTAMP_FORMS[ts_form](timestamps), [POSITION_FORMS[position_form](v) for v in searched])
    offence = model_offence(timestamps, lists[:len(gaps) + 1])
    event("refused" if offence else "searched")
    if offence is not None:
        with pytest.raises(ValueError, match=f"stage {offence[0]}, position {offence[1]} "):
            cep.match(*args)
    else:
        got = cep.match(*args)
        assert got.shape == (len(gaps) + 1, len(expected[0]))
        assert got.tolist() == expected
    if all(lists):  # the address form refuses empty columns
        with exported(*[pa.array(c, type=pa.uint64()) for c in [timestamps, *lists]]) as cols:
            by_address = cep.do_arrow_batch([c.array for c in cols], [c.schema for c in cols])
        assert by_address.tolist() == expected


@cases(200)
@given(gaps=st.lists(st.integers(-2, 2**32 + 1), max_size=4),
       timestamps=st.lists(st.integers(-3, 40), max_size=12),
       lists=st.lists(st.lists(st.integers(-2, 14), max_size=6), max_size=6),
       null_row=st.booleans())
def test_match_refusals(gaps, timestamps, lists, null_row):
    """Bad gaps, negative or null ticks, too few or too many stage columns, negative positions or
    rows beyond the table: a clear exception, else the model's chains."""
    if any(g < 0 or g >= 2**32 for g in gaps):
        with pytest.raises(TypeError):
            trel.CEP(gaps)
        return
    cep = trel.CEP(gaps)
    stages = len(gaps) + 1
    ts = pa.array([None if null_row and i == 0 else t for i, t in enumerate(timestamps)],
                  type=pa.int64())
    bad = (
        len(lists) != stages
        or any(t < 0 for t in timestamps)
        or (null_row and timestamps)
        or any(p < 0 for v in lists for p in v)
        or any(p >= len(timestamps) for v in lists[:stages] for p in v)
        or model_offence(timestamps, lists[:stages]) is not None
    )
    positions = [np.array(v, dtype=np.int64) for v in lists]
    if bad:
        with pytest.raises(ValueError):
            cep.match(ts, positions)
    else:
        assert cep.match(ts, positions).tolist() == model_sparse(timestamps, lists, gaps)
