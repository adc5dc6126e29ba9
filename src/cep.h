// Event-sequence matching: a pattern of stages with the largest gap between
// neighbouring stages, searched over a timestamp column and per-stage row lists.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

#include "bridge.h"

namespace trel {

class CEP {
 public:
  // One list of unsigned 64-bit entries per stage, stage 0 first.
  using Lists = std::vector<std::vector<uint64_t>>;

  // Any gap list is accepted; an empty one gives a one-stage pattern.
  explicit CEP(std::vector<uint32_t> gaps);
  CEP(CEP&& other) noexcept = default;
  CEP& operator=(CEP&& other) noexcept = default;
  CEP(const CEP&) = delete;
  CEP& operator=(const CEP&) = delete;

  // Every chain that starts at candidates[0][0] and takes from each later list an
  // entry v with p <= v <= p + gap (p the entry of the stage before, the sum
  // wrapping modulo 2^64); one array per chain, in breadth-first order.
  // The caller guarantees candidates.size() <= num_stages_ and a non-empty list 0.
  // A single list yields the one-entry chain of its start.
  Lists findTuples(const Lists& candidates) const;

  // All chains over a timestamp column and one list of row positions per stage,
  // one result column per stage. The caller guarantees at least num_stages_
  // lists and that every entry of those lists is a row of `timestamps`.
  Lists sparseFind(const uint64_t* timestamps, Lists conditions) const;

  // Column 0 is the uint64 timestamp column, read in place; column i >= 1 lists
  // the rows of stage i - 1. Returns a new (num_stages_, chains) array.
  pybind11::array_t<uint64_t, pybind11::array::forcecast> do_arrow_batch(
      std::vector<Address> arrowArrayPtrs, std::vector<Address> arrowSchemaPtrs) const;

  // The same search over Python objects: `timestamps` an Arrow or NumPy column of
  // uint64, non-negative int64 or Arrow timestamps; `stages` a sequence of integer
  // position columns, one per stage and beyond. The search runs without the
  // interpreter lock.
  pybind11::array_t<uint64_t, pybind11::array::forcecast> match(pybind11::handle timestamps,
                                                                pybind11::handle stages) const;

 private:
  // The (num_stages_, chains) result array, allocated once with its final shape.
  pybind11::array_t<uint64_t, pybind11::array::forcecast> toArray(const Lists& columns) const;

  std::vector<uint32_t> gaps_;
  uint32_t num_stages_;
};

}  // namespace trel
