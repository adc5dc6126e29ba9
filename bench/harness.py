"""Shared pieces of the benchmark harness: timing, the result table, machine facts,
resident-memory probes and the stdout silencer for add_arrow's report lines."""

from __future__ import annotations

import contextlib
import gc
import json
import math
import os
import platform
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator

import numpy as np


# ---- timing ----

@dataclass
class Timing:
    """Seconds per call of every timed repeat (the warm-up excluded)."""

    samples: list[float]

    @property
    def median(self) -> float:
        return float(np.median(self.samples))

    @property
    def lo(self) -> float:
        return min(self.samples)

    @property
    def hi(self) -> float:
        return max(self.samples)

    def as_dict(self) -> dict[str, Any]:
        return {"median_s": self.median, "min_s": self.lo, "max_s": self.hi,
                "samples_s": list(self.samples)}


class Rounds:
    """Callables timed in alternation, one round at a time: `warmup` untimed calls of
    each on construction, then each `round()` times every callable once.

    A call shorter than `min_sample` seconds (judged on the first warm-up) is repeated
    inside each sample, so that clock resolution and loop overhead stay small. The
    garbage collector is off while a round runs, as in timeit. With `keep_first`,
    `first` holds each callable's first warm-up result, for checks.
    """

    def __init__(self, fns: dict[str, Callable[[], Any]], warmup: int = 1,
                 min_sample: float = 0.02, keep_first: bool = False) -> None:
        self.fns = fns
        self.numbers = {name: 1 for name in fns}
        self.first: dict[str, Any] = {}
        with _collector_off():
            for name, fn in fns.items():
                for i in range(warmup):
                    begin = time.perf_counter()
                    result = fn()
                    once = time.perf_counter() - begin
                    if i == 0:
                        if keep_first:
                            self.first[name] = result
                        if once < min_sample:
                            self.numbers[name] = math.ceil(min_sample / max(once, 1e-9))
                    del result

    def round(self) -> dict[str, float]:
        """Seconds per call of each callable, timed once each, in order."""
        out: dict[str, float] = {}
        with _collector_off():
            for name, fn in self.fns.items():
                number = self.numbers[name]
                begin = time.perf_counter()
                for _ in range(number):
                    fn()
                out[name] = (time.perf_counter() - begin) / number
        return out


@contextlib.contextmanager
def _collector_off() -> Iterator[None]:
    was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def serve_rounds(calls: dict[str, Callable[[], Any]], facts: dict[str, Any] | None = None,
                 digest: Callable[[Any], str] | None = None) -> None:
    """The child's side of timed_in_children: says `facts` (ready), then answers "warm"
    (the warm-up, with each first result's digest when `digest` is given) and "round"
    (each call timed once) on stdin, one JSON line each on stdout, until "end"."""
    channel = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)  # anything else written to stdout goes to stderr

    def reply(message: Any) -> None:
        channel.write(json.dumps(message) + "\n")
        channel.flush()

    reply(facts or {})
    rounds = None
    for line in sys.stdin:
        command = line.strip()
        if command == "warm":
            rounds = Rounds(calls, keep_first=digest is not None)
            reply({name: digest(r) for name, r in rounds.first.items()} if digest else {})
            rounds.first.clear()
        elif command == "round" and rounds is not None:
            reply(rounds.round())
        else:
            return


@dataclass
class ChildTimings:
    """What timed_in_children gathered: each engine's facts, each call's first-result
    digest (of children that digest), and each call's seconds by round."""
    facts: dict[str, Any]
    digests: dict[str, str]
    samples: dict[str, list[float]]


def timed_in_children(commands: dict[str, list[str]], repeats: int,
                      envs: dict[str, dict[str, str]] | None = None) -> ChildTimings:
    """The calls of each engine timed in a child process of its own (commands[engine] starts
    it, with envs[engine] if given; it runs serve_rounds), in `repeats` rounds: in each,
    every engine times each of its calls once, the engine that goes first rotating from
    round to round, so that a change of machine load reaches every engine alike, and no
    engine's threads, allocator or unmapping of pages slow another's calls."""
    children = {e: subprocess.Popen(cmd, env=(envs or {}).get(e), stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True) for e, cmd in commands.items()}

    def ask(engine: str, command: str) -> Any:
        child = children[engine]
        assert child.stdin is not None and child.stdout is not None
        if command:
            child.stdin.write(command + "\n")
            child.stdin.flush()
        line = child.stdout.readline()
        if not line:
            raise RuntimeError(f"the {engine} worker ended (exit status {child.wait()})")
        return json.loads(line)

    out = ChildTimings({}, {}, {})
    try:
        out.facts = {e: ask(e, "") for e in children}  # the inputs, built side by side
        for e in children:  # one at a time from here on
            out.digests.update(ask(e, "warm"))
        order = list(children)
        for r in range(repeats):
            for e in order[r % len(order):] + order[:r % len(order)]:
                time.sleep(0.02)  # the last engine's idle threads settle
                for name, seconds in ask(e, "round").items():
                    out.samples.setdefault(name, []).append(seconds)
    finally:
        for child in children.values():
            if child.poll() is None and child.stdin is not None:
                child.stdin.write("end\n")
                child.stdin.close()
            child.wait()
    return out


def measure_many(fns: dict[str, Callable[[], Any]], repeats: int, warmup: int = 1,
                 min_sample: float = 0.02) -> dict[str, Timing]:
    """Times several callables in alternation (see Rounds): `repeats` rounds after the
    warm-up.

    Alternating the kernels with their baseline makes a change of machine load hit
    both alike, so their ratio holds better than either time.
    """
    rounds = Rounds(fns, warmup, min_sample)
    samples: dict[str, list[float]] = {name: [] for name in fns}
    for _ in range(repeats):
        for name, seconds in rounds.round().items():
            samples[name].append(seconds)
    return {name: Timing(s) for name, s in samples.items()}


