#include "bridge.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <string>

namespace trel {

std::unique_ptr<Type> importFromArrow(const ArrowSchema* schema) {
  const char* format = schema->format;
  require(format != nullptr, "format != nullptr", "format must not be null");
  switch (format[0]) {
    case 'b': return std::make_unique<Boolean>();
    case 'c': return std::make_unique<Int8>();
    case 'C': return std::make_unique<UInt8>();
    case 's': return std::make_unique<Int16>();
    case 'S': return std::make_unique<UInt16>();
    case 'i': return std::make_unique<Int32>();
    case 'I': return std::make_unique<UInt32>();
    case 'l': return std::make_unique<Int64>();
    case 'L': return std::make_unique<UInt64>();
    case 'e': return std::make_unique<Half>();
    case 'f': return std::make_unique<Float>();
    case 'g': return std::make_unique<Double>();
    default: return nullptr;
  }
}

std::unique_ptr<BufferView> bufferFromArrow(Address array_address, Address schema_address) {
  const auto* arrowArray = reinterpret_cast<const ArrowArray*>(array_address);
  const auto* arrowSchema = reinterpret_cast<const ArrowSchema*>(schema_address);
  require(arrowSchema->release != nullptr, "arrowSchema->release != nullptr",
          "arrowSchema was released.");
  require(arrowArray->release != nullptr, "arrowArray->release != nullptr",
          "arrowArray was released.");
  require(arrowArray->offset == 0, "arrowArray->offset == 0",
          "Offsets are not supported during arrow conversion yet.");
  require(arrowArray->length > 0, "arrowArray->length > 0",
          "Array length needs to be non-negative.");
  require(arrowSchema->format != nullptr, "format != nullptr", "format must not be null");
  const std::unique_ptr<Type> type = importFromArrow(arrowSchema);
  require(type != nullptr, "type != nullptr",
          "format is not one of the twelve supported primitive types");
  require(arrowArray->null_count == 0, "arrowArray->null_count == 0",
          "trel kernels cannot handle nulls yet.");
  require(arrowArray->n_buffers == 2, "arrowArray->n_buffers == 2",
          "Primitive types expect two buffers as input.");
  return BufferView::bufferViewFromType(type.get(), arrowArray->buffers[1], arrowArray->length);
}

std::unique_ptr<BufferView> numericBufferFromArrow(Address array_address, Address schema_address) {
  std::unique_ptr<BufferView> view = bufferFromArrow(array_address, schema_address);
  require(view != nullptr, "view != nullptr",
          "boolean columns are not supported: cast them to a numeric type first");
  return view;
}

}  // namespace trel

// ---- Columns handed over as Python objects ----

