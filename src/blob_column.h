// Digests as a column of blobs, one per row, as engines hand partials back (Spark,
// Ray, DuckDB, parquet): a binary column merged into one digest in one call, and
// digests written as a binary column of their blobs. Plain C++, like the digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arrow_export.h"
#include "column.h"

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

// The digest the first blob holds, having absorbed every other in one pass, as
// Digest::fromBytes of each and Digest::Merge of the rest would give it. The blobs are
// decoded on up to teamSize() threads; a faulty blob (the first in row order) is
// invalid_argument naming its row, and none is invalid_argument too.
template <typename Digest>
Digest mergeBlobs(const std::vector<BlobRef>& blobs);
extern template TDigest mergeBlobs<TDigest>(const std::vector<BlobRef>&);
extern template GroupedTDigest mergeBlobs<GroupedTDigest>(const std::vector<BlobRef>&);

// Every digest's TDigest blob (as TDigest::blob encodes it) as a large binary column,
// written once into the column's buffer, on up to teamSize() threads.
ExportColumn blobColumn(const std::vector<const TDigest*>& digests, const char* name);

}  // namespace trel
