/*
 * Wraps column and table data in two Python classes that hand it to Arrow consumers as PyCapsules.
 * A caller's ExportColumn values are moved into a ColumnExport or TableExport by arrowColumn or
 * arrowTable, and the protocol methods then have that object write a C structure into a new
 * capsule. From there the structure belongs to the capsule until a consumer moves it out. The rest
 * builds columns from Python lists for the test hooks, along the same route. The classes must be
 * registered by bindArrowExports before either factory is called, because py::cast looks up the
 * registered type.
 */
#include "python_export.h"

#include <Python.h>
#include <pybind11/stl.h>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "arrow_format.h"
#include "initialized_only.h"
#include "python_import.h"

namespace pybind11::detail {
// Neither export made by __new__ reaches a method.
template <>
struct type_caster<trel::ColumnExport> : trel::InitializedOnly<trel::ColumnExport> {};
template <>
struct type_caster<trel::TableExport> : trel::InitializedOnly<trel::TableExport> {};
}  // namespace pybind11::detail

namespace trel {

namespace py = pybind11;

namespace {

// ---- capsules ----

template <typename S>
constexpr const char* capsuleName() {
  // The name is what tells one structure's capsule from another's, since the pointer inside is
  // untyped. Creation and destruction both take it from here; a name that differed between them
  // would make PyCapsule_GetPointer return null, and the structure would not be freed.
  if constexpr (std::is_same_v<S, ArrowSchema>) return "arrow_schema";
  if constexpr (std::is_same_v<S, ArrowArray>) return "arrow_array";
  if constexpr (std::is_same_v<S, ArrowArrayStream>) return "arrow_array_stream";
}

// The PyCapsule interface's rule: a consumer that takes the structure moves it out
// and marks it released; one still unreleased when the capsule goes is released here.
template <typename S>
void destroyCapsule(PyObject* capsule) {
  auto* s = static_cast<S*>(PyCapsule_GetPointer(capsule, capsuleName<S>()));
  if (s == nullptr) {
    // A destructor has no caller to raise to, so the lookup's error is reported as unraisable and
    // cleared instead of being left set for unrelated code to trip over.
    PyErr_WriteUnraisable(capsule);
    return;
  }
  // A consumer that moved the structure out has set release to null, which leaves just the heap
  // block to delete. Calling release again would give back the same buffers twice.
  if (s->release != nullptr) s->release(s);
  delete s;
}

// A capsule that owns a fresh structure, which fill(S*) writes in place. The
// structure starts released, so a failing fill leaves the capsule only memory to free.
template <typename S, typename Fill>
py::capsule newCapsule(Fill&& fill) {
  auto owned = std::make_unique<S>();
  S* s = owned.get();
  PyObject* raw = PyCapsule_New(s, capsuleName<S>(), &destroyCapsule<S>);
  // The unique_ptr still owns the structure here, so a failed creation frees it. Giving up
  // ownership before this test would leak it.
  if (raw == nullptr) throw py::error_already_set();
  owned.release();  // the capsule's now
  py::capsule capsule = py::reinterpret_steal<py::capsule>(raw);
  // Runs last, when the capsule already has an owner: if it throws, unwinding drops the capsule
  // and destroyCapsule cleans up.
  fill(s);
  return capsule;
}

// ---- trel.ArrowColumn and trel.ArrowTable ----

std::string typeWords(const ExportColumn& column) { return parseFormat(column.format.c_str()).words; }

py::capsule columnSchema(const ColumnExport& self) {
  return newCapsule<ArrowSchema>([&](ArrowSchema* out) { self.exportSchema(out); });
}

py::tuple columnCapsules(const ColumnExport& self, const py::object& /*requested_schema*/) {
  // The schema capsule is complete before the array is exported. If the second export throws, the
  // first capsule is dropped and its destructor releases the schema.
  py::capsule schema = columnSchema(self);
  py::capsule array = newCapsule<ArrowArray>([&](ArrowArray* out) { self.exportArray(out); });
  return py::make_tuple(std::move(schema), std::move(array));
}

std::string columnRepr(const ColumnExport& self) {
  return "ArrowColumn(type=" + typeWords(self.column()) +
         ", length=" + std::to_string(self.column().length) + ")";
}

py::capsule tableSchema(const TableExport& self) {
  return newCapsule<ArrowSchema>([&](ArrowSchema* out) { self.exportSchema(out); });
}

py::capsule tableStream(const TableExport& self, const py::object& /*requested_schema*/) {
  return newCapsule<ArrowArrayStream>([&](ArrowArrayStream* out) { self.exportStream(out); });
}

std::vector<std::string> columnNames(const TableExport& self) {
  std::vector<std::string> names;
  names.reserve(self.columns().size());
  for (const ExportColumn& c : self.columns()) names.push_back(c.name);
  return names;
}

std::string tableRepr(const TableExport& self) {
  std::string fields;
  for (const ExportColumn& c : self.columns()) {
    if (!fields.empty()) fields += ", ";
    fields += c.name + ": " + typeWords(c);
  }
  return "ArrowTable(rows=" + std::to_string(self.rows()) + ", columns=[" + fields + "])";
}

// ---- the test hooks: columns of every format from Python lists ----

void setBit(std::vector<uint8_t>& bits, size_t i) { bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7)); }

