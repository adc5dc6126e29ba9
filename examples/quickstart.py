"""trel in a few minutes: quantiles of Arrow columns read in place, per-column
digests of a table, merged partial digests and their bytes, and event-sequence
matching, also per user."""

import ctypes
import time

import numpy as np
import pyarrow as pa

import trel

QS = (0.001, 0.01, 0.5, 0.99, 0.999)


def rank_error(sorted_values: np.ndarray, estimate: float, q: float) -> float:
    return np.searchsorted(sorted_values, estimate, side="right") / len(sorted_values) - q


def show(title: str, estimates, values: np.ndarray) -> None:
    exact_sorted = np.sort(values)
    print(f"\n{title}")
    print(f"{'q':>7} {'t-digest':>12} {'numpy':>12} {'rank error':>11}")
    for q, estimate in zip(QS, estimates):
        exact = float(np.quantile(values, q))
        print(f"{q:>7} {estimate:>12.6f} {exact:>12.6f} {rank_error(exact_sorted, estimate, q):>+11.2e}")


def one_column(rng: np.random.Generator) -> None:
    values = rng.normal(loc=10.0, scale=3.0, size=3_000_000)
    digest = trel.TDigest(100, 500)  # compression 100, a buffer of 500 values
    digest.update(pa.array(values))  # any Arrow array or stream, or a NumPy array
    show("3 million normal values, one TDigest", digest.quantiles(QS), values)


def table_columns(rng: np.random.Generator) -> None:
    table = pa.table({f"c{i}": rng.gamma(1.0 + i, size=200_000) for i in range(32)})
    digests = trel.NTDigest(table.num_columns, 100, 500)
    start = time.perf_counter()
    digests.update(table)  # column i into digest i, in parallel
    took = time.perf_counter() - start
    print(f"\n32 columns x 200,000 values into an NTDigest in {took * 1e3:.1f} ms; medians:")
    medians = [digests.quantile(i, 0.5) for i in range(table.num_columns)]
    exact = [float(np.median(c.to_numpy())) for c in table.columns]
    print("  t-digest:", " ".join(f"{m:.3f}" for m in medians[:6]), "...")
    print("  numpy:   ", " ".join(f"{m:.3f}" for m in exact[:6]), "...")


def merged_partials(rng: np.random.Generator) -> None:
    values = rng.lognormal(size=2_000_000)
    partials = []
    for part in np.array_split(values, 16):  # e.g. one per file or per worker
        digest = trel.TDigest(100, 500)
        digest.update(part)
        partials.append(digest)
    whole = trel.TDigest(100, 500)
    whole.merge(partials)
    show("16 partial digests of lognormal values, merged", whole.quantiles(QS), values)
    blob = whole.to_bytes()  # for a file or a database column; pickle works too
    again = trel.TDigest.from_bytes(blob)
    same = np.array_equal(again.quantiles(QS), whole.quantiles(QS))
    print(f"as bytes: {len(blob):,} bytes; loaded back, the same quantiles: {same}")


def event_sequences(rng: np.random.Generator) -> None:
    n = 1_000_000
    timestamps = np.cumsum(rng.integers(1, 20, size=n, dtype=np.uint64))
    kind = rng.integers(0, 10, size=n)
    # Row positions at which each stage's condition holds: login, then view, then buy.
    stages = [np.flatnonzero(kind == k).astype(np.uint64) for k in (0, 1, 2)]
    pattern = trel.CEP([30, 60])  # view within 30 ticks of login, buy within 60 of view
    chains = pattern.match(pa.array(timestamps), stages)
    print(f"\n{n:,} events, stages of {', '.join(f'{len(s):,}' for s in stages)} rows:"
          f" {chains.shape[1]:,} chains (login, view, buy) as row positions; the first five:")
    print(chains[:, :5])
    # Funnels per user: rows sorted by (user, time), one call; no chain spans two users.
    users = np.sort(rng.integers(0, 20_000, size=n))
    per_user = pattern.match(pa.array(timestamps), stages, users)
    print(f"the same pattern within each of 20,000 users: {per_user.shape[1]:,} chains")


class Exported:
    """The low-level form: export an array through the Arrow C data interface into
    structs we own, pass their addresses, and release them afterwards."""

    ARRAY, SCHEMA = 80, 72  # sizes of struct ArrowArray and ArrowSchema

    def __init__(self, array: pa.Array):
        self._buffers = [ctypes.create_string_buffer(self.ARRAY), ctypes.create_string_buffer(self.SCHEMA)]
        self.array, self.schema = (ctypes.addressof(b) for b in self._buffers)
        array._export_to_c(self.array, self.schema)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for addr, size in ((self.array, self.ARRAY), (self.schema, self.SCHEMA)):
            release = ctypes.c_void_p.from_address(addr + size - 16).value  # the release pointer
            if release:
                ctypes.CFUNCTYPE(None, ctypes.c_void_p)(release)(addr)


def address_api(rng: np.random.Generator) -> None:
    columns = [pa.array(rng.normal(size=100_000)) for _ in range(4)]
    digests = trel.NTDigest(len(columns), 100, 500)
    exported = [Exported(c) for c in columns]
    digests.batch_add_arrow([e.array for e in exported], [e.schema for e in exported])
    for e in exported:
        e.__exit__()
    same = trel.NTDigest(len(columns), 100, 500)
    same.update(columns)
    agree = all(digests.quantile(i, q) == same.quantile(i, q) for i in range(4) for q in QS)
    print(f"\nbatch_add_arrow by address and update agree to the bit: {agree}")

    timestamps = pa.array(np.cumsum(rng.integers(1, 5, size=10_000)), type=pa.uint64())
    stages = [pa.array(np.flatnonzero(rng.uniform(size=10_000) < 0.2), type=pa.uint64())
              for _ in range(3)]
    exported = [Exported(c) for c in (timestamps, *stages)]
    by_address = trel.CEP([8, 8]).do_arrow_batch([e.array for e in exported], [e.schema for e in exported])
    for e in exported:
        e.__exit__()
    same = np.array_equal(by_address, trel.CEP([8, 8]).match(timestamps, stages))
    print(f"do_arrow_batch by address and match agree: {same} ({by_address.shape[1]} chains)")


def main() -> None:
    rng = np.random.default_rng(42)
    one_column(rng)
    table_columns(rng)
    merged_partials(rng)
    event_sequences(rng)
    address_api(rng)


if __name__ == "__main__":
    main()
