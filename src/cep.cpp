#include "cep.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace trel {

CEP::CEP(std::vector<uint32_t> gaps)
    : gaps_(std::move(gaps)), num_stages_(static_cast<uint32_t>(gaps_.size() + 1)) {}

void CEP::findTuples(const Lists& candidates, Lists& columns, std::vector<Partial>& queue) const {
  const size_t n = candidates.size();
  const uint64_t start = candidates[0][0];
  if (n == 1) {
    columns[0].push_back(start);
    return;
  }
  // First in, first out: records are appended and taken in order by `front`, so
  // every partial chain of stage t is extended before any of stage t + 1. A chain
  // is read back through its parents only when it reaches the last stage.
  queue.clear();
  queue.push_back(Partial{start, 0, 0});
  for (size_t front = 0; front < queue.size(); ++front) {
    const Partial record = queue[front];
    const uint64_t p = record.last;
    const uint64_t reach = p + static_cast<uint64_t>(gaps_[record.stage]);  // wraps modulo 2^64
    const bool completes = record.stage + 2 == n;
    // Every entry is tested: the lists need not be in order.
    for (const uint64_t v : candidates[record.stage + 1]) {
      if (!(p <= v && v <= reach)) continue;
      if (!completes) {
        if (queue.size() >= UINT32_MAX) throw std::length_error("too many partial chains");
        queue.push_back(Partial{v, record.stage + 1, static_cast<uint32_t>(front)});
        continue;
      }
      columns[n - 1].push_back(v);
      size_t at = front;
      for (size_t s = n - 1; s-- > 0;) {
        columns[s].push_back(queue[at].last);
        at = queue[at].parent;
      }
    }
  }
}

CEP::Lists CEP::sparseFind(const uint64_t* timestamps,
                           const std::vector<Positions>& conditions) const {
  const size_t n = num_stages_;
  for (size_t i = 0; i < n; ++i) {
    require(conditions[i].size() > 0, "conditions[i].size() > 0",
            "condition is empty, should not happen");
  }

  Lists result(n);
  // Address space only: pages are touched as chains are written, and most searches
  // find no more chains than starts, so the columns rarely need to grow.
  for (auto& column : result) column.reserve(conditions[0].size());
  // Cursors only move forward over the whole call: a passed entry is never seen again.
  std::vector<size_t> cursors(n, 0);
  // Emptied at every start but never released, so the windows do not allocate.
  Lists candidates(n);
  std::vector<Partial> queue;

  for (const uint64_t start : conditions[0]) {
    for (auto& list : candidates) list.clear();
    candidates[0].push_back(start);
    // Windows are inclusive and in timestamps; timestamp + gap wraps modulo 2^64.
    uint64_t lower = timestamps[start];
    uint64_t upper = n > 1 ? lower + static_cast<uint64_t>(gaps_[0]) : lower;

    for (size_t s = 1; s < n; ++s) {
      const Positions& list = conditions[s];
      size_t cursor = cursors[s];
      while (cursor < list.size() && timestamps[list[cursor]] < lower) ++cursor;
      cursors[s] = cursor;
      // No entry of this stage at or after `lower` is left, for this start or any later one.
      if (cursor == list.size()) return result;
      const uint64_t first = timestamps[list[cursor]];

      if (!candidates[s - 1].empty()) {
        for (size_t j = cursor; j < list.size() && timestamps[list[j]] <= upper; ++j) {
          candidates[s].push_back(list[j]);
        }
      }
      if (s + 1 < n) {
        lower = first;
        if (!candidates[s].empty()) {
          upper = timestamps[candidates[s].back()] + static_cast<uint64_t>(gaps_[s]);
        }
      }
    }

    // An empty stage leaves every later stage empty too, and the tuple search
    // would find nothing: skipping it changes no result.
    if (candidates[n - 1].empty()) continue;
    findTuples(candidates, result, queue);
  }
  return result;
}

