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
  explicit CEP(std::vector<uint32_t> gaps);
  CEP(CEP&& other) noexcept = default;
  CEP& operator=(CEP&& other) noexcept = default;
  CEP(const CEP&) = delete;
  CEP& operator=(const CEP&) = delete;

  pybind11::array_t<uint64_t, pybind11::array::forcecast> do_arrow_batch(
      std::vector<Address> arrowArrayPtrs, std::vector<Address> arrowSchemaPtrs) const;

 private:
  std::vector<uint32_t> gaps_;
  uint32_t num_stages_;
};

}  // namespace trel
