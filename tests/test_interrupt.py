"""Ctrl-C during long matcher calls, in a child process: KeyboardInterrupt within a
fraction of a second, the interpreter fine afterwards; a handler that raises nothing
lets the call finish with its full answer."""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from test_leaks import sanitized

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")

# Every start of a log of equal timestamps and the largest gaps reaches every later
# row: counting its chains one by one would take hours.
SETUP = textwrap.dedent(
    """
    import signal, sys, time
    import numpy as np, pyarrow as pa, trel
    n = {n}
    ts = np.zeros(n, dtype=np.uint64)
    rows = [np.arange(n)] * 3
    cep = trel.CEP([2**32 - 1] * 2)
    calls = {{
        "match": lambda: cep.match(ts, rows).shape,
        "count": lambda: cep.count(ts, rows),
        "count-per-run": lambda: cep.count(ts, rows, pa.array(["u"] * (n - 1) + ["v"]))[1].tolist(),
        "funnel": lambda: cep.funnel(ts, rows).tolist(),
    }}
    """
)

INTERRUPTED = SETUP + textwrap.dedent(
    """
    print("ready", flush=True)
    try:
        calls[{entry!r}]()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    small = trel.CEP([5, 10]).match(np.array([10, 12, 15, 20, 31, 33], dtype=np.uint64),
                                    [np.array([0, 3]), np.array([1, 2, 4]), np.array([3, 4, 5])])
    print(small.tolist(), flush=True)
    """
)


def child(code: str, env: dict | None = None) -> subprocess.Popen:
    # SIGINT as an interactive interpreter has it, whatever the test runner's is.
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL, env=env,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


# About a tenth of a second is the aim; on a busy machine half a second is the bound.
# Under the sanitizers every kernel, and so every piece of work between two polls, runs
# several times slower.
LATEST_STOP = 1.5 if sanitized() else 0.5


@contextlib.contextmanager
def killed(proc: subprocess.Popen):
    """The child ends with the test, whatever the test found."""
    try:
        yield
    finally:
        proc.kill()


@pytest.mark.parametrize("entry", ["match", "count", "count-per-run", "funnel"])
def test_ctrl_c_stops_a_long_call_at_once(entry):
    with child(INTERRUPTED.format(n=100_000, entry=entry)) as proc, killed(proc):
        assert proc.stdout.readline() == "ready\n"
        time.sleep(0.5)  # well inside the search
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline()
        waited = time.monotonic() - sent
        assert line == "interrupted\n", proc.stderr.read()
        assert waited < LATEST_STOP, waited
        assert proc.stdout.readline() == "[[0, 0], [1, 2], [3, 3]]\n"
        assert proc.wait(timeout=30) == 0


