// A t-digest per key of a key column: each key's digest is the TDigest fed that
// key's values in row order, across calls, whatever the row order of the keys and
// the thread count. Plain C++, like the other digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arrow_export.h"
#include "blob_column.h"
#include "column.h"
#include "key_table.h"
#include "tdigest.h"
#include "touched_allocator.h"

namespace trel {

struct GroupedBlob;  // the byte format (digest_bytes.h)

class GroupedTDigest {
 public:
  GroupedTDigest(uint32_t delta, uint32_t buffer_size);
  GroupedTDigest(GroupedTDigest&&) noexcept = default;
  GroupedTDigest& operator=(GroupedTDigest&&) noexcept = default;
  GroupedTDigest(const GroupedTDigest&) = default;
  GroupedTDigest& operator=(const GroupedTDigest&) = default;
  // Frees the digests on every core: a million small ones, one by one, take a
  // noticeable part of a second.
  ~GroupedTDigest();

  size_t size() const { return digests_.size(); }
  const KeyTable& keys() const { return keys_; }
  uint32_t delta() const { return delta_; }
  uint32_t buffer_size() const { return buffer_size_; }

  // Refuses, before anything changes, columns that update would not take: keys of a
  // type this digest cannot take (WrongType), values or weights that are not
  // numbers (WrongType), columns of different lengths, a negative or infinite
  // weight, an integer key out of range (invalid_argument).
  void checkColumns(const ColumnChunks& keys, const ColumnChunks& values,
                    const ColumnChunks* weights) const;
  // What an update changed, for restore to undo: the key table as it was, and each key's
  // digest as TDigest::save saved it before the update first touched it.
  struct Undo {
    std::optional<KeyTable> keys;
    size_t digests = 0;
    std::vector<TDigest::Saved> saved;  // by key code below `digests`
    std::vector<uint8_t> touched;
  };
  // Row i's value (with weight i, when weights are given) into the digest of row i's
  // key, on up to teamSize() threads; the columns were checked by checkColumns. With
  // `undo`, it records what restore needs.
  void update(const ColumnChunks& keys, const ColumnChunks& values, const ColumnChunks* weights,
              Undo* undo = nullptr);
  // The digest as it was before the update that filled `undo` (nothing if it recorded nothing).
  void restore(const Undo& undo);

  // The digest of key code c; out_of_range beyond size().
  const TDigest& digestAt(uint32_t code) const;
  // For every key in code order: out[k * n + i] = quantile qs[i] of key k.
  void Quantiles(const double* qs, size_t n, double* out) const;
  // For every key in code order: its count, min, max and mean.
  void counts(double* out) const;
  void mins(double* out) const;
  void maxs(double* out) const;
  void means(double* out) const;

  // Every key of every other digest joins this one: equal keys merge as TDigest::Merge
  // merges (all of a key's digests in one pass, in the order given), new keys come
  // after this digest's own, in the order the others list them. Other parameters or
  // another key type are invalid_argument, a null entry a failed precondition, all
  // before anything changes. Self-merge allowed.
  void Merge(const std::vector<const GroupedTDigest*>& others);
  // Merge's check of one other digest: invalid_argument if it may not join.
  void checkMergeable(const GroupedTDigest& other) const;
  void Merge(const GroupedTDigest& other);

  // The keys in code order as a column of their type (integers int64 or uint64, as
  // the first update's were signed or not), the null key a null.
  ExportColumn keyColumn() const;
  // Columns key, count and one per fraction ("q0.5"), a row per key.
  std::vector<ExportColumn> table(const double* qs, size_t n) const;

  // The sum of every key's total weight, buffered values included.
  double totalWeight() const;
  // "GroupedTDigest(delta=100, buffer_size=500, keys=3, count=12)"; runs no pass.
  std::string repr() const;

  GroupedBlob blob() const;
  static GroupedTDigest fromBytes(const unsigned char* data, size_t size);
  // Rows of a key column beside a column of TDigest blobs (as to_blobs writes them),
  // `rows` long with its nulls: keys in first-appearance order, each key's digest its
  // first row's, having absorbed the key's other rows in one pass. A null blob is a row
  // of no values. The keys are checked as update checks them; a faulty blob, or one of
  // other parameters than the first's, is invalid_argument naming its row.
  static GroupedTDigest fromKeyBlobs(const ColumnChunks& keys, const std::vector<BlobRef>& blobs,
                                     int64_t rows);

 private:
  // A digest for every key of the table.
  void growDigests();
  template <typename Each>
  void forEachKey(Each&& each) const;

  uint32_t delta_;
  uint32_t buffer_size_;
  KeyTable keys_;
  std::vector<TDigest, TouchedAllocator<TDigest>> digests_;  // by key code
};

}  // namespace trel
