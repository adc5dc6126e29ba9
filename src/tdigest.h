// Merging t-digest, its queries, merging of whole digests, Arrow ingestion, and
// the fixed array of digests fed in parallel.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bridge.h"
#include "digest_bytes.h"

namespace trel {

struct Centroid {
  double mean;
  double weight;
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

  // Absorb other digests under this digest's own compression; self-merge allowed.
  void Merge(const std::vector<const TDigest*>& others);
  void Merge(const TDigest& other);

  // Adds every value of one Arrow column and reports time and count on stdout.
  void add_arrow(Address array_address, Address schema_address);

  // Any Arrow array or stream, or a 1-D NumPy array: every non-null value in order,
  // as add would. The interpreter lock is released while the values are added.
  void update(pybind11::handle data);
  // quantile of every fraction, computed without the interpreter lock.
  pybind11::array_t<double> quantiles(
      pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast> qs) const;

  // The unchecked per-column step shared by every ingestion path.
  void addColumn(const ColumnChunks& column);

  // Calls from Python that release the interpreter lock mark the digest busy;
  // every other Python-facing call refuses a busy digest instead of racing it.
  void requireIdle() const;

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

  mutable std::vector<double> input_;
  std::unique_ptr<TDigestImpl> impl_;
  mutable bool busy_ = false;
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
  void requireIdle() const;
  // Adds columns[i] to digest i for every i in one OpenMP region; nothing throws out of it.
  void addColumnsInParallel(const std::vector<ColumnChunks>& columns);

  std::vector<TDigest> tdigests_;
  mutable bool busy_ = false;
};

}  // namespace trel
