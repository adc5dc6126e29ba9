#include "grouped_tdigest.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "bucket_places.h"
#include "digest_bytes.h"
#include "interrupt.h"
#include "parallel.h"

namespace trel {

namespace {

// Many keys are spread over the threads in fixed blocks, the same in every pass (feeding,
// queries, freeing): a key's memory is then allocated and freed by one thread, whose
// allocator arena no other thread locks. Fewer keys are fed range by range, each range
// by its own thread first (Team::owned), and otherwise taken as threads come free.
constexpr size_t kOwnedKeys = 4096;

bool ownedBlocks(size_t keys, int threads) {
  return threads > 1 && keys / kOwnedKeys >= size_t{8} * static_cast<size_t>(threads);
}

int ownerOf(size_t key, int team) { return static_cast<int>((key / kOwnedKeys) % static_cast<size_t>(team)); }

// each(k) for every k < n: by owned blocks for many keys, else in tasks of `per_task`.
template <typename Each>
void forEachOwned(size_t n, size_t per_task, Each&& each) {
  const int threads = teamSize();
  if (ownedBlocks(n, threads)) {
    Team::run(threads, static_cast<size_t>(threads), [&](Team& team) {
      team.shares([&](int t, int team_size) {
        for (size_t block = static_cast<size_t>(t); block * kOwnedKeys < n; block += static_cast<size_t>(team_size)) {
          const size_t last = std::min(n, (block + 1) * kOwnedKeys);
          for (size_t k = block * kOwnedKeys; k < last; ++k) each(k);
        }
      });
    });
    return;
  }
  inParallel((n + per_task - 1) / per_task, threads, [&](size_t task) {
    const size_t last = std::min(n, (task + 1) * per_task);
    for (size_t k = task * per_task; k < last; ++k) each(k);
  });
}

}  // namespace

// The parameters as the digests use them (delta at least 10, a buffer of at least
// one value): a partial loaded from bytes then equals the one that wrote it.
GroupedTDigest::GroupedTDigest(uint32_t delta, uint32_t buffer_size)
    : delta_(std::max<uint32_t>(delta, digest_bytes::kMinDelta)),
      buffer_size_(std::max<uint32_t>(buffer_size, 1)) {}

void GroupedTDigest::checkColumns(const ColumnChunks& keys, const ColumnChunks& values,
                                  const ColumnChunks* weights) const {
  keys_.check(keys);
  requireNumeric(values, "values");
  if (weights != nullptr) requireNumeric(*weights, "weights");
  if (keys.rows() != values.rows()) {
    throw std::invalid_argument("keys and values differ in length: " + std::to_string(keys.rows()) +
                                " keys, " + std::to_string(values.rows()) + " values");
  }
  keys_.checkValues(keys);
  if (weights != nullptr) {
    const double added = TDigest::weightSum(values, *weights);
    // Each key's total is at most the sum of all: that being below the limit is enough.
    requireBelowWeightLimit(added + totalWeight(), "the weights");
  }
}

GroupedTDigest::~GroupedTDigest() {
  // In tasks as small as the queries': few keys are freed on every thread, not on a few.
  forEachOwned(digests_.size(), 256, [&](size_t k) { TDigest(std::move(digests_[k])); });
}

void GroupedTDigest::growDigests() {
  // A lean digest allocates nothing until its key's values come; the list grows by
  // doubling, not by an exact reserve per block, which would move every digest each time.
  const size_t keys = keys_.size();
  if (digests_.size() >= keys) return;
  if (digests_.capacity() < keys) {
    size_t capacity = std::max<size_t>(1, digests_.capacity());
    while (capacity < keys) capacity *= 2;
    digests_.reserve(capacity);
  }
  digests_.resize(keys, TDigest::lean(delta_, buffer_size_));
}

namespace {

// Rows are fed in blocks: the codes, the values and their regrouping by key take a
// few tens of bytes per row of a block, not of the whole column.
constexpr int64_t kBlockRows = int64_t{1} << 22;
// Below this many rows a block is one piece: a team costs more than it gains.
constexpr int64_t kRowsPerPiece = int64_t{1} << 15;
constexpr int kPiecesPerThread = 4;

}  // namespace

void GroupedTDigest::restore(const Undo& undo) {
  if (!undo.keys) return;
  keys_ = *undo.keys;
  digests_.erase(digests_.begin() + static_cast<std::ptrdiff_t>(undo.digests), digests_.end());
  forEachKey([&](size_t k, const TDigest&) {
    if (k < undo.digests && undo.touched[k]) digests_[k].restore(undo.saved[k]);
  });
}

void GroupedTDigest::update(const ColumnChunks& keys, const ColumnChunks& values,
                            const ColumnChunks* weights, Undo* undo) {
  const int64_t rows = keys.rows();
  if (undo != nullptr) {
    undo->keys = keys_;
    undo->digests = digests_.size();
    undo->saved.clear();
    undo->saved.resize(digests_.size());
    undo->touched.assign(digests_.size(), 0);
  }
  const int threads = teamSize();
  // Written before read: never initialised, and kept between calls.
  ScratchBuffer<uint32_t> codes, range_codes;
  ScratchBuffer<double> v, w, range_v, range_w;
  for (int64_t begin = 0; begin < rows; begin += kBlockRows) {
    const int64_t end = std::min(rows, begin + kBlockRows), n = end - begin;
    stopPoint();
    codes.resize(static_cast<size_t>(n));
    keys_.encode(rowsOf(keys, begin, end), codes.data(), threads);
    growDigests();
    const size_t key_count = keys_.size();
    // Rows regroup in two steps, each writing to few places at once (which the caches
    // hold): by ranges of about sqrt(keys) keys (a power of two: a shift, not a
    // division, finds a row's range), then, range by range, by key.
    int shift = 0;
    while ((size_t{1} << (2 * shift)) < key_count) ++shift;
    const size_t per_range = size_t{1} << shift;
    const size_t ranges = (key_count + per_range - 1) / per_range;
    // More pieces than threads, taken as threads come free: a thread slowed by another
    // process on its core, or by its pieces' memory, holds up no barrier for long.
    const size_t pieces = static_cast<size_t>(std::max<int64_t>(
        1, std::min<int64_t>(int64_t{kPiecesPerThread} * threads, n / kRowsPerPiece)));
    const auto pieceBegin = [&](size_t p) {
      return n * static_cast<int64_t>(p) / static_cast<int64_t>(pieces);
    };
    // Values as doubles (NaN for nulls, which the digests skip), and the rows of
    // each range, piece by piece. Packed doubles without nulls are read in place.
    const auto packed = [&](const ColumnChunks* column) -> const double* {
      if (column == nullptr || column->kind != ElementKind::Double || column->chunks.size() != 1) return nullptr;
      const Chunk& c = column->chunks[0];
      if (c.validity != nullptr || c.stride != 8) return nullptr;
      return reinterpret_cast<const double*>(c.base) + begin;
    };
    const double* in_place_v = packed(&values);
    const double* in_place_w = packed(weights);
    if (in_place_v == nullptr) v.resize(static_cast<size_t>(n));
    if (weights != nullptr && in_place_w == nullptr) w.resize(static_cast<size_t>(n));
    const double* vs = in_place_v != nullptr ? in_place_v : v.data();
    const double* ws = in_place_w != nullptr ? in_place_w : w.data();
    // Written before read, the first block's pages faulted in by the threads that
    // scatter into them.
    range_codes.resize(static_cast<size_t>(n));
    range_v.resize(static_cast<size_t>(n));
    if (weights != nullptr) range_w.resize(static_cast<size_t>(n));
    std::vector<uint64_t> counts(pieces * ranges, 0);
    std::vector<uint64_t> range_starts(ranges + 1, 0);
    const auto feedRange = [&](size_t r) {
      const size_t at = static_cast<size_t>(range_starts[r]);
      const size_t m = static_cast<size_t>(range_starts[r + 1]) - at;
      const uint32_t* code = range_codes.data() + at;
      const size_t base = r * per_range, width = std::min(per_range, key_count - base);
      thread_local std::vector<uint64_t> starts;
      thread_local std::vector<double, UninitializedAllocator<double>> grouped_v, grouped_w;
      starts.assign(width + 1, 0);
      for (size_t i = 0; i < m; ++i) ++starts[code[i] - base + 1];
      for (size_t k = 0; k < width; ++k) starts[k + 1] += starts[k];
      grouped_v.resize(m);
      if (weights != nullptr) grouped_w.resize(m);
      std::vector<uint64_t> next(starts.begin(), starts.end() - 1);
      for (size_t i = 0; i < m; ++i) {
        const uint64_t to = next[code[i] - base]++;
        grouped_v[to] = range_v[at + i];
        if (weights != nullptr) grouped_w[to] = range_w[at + i];
      }
      for (size_t k = 0; k < width; ++k) {
        const uint64_t lo = starts[k], count = starts[k + 1] - lo;
        if (count == 0) continue;
        stopPoint();
        TDigest& digest = digests_[base + k];
        if (undo != nullptr && base + k < undo->digests) {
          // Weighted pairs wait in a buffer of their own: only a copy undoes them.
          const int64_t adding = weights == nullptr ? static_cast<int64_t>(count) : -1;
          if (!undo->touched[base + k]) {
            undo->touched[base + k] = 1;
            undo->saved[base + k] = digest.save(adding);
          } else {
            digest.keepSaved(undo->saved[base + k], adding);
          }
        }
        if (weights != nullptr) {
          digest.addPairs(grouped_v.data() + lo, grouped_w.data() + lo, static_cast<size_t>(count));
        } else {
          const Chunk run{reinterpret_cast<const char*>(grouped_v.data() + lo),
                          static_cast<int64_t>(count), 8, nullptr, 0};
          digest.addChunk(ElementKind::Double, run);
        }
      }
    };
    // The block's passes in one team: count, place, scatter, feed, each at a barrier.
    Team::run(threads, std::max(pieces, ranges), [&](Team& team) {
      team.each(pieces, [&](size_t p) {
        const int64_t lo = pieceBegin(p), hi = pieceBegin(p + 1);
        const auto read = [&](const ColumnChunks& column, double* out) {
          DoubleCursor cursor(column);
          cursor.seek(begin + lo);
          for (int64_t at = lo; at < hi;) {
            const int64_t k = std::min(cursor.left(), hi - at);
            cursor.read(k, out + at);
            at += k;
          }
        };
        if (in_place_v == nullptr) read(values, v.data());
        if (weights != nullptr && in_place_w == nullptr) read(*weights, w.data());
        uint64_t* count = threadCounters(ranges, nullptr);
        for (int64_t i = lo; i < hi; ++i) ++count[codes[static_cast<size_t>(i)] >> shift];
        std::copy(count, count + ranges, counts.data() + p * ranges);
      });
      // Where each piece's rows of each range go: after the range's rows of the pieces
      // before it. Stable, so that every key's values keep their row order.
      team.alone([&] { placeStably(counts.data(), pieces, ranges, range_starts.data()); });
      team.each(pieces, [&](size_t p) {
        const int64_t lo = pieceBegin(p), hi = pieceBegin(p + 1);
        uint64_t* next = threadCounters(ranges, counts.data() + p * ranges);
        // Each range's next lines asked for ahead: its rows come far apart, too many
        // streams for the hardware to follow, and every new line would wait for memory.
        // Addresses as integers: lines past the rows may be asked for, but no pointer
        // beyond them is ever formed.
        const uintptr_t v_at = reinterpret_cast<uintptr_t>(range_v.data());
        const uintptr_t codes_at = reinterpret_cast<uintptr_t>(range_codes.data());
        for (int64_t i = lo; i < hi; ++i) {
          const uint32_t code = codes[static_cast<size_t>(i)];
          const uint64_t to = next[code >> shift]++;
          __builtin_prefetch(reinterpret_cast<const void*>(v_at + (to + 16) * sizeof(double)), 1, 3);
          __builtin_prefetch(reinterpret_cast<const void*>(codes_at + (to + 32) * sizeof(uint32_t)), 1, 3);
          range_codes[to] = code;
          range_v[to] = vs[i];
          if (weights != nullptr) range_w[to] = ws[i];
        }
      });
      // Range by range: its rows by key, and each key's digest fed its own rows alone,
      // so the digests are the same for every thread count.
      if (ownedBlocks(key_count, threads)) {
        team.shares([&](int t, int team_size) {
          for (size_t r = 0; r < ranges && !team.failed(); ++r) {
            if (ownerOf(r * per_range, team_size) == t) feedRange(r);
          }
        });
      } else {
        team.owned(ranges, [&](size_t r) { feedRange(r); });
      }
    });
  }
}

const TDigest& GroupedTDigest::digestAt(uint32_t code) const {
  if (code >= digests_.size()) {
    throw std::out_of_range("key code " + std::to_string(code) + " out of range for " +
                            std::to_string(digests_.size()) + " keys");
  }
  return digests_[code];
}

template <typename Each>
void GroupedTDigest::forEachKey(Each&& each) const {
  forEachOwned(digests_.size(), 256, [&](size_t k) { each(k, digests_[k]); });
}

void GroupedTDigest::Quantiles(const double* qs, size_t n, double* out) const {
  forEachKey([&](size_t k, const TDigest& d) { d.Quantiles(qs, n, out + k * n); });
}

void GroupedTDigest::counts(double* out) const {
  forEachKey([&](size_t k, const TDigest& d) { out[k] = d.count(); });
}
void GroupedTDigest::mins(double* out) const {
  forEachKey([&](size_t k, const TDigest& d) { out[k] = d.min(); });
}
void GroupedTDigest::maxs(double* out) const {
  forEachKey([&](size_t k, const TDigest& d) { out[k] = d.max(); });
}
void GroupedTDigest::means(double* out) const {
  forEachKey([&](size_t k, const TDigest& d) { out[k] = d.Mean(); });
}

void GroupedTDigest::checkMergeable(const GroupedTDigest& other) const {
  if (other.delta_ != delta_ || other.buffer_size_ != buffer_size_) {
    throw std::invalid_argument(
        "cannot merge a GroupedTDigest of delta " + std::to_string(other.delta_) +
        " and buffer size " + std::to_string(other.buffer_size_) + " into one of delta " +
        std::to_string(delta_) + " and buffer size " + std::to_string(buffer_size_));
  }
  // A partial that never took a key column has no kind and no keys: it merges as
  // nothing into any grouped digest, as an empty partition's partial must.
  if (other.keys_.type().kind == KeyKind::None) return;
  if (!keys_.type().accepts(other.keys_.type())) {
    throw std::invalid_argument("cannot merge a GroupedTDigest of " + other.keys_.type().words() +
                                " keys into one of " + keys_.type().words() + " keys");
  }
  keys_.checkRange(other.keys_);
}

void GroupedTDigest::Merge(const std::vector<const GroupedTDigest*>& others) {
  for (const GroupedTDigest* other : others) {
    require(other != nullptr, "others[i] != nullptr", "merge takes GroupedTDigest objects, not None");
  }
  for (const GroupedTDigest* other : others) checkMergeable(*other);
  // Each key's total is at most the sum of all: that being below the limit is enough.
  double total = totalWeight();
  for (const GroupedTDigest* other : others) total += other->totalWeight();
  requireBelowWeightLimit(total, "the merge");
  // Every key's digests, in the order of the list; then one pass per key.
  std::vector<std::vector<uint32_t>> maps;
  maps.reserve(others.size());
  for (const GroupedTDigest* other : others) maps.push_back(keys_.absorb(other->keys_));
  growDigests();
  std::vector<std::vector<const TDigest*>> parts(digests_.size());
  for (size_t j = 0; j < others.size(); ++j) {
    for (uint32_t c = 0; c < maps[j].size(); ++c) parts[maps[j][c]].push_back(&others[j]->digests_[c]);
  }
  inParallel(digests_.size(), teamSize(), [&](size_t k) {
    stopPoint();
    if (!parts[k].empty()) digests_[k].Merge(parts[k]);
  });
}

void GroupedTDigest::Merge(const GroupedTDigest& other) {
  Merge(std::vector<const GroupedTDigest*>{&other});
}

double GroupedTDigest::totalWeight() const {
  double total = 0.0;
  for (const TDigest& d : digests_) total += d.count();
  return total;
}

std::string GroupedTDigest::repr() const {
  const double total = totalWeight();
  return "GroupedTDigest(delta=" + std::to_string(delta_) + ", buffer_size=" +
         std::to_string(buffer_size_) + ", keys=" + std::to_string(digests_.size()) +
         ", count=" + formatWeight(total) + ")";
}

namespace {

std::string shortest(double x) {
  char text[32];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, x);
  return std::string(text, end.ptr);
}

template <typename T>
void appendBytes(std::vector<uint8_t>& out, T value) {
  const size_t at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

ExportColumn doubles(std::string name, std::vector<double> values) {
  ExportColumn column;
  column.format = "g";
  column.name = std::move(name);
  column.length = static_cast<int64_t>(values.size());
  column.values.resize(values.size() * sizeof(double));
  if (!values.empty()) std::memcpy(column.values.data(), values.data(), column.values.size());
  return column;
}

}  // namespace

ExportColumn GroupedTDigest::keyColumn() const {
  const KeyType& type = keys_.type();
  ExportColumn column;
  column.name = "key";
  column.length = static_cast<int64_t>(keys_.size());
  switch (type.kind) {
    case KeyKind::None: case KeyKind::Signed: column.format = "l"; break;
    case KeyKind::Unsigned: column.format = "L"; break;
    case KeyKind::Boolean: column.format = "b"; break;
    case KeyKind::Date32: column.format = "tdD"; break;
    case KeyKind::Date64: column.format = "tdm"; break;
    case KeyKind::Timestamp: column.format = std::string("ts") + type.unit + ":" + type.zone; break;
    case KeyKind::String: column.format = "U"; break;
    case KeyKind::Binary: column.format = "Z"; break;
  }
  const uint32_t null_code = keys_.nullCode();
  if (null_code != KeyTable::kNoCode) {
    column.null_count = 1;
    column.validity.assign(static_cast<size_t>((column.length + 7) / 8), 0xFF);
    column.validity[null_code >> 3] &= static_cast<uint8_t>(~(1u << (null_code & 7)));
  }
  const size_t n = keys_.size();
  if (keys_.bytesKeys()) {
    appendBytes<int64_t>(column.values, 0);
    for (uint32_t c = 0; c < n; ++c) {
      if (c != null_code) {
        const std::string_view b = keys_.bytes(c);
        column.data.insert(column.data.end(), b.begin(), b.end());
      }
      appendBytes<int64_t>(column.values, static_cast<int64_t>(column.data.size()));
    }
  } else if (type.kind == KeyKind::Boolean) {
    column.values.assign((n + 7) / 8, 0);
    for (uint32_t c = 0; c < n; ++c) {
      if (c != null_code && keys_.word(c) != 0) column.values[c >> 3] |= static_cast<uint8_t>(1u << (c & 7));
    }
  } else {
    for (uint32_t c = 0; c < n; ++c) {
      const uint64_t word = c != null_code ? keys_.word(c) : 0;
      if (type.kind == KeyKind::Date32) {
        appendBytes<int32_t>(column.values, static_cast<int32_t>(static_cast<int64_t>(word)));
      } else {
        appendBytes<uint64_t>(column.values, word);
      }
    }
  }
  return column;
}

std::vector<ExportColumn> GroupedTDigest::table(const double* qs, size_t n) const {
  const size_t keys = digests_.size();
  std::vector<double> quantiles(keys * n), count(keys);
  Quantiles(qs, n, quantiles.data());
  counts(count.data());
  std::vector<ExportColumn> columns;
  columns.push_back(keyColumn());
  columns.push_back(doubles("count", std::move(count)));
  for (size_t i = 0; i < n; ++i) {
    std::vector<double> column(keys);
    for (size_t k = 0; k < keys; ++k) column[k] = quantiles[k * n + i];
    columns.push_back(doubles("q" + shortest(qs[i]), std::move(column)));
  }
  return columns;
}

GroupedBlob GroupedTDigest::blob() const {
  GroupedBlob blob{DigestParameters{delta_, buffer_size_}, &keys_, {}};
  blob.digests.reserve(digests_.size());
  for (const TDigest& d : digests_) blob.digests.push_back(d.state());
  return blob;
}

GroupedTDigest GroupedTDigest::fromKeyBlobs(const ColumnChunks& keys, const std::vector<BlobRef>& blobs,
                                            int64_t rows) {
  if (keys.rows() != rows) {
    throw std::invalid_argument("keys and blobs differ in length: " + std::to_string(keys.rows()) +
                                " keys, " + std::to_string(rows) + " blobs");
  }
  if (blobs.empty()) throw std::invalid_argument("no blob to merge: every row is null, or there is none");
  std::vector<std::optional<TDigest>> digests = decodeBlobs<TDigest>(
      blobs, [](const unsigned char* data, size_t size) { return TDigest::fromBytes(data, size, true); });
  const DigestParameters parameters = digests[0]->parameters();
  for (size_t i = 1; i < blobs.size(); ++i) {
    const DigestParameters p = digests[i]->parameters();
    if (p.delta != parameters.delta || p.buffer_size != parameters.buffer_size) {
      throw faultAt(blobs[i], "a digest of delta " + std::to_string(p.delta) + " and buffer size " +
                                  std::to_string(p.buffer_size) + " among digests of delta " +
                                  std::to_string(parameters.delta) + " and buffer size " +
                                  std::to_string(parameters.buffer_size));
    }
  }
  double total = 0.0;
  for (const std::optional<TDigest>& d : digests) total += d->count();
  // Each key's total is at most the sum of all: that being below the limit is enough.
  requireBelowWeightLimit(total, "the merge");
  GroupedTDigest g(parameters.delta, parameters.buffer_size);
  g.keys_.check(keys);
  g.keys_.checkValues(keys);
  std::vector<uint32_t> codes(static_cast<size_t>(rows));
  g.keys_.encode(keys, codes.data(), teamSize());
  g.growDigests();
  // Each key's rows in row order: its first row's digest takes the others in one pass.
  std::vector<std::vector<size_t>> rows_of(g.size());
  for (size_t i = 0; i < blobs.size(); ++i) rows_of[codes[static_cast<size_t>(blobs[i].row)]].push_back(i);
  inParallel(g.size(), teamSize(), [&](size_t k) {
    const std::vector<size_t>& mine = rows_of[k];
    stopPoint();
    if (mine.empty()) return;  // a key of null blobs only: no values
    TDigest& digest = g.digests_[k];
    digest = std::move(*digests[mine[0]]);
    std::vector<const TDigest*> rest;
    for (size_t j = 1; j < mine.size(); ++j) rest.push_back(&*digests[mine[j]]);
    if (!rest.empty()) digest.Merge(rest);
  });
  return g;
}

GroupedTDigest GroupedTDigest::fromBytes(const unsigned char* data, size_t size) {
  DecodedGroups decoded = digest_bytes::decodeGrouped(data, size);
  GroupedTDigest g(decoded.parameters.delta, decoded.parameters.buffer_size);
  g.keys_ = std::move(decoded.keys);
  g.digests_.reserve(decoded.digests.size());
  for (const DigestState& state : decoded.digests) {
    if (g.digests_.size() % 4096 == 0) stopPoint();
    g.digests_.push_back(TDigest::fromState(decoded.parameters, state, true));
  }
  return g;
}

}  // namespace trel
