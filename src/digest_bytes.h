// The byte format of digests and digest arrays: little-endian on every machine,
// field by field (never a memory image of a struct), versioned for later readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "key_table.h"
#include "tdigest.h"

namespace trel {

// Which object a blob holds; the field after the version.
enum class DigestKind : uint16_t { Digest = 1, DigestArray = 2, GroupedDigest = 3 };

// What a blob holds: a Digest blob exactly one digest, a DigestArray blob any number.
struct DigestBlob {
  DigestKind kind;
  DigestParameters parameters;
  std::vector<DigestState> digests;
};

// What a GroupedDigest blob holds: the keys (in code order) and a digest per key.
struct GroupedBlob {
  DigestParameters parameters;
  const KeyTable* keys;
  std::vector<DigestState> digests;
};
struct DecodedGroups {
  DigestParameters parameters;
  KeyTable keys;
  std::vector<DigestState> digests;
};

namespace digest_bytes {

// Written by encode; decode reads this one and every earlier one.
constexpr uint16_t kVersion = 2;
// Magic, version, kind, delta, buffer size.
constexpr size_t kHeaderBytes = 16;
// From version 2 on, a blob ends in the CRC-32C of every byte before it.
constexpr size_t kChecksumBytes = 4;
// Centroid count, total weight, min, max.
constexpr size_t kRecordBytes = 32;
constexpr size_t kCentroidBytes = 16;
// The array's digest count, after the header.
constexpr size_t kCountBytes = 8;
// A loaded digest reserves its buffer: a larger one is refused on both ends.
constexpr uint32_t kMaxBufferSize = uint32_t{1} << 26;
constexpr uint32_t kMinDelta = 10;

// Bytes of the blob.
size_t encodedSize(const DigestBlob& blob);

// Writes the blob into `out`, which holds exactly encodedSize(blob) bytes. A Digest
// blob takes exactly one digest. Parameters out of range are refused
// (std::invalid_argument) before anything is written.
void encode(const DigestBlob& blob, unsigned char* out);

// Reads a blob of the expected kind, of any version: the checksum first (from version
// 2 on), then every field; any fault is std::invalid_argument with a message saying
// what is wrong. No allocation is larger than the blob implies.
DigestBlob decode(DigestKind kind, const unsigned char* data, size_t size);

// decode of a Digest blob, checked alike, its centroids appended to `centroids` (one
// list may gather many blobs'); `head` takes the total and extremes. Returns the
// parameters. On a fault `centroids` may hold part of the blob's.
DigestParameters decodeDigestInto(const unsigned char* data, size_t size, DigestState& head,
                                  std::vector<Centroid>& centroids);
// The same, its centroids written at `centroids`, which has room for size /
// kCentroidBytes of them; returns how many there are. The parameters are not returned.
size_t decodeDigestAt(const unsigned char* data, size_t size, DigestState& head, Centroid* centroids);

size_t encodedSize(const GroupedBlob& blob);
void encode(const GroupedBlob& blob, unsigned char* out);
// Reads a GroupedDigest blob, checking every field as decode does, and the keys:
// a known key type, each key once, the null key at most once.
DecodedGroups decodeGrouped(const unsigned char* data, size_t size);

}  // namespace digest_bytes
}  // namespace trel
