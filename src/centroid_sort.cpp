#include "centroid_sort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace trel {

namespace {

// Sortable bits of a mean: ascending as the doubles are, -0 and 0 alike (equal means
// keep their order).
uint64_t orderOf(double mean) {
  mean += 0.0;  // -0 + 0 is 0
  uint64_t bits;
  std::memcpy(&bits, &mean, sizeof bits);
  // Negative means flip every bit, others only the sign: one mask, no branch.
  return bits ^ (static_cast<uint64_t>(static_cast<int64_t>(bits) >> 63) | (uint64_t{1} << 63));
}

// A least-significant-digit radix sort, whose cost per centroid does not grow with
// the number of lists they came from, as a heap's does. Digits of kBits bits: every
// digit's counts are taken in one pass, and a digit shared by all is skipped.
struct Scratch {
  std::vector<uint64_t> keys, other_keys;
  std::vector<Centroid> other;
  std::vector<size_t> counts;
};

template <int kBits>
void radixByMean(std::vector<Centroid>& centroids, Scratch& scratch) {
  constexpr int kDigits = (64 + kBits - 1) / kBits;
  constexpr size_t kRadix = size_t{1} << kBits;
  constexpr uint64_t kMask = kRadix - 1;
  const size_t n = centroids.size();
  std::vector<uint64_t>& keys = scratch.keys;
  std::vector<uint64_t>& other_keys = scratch.other_keys;
  std::vector<Centroid>& other = scratch.other;
  std::vector<size_t>& counts = scratch.counts;
  keys.resize(n);
  other_keys.resize(n);
  other.resize(n);
  counts.assign(kRadix * kDigits, 0);
  Centroid* from = centroids.data();
  Centroid* to_list = other.data();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = orderOf(from[i].mean);
    keys[i] = k;
    for (int d = 0; d < kDigits; ++d) ++counts[d * kRadix + ((k >> (d * kBits)) & kMask)];
  }
  for (int d = 0; d < kDigits; ++d) {
    const int shift = d * kBits;
    size_t* at = counts.data() + d * kRadix;
    if (at[(keys[0] >> shift) & kMask] == n) continue;  // one digit for all: in order already
    for (size_t digit = 0, total = 0; digit < kRadix; ++digit) {
      const size_t c = at[digit];
      at[digit] = total;
      total += c;
    }
    for (size_t i = 0; i < n; ++i) {
      const size_t to = at[(keys[i] >> shift) & kMask]++;
      other_keys[to] = keys[i];
      to_list[to] = from[i];
    }
    keys.swap(other_keys);
    std::swap(from, to_list);
  }
  // The caller's list keeps its own storage (and capacity): the result is copied back
  // when it ended in the scratch list.
  if (from != centroids.data()) std::copy(from, from + n, centroids.data());
}

bool inOrder(const CentroidRun& run) {
  for (const Centroid* c = run.begin; c + 1 < run.end; ++c) {
    if (c[1].mean < c[0].mean) return false;
  }
  return true;
}

// Two runs in order of mean into `out`, equal means from `a` first. The choice is a
// select, not a branch: which run holds the next mean is a coin toss on most data.
Centroid* mergeTwo(CentroidRun a, CentroidRun b, Centroid* out) {
  if (a.begin != a.end && b.begin != b.end) {
    for (;;) {
      const bool from_b = b.begin->mean < a.begin->mean;
      *out++ = *(from_b ? b.begin : a.begin);
      b.begin += from_b;
      a.begin += !from_b;
      if (a.begin == a.end || b.begin == b.end) break;
    }
  }
  out = std::copy(a.begin, a.end, out);
  return std::copy(b.begin, b.end, out);
}

// How many of the first k centroids of that merge come from `a` (the rest from `b`):
// the least i at which a[i] follows b[k - i - 1].
size_t takenFromA(CentroidRun a, CentroidRun b, size_t k) {
  const size_t na = static_cast<size_t>(a.end - a.begin), nb = static_cast<size_t>(b.end - b.begin);
  size_t lo = k > nb ? k - nb : 0, hi = std::min(k, na);
  while (lo < hi) {
    const size_t i = lo + (hi - lo) / 2;
    if (!(b.begin[k - i - 1].mean < a.begin[i].mean)) {
      lo = i + 1;
    } else {
      hi = i;
    }
  }
  return lo;
}

