// The bitonic sort over AVX-512 registers of eight keys; this file alone is
// compiled with -mavx512f -mavx512dq -mavx512bw -mavx512vl.
#include <immintrin.h>

#include "sort_bitonic.h"

namespace trel {
namespace {

struct Avx512 {
  using Reg = __m512i;
  static constexpr size_t kLanes = 8;
  static constexpr size_t kBlockKeys = 128;  // 16 of the 32 registers

  static Reg load(const int64_t* p) { return _mm512_loadu_si512(p); }
  static void store(int64_t* p, Reg v) { _mm512_storeu_si512(p, v); }

  static void exchange(Reg& a, Reg& b) {
    const Reg lo = _mm512_min_epi64(a, b);
    b = _mm512_max_epi64(a, b);
    a = lo;
  }

  static Reg reverse(Reg v) { return _mm512_permutexvar_epi64(_mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7), v); }

  // Half-cleaners at lane distances 4, 2, 1: the upper lane of each pair takes the maximum.
  static Reg cleanLanes(Reg v) {
    Reg p = _mm512_shuffle_i64x2(v, v, _MM_SHUFFLE(1, 0, 3, 2));
    v = _mm512_mask_max_epi64(_mm512_min_epi64(v, p), 0xF0, v, p);
    p = _mm512_permutex_epi64(v, _MM_SHUFFLE(1, 0, 3, 2));
    v = _mm512_mask_max_epi64(_mm512_min_epi64(v, p), 0xCC, v, p);
    p = _mm512_shuffle_epi32(v, _MM_PERM_BADC);
    v = _mm512_mask_max_epi64(_mm512_min_epi64(v, p), 0xAA, v, p);
    return v;
  }

  // Sorts each lane across the eight registers (a 19-exchange network), then
  // transposes, so that each register holds one ascending column.
  static void sortColumns(Reg* r) {
    exchange(r[0], r[2]); exchange(r[1], r[3]); exchange(r[4], r[6]); exchange(r[5], r[7]);
    exchange(r[0], r[4]); exchange(r[1], r[5]); exchange(r[2], r[6]); exchange(r[3], r[7]);
    exchange(r[0], r[1]); exchange(r[2], r[3]); exchange(r[4], r[5]); exchange(r[6], r[7]);
    exchange(r[2], r[4]); exchange(r[3], r[5]);
    exchange(r[1], r[4]); exchange(r[3], r[6]);
    exchange(r[1], r[2]); exchange(r[3], r[4]); exchange(r[5], r[6]);
    Reg a[8], b[8];
    for (int i = 0; i < 8; i += 2) {
      a[i] = _mm512_unpacklo_epi64(r[i], r[i + 1]);
      a[i + 1] = _mm512_unpackhi_epi64(r[i], r[i + 1]);
    }
    const Reg lo = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const Reg hi = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    for (int i = 0; i < 8; i += 4) {
      b[i] = _mm512_permutex2var_epi64(a[i], lo, a[i + 2]);
      b[i + 2] = _mm512_permutex2var_epi64(a[i], hi, a[i + 2]);
      b[i + 1] = _mm512_permutex2var_epi64(a[i + 1], lo, a[i + 3]);
      b[i + 3] = _mm512_permutex2var_epi64(a[i + 1], hi, a[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
      r[i] = _mm512_shuffle_i64x2(b[i], b[i + 4], _MM_SHUFFLE(1, 0, 1, 0));
      r[i + 4] = _mm512_shuffle_i64x2(b[i], b[i + 4], _MM_SHUFFLE(3, 2, 3, 2));
    }
  }

  static Reg flip(Reg v) { return _mm512_xor_si512(v, _mm512_srli_epi64(_mm512_srai_epi64(v, 63), 1)); }
};

}  // namespace

void sort_kernels::sortAvx512(double* values, size_t n, int64_t* scratch) {
  Bitonic<Avx512>::sortDoubles(values, n, scratch);
}

void sort_kernels::sortKeysAvx512(int64_t* keys, size_t n) {
  Bitonic<Avx512>::sortPadded(keys, n);
}

}  // namespace trel
