// Merging t-digest, its queries, merging of whole digests, Arrow ingestion, and
// the fixed array of digests fed in parallel.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge.h"
#include "digest_bytes.h"
#include "object_lock.h"

namespace trel {

struct Centroid {
  double mean;
  double weight;
};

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
  TDigest(TDigest&& other) noexcept;
  TDigest& operator=(TDigest&& other) noexcept;
  // A copy is independent of its original and gives the same bits for every
  // later call; it is never busy, whatever the original is doing.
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
  pybind11::array_t<double> ranks(
      pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast> xs) const;
  // "TDigest(delta=100, buffer_size=500, count=1000000, centroids=52)"; runs no pass.
  std::string repr() const;

  // Absorb other digests under this digest's own compression; self-merge allowed.
  void Merge(const std::vector<const TDigest*>& others);
  void Merge(const TDigest& other);

  // Adds every value of one Arrow column and reports time and count on stdout.
  void add_arrow(Address array_address, Address schema_address);

  // Any Arrow array or stream, or a 1-D NumPy array: every non-null value in order,
  // as add would. The interpreter lock is released while the values are added.
  // With weights (a column of the same length, not None): value i with weight i.
  void update(pybind11::handle data, pybind11::handle weights);
  // quantile of every fraction, computed without the interpreter lock.
  pybind11::array_t<double> quantiles(
      pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast> qs) const;

  // The unchecked per-column step shared by every ingestion path.
  void addColumn(const ColumnChunks& column);
  // Value i with weight i for every i, all or nothing: pairs with a null or NaN on
  // either side, or a zero weight, are skipped; a negative or infinite weight, a
  // length mismatch or a total weight that would overflow is invalid_argument
  // before anything is added.
  void addWeighted(const ColumnChunks& values, const ColumnChunks& weights);

  // A copy for Python, refused while another thread updates this digest.
  TDigest copy() const;
  // The parameters and, after the compression pass, the centroids, total and extremes.
  DigestParameters parameters() const;
  DigestState state() const;
  // A digest holding a decoded state; `parameters` and `state` were checked by the decoder.
  static TDigest fromState(DigestParameters parameters, const DigestState& state);
  // The byte format (after the compression pass) and back; the loaded digest gives
  // the same bits as the original for every later call.
  pybind11::bytes to_bytes() const;
  static TDigest from_bytes(pybind11::handle data);

 private:
  TDigest(std::unique_ptr<TDigestImpl> impl, uint32_t buffer_size);

  void addValue(double x) {
    if (x != x) return;  // NaN
    if (input_.size() == input_.capacity()) MergeInput();
    input_.push_back(x);
  }
  void updateWeighted(pybind11::handle data, pybind11::handle weights);
  double totalWeight() const;
  // query of every element, into a new array of the same shape, after the pending
  // pass, without the interpreter lock.
  pybind11::array_t<double> eachWithoutInterpreter(
      const pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>& xs,
      double (TDigestImpl::*query)(double) const) const;
  // Runs the pass over the buffered (value, weight) pairs.
  void mergeWeightedInput() const;

  mutable std::vector<double, UninitializedAllocator<double>> input_;
  // Weighted values wait here, apart from the unweighted buffer, which keeps its
  // layout and speed; a pass runs when either is full.
  mutable std::vector<Centroid> weighted_input_;
  std::unique_ptr<TDigestImpl> impl_;
  uint32_t delta_;
  uint32_t buffer_size_;
  // Held by every Python-facing call for its whole run: one call at a time.
  mutable ObjectLock lock_;
};

class NTDigest {
 public:
  NTDigest(uint32_t num_digests, uint32_t delta, uint32_t buffer_size);
  NTDigest(NTDigest&&) noexcept = default;
  NTDigest& operator=(NTDigest&&) noexcept = default;
  NTDigest(const NTDigest& other);
  NTDigest& operator=(const NTDigest& other);

  void add_arrow(uint32_t index, Address array_address, Address schema_address);
  // Column i into digest i, all or nothing: every column is imported and checked
  // before one parallel region adds the values.
  void batch_add_arrow(std::vector<Address> arrowArrayPtrs, std::vector<Address> arrowSchemaPtrs);
  double Quantile(uint32_t index, double q) const;
  pybind11::array_t<double> quantiles(
      uint32_t index,
      pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast> qs) const;
  // An independent copy of digest i.
  TDigest digest(uint32_t index) const;
  size_t size() const { return tdigests_.size(); }
  // "NTDigest(num_digests=3, delta=100, buffer_size=500)".
  std::string repr() const;

  // A table, record batch, struct-typed export or sequence of columns: column i
  // into digest i in one parallel region, without the interpreter lock.
  void update(pybind11::handle columns);

  // Digest i absorbs digest i of every other array, in one pass per digest; arrays of
  // another length are refused before anything changes. Self-merge allowed.
  void Merge(const std::vector<const NTDigest*>& others);
  void Merge(const NTDigest& other);

  NTDigest copy() const;
  pybind11::bytes to_bytes() const;
  static NTDigest from_bytes(pybind11::handle data);

 private:
  TDigest& digestAt(uint32_t index);
  const TDigest& digestAt(uint32_t index) const;
  // Adds columns[i] to digest i for every i in one OpenMP region; nothing throws out of it.
  void addColumnsInParallel(const std::vector<ColumnChunks>& columns);

  std::vector<TDigest> tdigests_;
  uint32_t delta_;
  uint32_t buffer_size_;
  mutable ObjectLock lock_;
};

}  // namespace trel
