#include "blob_column.h"

#include <algorithm>
#include <cstdint>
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

// Digests gathered into one list: each one's centroids a run of it, in order.
struct Gathered {
  std::vector<Centroid> centroids;
  std::vector<size_t> ends;        // where each digest's run ends
  std::vector<DigestState> heads;  // each digest's total and extremes, its own list empty

  void clear() {
    centroids.clear();
    ends.clear();
    heads.clear();
  }
};

// A thread's lists, kept from group to group: their memory is written again while it
// is still in the caches, not fetched fresh for every group.
struct Lists {
  Gathered gathered;
  std::vector<Centroid> merged, scratch;
};

// The first digest absorbing the others in one pass, their centroids met in order of
// mean (equal means in the order of the list); one digest is itself.
TDigest absorbed(DigestParameters parameters, const Gathered& gathered, Lists& lists) {
  if (gathered.heads.size() == 1) {
    DigestState state = gathered.heads[0];
    state.centroids = gathered.centroids;
    return TDigest::fromState(parameters, state);
  }
  std::vector<CentroidRun> runs;
  runs.reserve(gathered.heads.size());
  double total = 0.0, low = 0.0, high = 0.0;
  bool any = false;
  const Centroid* start = gathered.centroids.data();
  for (size_t i = 0; i < gathered.heads.size(); ++i) {
    const Centroid* const end = gathered.centroids.data() + gathered.ends[i];
    const DigestState& s = gathered.heads[i];
    if (end != start) {
      runs.push_back(CentroidRun{start, end});
      total += s.total_weight;
      low = any ? std::min(low, s.min) : s.min;
      high = any ? std::max(high, s.max) : s.max;
      any = true;
    }
    start = end;
  }
  if (!any) return TDigest::fromState(parameters, gathered.heads[0]);
  mergeRunsByMean(runs, lists.merged, lists.scratch);
  return TDigest::fromSortedCentroids(parameters, lists.merged.data(), lists.merged.size(), total, low, high);
}

// A group's blobs decoded into `g`; the first faulty blob's index and fault, if any.
std::optional<std::pair<size_t, std::string>> readGroup(const std::vector<BlobRef>& blobs, size_t first,
                                                        size_t last, Gathered& g) {
  g.clear();
  size_t room = 0;  // at most this many centroids: no growth while reading
  for (size_t i = first; i < last; ++i) room += blobs[i].size / digest_bytes::kCentroidBytes;
  g.centroids.reserve(room);
  for (size_t i = first; i < last; ++i) {
    DigestState head;
    try {
      digest_bytes::decodeDigestInto(blobs[i].data, blobs[i].size, head, g.centroids);
    } catch (const std::invalid_argument& e) {
      return std::make_pair(i, std::string(e.what()));
    }
    g.heads.push_back(std::move(head));
    g.ends.push_back(g.centroids.size());
  }
  return std::nullopt;
}

}  // namespace

template <>
TDigest mergeBlobs<TDigest>(const std::vector<BlobRef>& blobs) {
  if (blobs.empty()) throw std::invalid_argument("no blob to merge: every row is null, or there is none");
  // Every digest merges under the first blob's parameters.
  DigestParameters parameters;
  try {
    parameters = digest_bytes::decode(DigestKind::Digest, blobs[0].data, blobs[0].size).parameters;
  } catch (const std::invalid_argument& e) {
    throw faultAt(blobs[0], e.what());
  }
  // Blobs merge in groups of a fixed size (one pass each, the groups on every core),
  // then the groups' digests in one pass. Fixed, so that the same blobs give the same
  // bits for every thread count. A faulty blob (the first in row order) is reported
  // before the total is checked, and either before anything is returned.
  const size_t groups = (blobs.size() + kBlobsPerGroup - 1) / kBlobsPerGroup;
  const int team = teamSize();
  std::vector<Lists> lists(static_cast<size_t>(team));
  std::vector<std::optional<TDigest>> merged(groups);
  std::vector<std::optional<std::pair<size_t, std::string>>> faults(groups);
  std::vector<std::vector<double>> weights(groups);  // each blob's total, summed in row order below
  inParallel(groups, team, [&](size_t g) {
    stopPoint();
    Lists& mine = lists[static_cast<size_t>(omp_get_thread_num())];
    faults[g] = readGroup(blobs, g * kBlobsPerGroup, std::min(blobs.size(), (g + 1) * kBlobsPerGroup),
                          mine.gathered);
    if (faults[g]) return;
    for (const DigestState& head : mine.gathered.heads) weights[g].push_back(head.total_weight);
    merged[g].emplace(absorbed(parameters, mine.gathered, mine));
  });
  for (size_t g = 0; g < groups; ++g) {
    if (faults[g]) throw faultAt(blobs[faults[g]->first], faults[g]->second);
  }
  double total = 0.0;
  for (const std::vector<double>& w : weights) {
    for (double x : w) total += x;
  }
  requireBelowWeightLimit(total, "the merge");
  if (groups == 1) return std::move(*merged[0]);
  Gathered of_groups;
  for (const std::optional<TDigest>& d : merged) {
    DigestState state = d->state();
    of_groups.centroids.insert(of_groups.centroids.end(), state.centroids.begin(), state.centroids.end());
    state.centroids.clear();
    of_groups.heads.push_back(std::move(state));
    of_groups.ends.push_back(of_groups.centroids.size());
  }
  return absorbed(parameters, of_groups, lists[0]);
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
