// The distinct keys of a keyed sketch and their codes: keys in first-appearance
// order, each coded by its index, over integer, boolean, date, timestamp, string and
// binary columns (dictionary-encoded ones by their values). Nulls form one key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "column.h"
#include "touched_allocator.h"

namespace trel {

enum class KeyKind : uint8_t { None, Signed, Unsigned, Boolean, Date32, Date64, Timestamp, String, Binary };

// What a table's keys are; fixed by the first column it takes.
struct KeyType {
  KeyKind kind = KeyKind::None;
  char unit = '\0';   // of timestamps: 's', 'm', 'u' or 'n'
  std::string zone;   // of timestamps: the first column's zone, empty for none

  // "integer", "string", "timestamp[ms]": for messages.
  std::string words() const;
  // Whether columns of type `other` may join: integers of any width and sign go
  // together, timestamps only of one unit.
  bool accepts(const KeyType& other) const;
};

// The key type of a column (of a dictionary column's values); WrongType naming the
// column's type when it cannot be a key.
KeyType keyTypeOf(const ColumnChunks& column);

// Open addressing from a key's hash to its code; the owner keeps the keys and says
// whether the key at a code is the one sought.
class CodeSlots {
 public:
  // The code of the key whose hash is h and for which same(code) holds; if there is
  // none, `next` becomes its code (added set).
  template <typename Same>
  uint32_t findOrAdd(uint64_t h, uint32_t next, Same&& same, bool& added) {
    if ((hashes_.size() + 1) * 4 > slots_.size() * 3) grow();
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const uint32_t s = slots_[i];
      if (s == 0) {
        slots_[i] = next + 1;
        hashes_.push_back(h);
        added = true;
        return next;
      }
      if (hashes_[s - 1] == h && same(s - 1)) {
        added = false;
        return s - 1;
      }
    }
  }
  template <typename Same>
  uint32_t find(uint64_t h, Same&& same) const {
    if (slots_.empty()) return UINT32_MAX;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const uint32_t s = slots_[i];
      if (s == 0) return UINT32_MAX;
      if (hashes_[s - 1] == h && same(s - 1)) return s - 1;
    }
  }
  // A code that is in no slot (the null key), taking its place in the numbering.
  void addUnindexed() {
    unindexed_ = static_cast<uint32_t>(hashes_.size());
    hashes_.push_back(0);
  }
  size_t size() const { return hashes_.size(); }
  // Room for `count` codes in all without growing.
  void reserve(size_t count) {
    hashes_.reserve(count);
    while ((count + 1) * 4 > slots_.size() * 3) grow();
  }

 private:
  void grow();

  std::vector<uint32_t> slots_;   // code + 1, or 0 for an empty slot
  std::vector<uint64_t> hashes_;  // by code
  size_t mask_ = 0;
  uint32_t unindexed_ = UINT32_MAX;
};

