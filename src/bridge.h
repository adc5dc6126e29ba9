// Checked import of Arrow C data interface columns: by address into buffer views,
// and by schema and array into column chunks, batch by batch for a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arrow_abi.h"
#include "column.h"
#include "type.h"

namespace trel {

// Type for the first character of the schema's format; null when no type matches.
std::unique_ptr<Type> importFromArrow(const ArrowSchema* schema);

// Checks the pair in a fixed order and returns a view over the value buffer, or
// null for a Boolean column. Neither structure is released or retained.
std::unique_ptr<BufferView> bufferFromArrow(Address array_address, Address schema_address);

// bufferFromArrow for the digests, which need a value for every element: a
// column without a view (Boolean) is refused as a failed precondition.
std::unique_ptr<BufferView> numericBufferFromArrow(Address array_address, Address schema_address);

// Releases an imported structure exactly once, then frees it.
struct ArrowReleaser {
  void operator()(ArrowSchema* s) const;
  void operator()(ArrowArray* a) const;
  void operator()(ArrowArrayStream* s) const;
};
template <typename T>
using ArrowOwner = std::unique_ptr<T, ArrowReleaser>;

// The chunk of one array of kind `kind` (a column, a struct's child, or a dictionary's
// values), `extra_offset` elements further in; a malformed array is invalid_argument.
Chunk chunkOfArray(const ArrowArray& array, ElementKind kind, int64_t extra_offset);

// The columns a schema describes, without chunks: one per field of a struct
// (is_table set), else one. A malformed schema is invalid_argument.
std::vector<ColumnChunks> columnsOf(const ArrowSchema& schema, bool& is_table);

// Adds the chunks of one array (a batch) to the columns its schema described;
// a column of a type no reader takes gets none.
void appendChunks(const ArrowSchema& schema, const ArrowArray& array,
                  std::vector<ColumnChunks>& columns);

// The columns of a stream, read one batch at a time: a move-only owner of the
// stream, its schema and the current batch. A producer's callbacks may reach its
// own runtime (a Python producer takes the interpreter lock): the caller decides
// on which thread, and with which locks, next() and the destructor run.
class BatchReader {
 public:
  // Reads the schema: the columns' kinds, types and names are known before the first batch.
  explicit BatchReader(ArrowOwner<ArrowArrayStream> stream);
  BatchReader(BatchReader&&) noexcept = default;
  BatchReader& operator=(BatchReader&&) noexcept = default;

  // After next() returned true, the chunks read the current batch; before, they are empty.
  const std::vector<ColumnChunks>& columns() const { return columns_; }
  bool is_table() const { return is_table_; }
  // Releases the current batch, then imports the next; false at the end of the stream.
  bool next();
  // Hands the current batch over: the chunks stay valid as long as the caller keeps it.
  ArrowOwner<ArrowArray> takeBatch() { return std::move(batch_); }

 private:
  [[noreturn]] void fail(int code);

  ArrowOwner<ArrowArrayStream> stream_;
  ArrowOwner<ArrowSchema> schema_;
  ArrowOwner<ArrowArray> batch_;
  std::vector<ColumnChunks> columns_;
  bool is_table_ = false;
};

}  // namespace trel
