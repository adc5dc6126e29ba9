"""Accuracy of merging digests of different deltas: rank error |F(quantile(q)) - q| against
the exact distribution, on 1M normal values split in two halves, the largest of 5 seeds.
Run from the root of the clone: python bench/mixed_deltas.py"""

import numpy as np

import trel

FRACTIONS = [1e-4, 0.01, 0.5, 0.99, 0.9999]


def digest(delta, values):
    d = trel.TDigest(delta, 500)
    d.update(values)
    return d


def merged(first_delta, first, second_delta, second):
    d = digest(first_delta, first)
    d.merge(digest(second_delta, second))
    return d


def rank_errors(d, ascending):
    return [abs(np.searchsorted(ascending, d.quantile(q)) / len(ascending) - q) for q in FRACTIONS]


def main():
    worst = {}
    for seed in range(5):
        values = np.random.default_rng(seed).normal(size=1_000_000)
        a, b = values[:500_000], values[500_000:]
        ascending = np.sort(values)
        cases = {
            "delta 500, all values": digest(500, values),
            "delta 50, all values": digest(50, values),
            "delta 500 absorbing delta 500": merged(500, a, 500, b),
            "delta 500 absorbing delta 50": merged(500, a, 50, b),
            "delta 50 absorbing delta 500": merged(50, b, 500, a),
        }
        for name, d in cases.items():
            errors = rank_errors(d, ascending)
            worst[name] = np.maximum(worst.get(name, errors), errors)
    print(f"{'digest':32}" + "".join(f"{q:>10g}" for q in FRACTIONS))
    for name, errors in worst.items():
        print(f"{name:32}" + "".join(f"{e:10.1e}" for e in errors))


if __name__ == "__main__":
    main()
