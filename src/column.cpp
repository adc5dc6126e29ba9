/*
 * Reshapes column descriptions and gathers integer columns for the kernels. The functions that
 * narrow, reinterpret or wrap a column copy only its chunk descriptors, so their results still
 * point into the producer's memory. UInt64Column reads in place when the layout allows and
 * otherwise appends chunk by chunk to its own vector. A wrong kind raises WrongType, while
 * unusable contents raise invalid_argument.
 */
#include "column.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "parallel.h"

namespace trel {

namespace {

// One dictionary when both chunks read the same dictionary buffers.
bool sameDictionary(const ArrowArray& a, const ArrowArray& b) {
  if (&a == &b) return true;
  // Buffers are compared by address, not content: two equal dictionaries stored apart count as
  // different.
  if (a.length != b.length || a.offset != b.offset || a.n_buffers != b.n_buffers) return false;
  for (int64_t i = 0; i < a.n_buffers; ++i) {
    if (a.buffers[i] != b.buffers[i]) return false;
  }
  return true;
}

}  // namespace

ColumnChunks dictionaryIndices(const ColumnChunks& column) {
  // A column that is not dictionary-encoded leaves here, so the loop below may dereference each
  // chunk's dictionary.
  if (column.indices == ElementKind::Other) return column;
  for (const Chunk& c : column.chunks) {
    if (!sameDictionary(*column.chunks.front().dictionary, *c.dictionary)) {
      throw std::invalid_argument("the chunks of a dictionary-encoded column have different "
                                  "dictionaries: unify them first");
    }
  }
  ColumnChunks indices = column;
  indices.kind = column.indices;
  // Clearing this makes the result an ordinary column of integers: a second call returns it
  // unchanged.
  indices.indices = ElementKind::Other;
  return indices;
}

ColumnChunks rowsOf(const ColumnChunks& column, int64_t begin, int64_t end) {
  ColumnChunks rows = column;
  rows.chunks.clear();
  // Boolean values are addressed by bit from the chunk's start, as its validity is.
  const bool bits = column.storedKind() == ElementKind::Boolean;
  int64_t start = 0;
  for (const Chunk& c : column.chunks) {
    // The overlap of the wanted rows with this chunk, in column positions. With chunks of 4 and 6
    // rows and the range [3, 7), the first gives lo 3, hi 4 (skip 3, one row) and the second lo 4,
    // hi 7 (skip 0, three rows). Chunks without overlap are dropped, and a range past the end is
    // cut short.
    const int64_t lo = std::max(begin, start), hi = std::min(end, start + c.length);
    if (lo < hi) {
      Chunk part = c;
      const int64_t skip = lo - start;
      // A Boolean chunk keeps its base, since a row may start inside a byte; its position is
      // carried by validity_offset alone, which therefore advances even when there is no bitmap.
      if (!bits && part.base != nullptr) part.base += skip * c.stride;
      part.validity_offset += skip;
      part.length = hi - lo;
      rows.chunks.push_back(part);
    }
    start += c.length;
  }
  return rows;
}

ColumnChunks chunksOf(const BufferView& view) {
  // A view of a non-numeric kind becomes a Boolean column without chunks: it has no rows, and
  // requireNumeric refuses it with the advice to cast.
  if (!isNumeric(view.kind())) return ColumnChunks{ElementKind::Boolean, {}, "bool", "b", ""};
  return ColumnChunks{view.kind(),
                      {Chunk{static_cast<const char*>(view.data()), view.length(),
                             widthOf(view.kind()), nullptr, 0}},
                      "", "", ""};
}

std::string columnLabel(size_t index, const ColumnChunks& column) {
  std::string label = "column " + std::to_string(index);
  if (!column.name.empty()) label += " (\"" + column.name + "\")";
  return label;
}

void requireNumeric(const ColumnChunks& column, const std::string& where) {
  if (isNumeric(column.kind)) return;
  const char* reason = "is not supported: expected a numeric column";
  if (column.kind == ElementKind::Boolean) reason = "is not numeric: cast it to a number type first";
  if (column.kind == ElementKind::Timestamp) reason = "holds timestamps, not numbers: cast it to int64 first";
  throw WrongType((where.empty() ? "" : where + ": ") + "column type " + column.type +
                  " (format \"" + column.format + "\") " + reason);
}

namespace {

template <typename Element>
void appendIntegers(const Chunk& c, const char* what, std::vector<uint64_t>& out) {
  for (int64_t j = 0; j < c.length; ++j) {
    // Tested before the load, because the bytes under a null carry no meaning.
    if (!c.valid(j)) throw std::invalid_argument(std::string(what) + " must not hold nulls");
    const Element e = loadElement<Element>(c.base + j * c.stride);
    if constexpr (std::is_signed_v<Element>) {
      if (e < 0) throw std::invalid_argument(std::string(what) + " must not be negative");
    }
    out.push_back(static_cast<uint64_t>(e));
  }
}

}  // namespace

namespace {

constexpr size_t kValuesPerSignPiece = size_t{1} << 18;

// Whether any of the values, read as int64, is negative: the sign bits of pieces, in
// parallel (a column of timestamps is read at the memory's pace by more than one core).
bool anyNegative(const uint64_t* values, size_t n) {
  // Rounds up: 300000 values make two pieces, the second ending at n, and zero values make none.
  const size_t pieces = (n + kValuesPerSignPiece - 1) / kValuesPerSignPiece;
  std::atomic<bool> found{false};
  inParallel(pieces, teamSize(), [&](size_t p) {
    const size_t begin = p * kValuesPerSignPiece, end = std::min(n, begin + kValuesPerSignPiece);
    uint64_t bits = 0;
    // The OR has bit 63 set exactly when at least one value has it, so a piece needs no branch per
    // value.
    for (size_t i = begin; i < end; ++i) bits |= values[i];
    // The flag only ever goes from false to true, so pieces may store it in any order.
    if (bits >> 63 != 0) found.store(true, std::memory_order_relaxed);
  });
  return found.load();
}

}  // namespace

UInt64Column::UInt64Column(const ColumnChunks& column, const char* what) {
  const ElementKind kind = column.kind;
  if (!isInteger(kind) && kind != ElementKind::Timestamp) {
    throw WrongType(std::string(what) + " must be an integer or timestamp column, got " +
                    column.type + " (format \"" + column.format + "\")");
  }
  // Reading in place needs all of these at once: 8-byte elements, one chunk, no gaps and no
  // validity bitmap. A bitmap sends the column to the copy even if it marks no null, since only
  // that path looks at single bits.
  if (widthOf(kind) == 8 && column.chunks.size() == 1 && column.chunks[0].stride == 8 &&
      column.chunks[0].validity == nullptr) {
    const Chunk& c = column.chunks[0];
    in_place_ = reinterpret_cast<const uint64_t*>(c.base);
    size_ = static_cast<size_t>(c.length);
    // Signed ticks are read as unsigned, which keeps their order only when none is negative.
    if (kind != ElementKind::UInt64 && anyNegative(in_place_, size_)) {
      throw std::invalid_argument(std::string(what) + " must not be negative");
    }
    return;
  }
  copy_.reserve(static_cast<size_t>(column.rows()));
  for (const Chunk& c : column.chunks) {
    visitKind(kind, [&](auto tag) {
      using Element = typename decltype(tag)::stored;
      // The lambda is compiled for each kind visitKind knows; this test keeps appendIntegers from
      // being instantiated for elements that are not integers.
      if constexpr (std::is_integral_v<Element>) appendIntegers<Element>(c, what, copy_);
    });
  }
  size_ = copy_.size();
}

}  // namespace trel
