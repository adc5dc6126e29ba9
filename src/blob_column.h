// Digests as a column of blobs, one per row, as engines hand partials back (Spark,
// Ray, DuckDB, parquet): a binary column merged into one digest in one call, and
// digests written as a binary column of their blobs. Plain C++, like the digests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrow_export.h"
#include "column.h"
#include "parallel.h"

namespace trel {

class TDigest;
class NTDigest;
class GroupedTDigest;

// One blob of a column: its bytes, read in place, and its row (nulls counted).
struct BlobRef {
  const unsigned char* data;
  size_t size;
  int64_t row;
};

// The non-null values of a binary column (binary, large binary or binary view), in
// row order; WrongType for a column of any other type.
std::vector<BlobRef> blobsOf(const ColumnChunks& column);

// A refusal of one blob, naming its row.
std::invalid_argument faultAt(const BlobRef& blob, const std::string& fault);

// decode(data, size) of every blob, on up to teamSize() threads; the first faulty blob
// in row order (decode's invalid_argument) is invalid_argument naming its row.
template <typename Digest, typename Decode>
std::vector<std::optional<Digest>> decodeBlobs(const std::vector<BlobRef>& blobs, Decode&& decode) {
  std::vector<std::optional<Digest>> digests(blobs.size());
  std::vector<std::string> faults(blobs.size());
  constexpr size_t kBlobsPerTask = 64;
  inParallel((blobs.size() + kBlobsPerTask - 1) / kBlobsPerTask, teamSize(), [&](size_t task) {
    const size_t last = std::min(blobs.size(), (task + 1) * kBlobsPerTask);
    for (size_t i = task * kBlobsPerTask; i < last; ++i) {
      stopPoint();
      try {
        digests[i].emplace(decode(blobs[i].data, blobs[i].size));
      } catch (const std::invalid_argument& e) {
        faults[i] = e.what();
      }
    }
  });
  for (size_t i = 0; i < blobs.size(); ++i) {
    if (!faults[i].empty()) throw faultAt(blobs[i], faults[i]);
  }
  return digests;
}

// One digest of every blob, the blobs decoded on up to teamSize() threads; a faulty
// blob (the first in row order) is invalid_argument naming its row, and none is
// invalid_argument too. TDigest blobs merge in groups of 256 in row order, each group
// in one pass under the first blob's parameters (as TDigest::Merge into the first, its
// centroids met in order of mean, equal means in row order), then the groups' digests
// likewise; one blob is its own digest. GroupedTDigest blobs merge as
// GroupedTDigest::Merge of the rest into the first.
template <typename Digest>
Digest mergeBlobs(const std::vector<BlobRef>& blobs);
template <>
TDigest mergeBlobs<TDigest>(const std::vector<BlobRef>& blobs);
template <>
GroupedTDigest mergeBlobs<GroupedTDigest>(const std::vector<BlobRef>& blobs);

// Every digest's TDigest blob (as TDigest::blob encodes it) as a large binary column,
// written once into the column's buffer, on up to teamSize() threads.
ExportColumn blobColumn(const std::vector<const TDigest*>& digests, const char* name);

}  // namespace trel
