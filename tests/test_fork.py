"""A process that has run parallel batches forks (multiprocessing, fork start method):
the child can use every method, batch_add_arrow included, finishes, and ends with
the digests and chains that the parent computes from the same state.

The GNU OpenMP runtime hangs in a forked child that enters a parallel region after
the parent ran one, so the child runs its batches on its calling thread. All of it
runs in a fresh interpreter: the pytest process is not forked, and its warnings
filters (errors) do not meet the DeprecationWarning that Python 3.12 and later give
for a fork with threads running; the script records the warnings the fork gives.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import json, multiprocessing, sys, warnings
    sys.path.insert(0, {tests!r})
    import numpy as np, pyarrow as pa, trel
    from arrow_c import exported

    FRACTIONS = [i / 50 for i in range(51)]
    rng = np.random.default_rng(17)
    first = [pa.array(rng.normal(size=20_000)), pa.array(rng.integers(0, 99, size=5_000)),
             pa.array(rng.uniform(size=9_000).astype(np.float32)),
             pa.array(rng.normal(size=1).astype(np.float16))]
    later = [pa.array(rng.normal(size=7_000) + i) for i in range(4)]
    table = pa.table({{str(i): rng.normal(size=3_000) * i for i in range(4)}})
    ts = pa.array(np.cumsum(rng.integers(0, 3, size=2_000)).astype(np.uint64))
    stages = [pa.array(np.sort(rng.choice(2_000, 600, replace=False)).astype(np.uint64))
              for _ in range(3)]
    # Enough starts for several blocks of the parallel chain search.
    big_ts = np.cumsum(rng.integers(0, 3, size=200_000)).astype(np.uint64)
    big_stages = [np.flatnonzero(rng.random(200_000) < 0.2) for _ in range(3)]
    users = np.repeat(np.arange(2_000), 100)

    nt = trel.NTDigest(4, 100, 500)
    td = trel.TDigest(100, 500)
    cep = trel.CEP([4, 6])
    with exported(*first) as cols:
        nt.batch_add_arrow([c.array for c in cols], [c.schema for c in cols])
    td.update(first[0])

    def checksum(chains):
        return [list(chains.shape), chains.sum(axis=1).tolist()]

    def every_method():
        # Everything after the fork, on the state the parent had at the fork.
        with exported(*later) as cols:
            nt.batch_add_arrow([c.array for c in cols], [c.schema for c in cols])
            nt.add_arrow(2, *cols[0].pair)
            td.add_arrow(*cols[1].pair)
        nt.update(table)
        td.update(later[2])
        td.add(0.25)
        other = trel.TDigest(50, 100)
        other.update(later[3])
        td.merge(other)
        td.merge([other, other])
        td.merge(td)
        with exported(ts, *stages) as cols:
            chains = cep.do_arrow_batch([c.array for c in cols], [c.schema for c in cols])
        return {{
            "ntdigest": [[nt.quantile(i, q) for q in FRACTIONS] for i in range(4)],
            "tdigest": td.quantiles(FRACTIONS).tolist() + [td.quantile(0.5)],
            "chains": chains.tolist(),
            "match": cep.match(ts, stages).tolist(),
            "match-large": checksum(cep.match(big_ts, big_stages)),
            "match-groups": checksum(cep.match(big_ts, big_stages, users)),
        }}

    def grandchild():
        with exported(*later) as cols:
            nt.batch_add_arrow([c.array for c in cols], [c.schema for c in cols])

    def child(conn):
        results = every_method()
        # A fork of the fork: still no parallel region to hang in.
        g = multiprocessing.get_context("fork").Process(target=grandchild)
        g.start()
        g.join(60)
        if g.is_alive():
            g.kill()
        results["grandchild"] = g.exitcode
        conn.send(results)
        conn.close()

    context = multiprocessing.get_context("fork")
    receiver, sender = context.Pipe(duplex=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        process = context.Process(target=child, args=(sender,))
        process.start()
    sender.close()
    got = receiver.recv() if receiver.poll(120) else None
    process.join(30)
    if process.is_alive():
        process.kill()
    print(json.dumps({{
        "child": got,
        "exitcode": process.exitcode,
        "parent": every_method(),
        "warnings": [[w.category.__name__, str(w.message)] for w in caught],
    }}))
    """
)


@pytest.fixture(scope="module")
def forked():
    env = dict(os.environ, OMP_NUM_THREADS="4")
    env.pop("PYTHONWARNINGS", None)
    code = SCRIPT.format(tests=os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=300, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr
    # TDigest.add_arrow prints two report lines; the JSON is the last line.
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_child_finishes_with_the_parents_results(forked):
    assert forked["child"] is not None, "the child sent nothing: it hung or died"
    assert forked["exitcode"] == 0
    assert forked["child"]["grandchild"] == 0
    for key in ("ntdigest", "tdigest", "chains", "match", "match-large", "match-groups"):
        assert forked["child"][key] == forked["parent"][key], key


def test_fork_warns_of_nothing_but_threads(forked):
    # Python 3.12 and later warn that the process has threads (OpenMP's); nothing else.
    for category, message in forked["warnings"]:
        assert category == "DeprecationWarning" and "fork" in message, (category, message)


# A digest that another thread is updating when the process forks: in the child no
# thread will finish that call, so the digest is refused at once, not waited for.
BUSY_AT_FORK = textwrap.dedent(
    """
    import os, signal, threading
    import numpy as np, pyarrow as pa, trel

    busy, idle = trel.TDigest(100, 500), trel.TDigest(100, 500)
    idle.update(np.arange(10.0))
    inside, release = threading.Event(), threading.Event()
    schema = pa.schema([("x", pa.float64())])

    def batches():  # the update holds the digest while it waits here
        yield pa.record_batch([pa.array([1.0, 2.0])], schema=schema)
        inside.set()
        release.wait(60)
        yield pa.record_batch([pa.array([3.0])], schema=schema)

    worker = threading.Thread(
        target=lambda: busy.update(pa.RecordBatchReader.from_batches(schema, batches())))
    worker.start()
    inside.wait(60)
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)  # a wait that never ends kills the child
        outcome = []
        for call in (busy.count, lambda: busy.quantile(0.5), lambda: idle.merge(busy)):
            try:
                call()
                outcome.append("answered")
            except RuntimeError as e:
                outcome.append("refused" if "forked" in str(e) else repr(e))
        idle.update(np.arange(10.0))
        outcome.append(idle.count())
        os.write(1, (repr(outcome) + "\\n").encode())
        os._exit(0)
    release.set()
    worker.join()
    _, status = os.waitpid(pid, 0)
    print("status", status, "parent", busy.count())
    """
)


def test_a_digest_busy_in_another_thread_at_the_fork_is_refused_in_the_child():
    proc = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", BUSY_AT_FORK],
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().splitlines()
    assert lines[-1] == "status 0 parent 3.0", proc.stdout
    assert lines[0] == "['refused', 'refused', 'refused', 20.0]"