// A piece of one merge: its centroids of `a` and of `b`, and where they go.
struct Piece {
  CentroidRun a, b;
  Centroid* out;
};

// Pieces merged four at a time, each a chain of its own: one merge alone waits on
// every load before its next choice, four keep the core busy. No piece can spend a
// run in fewer steps than the shorter of its two runs' rests: the four walk that many
// steps in step, unchecked. A piece that has spent a run copies the other's rest and
// its lane takes the next piece; the last few pieces finish alone.
void mergePieces(const std::vector<Piece>& pieces) {
  constexpr size_t kLanes = 4;
  if (pieces.size() < kLanes) {
    for (const Piece& x : pieces) mergeTwo(x.a, x.b, x.out);
    return;
  }
  // Locals, which stay in registers: stores through `out` could alias the list.
  const Centroid* a[kLanes];
  const Centroid* b[kLanes];
  Centroid* o[kLanes];
  const Piece* lane[kLanes];
  size_t next = 0;
  const auto take = [&](size_t j) {
    lane[j] = &pieces[next++];
    a[j] = lane[j]->a.begin;
    b[j] = lane[j]->b.begin;
    o[j] = lane[j]->out;
  };
  for (size_t j = 0; j < kLanes; ++j) take(j);
  const auto step = [](const Centroid*& a, const Centroid*& b, Centroid*& out) {
    const bool from_b = b->mean < a->mean;
    // Selected by a mask, not a conditional, which the compiler may turn into a branch.
    const uintptr_t mask = uintptr_t{0} - static_cast<uintptr_t>(from_b);
    const uintptr_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    *out++ = *reinterpret_cast<const Centroid*>((pa & ~mask) | (pb & mask));
    b += from_b;
    a += !from_b;
  };
  for (;;) {
    size_t steps = SIZE_MAX;
    bool spent = false;
    for (size_t j = 0; j < kLanes; ++j) {
      const size_t sure = static_cast<size_t>(std::min(lane[j]->a.end - a[j], lane[j]->b.end - b[j]));
      steps = std::min(steps, sure);
      spent = spent || sure == 0;
    }
    if (spent) {
      bool more = true;
      for (size_t j = 0; j < kLanes; ++j) {
        if (a[j] != lane[j]->a.end && b[j] != lane[j]->b.end) continue;
        mergeTwo(CentroidRun{a[j], lane[j]->a.end}, CentroidRun{b[j], lane[j]->b.end}, o[j]);
        if (next == pieces.size()) {
          more = false;
          a[j] = lane[j]->a.end;
          b[j] = lane[j]->b.end;
        } else {
          take(j);
        }
      }
      if (!more) break;
      continue;
    }
    for (; steps != 0; --steps) {
      step(a[0], b[0], o[0]);
      step(a[1], b[1], o[1]);
      step(a[2], b[2], o[2]);
      step(a[3], b[3], o[3]);
    }
  }
  for (size_t j = 0; j < kLanes; ++j) {
    mergeTwo(CentroidRun{a[j], lane[j]->a.end}, CentroidRun{b[j], lane[j]->b.end}, o[j]);
  }
}

// Adjacent runs merged pair by pair into `out`, an odd last run copied; the merged
// runs' bounds, in `out`, replace `runs`. Each merge is cut into pieces of at most
// kPiece centroids, found by bisection, so that even the last level's one merge
// runs as four chains.
void mergePairs(std::vector<CentroidRun>& runs, Centroid* out, std::vector<Piece>& pieces) {
  constexpr size_t kPiece = 256;
  pieces.clear();
  size_t kept = 0;
  for (size_t r = 0; r < runs.size(); r += 2) {
    Centroid* const start = out;
    if (r + 1 == runs.size()) {
      out = std::copy(runs[r].begin, runs[r].end, out);
    } else {
      const CentroidRun a = runs[r], b = runs[r + 1];
      const size_t n = static_cast<size_t>((a.end - a.begin) + (b.end - b.begin));
      size_t from_a = 0;
      for (size_t k = 0; k < n; k += kPiece) {
        const size_t last = std::min(n, k + kPiece);
        const size_t to_a = last == n ? static_cast<size_t>(a.end - a.begin) : takenFromA(a, b, last);
        pieces.push_back(Piece{CentroidRun{a.begin + from_a, a.begin + to_a},
                               CentroidRun{b.begin + (k - from_a), b.begin + (last - to_a)}, out + k});
        from_a = to_a;
      }
      out += n;
    }
    runs[kept++] = CentroidRun{start, out};
  }
  mergePieces(pieces);
  runs.resize(kept);
}

