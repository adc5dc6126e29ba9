"""Input sizes and repeat counts of the full run and of the quick smoke run."""

from __future__ import annotations

import os
from dataclasses import dataclass, field


def thread_counts(cores: int) -> list[int]:
    """1, 2, 4, ... below `cores`, then `cores` itself."""
    counts, t = [], 1
    while t < cores:
        counts.append(t)
        t *= 2
    counts.append(cores)
    return counts


@dataclass(frozen=True)
class Config:
    quick: bool
    ingest_n: int
    add_loop_n: int
    ingest_repeats: int
    sweep_sizes: tuple[int, ...]
    query_digest_n: int
    num_fractions: int
    parallel_columns: int
    parallel_length: int
    parallel_repeats: int
    matcher_sizes: tuple[int, ...]
    memory_sizes: tuple[int, ...]
    ntdigest_digests: int
    ntdigest_fill: int | None  # values per digest; None: twice the buffer
    two_thread_n: int
    control_iterations: int  # busy-loop steps per process of the machine control
    control_repeats: int
    grouped_rows: int  # rows and distinct keys of grouped cases 10 to 10c and 10e
    grouped_keys: int
    grouped_many_rows: int  # rows and distinct keys of the many-keys case, 10d
    grouped_many_keys: int
    grouped_repeats: int
    grouped_parallel_repeats: int
    threads: list[int] = field(default_factory=lambda: thread_counts(os.cpu_count() or 1))

    def sweep_repeats(self, n: int) -> int:
        if self.quick:
            return 3
        return 7 if n <= 1_000_000 else max(3, self.ingest_repeats - 2)

    def matcher_repeats(self, n: int) -> int:
        if self.quick:
            return 2
        return 5 if n <= 4_000_000 else 3


FULL = Config(
    quick=False,
    ingest_n=10_000_000,
    add_loop_n=1_000_000,
    ingest_repeats=7,
    sweep_sizes=(10_000, 100_000, 1_000_000, 10_000_000),
    query_digest_n=1_000_000,
    num_fractions=1000,
    parallel_columns=32,
    parallel_length=1_000_000,
    parallel_repeats=3,
    matcher_sizes=(1_000_000, 4_000_000, 16_000_000),
    memory_sizes=(1_000_000, 10_000_000, 100_000_000),
    ntdigest_digests=10_000,
    ntdigest_fill=None,
    two_thread_n=10_000_000,
    control_iterations=1_500_000,
    control_repeats=3,
    grouped_rows=50_000_000,
    grouped_keys=10_000,
    grouped_many_rows=10_000_000,
    grouped_many_keys=1_000_000,
    grouped_repeats=5,
    grouped_parallel_repeats=3,
)

QUICK = Config(
    quick=True,
    ingest_n=500_000,
    add_loop_n=50_000,
    ingest_repeats=2,
    sweep_sizes=(10_000, 100_000, 1_000_000),
    query_digest_n=100_000,
    num_fractions=1000,
    parallel_columns=32,
    parallel_length=50_000,
    parallel_repeats=2,
    matcher_sizes=(250_000, 1_000_000),
    memory_sizes=(1_000_000, 4_000_000),
    ntdigest_digests=10_000,
    ntdigest_fill=100,
    two_thread_n=1_000_000,
    control_iterations=300_000,
    control_repeats=2,
    grouped_rows=2_000_000,
    grouped_keys=10_000,
    grouped_many_rows=1_000_000,
    grouped_many_keys=100_000,
    grouped_repeats=2,
    grouped_parallel_repeats=2,
)
