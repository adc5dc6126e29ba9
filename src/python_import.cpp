/*
 * Turns a Python object into columns of chunks, through the Arrow C data protocol or NumPy.
 * findExport picks the route, and fromExport or ColumnSource follows it. Chunks hold raw pointers,
 * so ImportedColumns also keeps what they point into: Arrow structures, buffer views, arrays,
 * bitmaps and text storage, which must live as long as the columns are read. A stream given to
 * ColumnSource is read batch by batch, while other input is imported whole and served once.
 * BorrowedBytes and BorrowedBlobs borrow memory in a similar way for a single byte string and for
 * rows of them.
 */
#include "python_import.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "arrow_format.h"

namespace trel {

namespace py = pybind11;

// Two things end here: the exporter's view, which holds a reference to the exporting object, and
// the heap block made for the Py_buffer itself. The release needs the interpreter lock.
void BufferReleaser::operator()(Py_buffer* b) const {
  PyBuffer_Release(b);
  delete b;
}

namespace {

std::string typeName(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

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

// The strided buffer of a caller's object, with its format; a failing request propagates.
BufferOwner requestBuffer(PyObject* obj) {
  BufferOwner view(new Py_buffer{});
  if (PyObject_GetBuffer(obj, view.get(), PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
    delete view.release();  // nothing was filled in, so nothing to release
    throw py::error_already_set();
  }
  return view;
}

// Moves the structure out of its capsule: the capsule's own destructor then finds
// it released and frees only the memory, so we release it exactly once.
template <typename S>
ArrowOwner<S> takeFromCapsule(PyObject* capsule, const char* name) {
  // The name is the type check: the cast below is right only for a capsule of this name. A valid
  // capsule also has a non-null pointer, so the lookup that follows cannot fail.
  if (!PyCapsule_IsValid(capsule, name)) {
    throw py::type_error(std::string("expected a PyCapsule named \"") + name + "\", got " +
                         typeName(capsule));
  }
  auto* source = static_cast<S*>(PyCapsule_GetPointer(capsule, name));
  if (source->release == nullptr) {
    throw py::value_error(std::string("the \"") + name + "\" capsule was already consumed");
  }
  // A shallow copy: both structures name the same buffers until release is cleared in the source.
  // The allocation comes first, so if it throws the capsule still owns everything.
  ArrowOwner<S> owned(new S(*source));
  source->release = nullptr;
  return owned;
}

}  // namespace

// The outcome of one look at the caller's object, passed on so that the attributes are not looked
// up again. method is empty for NumPy and None.
struct Export {
  enum Kind { Array, Stream, NumPy, None } kind;
  py::object method;  // the protocol method, for Array and Stream
};

namespace {

// A Polars LazyFrame or a pyarrow dataset or scanner holds a query, not columns:
// refused (TypeError) with the call that runs it, rather than read as a sequence.
void refuseLazy(PyObject* data) {
  const py::tuple mro = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(data)))
                            .attr("__mro__");
  // Walking the base classes by module and name catches subclasses too, and needs neither Polars
  // nor pyarrow to be imported. rfind with position 0 is a prefix test, so submodules match.
  for (const py::handle type : mro) {
    const std::string module = py::str(type.attr("__module__"));
    const std::string name = py::str(type.attr("__name__"));
    if (module.rfind("polars", 0) == 0 && name == "LazyFrame") {
      throw py::type_error("got a Polars LazyFrame, which is a query and holds no data yet: "
                           "collect it first (frame.collect())");
    }
    if (module.rfind("pyarrow", 0) == 0 && (name == "Dataset" || name == "Scanner")) {
      throw py::type_error("got a pyarrow " + name + ", which is read lazily and holds no "
                           "columns yet: read it first (" + (name == "Dataset" ? "dataset" : "scanner") +
                           ".to_table())");
    }
  }
}

// The order decides: an object with both protocol methods is read as an array, and a NumPy
// subclass that offers either goes through Arrow. The conditions test whether an attribute was
// found, not its Python truth. Lazy objects are checked last, once no export was found, and raise
// from here, so a caller that just asks for the kind can get an exception.
Export findExport(PyObject* data) {
  if (py::object method = optionalAttr(data, "__arrow_c_array__")) return {Export::Array, method};
  if (py::object method = optionalAttr(data, "__arrow_c_stream__")) return {Export::Stream, method};
  if (py::isinstance<py::array>(data)) return {Export::NumPy, py::object()};
  refuseLazy(data);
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

// A validity bitmap (bit j set when element j is valid), or empty when every element is.
template <typename IsNull>
std::vector<uint8_t> bitmapOf(int64_t length, IsNull is_null) {
  std::vector<uint8_t> bits;
  for (int64_t j = 0; j < length; ++j) {
    if (!is_null(j)) continue;
    // Allocated at the first null with all bits set, so the elements already passed count as
    // valid. For length 10 with element 9 null there are 2 bytes, and byte 1 loses bit 1 and
    // becomes 0xFD. Unused high bits of the last byte stay set.
    if (bits.empty()) bits.assign(static_cast<size_t>((length + 7) / 8), 0xFF);
    bits[static_cast<size_t>(j >> 3)] &= static_cast<uint8_t>(~(1u << (j & 7)));
  }
  return bits;
}

// The mask of a NumPy masked array, as a buffer of one byte per element; null for
// an ordinary array and for a masked array that masks nothing.
BufferOwner maskOf(PyObject* array, int64_t length) {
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
  BufferOwner view = requestBuffer(mask.ptr());
  // The callers index the mask with every row number below length, so a shorter one would be read
  // past its end.
  if (view->ndim != 1 || view->shape[0] != length || view->itemsize != 1 ||
      view->format == nullptr || std::strcmp(view->format, "?") != 0) {
    throw py::type_error("the mask of a masked array must be a boolean array of its shape");
  }
  return view;
}

// The element kind of a native-order buffer format of one integer or float, or Other.
ElementKind kindOfBufferFormat(const char* f, Py_ssize_t itemsize) {
  const bool is_signed = *f != '\0' && std::strchr("bhilqn", *f) != nullptr;
  const bool is_unsigned = *f != '\0' && std::strchr("BHILQN", *f) != nullptr;
  if (f[0] == '\0' || f[1] != '\0') return ElementKind::Other;
  if (is_signed || is_unsigned) {
    static constexpr ElementKind signed_kinds[] = {ElementKind::Int8, ElementKind::Int16,
                                                   ElementKind::Int32, ElementKind::Int64};
    static constexpr ElementKind unsigned_kinds[] = {ElementKind::UInt8, ElementKind::UInt16,
                                                     ElementKind::UInt32, ElementKind::UInt64};
    // The item size picks the width because letters such as 'l' differ in size between platforms.
    // Any size other than 1, 2 and 4 lands in the 64-bit slot, so the caller must still compare
    // itemsize with widthOf(kind), as importNumPy does.
    const int slot = itemsize == 1 ? 0 : itemsize == 2 ? 1 : itemsize == 4 ? 2 : 3;
    return is_signed ? signed_kinds[slot] : unsigned_kinds[slot];
  }
  if (*f == 'e') return ElementKind::Half;
  if (*f == 'f') return ElementKind::Float;
  if (*f == 'd') return ElementKind::Double;
  return ElementKind::Other;
}

// The Arrow unit code of a datetime64 type code such as "<M8[ms]"; '\0' for units
// Arrow has no timestamp of (days, hours, ...).
char unitOfDatetime(const std::string& code) {
  const size_t open = code.find('[');
  // For "<M8[ms]" the bracket is at 3 and the size is 7, so 7 - 3 - 2 = 2 characters from position
  // 4 give "ms". A code with no bracket, or with a multiple such as "[25s]", matches no unit
  // below.
  const std::string unit = open == std::string::npos ? "" : code.substr(open + 1, code.size() - open - 2);
  if (unit == "s") return 's';
  if (unit == "ms") return 'm';
  if (unit == "us") return 'u';
  if (unit == "ns") return 'n';
  return '\0';
}

}  // namespace

// ---- ImportedColumns ----

void ImportedColumns::importArrowArray(PyObject* schema_capsule, PyObject* array_capsule) {
  // Each structure is owned by this object as soon as it leaves its capsule, so it is still
  // released if a later step throws.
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
      const ColumnChunks& batch = reader.columns()[i];
      columns[i].chunks.insert(columns[i].chunks.end(), batch.chunks.begin(), batch.chunks.end());
      columns[i].converted.insert(columns[i].converted.end(), batch.converted.begin(),
                                  batch.converted.end());
      if (columns[i].fault.empty()) columns[i].fault = batch.fault;
    }
    // Taken after its chunks are copied and before the next read: the reader is local to this
    // call, and the chunks need the batch's buffers after it is gone.
    arrays_.push_back(reader.takeBatch());
  }
}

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
  if (dtype_kind == 'U' || dtype_kind == 'S' || dtype_kind == 'O') {
    importNumPyText(array, dtype_kind, dtype);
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
    // Strides come from the array, so slices work: every second element of an int64-sized array
    // has stride 16, and a reversed one has a negative stride with data at its first element.
    chunk = Chunk{static_cast<const char*>(numpy.data()), numpy.shape(0), numpy.strides(0), nullptr, 0};
  } else {
    // Stored before it is checked, so a throw below still releases it. The reference is to the
    // heap Py_buffer, not to the container's entry.
    Py_buffer& b = *buffers_.emplace_back(requestBuffer(array));
    if (b.ndim != 1) {
      throw py::value_error("expected a one-dimensional array, got " + std::to_string(b.ndim) +
                            " dimensions");
    }
    const char* f = b.format != nullptr ? b.format : "B";
    format = printable(f);
    // Native and little-endian marks are skipped, so "<i" is looked up as "i", while '>' and '!'
    // stay in place for the next line to refuse.
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    if (*f == '>' || *f == '!') throw py::type_error("big-endian arrays are not supported");
    kind = kindOfBufferFormat(f, b.itemsize);
    if (kind == ElementKind::Other) {
      columns.push_back(ColumnChunks{ElementKind::Other, {}, dtype, format, ""});
      return;
    }
    if (b.itemsize != widthOf(kind)) throw py::type_error("unsupported array element width");
    chunk = Chunk{static_cast<const char*>(b.buf), b.shape[0],
                  b.strides != nullptr ? b.strides[0] : b.itemsize, nullptr, 0};
  }
  // Masked entries, and NaT in datetime64, are nulls.
  const BufferOwner mask = maskOf(array, chunk.length);
  const bool ticks = kind == ElementKind::Timestamp;
  // Without a mask or ticks no element can be null, so the scan is skipped and no bitmap is made.
  // NaN in a float array is not treated as a null.
  if (mask != nullptr || ticks) {
    const auto* m = static_cast<const char*>(mask != nullptr ? mask->buf : nullptr);
    const int64_t m_stride = mask != nullptr && mask->strides != nullptr ? mask->strides[0] : 1;
    std::vector<uint8_t> bits = bitmapOf(chunk.length, [&](int64_t j) {
      if (m != nullptr && m[j * m_stride] != 0) return true;
      if (!ticks) return false;
      // NaT
      return loadElement<int64_t>(chunk.base + j * chunk.stride) == std::numeric_limits<int64_t>::min();
    });
    // The chunk points at the inner vector's heap storage, which stays put when the outer
    // container grows or its entries are moved.
    if (!bits.empty()) chunk.validity = validity_.emplace_back(std::move(bits)).data();
  }
  columns.push_back(ColumnChunks{kind, {chunk}, dtype, format, ""});
  if (ticks) columns.back().unit = unitOfDatetime(format);
}

