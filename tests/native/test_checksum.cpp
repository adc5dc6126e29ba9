// The checksum's two paths: the published check value, and both paths agreeing with
// a bit-at-a-time CRC on every length up to several blocks, at every alignment, and
// when continued piece by piece. Links the kernels alone.
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "checksum.h"
#include "expect.h"

using native_test::failures;

namespace {

// The definition itself, one bit at a time.
uint32_t bitwise(const unsigned char* data, size_t size) {
  uint32_t c = ~0u;
  for (size_t i = 0; i < size; ++i) {
    c ^= data[i];
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
  }
  return ~c;
}

using Crc = uint32_t (*)(const unsigned char*, size_t, uint32_t);

void checkPath(const char* name, Crc crc) {
  const auto* digits = reinterpret_cast<const unsigned char*>("123456789");
  EXPECT(crc(digits, 9, 0) == 0xE3069283u);
  EXPECT(crc(digits, 0, 0) == 0u);
  std::vector<unsigned char> zeros(32, 0), ones(32, 0xFF);
  EXPECT(crc(zeros.data(), 32, 0) == 0x8A9136AAu);
  EXPECT(crc(ones.data(), 32, 0) == 0x62A8AB43u);

  std::mt19937_64 rng(7);
  std::vector<unsigned char> bytes(3 * 3 * 256 + 64);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
  int wrong = 0;
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n = 0; offset + n <= bytes.size(); n += (n < 800 ? 1 : 13)) {
      const unsigned char* p = bytes.data() + offset;
      const uint32_t want = bitwise(p, n);
      if (crc(p, n, 0) != want) ++wrong;
      const size_t cut = n / 3;
      if (crc(p + cut, n - cut, crc(p, cut, 0)) != want) ++wrong;
    }
  }
  // Long strings: blocks of the longest lanes, and the shorter block after them.
  std::vector<unsigned char> big(3 * 3 * 4096 + 1000);
  for (unsigned char& b : big) b = static_cast<unsigned char>(rng());
  for (size_t n : {size_t{12288}, size_t{12295}, size_t{20000}, big.size()}) {
    if (crc(big.data(), n, 0) != bitwise(big.data(), n)) ++wrong;
  }
  if (wrong != 0) std::fprintf(stderr, "%s: %d lengths give another CRC\n", name, wrong);
  EXPECT(wrong == 0);
}

}  // namespace

int main() {
  checkPath("tables", trel::crc32cTables);
  if (trel::checksum_detail::sse42Runs()) {
    checkPath("sse4.2", trel::checksum_detail::crc32cSse42);
  } else {
    std::fprintf(stderr, "this processor has no SSE4.2: its path is not run\n");
  }
  checkPath("chosen", trel::crc32c);
  std::printf("crc32c path: %s\n", trel::crc32cPathName());
  return failures == 0 ? 0 : 1;
}
