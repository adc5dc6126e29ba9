// Checked import of Arrow C data interface columns into buffer views.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "type.h"

extern "C" {
// The Arrow C data interface ABI, as published by the Arrow project.
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};
#endif
}

namespace trel {

// Addresses travel as unsigned integers of the address width.
using Address = uintptr_t;

// Type for the first character of the schema's format; null when no type matches.
std::unique_ptr<Type> importFromArrow(const ArrowSchema* schema);

// Checks the pair in a fixed order and returns a view over the value buffer, or
// null for a Boolean column. Neither structure is released or retained.
std::unique_ptr<BufferView> bufferFromArrow(Address array_address, Address schema_address);

// bufferFromArrow for the digests, which need a value for every element: a
// column without a view (Boolean) is refused as a failed precondition.
std::unique_ptr<BufferView> numericBufferFromArrow(Address array_address, Address schema_address);


// ---- Columns handed over as Python objects ----

enum class ElementKind : uint8_t {
  Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Half, Float, Double,
  Boolean,    // bit-packed: no value reader
  Timestamp,  // int64 ticks of an Arrow timestamp type or a NumPy datetime64 array
  Other,      // a type no reader takes: the column has a type name but no chunks
};

// One run of values read in place: element j lives at base + j * stride and is
// null when a validity bitmap is present and its bit (validity_offset + j) is clear.
struct Chunk {
  const char* base;
  int64_t length;
  int64_t stride;
  const uint8_t* validity;
  int64_t validity_offset;
  // The dictionary of a dictionary-encoded chunk, whose values are its indices.
  const ArrowArray* dictionary = nullptr;

  bool valid(int64_t j) const {
    if (validity == nullptr) return true;
    const int64_t bit = validity_offset + j;
    return (validity[bit >> 3] >> (bit & 7)) & 1;
  }
};

struct ColumnChunks {
  ElementKind kind;
  std::vector<Chunk> chunks;
  std::string type;    // the type in words, such as "decimal128(10, 2)"
  std::string format;  // the producer's format code, printable
  std::string name;    // the field name the producer gave, or empty
  // For a dictionary-encoded column (kind Other): the kind of its indices, which the
  // chunks hold; Other for every other column.
  ElementKind indices = ElementKind::Other;
};

// A dictionary-encoded column read as its indices; any other column as it is. Equal
// indices stand for equal values only under one dictionary: chunks with different
// dictionaries are refused (ValueError).
ColumnChunks dictionaryIndices(const ColumnChunks& column);

// The column a view reads, as one contiguous chunk without nulls.
ColumnChunks chunksOf(const BufferView& view);

// Refuses, with TypeError, a column whose values are not numbers. `where` names
// the column at the start of the message ("column 1 (\"price\")"), or is empty.
void requireNumeric(const ColumnChunks& column, const std::string& where);

// "column <index>", with the producer's name in quotes when it gave one.
std::string columnLabel(size_t index, const ColumnChunks& column);

// The values of an integer or timestamp column as unsigned 64-bit integers.
// Refuses other kinds (TypeError) and nulls or negative values (ValueError);
// `what` names the column in the messages.
class UInt64Column {
 public:
  UInt64Column(const ColumnChunks& column, const char* what);
  // One contiguous, null-free 8-byte chunk is read in place; anything else is copied once.
  const uint64_t* data() const { return in_place_ != nullptr ? in_place_ : copy_.data(); }
  size_t size() const { return size_; }
  // True when the values are read in place: the import must outlive this object.
  bool borrowed() const { return in_place_ != nullptr; }

