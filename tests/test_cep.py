"""CEP: pattern construction, the sparse and tuple searches through do_arrow_batch,
its refusals, and the NumPy result."""

from __future__ import annotations

import contextlib
import random
from collections import deque

import numpy as np
import pyarrow as pa
import pytest

import trel
from arrow_c import exported, handmade

M = 2**64  # timestamp + gap wraps modulo M


@contextlib.contextmanager
def table(timestamps, *lists):
    """Exports the timestamp column and the position lists as uint64 columns."""
    arrays = [pa.array(c, type=pa.uint64()) for c in (timestamps, *lists)]
    with exported(*arrays) as cols:
        yield cols if isinstance(cols, list) else [cols]


def addresses(cols):
    return [c.array for c in cols], [c.schema for c in cols]


def match(gaps, timestamps, *lists) -> np.ndarray:
    with table(timestamps, *lists) as cols:
        return trel.CEP(gaps).do_arrow_batch(*addresses(cols))


# --- A literal model of the two searches ------------------------------------


def model_tuples(candidates, gaps):
    """Breadth-first: every chain from candidates[0][0] with p <= v <= p + gap."""
    n = len(candidates)
    start = candidates[0][0]
    if n == 1:
        return [[start]]
    result = []
    queue = deque([([start], 0, start)])
    while queue:
        chain, t, p = queue.popleft()
        reach = (p + gaps[t]) % M
        for v in candidates[t + 1]:
            if p <= v <= reach:
                if t == n - 2:
                    result.append(chain + [v])
                else:
                    queue.append((chain + [v], t + 1, v))
    return result


def model_sparse(timestamps, conditions, gaps):
    """Windows in timestamps, forward-only cursors, one result column per stage."""
    T = timestamps
    n = len(gaps) + 1
    cursors = [0] * n
    result = [[] for _ in range(n)]
    for start in conditions[0]:
        K = [[start]] + [[] for _ in range(n - 1)]
        lower = T[start]
        upper = (T[start] + gaps[0]) % M if n > 1 else lower
        for s in range(1, n):
            L = conditions[s]
            while cursors[s] < len(L) and T[L[cursors[s]]] < lower:
                cursors[s] += 1
            if cursors[s] == len(L):
                return result
            first = T[L[cursors[s]]]
            if K[s - 1]:
                j = cursors[s]
                while j < len(L) and T[L[j]] <= upper:
                    K[s].append(L[j])
                    j += 1
            if s < n - 1:
                lower = first
                if K[s]:
                    upper = (T[K[s][-1]] + gaps[s]) % M
        for chain in model_tuples(K, gaps):
            for i in range(n):
                result[i].append(chain[i])
    return result


def model_offence(timestamps, lists, groups=None):
    """(stage, position in its list) of the first entry that match refuses: a row
    below the one before it, or a timestamp below the one before it in the same run
    of equal groups. None when match accepts the lists."""
    for stage, rows in enumerate(lists):
        for j in range(1, len(rows)):
            a, b = rows[j - 1], rows[j]
            if b < a:
                return stage, j
            same_run = groups is None or all(groups[r] == groups[r + 1] for r in range(a, b))
            if same_run and timestamps[b] < timestamps[a]:
                return stage, j
    return None


def model_runs(timestamps, lists, gaps, groups):
    """The chains of every run of equal groups searched on its own, concatenated in
    run order, positions global."""
    n = len(gaps) + 1
    result = [[] for _ in range(n)]
    begin = 0
    while begin < len(groups):
        end = begin + 1
        while end < len(groups) and groups[end] == groups[begin]:
            end += 1
        local = [[p - begin for p in rows if begin <= p < end] for rows in lists]
        for i, column in enumerate(model_sparse(timestamps[begin:end], local, gaps)):
            result[i] += [p + begin for p in column]
        begin = end
    return result


# --- Worked examples and edge cases -----------------------------------------

WORKED = ([10, 12, 15, 20, 31, 33], [0, 3], [1, 2, 4], [3, 4, 5])
WORKED_RESULT = [[0, 0], [1, 2], [3, 3]]
FLAT = [100] * 7 + [101]

