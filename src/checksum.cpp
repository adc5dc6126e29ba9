/*
 * Computes CRC-32C from lookup tables built at compile time and picks, once per process, between
 * them and the SSE4.2 routine. crc32c asks path(), which keeps the answer of choosePath(), and
 * hands the same three arguments to whichever routine was chosen. Where TREL_X86_CRC is not
 * defined, the definitions at the end report no SSE4.2, so the choice always falls on the tables.
 */
#include "checksum.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace trel {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;

// Table k maps a byte to its CRC followed by k zero bytes: eight tables take eight
// bytes a step.
struct Tables {
  uint32_t t[8][256];
};

constexpr Tables makeTables() {
  Tables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    // The mask 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (kPolynomial & (0u - (c & 1u)));
    tables.t[0][b] = c;
  }
  for (int k = 1; k < 8; ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t prev = tables.t[k - 1][b];
      // Feeds one more zero byte to the entry of table k - 1, so the tables must be filled in
      // rising k.
      tables.t[k][b] = (prev >> 8) ^ tables.t[0][prev & 0xFF];
    }
  }
  return tables;
}

constexpr Tables kTables = makeTables();

// Assembled byte by byte, so the result is little-endian on every host and p needs no alignment.
uint32_t load32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

enum class Path { tables, sse42 };

bool runs(Path p) { return p == Path::tables || checksum_detail::sse42Runs(); }

const char* nameOf(Path p) { return p == Path::sse42 ? "sse4.2" : "tables"; }

// The path named by TREL_CRC when the processor runs it, else the best one.
Path choosePath() {
  const Path best = runs(Path::sse42) ? Path::sse42 : Path::tables;
  const char* asked = std::getenv("TREL_CRC");
  if (asked == nullptr || *asked == '\0' || std::strcmp(asked, "auto") == 0) return best;
  for (Path p : {Path::tables, Path::sse42}) {
    if (std::strcmp(asked, nameOf(p)) != 0) continue;
    if (runs(p)) return p;
    std::fprintf(stderr, "trel: TREL_CRC=%s: this processor cannot run that path; using %s\n",
                 asked, nameOf(best));
    return best;
  }
  std::fprintf(stderr, "trel: TREL_CRC=%s is not one of tables, sse4.2, auto; using %s\n", asked,
               nameOf(best));
  return best;
}

// Chosen at the first call, by one thread; every later call reads the same path.
Path path() {
  // The environment is read once: a later change of TREL_CRC has no effect, and a warning appears
  // at most once.
  static const Path chosen = choosePath();
  return chosen;
}

}  // namespace

uint32_t crc32cTables(const unsigned char* data, size_t size, uint32_t crc) {
  const auto& t = kTables.t;
  // Undoes the final inversion of the earlier CRC; a crc of 0 gives the all-ones start.
  uint32_t c = ~crc;
  for (; size >= 8; data += 8, size -= 8) {
    const uint32_t lo = load32(data) ^ c, hi = load32(data + 4);
    // The first byte has seven bytes after it in the step and so uses table 7; the last uses table
    // 0. The old register overlaps only the first four bytes, hence the xor into lo alone.
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; size > 0; ++data, --size) c = (c >> 8) ^ t[0][(c ^ *data) & 0xFF];
  return ~c;
}

uint32_t crc32c(const unsigned char* data, size_t size, uint32_t crc) {
  if (path() == Path::sse42) return checksum_detail::crc32cSse42(data, size, crc);
  return crc32cTables(data, size, crc);
}

const char* crc32cPathName() { return nameOf(path()); }

#ifndef TREL_X86_CRC
namespace checksum_detail {
bool sse42Runs() { return false; }
uint32_t crc32cSse42(const unsigned char* data, size_t size, uint32_t crc) {
  return crc32cTables(data, size, crc);
}
}  // namespace checksum_detail
#endif

}  // namespace trel
