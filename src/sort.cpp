#include "sort.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// A least-significant-digit radix sort of n keys on byte digits, from digit `first`
// up, skipping the digits that all keys share. It has no data-dependent branches,
// which a comparison sort of random values mispredicts half the time. Stable: keys
// equal from digit `first` up keep their order. `spare` holds n keys; returns where
// the sorted keys are (`keys` or `spare`).
uint64_t* radixSortKeys(uint64_t* keys, size_t n, uint64_t* spare, int first = 0) {
  uint64_t* from = keys;
  uint64_t* to = spare;
  uint32_t counts[8][256] = {};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = from[i];
    ++counts[0][k & 0xFF];
    ++counts[1][(k >> 8) & 0xFF];
    ++counts[2][(k >> 16) & 0xFF];
    ++counts[3][(k >> 24) & 0xFF];
    ++counts[4][(k >> 32) & 0xFF];
    ++counts[5][(k >> 40) & 0xFF];
    ++counts[6][(k >> 48) & 0xFF];
    ++counts[7][k >> 56];
  }
  for (int d = first; d < 8; ++d) {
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
  return from;
}

// The radix sort of doubles by their keys. `scratch` holds 2n keys.
void radixSort(double* values, size_t n, uint64_t* scratch) {
  for (size_t i = 0; i < n; ++i) scratch[i] = sortKey(values[i]);
  const uint64_t* sorted = radixSortKeys(scratch, n, scratch + n);
  for (size_t i = 0; i < n; ++i) values[i] = fromSortKey(sorted[i]);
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

namespace {

// The values equal to 0.0, of either sign. The compiler vectorises no count of
// comparisons of doubles; SSE2 is every x86-64's.
size_t countZeros(const double* values, size_t n) {
  size_t zeros = 0, i = 0;
#ifdef __SSE2__
  // Each lane counts down by its all-ones masks.
  const __m128d zero = _mm_setzero_pd();
  __m128i count = _mm_setzero_si128();
  for (; i + 2 <= n; i += 2) {
    const __m128d equal = _mm_cmpeq_pd(_mm_loadu_pd(values + i), zero);
    count = _mm_sub_epi64(count, _mm_castpd_si128(equal));
  }
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), count);
  zeros = static_cast<size_t>(lanes[0] + lanes[1]);
#endif
  for (; i < n; ++i) zeros += values[i] == 0.0;
  return zeros;
}

}  // namespace

void sortValuesStably(double* values, size_t n) {
  const size_t zeros_in = countZeros(values, n);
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

void sortPairsStably(const Centroid* pairs, size_t n, Centroid* sorted) {
  if (n == 0) return;
  // The stable order is that of (value with -0.0 as 0.0, index). Each pair gets the
  // signed key of its value with the low `bits` bits replaced by its index: distinct
  // keys, whose order is that of (value's key cut to its high bits, index). Values
  // that share those high bits yet differ (rare: within 2^bits ulps) are set right
  // after, run by run, by a stable sort on the value.
  int bits = 0;
  while ((size_t{1} << bits) < n) ++bits;
  const uint64_t low = (uint64_t{1} << bits) - 1;
  const Path p = n < 64 ? Path::radix : path();
  const bool radix = p == Path::radix;
  // radixSortKeys compares unsigned: the sign bit flipped gives the same order.
  const uint64_t sign = radix ? uint64_t{1} << 63 : 0;
  thread_local std::vector<uint64_t> kept;
  std::vector<uint64_t> own;
  std::vector<uint64_t>& scratch = n <= kScratchKeptUpTo ? kept : own;
  scratch.resize(radix ? 2 * n : sort_kernels::paddedKeys(n));
  uint64_t* keys = scratch.data();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t u = bitsOf(pairs[i].mean == 0.0 ? 0.0 : pairs[i].mean);
    const uint64_t flipped = (u >> 63) ? u ^ 0x7FFFFFFFFFFFFFFFull : u;
    keys[i] = ((flipped ^ sign) & ~low) | i;
  }
  if (n < 64) {
    std::sort(keys, keys + n);
  } else if (radix) {
    // Stable from index order: the digits of the index alone need no pass.
    keys = radixSortKeys(keys, n, keys + n, bits / 8);
  } else {
#ifdef TREL_X86_SORTS
    int64_t* signed_keys = reinterpret_cast<int64_t*>(keys);
    if (p == Path::avx512) {
      sort_kernels::sortKeysAvx512(signed_keys, n);
    } else {
      sort_kernels::sortKeysAvx2(signed_keys, n);
    }
#endif
  }
  bool descends = false;
  for (size_t i = 0; i < n; ++i) {
    sorted[i] = pairs[keys[i] & low];
    descends |= i > 0 && sorted[i].mean < sorted[i - 1].mean;
  }
  if (!descends) return;
  const auto byValue = [](const Centroid& a, const Centroid& b) { return a.mean < b.mean; };
  for (size_t i = 1; i < n; ++i) {
    if (!(sorted[i].mean < sorted[i - 1].mean)) continue;
    // Its run of keys that share their high bits, in index order: sorted stably by value.
    const uint64_t high = keys[i] & ~low;
    size_t start = i - 1, end = i + 1;
    while (start > 0 && (keys[start - 1] & ~low) == high) --start;
    while (end < n && (keys[end] & ~low) == high) ++end;
    std::stable_sort(sorted + start, sorted + end, byValue);
    i = end - 1;
  }
}

}  // namespace trel