// Runs' centroids put in order of mean by buckets over their sort keys, in place of
// the pairwise merge's log2(runs) moves per centroid: keys split into cells (four to
// eight centroids each on even data), every cell into about twice as many buckets as it
// holds centroids (so that data bunched into a few cells, as around zero, spreads out
// too), centroids dealt to their buckets in the order given, and an insertion pass
// orders each bucket, stably. Null if that pass would shift centroids more than once
// each on average (data bunched finer than a cell's buckets): the caller merges instead.
struct BucketRoom {
  struct Cell {
    uint32_t base;   // the cell's first bucket
    uint32_t shift;  // a key's bits below the cell's: their top ones pick the bucket
  };
  std::vector<uint32_t> cell_counts, bucket_starts, buckets;
  std::vector<Cell> cells;
};

int bitWidth(uint64_t x) { return x == 0 ? 0 : 64 - __builtin_clzll(x); }

Centroid* dealtToBuckets(const std::vector<CentroidRun>& runs, size_t n, Centroid* out, BucketRoom& room) {
  if (n == 0) return out;
  uint64_t low = UINT64_MAX, high = 0;
  for (const CentroidRun& run : runs) {
    if (run.begin == run.end) continue;
    low = std::min(low, orderOf(run.begin->mean));
    high = std::max(high, orderOf(run.end[-1].mean));
  }
  const uint64_t span = high - low;
  const int cell_bits = std::min(12, std::max(4, bitWidth(n) - 3));
  // No cell is wider than a binade: means that span many binades (around zero) fill
  // only the cells of the binades they are in, the rest stay empty.
  const int shift = std::min(52, std::max(0, bitWidth(span) - cell_bits));
  const uint64_t below = (uint64_t{1} << shift) - 1, first_cell = low >> shift;
  const size_t cells = static_cast<size_t>((high >> shift) - first_cell) + 1;
  room.cell_counts.assign(cells, 0);
  uint32_t* const cell_counts = room.cell_counts.data();
  for (const CentroidRun& run : runs) {
    for (const Centroid* c = run.begin; c != run.end; ++c) ++cell_counts[(orderOf(c->mean) >> shift) - first_cell];
  }
  room.cells.resize(cells);
  uint32_t total = 0;
  for (size_t i = 0; i < cells; ++i) {
    const uint32_t count = room.cell_counts[i];
    const int bits = std::min(shift, bitWidth(count > 1 ? count - 1 : 0) + 1);
    room.cells[i] = BucketRoom::Cell{total, static_cast<uint32_t>(shift - bits)};
    total += count == 0 ? 0 : uint32_t{1} << bits;
  }
  room.bucket_starts.assign(total, 0);
  room.buckets.resize(n);
  uint32_t* const starts = room.bucket_starts.data();
  uint32_t* const buckets = room.buckets.data();
  const BucketRoom::Cell* const cell = room.cells.data();
  size_t i = 0;
  for (const CentroidRun& run : runs) {
    for (const Centroid* c = run.begin; c != run.end; ++c, ++i) {
      const uint64_t key = orderOf(c->mean);
      const BucketRoom::Cell& at = cell[(key >> shift) - first_cell];
      const uint32_t bucket = at.base + static_cast<uint32_t>((key & below) >> at.shift);
      buckets[i] = bucket;
      ++starts[bucket];
    }
  }
  // Summed in a register: a sum carried through the list would wait on every store.
  for (uint32_t b = 0, sum = 0; b < total; ++b) {
    const uint32_t count = starts[b];
    starts[b] = sum;
    sum += count;
  }
  i = 0;
  for (const CentroidRun& run : runs) {
    for (const Centroid* c = run.begin; c != run.end; ++c, ++i) out[starts[buckets[i]]++] = *c;
  }
  // Each bucket ordered by insertion; a centroid never passes its bucket's start, as
  // every earlier bucket holds lower means. Equal means keep the order dealt.
  size_t shifts = 0;
  for (size_t j = 1; j < n; ++j) {
    if (!(out[j].mean < out[j - 1].mean)) continue;
    const Centroid moving = out[j];
    size_t k = j;
    do {
      out[k] = out[k - 1];
      --k;
    } while (k > 0 && moving.mean < out[k - 1].mean);
    out[k] = moving;
    shifts += j - k;
    if (shifts > n) return nullptr;
  }
  return out + n;
}

}  // namespace