def test_a_handler_that_raises_nothing_lets_the_call_finish():
    code = SETUP.format(n=1500) + textwrap.dedent(
        """
        seen = []
        signal.signal(signal.SIGINT, lambda *_: seen.append(1))
        print("ready", flush=True)
        print(cep.count(ts, rows), len(seen), flush=True)
        """
    )
    with child(code) as proc, killed(proc):
        assert proc.stdout.readline() == "ready\n"
        time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
        n = 1500
        assert out.split() == [str(n * (n + 1) * (n + 2) // 6), "1"], err


@pytest.mark.skipif(sanitized(), reason="AddressSanitizer reserves more address space than the "
                    "limit this test sets: its shadow memory fails to map")
def test_a_result_beyond_memory_is_a_clean_memory_error():
    code = textwrap.dedent(
        """
        import resource
        import numpy as np, trel
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        n = 200_000
        try:
            trel.CEP([0]).match(np.zeros(n, dtype=np.uint64), [np.arange(n)] * 2, time_only=True)
        except MemoryError:
            print("MemoryError")
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, OMP_NUM_THREADS="2"))
    assert proc.stdout == "MemoryError\n", proc.stderr


# Each case sets `target`, the object a call changes, and `call`, a call of a second or
# more (a buffer of ten values runs a pass every ten). A new digest (from_blobs) leaves
# `target` alone: it only has to stop.
DIGEST_CASES = {
    "TDigest.update-column": """
        target = trel.TDigest(100, 10)
        target.update(values(1003))
        xs = values(5_000_000)
        call = lambda: target.update(xs)
    """,
    "TDigest.update-stream": """
        target = trel.TDigest(100, 10)
        target.update(values(1003))
        batches = [pa.record_batch([pa.array(values(500_000))], names=["x"]) for _ in range(10)]
        call = lambda: target.update(pa.RecordBatchReader.from_batches(batches[0].schema, batches))
    """,
    "TDigest.update-weighted": """
        target = trel.TDigest(100, 10)
        target.update(values(1003), values(1003))
        xs = values(5_000_000)
        call = lambda: target.update(xs, xs)
    """,
    "TDigest.add_arrow": """
        target = trel.TDigest(100, 10)
        target.update(values(1003))
        column = keep.enter_context(exported(values(5_000_000)))
        call = lambda: target.add_arrow(*column.pair)
    """,
    "TDigest.merge-many": """
        target = trel.TDigest(1000, 500)
        target.update(values(1003))
        other = trel.TDigest(1000, 500)
        other.update(values(100_000))
        call = lambda: target.merge([other] * 10_000)
    """,
    "NTDigest.update": """
        target = trel.NTDigest(8, 100, 10)
        target.update(pa.table({str(i): values(1003) for i in range(8)}))
        table = pa.table({str(i): values(1_000_000) for i in range(8)})
        call = lambda: target.update(table)
    """,
    "NTDigest.batch_add_arrow": """
        target = trel.NTDigest(8, 100, 10)
        target.update(pa.table({str(i): values(1003) for i in range(8)}))
        columns = keep.enter_context(exported(*[values(1_000_000) for _ in range(8)]))
        call = lambda: target.batch_add_arrow([c.array for c in columns], [c.schema for c in columns])
    """,
    "NTDigest.merge-many": """
        target = trel.NTDigest(8, 1000, 500)
        target.update(pa.table({str(i): values(1003) for i in range(8)}))
        other = trel.NTDigest(8, 1000, 500)
        other.update(pa.table({str(i): values(100_000) for i in range(8)}))
        call = lambda: target.merge([other] * 2000)
    """,
    "GroupedTDigest.update": """
        target = trel.GroupedTDigest(100, 10)
        target.update(np.arange(1003) % 7, values(1003))
        keys, xs = rng.integers(0, 1000, 5_000_000), values(5_000_000)
        call = lambda: target.update(keys, xs)
    """,
    "GroupedTDigest.update-buffered": """
        target = trel.GroupedTDigest(100, 100_000)
        target.update(np.arange(1003) % 1000, values(1003))
        keys, xs = rng.integers(0, 1000, 30_000_000), values(30_000_000)
        call = lambda: target.update(keys, xs)
    """,
    "GroupedTDigest.merge-many": """
        target = trel.GroupedTDigest(100, 500)
        target.update(np.arange(1003) % 7, values(1003))
        other = trel.GroupedTDigest(100, 500)
        other.update(rng.integers(0, 10_000, 1_000_000), values(1_000_000))
        call = lambda: target.merge([other] * 100)
    """,
    "TDigest.from_blobs": """
        target = trel.TDigest(1000, 500)
        target.update(values(100_000))
        # 150,000 rows, binary views of one blob: a merge of about a second on two
        # threads that holds the blob once.
        blob, rows = target.to_bytes(), 150_000
        views = np.zeros((rows, 4), dtype=np.uint32)  # length, prefix, buffer 0, offset 0
        views[:, 0], views[:, 1] = len(blob), int.from_bytes(blob[:4], "little")
        blobs = pa.Array.from_buffers(pa.binary_view(), rows, [None, pa.py_buffer(views.tobytes()), pa.py_buffer(blob)])
        call = lambda: trel.TDigest.from_blobs(blobs)
    """,
    "GroupedTDigest.from_blobs": """
        target = trel.GroupedTDigest(100, 500)
        target.update(rng.integers(0, 10_000, 1_000_000), values(1_000_000))
        blobs = pa.array([target.to_bytes()] * 50, pa.binary())
        call = lambda: trel.GroupedTDigest.from_blobs(blobs)
    """,
    "GroupedTDigest.from_key_blobs": """
        target = trel.TDigest(1000, 500)
        target.update(values(100_000))
        blobs = pa.array([target.to_bytes()] * 20_000, pa.binary())
        call = lambda: trel.GroupedTDigest.from_key_blobs(np.arange(20_000) % 7, blobs)
    """,
}

# The target and an independent copy made before the call; a timer thread sends SIGINT
# while the call runs.
DIGEST_CALL = textwrap.dedent(
    """
    import contextlib, copy, os, signal, sys, threading, time
    import numpy as np, pyarrow as pa, trel
    sys.path.insert(0, {tests!r})
    from arrow_c import exported
    keep = contextlib.ExitStack()
    rng = np.random.default_rng(1)
    values = rng.random
    {setup}
    twin = copy.copy(target)
    sent = []
    main = threading.get_ident()
    # SIGINT a few hundredths of a second after the call's frame is on top of the main
    # thread, which is then inside the native call: a fixed delay from the start lets a
    # fast machine finish the call first.
    def interrupt():
        while sys._current_frames()[main].f_code is not call.__code__:
            time.sleep(0.001)
        time.sleep(0.03)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    """
)

# Afterwards the target agrees with the copy in repr (the count, buffered values
# included) and in its bytes.
STOPPED = textwrap.dedent(
    """
    try:
        call()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - sent[0], flush=True)
    print(repr(target) == repr(twin), target.to_bytes() == twin.to_bytes(), flush=True)
    """
)

# Under a handler that raises nothing the call finishes: as the same call on the copy,
# uninterrupted, does.
FINISHED = textwrap.dedent(
    """
    seen = []
    signal.signal(signal.SIGINT, lambda *_: seen.append(1))
    call()
    done, target = target, twin
    call()
    print(len(seen), repr(done) == repr(target), done.to_bytes() == target.to_bytes(), flush=True)
    """
)


def run_digest_call(case: str, then: str) -> list[str]:
    code = DIGEST_CALL.format(setup=textwrap.dedent(DIGEST_CASES[case]),
                              tests=os.path.dirname(__file__)) + then
    with child(code, dict(os.environ, OMP_NUM_THREADS="2")) as proc, killed(proc):
        out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err
    return out.splitlines()


@pytest.mark.parametrize("case", list(DIGEST_CASES))
def test_ctrl_c_stops_a_long_digest_call_and_leaves_the_digest_as_it_was(case):
    lines = run_digest_call(case, STOPPED)
    word, *waited = lines[0].split()
    assert word == "interrupted", lines
    assert float(waited[0]) < LATEST_STOP, waited
    assert lines[1] == "True True"


@pytest.mark.parametrize("case", ["TDigest.update-column", "TDigest.update-stream",
                                  "TDigest.merge-many", "NTDigest.update", "GroupedTDigest.update"])
def test_a_handler_that_raises_nothing_lets_a_digest_call_finish(case):
    assert run_digest_call(case, FINISHED) == ["1 True True"]
