#include "cep.h"

namespace trel {

CEP::CEP(std::vector<uint32_t> gaps)
    : gaps_(std::move(gaps)), num_stages_(static_cast<uint32_t>(gaps_.size() + 1)) {}

pybind11::array_t<uint64_t, pybind11::array::forcecast> CEP::do_arrow_batch(
    std::vector<Address>, std::vector<Address>) const {
  throw std::logic_error("not built yet");
}

}  // namespace trel
