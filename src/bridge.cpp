#include "bridge.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <limits>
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
    case ElementKind::Boolean: case ElementKind::Other: return 0;
  }
  return 0;
}

// Producer text for a message: printable ASCII as it is, any other byte as \xNN
// (the message becomes a Python str, which must be valid UTF-8), at most `longest`
// bytes; line breaks are kept in a multi-line text (a producer's error report).
std::string printable(const char* text, size_t longest = 64, bool multiline = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (text == nullptr) return "";
  std::string out;
  size_t i = 0;
  for (; text[i] != '\0' && i < longest; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 0x20 && c < 0x7f && c != '\\') || (multiline && c == '\n')) {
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

bool isStruct(const ArrowSchema& schema) {
  return schema.format != nullptr && std::strcmp(schema.format, "+s") == 0;
}

// ---- Arrow types in words, as pyarrow prints them ----

std::string describeType(const ArrowSchema& schema, int depth);

const ArrowSchema* childAt(const ArrowSchema& schema, int64_t i) {
  if (schema.children == nullptr || i < 0 || i >= schema.n_children) return nullptr;
  return schema.children[i];
}

// "name: type" for the first few children; a producer may give thousands.
std::string describeChildren(const ArrowSchema& schema, int depth) {
  constexpr int64_t kShown = 8;
  std::string out;
  for (int64_t i = 0; i < schema.n_children && i < kShown; ++i) {
    const ArrowSchema* child = childAt(schema, i);
    if (i > 0) out += ", ";
    if (child == nullptr) {
      out += "?";
      continue;
    }
    out += printable(child->name != nullptr ? child->name : "") + ": " + describeType(*child, depth + 1);
  }
  if (schema.n_children > kShown) out += ", ...";
  return out;
}

const char* unitName(char unit) {
  switch (unit) {
    case 's': return "s";
    case 'm': return "ms";
    case 'u': return "us";
    case 'n': return "ns";
    default: return nullptr;
  }
}

// The type of a format that is not a dictionary; the parameters a format carries
// (precision, width, time zone) are shown as the producer wrote them.
std::string describeFormat(const ArrowSchema& schema, int depth) {
  static constexpr const char* kSimple[][2] = {
      {"n", "null"}, {"b", "bool"}, {"c", "int8"}, {"C", "uint8"}, {"s", "int16"},
      {"S", "uint16"}, {"i", "int32"}, {"I", "uint32"}, {"l", "int64"}, {"L", "uint64"},
      {"e", "halffloat"}, {"f", "float"}, {"g", "double"}, {"z", "binary"},
      {"Z", "large_binary"}, {"u", "string"}, {"U", "large_string"}, {"vz", "binary_view"},
      {"vu", "string_view"}, {"tdD", "date32"}, {"tdm", "date64"}, {"tts", "time32[s]"},
      {"ttm", "time32[ms]"}, {"ttu", "time64[us]"}, {"ttn", "time64[ns]"},
      {"tDs", "duration[s]"}, {"tDm", "duration[ms]"}, {"tDu", "duration[us]"},
      {"tDn", "duration[ns]"}, {"tiM", "month_interval"}, {"tiD", "day_time_interval"},
      {"tin", "month_day_nano_interval"}, {"+l", "list"}, {"+L", "large_list"},
      {"+vl", "list_view"}, {"+vL", "large_list_view"}, {"+s", "struct"}, {"+m", "map"},
      {"+r", "run_end_encoded"}};
  const char* f = schema.format;
  if (f == nullptr) return "unknown type";
  if (depth > 4) return "...";
  for (const auto& entry : kSimple) {
    if (std::strcmp(f, entry[0]) != 0) continue;
    if (f[0] != '+') return entry[1];
    return std::string(entry[1]) + "<" + describeChildren(schema, depth) + ">";
  }
  const std::string code(f);
  const auto after = [&](size_t n) { return printable(f + n); };
  if (code.rfind("d:", 0) == 0) {
    // d:precision,scale[,bit width]; the width defaults to 128.
    const std::string rest = code.substr(2);
    const size_t first = rest.find(',');
    if (first != std::string::npos) {
      const size_t second = rest.find(',', first + 1);
      const std::string width = second == std::string::npos ? "128" : rest.substr(second + 1);
      const std::string scale = rest.substr(first + 1, second == std::string::npos
                                                           ? std::string::npos
                                                           : second - first - 1);
      return printable(("decimal" + width + "(" + rest.substr(0, first) + ", " + scale + ")").c_str());
    }
    return "decimal(" + after(2) + ")";
  }
  if (code.rfind("w:", 0) == 0) return "fixed_size_binary[" + after(2) + "]";
  if (code.rfind("+w:", 0) == 0) {
    return "fixed_size_list<" + describeChildren(schema, depth) + ">[" + after(3) + "]";
  }
  if (code.rfind("+ud:", 0) == 0) return "dense_union<" + describeChildren(schema, depth) + ">";
  if (code.rfind("+us:", 0) == 0) return "sparse_union<" + describeChildren(schema, depth) + ">";
  if (code.size() >= 4 && code.rfind("ts", 0) == 0 && code[3] == ':' && unitName(code[2])) {
    const std::string zone = after(4);
    return std::string("timestamp[") + unitName(code[2]) + (zone.empty() ? "" : ", tz=" + zone) + "]";
  }
  return "unknown type";
}

std::string describeType(const ArrowSchema& schema, int depth) {
  if (schema.dictionary != nullptr) {
    return "dictionary<values=" + describeFormat(*schema.dictionary, depth + 1) +
           ", indices=" + describeFormat(schema, depth + 1) + ">";
  }
  return describeFormat(schema, depth);
}

// The element kind of a field; Other for any type no reader takes.
ElementKind kindOf(const ArrowSchema& schema) {
  const char* format = schema.format;
  if (format == nullptr) throw py::value_error("malformed Arrow schema: format is null");
  if (schema.dictionary != nullptr) return ElementKind::Other;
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
  return ElementKind::Other;
}

ColumnChunks describeColumn(const ArrowSchema& schema) {
  const ElementKind kind = kindOf(schema);
  ColumnChunks column{kind, {}, describeType(schema, 0), printable(schema.format),
                      printable(schema.name)};
  if (schema.dictionary != nullptr) {
    ArrowSchema indices = schema;
    indices.dictionary = nullptr;
    column.indices = kindOf(indices);
  }
  return column;
}

// The columns a schema describes, without chunks: one per field of a struct, else one.
std::vector<ColumnChunks> columnsOf(const ArrowSchema& schema, bool& is_table) {
  std::vector<ColumnChunks> columns;
  is_table = isStruct(schema);
  if (!is_table) {
    columns.push_back(describeColumn(schema));
    return columns;
  }
  for (int64_t i = 0; i < schema.n_children; ++i) {
    const ArrowSchema* field = childAt(schema, i);
    if (field == nullptr) throw py::value_error("malformed Arrow schema: a struct field is missing");
    columns.push_back(describeColumn(*field));
  }
  return columns;
}

// Moves the structure out of its capsule: the capsule's own destructor then finds
// it released and frees only the memory, so we release it exactly once.
template <typename S>
ArrowOwner<S> takeFromCapsule(PyObject* capsule, const char* name) {
  if (!PyCapsule_IsValid(capsule, name)) {
    throw py::type_error(std::string("expected a PyCapsule named \"") + name + "\", got " +
                         Py_TYPE(capsule)->tp_name);
  }
  auto* source = static_cast<S*>(PyCapsule_GetPointer(capsule, name));
  if (source->release == nullptr) {
    throw py::value_error(std::string("the \"") + name + "\" capsule was already consumed");
  }
  ArrowOwner<S> owned(new S(*source));
  source->release = nullptr;
  return owned;
}

// The kind a column's chunks hold: its own, or a dictionary column's indices.
ElementKind storedKind(const ColumnChunks& column) {
  return column.kind != ElementKind::Other ? column.kind : column.indices;
}

// A column of a type no reader takes gets no chunks.
bool readable(const ColumnChunks& column) { return storedKind(column) != ElementKind::Other; }

Chunk chunkOf(const ArrowArray& array, const ColumnChunks& column, int64_t extra_offset) {
  const ElementKind kind = storedKind(column);
  if (column.indices != ElementKind::Other && array.dictionary == nullptr) {
    throw py::value_error("malformed Arrow array: a dictionary-encoded column without its "
                          "dictionary");
  }
  if (array.length < 0 || array.offset < 0 || array.n_buffers != 2 || array.buffers == nullptr) {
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
               validity, offset, column.indices != ElementKind::Other ? array.dictionary : nullptr};
}

// Adds the chunks of one array (a batch) to the columns its schema described;
// a column of a type no reader takes gets none.
void appendChunks(const ArrowSchema& schema, const ArrowArray& array,
                  std::vector<ColumnChunks>& columns) {
  if (!isStruct(schema)) {
    ColumnChunks& column = columns[0];
    if (readable(column)) column.chunks.push_back(chunkOf(array, column, 0));
    return;
  }
  if (array.n_children != schema.n_children || array.offset < 0 ||
      (array.n_children > 0 && array.children == nullptr)) {
    throw py::value_error("malformed Arrow struct array: children do not match the schema");
  }
  if (array.null_count != 0 && array.n_buffers > 0 && array.buffers != nullptr &&
      array.buffers[0] != nullptr) {
    throw py::value_error("tables with null rows are not supported");
  }
  for (int64_t i = 0; i < schema.n_children; ++i) {
    const ArrowArray* child = array.children[i];
    if (child == nullptr) throw py::value_error("malformed Arrow struct array: a child is missing");
    ColumnChunks& column = columns[static_cast<size_t>(i)];
    if (!readable(column)) continue;
    Chunk chunk = chunkOf(*child, column, array.offset);
    if (child->length - array.offset < array.length) {
      throw py::value_error("malformed Arrow struct array: a child is shorter than the struct");
    }
    chunk.length = array.length;
    column.chunks.push_back(chunk);
  }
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
                                  static_cast<int64_t>(sizeof(Element)), nullptr, 0}}, "", "", ""};
  return true;
}

