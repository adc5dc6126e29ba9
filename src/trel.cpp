// The module entry and its bindings. Each bound method adapts types and calls
// exactly one constructor or member; no logic lives here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "cep.h"
#include "tdigest.h"

namespace py = pybind11;

namespace trel {
namespace {

void bindTDigest(py::module_& m) {
  py::class_<TDigest>(m, "TDigest")
      .def(py::init<uint32_t, uint32_t>())
      .def("add", &TDigest::Add)
      .def("add_arrow", &TDigest::add_arrow)
      .def("quantile", &TDigest::Quantile)
      .def("merge", py::overload_cast<const TDigest&>(&TDigest::Merge),
           "Absorb another digest under this digest's compression.")
      .def("merge", py::overload_cast<const std::vector<const TDigest*>&>(&TDigest::Merge),
           "Absorb every digest of a sequence in one pass.")
      .def("update", &TDigest::update, "Add every non-null value of an Arrow or NumPy column.")
      .def("quantiles", &TDigest::quantiles, "The quantile of every fraction, as a NumPy array.");
}

void bindNTDigest(py::module_& m) {
  // The signed first argument reaches the native constructor as its
  // two's-complement image: -1 arrives as 4294967295.
  py::class_<NTDigest>(m, "NTDigest")
      .def(py::init<int32_t, uint32_t, uint32_t>())
      .def("add_arrow", &NTDigest::add_arrow)
      .def("batch_add_arrow", &NTDigest::batch_add_arrow)
      .def("quantile", &NTDigest::Quantile)
      .def("update", &NTDigest::update,
           "Add column i of a table (or of a sequence of columns) to digest i, in parallel.");
}

void bindCEP(py::module_& m) {
  py::class_<CEP>(m, "CEP")
      .def(py::init<std::vector<uint32_t>>())
      .def("do_arrow_batch", &CEP::do_arrow_batch)
      .def("match", &CEP::match,
           "Every chain over a timestamp column and one position column per stage.",
           py::arg("timestamps"), py::arg("stages"), py::arg("groups") = py::none());
}

}  // namespace
}  // namespace trel

PYBIND11_MODULE(trel, m) {
  trel::bindTDigest(m);
  trel::bindNTDigest(m);
  trel::bindCEP(m);
}