 private:
  const uint64_t* in_place_ = nullptr;
  std::vector<uint64_t> copy_;
  size_t size_ = 0;
};

struct ArrowReleaser {
  void operator()(ArrowSchema* s) const;
  void operator()(ArrowArray* a) const;
  void operator()(ArrowArrayStream* s) const;
  void operator()(Py_buffer* b) const;
};
template <typename T>
using ArrowOwner = std::unique_ptr<T, ArrowReleaser>;

struct Export;  // how a Python object hands its data over

// True for a sequence of column objects: a sequence that is no column itself (no
// Arrow export, no NumPy array, no str or bytes). A failing attribute lookup
// other than a missing attribute propagates.
bool isColumnSequence(PyObject* data);
// A sequence's length, asked once per call and checked (a failing __len__ propagates),
// and its item i as an owned reference (an item may be made afresh on each access).
size_t lengthOf(PyObject* sequence);
pybind11::object itemOf(PyObject* sequence, size_t i);

// The columns of a stream, read one batch at a time: a move-only owner of the
// stream, its schema and the current batch. It must be destroyed with the
// interpreter lock held, and next() called with it held: releasing and reading
// can reach Python objects of the producer.
class BatchReader {
 public:
  // Reads the schema: the columns' kinds, types and names are known before the first batch.
  explicit BatchReader(ArrowOwner<ArrowArrayStream> stream);
  BatchReader(BatchReader&&) noexcept = default;
  BatchReader& operator=(BatchReader&&) noexcept = default;

  // After next() returned true, the chunks read the current batch; before, they are empty.
  const std::vector<ColumnChunks>& columns() const { return columns_; }
  bool is_table() const { return is_table_; }
  // Releases the current batch, then imports the next; false at the end of the stream.
  bool next();
  // Hands the current batch over: the chunks stay valid as long as the caller keeps it.
  ArrowOwner<ArrowArray> takeBatch() { return std::move(batch_); }

 private:
  [[noreturn]] void fail(int code);

  ArrowOwner<ArrowArrayStream> stream_;
  ArrowOwner<ArrowSchema> schema_;
  ArrowOwner<ArrowArray> batch_;
  std::vector<ColumnChunks> columns_;
  bool is_table_ = false;
};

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

 private:
  friend class ColumnSource;
  static ImportedColumns fromExport(PyObject* data, const Export& found);
  void importArrowArray(PyObject* schema_capsule, PyObject* array_capsule);
  void importArrowStream(BatchReader reader);
  void importNumPy(PyObject* array);
  void append(ImportedColumns&& other);

  std::vector<ArrowOwner<ArrowSchema>> schemas_;
  std::vector<ArrowOwner<ArrowArray>> arrays_;
  std::vector<ArrowOwner<Py_buffer>> buffers_;
  std::vector<std::vector<uint8_t>> validity_;  // bitmaps made from masks and NaT
  std::vector<pybind11::object> owners_;        // arrays read without a buffer request
};

// What a digest's update reads: a stream batch by batch, anything else whole.
// The same lock rule as ImportedColumns holds for destruction and next().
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

// The double of element j, read with the conversion of its view class.
template <typename Element>
inline double readDouble(const char* p) {
  Element e;
  std::memcpy(&e, p, sizeof e);
  return ToDouble<Element>::convert(e);
}

template <typename Element, typename F>
void forEachTyped(const Chunk& c, F& f) {
  if (c.validity == nullptr && c.stride == static_cast<int64_t>(sizeof(Element))) {
    const char* p = c.base;
    for (int64_t j = 0; j < c.length; ++j, p += sizeof(Element)) f(readDouble<Element>(p));
    return;
  }
  for (int64_t j = 0; j < c.length; ++j) {
    if (c.valid(j)) f(readDouble<Element>(c.base + j * c.stride));
  }
}

// Calls f(x) for every non-null element of the chunk, in order, as a double.
// Boolean, Timestamp and Other chunks are not numeric and yield nothing.
template <typename F>
void forEachDouble(ElementKind kind, const Chunk& c, F&& f) {
  switch (kind) {
    case ElementKind::Int8: return forEachTyped<int8_t>(c, f);
    case ElementKind::UInt8: return forEachTyped<uint8_t>(c, f);
    case ElementKind::Int16: return forEachTyped<int16_t>(c, f);
    case ElementKind::UInt16: return forEachTyped<uint16_t>(c, f);
    case ElementKind::Int32: return forEachTyped<int32_t>(c, f);
    case ElementKind::UInt32: return forEachTyped<uint32_t>(c, f);
    case ElementKind::Int64: return forEachTyped<int64_t>(c, f);
    case ElementKind::UInt64: return forEachTyped<uint64_t>(c, f);
    case ElementKind::Half: return forEachTyped<HalfBits>(c, f);
    case ElementKind::Float: return forEachTyped<float>(c, f);
    case ElementKind::Double: return forEachTyped<double>(c, f);
    case ElementKind::Boolean:
    case ElementKind::Timestamp:
    case ElementKind::Other: return;
  }
}

