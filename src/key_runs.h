// Runs of equal keys along a column: where each run begins, in row order. A
// dictionary-encoded column is read by its indices, under one dictionary.
#pragma once

#include <cstdint>
#include <vector>

#include "column.h"

namespace trel {

// The first row of every run of equal values of an integer, string or binary column
// (or of the indices of a dictionary-encoded one), ascending; empty for an empty
// column. Other kinds are WrongType; nulls, malformed strings, and chunks with
// different dictionaries, are invalid_argument. `what` names the column at the start
// of each message.
std::vector<uint64_t> runStarts(const ColumnChunks& column, const char* what);

}  // namespace trel
