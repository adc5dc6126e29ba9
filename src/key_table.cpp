#include "key_table.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "bridge.h"
#include "bucket_places.h"
#include "parallel.h"

namespace trel {

// ---- Types ----

std::string KeyType::words() const {
  switch (kind) {
    case KeyKind::None: return "none yet";
    case KeyKind::Signed: case KeyKind::Unsigned: return "integer";
    case KeyKind::Boolean: return "bool";
    case KeyKind::Date32: return "date32";
    case KeyKind::Date64: return "date64";
    case KeyKind::String: return "string";
    case KeyKind::Binary: return "binary";
    case KeyKind::Timestamp: break;
  }
  const char* names[] = {"s", "ms", "us", "ns"};
  const char* units = "smun";
  const char* at = std::strchr(units, unit);
  return std::string("timestamp[") + (unit != '\0' && at != nullptr ? names[at - units] : "?") + "]";
}

bool KeyType::accepts(const KeyType& other) const {
  const auto integer = [](KeyKind k) { return k == KeyKind::Signed || k == KeyKind::Unsigned; };
  if (kind == KeyKind::None) return true;
  if (integer(kind)) return integer(other.kind);
  return kind == other.kind && unit == other.unit;
}

KeyType keyTypeOf(const ColumnChunks& column) {
  const ElementKind kind = column.indices != ElementKind::Other ? column.values : column.kind;
  KeyType type;
  type.unit = column.unit;
  type.zone = column.zone;
  if (isInteger(kind)) {
    type.kind = (kind == ElementKind::Int8 || kind == ElementKind::Int16 || kind == ElementKind::Int32 ||
                 kind == ElementKind::Int64)
                    ? KeyKind::Signed
                    : KeyKind::Unsigned;
  } else if (kind == ElementKind::Boolean) {
    type.kind = KeyKind::Boolean;
  } else if (kind == ElementKind::Date32) {
    type.kind = KeyKind::Date32;
  } else if (kind == ElementKind::Date64) {
    type.kind = KeyKind::Date64;
  } else if (kind == ElementKind::Timestamp && column.unit != '\0') {
    type.kind = KeyKind::Timestamp;
  } else if (kind == ElementKind::String || kind == ElementKind::LargeString ||
             kind == ElementKind::StringView) {
    type.kind = KeyKind::String;
  } else if (kind == ElementKind::Binary || kind == ElementKind::LargeBinary ||
             kind == ElementKind::BinaryView) {
    type.kind = KeyKind::Binary;
  } else {
    throw WrongType("keys of type " + column.type + " (format \"" + column.format +
                    "\") are not supported: expected integers, strings, binary, booleans, dates "
                    "or timestamps of a unit s, ms, us or ns");
  }
  if (type.kind != KeyKind::Timestamp) {
    type.unit = '\0';
    type.zone.clear();
  }
  return type;
}

// ---- Hashing ----

uint64_t hashWord(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

namespace {

uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The n < 8 bytes at p as a word, read without a call to copy them: one word for each
// content of each length (the callers tell lengths apart).
uint64_t shortWord(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | uint64_t{hi} << (8 * (n - 4));  // the bytes both read are the same
  }
  if (n == 0) return 0;
  const auto byte = [p](size_t i) { return uint64_t{static_cast<uint8_t>(p[i])}; };
  return byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
}

}  // namespace

uint64_t hashBytes(const char* data, size_t size) {
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ (size * 0x100000001b3ULL);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) h = (h ^ hashWord(load8(data + i))) * 0x9ddfea08eb382d69ULL;
  // The bytes after the last whole word: the last eight bytes (some hashed already) when
  // there are eight, else read word-free.
  const uint64_t tail = i == size ? 0 : size >= 8 ? load8(data + size - 8) : shortWord(data, size);
  return hashWord(h ^ tail);
}

bool sameBytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  if (n >= 8) return load8(a.data()) == load8(b.data()) && load8(a.data() + n - 8) == load8(b.data() + n - 8);
  return shortWord(a.data(), n) == shortWord(b.data(), n);
}