namespace trel {

namespace py = pybind11;

void ArrowReleaser::operator()(ArrowSchema* s) const {
  if (s->release != nullptr) s->release(s);
  delete s;
}
void ArrowReleaser::operator()(ArrowArray* a) const {
  if (a->release != nullptr) a->release(a);
  delete a;
}
void ArrowReleaser::operator()(ArrowArrayStream* s) const {
  if (s->release != nullptr) s->release(s);
  delete s;
}
void ArrowReleaser::operator()(Py_buffer* b) const {
  PyBuffer_Release(b);
  delete b;
}

namespace {

int64_t widthOf(ElementKind kind) {
  switch (kind) {
    case ElementKind::Int8: case ElementKind::UInt8: return 1;
    case ElementKind::Int16: case ElementKind::UInt16: case ElementKind::Half: return 2;
    case ElementKind::Int32: case ElementKind::UInt32: case ElementKind::Float: return 4;
    case ElementKind::Int64: case ElementKind::UInt64: case ElementKind::Double:
    case ElementKind::Timestamp: return 8;
    case ElementKind::Boolean: return 0;
  }
  return 0;
}

// A format string for a message: printable ASCII as it is, any other byte as \xNN
// (the message becomes a Python str, which must be valid UTF-8), at most 64 bytes.
std::string printable(const char* text) {
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr size_t kLongest = 64;
  std::string out;
  size_t i = 0;
  for (; text[i] != '\0' && i < kLongest; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (text[i] != '\0') out += "...";
  return out;
}

// The element kind of an Arrow format string; struct formats are handled by the caller.
ElementKind kindOfFormat(const char* format) {
  if (format == nullptr) throw py::value_error("malformed Arrow schema: format is null");
  if (format[0] != '\0' && format[1] == '\0') {
    switch (format[0]) {
      case 'c': return ElementKind::Int8;
      case 'C': return ElementKind::UInt8;
      case 's': return ElementKind::Int16;
      case 'S': return ElementKind::UInt16;
      case 'i': return ElementKind::Int32;
      case 'I': return ElementKind::UInt32;
      case 'l': return ElementKind::Int64;
      case 'L': return ElementKind::UInt64;
      case 'e': return ElementKind::Half;
      case 'f': return ElementKind::Float;
      case 'g': return ElementKind::Double;
      case 'b': return ElementKind::Boolean;
      default: break;
    }
  }
  if (std::strncmp(format, "ts", 2) == 0 && format[2] != '\0' && format[3] == ':') {
    return ElementKind::Timestamp;
  }
  throw py::type_error("unsupported Arrow column type (format \"" + printable(format) +
                       "\"): expected a numeric column");
}

bool isStruct(const ArrowSchema& schema) {
  return schema.format != nullptr && std::strcmp(schema.format, "+s") == 0;
}

// Moves the structure out of its capsule: the capsule's own destructor then finds
// it released and frees only the memory, so we release it exactly once.
template <typename S>
ArrowOwner<S> takeFromCapsule(PyObject* capsule, const char* name) {
  if (!PyCapsule_IsValid(capsule, name)) {
    throw py::type_error(std::string("expected a PyCapsule named \"") + name + "\"");
  }
  auto* source = static_cast<S*>(PyCapsule_GetPointer(capsule, name));
  if (source->release == nullptr) {
    throw py::value_error(std::string("the \"") + name + "\" capsule was already consumed");
  }
  ArrowOwner<S> owned(new S(*source));
  source->release = nullptr;
  return owned;
}

Chunk chunkOf(const ArrowSchema& schema, const ArrowArray& array, ElementKind kind,
              int64_t extra_offset) {
  if (schema.dictionary != nullptr) {
    throw py::type_error("dictionary-encoded columns are not supported: decode them first");
  }
  if (array.length < 0 || array.offset < 0 || array.n_buffers != 2) {
    throw py::value_error("malformed Arrow array: a primitive column needs a non-negative "
                          "length and offset and two buffers");
  }
  const int64_t offset = array.offset + extra_offset;
  const uint8_t* validity =
      array.null_count != 0 ? static_cast<const uint8_t*>(array.buffers[0]) : nullptr;
  const auto* values = static_cast<const char*>(array.buffers[1]);
  if (values == nullptr && array.length > 0) {
    throw py::value_error("malformed Arrow array: the value buffer is missing");
  }
  const int64_t width = widthOf(kind);
  return Chunk{values == nullptr ? nullptr : values + offset * width, array.length, width,
               validity, offset};
}

std::string typeName(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

// One dictionary when both chunks read the same dictionary buffers.
bool sameDictionary(const ArrowArray& a, const ArrowArray& b) {
  if (&a == &b) return true;
  if (a.length != b.length || a.offset != b.offset || a.n_buffers != b.n_buffers) return false;
  for (int64_t i = 0; i < a.n_buffers; ++i) {
    if (a.buffers[i] != b.buffers[i]) return false;
  }
  return true;
}

template <typename Element>
bool chunkIf(const BufferView& view, ElementKind kind, ColumnChunks& out) {
  if (dynamic_cast<const TypedBufferView<Element>*>(&view) == nullptr) return false;
  out = ColumnChunks{kind, {Chunk{static_cast<const char*>(view.data()), view.length(),
                                  static_cast<int64_t>(sizeof(Element)), nullptr, 0}}};
  return true;
}

}  // namespace

ColumnChunks chunksOf(const BufferView& view) {
  ColumnChunks out{ElementKind::Boolean, {}};
  chunkIf<int8_t>(view, ElementKind::Int8, out) || chunkIf<uint8_t>(view, ElementKind::UInt8, out) ||
      chunkIf<int16_t>(view, ElementKind::Int16, out) ||
      chunkIf<uint16_t>(view, ElementKind::UInt16, out) ||
      chunkIf<int32_t>(view, ElementKind::Int32, out) ||
      chunkIf<uint32_t>(view, ElementKind::UInt32, out) ||
      chunkIf<int64_t>(view, ElementKind::Int64, out) ||
      chunkIf<uint64_t>(view, ElementKind::UInt64, out) ||
      chunkIf<HalfBits>(view, ElementKind::Half, out) || chunkIf<float>(view, ElementKind::Float, out) ||
      chunkIf<double>(view, ElementKind::Double, out);
  return out;
}

void requireNumeric(const ColumnChunks& column) {
  if (column.kind == ElementKind::Boolean || column.kind == ElementKind::Timestamp) {
    throw py::type_error(column.kind == ElementKind::Boolean
                             ? "boolean columns are not numeric: cast them to a number type first"
                             : "timestamp columns are not numeric: cast them to int64 first");
  }
}

void ImportedColumns::addColumnsOf(const ArrowSchema& schema, const ArrowArray& array,
                                   bool first_batch) {
  if (!isStruct(schema)) {
    const ElementKind kind = kindOfFormat(schema.format);
    if (first_batch) columns.push_back(ColumnChunks{kind, {}});
    if (dictionary_indices_ && schema.dictionary != nullptr) {
      columns.back().chunks.push_back(dictionaryIndicesOf(schema, array, kind));
      return;
    }
    columns.back().chunks.push_back(chunkOf(schema, array, kind, 0));
    return;
  }
  is_table = true;
  if (array.n_children != schema.n_children || array.offset < 0) {
    throw py::value_error("malformed Arrow struct array: children do not match the schema");
  }
  if (array.null_count != 0 && array.n_buffers > 0 && array.buffers[0] != nullptr) {
    throw py::value_error("tables with null rows are not supported");
  }
  const size_t first = first_batch ? columns.size() : columns.size() - schema.n_children;
  for (int64_t i = 0; i < schema.n_children; ++i) {
    const ArrowSchema& field = *schema.children[i];
    const ArrowArray& child = *array.children[i];
    if (isStruct(field)) throw py::type_error("nested struct columns are not supported");
    const ElementKind kind = kindOfFormat(field.format);
    if (first_batch) columns.push_back(ColumnChunks{kind, {}});
    Chunk chunk = chunkOf(field, child, kind, array.offset);
    if (child.length - array.offset < array.length) {
      throw py::value_error("malformed Arrow struct array: a child is shorter than the struct");
    }
    chunk.length = array.length;
    columns[first + i].chunks.push_back(chunk);
  }
}

Chunk ImportedColumns::dictionaryIndicesOf(const ArrowSchema& schema, const ArrowArray& array,
                                           ElementKind kind) {
  // Equal indices mean equal values only under one dictionary.
  const ArrowArray* dictionary = array.dictionary;
  if (dictionary == nullptr) {
    throw py::value_error("malformed Arrow array: a dictionary-encoded column without its dictionary");
  }
  if (first_dictionary_ == nullptr) {
    first_dictionary_ = dictionary;
  } else if (!sameDictionary(*first_dictionary_, *dictionary)) {
    throw py::value_error("the chunks of a dictionary-encoded column have different "
                          "dictionaries: unify them first");
  }
  ArrowSchema indices = schema;
  indices.dictionary = nullptr;
  return chunkOf(indices, array, kind, 0);
}

void ImportedColumns::importArrowArray(PyObject* schema_capsule, PyObject* array_capsule) {
  schemas_.push_back(takeFromCapsule<ArrowSchema>(schema_capsule, "arrow_schema"));
  arrays_.push_back(takeFromCapsule<ArrowArray>(array_capsule, "arrow_array"));
  addColumnsOf(*schemas_.back(), *arrays_.back(), true);
}

void ImportedColumns::importArrowStream(PyObject* stream_capsule) {
  ArrowOwner<ArrowArrayStream> stream =
      takeFromCapsule<ArrowArrayStream>(stream_capsule, "arrow_array_stream");
  const auto fail = [&](int code) {
    const char* text = stream->get_last_error(stream.get());
    throw std::runtime_error(std::string("Arrow stream failed: ") +
                             (text != nullptr ? text : std::strerror(code)));
  };
  ArrowOwner<ArrowSchema> schema(new ArrowSchema{});
  if (int code = stream->get_schema(stream.get(), schema.get())) fail(code);
  const ArrowSchema& s = *schemas_.emplace_back(std::move(schema));
  // The columns exist before the first batch, so an empty stream gives empty columns.
  if (isStruct(s)) {
    is_table = true;
    for (int64_t i = 0; i < s.n_children; ++i) {
      if (isStruct(*s.children[i])) throw py::type_error("nested struct columns are not supported");
      columns.push_back(ColumnChunks{kindOfFormat(s.children[i]->format), {}});
    }
  } else {
    columns.push_back(ColumnChunks{kindOfFormat(s.format), {}});
  }
  for (;;) {
    ArrowOwner<ArrowArray> batch(new ArrowArray{});
    if (int code = stream->get_next(stream.get(), batch.get())) fail(code);
    if (batch->release == nullptr) break;
    addColumnsOf(s, *arrays_.emplace_back(std::move(batch)), false);
  }
}

void ImportedColumns::importNumPy(PyObject* array) {
  ArrowOwner<Py_buffer> view(new Py_buffer{});
  if (PyObject_GetBuffer(array, view.get(), PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
    view.release();  // nothing was filled in, so nothing to release
    throw py::error_already_set();
  }
  Py_buffer& b = *buffers_.emplace_back(std::move(view));
  if (b.ndim != 1) {
    throw py::value_error("expected a one-dimensional array, got " + std::to_string(b.ndim) +
                          " dimensions");
  }
  const char* f = b.format != nullptr ? b.format : "B";
  if (*f == '@' || *f == '=' || *f == '<') ++f;
  if (*f == '>' || *f == '!') throw py::type_error("big-endian arrays are not supported");
  ElementKind kind;
  const bool is_signed = std::strchr("bhilqn", *f) != nullptr && *f != '\0';
  const bool is_unsigned = std::strchr("BHILQN", *f) != nullptr && *f != '\0';
  if (f[0] != '\0' && f[1] == '\0' && (is_signed || is_unsigned)) {
    static constexpr ElementKind signed_kinds[] = {ElementKind::Int8, ElementKind::Int16,
                                                   ElementKind::Int32, ElementKind::Int64};
    static constexpr ElementKind unsigned_kinds[] = {ElementKind::UInt8, ElementKind::UInt16,
                                                     ElementKind::UInt32, ElementKind::UInt64};
    const int slot = b.itemsize == 1 ? 0 : b.itemsize == 2 ? 1 : b.itemsize == 4 ? 2 : 3;
    kind = is_signed ? signed_kinds[slot] : unsigned_kinds[slot];
  } else if (std::strcmp(f, "e") == 0) {
    kind = ElementKind::Half;
  } else if (std::strcmp(f, "f") == 0) {
    kind = ElementKind::Float;
  } else if (std::strcmp(f, "d") == 0) {
    kind = ElementKind::Double;
  } else {
    throw py::type_error("unsupported array element type \"" +
                         printable(b.format != nullptr ? b.format : f) + "\": expected a numeric type");
  }
  if (b.itemsize != widthOf(kind)) throw py::type_error("unsupported array element width");
  const int64_t stride = b.strides != nullptr ? b.strides[0] : b.itemsize;
  columns.push_back(ColumnChunks{kind, {Chunk{static_cast<const char*>(b.buf), b.shape[0],
                                              stride, nullptr, 0}}});
}

namespace {

template <typename Element>
void appendIntegers(const Chunk& c, const char* what, std::vector<uint64_t>& out) {
  for (int64_t j = 0; j < c.length; ++j) {
    if (!c.valid(j)) throw py::value_error(std::string(what) + " must not hold nulls");
    Element e;
    std::memcpy(&e, c.base + j * c.stride, sizeof e);
    if constexpr (std::is_signed_v<Element>) {
      if (e < 0) throw py::value_error(std::string(what) + " must not be negative");
    }
    out.push_back(static_cast<uint64_t>(e));
  }
}

void appendIntegers(ElementKind kind, const Chunk& c, const char* what, std::vector<uint64_t>& out) {
  switch (kind) {
    case ElementKind::Int8: return appendIntegers<int8_t>(c, what, out);
    case ElementKind::UInt8: return appendIntegers<uint8_t>(c, what, out);
    case ElementKind::Int16: return appendIntegers<int16_t>(c, what, out);
    case ElementKind::UInt16: return appendIntegers<uint16_t>(c, what, out);
    case ElementKind::Int32: return appendIntegers<int32_t>(c, what, out);
    case ElementKind::UInt32: return appendIntegers<uint32_t>(c, what, out);
    case ElementKind::Int64: case ElementKind::Timestamp: return appendIntegers<int64_t>(c, what, out);
    case ElementKind::UInt64: return appendIntegers<uint64_t>(c, what, out);
    default:
      throw py::type_error(std::string(what) + " must be an integer column");
  }
}

}  // namespace

UInt64Column::UInt64Column(const ColumnChunks& column, const char* what) {
  const bool eight_bytes = column.kind == ElementKind::UInt64 || column.kind == ElementKind::Int64 ||
                           column.kind == ElementKind::Timestamp;
  if (eight_bytes && column.chunks.size() == 1 && column.chunks[0].stride == 8 &&
      column.chunks[0].validity == nullptr) {
    const Chunk& c = column.chunks[0];
    in_place_ = reinterpret_cast<const uint64_t*>(c.base);
    size_ = static_cast<size_t>(c.length);
    if (column.kind != ElementKind::UInt64) {
      // Signed ticks are read as unsigned, which keeps their order only when none is negative.
      for (size_t i = 0; i < size_; ++i) {
        if (static_cast<int64_t>(in_place_[i]) < 0) {
          throw py::value_error(std::string(what) + " must not be negative");
        }
      }
    }
    return;
  }
  int64_t total = 0;
  for (const Chunk& c : column.chunks) total += c.length;
  copy_.reserve(static_cast<size_t>(total));
  for (const Chunk& c : column.chunks) appendIntegers(column.kind, c, what, copy_);
  size_ = copy_.size();
}

ImportedColumns ImportedColumns::fromPython(PyObject* data, bool dictionary_indices) {
  ImportedColumns imported;
  imported.dictionary_indices_ = dictionary_indices;
  py::handle obj(data);
  if (py::hasattr(obj, "__arrow_c_array__")) {
    py::object pair = obj.attr("__arrow_c_array__")();
    if (!py::isinstance<py::tuple>(pair) || py::len(pair) != 2) {
      throw py::type_error("__arrow_c_array__ must return a (schema, array) tuple of capsules");
    }
    imported.importArrowArray(pair[py::int_(0)].ptr(), pair[py::int_(1)].ptr());
  } else if (py::hasattr(obj, "__arrow_c_stream__")) {
    py::object capsule = obj.attr("__arrow_c_stream__")();
    imported.importArrowStream(capsule.ptr());
  } else if (py::isinstance<py::array>(obj)) {
    imported.importNumPy(data);
  } else {
    throw py::type_error("expected an Arrow array or stream (an object with __arrow_c_array__ "
                         "or __arrow_c_stream__) or a one-dimensional NumPy array, got " +
                         typeName(data));
  }
  return imported;
}

void ImportedColumns::append(ImportedColumns&& other) {
  for (auto& c : other.columns) columns.push_back(std::move(c));
  for (auto& s : other.schemas_) schemas_.push_back(std::move(s));
  for (auto& a : other.arrays_) arrays_.push_back(std::move(a));
  for (auto& b : other.buffers_) buffers_.push_back(std::move(b));
}

ImportedColumns ImportedColumns::tableFromPython(PyObject* data) {
  py::handle obj(data);
  const bool exportable = py::hasattr(obj, "__arrow_c_array__") ||
                          py::hasattr(obj, "__arrow_c_stream__") ||
                          py::isinstance<py::array>(obj);
  if (exportable || !PySequence_Check(data) || PyUnicode_Check(data) || PyBytes_Check(data)) {
    return fromPython(data);
  }
  ImportedColumns imported;
  // A py::object, not a handle: a sequence's item may be made afresh for each access
  // and live only as long as the reference taken here.
  for (py::object item : py::reinterpret_borrow<py::sequence>(obj)) {
    ImportedColumns one = fromPython(item.ptr());
    if (one.is_table) {
      throw py::type_error("each item of a column sequence must be a single column");
    }
    imported.append(std::move(one));
  }
  return imported;
}

}  // namespace trel
