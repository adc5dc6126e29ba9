#include "binding.h"

#include <string>

namespace trel {

namespace py = pybind11;

namespace {

// Weighted values are read whole: the weights are checked before anything is added.
void updateWeighted(Shared<TDigest>& self, py::handle data, py::handle weights) {
  const ObjectLock::Guard guard(self.lock);
  const ImportedColumns values = ImportedColumns::fromPython(data.ptr());
  const ImportedColumns weight_columns = ImportedColumns::fromPython(weights.ptr());
  if (values.is_table || weight_columns.is_table) {
    throw py::type_error("weighted update takes one column of values and one of weights");
  }
  requireNumeric(values.columns[0], "values");
  requireNumeric(weight_columns.columns[0], "weights");
  py::gil_scoped_release unlocked;
  self.value.addWeighted(values.columns[0], weight_columns.columns[0]);
}

}  // namespace

void updateDigest(Shared<TDigest>& self, py::handle data, py::handle weights) {
  if (!weights.is_none()) return updateWeighted(self, data, weights);
  updateFrom(
      self, [&] { return ColumnSource::fromPython(data.ptr()); },
      [](const TDigest&, const ColumnSource& source) {
        const size_t count = source.columns().size();
        // A table of one column is that column: which one is meant is unambiguous.
        if (source.is_table() && count != 1) {
          throw py::type_error("a table of " + std::to_string(count) +
                               " columns: TDigest.update takes one column; feed tables to "
                               "NTDigest.update");
        }
        const ColumnChunks& column = source.columns()[0];
        requireNumeric(column, source.is_table() ? columnLabel(0, column) : "");
      },
      [](TDigest& digest, const std::vector<ColumnChunks>& columns) { digest.addColumn(columns[0]); });
}

void updateDigestArray(Shared<NTDigest>& self, py::handle data) {
  updateFrom(
      self, [&] { return ColumnSource::tableFromPython(data.ptr(), self.value.size()); },
      [](const NTDigest& digests, const ColumnSource& source) { digests.checkColumns(source.columns()); },
      [](NTDigest& digests, const std::vector<ColumnChunks>& columns) { digests.addColumns(columns); });
}

py::array_t<double> digestQuantiles(const Shared<NTDigest>& self, uint32_t index, const Doubles& qs) {
  const ObjectLock::Guard guard(self.lock);
  const TDigest& digest = self.value.digestAt(index);
  py::array_t<double> out(std::vector<py::ssize_t>(qs.shape(), qs.shape() + qs.ndim()));
  const double* in = qs.data();
  double* result = out.mutable_data();
  const size_t n = static_cast<size_t>(qs.size());
  {
    py::gil_scoped_release unlocked;
    digest.Quantiles(in, n, result);
  }
  return out;
}

namespace {

using Chains = py::array_t<uint64_t, py::array::forcecast>;

// The chains counted, then written into the (stages, chains) array made between
// the two with the interpreter lock held; without it around both passes when `free`.
Chains chainsArray(CEP::Matches& matches, bool free) {
  uint64_t chains = 0;
  {
    std::optional<py::gil_scoped_release> unlocked;
    if (free) unlocked.emplace();
    chains = matches.count();
  }
  const size_t stages = matches.stages();
  if (chains > static_cast<uint64_t>(PY_SSIZE_T_MAX) / 8 / stages) {
    throw std::length_error(std::to_string(chains) + " chains do not fit in one array");
  }
  Chains out({static_cast<py::ssize_t>(stages), static_cast<py::ssize_t>(chains)});
  uint64_t* data = out.mutable_data();
  {
    std::optional<py::gil_scoped_release> unlocked;
    if (free) unlocked.emplace();
    matches.write(data, chains);
  }
  return out;
}

}  // namespace

Chains matchArrow(const Shared<CEP>& self, IntList<Address> arrowArrayPtrs,
                  IntList<Address> arrowSchemaPtrs) {
  CEP::Matches matches = self.value.arrowBatch(arrowArrayPtrs, arrowSchemaPtrs);
  return chainsArray(matches, false);
}

Chains matchColumns(const Shared<CEP>& self, py::handle timestamps, py::handle stages,
                    py::handle groups) {
  const CEP& pattern = self.value;
  const ImportedColumns timestampImport = ImportedColumns::columnFromPython(
      timestamps.ptr(), "timestamps must be a single column, not a table");
  UInt64Column ticks(timestampImport.columns[0], "timestamps");
  if (!isColumnSequence(stages.ptr())) {
    throw py::type_error("stages must be a sequence of position columns, one per stage");
  }
  const size_t stageCount = lengthOf(stages.ptr());
  pattern.requireStages(stageCount);
  std::vector<ImportedColumns> importsInUse;  // released with the lock held, on return
  std::vector<UInt64Column> stageColumns;     // not reserved: the length is the caller's claim
  for (size_t i = 0; i < stageCount; ++i) {
    ImportedColumns positions = ImportedColumns::columnFromPython(
        itemOf(stages.ptr(), i).ptr(), "each stage must be a single column");
    // In place or copied once; a copy owns its values, so the import may go.
    stageColumns.emplace_back(positions.columns[0], "positions");
    if (stageColumns.back().borrowed()) importsInUse.push_back(std::move(positions));
  }
  std::vector<uint64_t> bounds{0, ticks.size()};
  if (!groups.is_none()) {
    const ImportedColumns groupImport =
        ImportedColumns::columnFromPython(groups.ptr(), "groups must be a single column, not a table");
    bounds = CEP::groupBounds(groupImport.columns[0], ticks.size());
  }
  std::optional<CEP::Matches> matches;
  {
    py::gil_scoped_release unlocked;
    matches.emplace(pattern.match(std::move(ticks), std::move(stageColumns), std::move(bounds)));
  }
  return chainsArray(*matches, true);
}

}  // namespace trel
