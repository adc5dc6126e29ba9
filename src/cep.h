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
  // A read-only run of row positions, read in place from the caller's column.
  struct Positions {
    const uint64_t* data;
    size_t length;
    size_t size() const { return length; }
    const uint64_t* begin() const { return data; }
    const uint64_t* end() const { return data + length; }
    const uint64_t& operator[](size_t i) const { return data[i]; }
  };

  // Any gap list is accepted; an empty one gives a one-stage pattern.
  explicit CEP(std::vector<uint32_t> gaps);
  CEP(CEP&& other) noexcept = default;
  CEP& operator=(CEP&& other) noexcept = default;
  CEP(const CEP&) = delete;
  CEP& operator=(const CEP&) = delete;

  // The gap list the pattern was built from.
  const std::vector<uint32_t>& gaps() const { return gaps_; }

  // A partial chain of the breadth-first search: its last entry, its stage, and
  // the record it extends (the queue doubles as the tree of partial chains).
  struct Partial {
    uint64_t last;
    uint32_t stage;
    uint32_t parent;
  };

  // Every chain that starts at candidates[0][0] and takes from each later list an
  // entry v with p <= v <= p + gap (p the entry of the stage before, the sum
  // wrapping modulo 2^64), in breadth-first order: entry s of each chain is
  // appended to columns[s]. `queue` is scratch, reused by the caller.
  // The caller guarantees candidates.size() <= num_stages_ and a non-empty list 0.
  // A single list yields the one-entry chain of its start.
  void findTuples(const Lists& candidates, Lists& columns, std::vector<Partial>& queue) const;

  // All chains over a timestamp column and one list of row positions per stage,
  // one result column per stage. The caller guarantees at least num_stages_
  // lists and that every entry of those lists is a row of `timestamps`.
  Lists sparseFind(const uint64_t* timestamps, const std::vector<Positions>& conditions) const;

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
  // Finds a position of a searched stage that is no row of the timestamps.
  bool rowBeyond(const std::vector<Positions>& conditions, uint64_t num_rows, size_t& stage,
                 uint64_t& row) const;
  // The (num_stages_, chains) result array, allocated once with its final shape.
  pybind11::array_t<uint64_t, pybind11::array::forcecast> toArray(const Lists& columns) const;

  std::vector<uint32_t> gaps_;
  uint32_t num_stages_;
};

}  // namespace trel
