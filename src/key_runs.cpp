#include "key_runs.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "parallel.h"

namespace trel {

namespace {

constexpr int64_t kRowsPerPiece = int64_t{1} << 16;  // a smaller share costs more than it gains

// The value of element j, sign-extended or zero-extended: equal values give equal bits.
template <typename Element, int64_t Stride>
uint64_t valueAt(const Chunk& c, int64_t j) {
  const Element e = loadElement<Element>(c.base + j * (Stride > 0 ? Stride : c.stride));
  return static_cast<uint64_t>(
      static_cast<std::conditional_t<std::is_signed_v<Element>, int64_t, uint64_t>>(e));
}

// A stretch of one chunk's rows, scanned on its own: it compares its first value with
// the row before it (in its chunk or the last non-empty chunk before), so the runs it
// finds are the sequential scan's.
struct Piece {
  size_t chunk;
  int64_t begin, end;
  uint64_t row;  // of element `begin`
  std::vector<uint64_t> starts;
  uint64_t null_row = UINT64_MAX;  // its first null, if any
};

// No stretch is scanned faster than value by value.
struct NoStretch {
  bool operator()(const Chunk&, int64_t, int64_t, uint64_t, std::vector<uint64_t>&) const {
    return false;
  }
};

// The first row of every run, where `value(chunk, j)` gives comparable values (equal
// keys, equal values). Nulls are refused, the first by row named. `stretch(chunk, b,
// e, row, starts)` may scan elements [b, e) of a chunk (b >= 1, each against the one
// before it, element b at `row`) in place of the values, appending to `starts`: false
// when it does not.
template <typename Value, typename Stretch = NoStretch>
std::vector<uint64_t> scanRuns(const ColumnChunks& column, const char* what, Value value,
                               Stretch stretch = {}) {
  std::vector<Piece> pieces;
  std::vector<const Chunk*> before;  // by chunk: the last non-empty chunk before it
  const Chunk* last = nullptr;
  uint64_t row = 0;
  for (size_t c = 0; c < column.chunks.size(); ++c) {
    const Chunk& chunk = column.chunks[c];
    for (int64_t b = 0; b < chunk.length; b += kRowsPerPiece) {
      pieces.push_back({c, b, std::min(chunk.length, b + kRowsPerPiece),
                        row + static_cast<uint64_t>(b), {}});
    }
    before.push_back(last);
    if (chunk.length > 0) last = &chunk;
    row += static_cast<uint64_t>(chunk.length);
  }
  inParallel(pieces.size(), teamSize(), [&](size_t p) {
    Piece& piece = pieces[p];
    const Chunk chunk = column.chunks[piece.chunk];
    if (chunk.validity != nullptr) {
      for (int64_t j = piece.begin; j < piece.end; ++j) {
        if (!chunk.valid(j)) {
          piece.null_row = piece.row + static_cast<uint64_t>(j - piece.begin);
          return;
        }
      }
    }
    int64_t j = piece.begin;
    const Chunk* prior = before[piece.chunk];
    if (j == 0 && prior == nullptr) {
      piece.starts.push_back(piece.row);
      ++j;
    }
    if (j >= piece.end) return;
    if (j == 0) {  // against the last element of the chunk before
      if (value(chunk, 0) != value(*prior, prior->length - 1)) piece.starts.push_back(piece.row);
      if (++j >= piece.end) return;
    }
    if (stretch(chunk, j, piece.end, piece.row + static_cast<uint64_t>(j - piece.begin), piece.starts)) {
      return;
    }
    // Locals keep the loop free of stores but the rare append.
    auto previous = value(chunk, j - 1);
    for (; j < piece.end; ++j) {
      const auto current = value(chunk, j);
      if (current != previous) piece.starts.push_back(piece.row + static_cast<uint64_t>(j - piece.begin));
      previous = current;
    }
  });
  size_t total = 0;
  for (const Piece& piece : pieces) {
    if (piece.null_row != UINT64_MAX) {
      throw std::invalid_argument(std::string(what) + " must not hold nulls (row " +
                                  std::to_string(piece.null_row) + ")");
    }
    total += piece.starts.size();
  }
  std::vector<uint64_t> starts;
  starts.reserve(total);
  for (const Piece& piece : pieces) starts.insert(starts.end(), piece.starts.begin(), piece.starts.end());
  return starts;
}

// A string or binary value, compared inline: most keys are short, and a call to memcmp
// per row cost more than the comparison.
struct BytesValue {
  const char* data;
  size_t size;

