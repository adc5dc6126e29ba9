// Columns and tables owned by trel, handed to Arrow consumers through the C data
// interface. Every export is a fresh set of structures over one shared, immutable
// copy of the data: each structure's release callback drops its share, so the data
// lives while any consumer holds any part of it. Plain C++: no interpreter here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arrow_abi.h"

namespace trel {

// Well-formed UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
bool isUtf8(const uint8_t* s, size_t n);

// A column owned by trel, to be handed to Arrow consumers.
struct ExportColumn {
  // "b" boolean; "c" "C" "s" "S" "i" "I" "l" "L" integers; "f" "g" floats; "U" large
  // string (UTF-8); "Z" large binary; "tdD" date32; "tdm" date64;
  // "tss:" "tsm:" "tsu:" "tsn:" + zone (empty for none) timestamps.
  std::string format;
  std::string name;
  int64_t length = 0;
  int64_t null_count = 0;
  std::vector<uint8_t> validity;  // empty when no nulls; else a bitmap of `length` bits (bit set = valid)
  std::vector<uint8_t> values;    // fixed-width values, bit-packed booleans, or int64 offsets (length + 1) for "U"/"Z"
  std::vector<uint8_t> data;      // the bytes of "U"/"Z"; empty for every other format
};

// How a format lays out its value buffer.
struct ExportLayout {
  enum Kind { Fixed, Bits, Offsets } kind;
  int width;  // bytes per value for Fixed, per offset (8) for Offsets; 0 for Bits
};
// The layout of a format ExportColumn takes; invalid_argument for any other format.
ExportLayout exportLayout(const std::string& format);

// One checked column, shared by every export made of it. Copies share the data.
class ColumnExport {
 public:
  // Checks the column whole: a known format, buffers of the sizes its length gives, a
  // bitmap that agrees with null_count, offsets from 0 rising to the end of the data,
  // a UTF-8 name and UTF-8 strings. invalid_argument names the fault.
  explicit ColumnExport(ExportColumn column);

  const ExportColumn& column() const { return *column_; }
  // Write a fresh structure into `out`, which the caller owns and must eventually
  // release; on failure (bad_alloc) `out` is left as it was.
  void exportSchema(ArrowSchema* out) const;
  void exportArray(ArrowArray* out) const;

 private:
  std::shared_ptr<const ExportColumn> column_;
};

// Checked columns of one length, exported as a table: a struct schema of the columns
// and a stream that yields them as one record batch (a struct array), then the end.
class TableExport {
 public:
  // Checks each column as ColumnExport does, and that all have one length.
  explicit TableExport(std::vector<ExportColumn> columns);

  const std::vector<ExportColumn>& columns() const { return *columns_; }
  int64_t rows() const { return rows_; }
  // As ColumnExport's: fresh structures, `out` untouched on failure.
  void exportSchema(ArrowSchema* out) const;
  void exportStream(ArrowArrayStream* out) const;

 private:
  std::shared_ptr<const std::vector<ExportColumn>> columns_;
  int64_t rows_ = 0;
};

// The structures handed out (children and streams included) whose release has not
// run yet: zero once every consumer let go, whatever the path.
int64_t liveExports();

}  // namespace trel