// An attribute of a caller's object, or null when it has none. Any other error of
// the lookup (a property that raises) is the caller's and propagates.
py::object optionalAttr(PyObject* obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj, name);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace

struct Export {
  enum Kind { Array, Stream, NumPy, None } kind;
  py::object method;  // the protocol method, for Array and Stream
};

namespace {

Export findExport(PyObject* data) {
  if (py::object method = optionalAttr(data, "__arrow_c_array__")) return {Export::Array, method};
  if (py::object method = optionalAttr(data, "__arrow_c_stream__")) return {Export::Stream, method};
  if (py::isinstance<py::array>(data)) return {Export::NumPy, py::object()};
  return {Export::None, py::object()};
}

BatchReader openStream(const py::object& method) {
  py::object capsule = method();
  return BatchReader(takeFromCapsule<ArrowArrayStream>(capsule.ptr(), "arrow_array_stream"));
}

[[noreturn]] void refuseUnknown(PyObject* data) {
  throw py::type_error("expected an Arrow array or stream (an object with __arrow_c_array__ "
                       "or __arrow_c_stream__) or a one-dimensional NumPy array, got " +
                       typeName(data));
}

}  // namespace

ColumnChunks chunksOf(const BufferView& view) {
  ColumnChunks out{ElementKind::Boolean, {}, "bool", "b", ""};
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

ColumnChunks dictionaryIndices(const ColumnChunks& column) {
  if (column.indices == ElementKind::Other) return column;
  for (const Chunk& c : column.chunks) {
    if (!sameDictionary(*column.chunks.front().dictionary, *c.dictionary)) {
      throw py::value_error("the chunks of a dictionary-encoded column have different "
                            "dictionaries: unify them first");
    }
  }
  ColumnChunks indices = column;
  indices.kind = column.indices;
  indices.indices = ElementKind::Other;
  return indices;
}

std::string columnLabel(size_t index, const ColumnChunks& column) {
  std::string label = "column " + std::to_string(index);
  if (!column.name.empty()) label += " (\"" + column.name + "\")";
  return label;
}

void requireNumeric(const ColumnChunks& column, const std::string& where) {
  const char* reason = nullptr;
  switch (column.kind) {
    case ElementKind::Boolean: reason = "is not numeric: cast it to a number type first"; break;
    case ElementKind::Timestamp:
      reason = "holds timestamps, not numbers: cast it to int64 first";
      break;
    case ElementKind::Other: reason = "is not supported: expected a numeric column"; break;
    default: return;
  }
  throw py::type_error((where.empty() ? "" : where + ": ") + "column type " + column.type +
                       " (format \"" + column.format + "\") " + reason);
}

// ---- BatchReader ----

BatchReader::BatchReader(ArrowOwner<ArrowArrayStream> stream)
    : stream_(std::move(stream)), schema_(new ArrowSchema{}) {
  if (stream_->get_schema == nullptr || stream_->get_next == nullptr) {
    throw py::value_error("malformed Arrow stream: a callback is missing");
  }
  if (int code = stream_->get_schema(stream_.get(), schema_.get())) fail(code);
  if (schema_->release == nullptr) {
    throw py::value_error("malformed Arrow stream: get_schema gave a released schema");
  }
  columns_ = columnsOf(*schema_, is_table_);
}

void BatchReader::fail(int code) {
  const char* text =
      stream_->get_last_error != nullptr ? stream_->get_last_error(stream_.get()) : nullptr;
  throw std::runtime_error("Arrow stream failed: " +
                           (text != nullptr ? printable(text, 4096, true) : std::string(std::strerror(code))));
}

bool BatchReader::next() {
  // The batch before goes first: one batch is held at a time.
  batch_.reset();
  for (ColumnChunks& column : columns_) column.chunks.clear();
  ArrowOwner<ArrowArray> batch(new ArrowArray{});
  if (int code = stream_->get_next(stream_.get(), batch.get())) fail(code);
  if (batch->release == nullptr) return false;
  batch_ = std::move(batch);
  appendChunks(*schema_, *batch_, columns_);
  return true;
}

// ---- ImportedColumns ----

void ImportedColumns::importArrowArray(PyObject* schema_capsule, PyObject* array_capsule) {
  schemas_.push_back(takeFromCapsule<ArrowSchema>(schema_capsule, "arrow_schema"));
  arrays_.push_back(takeFromCapsule<ArrowArray>(array_capsule, "arrow_array"));
  columns = columnsOf(*schemas_.back(), is_table);
  appendChunks(*schemas_.back(), *arrays_.back(), columns);
}

void ImportedColumns::importArrowStream(BatchReader reader) {
  // The columns exist before the first batch, so an empty stream gives empty columns.
  columns = reader.columns();
  is_table = reader.is_table();
  while (reader.next()) {
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::vector<Chunk>& batch = reader.columns()[i].chunks;
      columns[i].chunks.insert(columns[i].chunks.end(), batch.begin(), batch.end());
    }
    arrays_.push_back(reader.takeBatch());
  }
}