// Fails as Python does for an integer outside the element type.
template <typename T, typename Wide>
T narrowed(Wide v) {
  // The bounds are widened to the type of v, so the comparison loses nothing: for int8_t, 200 is
  // above 127 and throws, while -128 passes. pybind11 turns std::overflow_error into Python's
  // OverflowError.
  if (v < static_cast<Wide>(std::numeric_limits<T>::min()) ||
      v > static_cast<Wide>(std::numeric_limits<T>::max())) {
    throw std::overflow_error("integer out of range for the column's type");
  }
  return static_cast<T>(v);
}

template <typename T>
void writeInteger(PyObject* item, uint8_t* at) {
  T v;
  if constexpr (std::is_signed_v<T>) {
    const long long wide = PyLong_AsLongLong(item);
    // -1 is both a legitimate value and the error mark, so the pending exception decides which it
    // was.
    if (wide == -1 && PyErr_Occurred()) throw py::error_already_set();
    v = narrowed<T>(wide);
  } else {
    const unsigned long long wide = PyLong_AsUnsignedLongLong(item);
    if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    v = narrowed<T>(wide);
  }
  std::memcpy(at, &v, sizeof v);
}

template <typename T>
void writeFloat(PyObject* item, uint8_t* at) {
  const double wide = PyFloat_AsDouble(item);
  if (wide == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  const T v = static_cast<T>(wide);
  std::memcpy(at, &v, sizeof v);
}

using Writer = void (*)(PyObject*, uint8_t*);

// Dates and timestamps are given as their integer ticks.
Writer writerOf(const std::string& format) {
  // The writer chosen must store exactly as many bytes as exportLayout gives as the width of the
  // same format: columnFromList spaces the slots by that width, and a wider writer would run into
  // the next slot, or past the buffer at the last one.
  if (format == "c") return &writeInteger<int8_t>;
  if (format == "C") return &writeInteger<uint8_t>;
  if (format == "s") return &writeInteger<int16_t>;
  if (format == "S") return &writeInteger<uint16_t>;
  if (format == "i" || format == "tdD") return &writeInteger<int32_t>;
  if (format == "I") return &writeInteger<uint32_t>;
  if (format == "L") return &writeInteger<uint64_t>;
  if (format == "f") return &writeFloat<float>;
  if (format == "g") return &writeFloat<double>;
  return &writeInteger<int64_t>;  // "l", "tdm" and the timestamps
}

// The bytes of a str ("U") or bytes ("Z") item, valid while the item lives.
std::pair<const char*, size_t> bytesOf(PyObject* item, bool text) {
  Py_ssize_t size = 0;
  const char* bytes = nullptr;
  if (text) {
    bytes = PyUnicode_AsUTF8AndSize(item, &size);
    if (bytes == nullptr) throw py::error_already_set();
  } else {
    char* raw = nullptr;
    if (PyBytes_AsStringAndSize(item, &raw, &size) != 0) throw py::error_already_set();
    bytes = raw;
  }
  return {bytes, static_cast<size_t>(size)};
}

// Writes the 64-bit offsets into values and the joined bytes into data. Element i spans offset i
// to offset i + 1, so ["ab", None, "c"] gives offsets 0, 2, 2, 3 and data "abc". The None looks
// like an empty string here and is told apart by the validity bitmap.
void fillStrings(ExportColumn& c, const std::vector<py::object>& items) {
  // These pointers borrow from the items, which the caller's vector keeps alive until the copy
  // below. The first pass finds the total size, so data is sized once.
  std::vector<std::pair<const char*, size_t>> parts(items.size(), {nullptr, 0});
  size_t total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].is_none()) continue;
    parts[i] = bytesOf(items[i].ptr(), c.format == "U");
    total += parts[i].second;
  }
  c.values.resize((items.size() + 1) * 8);
  c.data.resize(total);
  int64_t end = 0;
  std::memcpy(c.values.data(), &end, 8);
  for (size_t i = 0; i < items.size(); ++i) {
    // A null has a null pointer and length 0, which must not reach memcpy.
    if (parts[i].second > 0) std::memcpy(c.data.data() + end, parts[i].first, parts[i].second);
    end += static_cast<int64_t>(parts[i].second);
    std::memcpy(c.values.data() + (i + 1) * 8, &end, 8);
  }
}

