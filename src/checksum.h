// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, initial and final value all
// ones): the checksum of the byte format. It finds every change of one bit, and every
// change within 32 consecutive bits, whatever the length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trel {

// CRC-32C of `size` bytes, continuing from the CRC of the bytes before them (0 for
// none): crc32c(b, m + n) == crc32c(b + m, n, crc32c(b, m)). The fastest path this
// processor runs, chosen once at the first call: the SSE4.2 instruction where the
// processor offers it, else tables; TREL_CRC=tables forces the tables.
uint32_t crc32c(const unsigned char* data, size_t size, uint32_t crc = 0);

// The same by tables, eight bytes a step, on every processor.
uint32_t crc32cTables(const unsigned char* data, size_t size, uint32_t crc = 0);

// The path crc32c runs: "sse4.2" or "tables".
const char* crc32cPathName();

namespace checksum_detail {
// The SSE4.2 path; only where the processor runs it (defined on x86-64 only).
uint32_t crc32cSse42(const unsigned char* data, size_t size, uint32_t crc);
bool sse42Runs();
}  // namespace checksum_detail

}  // namespace trel
