// The SSE4.2 path of crc32c, compiled for SSE4.2 and PCLMULQDQ and run only where the
// processor offers both.
#include <nmmintrin.h>
#include <wmmintrin.h>

#include <cstring>

#include "checksum.h"

namespace trel {
namespace checksum_detail {

namespace {

uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);  // x86 is little-endian, as the checksum reads bytes
  return v;
}

// The crc32 instruction takes three cycles and can start one each cycle: three
// strings of a block run at once, each of up to kMaxLane bytes, and are joined after.
constexpr size_t kMaxLane = 4096;
constexpr size_t kMinLane = 32;

// Joining: the register after L zero bytes is c * x^(8L) mod P. In the reflected
// order the instruction works in, a carry-less product carries one more factor of x
// and the instruction on a 64-bit word multiplies by x^32 and reduces, so
// crc32(0, clmul(c, x^(8L-33) mod P)) is that register. kShift[i] is x^(64i-33) mod P,
// for lanes of 8i bytes, up to twice the longest lane.
struct Shifts {
  uint32_t k[2 * kMaxLane / 8 + 1];
  Shifts() : k{} {
    uint32_t v = 0x80000000u;  // x^0
    const auto timesX = [&v] { v = (v >> 1) ^ (0x82F63B78u & (0u - (v & 1u))); };
    for (int i = 0; i < 31; ++i) timesX();  // x^31 = x^(64*1 - 33)
    k[1] = v;
    for (size_t i = 2; i <= 2 * kMaxLane / 8; ++i) {
      for (int j = 0; j < 64; ++j) timesX();
      k[i] = v;
    }
  }
};

uint64_t shifted(uint64_t c, uint32_t k) {
  const __m128i product =
      _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(c)), _mm_cvtsi32_si128(static_cast<int>(k)), 0);
  return _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(product)));
}

}  // namespace

bool sse42Runs() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
}

uint32_t crc32cSse42(const unsigned char* data, size_t size, uint32_t crc) {
  uint64_t c = static_cast<uint32_t>(~crc);
  if (size >= 3 * kMinLane) {
    static const Shifts shifts;
    while (size >= 3 * kMinLane) {
      const size_t lane = size / 24 * 8 < kMaxLane ? size / 24 * 8 : kMaxLane;
      uint64_t c1 = 0, c2 = 0;
      for (size_t i = 0; i < lane; i += 8) {
        c = _mm_crc32_u64(c, load64(data + i));
        c1 = _mm_crc32_u64(c1, load64(data + lane + i));
        c2 = _mm_crc32_u64(c2, load64(data + 2 * lane + i));
      }
      c = shifted(c, shifts.k[2 * lane / 8]) ^ shifted(c1, shifts.k[lane / 8]) ^ c2;
      data += 3 * lane;
      size -= 3 * lane;
    }
  }
  for (; size >= 8; data += 8, size -= 8) c = _mm_crc32_u64(c, load64(data));
  uint32_t c32 = static_cast<uint32_t>(c);
  if (size >= 4) {
    uint32_t word;
    std::memcpy(&word, data, sizeof word);
    c32 = _mm_crc32_u32(c32, word);
    data += 4;
    size -= 4;
  }
  for (; size > 0; ++data, --size) c32 = _mm_crc32_u8(c32, *data);
  return ~c32;
}

}  // namespace checksum_detail
}  // namespace trel