CASES = [
    pytest.param([5, 10], WORKED, WORKED_RESULT, id="worked-example"),
    pytest.param([5], ([10, 20, 30], [0, 1, 2], [0, 1]), [[0, 1], [0, 1]], id="early-end"),
    pytest.param([5], (range(6), [3, 0], [1]), [[], []], id="cursor-at-end-for-later-start"),
    pytest.param([5, 5], ([0, 1, 2, 3, 50, 51], [0, 4], [1, 5], [2]), [[0], [1], [2]],
                 id="early-end-at-last-stage"),
    pytest.param([5], ([0, 10, 20, 21], [0, 2], [1, 3]), [[2], [3]],
                 id="empty-window-then-next-start"),
    pytest.param([3], (FLAT, [0], [5, 7]), [[], []], id="no-chain-window-in-timestamps"),
    pytest.param([3], (FLAT, [0], [2, 3, 7]), [[0, 0], [2, 3]], id="row-test-in-positions"),
    pytest.param([0], ([7, 7, 7], [0, 1], [0, 1, 2]), [[0, 1], [0, 1]],
                 id="gap-zero-equal-timestamps"),
    pytest.param([5], ([10, 12, 15], [0, 0], [1, 2]), [[0, 0, 0, 0], [1, 2, 1, 2]],
                 id="duplicated-starts"),
    pytest.param([2, 2], (range(4), [0], [1, 1], [2]), [[0, 0], [1, 1], [2, 2]],
                 id="duplicated-later-entry"),
    pytest.param([3, 3], (range(8), [0], [1, 2], [2, 3]),
                 [[0, 0, 0, 0], [1, 1, 2, 2], [2, 3, 2, 3]], id="breadth-first-order"),
    pytest.param([3, 3], (range(8), [0], [2, 1], [3, 2]),
                 [[0, 0, 0, 0], [2, 2, 1, 1], [3, 2, 3, 2]], id="unsorted-order-by-position"),
    pytest.param([5], (range(6), [2, 0], [1, 3]), [[2, 0], [3, 3]],
                 id="unsorted-passed-entry-lost"),
    pytest.param([5], (range(10), [0], [1, 9, 2]), [[0], [1]],
                 id="unsorted-gathering-stops-beyond-window"),
    pytest.param([5], ([M - 3, M - 3, M - 1], [0], [1, 2]), [[], []], id="wrap-around"),
    pytest.param([2], ([M - 3, M - 3, M - 1], [0], [1, 2]), [[0, 0], [1, 2]],
                 id="no-wrap-up-to-max"),
    pytest.param([4294967295], ([0, 5], [0], [1]), [[0], [1]], id="largest-gap"),
    pytest.param([5, 10], (*WORKED, [99, M - 1], [0]), WORKED_RESULT, id="extra-columns"),
    pytest.param([], ([1, 2, 3, 4], [3, 1, 1]), [[3, 1, 1]], id="one-stage"),
    pytest.param([], ([1, 2], [1], [5]), [[1]], id="one-stage-extra-column"),
]


@pytest.mark.parametrize("gaps, columns, expected", CASES)
def test_edge_cases(gaps, columns, expected):
    result = match(gaps, *columns)
    assert result.tolist() == expected
    assert result.shape == (len(gaps) + 1, len(expected[0]))
    assert model_sparse(list(columns[0]), [list(c) for c in columns[1:]], gaps) == expected


@pytest.mark.parametrize(
    "gaps, columns",
    [pytest.param([5, 10], WORKED, id="chains"),
     pytest.param([3], (FLAT, [0], [5, 7]), id="no-chain")],
)
def test_result_layout(gaps, columns):
    result = match(gaps, *columns)
    m = result.shape[1]
    assert result.dtype == np.uint64
    assert result.ndim == 2
    assert result.flags.c_contiguous
    if m:  # NumPy sets the strides of an empty array to zero itself
        assert result.strides == (8 * m, 8)


def test_result_owns_its_memory():
    arrays = [pa.array(c, type=pa.uint64()) for c in WORKED]
    cep = trel.CEP([5, 10])
    with exported(*arrays) as cols:
        first = cep.do_arrow_batch(*addresses(cols))
        assert first.flags.owndata and first.base is None
        first[:] = 77
        second = cep.do_arrow_batch(*addresses(cols))
    assert second.tolist() == WORKED_RESULT
    assert not np.shares_memory(first, second)
    assert [a.to_pylist() for a in arrays] == [list(c) for c in WORKED]


def test_schema_addresses_beyond_the_arrays_are_never_read():
    with table(*WORKED) as cols:
        arrays, schemas = addresses(cols)
        result = trel.CEP([5, 10]).do_arrow_batch(arrays, schemas + [0, 8])
    assert result.tolist() == WORKED_RESULT


