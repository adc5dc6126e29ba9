#include "blob_column.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "centroid_sort.h"
#include "digest_bytes.h"
#include "grouped_tdigest.h"
#include "interrupt.h"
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

std::invalid_argument faultAt(const BlobRef& blob, const std::string& fault) {
  return std::invalid_argument("blob at row " + std::to_string(blob.row) + ": " + fault);
}

namespace {

constexpr size_t kBlobsPerGroup = 256;

// The first digest absorbing the others in one pass, their centroids met in order of
// mean (equal means in the order of the list); one digest is itself.
TDigest absorbed(DigestParameters parameters, const std::vector<const DigestState*>& states) {
  if (states.size() == 1) return TDigest::fromState(parameters, *states[0]);
  size_t n = 0;
  for (const DigestState* s : states) n += s->centroids.size();
  std::vector<Centroid> all;
  all.reserve(n);
  double total = 0.0, low = 0.0, high = 0.0;
  bool any = false;
  for (const DigestState* s : states) {
    if (s->centroids.empty()) continue;
    all.insert(all.end(), s->centroids.begin(), s->centroids.end());
    total += s->total_weight;
    low = any ? std::min(low, s->min) : s->min;
    high = any ? std::max(high, s->max) : s->max;
    any = true;
  }
  if (!any) return TDigest::fromState(parameters, *states[0]);
  sortByMean(all);
  return TDigest::fromSortedCentroids(parameters, all.data(), all.size(), total, low, high);
}

}  // namespace

template <>
TDigest mergeBlobs<TDigest>(const std::vector<BlobRef>& blobs) {
  if (blobs.empty()) throw std::invalid_argument("no blob to merge: every row is null, or there is none");
  const std::vector<std::optional<DigestBlob>> decoded = decodeBlobs<DigestBlob>(
      blobs, [](const unsigned char* data, size_t size) {
        return digest_bytes::decode(DigestKind::Digest, data, size);
      });
  const DigestParameters parameters = decoded[0]->parameters;
  double total = 0.0;
  for (const std::optional<DigestBlob>& d : decoded) total += d->digests[0].total_weight;
  requireBelowWeightLimit(total, "the merge");
  // Blobs merge in groups of a fixed size (one pass each, the groups on every core),
  // then the groups' digests in one pass. Fixed, so that the same blobs give the same
  // bits for every thread count.
  const size_t groups = (blobs.size() + kBlobsPerGroup - 1) / kBlobsPerGroup;
  std::vector<std::optional<TDigest>> merged(groups);
  inParallel(groups, teamSize(), [&](size_t g) {
    stopPoint();
    std::vector<const DigestState*> states;
    for (size_t i = g * kBlobsPerGroup; i < std::min(blobs.size(), (g + 1) * kBlobsPerGroup); ++i) {
      states.push_back(&decoded[i]->digests[0]);
    }
    merged[g].emplace(absorbed(parameters, states));
  });
  if (groups == 1) return std::move(*merged[0]);
  std::vector<DigestState> group_states;
  group_states.reserve(groups);
  for (const std::optional<TDigest>& d : merged) group_states.push_back(d->state());
  std::vector<const DigestState*> states;
  for (const DigestState& state : group_states) states.push_back(&state);
  return absorbed(parameters, states);
}

template <>
GroupedTDigest mergeBlobs<GroupedTDigest>(const std::vector<BlobRef>& blobs) {
  if (blobs.empty()) throw std::invalid_argument("no blob to merge: every row is null, or there is none");
  std::vector<std::optional<GroupedTDigest>> digests = decodeBlobs<GroupedTDigest>(
      blobs, [](const unsigned char* data, size_t size) { return GroupedTDigest::fromBytes(data, size); });
  // Other parameters or key types are refused before anything merges, by row.
  for (size_t i = 1; i < digests.size(); ++i) {
    try {
      digests[0]->checkMergeable(*digests[i]);
    } catch (const std::invalid_argument& e) {
      throw faultAt(blobs[i], e.what());
    }
  }
  std::vector<const GroupedTDigest*> rest;
  for (size_t i = 1; i < digests.size(); ++i) rest.push_back(&*digests[i]);
  if (!rest.empty()) digests[0]->Merge(rest);
  return std::move(*digests[0]);
}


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