namespace {

// A validity bitmap (bit j set when element j is valid), or empty when every element is.
template <typename IsNull>
std::vector<uint8_t> bitmapOf(int64_t length, IsNull is_null) {
  std::vector<uint8_t> bits;
  for (int64_t j = 0; j < length; ++j) {
    if (!is_null(j)) continue;
    if (bits.empty()) bits.assign(static_cast<size_t>((length + 7) / 8), 0xFF);
    bits[static_cast<size_t>(j >> 3)] &= static_cast<uint8_t>(~(1u << (j & 7)));
  }
  return bits;
}

// The mask of a NumPy masked array, as a buffer of one byte per element; null for
// an ordinary array and for a masked array that masks nothing.
ArrowOwner<Py_buffer> maskOf(PyObject* array, int64_t length) {
  if (Py_TYPE(array) == py::detail::npy_api::get().PyArray_Type_) return nullptr;
  const py::module_ ma = py::module_::import("numpy.ma");
  const py::object masked_type = ma.attr("MaskedArray");
  // A C-level subtype test: isinstance would consult the object's own __class__.
  if (!PyType_Check(masked_type.ptr()) ||
      !PyObject_TypeCheck(array, reinterpret_cast<PyTypeObject*>(masked_type.ptr()))) {
    return nullptr;
  }
  const py::object mask = ma.attr("getmask")(py::handle(array));
  if (mask.is(ma.attr("nomask"))) return nullptr;
  ArrowOwner<Py_buffer> view(new Py_buffer{});
  if (PyObject_GetBuffer(mask.ptr(), view.get(), PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
    view.release();  // nothing was filled in, so nothing to release
    throw py::error_already_set();
  }
  if (view->ndim != 1 || view->shape[0] != length || view->itemsize != 1 ||
      view->format == nullptr || std::strcmp(view->format, "?") != 0) {
    throw py::type_error("the mask of a masked array must be a boolean array of its shape");
  }
  return view;
}

}  // namespace

void ImportedColumns::importNumPy(PyObject* array) {
  const py::array numpy = py::reinterpret_borrow<py::array>(array);
  if (numpy.ndim() != 1) {
    throw py::value_error("expected a one-dimensional array, got " + std::to_string(numpy.ndim()) +
                          " dimensions");
  }
  const std::string dtype = py::str(numpy.dtype());
  const char dtype_kind = numpy.dtype().kind();
  // Datetime types have no buffer format: their code is NumPy's own, such as "<M8[ms]".
  std::string format = dtype_kind == 'M' || dtype_kind == 'm'
                           ? printable(std::string(py::str(numpy.dtype().attr("str"))).c_str())
                           : std::string();
  if (dtype_kind == 'm') {
    columns.push_back(ColumnChunks{ElementKind::Other, {}, dtype, format, ""});
    return;
  }
  Chunk chunk{};
  ElementKind kind;
  if (dtype_kind == 'M') {
    // No buffer export for datetime64: its int64 ticks are read through the array
    // itself, which the caller keeps alive for the call (and this owner too).
    if (numpy.dtype().byteorder() == '>') throw py::type_error("big-endian arrays are not supported");
    kind = ElementKind::Timestamp;
    owners_.push_back(numpy);
    chunk = Chunk{static_cast<const char*>(numpy.data()), numpy.shape(0), numpy.strides(0), nullptr, 0};
  } else {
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
    format = printable(f);
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    if (*f == '>' || *f == '!') throw py::type_error("big-endian arrays are not supported");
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
      columns.push_back(ColumnChunks{ElementKind::Other, {}, dtype, format, ""});
      return;
    }
    if (b.itemsize != widthOf(kind)) throw py::type_error("unsupported array element width");
    chunk = Chunk{static_cast<const char*>(b.buf), b.shape[0],
                  b.strides != nullptr ? b.strides[0] : b.itemsize, nullptr, 0};
  }
  // Masked entries, and NaT in datetime64, are nulls.
  const ArrowOwner<Py_buffer> mask = maskOf(array, chunk.length);
  const bool ticks = kind == ElementKind::Timestamp;
  if (mask != nullptr || ticks) {
    const auto* m = static_cast<const char*>(mask != nullptr ? mask->buf : nullptr);
    const int64_t m_stride = mask != nullptr && mask->strides != nullptr ? mask->strides[0] : 1;
    std::vector<uint8_t> bits = bitmapOf(chunk.length, [&](int64_t j) {
      if (m != nullptr && m[j * m_stride] != 0) return true;
      if (!ticks) return false;
      int64_t tick;
      std::memcpy(&tick, chunk.base + j * chunk.stride, sizeof tick);
      return tick == std::numeric_limits<int64_t>::min();  // NaT
    });
    if (!bits.empty()) chunk.validity = validity_.emplace_back(std::move(bits)).data();
  }
  columns.push_back(ColumnChunks{kind, {chunk}, dtype, format, ""});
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

void appendIntegers(const ColumnChunks& column, const Chunk& c, const char* what,
                    std::vector<uint64_t>& out) {
  switch (column.kind) {
    case ElementKind::Int8: return appendIntegers<int8_t>(c, what, out);
    case ElementKind::UInt8: return appendIntegers<uint8_t>(c, what, out);
    case ElementKind::Int16: return appendIntegers<int16_t>(c, what, out);
    case ElementKind::UInt16: return appendIntegers<uint16_t>(c, what, out);
    case ElementKind::Int32: return appendIntegers<int32_t>(c, what, out);
    case ElementKind::UInt32: return appendIntegers<uint32_t>(c, what, out);
    case ElementKind::Int64: case ElementKind::Timestamp: return appendIntegers<int64_t>(c, what, out);
    case ElementKind::UInt64: return appendIntegers<uint64_t>(c, what, out);
    default: break;
  }
}

}  // namespace

