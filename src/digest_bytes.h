// The byte format of digests and digest arrays: little-endian on every machine,
// field by field (never a memory image of a struct), versioned for later readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trel {

// Which object a blob holds; the field after the version.
enum class DigestKind : uint16_t { Digest = 1, DigestArray = 2 };

// The parameters every digest of a blob shares: the compression (at least 10, as
// the constructor stores it) and the number of values buffered before a pass.
struct DigestParameters {
  uint32_t delta;
  uint32_t buffer_size;
};

struct StoredCentroid {
  double mean;
  double weight;
};

// One digest after its compression pass: no buffered values. An empty digest has
// no centroids, a zero total and the reset extremes (largest double, lowest double).
struct DigestState {
  double total_weight;
  double min;
  double max;
  std::vector<StoredCentroid> centroids;
};

struct DecodedDigests {
  DigestParameters parameters;
  std::vector<DigestState> digests;
};

namespace digest_bytes {

constexpr uint16_t kVersion = 1;
// Magic, version, kind, delta, buffer size.
constexpr size_t kHeaderBytes = 16;
// Centroid count, total weight, min, max.
constexpr size_t kRecordBytes = 32;
constexpr size_t kCentroidBytes = 16;
// The array's digest count, after the header.
constexpr size_t kCountBytes = 8;
// A loaded digest reserves its buffer: a larger one is refused on both ends.
constexpr uint32_t kMaxBufferSize = uint32_t{1} << 26;
constexpr uint32_t kMinDelta = 10;

// Bytes of a blob of one digest (kind Digest) or of the given digests (DigestArray).
size_t encodedSize(DigestKind kind, const std::vector<DigestState>& digests);

// Writes the blob into `out`, which holds exactly encodedSize(kind, digests) bytes.
// A Digest blob takes exactly one digest. Parameters out of range are refused
// (std::invalid_argument) before anything is written.
void encode(DigestKind kind, DigestParameters parameters, const std::vector<DigestState>& digests,
            unsigned char* out);

// Reads a blob of the expected kind, checking every field; any fault is
// std::invalid_argument with a message saying what is wrong. No allocation is
// larger than the blob implies.
DecodedDigests decode(DigestKind kind, const unsigned char* data, size_t size);

}  // namespace digest_bytes
}  // namespace trel