// Fewer runs merge in few levels, faster than buckets are dealt.
constexpr size_t kFewestBucketedRuns = 16;
// Bucket numbers fit 32 bits up to this many centroids; more merge.
constexpr size_t kMostBucketed = size_t{1} << 28;
// A thread keeps the bucket lists of up to this many centroids for its next call.
constexpr size_t kKeptBucketed = size_t{1} << 16;

Centroid* mergeSortedRuns(const std::vector<CentroidRun>& runs, Centroid* out, std::vector<Centroid>& scratch) {
  size_t n = 0;
  for (const CentroidRun& run : runs) n += static_cast<size_t>(run.end - run.begin);
  if (runs.size() < 2) return runs.empty() ? out : std::copy(runs[0].begin, runs[0].end, out);
  if (runs.size() >= kFewestBucketedRuns && n <= kMostBucketed) {
    thread_local BucketRoom kept;
    BucketRoom own;
    if (Centroid* end = dealtToBuckets(runs, n, out, n <= kKeptBucketed ? kept : own)) return end;
  }
  // Merged a level at a time, between `out` and a scratch list, so that the last
  // level lands in `out`: the first level writes wherever that parity requires.
  size_t levels = 0;
  for (size_t k = runs.size(); k > 1; k = (k + 1) / 2) ++levels;
  if (scratch.size() < n) scratch.resize(n);
  Centroid* to = levels % 2 == 1 ? out : scratch.data();
  Centroid* other = levels % 2 == 1 ? scratch.data() : out;
  std::vector<CentroidRun> level = runs;
  std::vector<Piece> pieces;
  while (level.size() > 1) {
    mergePairs(level, to, pieces);
    std::swap(to, other);
  }
  return out + n;
}

Centroid* mergeRunsByMean(const std::vector<CentroidRun>& runs, Centroid* out, std::vector<Centroid>& scratch) {
  bool sorted = true;
  for (const CentroidRun& run : runs) sorted = sorted && inOrder(run);
  if (sorted) return mergeSortedRuns(runs, out, scratch);
  scratch.clear();
  for (const CentroidRun& run : runs) scratch.insert(scratch.end(), run.begin, run.end);
  sortByMean(scratch);
  return std::copy(scratch.begin(), scratch.end(), out);
}

void mergeRunsByMean(const std::vector<CentroidRun>& runs, std::vector<Centroid>& out,
                     std::vector<Centroid>& scratch) {
  size_t n = 0;
  for (const CentroidRun& run : runs) n += static_cast<size_t>(run.end - run.begin);
  out.resize(n);
  mergeRunsByMean(runs, out.data(), scratch);
}

constexpr size_t kSmall = 4096;

void sortByMean(std::vector<Centroid>& centroids) {
  if (centroids.size() < 2) return;
  // Small lists: digits of 8 bits, whose count tables cost little to clear and sum;
  // large ones: 11 bits, fewer passes over the data, tables still in the first-level cache.
  if (centroids.size() < kSmall) {
    // Kept by the thread, at most kSmall entries: a buffer's pass allocates nothing.
    thread_local Scratch small;
    radixByMean<8>(centroids, small);
  } else {
    Scratch large;
    radixByMean<11>(centroids, large);
  }
}

}  // namespace trel
