// The module entry and its bindings. Each bound method adapts types and calls
// exactly one constructor or member; no logic lives here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>

#include "address_list.h"
#include "cep.h"
#include "sort.h"
#include "tdigest.h"

#ifndef TREL_VERSION
#define TREL_VERSION "unknown"
#endif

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
      .def(py::init<uint32_t, uint32_t>(),
           "A merging t-digest with compression delta (at least 10; larger keeps more "
           "centroids and is more accurate in the tails) and a buffer of buffer_size values, "
           "sorted and merged in one pass whenever it is full.")
      .def("add", &TDigest::Add,
           "Add one value; NaN is skipped. The value waits in the buffer until the next pass.")
      .def("add_arrow", &TDigest::add_arrow,
           "Add every value of an Arrow column given as the addresses of its ArrowArray and "
           "ArrowSchema; prints the time taken and the value count on standard output.")
      .def("quantile", &TDigest::Quantile,
           "The estimated value at fraction q of the weight (0 gives the minimum, 1 the "
           "maximum); NaN outside [0, 1] and for an empty digest. Runs the pending pass.")
      .def("merge", py::overload_cast<const TDigest&>(&TDigest::Merge),
           "Absorb another digest under this digest's compression. Waits for any call "
           "running on either digest in another thread.")
      .def("merge", py::overload_cast<const std::vector<const TDigest*>&>(&TDigest::Merge),
           "Absorb every digest of a sequence in one pass; the sequence may hold this digest.")
      .def("update", &TDigest::update, py::arg("values"), py::arg("weights") = py::none(),
           "Add every non-null value of an Arrow or NumPy column, without the interpreter "
           "lock. With weights (a numeric column of the same length) value i counts with "
           "weight i: pairs with a null or NaN on either side, or a zero weight, are skipped; "
           "a negative or infinite weight is ValueError before anything is added.")
      .def("quantiles", &TDigest::quantiles,
           "The quantile of every fraction, as a NumPy array of the same shape.")
      .def("count", &TDigest::count,
           "The total weight added (the number of values when unweighted), buffered values "
           "included.")
      .def("min", &TDigest::min, "The smallest value added; NaN for an empty digest.")
      .def("max", &TDigest::max, "The largest value added; NaN for an empty digest.")
      .def("mean", &TDigest::Mean,
           "The mean of the values added (weighted, if weights were given), formed from the "
           "centroids; NaN for an empty digest. Runs the pending pass.")
      .def("rank", &TDigest::Rank,
           "The fraction of the weight below x, the inverse of quantile's interpolation: 0 at "
           "or below the minimum, 1 above the maximum, NaN for NaN and for an empty digest.")
      .def("ranks", &TDigest::ranks,
           "The rank of every value, as a NumPy array of the same shape.")
      .def("__repr__", &TDigest::repr,
           "The parameters, the total weight and the number of centroids formed so far.")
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
      .def(py::init<int32_t, uint32_t, uint32_t>(),
           "A fixed array of num_digests t-digests sharing delta and buffer_size, fed column "
           "by column in parallel.")
      .def("add_arrow", &NTDigest::add_arrow,
           "Add every value of an Arrow column, given as the addresses of its ArrowArray and "
           "ArrowSchema, to digest i.")
      .def("batch_add_arrow",
           [](NTDigest& self, IntList<Address> arrays, IntList<Address> schemas) {
             self.batch_add_arrow(std::move(arrays), std::move(schemas));
           },
           "Add column i, given by entry i of both address lists, to digest i for every i, "
           "in one parallel region; every column is checked before any value is added.")
      .def("quantile", &NTDigest::Quantile,
           "The estimated value at fraction q of digest i (see TDigest.quantile).")
      .def("update", &NTDigest::update,
           "Add column i of a table (or of a sequence of columns) to digest i, in parallel "
           "and without the interpreter lock.")
      .def("quantiles", &NTDigest::quantiles,
           "The quantile of every fraction in digest i, as a NumPy array of the same shape.")
      .def("digest", &NTDigest::digest,
           "An independent copy of digest i as a TDigest, buffered values included.")
      .def("__len__", &NTDigest::size, "The number of digests.")
      .def("__repr__", &NTDigest::repr, "The number of digests and their parameters.")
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
      .def(py::init<IntList<uint32_t>>(),
           "A pattern of len(gaps) + 1 stages; gaps[i] bounds the step from stage i to stage "
           "i + 1, in timestamps (the candidate window) and in row positions (see match).")
      .def("do_arrow_batch",
           [](const CEP& self, IntList<Address> arrays, IntList<Address> schemas) {
             return self.do_arrow_batch(std::move(arrays), std::move(schemas));
           },
           "Every chain over Arrow columns given by address: column 0 the uint64 "
           "timestamps, column i the row positions of stage i - 1. Returns a "
           "(stages, chains) array of row positions.")
      .def("match", &CEP::match,
           "Every chain over a timestamp column and one position column per stage, as a "
           "(stages, chains) array of row positions, computed without the interpreter lock; "
           "with groups, no chain takes rows from two runs of equal group values.",
           py::arg("timestamps"), py::arg("stages"), py::arg("groups") = py::none())
      .def("__copy__", [](const CEP& c) { return CEP(c.gaps()); })
      .def("__deepcopy__", [](const CEP& c, py::handle /*memo*/) { return CEP(c.gaps()); })
      .def(py::pickle([](const CEP& c) { return std::vector<uint32_t>(c.gaps()); },
                      [](std::vector<uint32_t> gaps) { return CEP(std::move(gaps)); }))
      .def("__reduce__", [](const CEP& c) { return reduced<CEP>(py::cast(c.gaps())); });
}

}  // namespace
}  // namespace trel

PYBIND11_MODULE(trel, m) {
  m.doc() =
      "Quantile sketches and event-sequence matching over Arrow columns, read in place.\n\n"
      "TDigest is a merging t-digest, NTDigest a fixed array of them fed in parallel, and CEP "
      "matches chains of events whose neighbouring stages lie within given gaps. Columns come "
      "as Arrow arrays, streams or tables (any object with __arrow_c_array__ or "
      "__arrow_c_stream__), NumPy arrays, or Arrow C data interface addresses. Calls on one "
      "object from several threads run one at a time: a call waits for the one running.";
  m.attr("__version__") = TREL_VERSION;
  trel::bindTDigest(m);
  trel::bindNTDigest(m);
  trel::bindCEP(m);
  m.def("_sort_path", &trel::sortPathName, "The sort path digests run: avx512, avx2 or radix.");
}
