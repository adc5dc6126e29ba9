#include "blob_column.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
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
  int64_t rows = 0;
  for (const Chunk& c : column.chunks) rows += c.length;
  blobs.reserve(static_cast<size_t>(rows));  // one allocation, not a copy at every doubling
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
// Blobs decoded and merged into one run by one task; a group is whole blocks, so that
// most of a group's merge spreads over the threads block by block, and the rest (two
// levels of four runs, and its pass) is one task's. Blocks of 64 keep 16 threads busy
// on 10,000 blobs (timed against 32 and 128 on 4 threads, 10,000 and 2,560 blobs).
constexpr size_t kBlobsPerBlock = 64;
static_assert(kBlobsPerGroup % kBlobsPerBlock == 0, "a group is whole blocks");

// A digest's total and extremes, and whether it holds any centroid.
struct Head {
  double total;
  double min;
  double max;
  bool empty;
};

// A thread's lists, kept from task to task: their memory is written again while it is
// still in the caches, not fetched fresh for every task.
struct Lists {
  std::vector<Centroid> decoded, scratch;
  std::vector<CentroidRun> runs;
  std::vector<size_t> ends;
};

// The digest that the first of `count` digests becomes when it absorbs the others in
// one pass over `merged`, their `m` centroids in order of mean (equal means in row
// order); `heads` are the digests' totals and extremes. One digest is itself.
TDigest absorbed(DigestParameters parameters, const Head* heads, size_t count, const Centroid* merged, size_t m) {
  if (count == 1) {
    return TDigest::fromState(parameters, DigestState{heads[0].total, heads[0].min, heads[0].max,
                                                      std::vector<Centroid>(merged, merged + m)});
  }
  double total = 0.0, low = 0.0, high = 0.0;
  bool any = false;
  for (size_t i = 0; i < count; ++i) {
    const Head& h = heads[i];
    if (h.empty) continue;
    total += h.total;
    low = any ? std::min(low, h.min) : h.min;
    high = any ? std::max(high, h.max) : h.max;
    any = true;
  }
  if (!any) return TDigest::fromState(parameters, DigestState{heads[0].total, heads[0].min, heads[0].max, {}});
  return TDigest::fromSortedCentroids(parameters, merged, m, total, low, high);
}

struct BlobFault {
  size_t blob;
  std::string fault;
};

// Blobs [first, last) decoded, their heads written to `heads`, their centroids merged
// into one run at `out` (room for every centroid their bytes could hold); the run's
// end, or the first faulty blob.
std::optional<BlobFault> readBlock(const std::vector<BlobRef>& blobs, size_t first, size_t last, Head* heads,
                                   Centroid* out, const Centroid*& end, Lists& lists) {
  lists.decoded.clear();
  lists.ends.clear();
  size_t room = 0;  // at most this many centroids: no growth while reading
  for (size_t i = first; i < last; ++i) room += blobs[i].size / digest_bytes::kCentroidBytes;
  lists.decoded.reserve(room);
  for (size_t i = first; i < last; ++i) {
    const size_t before = lists.decoded.size();
    DigestState head;
    try {
      digest_bytes::decodeDigestInto(blobs[i].data, blobs[i].size, head, lists.decoded);
    } catch (const std::invalid_argument& e) {
      return BlobFault{i, e.what()};
    }
    heads[i - first] = Head{head.total_weight, head.min, head.max, lists.decoded.size() == before};
    lists.ends.push_back(lists.decoded.size());
  }
  lists.runs.clear();
  size_t start = 0;
  for (size_t e : lists.ends) {
    lists.runs.push_back(CentroidRun{lists.decoded.data() + start, lists.decoded.data() + e});
    start = e;
  }
  end = mergeSortedRuns(lists.runs, out, lists.scratch);
  return std::nullopt;
}

