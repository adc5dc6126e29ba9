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
// Blobs decoded by one task; a group is whole blocks, so that its reading spreads over
// the threads block by block, and the rest (its lists dealt into order of mean, and its
// pass) is one task's. Blocks of 64 keep 16 threads busy on 10,000 blobs (timed
// against 32 and 128 on 4 threads, 10,000 and 2,560 blobs, when blocks were merged).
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

// Blobs [first, last) decoded one after another from `out` (room for every centroid
// their bytes could hold), their heads written to `heads` and their lists to `runs`;
// the first faulty blob, if any.
std::optional<BlobFault> readBlock(const std::vector<BlobRef>& blobs, size_t first, size_t last, Head* heads,
                                   CentroidRun* runs, Centroid* out) {
  for (size_t i = first; i < last; ++i) {
    // The next blob (its first 4 KiB) is fetched while this one is read: the checksum's
    // pass over it would otherwise wait on every line.
    if (i + 1 < last) {
      const size_t ahead = std::min<size_t>(blobs[i + 1].size, 4096);
      for (size_t at = 0; at < ahead; at += 64) __builtin_prefetch(blobs[i + 1].data + at);
    }
    DigestState head;
    size_t count;
    try {
      count = digest_bytes::decodeDigestAt(blobs[i].data, blobs[i].size, head, out);
    } catch (const std::invalid_argument& e) {
      return BlobFault{i, e.what()};
    }
    heads[i - first] = Head{head.total_weight, head.min, head.max, count == 0};
    runs[i - first] = CentroidRun{out, out + count};
    out += count;
  }
  return std::nullopt;
}

// Room for a group's decoded lists and its merged list, taken when the group's first
// block starts and given back when its digest is made: the groups being read at once
// share a few rooms, whose memory is written again while it is still in the caches.
// Rooms given back are kept for the next call up to kKeptCentroids in all: fresh
// memory costs a page fault every 4 KiB, as much as the merge itself on digests of a
// few dozen centroids.
class GroupRooms {
 public:
  explicit GroupRooms(size_t size) : size_(size) {}
  GroupRooms(const GroupRooms&) = delete;
  GroupRooms& operator=(const GroupRooms&) = delete;
  ~GroupRooms() {
    const std::lock_guard<std::mutex> lock(kept_mutex_);
    size_t kept = 0;
    for (const Kept& k : kept_) kept += k.size;
    for (Kept& r : rooms_) {
      if (kept + r.size > kKeptCentroids) break;
      kept += r.size;
      kept_.push_back(std::move(r));
    }
  }
  // A room of at least `size` centroids, left unwritten.
  Centroid* take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      Centroid* r = free_.back();
      free_.pop_back();
      return r;
    }
    {
      const std::lock_guard<std::mutex> kept(kept_mutex_);
      for (size_t i = kept_.size(); i-- > 0;) {
        if (kept_[i].size < size_) continue;
        rooms_.push_back(std::move(kept_[i]));
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        return rooms_.back().data.get();
      }
    }
    rooms_.push_back(Kept{std::unique_ptr<Centroid[]>(new Centroid[size_]), size_});
    return rooms_.back().data.get();
  }
  void give(Centroid* room) {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(room);
  }

 private:
  struct Kept {
    std::unique_ptr<Centroid[]> data;
    size_t size;
  };
  static constexpr size_t kKeptCentroids = size_t{1} << 21;  // 32 MiB
  static std::mutex kept_mutex_;
  static std::vector<Kept> kept_;
  const size_t size_;
  std::mutex mutex_;
  std::vector<Kept> rooms_;
  std::vector<Centroid*> free_;
};
std::mutex GroupRooms::kept_mutex_;
std::vector<GroupRooms::Kept> GroupRooms::kept_;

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
  // Each block's decoded lists start in its group's room where the group's blocks
  // before it could have ended; the group's merged list follows them all.
  std::vector<size_t> room(blocks + 1, 0);
  for (size_t i = 0; i < n; ++i) room[i / kBlobsPerBlock + 1] += blobs[i].size / digest_bytes::kCentroidBytes;
  for (size_t b = 0; b < blocks; ++b) room[b + 1] += room[b];
  size_t group_room = 0;
  for (size_t g = 0; g < groups; ++g) {
    const auto [b0, b1] = blocksOf(g);
    group_room = std::max(group_room, room[b1] - room[b0]);
  }
  GroupRooms rooms(2 * group_room);
  const std::unique_ptr<std::atomic<Centroid*>[]> room_of(new std::atomic<Centroid*>[groups]);
  for (size_t g = 0; g < groups; ++g) room_of[g].store(nullptr, std::memory_order_relaxed);
  // The group's room: the first of its blocks to start takes one, the others find it.
  const auto roomOf = [&](size_t g) {
    Centroid* r = room_of[g].load(std::memory_order_acquire);
    if (r != nullptr) return r;
    Centroid* const taken = rooms.take();
    if (room_of[g].compare_exchange_strong(r, taken, std::memory_order_acq_rel)) return taken;
    rooms.give(taken);
    return r;
  };
  // Written by the blocks before anything reads them: left unwritten until then.
  const std::unique_ptr<Head[]> heads(new Head[n]);
  const std::unique_ptr<CentroidRun[]> blob_runs(new CentroidRun[n]);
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
  // block puts the group's lists in order and makes its digest, and the task that
  // makes the last group's digest merges the groups'.
  inParallel(blocks, team, [&](size_t b) {
    stopPoint();
    Lists& mine = lists[static_cast<size_t>(omp_get_thread_num())];
    const size_t first = b * kBlobsPerBlock;
    const size_t g = first / kBlobsPerGroup;
    const auto [b0, b1] = blocksOf(g);
    Centroid* const lists = roomOf(g);
    faults[b] = readBlock(blobs, first, std::min(n, first + kBlobsPerBlock), heads.get() + first,
                          blob_runs.get() + first, lists + (room[b] - room[b0]));
    if (faults[b]) faulty.store(true, std::memory_order_relaxed);
    if (blocks_left[g].fetch_sub(1, std::memory_order_acq_rel) != 1 || faulty.load(std::memory_order_relaxed)) return;
    const size_t group_first = g * kBlobsPerGroup, group_last = std::min(n, group_first + kBlobsPerGroup);
    const std::vector<CentroidRun> runs(blob_runs.get() + group_first, blob_runs.get() + group_last);
    Centroid* const list = lists + (room[b1] - room[b0]);
    const size_t size = static_cast<size_t>(mergeSortedRuns(runs, list, mine.scratch) - list);
    merged[g].emplace(absorbed(parameters, heads.get() + group_first, group_last - group_first, list, size));
    rooms.give(lists);
    if (groups_left.fetch_sub(1, std::memory_order_acq_rel) == 1 && groups > 1) mergeGroups(mine);
  });
  for (const std::optional<BlobFault>& f : faults) {
    if (f) throw faultAt(blobs[f->blob], f->fault);
  }
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) total += heads[i].total;  // in row order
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
