#include "blob_column.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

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

template <typename Digest>
Digest mergeBlobs(const std::vector<BlobRef>& blobs) {
  if (blobs.empty()) throw std::invalid_argument("no blob to merge: every row is null, or there is none");
  std::vector<std::optional<Digest>> digests(blobs.size());
  // The fault of the first faulty blob in row order, whichever thread met it.
  std::vector<std::string> faults(blobs.size());
  constexpr size_t kBlobsPerTask = 64;
  inParallel((blobs.size() + kBlobsPerTask - 1) / kBlobsPerTask, teamSize(), [&](size_t task) {
    const size_t last = std::min(blobs.size(), (task + 1) * kBlobsPerTask);
    for (size_t i = task * kBlobsPerTask; i < last; ++i) {
      try {
        digests[i].emplace(Digest::fromBytes(blobs[i].data, blobs[i].size));
      } catch (const std::invalid_argument& e) {
        faults[i] = e.what();
      }
    }
  });
  for (size_t i = 0; i < blobs.size(); ++i) {
    if (!faults[i].empty()) {
      throw std::invalid_argument("blob at row " + std::to_string(blobs[i].row) + ": " + faults[i]);
    }
  }
  Digest merged = std::move(*digests[0]);
  std::vector<const Digest*> rest;
  rest.reserve(blobs.size() - 1);
  for (size_t i = 1; i < digests.size(); ++i) rest.push_back(&*digests[i]);
  try {
    merged.Merge(rest);
  } catch (const std::invalid_argument& e) {
    // Merges refuse other parameters or key types: say which blob brought them.
    for (size_t i = 1; i < digests.size(); ++i) {
      try {
        Digest probe = *digests[0];
        probe.Merge(*digests[i]);
      } catch (const std::invalid_argument& one) {
        throw std::invalid_argument("blob at row " + std::to_string(blobs[i].row) + ": " + one.what());
      }
    }
    throw;
  }
  return merged;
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