# --- Randomised cross-check against the model --------------------------------


def random_table(rng: random.Random, stages: int, sorted_lists: bool):
    rows = rng.randint(1, 60)
    # Near the top of the range, timestamp + gap wraps.
    t = rng.choice([0, 1000, M - 200])
    timestamps = []
    for _ in range(rows):
        t += rng.choice([0, 0, 1, 2, 3])  # repeats give equal timestamps
        timestamps.append(t)
    gaps = [rng.choice([0, 0, 1, 2, 3, 5, 8, 20]) for _ in range(stages - 1)]
    lists = []
    for _ in range(stages):
        entries = [rng.randrange(rows) for _ in range(rng.randint(1, max(1, rows // 2)))]
        lists.append(sorted(entries) if sorted_lists else entries)
    return gaps, timestamps, lists


@pytest.mark.parametrize("stages", [2, 3, 4, 5])
@pytest.mark.parametrize("sorted_lists", [True, False], ids=["sorted", "unsorted"])
def test_matches_model_on_random_tables(stages, sorted_lists):
    rng = random.Random(1000 * stages + sorted_lists)
    found = 0
    for _ in range(150):
        gaps, timestamps, lists = random_table(rng, stages, sorted_lists)
        expected = model_sparse(timestamps, lists, gaps)
        result = match(gaps, timestamps, *lists)
        assert result.shape == (stages, len(expected[0]))
        assert result.tolist() == expected, (gaps, timestamps, lists)
        found += len(expected[0])
    assert found > 0  # the tables do produce chains


# --- Refusals ------------------------------------------------------------------


def uint64(values, **kw):
    return handmade(values, dtype=np.uint64, **kw)


def worked_columns():
    return [uint64(c) for c in WORKED]


def replaced(index, column):
    """The worked example's columns with one column replaced."""
    def make():
        cols = worked_columns()
        cols[index] = column()
        return cols
    return make


def appended(column):
    return lambda: worked_columns() + [column()]


def all_addresses(cols):
    return addresses(cols)


ROW = ("highest_row < num_rows", "position is not a row of the timestamp column")
POSITIONS_U64 = ("format[0] == 'L'", "position columns must be uint64_t")

REFUSALS = [
    # address lists and column count
    pytest.param(worked_columns, lambda c: ([], []),
                 "!arrowArrayPtrs.empty() && !arrowSchemaPtrs.empty()",
                 "address lists must not be empty", id="empty-address-lists"),
    pytest.param(worked_columns, lambda c: (addresses(c)[0], []),
                 "!arrowArrayPtrs.empty() && !arrowSchemaPtrs.empty()",
                 "address lists must not be empty", id="empty-schema-list"),
    pytest.param(worked_columns, lambda c: ([], addresses(c)[1]),
                 "!arrowArrayPtrs.empty() && !arrowSchemaPtrs.empty()",
                 "address lists must not be empty", id="empty-array-list"),
    pytest.param(worked_columns, lambda c: (addresses(c)[0], addresses(c)[1][:-1]),
                 "arrowSchemaPtrs.size() >= arrowArrayPtrs.size()",
                 "every array address needs a schema address", id="fewer-schemas-than-arrays"),
    pytest.param(lambda: worked_columns()[:-1], all_addresses,
                 "arrowArrayPtrs.size() >= num_stages_ + 1",
                 "need a timestamp column and one position column per stage",
                 id="fewer-columns-than-stages"),
    # the timestamp column: format checks, before every import check
    pytest.param(replaced(0, lambda: uint64(WORKED[0], schema_released=True, null_format=True)),
                 all_addresses, "arrowSchema->release != nullptr", "arrowSchema was released.",
                 id="released-timestamp-schema"),
    pytest.param(replaced(0, lambda: uint64(WORKED[0], null_format=True, array_released=True)),
                 all_addresses, "format != nullptr", "format must not be null",
                 id="null-timestamp-format"),
    pytest.param(replaced(0, lambda: handmade(WORKED[0], dtype=np.int64, array_released=True)),
                 all_addresses, "format[0] == 'L'", "format must be uint64_t",
                 id="signed-timestamps"),
    pytest.param(replaced(0, lambda: handmade(WORKED[0], dtype=np.float64)),
                 all_addresses, "format[0] == 'L'", "format must be uint64_t",
                 id="double-timestamps"),
    # the timestamp column: import checks
    pytest.param(replaced(0, lambda: uint64(WORKED[0], null_count=1)), all_addresses,
                 "arrowArray->null_count == 0", "trel kernels cannot handle nulls yet.",
                 id="timestamps-with-null"),
    pytest.param(replaced(0, lambda: uint64(WORKED[0], offset=1)), all_addresses,
                 "arrowArray->offset == 0",
                 "Offsets are not supported during arrow conversion yet.", id="sliced-timestamps"),
    pytest.param(replaced(0, lambda: uint64([])), all_addresses,
                 "arrowArray->length > 0", "Array length needs to be non-negative.",
                 id="empty-timestamps"),
    # position columns
    pytest.param(replaced(1, lambda: uint64([])), all_addresses,
                 "arrowArray->length > 0", "Array length needs to be non-negative.",
                 id="empty-position-column"),
    pytest.param(replaced(2, lambda: uint64([1, 2], array_released=True)), all_addresses,
                 "arrowArray->release != nullptr", "arrowArray was released.",
                 id="released-position-column"),
    pytest.param(replaced(2, lambda: handmade([1, 2], dtype=np.int64)), all_addresses,
                 *POSITIONS_U64, id="signed-position-column"),
    pytest.param(replaced(3, lambda: handmade([1, 0, 1], dtype=np.uint8, fmt=b"b")),
                 all_addresses, *POSITIONS_U64, id="boolean-position-column"),
    pytest.param(replaced(1, lambda: uint64([0, M - 1])), all_addresses, *ROW,
                 id="start-beyond-rows"),
    pytest.param(replaced(3, lambda: uint64([3, 6])), all_addresses, *ROW,
                 id="position-one-past-last-row"),
    # extra columns are imported and checked, but not tested as rows
    pytest.param(appended(lambda: handmade([1.0], dtype=np.float64)), all_addresses,
                 *POSITIONS_U64, id="double-extra-column"),
    pytest.param(appended(lambda: uint64([1], null_count=1)), all_addresses,
                 "arrowArray->null_count == 0", "trel kernels cannot handle nulls yet.",
                 id="extra-column-with-null"),
]


@pytest.mark.parametrize("make_columns, pick, condition, message", REFUSALS)
def test_refusals(refused, make_columns, pick, condition, message):
    cols = make_columns()  # bound to a name: the addresses point into it
    cep = trel.CEP([5, 10])
    refused(cep.do_arrow_batch, *pick(cols), condition=condition, message=message)
    # The process is alive and the same pattern still searches.
    assert match([5, 10], *WORKED).tolist() == WORKED_RESULT


# --- Constructor argument conversion ----------------------------------------


@pytest.mark.parametrize(
    "gaps, stages",
    [((1, 2), 3), (range(3), 4), ([4294967295], 2), ([], 1), ([5, 0, 7], 4)],
    ids=["tuple", "range", "largest-gap", "empty", "list"],
)
def test_constructor_accepts(gaps, stages):
    # Every list holds row 0 and every gap admits it: one chain of `stages` zeros.
    result = match(gaps, [0], *([0] for _ in range(stages)))
    assert result.tolist() == [[0]] * stages


@pytest.mark.parametrize(
    "gaps",
    ["12", b"12", [1, -2], [1, 2.0], [4294967296], 5],
    ids=["str", "bytes", "negative", "float", "too-large", "not-a-sequence"],
)
def test_constructor_refuses(gaps):
    with pytest.raises(TypeError):
        trel.CEP(gaps)


@pytest.mark.parametrize("gaps, shown", [([], "CEP([])"), ((5, 10), "CEP([5, 10])"),
                                          ([2**32 - 1], "CEP([4294967295])")],
                         ids=["one-stage", "two-gaps", "largest"])
def test_repr_and_gaps_show_the_pattern(gaps, shown):
    cep = trel.CEP(gaps)
    assert repr(cep) == shown and eval(shown, {"CEP": trel.CEP}).gaps == cep.gaps == tuple(gaps)
    with pytest.raises(AttributeError):
        cep.gaps = (1,)


def test_signatures():
    assert trel.CEP.__init__.__doc__.splitlines()[0] == (
        "__init__(self: trel.CEP, arg0: List[int]) -> None")
    assert trel.CEP.do_arrow_batch.__doc__.splitlines()[0] == (
        "do_arrow_batch(self: trel.CEP, arg0: List[int], arg1: List[int])"
        " -> numpy.ndarray[numpy.uint64]")
