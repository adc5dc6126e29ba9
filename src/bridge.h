// Checked import of Arrow C data interface columns into buffer views.
#pragma once

#include <cstdint>
#include <memory>

#include "type.h"

extern "C" {
// The Arrow C data interface ABI, as published by the Arrow project.
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};
#endif
}

namespace trel {

// Addresses travel as unsigned integers of the address width.
using Address = uintptr_t;

// Type for the first character of the schema's format; null when no type matches.
std::unique_ptr<Type> importFromArrow(const ArrowSchema* schema);

// Checks the pair in a fixed order and returns a view over the value buffer, or
// null for a Boolean column. Neither structure is released or retained.
std::unique_ptr<BufferView> bufferFromArrow(Address array_address, Address schema_address);

// bufferFromArrow for the digests, which need a value for every element: a
// column without a view (Boolean) is refused as a failed precondition.
std::unique_ptr<BufferView> numericBufferFromArrow(Address array_address, Address schema_address);

}  // namespace trel
