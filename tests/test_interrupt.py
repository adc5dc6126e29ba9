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


def child(code: str) -> subprocess.Popen:
    # SIGINT as an interactive interpreter has it, whatever the test runner's is.
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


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
        assert waited < 0.5, waited  # about a tenth of a second, on a busy machine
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