namespace {

// UTF-8 of one code point; false for a surrogate or a value beyond Unicode.
bool appendUtf8(uint32_t cp, std::vector<char>& out) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
  const auto put = [&](uint32_t byte) { out.push_back(static_cast<char>(byte)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6)), put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For U+20AC the three parts are 0x02, 0x02 and 0x2C, which become the bytes E2 82 AC. The top
    // bits of the first byte give the length of the sequence.
    put(0xE0 | (cp >> 12)), put(0x80 | ((cp >> 6) & 0x3F)), put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18)), put(0x80 | ((cp >> 12) & 0x3F)), put(0x80 | ((cp >> 6) & 0x3F)),
        put(0x80 | (cp & 0x3F));
  }
  return true;
}

}  // namespace

// Copies text into the layout of Arrow's large strings and binaries: one 64-bit offset more than
// there are rows, and the bytes joined end to end. The three NumPy forms thus end in the same kind
// of chunk, and nothing in it points back into the array.
void ImportedColumns::importNumPyText(PyObject* array, char dtype_kind, const std::string& dtype) {
  const py::array numpy = py::reinterpret_borrow<py::array>(array);
  const int64_t n = numpy.shape(0);
  const int64_t stride = numpy.strides(0);
  const auto* base = static_cast<const char*>(numpy.data());
  // An object array is text when its first item that is not None is str or bytes;
  // any other object array stays unsupported, as before.
  ElementKind kind = dtype_kind == 'U' ? ElementKind::LargeString : ElementKind::LargeBinary;
  if (dtype_kind == 'O') {
    kind = ElementKind::Other;
    // An array that is empty or holds None alone gives no hint of its kind, and so leaves the loop
    // as Other.
    for (int64_t j = 0; j < n && kind == ElementKind::Other; ++j) {
      PyObject* item = loadElement<PyObject*>(base + j * stride);
      if (item == Py_None) continue;
      if (PyUnicode_Check(item)) kind = ElementKind::LargeString;
      else if (PyBytes_Check(item)) kind = ElementKind::LargeBinary;
      else break;
    }
    if (kind == ElementKind::Other) {
      columns.push_back(ColumnChunks{ElementKind::Other, {}, dtype, "O", ""});
      return;
    }
  }
  if (dtype_kind != 'O' && numpy.dtype().byteorder() == '>') {
    throw py::type_error("big-endian arrays are not supported");
  }
  const BufferOwner mask = maskOf(array, n);
  const auto* m = static_cast<const char*>(mask != nullptr ? mask->buf : nullptr);
  const int64_t m_stride = mask != nullptr && mask->strides != nullptr ? mask->strides[0] : 1;
  const auto masked = [&](int64_t j) { return m != nullptr && m[j * m_stride] != 0; };
  std::vector<int64_t>& offsets = text_offsets_.emplace_back();
  std::vector<char>& bytes = text_bytes_.emplace_back();
  offsets.reserve(static_cast<size_t>(n) + 1);
  offsets.push_back(0);
  const size_t width = static_cast<size_t>(numpy.itemsize());
  // Kept apart because a missing row and an empty one both add no bytes.
  std::vector<bool> missing(static_cast<size_t>(n), false);
  for (int64_t j = 0; j < n; ++j) {
    const char* at = base + j * stride;
    if (masked(j)) {
      missing[static_cast<size_t>(j)] = true;
    } else if (dtype_kind == 'U') {
      // Fixed-width code points, padded with zeros that are not part of the text.
      size_t len = width / 4;
      while (len > 0 && loadElement<uint32_t>(at + 4 * (len - 1)) == 0) --len;
      for (size_t c = 0; c < len; ++c) {
        if (!appendUtf8(loadElement<uint32_t>(at + 4 * c), bytes)) {
          throw py::value_error("element " + std::to_string(j) + " of the " + dtype +
                                " array is not valid Unicode (a surrogate code point)");
        }
      }
    } else if (dtype_kind == 'S') {
      size_t len = width;
      while (len > 0 && at[len - 1] == '\0') --len;
      bytes.insert(bytes.end(), at, at + len);
    } else {
      PyObject* item = loadElement<PyObject*>(at);
      const bool text = kind == ElementKind::LargeString;
      if (item == Py_None) {
        missing[static_cast<size_t>(j)] = true;
      } else if (text && PyUnicode_Check(item)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
        if (utf8 == nullptr) throw py::error_already_set();
        bytes.insert(bytes.end(), utf8, utf8 + size);
      } else if (!text && PyBytes_Check(item)) {
        const char* data = PyBytes_AS_STRING(item);
        bytes.insert(bytes.end(), data, data + PyBytes_GET_SIZE(item));
      } else {
        throw py::type_error("element " + std::to_string(j) + " of the object array is " +
                             Py_TYPE(item)->tp_name + ": an object array of " +
                             (text ? "str" : "bytes") + " holds " + (text ? "str" : "bytes") +
                             " or None alone");
      }
    }
    // Runs for missing rows too, since row j ends at offset j + 1: ["é", "", "ab"] gives 0, 2, 2,
    // 4, because é takes two bytes.
    offsets.push_back(static_cast<int64_t>(bytes.size()));
  }
  // The pointers are taken after the loop because growing a vector can move its storage. The
  // stride of 8 is the size of an offset.
  Chunk chunk{reinterpret_cast<const char*>(offsets.data()), n, 8, nullptr, 0};
  chunk.data = bytes.data();
  std::vector<uint8_t> bits = bitmapOf(n, [&](int64_t j) { return missing[static_cast<size_t>(j)]; });
  if (!bits.empty()) chunk.validity = validity_.emplace_back(std::move(bits)).data();
  columns.push_back(ColumnChunks{kind, {chunk}, dtype, kind == ElementKind::LargeString ? "U" : "Z", ""});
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

ImportedColumns ImportedColumns::columnFromPython(PyObject* data, const std::string& message,
                                                  bool one_column_table) {
  ImportedColumns imported = fromPython(data);
  // A table passes just when the caller allows it and it has exactly one column, which is then
  // used as a plain column; is_table stays set.
  if (imported.is_table && !(one_column_table && imported.columns.size() == 1)) {
    throw py::type_error(message);
  }
  return imported;
}

void ImportedColumns::append(ImportedColumns&& other) {
  // Moving the owners leaves the memory they hold where it is, so the chunks' pointers stay valid.
  // A new kind of owner must be moved here too, or its chunks would outlive their memory once
  // other is gone.
  for (auto& c : other.columns) columns.push_back(std::move(c));
  for (auto& s : other.schemas_) schemas_.push_back(std::move(s));
  for (auto& a : other.arrays_) arrays_.push_back(std::move(a));
  for (auto& b : other.buffers_) buffers_.push_back(std::move(b));
  for (auto& v : other.validity_) validity_.push_back(std::move(v));
  for (auto& o : other.owners_) owners_.push_back(std::move(o));
  for (auto& t : other.text_offsets_) text_offsets_.push_back(std::move(t));
  for (auto& t : other.text_bytes_) text_bytes_.push_back(std::move(t));
}

// ---- ColumnSource ----

ColumnSource ColumnSource::fromPython(PyObject* data) {
  ColumnSource source;
  const Export found = findExport(data);
  if (found.kind == Export::Stream) {
    // A stream is opened here but its batches are not gathered: next steps through them one at a
    // time, so the whole table need not be in memory at once.
    source.reader_.emplace(openStream(found.method));
  } else {
    source.whole_ = ImportedColumns::fromExport(data, found);
  }
  return source;
}

bool isColumnSequence(PyObject* data) {
  // An object with an export counts as one source even if it is also a sequence, and str and bytes
  // are not lists of columns though Python calls them sequences.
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
  // expected is compared with the length of a sequence alone; any other object goes on unchecked,
  // so its column count is the caller's to test.
  if (!isColumnSequence(data)) return fromPython(data);
  ColumnSource source;
  const size_t n = lengthOf(data);
  if (n != expected) {
    throw py::value_error("got a sequence of " + std::to_string(n) + " columns where " +
                          std::to_string(expected) + " are expected");
  }
  for (size_t i = 0; i < n; ++i) {
    // The item may lose its last reference when this statement ends, so whatever the chunks need
    // must be held by the imported columns, which append moves into whole_.
    source.whole_.append(ImportedColumns::columnFromPython(
        itemOf(data, i).ptr(), "each item of a column sequence must be a single column"));
  }
  return source;
}

bool ColumnSource::next() {
  if (reader_) return reader_->next();
  if (served_) return false;
  // Whole data counts as a single batch, even with no rows, so the first call returns true and
  // later ones false.
  served_ = true;
  return true;
}

// ---- BorrowedBytes ----

BorrowedBytes::BorrowedBytes(py::handle data) {
  if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) {
    PyErr_Clear();
    throw py::type_error(std::string("from_bytes takes a contiguous bytes-like object, not ") +
                         typeName(data.ptr()));
  }
  if (view_.len < 0 || (view_.len > 0 && view_.buf == nullptr)) {
    // A constructor that throws gets no destructor call, so the view has to be released here.
    PyBuffer_Release(&view_);
    throw py::type_error("from_bytes got a buffer without a valid length");
  }
}

