// Checked import of Arrow C data interface columns into buffer views.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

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
  Timestamp,  // int64 ticks of an Arrow timestamp type
};

// One run of values read in place: element j lives at base + j * stride and is
// null when a validity bitmap is present and its bit (validity_offset + j) is clear.
struct Chunk {
  const char* base;
  int64_t length;
  int64_t stride;
  const uint8_t* validity;
  int64_t validity_offset;

  bool valid(int64_t j) const {
    if (validity == nullptr) return true;
    const int64_t bit = validity_offset + j;
    return (validity[bit >> 3] >> (bit & 7)) & 1;
  }
};

struct ColumnChunks {
  ElementKind kind;
  std::vector<Chunk> chunks;
};

// The column a view reads, as one contiguous chunk without nulls.
ColumnChunks chunksOf(const BufferView& view);

// Refuses, with TypeError, a column whose values are not numbers.
void requireNumeric(const ColumnChunks& column);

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

// Everything one call imported from Python, released exactly once when this owner
// goes. It must be destroyed with the interpreter lock held: releasing can reach
// Python objects of the producer.
class ImportedColumns {
 public:
  std::vector<ColumnChunks> columns;
  bool is_table = false;  // a struct-typed export: one column per field

  // Imports `data`: an object with __arrow_c_array__ or __arrow_c_stream__, or a
  // one-dimensional NumPy array. A struct-typed export (a table or record batch)
  // gives one column per field; anything else gives one column.
  // With `dictionary_indices`, a dictionary-encoded column gives its indices (every
  // chunk must share one dictionary); without, it is refused.
  static ImportedColumns fromPython(PyObject* data, bool dictionary_indices = false);
  // A table-like object as above, or a sequence of column objects.
  static ImportedColumns tableFromPython(PyObject* data);

 private:
  void importArrowArray(PyObject* schema_capsule, PyObject* array_capsule);
  void importArrowStream(PyObject* stream_capsule);
  void importNumPy(PyObject* array);
  void addColumnsOf(const ArrowSchema& schema, const ArrowArray& array, bool first_batch);
  void append(ImportedColumns&& other);
  Chunk dictionaryIndicesOf(const ArrowSchema& schema, const ArrowArray& array, ElementKind kind);

  std::vector<ArrowOwner<ArrowSchema>> schemas_;
  std::vector<ArrowOwner<ArrowArray>> arrays_;
  std::vector<ArrowOwner<Py_buffer>> buffers_;
  // Set by fromPython(data, true) only: dictionary columns are read as their indices.
  bool dictionary_indices_ = false;
  const ArrowArray* first_dictionary_ = nullptr;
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
// Boolean and Timestamp chunks are not numeric and yield nothing.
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
    case ElementKind::Timestamp: return;
  }
}

}  // namespace trel