void WordSlots::grow(size_t times) {
  SlotList old(slots_.size() << times, Slot{0, 0});
  old.swap(slots_);
  shift_ -= static_cast<int>(times);
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.code == 0) continue;
    size_t i = slotOf(s.key);
    while (slots_[i].code != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void CodeSlots::grow() {
  const size_t capacity = std::max<size_t>(16, slots_.size() * 2);
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
  for (uint32_t code = 0; code < hashes_.size(); ++code) {
    if (code == unindexed_) continue;
    size_t i = hashes_[code] & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = code + 1;
  }
}

namespace {

uint64_t hashOf(std::string_view bytes) { return hashBytes(bytes.data(), bytes.size()); }

// Codes of a piece's keys that the table did not hold when the piece was coded:
// the piece's own, in its first-appearance order, marked by this bit until they join.
constexpr uint32_t kLocal = uint32_t{1} << 31;

// The keys one piece of rows meets: a key the table holds gets its code, any other a
// code of the piece's own (kLocal set). Word keys sit in flat slots, found by the
// table's own multiplicative hashing; bytes keys in code slots beside their views.
template <typename Key>
struct LocalKeys {
  static constexpr bool kWords = std::is_same_v<Key, uint64_t>;

  const KeyTable* known = nullptr;
  bool none_known = false;  // the table is empty: every key is the piece's own
  // Into an empty table, the keys of the first piece, coded before the others: their
  // codes are final, since the table takes them first and in that order.
  const LocalKeys* first = nullptr;
  std::conditional_t<kWords, WordSlots, CodeSlots> slots;
  std::vector<Key> keys;  // by local code; the null key's entry is a placeholder
  uint32_t null_code = KeyTable::kNoCode;

  void prefetch(const Key& key) const {
    if constexpr (kWords) {
      if (first != nullptr) {
        first->slots.prefetch(key);
      } else if (none_known) {
        slots.prefetch(key);
      } else {
        known->prefetchWord(key);
      }
    }
  }
  // A key held already is found inline, in the caller's loop; others go out of line.
  uint32_t code(Key key) {
    if constexpr (kWords) {
      if (!none_known) {
        const uint32_t held = known->findWord(key);
        if (held != KeyTable::kNoCode) return held;
      }
      if (first != nullptr) {
        const uint32_t held = first->slots.find(key);
        if (held != WordSlots::kAbsent) return held;
      }
    } else {
      if (!none_known) {
        const uint32_t held = known->findBytes(key);
        if (held != KeyTable::kNoCode) return held;
      }
      if (first != nullptr) {
        const uint32_t held =
            first->slots.find(hashOf(key), [&](uint32_t i) { return sameBytes(first->keys[i], key); });
        if (held != UINT32_MAX) return held;
      }
    }
    return ownCode(key);
  }
  __attribute__((noinline)) uint32_t ownCode(Key key) {
    const uint32_t next = static_cast<uint32_t>(keys.size());
    bool added = false;
    uint32_t c;
    if constexpr (kWords) {
      c = slots.findOrAdd(key, next, added);
    } else {
      c = slots.findOrAdd(hashOf(key), next, [&](uint32_t i) { return sameBytes(keys[i], key); }, added);
    }
    if (added) keys.push_back(key);
    return c | kLocal;
  }
  uint32_t null() {
    if (known->nullCode() != KeyTable::kNoCode) return known->nullCode();
    if (first != nullptr && first->null_code != KeyTable::kNoCode) return first->null_code;
    if (null_code == KeyTable::kNoCode) {
      null_code = static_cast<uint32_t>(keys.size());
      keys.push_back(Key{});
      if constexpr (!kWords) slots.addUnindexed();
    }
    return null_code | kLocal;
  }
};

[[noreturn]] void outOfRange(const std::string& key, const char* range) {
  throw std::invalid_argument("key " + key + " does not fit this digest's keys, which are " + range);
}

// The word of an integer element under the table's integer kind.
template <typename Element>
uint64_t integerWord(Element e, KeyKind table) {
  if constexpr (std::is_unsigned_v<Element> && sizeof(Element) == 8) {
    if (table == KeyKind::Signed && e > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      outOfRange(std::to_string(e), "int64 (the first update's keys were signed)");
    }
  }
  if constexpr (std::is_signed_v<Element>) {
    if (table == KeyKind::Unsigned && e < 0) {
      outOfRange(std::to_string(e), "uint64 (the first update's keys were unsigned)");
    }
    return static_cast<uint64_t>(static_cast<int64_t>(e));
  }
  return static_cast<uint64_t>(e);
}

// Whether integers of this kind can lie outside a table of kind `table`: only uint64
// elements beyond int64 into signed keys, and negatives into unsigned ones.
bool mayFallOutside(ElementKind kind, KeyKind table) {
  if (!isInteger(kind)) return false;
  if (table == KeyKind::Signed) return kind == ElementKind::UInt64;
  if (table == KeyKind::Unsigned) {
    return kind == ElementKind::Int8 || kind == ElementKind::Int16 || kind == ElementKind::Int32 ||
           kind == ElementKind::Int64;
  }
  return false;
}

// Reads the keys of one chunk of kind `kind`: read(j, key) is false for a null.
template <typename F>
auto withKeyReader(ElementKind kind, const Chunk& c, KeyKind table, F&& f) {
  return visitKind(kind, [&](auto tag) {
    constexpr ElementKind K = decltype(tag)::kind;
    using Stored = typename decltype(tag)::stored;
    if constexpr (isBytes(K)) {
      return f([&c](int64_t j, std::string_view& key) {
        if (!c.valid(j)) return false;
        const Bytes b = bytesAt(K, c, j);
        key = std::string_view(b.data, b.size);
        return true;
      });
    } else if constexpr (K == ElementKind::Boolean) {
      return f([&c](int64_t j, uint64_t& key) {
        if (!c.valid(j)) return false;
        const int64_t bit = c.validity_offset + j;
        key = (reinterpret_cast<const uint8_t*>(c.base)[bit >> 3] >> (bit & 7)) & 1;
        return true;
      });
    } else if constexpr (isInteger(K)) {
      // Only elements the table's kind may refuse are checked: the others' loop never
      // branches on a key's sign, which random keys would mispredict half the time.
      if (mayFallOutside(K, table)) {
        return f([&c, table](int64_t j, uint64_t& key) {
          if (!c.valid(j)) return false;
          key = integerWord(loadElement<Stored>(c.base + j * c.stride), table);
          return true;
        });
      }
      return f([&c](int64_t j, uint64_t& key) {
        if (!c.valid(j)) return false;
        key = static_cast<uint64_t>(static_cast<std::conditional_t<std::is_signed_v<Stored>, int64_t, uint64_t>>(
            loadElement<Stored>(c.base + j * c.stride)));
        return true;
      });
    } else if constexpr (std::is_integral_v<Stored>) {  // dates and timestamps
      return f([&c](int64_t j, uint64_t& key) {
        if (!c.valid(j)) return false;
        key = static_cast<uint64_t>(static_cast<int64_t>(loadElement<Stored>(c.base + j * c.stride)));
        return true;
      });
    } else {
      throw std::logic_error("no key reader for this kind");  // refused by keyTypeOf
      return f([](int64_t, uint64_t&) { return false; });
    }
  });
}

// Codes rows [begin, end) of one chunk into out, in the piece's own codes.
template <typename Key>
void codeChunk(const ColumnChunks& column, const Chunk& c, int64_t begin, int64_t end, KeyKind table,
               LocalKeys<Key>& local, uint32_t* out) {
  if (column.indices == ElementKind::Other) {
    withKeyReader(column.kind, c, table, [&](auto read) {
      using Read = decltype(read);
      if constexpr (std::is_invocable_v<Read, int64_t, Key&>) {
        // Keys are read a batch at a time and every slot of the batch asked for
        // before any is probed, so that the lookups' memory waits overlap.
        constexpr int64_t kBatch = 16;
        Key batch[kBatch];
        bool present[kBatch];
        for (int64_t j = begin; j < end; j += kBatch) {
          const int64_t n = std::min(kBatch, end - j);
          for (int64_t i = 0; i < n; ++i) {
            present[i] = read(j + i, batch[i]);
            if (present[i]) local.prefetch(batch[i]);
          }
          for (int64_t i = 0; i < n; ++i) *out++ = present[i] ? local.code(batch[i]) : local.null();
        }
      }
    });
    return;
  }
  // Dictionary-encoded: each index met is coded once, through its chunk's own dictionary.
  const ArrowArray& dictionary = *c.dictionary;
  const Chunk values = chunkOfArray(dictionary, column.values, 0);
  std::vector<uint32_t> seen(static_cast<size_t>(std::max<int64_t>(dictionary.length, 0)),
                             KeyTable::kNoCode);
  withKeyReader(column.values, values, table, [&](auto read) {
    using Read = decltype(read);
    if constexpr (std::is_invocable_v<Read, int64_t, Key&>) {
      visitKind(column.indices, [&](auto tag) {
        using Index = typename decltype(tag)::stored;
        if constexpr (isInteger(decltype(tag)::kind)) {
          Key key{};
          for (int64_t j = begin; j < end; ++j) {
            if (!c.valid(j)) {
              *out++ = local.null();
              continue;
            }
            const Index index = loadElement<Index>(c.base + j * c.stride);
            if (index < 0 || static_cast<uint64_t>(index) >= seen.size()) {
              throw std::invalid_argument("dictionary index " + std::to_string(index) +
                                          " is out of range for a dictionary of " +
                                          std::to_string(seen.size()) + " values");
            }
            uint32_t& code = seen[static_cast<size_t>(index)];
            if (code == KeyTable::kNoCode) {
              code = read(static_cast<int64_t>(index), key) ? local.code(key) : local.null();
            }
            *out++ = code;
          }
        }
      });
    }
  });
}

}  // namespace

// ---- The table ----

void KeyTable::check(const ColumnChunks& keys) const {
  if (!keys.fault.empty()) throw std::invalid_argument(keys.fault);
  const KeyType type = keyTypeOf(keys);
  if (!type_.accepts(type)) {
    throw WrongType("keys of type " + type.words() + " (" + keys.type + "), but this digest's keys are " +
                    type_.words());
  }
}

namespace {

// The first fault of an integer chunk against `test`, thrown by `fault`.
template <typename Element, typename Test, typename Fault>
void scanIntegers(const Chunk& c, Test test, Fault fault) {
  for (int64_t j = 0; j < c.length; ++j) {
    if (!c.valid(j)) continue;
    const Element e = loadElement<Element>(c.base + j * c.stride);
    if (!test(e)) fault(e);
  }
}

}  // namespace

void KeyTable::checkValues(const ColumnChunks& keys) const {
  const bool dictionary = keys.indices != ElementKind::Other;
  const ElementKind kind = dictionary ? keys.values : keys.kind;
  const KeyKind table = type_.kind;
  for (const Chunk& c : keys.chunks) {
    // The values each row reads: the chunk itself, or its dictionary's.
    const Chunk values = dictionary ? chunkOfArray(*c.dictionary, kind, 0) : c;
    if (dictionary) {
      const int64_t size = std::max<int64_t>(c.dictionary->length, 0);
      visitKind(keys.indices, [&](auto tag) {
        using Index = typename decltype(tag)::stored;
        if constexpr (isInteger(decltype(tag)::kind)) {
          scanIntegers<Index>(
              c,
              [size](Index i) {
                if constexpr (std::is_signed_v<Index>) {
                  if (i < 0) return false;
                }
                return static_cast<uint64_t>(i) < static_cast<uint64_t>(size);
              },
              [size](Index i) {
                throw std::invalid_argument("dictionary index " + std::to_string(i) +
                                            " is out of range for a dictionary of " +
                                            std::to_string(size) + " values");
              });
        }
      });
    }
    if (!mayFallOutside(kind, table)) continue;
    visitKind(kind, [&](auto tag) {
      using Element = typename decltype(tag)::stored;
      if constexpr (isInteger(decltype(tag)::kind)) {
        // integerWord throws for a value outside the table's range.
        scanIntegers<Element>(values, [table](Element e) {
          integerWord(e, table);
          return true;
        },
                              [](Element) {});
      }
    });
  }
}

uint32_t KeyTable::addNew() {
  const auto code = static_cast<uint32_t>(size_++);
  if (bytesKeys()) {
    offsets_.push_back(data_.size());
  } else {
    words_.push_back(0);
  }
  return code;
}

uint32_t KeyTable::findWord(uint64_t word) const {
  const uint32_t c = word_slots_.find(word);
  return c == WordSlots::kAbsent ? kNoCode : c;
}

uint32_t KeyTable::findBytes(std::string_view bytes) const {
  return slots_.find(hashOf(bytes), [&](uint32_t c) { return c != null_code_ && sameBytes(this->bytes(c), bytes); });
}

uint32_t KeyTable::codeOfWord(uint64_t word) {
  bool added = false;
  const uint32_t code = word_slots_.findOrAdd(word, static_cast<uint32_t>(size_), added);
  if (added) {
    addNew();
    words_.back() = word;
  }
  return code;
}

uint32_t KeyTable::codeOfBytes(std::string_view bytes) {
  bool added = false;
  const uint32_t code = slots_.findOrAdd(hashOf(bytes), static_cast<uint32_t>(size_),
                                         [&](uint32_t c) { return sameBytes(this->bytes(c), bytes); }, added);
  if (added) {
    data_.append(bytes.data(), bytes.size());
    addNew();
    offsets_.back() = data_.size();
  }
  return code;
}

uint32_t KeyTable::addWord(uint64_t word) {
  const size_t before = size_;
  const uint32_t code = codeOfWord(word);
  if (size_ == before) throw std::invalid_argument("a key appears twice");
  return code;
}

uint32_t KeyTable::addBytes(std::string_view bytes) {
  const size_t before = size_;
  const uint32_t code = codeOfBytes(bytes);
  if (size_ == before) throw std::invalid_argument("a key appears twice");
  return code;
}

void KeyTable::reserve(size_t count, size_t bytes) {
  if (bytesKeys()) {
    slots_.reserve(size_ + count);
    offsets_.reserve(offsets_.size() + count);
    data_.reserve(data_.size() + bytes);
  } else {
    word_slots_.reserve(size_ + count);
    words_.reserve(size_ + count);
  }
}

// Blocks of new keys per task of appendDistinctWords: enough work to outweigh a task's cost.
constexpr size_t kKeysPerAppendTask = 4096;

template <typename KeyOf>
void KeyTable::appendDistinctWords(size_t count, uint32_t null_at, KeyOf&& key_of, int threads) {
  const size_t at = size_;
  word_slots_.reserve(at + count);
  words_.resize(at + count);
  inParallel((count + kKeysPerAppendTask - 1) / kKeysPerAppendTask, threads, [&](size_t task) {
    const size_t last = std::min(count, (task + 1) * kKeysPerAppendTask);
    for (size_t j = task * kKeysPerAppendTask; j < last; ++j) {
      if (j == null_at) continue;  // the null key is in no slot
      const uint64_t word = key_of(j);
      words_[at + j] = word;
      word_slots_.insertDistinct(word, static_cast<uint32_t>(at + j));
    }
  });
  word_slots_.counted(count - (null_at != kNoCode ? 1 : 0));
  if (null_at != kNoCode) null_code_ = static_cast<uint32_t>(at + null_at);
  size_ += count;
}

uint32_t KeyTable::addNull() {
  if (null_code_ != kNoCode) throw std::invalid_argument("a key appears twice");
  if (bytesKeys()) slots_.addUnindexed();
  null_code_ = addNew();
  return null_code_;
}

namespace {

// The global code of a piece's key: found, or added in the piece's order.
uint32_t globalCode(KeyTable& table, uint64_t word) { return table.codeOfWord(word); }
uint32_t globalCode(KeyTable& table, std::string_view bytes) { return table.codeOfBytes(bytes); }

size_t byteSize(uint64_t) { return 0; }
size_t byteSize(std::string_view bytes) { return bytes.size(); }

void prefetchSlot(const KeyTable& table, uint64_t word) { table.prefetchWord(word); }
void prefetchSlot(const KeyTable&, std::string_view) {}  // its hash is the probe's main cost

// Word keys of a column bringing many keys new to the table. Coding rows piece by piece
// builds a table per piece as large as the whole key set, far beyond the caches, and then
// joins them on one thread. Here rows are split by the hash of their key into partitions
// small enough for the caches, each coded by one thread; the new keys then take their
// codes in the order of their first rows, as the piece-by-piece coding gives them.
class PartitionedWords {
 public:
  PartitionedWords(KeyTable& table, const ColumnChunks& keys, KeyKind kind, int threads)
      : table_(table), keys_(keys), kind_(kind), threads_(threads), rows_(keys.rows()) {
    starts_.push_back(0);
    for (const Chunk& c : keys.chunks) starts_.push_back(starts_.back() + c.length);
  }

  // Whether the first rows bring mostly keys new to the table (and to each other).
  bool worthIt() const {
    constexpr int64_t kSample = int64_t{1} << 16;
    const int64_t n = std::min(rows_, kSample);
    // Too few rows for partitions to pay, or more than their row numbers hold.
    if (n < kSample || rows_ > int64_t{UINT32_MAX}) return false;
    // The slots grow with the keys seen, and the scan stops deciding once the rows of
    // keys seen before pass half: a column of few keys pays for half the sample, not all.
    WordSlots seen;
    int64_t fresh = 0, old = 0;
    forEachKey(0, n, [&](int64_t, bool present, uint64_t key) {
      if (old * 2 > n) return;
      if (!present || table_.findWord(key) != KeyTable::kNoCode) {
        ++old;
        return;
      }
      bool added = false;
      seen.findOrAdd(key, 0, added);
      if (added) {
        ++fresh;
      } else {
        ++old;
      }
    });
    return fresh * 2 >= n;
  }

  void encode(uint32_t* codes) {
    const int64_t rows = rows_;
    int bits = 4;
    while (bits < 12 && (rows >> (bits + 13)) > 0) ++bits;  // about 8,192 rows a partition
    const size_t parts = size_t{1} << bits;
    const auto partOf = [bits](uint64_t key) { return static_cast<size_t>(hashWord(key) >> (64 - bits)); };
    const size_t pieces = static_cast<size_t>(std::max<int64_t>(
        1, std::min<int64_t>(int64_t{4} * threads_, rows / (int64_t{1} << 16))));
    const auto pieceBegin = [&](size_t p) { return rows * static_cast<int64_t>(p) / static_cast<int64_t>(pieces); };
    // Rows of each partition, piece by piece: stable, so each partition holds its rows in row order.
    std::vector<uint64_t> at(pieces * parts, 0);
    std::vector<std::vector<uint32_t>> null_rows(pieces);
    inParallel(pieces, threads_, [&](size_t p) {
      uint64_t* count = threadCounters(parts, nullptr);
      forEachKey(pieceBegin(p), pieceBegin(p + 1), [&](int64_t row, bool present, uint64_t key) {
        if (present) {
          ++count[partOf(key)];
        } else {
          null_rows[p].push_back(static_cast<uint32_t>(row));
        }
      });
      std::copy(count, count + parts, at.data() + p * parts);
    });
    std::vector<uint64_t> part_starts(parts + 1, 0);
    placeStably(at.data(), pieces, parts, part_starts.data());
    const size_t present = static_cast<size_t>(part_starts[parts]);
    // Written before read: never initialised.
    std::unique_ptr<uint64_t[]> part_keys(new uint64_t[present]);
    std::unique_ptr<uint32_t[]> part_rows(new uint32_t[present]), local(new uint32_t[present]);
    inParallel(pieces, threads_, [&](size_t p) {
      uint64_t* next = threadCounters(parts, at.data() + p * parts);
      forEachKey(pieceBegin(p), pieceBegin(p + 1), [&](int64_t row, bool present_key, uint64_t key) {
        if (!present_key) return;
        const uint64_t to = next[partOf(key)]++;
        part_keys[to] = key;
        part_rows[to] = static_cast<uint32_t>(row);
      });
    });
    // Each partition's keys: a key the table holds takes its code at once; a new one a
    // local index, its first row marked in `firsts` (a bit a row: the caches hold it).
    const size_t words = static_cast<size_t>(rows + 63) / 64;
    std::vector<uint64_t> firsts(words, 0);
    const auto mark = [&](uint32_t row) {
      __atomic_fetch_or(&firsts[row >> 6], uint64_t{1} << (row & 63), __ATOMIC_RELAXED);
    };
    constexpr uint32_t kHeld = UINT32_MAX;
    std::vector<std::vector<uint32_t>> first_rows(parts);  // by local index
    const bool none_known = table_.size() == 0;
    inParallel(parts, threads_, [&](size_t s) {
      const size_t lo = static_cast<size_t>(part_starts[s]), hi = static_cast<size_t>(part_starts[s + 1]);
      // The partition's new keys, by open addressing in a table at most half full.
      struct Slot {
        uint64_t key;
        uint32_t index;  // local index + 1, or 0 for an empty slot
      };
      thread_local std::vector<Slot> slots;
      size_t capacity = 16;
      while (capacity < 2 * (hi - lo)) capacity *= 2;
      slots.assign(capacity, Slot{0, 0});
      const size_t mask = capacity - 1;
      std::vector<uint32_t>& mine = first_rows[s];
      for (size_t i = lo; i < hi; ++i) {
        const uint64_t key = part_keys[i];
        const uint32_t row = part_rows[i];
        if (!none_known) {
          const uint32_t held = table_.findWord(key);
          if (held != KeyTable::kNoCode) {
            codes[row] = held;
            local[i] = kHeld;
            continue;
          }
        }
        for (size_t x = hashWord(key) & mask;; x = (x + 1) & mask) {
          Slot& slot = slots[x];
          if (slot.index == 0) {
            slot = Slot{key, static_cast<uint32_t>(mine.size() + 1)};
            local[i] = static_cast<uint32_t>(mine.size());
            mine.push_back(row);
            mark(row);
            break;
          }
          if (slot.key == key) {
            local[i] = slot.index - 1;
            break;
          }
        }
      }
    });
    // The null key, when new, is placed by its first row like any other.
    uint32_t null_row = UINT32_MAX;
    if (table_.nullCode() == KeyTable::kNoCode) {
      for (const std::vector<uint32_t>& list : null_rows) {
        if (!list.empty()) {
          null_row = list.front();
          break;
        }
      }
      if (null_row != UINT32_MAX) mark(null_row);
    }
    // The new keys' codes follow their first rows: a row's code is the table's size plus
    // the marks before it, from a count per word of marks.
    const auto start = static_cast<uint32_t>(table_.size());
    const size_t tasks = std::min<size_t>(words, pieces);
    const auto taskWord = [&](size_t t) { return words * t / tasks; };
    std::vector<uint32_t> before(words + 1, 0);
    inParallel(tasks, threads_, [&](size_t t) {
      for (size_t w = taskWord(t); w < taskWord(t + 1); ++w) {
        before[w + 1] = static_cast<uint32_t>(__builtin_popcountll(firsts[w]));
      }
    });
    for (size_t w = 0; w < words; ++w) before[w + 1] += before[w];
    const size_t added = before[words];
    const auto codeOfFirst = [&](uint32_t row) {
      const uint64_t below = firsts[row >> 6] & ((uint64_t{1} << (row & 63)) - 1);
      return start + before[row >> 6] + static_cast<uint32_t>(__builtin_popcountll(below));
    };
    std::unique_ptr<uint64_t[]> new_keys(new uint64_t[added]);
    inParallel(parts, threads_, [&](size_t s) {
      const std::vector<uint32_t>& mine = first_rows[s];
      std::vector<uint32_t> code_of(mine.size());
      for (size_t li = 0; li < mine.size(); ++li) code_of[li] = codeOfFirst(mine[li]);
      const size_t lo = static_cast<size_t>(part_starts[s]), hi = static_cast<size_t>(part_starts[s + 1]);
      for (size_t i = lo; i < hi; ++i) {
        if (local[i] == kHeld) continue;
        const uint32_t code = code_of[local[i]];
        codes[part_rows[i]] = code;
        new_keys[code - start] = part_keys[i];
      }
    });
    const uint32_t null_code = null_row != UINT32_MAX ? codeOfFirst(null_row) : table_.nullCode();
    for (const std::vector<uint32_t>& list : null_rows) {
      for (uint32_t row : list) codes[row] = null_code;
    }
    table_.appendDistinctWords(added, null_row != UINT32_MAX ? null_code - start : KeyTable::kNoCode,
                               [&](size_t j) { return new_keys[j]; }, threads_);
  }

 private:
  // each(row, present, key) for rows [begin, end) of the column, in order.
  template <typename Each>
  void forEachKey(int64_t begin, int64_t end, Each&& each) const {
    for (size_t k = 0; k < keys_.chunks.size(); ++k) {
      const int64_t lo = std::max(begin, starts_[k]), hi = std::min(end, starts_[k + 1]);
      if (lo >= hi) continue;
      const Chunk& c = keys_.chunks[k];
      withKeyReader(keys_.kind, c, kind_, [&](auto read) {
        if constexpr (std::is_invocable_v<decltype(read), int64_t, uint64_t&>) {
          uint64_t key = 0;
          for (int64_t j = lo - starts_[k]; j < hi - starts_[k]; ++j) {
            const bool present = read(j, key);
            each(starts_[k] + j, present, key);
          }
        }
      });
    }
  }

  KeyTable& table_;
  const ColumnChunks& keys_;
  KeyKind kind_;
  int threads_;
  int64_t rows_;
  std::vector<int64_t> starts_;
};

template <typename Key>
void encodeAs(KeyTable& table, const ColumnChunks& keys, KeyKind kind, uint32_t* codes, int threads) {
  const int64_t rows = keys.rows();
  // Pieces of rows coded apart; then their keys join the table piece by piece, in
  // row order, so that codes follow first appearance whatever the thread count.
  // Into a table holding keys already, more pieces than threads, taken as threads come
  // free; into an empty one a piece per thread, since each piece's new keys join alone.
  // Into an empty table, the first rows are coded first, on this thread: they hold most of
  // a column's keys, which the other pieces then find there, rather than each piece coding
  // every key again in a table of its own.
  constexpr int64_t kRowsPerPiece = 1 << 16;
  const bool first_alone = table.size() == 0 && threads > 1 && rows >= 4 * kRowsPerPiece;
  const int64_t head = first_alone ? kRowsPerPiece : 0, rest = rows - head;
  const int64_t most = table.size() == 0 && !first_alone ? threads : int64_t{4} * threads;
  const size_t rest_pieces = static_cast<size_t>(std::max<int64_t>(1, std::min<int64_t>(most, rest / kRowsPerPiece)));
  const size_t alone = first_alone ? 1 : 0, pieces = alone + rest_pieces;
  const auto pieceBegin = [&](size_t p) -> int64_t {
    if (p < alone) return 0;
    return head + rest * static_cast<int64_t>(p - alone) / static_cast<int64_t>(rest_pieces);
  };
  std::vector<int64_t> chunk_starts{0};
  for (const Chunk& c : keys.chunks) chunk_starts.push_back(chunk_starts.back() + c.length);
  std::vector<LocalKeys<Key>> locals(pieces);
  for (LocalKeys<Key>& local : locals) {
    local.known = &table;
    local.none_known = table.size() == 0;
    if (first_alone && &local != &locals[0]) local.first = &locals[0];
  }
  const auto codePiece = [&](size_t p) {
    const int64_t begin = pieceBegin(p), end = pieceBegin(p + 1);
    for (size_t k = 0; k < keys.chunks.size(); ++k) {
      const int64_t lo = std::max(begin, chunk_starts[k]), hi = std::min(end, chunk_starts[k + 1]);
      if (lo >= hi) continue;
      codeChunk(keys, keys.chunks[k], lo - chunk_starts[k], hi - chunk_starts[k], kind, locals[p],
                codes + lo);
    }
  };
  if (first_alone) codePiece(0);
  inParallel(rest_pieces, threads, [&](size_t p) { codePiece(alone + p); });
  // Nothing could fail before this point; from here on the table grows: the keys
  // new to it join one piece after the other, then take their codes in the rows.
  // Every key of a piece is new to the table and joins it: room for the most keys of
  // one piece is never more than joins, and spares the table most of its steps of growth.
  size_t joining = 0, joining_bytes = 0;
  for (const LocalKeys<Key>& local : locals) {
    if (local.keys.size() <= joining) continue;
    joining = local.keys.size();
    joining_bytes = 0;
    for (const Key& key : local.keys) joining_bytes += byteSize(key);
  }
  table.reserve(joining, joining_bytes);
  std::vector<std::vector<uint32_t>> global(pieces);
  for (size_t p = 0; p < pieces; ++p) {
    const LocalKeys<Key>& local = locals[p];
    global[p].resize(local.keys.size());
    constexpr uint32_t kAhead = 8;  // slots asked for ahead, as in the coding
    for (uint32_t i = 0; i < local.keys.size(); ++i) {
      if (i + kAhead < local.keys.size()) prefetchSlot(table, local.keys[i + kAhead]);
      global[p][i] = i == local.null_code
                         ? (table.nullCode() != KeyTable::kNoCode ? table.nullCode() : table.addNull())
                         : globalCode(table, local.keys[i]);
    }
  }
  const bool none_new = std::all_of(global.begin(), global.end(), [](const auto& g) { return g.empty(); });
  if (none_new) return;  // every key was held already: no code to change
  inParallel(pieces, threads, [&](size_t p) {
    if (global[p].empty()) return;  // every key was held already
    const int64_t begin = pieceBegin(p), end = pieceBegin(p + 1);
    const uint32_t* map = global[p].data();
    for (int64_t i = begin; i < end; ++i) {
      if (codes[i] & kLocal) codes[i] = map[codes[i] & ~kLocal];
    }
  });
}

}  // namespace

void KeyTable::encode(const ColumnChunks& keys, uint32_t* codes, int threads) {
  check(keys);
  KeyType type = keyTypeOf(keys);
  const KeyType before = type_;
  if (type_.kind == KeyKind::None) setType(type);
  try {
    const size_t before_size = size_;
    if (bytesKeys()) {
      encodeAs<std::string_view>(*this, keys, type_.kind, codes, threads);
    } else {
      PartitionedWords partitioned(*this, keys, type_.kind, threads);
      if (many_new_ && keys.indices == ElementKind::Other && partitioned.worthIt()) {
        partitioned.encode(codes);
      } else {
        encodeAs<uint64_t>(*this, keys, type_.kind, codes, threads);
      }
    }
    many_new_ = (size_ - before_size) * 16 >= static_cast<size_t>(std::max<int64_t>(keys.rows(), 1));
  } catch (...) {
    if (size_ == 0) type_ = before;  // a failed first update leaves no type behind
    throw;
  }
}

void KeyTable::checkRange(const KeyTable& other) const {
  const KeyKind mine = type_.kind, theirs = other.type_.kind;
  if (mine == theirs || (mine != KeyKind::Signed && mine != KeyKind::Unsigned)) return;
  for (uint32_t c = 0; c < other.size_; ++c) {
    if (c == other.null_code_) continue;
    const uint64_t word = other.words_[c];
    if (mine == KeyKind::Signed) {
      integerWord<uint64_t>(word, mine);
    } else {
      integerWord<int64_t>(static_cast<int64_t>(word), mine);
    }
  }
}

std::vector<uint32_t> KeyTable::absorb(const KeyTable& other) {
  if (type_.kind == KeyKind::None) setType(other.type_);
  std::vector<uint32_t> map(other.size_);
  for (uint32_t c = 0; c < other.size_; ++c) {
    if (c == other.null_code_) {
      map[c] = null_code_ != kNoCode ? null_code_ : addNull();
    } else if (bytesKeys()) {
      map[c] = globalCode(*this, other.bytes(c));
    } else {
      map[c] = globalCode(*this, other.word(c));
    }
  }
  return map;
}

}  // namespace trel