BorrowedBytes::~BorrowedBytes() { PyBuffer_Release(&view_); }

// ---- BorrowedBlobs ----

BorrowedBlobs::BorrowedBlobs(py::handle data) {
  PyObject* object = data.ptr();
  const Export found = findExport(object);
  const char numpy_kind = found.kind == Export::NumPy ? py::reinterpret_borrow<py::array>(data).dtype().kind() : '\0';
  const bool objects = numpy_kind == 'O';
  // A fixed-width NumPy bytes array pads its items with zeros and reads them without
  // the trailing ones: a blob that ends in a zero byte would not survive it.
  if (numpy_kind == 'S' || numpy_kind == 'U') {
    throw py::type_error("blobs come as a binary Arrow column, or a list or NumPy object array of bytes "
                         "and None, not a fixed-width NumPy array (it drops trailing zero bytes)");
  }
  // Object arrays are NumPy exports as well, but go to the loop below with the lists, since their
  // items are checked one by one as bytes-like objects.
  if (found.kind != Export::None && !objects) {
    imported_.emplace(ImportedColumns::columnFromPython(
        object, "blobs come as one binary column, not a table of several", true));
    blobs_ = blobsOf(imported_->columns[0]);
    rows_ = imported_->columns[0].rows();
    return;
  }
  // An object that is itself a buffer, such as bytes or a memoryview, is one blob and not a list
  // of them. An object array is a buffer by type too, which is why objects is tested first.
  if (!objects && !(PySequence_Check(object) && !PyUnicode_Check(object) && !PyObject_CheckBuffer(object))) {
    throw py::type_error("blobs come as a binary Arrow column, or a list or NumPy object array of bytes "
                         "and None, not " + typeName(object));
  }
  if (objects && py::reinterpret_borrow<py::array>(data).ndim() != 1) {
    throw py::value_error("blobs come as a one-dimensional array");
  }
  const size_t n = lengthOf(object);
  rows_ = static_cast<int64_t>(n);
  for (size_t i = 0; i < n; ++i) {
    const py::object item = itemOf(object, i);
    // A None adds no reference but still takes up its row number: [b"a", None, b"b"] has rows_ 3
    // and references for rows 0 and 2.
    if (item.is_none()) continue;
    if (!PyObject_CheckBuffer(item.ptr())) {
      throw py::type_error("blob at row " + std::to_string(i) + " is a " + typeName(item.ptr()) +
                           ", not a bytes-like object or None");
    }
    // The buffer view keeps the item alive after the local reference goes, and the BlobRef below
    // points into it.
    items_.push_back(std::make_unique<BorrowedBytes>(item));
    blobs_.push_back(BlobRef{items_.back()->data(), items_.back()->size(), static_cast<int64_t>(i)});
  }
}

}  // namespace trel
