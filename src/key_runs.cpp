#include "key_runs.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace trel {

namespace {

// The value of element j, sign-extended or zero-extended: equal values give equal bits.
template <typename Element, int64_t Stride>
uint64_t valueAt(const Chunk& c, int64_t j) {
  const Element e = loadElement<Element>(c.base + j * (Stride > 0 ? Stride : c.stride));
  return static_cast<uint64_t>(
      static_cast<std::conditional_t<std::is_signed_v<Element>, int64_t, uint64_t>>(e));
}

// Appends the first row of every run that begins in the chunk; `previous` carries
// the last value across chunks. Locals keep the loop free of stores but the rare append.
template <typename Element, int64_t Stride>
void addRunsOf(const Chunk& c, uint64_t row, uint64_t& previous, std::vector<uint64_t>& starts) {
  const Chunk chunk = c;
  uint64_t last = previous;
  for (int64_t j = 0; j < chunk.length; ++j) {
    const uint64_t value = valueAt<Element, Stride>(chunk, j);
    if ((row == 0 && j == 0) || value != last) starts.push_back(row + static_cast<uint64_t>(j));
    last = value;
  }
  previous = last;
}

// Refuses a null in the chunk, naming its row.
void requireValid(const Chunk& c, const char* what, uint64_t row) {
  if (c.validity == nullptr) return;
  for (int64_t j = 0; j < c.length; ++j) {
    if (!c.valid(j)) {
      throw std::invalid_argument(std::string(what) + " must not hold nulls (row " +
                                  std::to_string(row + static_cast<uint64_t>(j)) + ")");
    }
  }
}

template <typename Element>
void addRuns(const Chunk& c, const char* what, uint64_t& row, uint64_t& previous,
             std::vector<uint64_t>& starts) {
  requireValid(c, what, row);
  // Packed values (the usual case) get a loop with a constant stride.
  if (c.stride == static_cast<int64_t>(sizeof(Element))) {
    addRunsOf<Element, sizeof(Element)>(c, row, previous, starts);
  } else {
    addRunsOf<Element, 0>(c, row, previous, starts);
  }
  row += static_cast<uint64_t>(c.length);
}

// Runs of equal bytes: each value against the one before it, no hashing.
std::vector<uint64_t> bytesRunStarts(const ColumnChunks& column, const char* what) {
  if (!column.fault.empty()) throw std::invalid_argument(column.fault);
  std::vector<uint64_t> starts;
  uint64_t row = 0;
  std::string_view last;
  visitKind(column.kind, [&](auto tag) {
    constexpr ElementKind K = decltype(tag)::kind;
    if constexpr (isBytes(K)) {
      for (const Chunk& c : column.chunks) {
        requireValid(c, what, row);
        for (int64_t j = 0; j < c.length; ++j) {
          const Bytes b = bytesAt(K, c, j);
          const std::string_view value(b.data, b.size);
          if (row == 0 || value != last) starts.push_back(row);
          last = value;
          ++row;
        }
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
  uint64_t row = 0, previous = 0;
  visitKind(column.kind, [&](auto tag) {
    using Element = typename decltype(tag)::stored;
    if constexpr (isInteger(decltype(tag)::kind)) {
      for (const Chunk& c : column.chunks) addRuns<Element>(c, what, row, previous, starts);
    }
  });
  return starts;
}

}  // namespace trel
