"""trel in a few lines: quantiles of an Arrow column, read in place."""

import ctypes

import numpy as np
import pyarrow as pa

import trel


class ExportedColumn:
    """Exports a pyarrow array through the Arrow C data interface into structs we
    own, and releases them when the block ends."""

    # struct ArrowArray is 80 bytes and struct ArrowSchema 72; `release` is the
    # second-to-last pointer of each.
    def __init__(self, array: pa.Array):
        self._array_struct = ctypes.create_string_buffer(80)
        self._schema_struct = ctypes.create_string_buffer(72)
        self.array = ctypes.addressof(self._array_struct)
        self.schema = ctypes.addressof(self._schema_struct)
        array._export_to_c(self.array, self.schema)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        release = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
        for addr, size in ((self.array, 80), (self.schema, 72)):
            fn = ctypes.c_void_p.from_address(addr + size - 16).value
            if fn:
                release(fn)(addr)


def rank_error(sorted_values: np.ndarray, estimate: float, q: float) -> float:
    rank = np.searchsorted(sorted_values, estimate, side="right") / len(sorted_values)
    return rank - q


def main() -> None:
    rng = np.random.default_rng(42)
    values = rng.normal(loc=10.0, scale=3.0, size=3_000_000)
    column = pa.array(values)

    digest = trel.TDigest(100, 500)  # compression 100, buffer of 500 values
    with ExportedColumn(column) as exported:
        digest.add_arrow(exported.array, exported.schema)

    exact_sorted = np.sort(values)
    print(f"{'q':>6} {'t-digest':>12} {'numpy':>12} {'rank error':>11}")
    for q in (0.001, 0.01, 0.5, 0.99, 0.999):
        estimate = digest.quantile(q)
        exact = float(np.quantile(values, q))
        print(f"{q:>6} {estimate:>12.6f} {exact:>12.6f} {rank_error(exact_sorted, estimate, q):>+11.2e}")


if __name__ == "__main__":
    main()