def measure(fn: Callable[[], Any], repeats: int, warmup: int = 1,
            min_sample: float = 0.02) -> Timing:
    """measure_many of a single callable."""
    return measure_many({"": fn}, repeats, warmup, min_sample)[""]


@contextlib.contextmanager
def stdout_silenced() -> Iterator[None]:
    """Points file descriptor 1 at /dev/null, so native writes to stdout vanish."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


# ---- the machine's own parallel capacity ----

_SPIN = """
import sys, time
start_at, iterations = float(sys.argv[1]), int(sys.argv[2])
while time.time() < start_at:
    time.sleep(0.001)
s = 0
for i in range(iterations):
    s += i
print(time.time())
"""


def machine_scaling(counts: list[int], iterations: int, repeats: int, lead: float = 0.3) -> dict[int, Timing]:
    """Wall time of `t` processes that start the same busy loop at one moment, for each t.

    Equal work per process, so wall(1) / wall(t) is the parallel efficiency the
    machine itself offers at that moment, with no trel code involved. The
    processes are started `lead` seconds ahead, so their start-up is not timed.
    """
    out: dict[int, Timing] = {}
    for t in counts:
        samples = []
        for _ in range(repeats):
            start_at = time.time() + lead
            procs = [subprocess.Popen([sys.executable, "-S", "-c", _SPIN, repr(start_at),
                                       str(iterations)], stdout=subprocess.PIPE, text=True)
                     for _ in range(t)]
            ends = [float(p.communicate()[0]) for p in procs]
            samples.append(max(ends) - start_at)
        out[t] = Timing(samples)
    return out


# ---- resident memory (Linux) ----

def proc_status_kib(key: str) -> int:
    """A `kB` field of /proc/self/status, such as VmRSS or VmHWM."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def reset_peak_rss() -> bool:
    """Sets VmHWM back to the current VmRSS; False where the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


# ---- the machine ----

def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def load_average() -> str:
    try:
        return " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        return "n/a"


def machine_facts() -> dict[str, Any]:
    import pyarrow
    import trel

    here = os.path.dirname(os.path.abspath(__file__))
    try:
        revision = subprocess.run(["git", "-C", here, "describe", "--always", "--dirty"],
                                  capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        revision = ""
    try:
        affinity = len(os.sched_getaffinity(0))
    except AttributeError:
        affinity = os.cpu_count() or 1
    return {
        "cpu_model": cpu_model(),
        "cpu_count": os.cpu_count(),
        "cpus_available": affinity,
        "python": platform.python_version(),
        "numpy": np.__version__,
        "pyarrow": pyarrow.__version__,
        "platform": platform.platform(),
        "trel_module": getattr(trel, "__file__", "?"),
        "trel_built": time.strftime("%Y-%m-%d %H:%M:%S",
                                    time.localtime(os.path.getmtime(trel.__file__)))
        if getattr(trel, "__file__", None) else "?",
        "source_revision": revision or "unknown",
        "openblas_env": {k: os.environ[k] for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
                         if k in os.environ},
    }


# ---- the table ----

def fmt_time(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.3g} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3g} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.3g} µs"
    return f"{seconds * 1e9:.3g} ns"


def fmt_num(x: float) -> str:
    """Three significant figures, without exponent notation for ordinary sizes."""
    if x == 0:
        return "0"
    if not math.isfinite(x):
        return str(x)
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    digits = max(0, 2 - int(math.floor(math.log10(abs(x)))))
    return f"{x:.{digits}f}"


def fmt_rate(x: float) -> str:
    for scale, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if x >= scale:
            return f"{x / scale:.3g}{suffix}"
    return f"{x:.3g}"


@dataclass
class Table:
    """One table of rows grouped by section; every row a figure and its spread."""

    columns: tuple[str, ...] = ("case", "kernel", "median", "spread (min–max)",
                                "baseline (median)", "ratio")
    rows: list[tuple[str, Any]] = field(default_factory=list)
    left: int = 2  # the first `left` columns are labels, aligned left; the rest right

    def section(self, title: str) -> None:
        self.rows.append(("section", title))

    def note(self, text: str) -> None:
        self.rows.append(("note", text))

    def row(self, *cells: str) -> None:
        cells = tuple(cells) + ("",) * (len(self.columns) - len(cells))
        self.rows.append(("row", cells))

    def render(self) -> str:
        widths = [len(c) for c in self.columns]
        for kind, r in self.rows:
            if kind == "row":
                widths = [max(w, len(c)) for w, c in zip(widths, r)]

        def line(cells: tuple[str, ...]) -> str:
            # Left-align the labels, right-align the figures.
            parts = [c.ljust(w) if i < self.left else c.rjust(w)
                     for i, (c, w) in enumerate(zip(cells, widths))]
            return "  ".join(parts).rstrip()

        total = sum(widths) + 2 * (len(widths) - 1)
        out = [line(self.columns), "=" * total]
        for kind, r in self.rows:
            if kind == "section":
                out.append("")
                out.append(f"-- {r} ".ljust(total, "-"))
            elif kind == "note":
                out.append(f"   {r}")
            else:
                out.append(line(r))
        return "\n".join(out)


def per_value(t: Timing, n: int, unit: float = 1e-9) -> tuple[str, str]:
    """Median and min–max of a timing as cost per value, in nanoseconds by default."""
    return (f"{fmt_num(t.median / n / unit)}",
            f"{fmt_num(t.lo / n / unit)}–{fmt_num(t.hi / n / unit)}")


def ratio(x: float) -> str:
    return f"{fmt_num(x)}×" if math.isfinite(x) else "n/a"