// Word keys in their slots beside their codes: a lookup is mostly one memory access.
// Slots are found by multiplicative hashing (the high bits of the key times an odd
// constant), which spreads runs and strides of integers without collisions, and the
// table is kept at most half full, so that probes rarely go on.
class WordSlots {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  void prefetch(uint64_t key) const { __builtin_prefetch(&slots_[slotOf(key)]); }
  uint32_t find(uint64_t key) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = slotOf(key);; i = (i + 1) & mask) {
      const Slot s = slots_[i];
      if (s.code == 0) return kAbsent;
      if (s.key == key) return s.code - 1;
    }
  }
  // Room for `count` keys in all without growing.
  void reserve(size_t count) {
    size_t times = 0;
    while (count * 2 > slots_.size() << times) ++times;
    if (times > 0) grow(times);
  }
  // Slots a key that is in no slot yet, from any thread at once (after reserve), for
  // keys all distinct: a slot is claimed by compare-and-swap of its code, no key compared.
  void insertDistinct(uint64_t key, uint32_t code) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = slotOf(key);; i = (i + 1) & mask) {
      uint32_t empty = 0;
      if (__atomic_compare_exchange_n(&slots_[i].code, &empty, code + 1, false, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
        slots_[i].key = key;
        return;
      }
    }
  }
  // `count` keys came in by insertDistinct.
  void counted(size_t count) { count_ += count; }

  // The key's code; if it has none, `next` becomes its code (added set).
  uint32_t findOrAdd(uint64_t key, uint32_t next, bool& added) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = slotOf(key);; i = (i + 1) & mask) {
      const Slot s = slots_[i];
      if (s.key == key && s.code != 0) {
        added = false;
        return s.code - 1;
      }
      if (s.code == 0) {
        slots_[i] = Slot{key, next + 1};
        added = true;
        if (++count_ * 2 > slots_.size()) grow(1);
        return next;
      }
    }
  }

 private:
  struct Slot {
    uint64_t key;
    uint32_t code;  // code + 1, or 0 for an empty slot
  };
  using SlotList = std::vector<Slot, TouchedAllocator<Slot>>;
  size_t slotOf(uint64_t key) const {
    return static_cast<size_t>(((key ^ (key >> 29)) * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  // Doubles the slots `times` times, in one step.
  void grow(size_t times);

  SlotList slots_ = SlotList(16, Slot{0, 0});
  int shift_ = 60;  // 64 - log2(slots)
  size_t count_ = 0;
};

uint64_t hashWord(uint64_t word);
uint64_t hashBytes(const char* data, size_t size);
// a == b, without a call for keys of up to 16 bytes.
bool sameBytes(std::string_view a, std::string_view b);

class KeyTable {
 public:
  static constexpr uint32_t kNoCode = UINT32_MAX;

  const KeyType& type() const { return type_; }
  size_t size() const { return size_; }
  uint32_t nullCode() const { return null_code_; }
  // Key c as a word (integers as int64 or uint64 bits, booleans 0 or 1, days,
  // milliseconds, ticks) or as bytes; meaningless for the null key.
  uint64_t word(uint32_t c) const { return words_[c]; }
  std::string_view bytes(uint32_t c) const {
    return std::string_view(data_.data() + offsets_[c], offsets_[c + 1] - offsets_[c]);
  }
  bool bytesKeys() const { return type_.kind == KeyKind::String || type_.kind == KeyKind::Binary; }

  // Refuses (WrongType) a column whose keys this table cannot take.
  void check(const ColumnChunks& keys) const;
  // Refuses (invalid_argument) what encode would fail on: an integer key beyond the
  // table's range, a dictionary index beyond its dictionary.
  void checkValues(const ColumnChunks& keys) const;
  // The code of every row of `keys` into codes[0, rows): keys not yet here are added
  // in first-appearance order (at most 2^31 keys), and the first column fixes the table's type. Runs on
  // up to `threads` threads. A fault (an integer out of the table's range, a
  // dictionary index out of range) is invalid_argument, with the table unchanged.
  void encode(const ColumnChunks& keys, uint32_t* codes, int threads);
  // Refuses (invalid_argument) the integer keys of `other` that this table's kind
  // cannot hold: a uint64 beyond int64 into signed keys, a negative into unsigned ones.
  void checkRange(const KeyTable& other) const;
  // For each code of `other`, its code here, adding its keys not yet here in its order.
  // The caller has checked that the types agree.
  std::vector<uint32_t> absorb(const KeyTable& other);

  // Single keys, as the byte format and lookups give them; add refuses a key already
  // present (invalid_argument).
  void setType(KeyType type) { type_ = std::move(type); }
  uint32_t findWord(uint64_t word) const;
  void prefetchWord(uint64_t word) const { word_slots_.prefetch(word); }
  uint32_t findBytes(std::string_view bytes) const;
  uint32_t addWord(uint64_t word);
  uint32_t addBytes(std::string_view bytes);
  uint32_t addNull();
  // The key's code, the key added first if it is new: one probe either way.
  uint32_t codeOfWord(uint64_t word);
  uint32_t codeOfBytes(std::string_view bytes);
  // Room for `count` more keys (of `bytes` bytes in all) without growing.
  void reserve(size_t count, size_t bytes);
  // Keys new to the table and distinct from each other, at codes size() to size() +
  // count - 1: key_of(j) is the key at code size() + j, `null_at` the j of the null key
  // (kNoCode for none). Added on up to `threads` threads, with the codes that adding them
  // one by one in that order gives.
  template <typename KeyOf>
  void appendDistinctWords(size_t count, uint32_t null_at, KeyOf&& key_of, int threads);

 private:
  uint32_t addNew();

  KeyType type_;
  size_t size_ = 0;
  uint32_t null_code_ = kNoCode;
  CodeSlots slots_;  // of the bytes kinds
  WordSlots word_slots_;  // of the word kinds
  std::vector<uint64_t> words_;     // by code, for the word kinds
  std::vector<uint64_t> offsets_{0};  // by code, for the bytes kinds: [c, c + 1) in data_
  std::string data_;
  // Whether the last column coded brought many new keys (at least one row in 16), and so
  // whether the next may: encode then samples it for the coding of many new keys.
  bool many_new_ = true;
};

}  // namespace trel