UInt64Column::UInt64Column(const ColumnChunks& column, const char* what) {
  switch (column.kind) {
    case ElementKind::Boolean: case ElementKind::Half: case ElementKind::Float:
    case ElementKind::Double: case ElementKind::Other:
      throw py::type_error(std::string(what) + " must be an integer or timestamp column, got " +
                           column.type + " (format \"" + column.format + "\")");
    default: break;
  }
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
  for (const Chunk& c : column.chunks) appendIntegers(column, c, what, copy_);
  size_ = copy_.size();
}

ImportedColumns ImportedColumns::fromExport(PyObject* data, const Export& found) {
  ImportedColumns imported;
  switch (found.kind) {
    case Export::Array: {
      const py::object pair = found.method();
      // The tuple's own storage is read: a subclass cannot answer differently.
      if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) {
        throw py::type_error("__arrow_c_array__ must return a (schema, array) tuple of capsules");
      }
      imported.importArrowArray(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
      break;
    }
    case Export::Stream: imported.importArrowStream(openStream(found.method)); break;
    case Export::NumPy: imported.importNumPy(data); break;
    case Export::None: refuseUnknown(data);
  }
  return imported;
}

ImportedColumns ImportedColumns::fromPython(PyObject* data) {
  return fromExport(data, findExport(data));
}