pybind11::array_t<uint64_t, pybind11::array::forcecast> CEP::do_arrow_batch(
    std::vector<Address> arrowArrayPtrs, std::vector<Address> arrowSchemaPtrs) const {
  // Refused before any column is read: each would make the search read outside its input.
  require(!arrowArrayPtrs.empty() && !arrowSchemaPtrs.empty(),
          "!arrowArrayPtrs.empty() && !arrowSchemaPtrs.empty()",
          "address lists must not be empty");
  require(arrowSchemaPtrs.size() >= arrowArrayPtrs.size(),
          "arrowSchemaPtrs.size() >= arrowArrayPtrs.size()",
          "every array address needs a schema address");
  require(arrowArrayPtrs.size() >= size_t{num_stages_} + 1,
          "arrowArrayPtrs.size() >= num_stages_ + 1",
          "need a timestamp column and one position column per stage");

  // A released schema may no longer own its format string: test the release first.
  const auto* timestampSchema = reinterpret_cast<const ArrowSchema*>(arrowSchemaPtrs[0]);
  require(timestampSchema->release != nullptr, "arrowSchema->release != nullptr",
          "arrowSchema was released.");
  require(timestampSchema->format != nullptr, "format != nullptr", "format must not be null");
  require(timestampSchema->format[0] == 'L', "format[0] == 'L'", "format must be uint64_t");

  // Format "L" always yields a UInt64BufferView. The buffer is read in place.
  const std::unique_ptr<BufferView> timestampView =
      bufferFromArrow(arrowArrayPtrs[0], arrowSchemaPtrs[0]);
  const uint64_t* timestamps = static_cast<const UInt64BufferView&>(*timestampView).values();
  const uint64_t num_rows = static_cast<uint64_t>(timestampView->length());

  // The position columns are read in place too: their views live until the call returns.
  std::vector<std::unique_ptr<BufferView>> views;
  std::vector<Positions> conditions;
  views.reserve(arrowArrayPtrs.size() - 1);
  conditions.reserve(arrowArrayPtrs.size() - 1);
  for (size_t i = 1; i < arrowArrayPtrs.size(); ++i) {
    views.push_back(bufferFromArrow(arrowArrayPtrs[i], arrowSchemaPtrs[i]));
    // The import has checked release and format, so the format is safe to read here.
    const auto* schema = reinterpret_cast<const ArrowSchema*>(arrowSchemaPtrs[i]);
    require(schema->format[0] == 'L', "format[0] == 'L'", "position columns must be uint64_t");
    const auto& view = static_cast<const UInt64BufferView&>(*views.back());
    conditions.push_back(Positions{view.values(), static_cast<size_t>(view.length())});
  }
  size_t stage = 0;
  uint64_t highest_row = 0;
  require(!rowBeyond(conditions, num_rows, stage, highest_row), "highest_row < num_rows",
          "position is not a row of the timestamp column");
  return toArray(sparseFind(timestamps, conditions));
}

bool CEP::rowBeyond(const std::vector<Positions>& conditions, uint64_t num_rows, size_t& stage,
                    uint64_t& row) const {
  // Only the lists the search reads must hold rows of the timestamp column.
  for (stage = 0; stage < num_stages_; ++stage) {
    for (const uint64_t r : conditions[stage]) {
      if (r >= num_rows) {
        row = r;
        return true;
      }
    }
  }
  return false;
}

pybind11::array_t<uint64_t, pybind11::array::forcecast> CEP::toArray(const Lists& columns) const {
  const size_t m = columns[0].size();
  // Allocated once with its final shape (C order), then filled row by row.
  pybind11::array_t<uint64_t, pybind11::array::forcecast> out(
      {static_cast<pybind11::ssize_t>(num_stages_), static_cast<pybind11::ssize_t>(m)});
  uint64_t* data = out.mutable_data();
  for (size_t s = 0; s < columns.size(); ++s) {
    std::copy(columns[s].begin(), columns[s].end(), data + s * m);
  }
  return out;
}

pybind11::array_t<uint64_t, pybind11::array::forcecast> CEP::match(pybind11::handle timestamps,
                                                                   pybind11::handle stages) const {
  namespace py = pybind11;
  const ImportedColumns timestampImport = ImportedColumns::fromPython(timestamps.ptr());
  if (timestampImport.is_table) {
    throw py::type_error("timestamps must be a single column, not a table");
  }
  const UInt64Column ticks(timestampImport.columns[0], "timestamps");
  if (!isColumnSequence(stages.ptr())) {
    throw py::type_error("stages must be a sequence of position columns, one per stage");
  }
  const size_t stageCount = lengthOf(stages.ptr());
  if (stageCount < num_stages_) {
    throw py::value_error("the pattern has " + std::to_string(num_stages_) + " stages but " +
                          std::to_string(stageCount) + " position columns were given");
  }
  std::vector<ImportedColumns> importsInUse;  // released with the lock held, on return
  std::vector<UInt64Column> stageColumns;  // not reserved: the length is the caller's claim
  for (size_t i = 0; i < stageCount; ++i) {
    const py::object stage = itemOf(stages.ptr(), i);
    ImportedColumns positions = ImportedColumns::fromPython(stage.ptr());
    if (positions.is_table) throw py::type_error("each stage must be a single column");
    // In place or copied once; a copy owns its values, so the import may go.
    stageColumns.emplace_back(positions.columns[0], "positions");
    if (stageColumns.back().borrowed()) importsInUse.push_back(std::move(positions));
  }
  std::vector<Positions> conditions;
  for (const UInt64Column& column : stageColumns) conditions.push_back({column.data(), column.size()});
  size_t stage = 0;
  uint64_t row = 0;
  if (rowBeyond(conditions, ticks.size(), stage, row)) {
    throw py::value_error("position " + std::to_string(row) + " of stage " +
                          std::to_string(stage) + " is not a row of the " +
                          std::to_string(ticks.size()) + " timestamps");
  }
  // A stage without rows has no chain: nothing to search.
  const bool anyEmpty = std::any_of(conditions.begin(), conditions.begin() + num_stages_,
                                    [](const Positions& list) { return list.length == 0; });
  Lists columns(num_stages_);
  if (!anyEmpty) {
    py::gil_scoped_release unlocked;
    columns = sparseFind(ticks.data(), conditions);
  }
  return toArray(columns);
}

}  // namespace trel
