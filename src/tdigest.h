// Merging t-digest, its queries, merging of whole digests, ingestion of columns,
// and the fixed array of digests fed in parallel. Plain C++: the Python-facing
// layer adds the locks, the interpreter lock and the imports.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arrow_abi.h"
#include "column.h"

namespace trel {

struct Centroid {
  double mean;
  double weight;
};

// The parameters every digest of a blob shares: the compression (at least 10, as
// the constructor stores it) and the number of values buffered before a pass.
struct DigestParameters {
  uint32_t delta;
  uint32_t buffer_size;
};

// One digest after its compression pass: no buffered values. An empty digest has
// no centroids, a zero total and the reset extremes (largest double, lowest double).
struct DigestState {
  double total_weight;
  double min;
  double max;
  std::vector<Centroid> centroids;
};

struct DigestBlob;  // the byte format of digests (digest_bytes.h)

// Every digest's total weight stays below 2^53: whole weights then sum exactly, and
// no sum a query forms can overflow. Weights that would reach it are refused where
// they enter (update, merge, bytes), before anything changes.
constexpr double kWeightLimit = 0x1p53;
// Refuses (invalid_argument) a total of kWeightLimit or more (or NaN); `what` names
// what would bring the total there ("the weights", "the merge").
void requireBelowWeightLimit(double total, const std::string& what);

// A weight as repr shows it: whole numbers without a point, others in the shortest
// form that reads back to the same double.
std::string formatWeight(double w);

// Leaves resized-in elements uninitialised, so a buffer can grow into its reserved
// room and be written there in bulk.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() noexcept = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Cache-line aligned: digests stand side by side in an NTDigest and are written by
// different threads, which must not share a line.
class alignas(64) TDigest {
 public:
  class TDigestImpl;

  TDigest(uint32_t delta, uint32_t buffer_size);
  // The same digest (the same bits for every call) that allocates only as values come
  // (nothing until the first value) and keeps no spare centroid list: for many small
  // digests.
  static TDigest lean(uint32_t delta, uint32_t buffer_size);
  TDigest(TDigest&& other) noexcept;
  TDigest& operator=(TDigest&& other) noexcept;
  // A copy is independent of its original and gives the same bits for every
  // later call.
  TDigest(const TDigest& other);
  TDigest& operator=(const TDigest& other);
  ~TDigest();

  // NaN is skipped (never buffered or counted): the buffer is sorted with
  // less-than, which has no order for NaN. Infinities are kept.
  void Add(double x);
  // Compression pass over the buffered values; const because every query runs it.
  void MergeInput() const;
  void Reset();
  bool is_empty() const;

  double Quantile(double q) const;
  double Mean() const;
  void Dump() const;

  // Total weight, buffered values included; neither count, min nor max runs a pass.
  double count() const;
  // The smallest and largest value added; NaN for an empty digest.
  double min() const;
  double max() const;
  // The fraction of the weight below x: the smallest q whose quantile reaches x,
  // through the same interpolation. 0 at or below the minimum, 1 above the
  // maximum; NaN for NaN and for an empty digest.
  double Rank(double x) const;
  // out[i] = Quantile(qs[i]) (Rank(xs[i])) for i < n, after one pending pass.
  void Quantiles(const double* qs, size_t n, double* out) const;
  void Ranks(const double* xs, size_t n, double* out) const;
  // "TDigest(delta=100, buffer_size=500, count=1000000, centroids=52)"; runs no pass.
  std::string repr() const;

  // Absorb other digests under this digest's own compression; self-merge allowed.
  // A null entry is a failed precondition, and a total weight that would reach
  // kWeightLimit is invalid_argument, both before anything changes.
  void Merge(const std::vector<const TDigest*>& others);
  void Merge(const TDigest& other);

  // Adds every value of one Arrow column and reports time and count on stdout.
  void add_arrow(Address array_address, Address schema_address);

  // Every non-null, non-NaN value of a numeric column, in order; the per-column
  // step shared by every ingestion path. The column's kind is the caller's to check.
  void addColumn(const ColumnChunks& column);
  // addColumn for one chunk of a column of kind `kind`.
  void addChunk(ElementKind kind, const Chunk& chunk);
  // Value i with weight i for every i, all or nothing: pairs with a null or NaN on
  // either side, or a zero weight, are skipped; a negative or infinite weight, a
  // length mismatch or a total weight that would overflow is invalid_argument
  // before anything is added.
  void addWeighted(const ColumnChunks& values, const ColumnChunks& weights);
  // addWeighted's check: the weight of the pairs it would add; invalid_argument for
  // columns of different lengths and for a negative or infinite weight.
  static double weightSum(const ColumnChunks& values, const ColumnChunks& weights);
  // Refuses (invalid_argument) a weight that would bring the total to kWeightLimit.
  void requireRoomFor(double weight) const;
  // Pairs read as doubles (NaN for nulls), added as addWeighted adds them, unchecked.
  void addPairs(const double* values, const double* weights, size_t n);

