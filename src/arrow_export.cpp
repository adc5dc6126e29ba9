#include "arrow_export.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "arrow_format.h"

namespace trel {

bool isUtf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len || s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

namespace {

constexpr int64_t kNullable = 2;  // ARROW_FLAG_NULLABLE: any field may hold nulls

std::atomic<int64_t> live{0};

// Every private part of an exported structure counts itself among the live exports.
struct Counted {
  Counted() noexcept { live.fetch_add(1, std::memory_order_relaxed); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { live.fetch_sub(1, std::memory_order_relaxed); }
};

// Stands in for an empty buffer: a consumer may read through any non-validity buffer
// pointer, so none is null, and an empty vector may have no storage.
alignas(64) constexpr uint8_t kEmpty[64] = {};

const void* bufferOf(const std::vector<uint8_t>& bytes) {
  return bytes.empty() ? kEmpty : bytes.data();
}

// ---- checks ----

[[noreturn]] void refuse(const ExportColumn& c, const std::string& fault) {
  throw std::invalid_argument("cannot export column \"" + printable(c.name.c_str()) + "\" of format \"" +
                              printable(c.format.c_str()) + "\": " + fault);
}

int64_t nullsIn(const std::vector<uint8_t>& bitmap, int64_t length) {
  int64_t valid = 0;
  const int64_t whole = length / 8;
  for (int64_t i = 0; i < whole; ++i) valid += __builtin_popcount(bitmap[static_cast<size_t>(i)]);
  // Bits past the length are padding, whatever their value.
  if (length % 8 != 0) {
    const unsigned mask = (1u << (length % 8)) - 1;
    valid += __builtin_popcount(bitmap[static_cast<size_t>(whole)] & mask);
  }
  return length - valid;
}

void expectSize(const ExportColumn& c, const char* buffer, size_t got, size_t want) {
  if (got != want) {
    refuse(c, std::string(buffer) + " of " + std::to_string(got) + " bytes where " +
                  std::to_string(want) + " are expected");
  }
}


// Offsets are read with memcpy: a vector of bytes promises no int64 alignment.
int64_t offsetAt(const ExportColumn& c, int64_t i) {
  int64_t v;
  std::memcpy(&v, c.values.data() + static_cast<size_t>(i) * 8, 8);
  return v;
}

void check(const ExportColumn& c) {
  const ExportLayout layout = exportLayout(c.format);
  // Both travel as C strings: an inner NUL would cut them short.
  if (c.format.find('\0') != std::string::npos || c.name.find('\0') != std::string::npos) {
    refuse(c, "a NUL byte in the format or the name");
  }
  // Arrow names and strings are UTF-8; consumers may trust them to be.
  if (!isUtf8(reinterpret_cast<const uint8_t*>(c.name.data()), c.name.size())) {
    refuse(c, "a name that is not UTF-8");
  }
  if (c.length < 0) refuse(c, "a negative length");
  if (c.null_count < 0 || c.null_count > c.length) refuse(c, "null_count outside [0, length]");
  const auto n = static_cast<uint64_t>(c.length);
  // No vector holds more bytes than this, so a larger length cannot match its buffers.
  if (n > std::numeric_limits<size_t>::max() / 16) refuse(c, "a length no buffer can hold");
  const size_t bitmap_bytes = static_cast<size_t>((n + 7) / 8);
  if (c.validity.empty()) {
    if (c.null_count != 0) refuse(c, "nulls without a validity bitmap");
  } else {
    expectSize(c, "a validity bitmap", c.validity.size(), bitmap_bytes);
    const int64_t nulls = nullsIn(c.validity, c.length);
    if (nulls != c.null_count) {
      refuse(c, "null_count is " + std::to_string(c.null_count) + " but the bitmap has " +
                    std::to_string(nulls) + " nulls");
    }
  }
  switch (layout.kind) {
    case ExportLayout::Bits: expectSize(c, "a value bitmap", c.values.size(), bitmap_bytes); break;
    case ExportLayout::Fixed:
      expectSize(c, "a value buffer", c.values.size(), static_cast<size_t>(n) * layout.width);
      break;
    case ExportLayout::Offsets: {
      expectSize(c, "an offset buffer", c.values.size(), static_cast<size_t>(n + 1) * 8);
      if (offsetAt(c, 0) != 0) refuse(c, "offsets that do not start at 0");
      for (int64_t i = 0; i < c.length; ++i) {
        if (offsetAt(c, i + 1) < offsetAt(c, i)) refuse(c, "falling offsets");
      }
      if (static_cast<uint64_t>(offsetAt(c, c.length)) != c.data.size()) {
        refuse(c, "offsets that do not end at the end of the data");
      }
      if (c.format == "U") {
        for (int64_t i = 0; i < c.length; ++i) {
          const int64_t start = offsetAt(c, i);
          if (!isUtf8(c.data.data() + start, static_cast<size_t>(offsetAt(c, i + 1) - start))) {
            refuse(c, "string " + std::to_string(i) + " is not UTF-8");
          }
        }
      }
      return;
    }
  }
  if (!c.data.empty()) refuse(c, "a data buffer for a fixed-width format");
}

// ---- schemas ----

// A schema's private part: everything the structure points to. The children's
// structures live here, each with a private part of its own, so a consumer may move
// any child out and release it apart from its parent.
struct SchemaNode : Counted {
  std::string format;
  std::string name;
  std::vector<ArrowSchema> children;  // sized once: the pointers below stay put
  std::vector<ArrowSchema*> pointers;
  ~SchemaNode() {
    for (ArrowSchema& child : children) {
      if (child.release != nullptr) child.release(&child);
    }
  }
};

void releaseSchema(ArrowSchema* schema) {
  delete static_cast<SchemaNode*>(schema->private_data);
  schema->release = nullptr;
}

// Writes `out` once, from a finished node that it then owns.
void handOut(std::unique_ptr<SchemaNode> node, int64_t flags, ArrowSchema* out) {
  SchemaNode& n = *node;
  *out = ArrowSchema{n.format.c_str(), n.name.c_str(), nullptr, flags,
                     static_cast<int64_t>(n.children.size()),
                     n.pointers.empty() ? nullptr : n.pointers.data(), nullptr, &releaseSchema,
                     node.release()};
}

void fieldSchema(const ExportColumn& column, ArrowSchema* out) {
  auto node = std::make_unique<SchemaNode>();
  node->format = column.format;
  node->name = column.name;
  handOut(std::move(node), kNullable, out);
}

void structSchema(const std::vector<ExportColumn>& columns, ArrowSchema* out) {
  auto node = std::make_unique<SchemaNode>();
  node->format = "+s";
  // Value-initialised: a child not yet filled reads as released, which the node's
  // destructor skips if a later child fails.
  node->children.resize(columns.size());
  node->pointers.resize(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    node->pointers[i] = &node->children[i];
    fieldSchema(columns[i], &node->children[i]);
  }
  handOut(std::move(node), 0, out);
}

// ---- arrays ----

// An array's private part: its share of the data, its buffer list and its children,
// laid out as SchemaNode's.
struct ArrayNode : Counted {
  std::shared_ptr<const ExportColumn> column;  // null for a struct array, whose children hold shares
  const void* buffers[3] = {};
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> pointers;
  ~ArrayNode() {
    for (ArrowArray& child : children) {
      if (child.release != nullptr) child.release(&child);
    }
  }
};

void releaseArray(ArrowArray* array) {
  delete static_cast<ArrayNode*>(array->private_data);
  array->release = nullptr;
}

void handOut(std::unique_ptr<ArrayNode> node, int64_t length, int64_t null_count,
             int64_t n_buffers, ArrowArray* out) {
  ArrayNode& n = *node;
  *out = ArrowArray{length, null_count, 0, n_buffers, static_cast<int64_t>(n.children.size()),
                    n.buffers, n.pointers.empty() ? nullptr : n.pointers.data(), nullptr,
                    &releaseArray, node.release()};
}

void columnArray(std::shared_ptr<const ExportColumn> column, ArrowArray* out) {
  const ExportColumn& c = *column;
  const bool offsets = exportLayout(c.format).kind == ExportLayout::Offsets;
  auto node = std::make_unique<ArrayNode>();
  node->buffers[0] = c.null_count != 0 ? c.validity.data() : nullptr;
  node->buffers[1] = bufferOf(c.values);
  node->buffers[2] = bufferOf(c.data);
  const int64_t length = c.length;
  const int64_t null_count = c.null_count;
  node->column = std::move(column);
  handOut(std::move(node), length, null_count, offsets ? 3 : 2, out);
}

void structArray(const std::shared_ptr<const std::vector<ExportColumn>>& columns, int64_t rows,
                 ArrowArray* out) {
  auto node = std::make_unique<ArrayNode>();
  const size_t n = columns->size();
  node->children.resize(n);
  node->pointers.resize(n);
  for (size_t i = 0; i < n; ++i) {
    node->pointers[i] = &node->children[i];
    // Each child's share keeps the whole table: the shares alias its columns.
    columnArray(std::shared_ptr<const ExportColumn>(columns, &(*columns)[i]), &node->children[i]);
  }
  // One buffer, null: no row of a table is null.
  handOut(std::move(node), rows, 0, 1, out);
}

// ---- streams ----

struct StreamState : Counted {
  std::shared_ptr<const std::vector<ExportColumn>> columns;
  int64_t rows = 0;
  bool served = false;
  // The failure of the last callback; empty after a success. A fixed buffer, so that
  // recording an allocation failure allocates nothing.
  char error[256] = {};
};

StreamState& stateOf(ArrowArrayStream* stream) {
  return *static_cast<StreamState*>(stream->private_data);
}

// Runs one callback's work: 0, or an errno code with its text kept for get_last_error.
// Nothing is thrown across the C boundary.
template <typename Work>
int guarded(StreamState& state, Work&& work) noexcept {
  state.error[0] = '\0';
  int code = 0;
  const char* text = "";
  try {
    work();
    return 0;
  } catch (const std::bad_alloc&) {
    code = ENOMEM;
    text = "trel: out of memory while exporting a table";
  } catch (const std::exception& e) {
    code = EINVAL;
    text = e.what();
  } catch (...) {
    code = EIO;
    text = "trel: unknown failure while exporting a table";
  }
  std::snprintf(state.error, sizeof state.error, "%s", text);
  return code;
}

int streamSchema(ArrowArrayStream* stream, ArrowSchema* out) {
  StreamState& state = stateOf(stream);
  return guarded(state, [&] { structSchema(*state.columns, out); });
}

int streamNext(ArrowArrayStream* stream, ArrowArray* out) {
  StreamState& state = stateOf(stream);
  return guarded(state, [&] {
    if (state.served) {
      *out = ArrowArray{};  // a released array: the end of the stream
      return;
    }
    structArray(state.columns, state.rows, out);
    state.served = true;
  });
}

const char* streamError(ArrowArrayStream* stream) {
  const StreamState& state = stateOf(stream);
  return state.error[0] != '\0' ? state.error : nullptr;
}

void releaseStream(ArrowArrayStream* stream) {
  delete static_cast<StreamState*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

ExportLayout exportLayout(const std::string& format) {
  if (format == "b") return {ExportLayout::Bits, 0};
  if (format == "c" || format == "C") return {ExportLayout::Fixed, 1};
  if (format == "s" || format == "S") return {ExportLayout::Fixed, 2};
  if (format == "i" || format == "I" || format == "f" || format == "tdD") return {ExportLayout::Fixed, 4};
  if (format == "l" || format == "L" || format == "g" || format == "tdm") return {ExportLayout::Fixed, 8};
  if (format == "U" || format == "Z") return {ExportLayout::Offsets, 8};
  // "ts" + unit + ":" + zone, the zone possibly empty.
  if (format.size() >= 4 && format.compare(0, 2, "ts") == 0 &&
      format[2] != '\0' && std::strchr("smun", format[2]) != nullptr && format[3] == ':') {
    return {ExportLayout::Fixed, 8};
  }
  throw std::invalid_argument("trel does not export columns of format \"" +
                              printable(format.c_str()) + "\"");
}

ColumnExport::ColumnExport(ExportColumn column) {
  check(column);
  column_ = std::make_shared<const ExportColumn>(std::move(column));
}

void ColumnExport::exportSchema(ArrowSchema* out) const { fieldSchema(*column_, out); }

void ColumnExport::exportArray(ArrowArray* out) const { columnArray(column_, out); }

TableExport::TableExport(std::vector<ExportColumn> columns) {
  for (const ExportColumn& c : columns) {
    check(c);
    if (c.length != columns.front().length) {
      refuse(c, "a length of " + std::to_string(c.length) + " in a table of " +
                    std::to_string(columns.front().length) + " rows");
    }
  }
  rows_ = columns.empty() ? 0 : columns.front().length;
  columns_ = std::make_shared<const std::vector<ExportColumn>>(std::move(columns));
}

void TableExport::exportSchema(ArrowSchema* out) const { structSchema(*columns_, out); }

void TableExport::exportStream(ArrowArrayStream* out) const {
  auto state = std::make_unique<StreamState>();
  state->columns = columns_;
  state->rows = rows_;
  *out = ArrowArrayStream{&streamSchema, &streamNext, &streamError, &releaseStream, state.release()};
}

int64_t liveExports() { return live.load(std::memory_order_relaxed); }

}  // namespace trel
