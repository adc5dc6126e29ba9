#include "blob_column.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "digest_bytes.h"
#include "grouped_tdigest.h"
#include "parallel.h"
#include "tdigest.h"

namespace trel {

std::vector<BlobRef> blobsOf(const ColumnChunks& column) {
  const ElementKind kind = column.kind;
  if (column.indices != ElementKind::Other ||
      !(kind == ElementKind::Binary || kind == ElementKind::LargeBinary || kind == ElementKind::BinaryView)) {
    throw WrongType("blobs come as a binary column (binary, large_binary or binary_view), not " +
                    column.type);
  }
  if (!column.fault.empty()) throw std::invalid_argument(column.fault);
  std::vector<BlobRef> blobs;
  int64_t row = 0;
  for (const Chunk& c : column.chunks) {
    for (int64_t j = 0; j < c.length; ++j, ++row) {
      if (!c.valid(j)) continue;
      const Bytes b = bytesAt(kind, c, j);
      blobs.push_back(BlobRef{reinterpret_cast<const unsigned char*>(b.data), b.size, row});
    }
  }
  return blobs;
}

namespace {

constexpr size_t kBlobsPerGroup = 256;

}  // namespace

std::invalid_argument faultAt(const BlobRef& blob, const std::string& fault) {
  return std::invalid_argument("blob at row " + std::to_string(blob.row) + ": " + fault);
}

template <typename Digest>
Digest mergeBlobs(const std::vector<BlobRef>& blobs) {
  if (blobs.empty()) throw std::invalid_argument("no blob to merge: every row is null, or there is none");
  std::vector<std::optional<Digest>> digests = decodeBlobs<Digest>(
      blobs, [](const unsigned char* data, size_t size) { return Digest::fromBytes(data, size); });
  // The first digest of each range absorbs the rest of the range in one pass; a
  // range of one digest runs none, so that one blob gives its own digest back.
  const auto absorb = [&](size_t first, size_t end) {
    if (end - first < 2) return;
    std::vector<const Digest*> rest;
    rest.reserve(end - first - 1);
    for (size_t i = first + 1; i < end; ++i) rest.push_back(&*digests[i]);
    digests[first]->Merge(rest);
  };
  if constexpr (std::is_same_v<Digest, GroupedTDigest>) {
    // Other parameters or key types are refused before anything merges, by row.
    for (size_t i = 1; i < digests.size(); ++i) {
      try {
        digests[0]->checkMergeable(*digests[i]);
      } catch (const std::invalid_argument& e) {
        throw faultAt(blobs[i], e.what());
      }
    }
  } else {
    // Digests merge in groups of a fixed size (one pass each, the groups on every
    // core), then the groups' digests in one pass: a heap over thousands of lists
    // costs more per centroid than two passes over few. Fixed, so the same blobs give
    // the same bits for every thread count.
    if (blobs.size() > kBlobsPerGroup) {
      const size_t groups = (blobs.size() + kBlobsPerGroup - 1) / kBlobsPerGroup;
      inParallel(groups, teamSize(), [&](size_t g) {
        absorb(g * kBlobsPerGroup, std::min(blobs.size(), (g + 1) * kBlobsPerGroup));
      });
      for (size_t g = 1; g < groups; ++g) digests[g] = std::move(digests[g * kBlobsPerGroup]);
      digests.resize(groups);
    }
  }
  absorb(0, digests.size());
  return std::move(*digests[0]);
}

template TDigest mergeBlobs<TDigest>(const std::vector<BlobRef>&);
template GroupedTDigest mergeBlobs<GroupedTDigest>(const std::vector<BlobRef>&);

ExportColumn blobColumn(const std::vector<const TDigest*>& digests, const char* name) {
  const size_t n = digests.size();
  std::vector<DigestBlob> blobs(n);
  std::vector<int64_t> offsets(n + 1, 0);
  inParallel(n, teamSize(), [&](size_t i) { blobs[i] = digests[i]->blob(); });
  for (size_t i = 0; i < n; ++i) {
    offsets[i + 1] = offsets[i] + static_cast<int64_t>(digest_bytes::encodedSize(blobs[i]));
  }
  ExportColumn column;
  column.format = "Z";
  column.name = name;
  column.length = static_cast<int64_t>(n);
  column.values.resize((n + 1) * sizeof(int64_t));
  std::memcpy(column.values.data(), offsets.data(), column.values.size());
  column.data.resize(static_cast<size_t>(offsets[n]));
  inParallel(n, teamSize(), [&](size_t i) {
    digest_bytes::encode(blobs[i], column.data.data() + offsets[i]);
  });
  return column;
}

}  // namespace trel
