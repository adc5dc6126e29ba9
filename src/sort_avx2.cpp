// The bitonic sort over AVX2 registers of four keys; this file alone is
// compiled with -mavx2.
#include <immintrin.h>

#include "sort_bitonic.h"

namespace trel {
namespace {

struct Avx2 {
  using Reg = __m256i;
  static constexpr size_t kLanes = 4;
  static constexpr size_t kBlockKeys = 64;  // all 16 registers

  static Reg load(const int64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(int64_t* p, Reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

  // AVX2 has no 64-bit minimum: one comparison chooses both ends.
  static void exchange(Reg& a, Reg& b) {
    const Reg gt = _mm256_cmpgt_epi64(a, b);
    const Reg lo = _mm256_blendv_epi8(a, b, gt);
    b = _mm256_blendv_epi8(b, a, gt);
    a = lo;
  }

  static Reg reverse(Reg v) { return _mm256_permute4x64_epi64(v, _MM_SHUFFLE(0, 1, 2, 3)); }

  // v against its partner p, the upper lanes (all-ones in `upper`) keeping the
  // maximum: take p where it is smaller in a lower lane or larger in an upper one.
  static Reg halfClean(Reg v, Reg p, Reg upper) {
    return _mm256_blendv_epi8(v, p, _mm256_xor_si256(_mm256_cmpgt_epi64(v, p), upper));
  }

  static Reg cleanLanes(Reg v) {
    v = halfClean(v, _mm256_permute4x64_epi64(v, _MM_SHUFFLE(1, 0, 3, 2)), _mm256_set_epi64x(-1, -1, 0, 0));
    v = halfClean(v, _mm256_shuffle_epi32(v, 0x4E), _mm256_set_epi64x(-1, 0, -1, 0));
    return v;
  }

  // Sorts each lane across the four registers, then transposes.
  static void sortColumns(Reg* r) {
    exchange(r[0], r[1]); exchange(r[2], r[3]);
    exchange(r[0], r[2]); exchange(r[1], r[3]);
    exchange(r[1], r[2]);
    const Reg t0 = _mm256_unpacklo_epi64(r[0], r[1]), t1 = _mm256_unpackhi_epi64(r[0], r[1]);
    const Reg t2 = _mm256_unpacklo_epi64(r[2], r[3]), t3 = _mm256_unpackhi_epi64(r[2], r[3]);
    r[0] = _mm256_permute2x128_si256(t0, t2, 0x20);
    r[1] = _mm256_permute2x128_si256(t1, t3, 0x20);
    r[2] = _mm256_permute2x128_si256(t0, t2, 0x31);
    r[3] = _mm256_permute2x128_si256(t1, t3, 0x31);
  }

  static Reg flip(Reg v) {
    const Reg negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), v);
    return _mm256_xor_si256(v, _mm256_srli_epi64(negative, 1));
  }
};

}  // namespace

void sort_kernels::sortAvx2(double* values, size_t n, int64_t* scratch) {
  Bitonic<Avx2>::sortDoubles(values, n, scratch);
}

void sort_kernels::sortKeysAvx2(int64_t* keys, size_t n) {
  Bitonic<Avx2>::sortPadded(keys, n);
}

}  // namespace trel
