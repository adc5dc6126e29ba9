// Python objects turned into columns and bytes: Arrow PyCapsules, streams, NumPy
// arrays, sequences of columns and bytes-like objects, with every object-protocol
// call checked. The one room besides the bindings that speaks to the interpreter.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blob_column.h"
#include "bridge.h"
#include "column.h"

namespace trel {

struct BufferReleaser {
  void operator()(Py_buffer* b) const;
};
using BufferOwner = std::unique_ptr<Py_buffer, BufferReleaser>;

struct Export;  // how a Python object hands its data over

// True for a sequence of column objects: a sequence that is no column itself (no
// Arrow export, no NumPy array, no str or bytes). A failing attribute lookup
// other than a missing attribute propagates.
bool isColumnSequence(PyObject* data);
// A sequence's length, asked once per call and checked (a failing __len__ propagates),
// and its item i as an owned reference (an item may be made afresh on each access).
size_t lengthOf(PyObject* sequence);
pybind11::object itemOf(PyObject* sequence, size_t i);

// Everything one call imported from Python, released exactly once when this owner
// goes. It must be destroyed with the interpreter lock held: releasing can reach
// Python objects of the producer.
class ImportedColumns {
 public:
  std::vector<ColumnChunks> columns;
  bool is_table = false;  // a struct-typed export: one column per field

  // Imports `data` whole: an object with __arrow_c_array__ or __arrow_c_stream__
  // (every batch of a stream is kept), or a one-dimensional NumPy array (a masked
  // array's masked entries are nulls). A struct-typed export (a table or record
  // batch) gives one column per field; anything else gives one column.
  static ImportedColumns fromPython(PyObject* data);
  // As fromPython, refusing a table (one of more than one column, when
  // `one_column_table`, where a table of one column is that column) with TypeError.
  static ImportedColumns columnFromPython(PyObject* data, const std::string& message,
                                          bool one_column_table = false);

 private:
  friend class ColumnSource;
  static ImportedColumns fromExport(PyObject* data, const Export& found);
  void importArrowArray(PyObject* schema_capsule, PyObject* array_capsule);
  void importArrowStream(BatchReader reader);
  void importNumPy(PyObject* array);
  // NumPy text ('U', 'S', or 'O' of str or bytes) as a large string or binary column.
  void importNumPyText(PyObject* array, char dtype_kind, const std::string& dtype);
  void append(ImportedColumns&& other);

  std::vector<ArrowOwner<ArrowSchema>> schemas_;
  std::vector<ArrowOwner<ArrowArray>> arrays_;
  std::vector<BufferOwner> buffers_;
  std::vector<std::vector<uint8_t>> validity_;  // bitmaps made from masks and NaT
  std::vector<pybind11::object> owners_;        // arrays read without a buffer request
  // NumPy text has no Arrow form to read in place: it is copied once, as the offsets
  // and bytes of a large string (or binary) column, and kept here for the call.
  std::vector<std::vector<int64_t>> text_offsets_;
  std::vector<std::vector<char>> text_bytes_;
};

// What an update reads: a stream batch by batch, anything else whole. The same
// lock rule as ImportedColumns holds for destruction and next().
class ColumnSource {
 public:
  // One column or a table, as ImportedColumns::fromPython takes them, except that
  // a stream is not read here but by next().
  static ColumnSource fromPython(PyObject* data);
  // As fromPython, or else a sequence of column objects, each imported whole; a
  // sequence whose length is not `expected` is refused before any item is read.
  static ColumnSource tableFromPython(PyObject* data, size_t expected);

  bool streaming() const { return reader_.has_value(); }
  bool is_table() const { return streaming() ? reader_->is_table() : whole_.is_table; }
  // Kinds, types and names at once; the chunks are those of the batch next() gave.
  const std::vector<ColumnChunks>& columns() const {
    return streaming() ? reader_->columns() : whole_.columns;
  }
  // The next batch of a stream; for any other input, true once (all of it).
  bool next();

 private:
  ImportedColumns whole_;
  std::optional<BatchReader> reader_;
  bool served_ = false;
};

// A caller's bytes-like object, read in place for the call and released on every path.
class BorrowedBytes {
 public:
  explicit BorrowedBytes(pybind11::handle data);
  ~BorrowedBytes();
  BorrowedBytes(const BorrowedBytes&) = delete;
  BorrowedBytes& operator=(const BorrowedBytes&) = delete;

  const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// A column of blobs from Python, read in place and held for the call: a binary Arrow
// column (array, chunked array, stream, or table of that one column), or a sequence or NumPy object array of
// bytes-like objects and None. Nulls and None are skipped; anything else is TypeError.
// The same lock rule as ImportedColumns holds for destruction.
class BorrowedBlobs {
 public:
  explicit BorrowedBlobs(pybind11::handle data);
  const std::vector<BlobRef>& blobs() const { return blobs_; }
  // The rows of the column, nulls and None included.
  int64_t rows() const { return rows_; }

 private:
  int64_t rows_ = 0;
  std::optional<ImportedColumns> imported_;
  std::vector<std::unique_ptr<BorrowedBytes>> items_;
  std::vector<BlobRef> blobs_;
};

// A bytes object of `size` bytes that write(out) fills: the bytes are written once,
// into their final object.
template <typename Write>
pybind11::bytes newBytes(size_t size, Write&& write) {
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (raw == nullptr) throw pybind11::error_already_set();
  pybind11::bytes out = pybind11::reinterpret_steal<pybind11::bytes>(raw);
  write(reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(raw)));
  return out;
}

}  // namespace trel
