// Ascending sort of the digest's buffer, by the fastest path this processor runs.
#pragma once

#include <cstddef>
#include <vector>

namespace trel {

struct Centroid;

// Sorts NaN-free doubles ascending, -0.0 before 0.0, except under 64 values,
// where std::sort with < leaves the order of signed zeros as it falls. Every path
// gives the same bits: equal keys are equal doubles.
void sortValues(double* values, size_t n);
inline void sortValues(std::vector<double>& values) { sortValues(values.data(), values.size()); }

// Sorts as std::stable_sort with < does: sortValues' order, except that signed zeros
// keep the order they came in (all other equal values are equal doubles).
void sortValuesStably(double* values, size_t n);

// Buffers up to this many values keep their sort's scratch with the thread, a cache's
// worth at most; a larger buffer's scratch goes with the call.
constexpr size_t kScratchKeptUpTo = 65536;

// Writes the n NaN-free (value, weight) pairs to `sorted` (n places, apart from
// `pairs`) by value as std::stable_sort with < orders them: equal values, -0.0 and
// 0.0 among them, keep the order given. Every path gives the same bits.
void sortPairsStably(const Centroid* pairs, size_t n, Centroid* sorted);

// The path sortValues runs: "avx512", "avx2" or "radix". It is chosen once, at the
// first call of either function: the best the processor offers, or the one named
// by the environment variable TREL_SORT (radix, avx2, avx512). A name the
// processor cannot run, or an unknown one, falls back to the best path with one
// warning on standard error.
const char* sortPathName();

}  // namespace trel
