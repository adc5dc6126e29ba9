#include "bridge.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "arrow_format.h"
#include "decimal.h"
#include "parallel.h"

namespace trel {

std::unique_ptr<Type> importFromArrow(const ArrowSchema* schema) {
  const char* format = schema->format;
  require(format != nullptr, "format != nullptr", "format must not be null");
  return Type::ofKind(parseFormat(format).leading);
}

// The checks run from the structures inward: both must be unreleased before their other members
// mean anything, and the buffer count is confirmed before the second buffer is taken.
std::unique_ptr<BufferView> bufferFromArrow(Address array_address, Address schema_address) {
  const auto* arrowArray = reinterpret_cast<const ArrowArray*>(array_address);
  const auto* arrowSchema = reinterpret_cast<const ArrowSchema*>(schema_address);
  require(arrowSchema->release != nullptr, "arrowSchema->release != nullptr",
          "arrowSchema was released.");
  require(arrowArray->release != nullptr, "arrowArray->release != nullptr",
          "arrowArray was released.");
  // The value buffer is handed on from its first byte, so a sliced array would be read from the
  // wrong element.
  require(arrowArray->offset == 0, "arrowArray->offset == 0",
          "Offsets are not supported during arrow conversion yet.");
  require(arrowArray->length > 0, "arrowArray->length > 0",
          "Array length needs to be non-negative.");
  require(arrowSchema->format != nullptr, "format != nullptr", "format must not be null");
  const std::unique_ptr<Type> type = importFromArrow(arrowSchema);
  require(type != nullptr, "type != nullptr",
          "format is not one of the twelve supported primitive types");
  // A count of -1, Arrow's mark for nulls not yet counted, is refused too. With no nulls left, the
  // validity buffer can be ignored below.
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

void ArrowReleaser::operator()(ArrowSchema* s) const {
  // The callback frees what the structure points to, not the structure, which is deleted
  // separately. A null callback means it was never filled, or was already released or moved from,
  // so only the delete remains.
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

namespace {

[[noreturn]] void malformed(const char* what) { throw std::invalid_argument(what); }

ColumnChunks describeColumn(const ArrowSchema& schema) {
  if (schema.format == nullptr) malformed("malformed Arrow schema: format is null");
  const ArrowFormat format = parseFormat(schema.format);
  const bool dictionary = schema.dictionary != nullptr;
  ColumnChunks column{dictionary ? ElementKind::Other : format.kind, {}, describeType(schema),
                      printable(schema.format), printable(schema.name)};
  // Unit and zone belong to the logical values. For a dictionary column the outer format describes
  // only the integer indices, so they are taken from the dictionary's format instead.
  const ArrowFormat* typed = &format;
  ArrowFormat values;
  if (dictionary) {
    column.indices = format.kind;
    // A dictionary without a format is read by its indices alone, as "unknown type".
    if (schema.dictionary->format != nullptr) values = parseFormat(schema.dictionary->format);
    column.values = values.kind;
    typed = &values;
  }
  column.unit = typed->unit;
  column.zone = typed->zone;
  // The column is presented as doubles because decimalChunk converts each array; the nonzero byte
  // width is what sends appendChunk there. A dictionary column is left out, since its own array
  // holds indices and not decimals.
  if (!dictionary && format.decimal_bytes != 0) {
    column.kind = ElementKind::Double;
    column.decimal_bytes = format.decimal_bytes;
    column.decimal_scale = format.decimal_scale;
  }
  return column;
}

bool isStruct(const ArrowSchema& schema) {
  // A null format counts as no struct, so that columnsOf goes on to describeColumn, which reports
  // it.
  return schema.format != nullptr && parseFormat(schema.format).is_struct;
}

}  // namespace

namespace {

// The offsets or views of a string or binary array, checked before any element is read
// through them: offsets that go backwards, or views that point outside their buffer,
// would send a reader far outside the array. (An offset beyond the end of the data
// buffer cannot be seen: the interface does not give that buffer's size.)
constexpr int64_t kOffsetsPerPiece = int64_t{1} << 18;

// Returns the length every element has, when all have one, else -1: the same pass
// spares a reader of ids of one width its own pass over the offsets.
template <typename Offset>
int64_t checkOffsets(const char* at, int64_t n, bool has_data) {
  const auto offset = [at](int64_t j) { return loadElement<Offset>(at + j * static_cast<int64_t>(sizeof(Offset))); };
  if (offset(0) < 0) malformed("malformed Arrow array: a string or binary column has a negative offset");
  // Each offset against the one before it, without a branch so that the loop
  // vectorises, in pieces on every core: a long column is read at the memory's pace.
  // Lengths in the offsets' own unsigned width; any bit set in `other`: one differs.
  using Length = std::make_unsigned_t<Offset>;
  const auto length = [&](int64_t j) {
    return static_cast<Length>(static_cast<Length>(offset(j + 1)) - static_cast<Length>(offset(j)));
  };
  const Length first = length(0);
  const int64_t pieces = (n + kOffsetsPerPiece - 1) / kOffsetsPerPiece;
  std::atomic<bool> backwards{false}, unequal{false};
  inParallel(static_cast<size_t>(pieces), teamSize(), [&](size_t p) {
    const int64_t begin = 1 + static_cast<int64_t>(p) * kOffsetsPerPiece;
    const int64_t end = std::min(n, begin + kOffsetsPerPiece - 1);
    unsigned back = 0;
    Length other = 0;
    for (int64_t j = begin; j <= end; ++j) {
      back |= static_cast<unsigned>(offset(j) < offset(j - 1));
      other |= static_cast<Length>(length(j - 1) ^ first);
    }
    if (back != 0) backwards.store(true, std::memory_order_relaxed);
    if (other != 0) unequal.store(true, std::memory_order_relaxed);
  });
  if (backwards.load()) malformed("malformed Arrow array: the offsets of a string or binary column go backwards");
  if (!has_data && offset(n) != offset(0)) {
    malformed("malformed Arrow array: a string or binary column with bytes but no data buffer");
  }
  return unequal.load() ? -1 : static_cast<int64_t>(first);
}

void checkViews(const ArrowArray& array, const Chunk& chunk, int64_t n) {
  const auto* sizes = static_cast<const int64_t*>(array.buffers[array.n_buffers - 1]);
  for (int64_t j = 0; j < n; ++j) {
    if (!chunk.valid(j)) continue;  // a null's view is never read
    const ByteView v = loadElement<ByteView>(chunk.base + j * chunk.stride);
    if (v.size < 0) malformed("malformed Arrow array: a string or binary view has a negative size");
    // Values of up to 12 bytes lie inside the view itself, which then has no buffer index or
    // offset to check.
    if (v.size <= 12) continue;
    // The index is tested before it is used on either array. The end is summed in 64 bits: offset
    // 2,147,483,000 plus size 1,000 is beyond the 32-bit maximum of 2,147,483,647 and would wrap
    // to a negative number that passes.
    if (v.buffer < 0 || v.buffer >= chunk.n_variadic || v.offset < 0 || sizes == nullptr ||
        chunk.variadic[v.buffer] == nullptr ||
        static_cast<int64_t>(v.offset) + v.size > sizes[v.buffer]) {
      malformed("malformed Arrow array: a string or binary view points outside its buffers");
    }
  }
}

}  // namespace

Chunk chunkOfArray(const ArrowArray& array, ElementKind kind, int64_t extra_offset) {
  // Fixed-width and Boolean columns have a validity and a value buffer; strings and
  // binaries also their data; views their variadic buffers and a buffer of their sizes.
  const bool bytes = isBytes(kind);
  const int64_t buffers = isView(kind) ? 3 : bytes ? 3 : 2;
  if (array.length < 0 || array.offset < 0 || array.buffers == nullptr ||
      (isView(kind) ? array.n_buffers < buffers : array.n_buffers != buffers)) {
    malformed(bytes ? "malformed Arrow array: a string or binary column needs a non-negative "
                      "length and offset and its buffers"
                    : "malformed Arrow array: a primitive column needs a non-negative length "
                      "and offset and two buffers");
  }
  const int64_t offset = array.offset + extra_offset;
  const uint8_t* validity =
      array.null_count != 0 ? static_cast<const uint8_t*>(array.buffers[0]) : nullptr;
  const auto* values = static_cast<const char*>(array.buffers[1]);
  if (values == nullptr && array.length > 0) malformed("malformed Arrow array: the value buffer is missing");
  const int64_t width = widthOf(kind);
  Chunk chunk{values == nullptr ? nullptr : values + offset * width, array.length, width,
              validity, offset};
  const int64_t readable = std::max<int64_t>(0, array.length - extra_offset);
  if (isView(kind)) {
    chunk.variadic = reinterpret_cast<const char* const*>(array.buffers + 2);
    chunk.n_variadic = array.n_buffers - 3;
    if (readable > 0) checkViews(array, chunk, readable);
  } else if (bytes) {
    chunk.data = static_cast<const char*>(array.buffers[2]);
    if (readable > 0) {
      const int64_t same = width == 4 ? checkOffsets<int32_t>(chunk.base, readable, chunk.data != nullptr)
                                      : checkOffsets<int64_t>(chunk.base, readable, chunk.data != nullptr);
      if (readable == array.length) chunk.same_length = same;  // every element checked
    }
    if (chunk.data == nullptr && array.length > 0) {
      // An empty data buffer may be given as null; no element then reads it.
      static const char kEmpty = '\0';
      chunk.data = &kEmpty;
    }
  }
  return chunk;
}

namespace {

Chunk chunkOf(const ArrowArray& array, const ColumnChunks& column, int64_t extra_offset) {
  if (column.indices != ElementKind::Other && array.dictionary == nullptr) {
    malformed("malformed Arrow array: a dictionary-encoded column without its dictionary");
  }
  Chunk chunk = chunkOfArray(array, column.storedKind(), extra_offset);
  if (column.indices != ElementKind::Other) chunk.dictionary = array.dictionary;
  return chunk;
}

// A column of a type no reader takes gets no chunks.
bool readable(const ColumnChunks& column) { return column.storedKind() != ElementKind::Other; }

}  // namespace

std::vector<ColumnChunks> columnsOf(const ArrowSchema& schema, bool& is_table) {
  std::vector<ColumnChunks> columns;
  is_table = isStruct(schema);
  if (!is_table) {
    columns.push_back(describeColumn(schema));
    return columns;
  }
  for (int64_t i = 0; i < schema.n_children; ++i) {
    // Each field gets a column, even one of an unreadable type, because appendChunks pairs
    // children with columns by position.
    const ArrowSchema* field = schema.children != nullptr ? schema.children[i] : nullptr;
    if (field == nullptr) malformed("malformed Arrow schema: a struct field is missing");
    columns.push_back(describeColumn(*field));
  }
  return columns;
}

namespace {

// The chunk of `array` for the column, `length` elements long when not negative (a
// struct's child, which must be that long).
Chunk structuredChunk(const ArrowArray& array, const ColumnChunks& column, int64_t extra_offset,
                      int64_t length) {
  Chunk chunk = chunkOf(array, column, extra_offset);
  if (length >= 0) {
    // The child must reach past the struct's offset: offset 2 and length 5 need a child of at
    // least 7. A longer child is cut to the struct's length.
    if (array.length - extra_offset < length) {
      malformed("malformed Arrow struct array: a child is shorter than the struct");
    }
    chunk.length = length;
  }
  return chunk;
}

// The chunk of a decimal array, converted to doubles that the column keeps.
Chunk decimalChunk(const ArrowArray& array, ColumnChunks& column, int64_t extra_offset,
                   int64_t length) {
  if (array.length < 0 || array.offset < 0 || array.buffers == nullptr || array.n_buffers != 2) {
    malformed("malformed Arrow array: a decimal column needs a non-negative length and offset "
              "and two buffers");
  }
  const int64_t offset = array.offset + extra_offset;
  const int64_t n = length >= 0 ? length : array.length;
  if (length >= 0 && array.length - extra_offset < length) {
    malformed("malformed Arrow struct array: a child is shorter than the struct");
  }
  const auto* values = static_cast<const char*>(array.buffers[1]);
  if (values == nullptr && n > 0) malformed("malformed Arrow array: the value buffer is missing");
  auto doubles = std::make_shared<std::vector<double>>(static_cast<size_t>(n));
  if (n > 0) {
    // No bitmap is passed, so slots under nulls are converted too; the chunk's validity marks
    // them.
    decimalsToDoubles(values + offset * column.decimal_bytes, n, column.decimal_bytes,
                      column.decimal_scale, doubles->data());
  }
  const uint8_t* validity =
      array.null_count != 0 ? static_cast<const uint8_t*>(array.buffers[0]) : nullptr;
  // The doubles already start at the first wanted element, so the base is not shifted; the offset
  // serves the original bitmap only.
  Chunk chunk{reinterpret_cast<const char*>(doubles->data()), n,
              static_cast<int64_t>(sizeof(double)), validity, offset};
  // Moving the shared pointer leaves the doubles where they are, so the chunk's base stays valid.
  column.converted.push_back(std::move(doubles));
  return chunk;
}

// Appends the chunk of `array` to the column; a malformed array of a kind only keys
// read is noted in the column instead (see ColumnChunks::fault).
void appendChunk(const ArrowArray& array, ColumnChunks& column, int64_t extra_offset,
                 int64_t length) {
  if (column.decimal_bytes != 0) {
    column.chunks.push_back(decimalChunk(array, column, extra_offset, length));
    return;
  }
  // This rests on the order of ElementKind: kinds before Date32 let the error through, Date32 and
  // later ones record it. Reordering the enum would change which columns fail at once.
  if (column.storedKind() < ElementKind::Date32) {
    column.chunks.push_back(structuredChunk(array, column, extra_offset, length));
    return;
  }
  if (!column.fault.empty()) return;
  try {
    column.chunks.push_back(structuredChunk(array, column, extra_offset, length));
  } catch (const std::invalid_argument& e) {
    // Chunks from earlier arrays go as well, so that a faulty column is not mistaken for a shorter
    // one, and later arrays are skipped. blobsOf raises the fault once the column is actually
    // used.
    column.fault = e.what();
    column.chunks.clear();
  }
}

}  // namespace

// The columns must come from columnsOf on the same schema, as they are indexed by its fields.
void appendChunks(const ArrowSchema& schema, const ArrowArray& array,
                  std::vector<ColumnChunks>& columns) {
  if (!isStruct(schema)) {
    ColumnChunks& column = columns[0];
    if (readable(column)) appendChunk(array, column, 0, -1);
    return;
  }
  if (array.n_children != schema.n_children || array.offset < 0 ||
      (array.n_children > 0 && array.children == nullptr)) {
    malformed("malformed Arrow struct array: children do not match the schema");
  }
  // An uncounted -1 with a bitmap is refused without looking at the bits; a nonzero count without
  // a bitmap passes.
  if (array.null_count != 0 && array.n_buffers > 0 && array.buffers != nullptr &&
      array.buffers[0] != nullptr) {
    malformed("tables with null rows are not supported");
  }
  for (int64_t i = 0; i < schema.n_children; ++i) {
    const ArrowArray* child = array.children[i];
    if (child == nullptr) malformed("malformed Arrow struct array: a child is missing");
    ColumnChunks& column = columns[static_cast<size_t>(i)];
    if (!readable(column)) continue;
    appendChunk(*child, column, array.offset, array.length);
  }
}

// ---- BatchReader ----

BatchReader::BatchReader(ArrowOwner<ArrowArrayStream> stream)
    : stream_(std::move(stream)), schema_(new ArrowSchema{}) {
  if (stream_->get_schema == nullptr || stream_->get_next == nullptr) {
    malformed("malformed Arrow stream: a callback is missing");
  }
  // The schema starts zeroed, so if this call fails without filling it, its owner only deletes it.
  // An exception here also releases the stream, whose member is already built.
  if (int code = stream_->get_schema(stream_.get(), schema_.get())) fail(code);
  if (schema_->release == nullptr) malformed("malformed Arrow stream: get_schema gave a released schema");
  columns_ = columnsOf(*schema_, is_table_);
}

void BatchReader::fail(int code) {
  // The text belongs to the stream, so it is copied into the exception. Without one, the code is
  // read as an errno value.
  const char* text =
      stream_->get_last_error != nullptr ? stream_->get_last_error(stream_.get()) : nullptr;
  throw std::runtime_error("Arrow stream failed: " +
                           (text != nullptr ? printable(text, 4096, true) : std::string(std::strerror(code))));
}

bool BatchReader::next() {
  // The batch before goes first: one batch is held at a time.
  batch_.reset();
  // These chunks point into the batch just released, so they are dropped before anything can fail
  // below; a fault likewise ends with its batch.
  for (ColumnChunks& column : columns_) {
    column.chunks.clear();
    column.converted.clear();
    column.fault.clear();
  }
  ArrowOwner<ArrowArray> batch(new ArrowArray{});
  if (int code = stream_->get_next(stream_.get(), batch.get())) fail(code);
  // A successful call that leaves the array released is how a stream signals its end.
  if (batch->release == nullptr) return false;
  // Ownership is taken before the chunks are made, so the buffers they borrow are held by the
  // reader even if a later column throws.
  batch_ = std::move(batch);
  appendChunks(*schema_, *batch_, columns_);
  return true;
}

}  // namespace trel
