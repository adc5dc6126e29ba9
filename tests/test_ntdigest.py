"""The digest array: batch ingestion over OpenMP threads, one column at a time, queries."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pytest

import trel
from arrow_c import exported, handmade

FRACTIONS = [i / 200 for i in range(201)]

# Mixed types and lengths; every digest must end the same whoever feeds it.
SCRIPT = textwrap.dedent(
    """
    import json, sys
    import numpy as np, pyarrow as pa, trel
    sys.path.insert(0, {tests!r})
    from arrow_c import exported

    def columns():
        rng = np.random.default_rng(7)
        return [
            pa.array(rng.normal(size=5000)),
            pa.array(rng.integers(-100, 100, size=1, dtype=np.int8)),
            pa.array(rng.uniform(size=12345).astype(np.float32)),
            pa.array(rng.integers(0, 2**40, size=777, dtype=np.uint64)),
            pa.array(rng.normal(size=3000).astype(np.float16)),
            pa.array(rng.integers(-5, 5, size=20000, dtype=np.int32)),
        ]

    fractions = [i / 200 for i in range(201)]
    cols = columns()
    batch = trel.NTDigest(len(cols), 100, 500)
    single = trel.NTDigest(len(cols), 100, 500)
    separate = [trel.TDigest(100, 500) for _ in cols]
    with exported(*cols) as ex:
        batch.batch_add_arrow([c.array for c in ex], [c.schema for c in ex])
        for i in reversed(range(len(cols))):
            single.add_arrow(i, *ex[i].pair)
        for d, c in zip(separate, ex):
            d.add_arrow(*c.pair)
    print(json.dumps({{
        "batch": [[batch.quantile(i, q) for q in fractions] for i in range(len(cols))],
        "single": [[single.quantile(i, q) for q in fractions] for i in range(len(cols))],
        "separate": [[d.quantile(q) for q in fractions] for d in separate],
    }}))
    """
)


def run_with_threads(threads: int) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    code = SCRIPT.format(tests=os.path.dirname(__file__))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, check=True, timeout=120)
    # add_arrow of TDigest prints two report lines per column; the JSON is last.
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def one_thread():
    return run_with_threads(1)


@pytest.mark.parametrize("threads", [1, 2, 3, 16], ids=lambda t: f"omp{t}")
def test_batch_equals_one_by_one_equals_separate(one_thread, threads):
    got = run_with_threads(threads)
    assert got["batch"] == got["single"] == got["separate"]
    assert got == one_thread


def test_empty_array_accepts_empty_batch():
    nt = trel.NTDigest(0, 100, 500)
    nt.batch_add_arrow([], [])
    with pytest.raises(IndexError):
        nt.quantile(0, 0.5)


def test_new_digests_are_empty():
    nt = trel.NTDigest(3, 100, 500)
    assert all(np.isnan(nt.quantile(i, 0.5)) for i in range(3))


def test_add_arrow_writes_nothing_and_matches_tdigest(capfd):
    values = np.random.default_rng(3).exponential(size=4321)
    nt = trel.NTDigest(2, 50, 64)
    td = trel.TDigest(50, 64)
    with exported(values) as col:
        capfd.readouterr()
        nt.add_arrow(1, *col.pair)
        assert capfd.readouterr() == ("", "")
        td.add_arrow(*col.pair)
    assert [nt.quantile(1, q) for q in FRACTIONS] == [td.quantile(q) for q in FRACTIONS]
    assert np.isnan(nt.quantile(0, 0.5))
    assert np.isnan(nt.quantile(1, 1.5))


@pytest.mark.parametrize("method", ["add_arrow", "quantile"])
def test_index_out_of_range_raises_index_error(method):
    nt = trel.NTDigest(2, 100, 500)
    with exported([1.0, 2.0]) as col:
        args = (2, *col.pair) if method == "add_arrow" else (2, 0.5)
        with pytest.raises(IndexError):
            getattr(nt, method)(*args)
        nt.add_arrow(0, *col.pair)
    assert nt.quantile(0, 0.0) == 1.0


@pytest.mark.parametrize(
    "arrays, schemas, digests, condition, message",
    [
        (2, 3, 3, "arrowArrayPtrs.size() == arrowSchemaPtrs.size()",
         "arrowArrayPtrs and arrowSchemaPtrs must be the same size"),
        (2, 2, 3, "arrowArrayPtrs.size() == tdigests_.size()",
         "arrowArrayPtrs and tdigests_ must be the same size"),
    ],
    ids=["arrays-vs-schemas", "columns-vs-digests"],
)
def test_batch_size_checks(refused, arrays, schemas, digests, condition, message):
    nt = trel.NTDigest(digests, 100, 500)
    with exported(*[[1.0, 2.0]] * 3) as cols:
        refused(nt.batch_add_arrow, [c.array for c in cols[:arrays]],
                [c.schema for c in cols[:schemas]], condition=condition, message=message)
    assert all(np.isnan(nt.quantile(i, 0.5)) for i in range(digests))


BAD_THIRD_COLUMN = [
    ("nulls", lambda: pa.array([1.0, None, 3.0]), None,
     "arrowArray->null_count == 0", "trel kernels cannot handle nulls yet."),
    ("boolean", lambda: pa.array([True, False]), None,
     "view != nullptr", "boolean columns are not supported: cast them to a numeric type first"),
    ("released", None, dict(array_released=True),
     "arrowArray->release != nullptr", "arrowArray was released."),
]


@pytest.mark.parametrize("make, bad, condition, message",
                         [case[1:] for case in BAD_THIRD_COLUMN],
                         ids=[case[0] for case in BAD_THIRD_COLUMN])
def test_batch_is_all_or_nothing(refused, make, bad, condition, message):
    nt = trel.NTDigest(4, 100, 500)
    good = [pa.array(np.arange(10.0) + i) for i in range(4)]
    hand = handmade(**bad) if bad else None
    with exported(*good) as cols, exported(make() if make else good[2]) as third:
        third = hand or third
        arrays = [cols[0].array, cols[1].array, third.array, cols[3].array]
        schemas = [cols[0].schema, cols[1].schema, third.schema, cols[3].schema]
        refused(nt.batch_add_arrow, arrays, schemas, condition=condition, message=message)
    assert all(np.isnan(nt.quantile(i, 0.5)) for i in range(4))


def test_batch_reports_the_first_failing_column(capfd):
    nt = trel.NTDigest(3, 100, 500)
    first, second = handmade(offset=1), handmade(schema_released=True)
    with exported([1.0]) as ok:
        with pytest.raises(ValueError):
            nt.batch_add_arrow([ok.array, first.array, second.array],
                               [ok.schema, first.schema, second.schema])
    assert "arrowArray->offset == 0" in capfd.readouterr().err


@pytest.mark.parametrize("n", [-1, -2], ids=["minus-one", "minus-two"])
def test_huge_count_is_refused_at_once(n):
    with pytest.raises((ValueError, MemoryError)):
        trel.NTDigest(n, 100, 500)


def test_signature_lines():
    assert trel.NTDigest.batch_add_arrow.__doc__.splitlines()[0] == (
        "batch_add_arrow(self: trel.NTDigest, arg0: List[int], arg1: List[int]) -> None")
    assert trel.NTDigest.quantile.__doc__.splitlines()[0] == (
        "quantile(self: trel.NTDigest, arg0: int, arg1: float) -> float")
