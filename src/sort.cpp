#include "sort.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sort_kernels.h"
#include "tdigest.h"

namespace trel {

namespace {

// Order-preserving map of a non-NaN double to an unsigned key: positives get the
// sign bit set, negatives are inverted, so unsigned order is the order under <
// (except that -0.0 comes before 0.0, which < leaves free).
inline uint64_t sortKey(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return (u >> 63) ? ~u : (u | (uint64_t{1} << 63));
}

inline double fromSortKey(uint64_t k) {
  const uint64_t u = (k >> 63) ? (k & ~(uint64_t{1} << 63)) : ~k;
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// A least-significant-digit radix sort on byte digits, skipping the digits that
// all keys share. It has no data-dependent branches, which a comparison sort of
// random values mispredicts half the time. `scratch` holds 2n keys.
void radixSort(double* values, size_t n, uint64_t* scratch) {
  uint64_t* from = scratch;
  uint64_t* to = from + n;
  uint32_t counts[8][256] = {};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = sortKey(values[i]);
    from[i] = k;
    ++counts[0][k & 0xFF];
    ++counts[1][(k >> 8) & 0xFF];
    ++counts[2][(k >> 16) & 0xFF];
    ++counts[3][(k >> 24) & 0xFF];
    ++counts[4][(k >> 32) & 0xFF];
    ++counts[5][(k >> 40) & 0xFF];
    ++counts[6][(k >> 48) & 0xFF];
    ++counts[7][k >> 56];
  }
  for (int d = 0; d < 8; ++d) {
    const int shift = 8 * d;
    uint32_t* count = counts[d];
    if (count[(from[0] >> shift) & 0xFF] == n) continue;  // every key has this digit
    uint32_t offset = 0;
    for (int v = 0; v < 256; ++v) {
      const uint32_t c = count[v];
      count[v] = offset;
      offset += c;
    }
    for (size_t i = 0; i < n; ++i) to[count[(from[i] >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  for (size_t i = 0; i < n; ++i) values[i] = fromSortKey(from[i]);
}

enum class Path { radix, avx2, avx512 };

const char* nameOf(Path p) {
  switch (p) {
    case Path::avx512: return "avx512";
    case Path::avx2: return "avx2";
    case Path::radix: break;
  }
  return "radix";
}

bool runs(Path p) {
#ifdef TREL_X86_SORTS
  __builtin_cpu_init();
  // __builtin_cpu_supports also checks that the system saves the wide registers.
  switch (p) {
    case Path::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    case Path::avx2: return __builtin_cpu_supports("avx2");
    case Path::radix: break;
  }
#endif
  return p == Path::radix;
}

Path bestPath() {
  for (Path p : {Path::avx512, Path::avx2}) {
    if (runs(p)) return p;
  }
  return Path::radix;
}

// The path named by TREL_SORT when the processor runs it, else the best one.
Path choosePath() {
  const char* asked = std::getenv("TREL_SORT");
  const Path best = bestPath();
  if (asked == nullptr || *asked == '\0' || std::strcmp(asked, "auto") == 0) return best;
  for (Path p : {Path::radix, Path::avx2, Path::avx512}) {
    if (std::strcmp(asked, nameOf(p)) != 0) continue;
    if (runs(p)) return p;
    std::fprintf(stderr, "trel: TREL_SORT=%s: this processor cannot run that sort; using %s\n",
                 asked, nameOf(best));
    return best;
  }
  std::fprintf(stderr, "trel: TREL_SORT=%s is not one of radix, avx2, avx512, auto; using %s\n",
               asked, nameOf(best));
  return best;
}

// Chosen at the first call, by one thread; every later call reads the same path.
Path path() {
  static const Path chosen = choosePath();
  return chosen;
}

constexpr uint64_t kNegativeZero = uint64_t{1} << 63;

inline uint64_t bitsOf(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

}  // namespace

const char* sortPathName() { return nameOf(path()); }

void sortValues(double* values, size_t n) {
  if (n < 64) {
    std::sort(values, values + n);
    return;
  }
  // One scratch per thread, not per digest: an NTDigest of many digests would
  // otherwise keep twice its buffers again in keys.
  thread_local std::vector<uint64_t> scratch;
  const Path p = path();
  // The AVX2 network's cost per value grows with log^2 n, yet stays below the radix
  // sort's up to buffers of a million values (measured on an AMD EPYC in bench/).
  if (p == Path::radix) {
    scratch.resize(2 * n);
    radixSort(values, n, scratch.data());
    return;
  }
#ifdef TREL_X86_SORTS
  scratch.resize(sort_kernels::paddedKeys(n));
  int64_t* keys = reinterpret_cast<int64_t*>(scratch.data());
  if (p == Path::avx512) {
    sort_kernels::sortAvx512(values, n, keys);
  } else {
    sort_kernels::sortAvx2(values, n, keys);
  }
#endif
}

void sortValuesStably(double* values, size_t n) {
  size_t zeros_in = 0;  // compared as doubles, which vectorises where 64-bit integers do not
  for (size_t i = 0; i < n; ++i) zeros_in += values[i] == 0.0;
  size_t negative = 0;
  if (zeros_in >= 2) {
    for (size_t i = 0; i < n; ++i) negative += bitsOf(values[i]) == kNegativeZero;
  }
  if (negative == 0 || negative == zeros_in) {
    sortValues(values, n);
    return;
  }
  // Both signs: the zeros' run, where every sort leaves it, is written back in the
  // order they came.
  thread_local std::vector<double> zeros;
  zeros.clear();
  for (size_t i = 0; i < n; ++i) {
    if (values[i] == 0.0) zeros.push_back(values[i]);
  }
  sortValues(values, n);
  std::copy(zeros.begin(), zeros.end(), std::lower_bound(values, values + n, 0.0));
}

void sortPairsStably(Centroid* pairs, size_t n) {
  if (n < 2) return;
  // The pairs of each value, chained in their order from a hash table keyed by the
  // value's bits (zeros as 0.0), of at least 1.5 n slots.
  struct Slot {
    uint64_t key;
    uint32_t head, tail;
  };
  constexpr uint32_t kNone = UINT32_MAX;
  int bits = 1;
  while ((size_t{1} << bits) < n + n / 2) ++bits;
  const size_t mask = (size_t{1} << bits) - 1;
  thread_local std::vector<Slot> table;
  thread_local std::vector<uint32_t> next;
  thread_local std::vector<double> values;
  thread_local std::vector<Centroid> given;
  table.assign(mask + 1, Slot{0, kNone, kNone});
  next.resize(n);
  values.resize(n);
  given.assign(pairs, pairs + n);
  const auto slotOf = [&](uint64_t key) {
    size_t h = (key * 0x9E3779B97F4A7C15ull) >> (64 - bits);
    while (table[h].head != kNone && table[h].key != key) h = (h + 1) & mask;
    return h;
  };
  for (size_t i = 0; i < n; ++i) {
    const double x = pairs[i].mean == 0.0 ? 0.0 : pairs[i].mean;
    values[i] = x;
    Slot& slot = table[slotOf(bitsOf(x))];
    const uint32_t at = static_cast<uint32_t>(i);
    if (slot.head == kNone) {
      slot = Slot{bitsOf(x), at, at};
    } else {
      next[slot.tail] = at;
      slot.tail = at;
    }
    next[i] = kNone;
  }
  sortValues(values.data(), n);
  for (size_t i = 0; i < n;) {
    for (uint32_t j = table[slotOf(bitsOf(values[i]))].head; j != kNone; j = next[j]) {
      pairs[i++] = given[j];
    }
  }
}

}  // namespace trel