  static uint64_t word(const char* at) {
    uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  }
  friend bool operator!=(const BytesValue& a, const BytesValue& b) {
    if (a.size != b.size) return true;
    const size_t n = a.size;
    if (n < 8) {
      for (size_t i = 0; i < n; ++i) {
        if (a.data[i] != b.data[i]) return true;
      }
      return false;
    }
    for (size_t i = 0; i + 8 <= n; i += 8) {
      if (word(a.data + i) != word(b.data + i)) return true;
    }
    return word(a.data + n - 8) != word(b.data + n - 8);  // the last eight, overlapping
  }
};

// Elements [b, e) of a chunk of strings or binaries with `Offset` offsets, when all of
// them and the one before have the same length L: the bytes compared, eight at a time,
// with those L before them, the element before's for the first. Ids of one width (the
// usual case) are so read at the pace of the memory; false for other lengths.
template <typename Offset>
bool sameWidthRuns(const Chunk& c, int64_t b, int64_t e, uint64_t row, std::vector<uint64_t>& starts) {
  const auto offset = [&](int64_t j) {
    return static_cast<int64_t>(loadElement<Offset>(c.base + j * static_cast<int64_t>(sizeof(Offset))));
  };
  const int64_t first = offset(b - 1), width = offset(b) - first;
  // Lengths in the offsets' own unsigned width, so that the loop vectorises: the
  // offsets ascend (checked on import), so lengths equal there are equal.
  using Length = std::make_unsigned_t<Offset>;
  const auto length = [&](int64_t j) {
    return static_cast<Length>(static_cast<Length>(loadElement<Offset>(c.base + (j + 1) * static_cast<int64_t>(sizeof(Offset)))) -
                               static_cast<Length>(loadElement<Offset>(c.base + j * static_cast<int64_t>(sizeof(Offset)))));
  };
  // A chunk whose elements were all found of one length on import needs no look.
  if (c.same_length < 0) {
    const Length same = static_cast<Length>(width);
    Length off = 0;  // any bit set: a length differs
    for (int64_t j = b; j < e; ++j) off |= static_cast<Length>(length(j) ^ same);
    if (off != 0) return false;
  }
  const char* data = c.data;
  int64_t i = offset(b);
  const int64_t stop = offset(e);
  const auto word = [&](int64_t at) {
    uint64_t w;
    std::memcpy(&w, data + at, sizeof w);
    return w;
  };
  while (i < stop) {
    // Thirty-two bytes a step while they match: one branch where four would be.
    if (i + 32 <= stop && ((word(i) ^ word(i - width)) | (word(i + 8) ^ word(i + 8 - width)) |
                           (word(i + 16) ^ word(i + 16 - width)) | (word(i + 24) ^ word(i + 24 - width))) == 0) {
      i += 32;
      continue;
    }
    if (i + 8 <= stop && word(i) == word(i - width)) {
      i += 8;
      continue;
    }
    // A byte of the next eight (or of the last few) differs: find it, or step past.
    const int64_t last = std::min<int64_t>(stop, i + 8);
    while (i < last && data[i] == data[i - width]) ++i;
    if (i == last) continue;
    const int64_t element = (b - 1) + (i - first) / width;  // its byte differs from the one before
    starts.push_back(row + static_cast<uint64_t>(element - b));
    i = first + (element - (b - 1) + 1) * width;  // on at the next element
  }
  return true;
}

// Runs of equal bytes: each value against the one before it, no hashing.
std::vector<uint64_t> bytesRunStarts(const ColumnChunks& column, const char* what) {
  if (!column.fault.empty()) throw std::invalid_argument(column.fault);
  std::vector<uint64_t> starts;
  visitKind(column.kind, [&](auto tag) {
    constexpr ElementKind K = decltype(tag)::kind;
    if constexpr (isBytes(K)) {
      const auto value = [](const Chunk& c, int64_t j) {
        const Bytes b = bytesAt(K, c, j);
        return BytesValue{b.data, b.size};
      };
      if constexpr (isView(K)) {
        starts = scanRuns(column, what, value);
      } else {
        starts = scanRuns(column, what, value, [](const Chunk& c, int64_t b, int64_t e, uint64_t row,
                                                  std::vector<uint64_t>& out) {
          return c.stride == 4 ? sameWidthRuns<int32_t>(c, b, e, row, out)
                               : sameWidthRuns<int64_t>(c, b, e, row, out);
        });
      }
    }
  });
  return starts;
}

}  // namespace

std::vector<uint64_t> runStarts(const ColumnChunks& keys, const char* what) {
  if (isBytes(keys.kind)) return bytesRunStarts(keys, what);
  const ColumnChunks column = dictionaryIndices(keys);
  if (!isInteger(column.kind)) {
    throw WrongType(std::string(what) +
                    " must be an integer column (or a dictionary-encoded one), not " + column.type);
  }
  std::vector<uint64_t> starts;
  visitKind(column.kind, [&](auto tag) {
    using Element = typename decltype(tag)::stored;
    if constexpr (isInteger(decltype(tag)::kind)) {
      // Packed values (the usual case) get a loop with a constant stride.
      const bool packed = std::all_of(column.chunks.begin(), column.chunks.end(), [](const Chunk& c) {
        return c.stride == static_cast<int64_t>(sizeof(Element));
      });
      // Lambdas, not function pointers: the value's load is inlined into the scan.
      starts = packed ? scanRuns(column, what, [](const Chunk& c, int64_t j) {
        return valueAt<Element, sizeof(Element)>(c, j);
      })
                      : scanRuns(column, what, [](const Chunk& c, int64_t j) { return valueAt<Element, 0>(c, j); });
    }
  });
  return starts;
}

}  // namespace trel