void ImportedColumns::append(ImportedColumns&& other) {
  for (auto& c : other.columns) columns.push_back(std::move(c));
  for (auto& s : other.schemas_) schemas_.push_back(std::move(s));
  for (auto& a : other.arrays_) arrays_.push_back(std::move(a));
  for (auto& b : other.buffers_) buffers_.push_back(std::move(b));
  for (auto& v : other.validity_) validity_.push_back(std::move(v));
  for (auto& o : other.owners_) owners_.push_back(std::move(o));
}

// ---- ColumnSource ----

ColumnSource ColumnSource::fromPython(PyObject* data) {
  ColumnSource source;
  const Export found = findExport(data);
  if (found.kind == Export::Stream) {
    source.reader_.emplace(openStream(found.method));
  } else {
    source.whole_ = ImportedColumns::fromExport(data, found);
  }
  return source;
}

bool isColumnSequence(PyObject* data) {
  return findExport(data).kind == Export::None && PySequence_Check(data) &&
         !PyUnicode_Check(data) && !PyBytes_Check(data);
}

size_t lengthOf(PyObject* sequence) {
  const Py_ssize_t n = PySequence_Size(sequence);
  if (n < 0) throw py::error_already_set();  // -1 is never a size
  return static_cast<size_t>(n);
}

py::object itemOf(PyObject* sequence, size_t i) {
  PyObject* item = PySequence_GetItem(sequence, static_cast<Py_ssize_t>(i));
  if (item == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(item);
}

ColumnSource ColumnSource::tableFromPython(PyObject* data, size_t expected) {
  if (!isColumnSequence(data)) return fromPython(data);
  ColumnSource source;
  const size_t n = lengthOf(data);
  if (n != expected) {
    throw py::value_error("got a sequence of " + std::to_string(n) + " columns where " +
                          std::to_string(expected) + " are expected");
  }
  for (size_t i = 0; i < n; ++i) {
    ImportedColumns one = ImportedColumns::fromPython(itemOf(data, i).ptr());
    if (one.is_table) throw py::type_error("each item of a column sequence must be a single column");
    source.whole_.append(std::move(one));
  }
  return source;
}

bool ColumnSource::next() {
  if (reader_) return reader_->next();
  if (served_) return false;
  served_ = true;
  return true;
}

}  // namespace trel
