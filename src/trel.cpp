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

// Protocols 0 and 1 would make the instance with object.__new__, which a bound class
// cannot take (the interpreter aborts): every protocol makes it with the class's own
// __new__, through copyreg.__newobj__, and loads the state with __setstate__.
template <typename T>
py::tuple reduced(py::object state) {
  return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                        py::make_tuple(py::type::of<T>()), std::move(state));
}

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
      .def("quantiles", &TDigest::quantiles, "The quantile of every fraction, as a NumPy array.")
      .def("to_bytes", &TDigest::to_bytes,
           "The digest in trel's byte format, after its compression pass.")
      .def_static("from_bytes", &TDigest::from_bytes, "A new digest from the bytes of to_bytes.")
      .def("__copy__", &TDigest::copy)
      .def("__deepcopy__", [](const TDigest& d, py::handle /*memo*/) { return d.copy(); })
      .def(py::pickle([](const TDigest& d) { return d.to_bytes(); },
                      [](const py::bytes& state) { return TDigest::from_bytes(state); }))
      .def("__reduce__", [](const TDigest& d) { return reduced<TDigest>(d.to_bytes()); });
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
           "Add column i of a table (or of a sequence of columns) to digest i, in parallel.")
      .def("merge", py::overload_cast<const NTDigest&>(&NTDigest::Merge),
           "Digest i absorbs digest i of another array of the same length.")
      .def("merge", py::overload_cast<const std::vector<const NTDigest*>&>(&NTDigest::Merge),
           "Digest i absorbs digest i of every array of a sequence, in one pass.")
      .def("to_bytes", &NTDigest::to_bytes,
           "The digests in trel's byte format, after their compression pass.")
      .def_static("from_bytes", &NTDigest::from_bytes,
                  "A new digest array from the bytes of to_bytes.")
      .def("__copy__", &NTDigest::copy)
      .def("__deepcopy__", [](const NTDigest& d, py::handle /*memo*/) { return d.copy(); })
      .def(py::pickle([](const NTDigest& d) { return d.to_bytes(); },
                      [](const py::bytes& state) { return NTDigest::from_bytes(state); }))
      .def("__reduce__", [](const NTDigest& d) { return reduced<NTDigest>(d.to_bytes()); });
}

void bindCEP(py::module_& m) {
  py::class_<CEP>(m, "CEP")
      .def(py::init<std::vector<uint32_t>>())
      .def("do_arrow_batch", &CEP::do_arrow_batch)
      .def("match", &CEP::match,
           "Every chain over a timestamp column and one position column per stage.")
      .def("__copy__", [](const CEP& c) { return CEP(c.gaps()); })
      .def("__deepcopy__", [](const CEP& c, py::handle /*memo*/) { return CEP(c.gaps()); })
      .def(py::pickle([](const CEP& c) { return std::vector<uint32_t>(c.gaps()); },
                      [](std::vector<uint32_t> gaps) { return CEP(std::move(gaps)); }))
      .def("__reduce__", [](const CEP& c) { return reduced<CEP>(py::cast(c.gaps())); });
}

}  // namespace
}  // namespace trel

PYBIND11_MODULE(trel, m) {
  trel::bindTDigest(m);
  trel::bindNTDigest(m);
  trel::bindCEP(m);
}
