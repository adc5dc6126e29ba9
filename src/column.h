// Columns as the kernels read them: typed runs of elements in place (a base
// pointer, a length, a stride and a validity bitmap), whatever produced them.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "arrow_abi.h"
#include "type.h"

namespace trel {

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
  // Of a string or binary chunk: the bytes its offsets point into, or the variadic
  // buffers its views point into.
  const char* data = nullptr;
  const char* const* variadic = nullptr;
  int64_t n_variadic = 0;
  // Of a string or binary chunk with offsets: the length all its elements have, found
  // when the offsets are checked, or -1 (lengths differ, or not known).
  int64_t same_length = -1;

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
  // chunks hold, and the kind of its dictionary's values; Other for every other column.
  ElementKind indices = ElementKind::Other;
  ElementKind values = ElementKind::Other;
  // Of a timestamp column (or dictionary values): the unit, 's', 'm', 'u' or 'n'
  // ('\0' where unknown), and the time zone, empty for none.
  char unit = '\0';
  std::string zone = std::string();
  // Of a date, string or binary column: the first malformation of its arrays, whose
  // chunks are then left out. Only readers of these kinds (keys) meet it; a reader of
  // numbers refuses the column for its type first.
  std::string fault = std::string();
  // Of a decimal column, read as doubles (kind Double): the element width in bytes (0
  // for every other column) and the scale, and the doubles converted from each array,
  // which its chunks point into, shared by every copy of the column.
  int decimal_bytes = 0;
  int32_t decimal_scale = 0;
  std::vector<std::shared_ptr<const std::vector<double>>> converted = {};

  // The kind the chunks hold: the column's own, or a dictionary column's indices.
  ElementKind storedKind() const { return kind != ElementKind::Other ? kind : indices; }
  // The number of elements, nulls included.
  int64_t rows() const {
    int64_t n = 0;
    for (const Chunk& c : chunks) n += c.length;
    return n;
  }
};

// Rows [begin, end) of a column, read in place.
ColumnChunks rowsOf(const ColumnChunks& column, int64_t begin, int64_t end);

// A dictionary-encoded column read as its indices; any other column as it is. Equal
// indices stand for equal values only under one dictionary: chunks with different
// dictionaries are refused (invalid_argument).
ColumnChunks dictionaryIndices(const ColumnChunks& column);

// The column a view reads, as one contiguous chunk without nulls.
ColumnChunks chunksOf(const BufferView& view);

// Refuses, with WrongType, a column whose values are not numbers. `where` names
// the column at the start of the message ("column 1 (\"price\")"), or is empty.
void requireNumeric(const ColumnChunks& column, const std::string& where);

// "column <index>", with the producer's name in quotes when it gave one.
std::string columnLabel(size_t index, const ColumnChunks& column);

// The values of an integer or timestamp column as unsigned 64-bit integers.
// Refuses other kinds (WrongType) and nulls or negative values (invalid_argument);
// `what` names the column in the messages.
class UInt64Column {
 public:
  UInt64Column(const ColumnChunks& column, const char* what);
  // One contiguous, null-free 8-byte chunk is read in place; anything else is copied once.
  const uint64_t* data() const { return in_place_ != nullptr ? in_place_ : copy_.data(); }
  size_t size() const { return size_; }
  // True when the values are read in place: the column's memory must outlive this object.
  bool borrowed() const { return in_place_ != nullptr; }

 private:
  const uint64_t* in_place_ = nullptr;
  std::vector<uint64_t> copy_;
  size_t size_ = 0;
};

// The element at p, copied out: column memory need not be aligned.
template <typename Element>
inline Element loadElement(const char* p) {
  Element e;
  std::memcpy(&e, p, sizeof e);
  return e;
}

// The double of the element at p, read with the conversion of its view class.
template <typename Element>
inline double readDouble(const char* p) {
  return ToDouble<Element>::convert(loadElement<Element>(p));
}