// Copies n contiguous doubles to out; true if one of them is NaN. Two at a time where
// the compiler alone would not vectorise the test (SSE2 is in every x86-64).
inline bool copyDoublesFindingNaN(const char* p, int64_t n, double* out) {
  int64_t j = 0;
  bool nan = false;
#if defined(__SSE2__)
  __m128d a = _mm_setzero_pd(), b = _mm_setzero_pd();
  for (; j + 4 <= n; j += 4) {
    const __m128d x = _mm_loadu_pd(reinterpret_cast<const double*>(p) + j);
    const __m128d y = _mm_loadu_pd(reinterpret_cast<const double*>(p) + j + 2);
    _mm_storeu_pd(out + j, x);
    _mm_storeu_pd(out + j + 2, y);
    a = _mm_or_pd(a, _mm_cmpunord_pd(x, x));
    b = _mm_or_pd(b, _mm_cmpunord_pd(y, y));
  }
  nan = _mm_movemask_pd(_mm_or_pd(a, b)) != 0;
#endif
  for (; j < n; ++j) {
    const double x = readDouble<double>(p + j * static_cast<int64_t>(sizeof(double)));
    out[j] = x;
    nan |= x != x;
  }
  return nan;
}

template <typename Element>
int64_t copyTyped(const Chunk& c, int64_t begin, int64_t n, double* out) {
  if (c.validity != nullptr) {
    int64_t kept = 0;
    for (int64_t j = begin; j < begin + n; ++j) {
      if (!c.valid(j)) continue;
      const double x = readDouble<Element>(c.base + j * c.stride);
      out[kept] = x;
      kept += x == x;
    }
    return kept;
  }
  // Copy first and compact only if a NaN came: a run without one is a plain copy.
  const char* p = c.base + begin * c.stride;
  bool nan = false;
  if (std::is_same_v<Element, double> && c.stride == static_cast<int64_t>(sizeof(double))) {
    nan = copyDoublesFindingNaN(p, n, out);
  } else if (c.stride == static_cast<int64_t>(sizeof(Element))) {
    for (int64_t j = 0; j < n; ++j) {
      const double x = readDouble<Element>(p + j * static_cast<int64_t>(sizeof(Element)));
      out[j] = x;
      nan |= x != x;
    }
  } else {
    for (int64_t j = 0; j < n; ++j) {
      const double x = readDouble<Element>(p + j * c.stride);
      out[j] = x;
      nan |= x != x;
    }
  }
  if (!nan) return n;
  int64_t kept = 0;
  for (int64_t j = 0; j < n; ++j) {
    const double x = out[j];
    out[kept] = x;
    kept += x == x;
  }
  return kept;
}

// Writes the elements [begin, begin + n) of the chunk that are neither null nor NaN,
// in order, as forEachDouble reads them, to out (room for n); returns how many.
// Boolean, Timestamp and Other chunks give none.
inline int64_t copyNumbers(ElementKind kind, const Chunk& c, int64_t begin, int64_t n,
                           double* out) {
  switch (kind) {
    case ElementKind::Int8: return copyTyped<int8_t>(c, begin, n, out);
    case ElementKind::UInt8: return copyTyped<uint8_t>(c, begin, n, out);
    case ElementKind::Int16: return copyTyped<int16_t>(c, begin, n, out);
    case ElementKind::UInt16: return copyTyped<uint16_t>(c, begin, n, out);
    case ElementKind::Int32: return copyTyped<int32_t>(c, begin, n, out);
    case ElementKind::UInt32: return copyTyped<uint32_t>(c, begin, n, out);
    case ElementKind::Int64: return copyTyped<int64_t>(c, begin, n, out);
    case ElementKind::UInt64: return copyTyped<uint64_t>(c, begin, n, out);
    case ElementKind::Half: return copyTyped<HalfBits>(c, begin, n, out);
    case ElementKind::Float: return copyTyped<float>(c, begin, n, out);
    case ElementKind::Double: return copyTyped<double>(c, begin, n, out);
    case ElementKind::Boolean:
    case ElementKind::Timestamp:
    case ElementKind::Other: return 0;
  }
  return 0;
}

}  // namespace trel
