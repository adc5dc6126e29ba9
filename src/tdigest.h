// Merging t-digest, its queries, merging of whole digests, Arrow ingestion, and
// the fixed array of digests fed in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bridge.h"

namespace trel {

struct Centroid {
  double mean;
  double weight;
};

class TDigest {
 public:
  class TDigestImpl;

  TDigest(uint32_t delta, uint32_t buffer_size);
  TDigest(TDigest&& other) noexcept;
  TDigest& operator=(TDigest&& other) noexcept;
  TDigest(const TDigest&) = delete;
  TDigest& operator=(const TDigest&) = delete;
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
  // add_arrow without the report lines: the digest array's per-column step.
  void addView(const BufferView& view);

 private:
  mutable std::vector<double> input_;
  std::unique_ptr<TDigestImpl> impl_;
};

class NTDigest {
 public:
  NTDigest(uint32_t num_digests, uint32_t delta, uint32_t buffer_size);
  NTDigest(NTDigest&&) noexcept = default;
  NTDigest& operator=(NTDigest&&) noexcept = default;
  NTDigest(const NTDigest&) = delete;
  NTDigest& operator=(const NTDigest&) = delete;

  void add_arrow(uint32_t index, Address array_address, Address schema_address);
  // Column i into digest i, all or nothing: every column is imported and checked
  // before one parallel region adds the values.
  void batch_add_arrow(std::vector<Address> arrowArrayPtrs, std::vector<Address> arrowSchemaPtrs);
  double Quantile(uint32_t index, double q) const;

  size_t size() const { return tdigests_.size(); }
  const TDigest& digest(uint32_t index) const;

 private:
  TDigest& digestAt(uint32_t index);
  // Adds views[i] to digest i for every i in one OpenMP region; never throws from inside it.
  void addViewsInParallel(const std::vector<std::unique_ptr<BufferView>>& views);

  std::vector<TDigest> tdigests_;
};

}  // namespace trel