// Room for one call's lists, kept for the next call up to kKeptCentroids: fresh memory
// costs a page fault every 4 KiB, as much as the merge itself on digests of a few
// dozen centroids. A call that finds the kept room taken (or too small) allocates.
class Room {
 public:
  explicit Room(size_t n) : size_(n) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock() && kept_size_ >= n && kept_) {
      data_ = std::move(kept_);
      size_ = kept_size_;
      kept_size_ = 0;
    } else {
      data_.reset(new Centroid[n]);  // left unwritten
    }
  }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  ~Room() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock() && size_ <= kKeptCentroids && size_ > kept_size_) {
      kept_ = std::move(data_);
      kept_size_ = size_;
    }
  }
  Centroid* data() const { return data_.get(); }

 private:
  static constexpr size_t kKeptCentroids = size_t{1} << 21;  // 32 MiB
  static std::mutex mutex_;
  static std::unique_ptr<Centroid[]> kept_;
  static size_t kept_size_;
  std::unique_ptr<Centroid[]> data_;
  size_t size_;
};
std::mutex Room::mutex_;
std::unique_ptr<Centroid[]> Room::kept_;
size_t Room::kept_size_ = 0;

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
  // before the total is checked, and either before anything is returned. Merges are
  // stable, so that how they are split among threads never shows.
  const size_t n = blobs.size();
  const size_t groups = (n + kBlobsPerGroup - 1) / kBlobsPerGroup;
  const size_t blocks = (n + kBlobsPerBlock - 1) / kBlobsPerBlock;
  const auto blocksOf = [&](size_t g) {
    return std::make_pair(g * kBlobsPerGroup / kBlobsPerBlock, std::min(blocks, (g + 1) * kBlobsPerGroup / kBlobsPerBlock));
  };
  // Each block's run, and then each group's merged list, starts where the blocks
  // before it could have ended.
  std::vector<size_t> room(blocks + 1, 0);
  for (size_t i = 0; i < n; ++i) room[i / kBlobsPerBlock + 1] += blobs[i].size / digest_bytes::kCentroidBytes;
  for (size_t b = 0; b < blocks; ++b) room[b + 1] += room[b];
  const Room lists_room(2 * room[blocks]);
  Centroid* const block_lists = lists_room.data();
  Centroid* const group_lists = block_lists + room[blocks];
  std::vector<Head> heads(n);
  std::vector<CentroidRun> block_runs(blocks);
  std::vector<std::optional<BlobFault>> faults(blocks);
  std::atomic<bool> faulty{false};
  const std::unique_ptr<std::atomic<size_t>[]> blocks_left(new std::atomic<size_t>[groups]);
  for (size_t g = 0; g < groups; ++g) {
    const auto [b0, b1] = blocksOf(g);
    blocks_left[g].store(b1 - b0, std::memory_order_relaxed);
  }
  std::atomic<size_t> groups_left{groups};
  std::vector<std::optional<TDigest>> merged(groups);
  std::optional<TDigest> result;
  const int team = teamSize();
  std::vector<Lists> lists(static_cast<size_t>(team));
  // The groups' digests, merged in one pass by the task that makes the last of them.
  const auto mergeGroups = [&](Lists& mine) {
    std::vector<Head> group_heads;
    std::vector<DigestState> states;
    std::vector<CentroidRun> group_runs;
    states.reserve(groups);
    for (const std::optional<TDigest>& d : merged) {
      states.push_back(d->state());
      const DigestState& s = states.back();
      group_heads.push_back(Head{s.total_weight, s.min, s.max, s.centroids.empty()});
      group_runs.push_back(CentroidRun{s.centroids.data(), s.centroids.data() + s.centroids.size()});
    }
    // Lists that a pass made are checked, not taken to be in order.
    mergeRunsByMean(group_runs, mine.decoded, mine.scratch);
    result.emplace(absorbed(parameters, group_heads.data(), groups, mine.decoded.data(), mine.decoded.size()));
  };
  // One region, no thread waiting for another: the task that reads a group's last
  // block merges the group's block runs into its digest, and the task that makes the
  // last group's digest merges the groups'.
  inParallel(blocks, team, [&](size_t b) {
    stopPoint();
    Lists& mine = lists[static_cast<size_t>(omp_get_thread_num())];
    const size_t first = b * kBlobsPerBlock;
    Centroid* const out = block_lists + room[b];
    const Centroid* end = out;
    faults[b] = readBlock(blobs, first, std::min(n, first + kBlobsPerBlock), heads.data() + first, out, end, mine);
    block_runs[b] = CentroidRun{out, end};
    if (faults[b]) faulty.store(true, std::memory_order_relaxed);
    const size_t g = first / kBlobsPerGroup;
    if (blocks_left[g].fetch_sub(1, std::memory_order_acq_rel) != 1 || faulty.load(std::memory_order_relaxed)) return;
    const auto [b0, b1] = blocksOf(g);
    const std::vector<CentroidRun> runs(block_runs.begin() + static_cast<std::ptrdiff_t>(b0),
                                        block_runs.begin() + static_cast<std::ptrdiff_t>(b1));
    Centroid* const list = group_lists + room[b0];
    const size_t size = static_cast<size_t>(mergeSortedRuns(runs, list, mine.scratch) - list);
    const size_t group_first = g * kBlobsPerGroup;
    merged[g].emplace(absorbed(parameters, heads.data() + group_first,
                               std::min(n, group_first + kBlobsPerGroup) - group_first, list, size));
    if (groups_left.fetch_sub(1, std::memory_order_acq_rel) == 1 && groups > 1) mergeGroups(mine);
  });
  for (const std::optional<BlobFault>& f : faults) {
    if (f) throw faultAt(blobs[f->blob], f->fault);
  }
  double total = 0.0;
  for (const Head& h : heads) total += h.total;  // in row order
  requireBelowWeightLimit(total, "the merge");
  return std::move(groups == 1 ? *merged[0] : *result);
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
