// trel's own columns and tables as Python objects that Arrow consumers read through
// the PyCapsule interface: trel.ArrowColumn and trel.ArrowTable. No pyarrow needed.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "arrow_export.h"

namespace trel {

// Binds trel.ArrowColumn and trel.ArrowTable, and the private hooks of their tests.
void bindArrowExports(pybind11::module_& m);

// A new trel.ArrowColumn or trel.ArrowTable that owns the data; a malformed column
// is ValueError. bindArrowExports must have run.
pybind11::object arrowColumn(ExportColumn column);
pybind11::object arrowTable(std::vector<ExportColumn> columns);

}  // namespace trel
