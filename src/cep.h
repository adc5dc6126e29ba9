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
  // A read-only run of row positions, read in place from the caller's column.
  struct Positions {
    const uint64_t* data;
    size_t length;
    size_t size() const { return length; }
    const uint64_t* begin() const { return data; }
    const uint64_t* end() const { return data + length; }
    const uint64_t& operator[](size_t i) const { return data[i]; }
  };

  // Where a stage list breaks the ordering that match requires.
  struct Offence {
    enum Kind { kNone, kRowsDescend, kTimestampsDescend } kind = kNone;
    size_t stage = 0;
    size_t entry = 0;  // index into the stage's list of the first offending entry
  };

  // Any gap list is accepted; an empty one gives a one-stage pattern.
  explicit CEP(std::vector<uint32_t> gaps);
  CEP(CEP&& other) noexcept = default;
  CEP& operator=(CEP&& other) noexcept = default;
  CEP(const CEP&) = delete;
  CEP& operator=(const CEP&) = delete;

  // The gap list the pattern was built from.
  const std::vector<uint32_t>& gaps() const { return gaps_; }

  // Column 0 is the uint64 timestamp column, read in place; column i >= 1 lists
  // the rows of stage i - 1. Returns a new (num_stages_, chains) array.
  pybind11::array_t<uint64_t, pybind11::array::forcecast> do_arrow_batch(
      std::vector<Address> arrowArrayPtrs, std::vector<Address> arrowSchemaPtrs) const;

  // The same search over Python objects: `timestamps` an Arrow or NumPy column of
  // uint64, non-negative int64 or Arrow timestamps; `stages` a sequence of integer
  // position columns, one per stage and beyond; `groups` None or an integer column
  // beside the timestamps whose runs of equal values are searched apart. The search
  // runs without the interpreter lock.
  pybind11::array_t<uint64_t, pybind11::array::forcecast> match(pybind11::handle timestamps,
                                                                pybind11::handle stages,
                                                                pybind11::handle groups) const;

  // The first entry, lowest stage first, at which a searched list is not ascending
  // or its timestamps decrease between two rows of one run. `run_bounds` holds the
  // first row of every run and then the number of rows (ascending); the caller
  // guarantees every entry is a row.
  Offence firstOffence(const uint64_t* timestamps, const std::vector<Positions>& lists,
                       const std::vector<uint64_t>& run_bounds) const;

 private:
  class Search;

  // Finds a position of a searched stage that is no row of the timestamps.
  bool rowBeyond(const std::vector<Positions>& conditions, uint64_t num_rows, size_t& stage,
                 uint64_t& row) const;
  // The runs of `groups` as run bounds over `num_rows` rows (see firstOffence).
  static std::vector<uint64_t> groupRuns(pybind11::handle groups, uint64_t num_rows);
  // match after the import: the ordering checks, then the count and write passes.
  pybind11::array_t<uint64_t, pybind11::array::forcecast> matchChecked(
      const uint64_t* timestamps, const std::vector<Positions>& conditions,
      const std::vector<uint64_t>& run_bounds) const;

  std::vector<uint32_t> gaps_;
  uint32_t num_stages_;
};

}  // namespace trel