// A column of `format` from a sequence of Python values, None for a null.
ExportColumn columnFromList(const std::string& format, const std::string& name, py::handle values) {
  const ExportLayout layout = exportLayout(format);
  const size_t n = lengthOf(values.ptr());
  std::vector<py::object> items;
  items.reserve(n);
  // Owned references are collected up front: the later passes must all see the same objects, even
  // if converting one runs Python code that changes the sequence.
  for (size_t i = 0; i < n; ++i) items.push_back(itemOf(values.ptr(), i));

  ExportColumn c;
  c.format = format;
  c.name = name;
  c.length = static_cast<int64_t>(n);
  for (const py::object& item : items) c.null_count += item.is_none() ? 1 : 0;
  if (c.null_count != 0) {
    // Filled for a column with nulls and left empty otherwise. Ten elements take (10 + 7) / 8 = 2
    // bytes, and [7, None, 9] sets bits 0 and 2, giving the byte 5.
    c.validity.assign((n + 7) / 8, 0);
    for (size_t i = 0; i < n; ++i) {
      if (!items[i].is_none()) setBit(c.validity, i);
    }
  }
  switch (layout.kind) {
    case ExportLayout::Bits:
      c.values.assign((n + 7) / 8, 0);
      for (size_t i = 0; i < n; ++i) {
        if (items[i].is_none()) continue;
        // Truth is Python's, so 0, 1 or another object is accepted as well as a bool; an object
        // whose truth test raises passes its error on.
        const int truth = PyObject_IsTrue(items[i].ptr());
        if (truth < 0) throw py::error_already_set();
        if (truth != 0) setBit(c.values, i);
      }
      break;
    case ExportLayout::Fixed: {
      const Writer write = writerOf(format);
      c.values.assign(n * static_cast<size_t>(layout.width), 0);
      for (size_t i = 0; i < n; ++i) {
        if (!items[i].is_none()) write(items[i].ptr(), c.values.data() + i * layout.width);
      }
      break;
    }
    case ExportLayout::Offsets: fillStrings(c, items); break;
  }
  return c;
}

py::object testColumn(const std::string& format, py::handle values, const std::string& name) {
  return arrowColumn(columnFromList(format, name, values));
}

py::object testTable(const std::vector<std::tuple<std::string, std::string, py::object>>& fields) {
  std::vector<ExportColumn> columns;
  columns.reserve(fields.size());
  for (const auto& [name, format, values] : fields) {
    // The tuple has the name first, but columnFromList takes the format first; both are strings,
    // so swapping them would still compile.
    columns.push_back(columnFromList(format, name, values));
  }
  return arrowTable(std::move(columns));
}

}  // namespace

// The export object is constructed from the moved data before py::cast makes the Python object, so
// a column it rejects raises without leaving a half-built one.
py::object arrowColumn(ExportColumn column) { return py::cast(ColumnExport(std::move(column))); }

py::object arrowTable(std::vector<ExportColumn> columns) {
  return py::cast(TableExport(std::move(columns)));
}

void bindArrowExports(py::module_& m) {
  // The release callbacks never reach the interpreter: a consumer may release on any
  // thread, without the interpreter lock.
  py::class_<ColumnExport>(m, "ArrowColumn",
                           "A column owned by trel, read by any Arrow consumer through the "
                           "PyCapsule interface (pa.array, pl.Series, ...). Every export shares "
                           "the one immutable copy of the data.")
      .def("__arrow_c_schema__", &columnSchema, "The column's type, as an \"arrow_schema\" capsule.")
      .def("__arrow_c_array__", &columnCapsules, py::arg("requested_schema") = py::none(),
           "The column as a (\"arrow_schema\", \"arrow_array\") capsule pair. A requested "
           "schema is ignored: the column always comes in its own type.")
      .def("__len__", [](const ColumnExport& self) { return self.column().length; },
           "The number of elements.")
      .def("__repr__", &columnRepr, "The type in words and the length.");

  py::class_<TableExport>(m, "ArrowTable",
                          "A table owned by trel, read by any Arrow consumer through the "
                          "PyCapsule interface (pa.table, pl.DataFrame, DuckDB, ...): a stream "
                          "of one record batch. Every export shares the one immutable copy.")
      .def("__arrow_c_schema__", &tableSchema,
           "The table's schema (a struct of its columns), as an \"arrow_schema\" capsule.")
      .def("__arrow_c_stream__", &tableStream, py::arg("requested_schema") = py::none(),
           "A fresh stream of the table's one record batch, as an \"arrow_array_stream\" "
           "capsule. A requested schema is ignored: the columns come in their own types.")
      .def("__len__", [](const TableExport& self) { return self.rows(); }, "The number of rows.")
      .def_property_readonly("column_names", &columnNames, "The names of the columns, in order.")
      .def("__repr__", &tableRepr, "The number of rows and each column's name and type.");

  m.def("_export_test_column", &testColumn, py::arg("format"), py::arg("values"),
        py::arg("name") = "",
        "For tests: an ArrowColumn of an Arrow format from a list (None for a null; dates "
        "and timestamps as integer ticks).");
  m.def("_export_test_table", &testTable,
        "For tests: an ArrowTable from a list of (name, format, values) columns.");
  m.def("_live_exports", &liveExports,
        "For tests: the exported Arrow structures whose release has not run yet.");
}

}  // namespace trel