  // What a change that adds at most `values` unweighted values must put back to undo
  // it: the buffer's length when they fit in the buffer (no pass runs), else a copy.
  struct Saved {
    size_t buffered = 0;
    std::unique_ptr<TDigest> whole;
  };
  Saved save(int64_t values) const;
  // `saved`, made by save before a change that has only buffered values so far, kept
  // valid for `values` more: a copy of the digest as it was, once they would run a pass.
  void keepSaved(Saved& saved, int64_t values) const;
  // The digest as it was when `saved` was made; a Saved may be restored again.
  void restore(const Saved& saved);

  // The parameters and, after the compression pass, the centroids, total and extremes.
  DigestParameters parameters() const;
  DigestState state() const;
  // A digest holding a decoded state; `parameters` and `state` were checked by the decoder.
  static TDigest fromState(DigestParameters parameters, const DigestState& state, bool lean = false);
  // The digest of one compression pass over `n` centroids in ascending order of mean,
  // of digests whose weights sum to `total` and whose values lie in [min, max]: what
  // Merge gives those digests when it meets their centroids in this order.
  static TDigest fromSortedCentroids(DigestParameters parameters, const Centroid* sorted, size_t n,
                                     double total, double min, double max);
  // The byte format (after the compression pass) and back; the loaded digest gives
  // the same bits as the original for every later call. A faulty blob is invalid_argument.
  DigestBlob blob() const;
  static TDigest fromBytes(const unsigned char* data, size_t size, bool lean = false);

 private:
  TDigest(std::unique_ptr<TDigestImpl> impl, uint32_t delta, uint32_t buffer_size);

  // The centroids and totals; an empty lean digest reads a shared empty state.
  const TDigestImpl& view() const;
  // The same, made on first use for a lean digest, for the calls that change it.
  TDigestImpl& impl() const;
  // Whether the digest allocates as values come (lean), or holds its room at once.
  bool lean() const;

  // A pass runs when a value arrives for a full buffer: buffer_size values, or one
  // for a buffer size of 0.
  size_t bufferLimit() const { return std::max<size_t>(buffer_size_, 1); }
  void addValue(double x) {
    if (x != x) return;  // NaN
    if (input_.size() >= bufferLimit()) MergeInput();
    input_.push_back(x);
  }
  double totalWeight() const;
  // Runs the pass over the buffered (value, weight) pairs.
  void mergeWeightedInput() const;

  mutable std::vector<double, UninitializedAllocator<double>> input_;
  // Weighted values wait here, apart from the unweighted buffer, which keeps its
  // layout and speed; a pass runs when either is full.
  mutable std::vector<Centroid> weighted_input_;
  // Null for a lean digest until its first pass or merge; made by impl(), which
  // const queries call for their pending pass.
  mutable std::unique_ptr<TDigestImpl> impl_;
  uint32_t delta_;
  uint32_t buffer_size_;
};

class NTDigest {
 public:
  // Refused (length_error) before anything is built when the digests could never
  // fit in this machine's memory.
  NTDigest(uint32_t num_digests, uint32_t delta, uint32_t buffer_size);
  NTDigest(NTDigest&&) noexcept = default;
  NTDigest& operator=(NTDigest&&) noexcept = default;
  NTDigest(const NTDigest& other) = default;
  NTDigest& operator=(const NTDigest& other) = default;

  void add_arrow(uint32_t index, Address array_address, Address schema_address);
  // Column i into digest i, all or nothing: every column is imported and checked
  // before one parallel region adds the values.
  void batch_add_arrow(std::vector<Address> arrowArrayPtrs, std::vector<Address> arrowSchemaPtrs);
  double Quantile(uint32_t index, double q) const;
  // Digest i; an index out of range is out_of_range.
  const TDigest& digestAt(uint32_t index) const;
  // An independent copy of digest i.
  TDigest digest(uint32_t index) const { return digestAt(index); }
  size_t size() const { return tdigests_.size(); }
  // "NTDigest(num_digests=3, delta=100, buffer_size=500)".
  std::string repr() const;

  // Refuses columns that addColumns would not take: a count other than the digests'
  // (invalid_argument), a column that is not numeric (WrongType).
  void checkColumns(const std::vector<ColumnChunks>& columns) const;
  // Column i into digest i for every i, in one parallel region; digest i reads
  // column i alone, so the digests are the same for every thread count.
  void addColumns(const std::vector<ColumnChunks>& columns);
  // The digests as they are, to come back to after addColumns(columns): each saved
  // as TDigest::save saves it, on every core.
  std::vector<TDigest::Saved> save(const std::vector<ColumnChunks>& columns) const;
  void restore(const std::vector<TDigest::Saved>& saved);

  // Digest i absorbs digest i of every other array, in one pass per digest; arrays of
  // another length are refused before anything changes. Self-merge allowed.
  void Merge(const std::vector<const NTDigest*>& others);
  void Merge(const NTDigest& other);

  DigestBlob blob() const;
  static NTDigest fromBytes(const unsigned char* data, size_t size);

 private:
  TDigest& digestAt(uint32_t index);

  std::vector<TDigest> tdigests_;
  uint32_t delta_;
  uint32_t buffer_size_;
};

}  // namespace trel