// Calls f(x) for every non-null element of the chunk, in order, as a double.
// Boolean, Timestamp and Other chunks are not numeric and yield nothing.
template <typename F>
void forEachDouble(ElementKind kind, const Chunk& c, F&& f) {
  visitKind(kind, [&](auto tag) {
    if constexpr (isNumeric(decltype(tag)::kind)) {
      using Element = typename decltype(tag)::stored;
      if (c.validity == nullptr && c.stride == static_cast<int64_t>(sizeof(Element))) {
        const char* p = c.base;
        for (int64_t j = 0; j < c.length; ++j, p += sizeof(Element)) f(readDouble<Element>(p));
        return;
      }
      for (int64_t j = 0; j < c.length; ++j) {
        if (c.valid(j)) f(readDouble<Element>(c.base + j * c.stride));
      }
    }
  });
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
  return visitKind(kind, [&](auto tag) -> int64_t {
    if constexpr (isNumeric(decltype(tag)::kind)) {
      return copyTyped<typename decltype(tag)::stored>(c, begin, n, out);
    } else {
      return 0;
    }
  });
}

// A numeric column read forward in runs as doubles, with NaN for nulls, whatever its
// chunk boundaries.
class DoubleCursor {
 public:
  explicit DoubleCursor(const ColumnChunks& column) : column_(&column) {}

  // Elements left in the current chunk (0 at the end of the column).
  int64_t left() {
    while (chunk_ < column_->chunks.size() && position_ == column_->chunks[chunk_].length) {
      ++chunk_;
      position_ = 0;
    }
    return chunk_ < column_->chunks.size() ? column_->chunks[chunk_].length - position_ : 0;
  }

  // The next n <= left() elements into out.
  void read(int64_t n, double* out) {
    if (n == 0) return;
    const Chunk& c = column_->chunks[chunk_];
    const Chunk run{c.base + position_ * c.stride, n, c.stride, nullptr, 0};
    double* p = out;
    forEachDouble(column_->kind, run, [&p](double x) { *p++ = x; });
    if (c.validity != nullptr) {
      for (int64_t j = 0; j < n; ++j) {
        if (!c.valid(position_ + j)) out[j] = std::numeric_limits<double>::quiet_NaN();
      }
    }
    position_ += n;
  }

  // The next n <= left() elements: in place where the chunk holds aligned doubles
  // without nulls, else read into `scratch` (room for n).
  const double* view(int64_t n, double* scratch) {
    if (n == 0) return scratch;
    const Chunk& c = column_->chunks[chunk_];
    const char* at = c.base + position_ * c.stride;
    if (column_->kind == ElementKind::Double && c.validity == nullptr &&
        c.stride == static_cast<int64_t>(sizeof(double)) &&
        reinterpret_cast<uintptr_t>(at) % alignof(double) == 0) {
      position_ += n;
      return reinterpret_cast<const double*>(at);
    }
    read(n, scratch);
    return scratch;
  }

  // Moves to element `row` of the column.
  void seek(int64_t row) {
    chunk_ = 0;
    while (chunk_ < column_->chunks.size() && row >= column_->chunks[chunk_].length) {
      row -= column_->chunks[chunk_].length;
      ++chunk_;
    }
    position_ = row;
  }

 private:
  const ColumnChunks* column_;
  size_t chunk_ = 0;
  int64_t position_ = 0;
};

// The bytes of element j of a string or binary chunk (kind `kind`); the caller checks
// that the element is valid.
struct Bytes {
  const char* data;
  size_t size;
};
inline Bytes bytesAt(ElementKind kind, const Chunk& c, int64_t j) {
  const char* at = c.base + j * c.stride;
  if (isView(kind)) {
    const ByteView v = loadElement<ByteView>(at);
    const size_t size = static_cast<size_t>(v.size);
    if (v.size <= 12) return Bytes{at + 4, size};
    return Bytes{c.variadic[v.buffer] + v.offset, size};
  }
  if (c.stride == 4) {
    const int32_t begin = loadElement<int32_t>(at), end = loadElement<int32_t>(at + 4);
    return Bytes{c.data + begin, static_cast<size_t>(end - begin)};
  }
  const int64_t begin = loadElement<int64_t>(at), end = loadElement<int64_t>(at + 8);
  return Bytes{c.data + begin, static_cast<size_t>(end - begin)};
}

}  // namespace trel
