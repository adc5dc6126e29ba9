#include "centroid_sort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace trel {

namespace {

// Sortable bits of a mean: ascending as the doubles are, -0 and 0 alike (equal means
// keep their order).
uint64_t orderOf(double mean) {
  if (mean == 0.0) mean = 0.0;
  uint64_t bits;
  std::memcpy(&bits, &mean, sizeof bits);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// A least-significant-digit radix sort, whose cost per centroid does not grow with
// the number of lists they came from, as a heap's does. Digits of kBits bits: every
// digit's counts are taken in one pass, and a digit shared by all is skipped.
struct Scratch {
  std::vector<uint64_t> keys, other_keys;
  std::vector<Centroid> other;
  std::vector<size_t> counts;
};

template <int kBits>
void radixByMean(std::vector<Centroid>& centroids, Scratch& scratch) {
  constexpr int kDigits = (64 + kBits - 1) / kBits;
  constexpr size_t kRadix = size_t{1} << kBits;
  constexpr uint64_t kMask = kRadix - 1;
  const size_t n = centroids.size();
  std::vector<uint64_t>& keys = scratch.keys;
  std::vector<uint64_t>& other_keys = scratch.other_keys;
  std::vector<Centroid>& other = scratch.other;
  std::vector<size_t>& counts = scratch.counts;
  keys.resize(n);
  other_keys.resize(n);
  other.resize(n);
  counts.assign(kRadix * kDigits, 0);
  Centroid* from = centroids.data();
  Centroid* to_list = other.data();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = orderOf(from[i].mean);
    keys[i] = k;
    for (int d = 0; d < kDigits; ++d) ++counts[d * kRadix + ((k >> (d * kBits)) & kMask)];
  }
  for (int d = 0; d < kDigits; ++d) {
    const int shift = d * kBits;
    size_t* at = counts.data() + d * kRadix;
    if (at[(keys[0] >> shift) & kMask] == n) continue;  // one digit for all: in order already
    for (size_t digit = 0, total = 0; digit < kRadix; ++digit) {
      const size_t c = at[digit];
      at[digit] = total;
      total += c;
    }
    for (size_t i = 0; i < n; ++i) {
      const size_t to = at[(keys[i] >> shift) & kMask]++;
      other_keys[to] = keys[i];
      to_list[to] = from[i];
    }
    keys.swap(other_keys);
    std::swap(from, to_list);
  }
  // The caller's list keeps its own storage (and capacity): the result is copied back
  // when it ended in the scratch list.
  if (from != centroids.data()) std::copy(from, from + n, centroids.data());
}

}  // namespace

constexpr size_t kSmall = 4096;

void sortByMean(std::vector<Centroid>& centroids) {
  if (centroids.size() < 2) return;
  // Small lists: digits of 8 bits, whose count tables cost little to clear and sum;
  // large ones: 11 bits, fewer passes over the data, tables still in the first-level cache.
  if (centroids.size() < kSmall) {
    // Kept by the thread, at most kSmall entries: a buffer's pass allocates nothing.
    thread_local Scratch small;
    radixByMean<8>(centroids, small);
  } else {
    Scratch large;
    radixByMean<11>(centroids, large);
  }
}

}  // namespace trel
