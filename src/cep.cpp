#include "cep.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace trel {

CEP::CEP(std::vector<uint32_t> gaps)
    : gaps_(std::move(gaps)), num_stages_(static_cast<uint32_t>(gaps_.size() + 1)) {}

CEP::Lists CEP::findTuples(const Lists& candidates) const {
  const size_t n = candidates.size();
  const uint64_t start = candidates[0][0];
  Lists result;
  if (n == 1) {
    result.push_back({start});
    return result;
  }

  struct Partial {
    std::vector<uint64_t> chain;
    uint64_t stage;  // stage of the chain's last entry
    uint64_t last;   // the chain's last entry
  };
  auto extended = [n](const std::vector<uint64_t>& chain, uint64_t v) {
    std::vector<uint64_t> longer;
    longer.reserve(n);
    longer.assign(chain.begin(), chain.end());
    longer.push_back(v);
    return longer;
  };

  // First in, first out: records are added at the back and taken from `front`,
  // so every partial chain of stage t is extended before any of stage t + 1.
  // A vector with a front index costs one allocation where a deque costs two.
  std::vector<Partial> queue;
  queue.push_back(Partial{{start}, 0, start});
  std::vector<uint64_t> matches;
  for (size_t front = 0; front < queue.size(); ++front) {
    const Partial record = std::move(queue[front]);
    const uint64_t p = record.last;
    const uint64_t reach = p + static_cast<uint64_t>(gaps_[record.stage]);  // wraps modulo 2^64
    // Every entry is tested: the lists need not be in order.
    matches.clear();
    for (const uint64_t v : candidates[record.stage + 1]) {
      if (p <= v && v <= reach) matches.push_back(v);
    }
    if (record.stage + 2 == n) {
      for (const uint64_t v : matches) result.push_back(extended(record.chain, v));
    } else {
      for (const uint64_t v : matches) {
        queue.push_back(Partial{extended(record.chain, v), record.stage + 1, v});
      }
    }
  }
  return result;
}

CEP::Lists CEP::sparseFind(const uint64_t* timestamps, Lists conditions) const {
  const size_t n = num_stages_;
  for (size_t i = 0; i < n; ++i) {
    require(conditions[i].size() > 0, "conditions[i].size() > 0",
            "condition is empty, should not happen");
  }

  Lists result(n);
  // Cursors only move forward over the whole call: a passed entry is never seen again.
  std::vector<size_t> cursors(n, 0);
  // Emptied at every start but never released, so the windows do not allocate.
  Lists candidates(n);

  for (const uint64_t start : conditions[0]) {
    for (auto& list : candidates) list.clear();
    candidates[0].push_back(start);
    // Windows are inclusive and in timestamps; timestamp + gap wraps modulo 2^64.
    uint64_t lower = timestamps[start];
    uint64_t upper = n > 1 ? lower + static_cast<uint64_t>(gaps_[0]) : lower;

    for (size_t s = 1; s < n; ++s) {
      const std::vector<uint64_t>& list = conditions[s];
      size_t& cursor = cursors[s];
      while (cursor < list.size() && timestamps[list[cursor]] < lower) ++cursor;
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
    for (const std::vector<uint64_t>& chain : findTuples(candidates)) {
      for (size_t i = 0; i < n; ++i) result[i].push_back(chain[i]);
    }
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

  Lists conditions;
  conditions.reserve(arrowArrayPtrs.size() - 1);
  for (size_t i = 1; i < arrowArrayPtrs.size(); ++i) {
    const std::unique_ptr<BufferView> view = bufferFromArrow(arrowArrayPtrs[i], arrowSchemaPtrs[i]);
    // The import has checked release and format, so the format is safe to read here.
    const auto* schema = reinterpret_cast<const ArrowSchema*>(arrowSchemaPtrs[i]);
    require(schema->format[0] == 'L', "format[0] == 'L'", "position columns must be uint64_t");
    const uint64_t* values = static_cast<const UInt64BufferView&>(*view).values();
    conditions.emplace_back(values, values + view->length());
    // Only the lists the search reads must hold rows of the timestamp column.
    if (i <= num_stages_) {
      const std::vector<uint64_t>& rows = conditions.back();
      const uint64_t highest_row = *std::max_element(rows.begin(), rows.end());
      require(highest_row < num_rows, "highest_row < num_rows",
              "position is not a row of the timestamp column");
    }
  }

  return toArray(sparseFind(timestamps, std::move(conditions)));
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
  if (!PySequence_Check(stages.ptr()) || PyUnicode_Check(stages.ptr()) ||
      PyBytes_Check(stages.ptr()) || py::hasattr(stages, "__arrow_c_stream__") ||
      py::hasattr(stages, "__arrow_c_array__") || py::isinstance<py::array>(stages)) {
    throw py::type_error("stages must be a sequence of position columns, one per stage");
  }
  const py::sequence stageList = py::reinterpret_borrow<py::sequence>(stages);
  if (py::len(stageList) < num_stages_) {
    throw py::value_error("the pattern has " + std::to_string(num_stages_) + " stages but " +
                          std::to_string(py::len(stageList)) + " position columns were given");
  }
  Lists conditions;
  conditions.reserve(py::len(stageList));
  for (py::handle stage : stageList) {
    const ImportedColumns positions = ImportedColumns::fromPython(stage.ptr());
    if (positions.is_table) throw py::type_error("each stage must be a single column");
    conditions.push_back(UInt64Column(positions.columns[0], "positions").take());
  }
  for (size_t s = 0; s < num_stages_; ++s) {
    for (const uint64_t row : conditions[s]) {
      if (row >= ticks.size()) {
        throw py::value_error("position " + std::to_string(row) + " of stage " +
                              std::to_string(s) + " is not a row of the " +
                              std::to_string(ticks.size()) + " timestamps");
      }
    }
  }
  // A stage without rows has no chain: nothing to search.
  const bool anyEmpty = std::any_of(conditions.begin(), conditions.begin() + num_stages_,
                                    [](const std::vector<uint64_t>& list) { return list.empty(); });
  Lists columns(num_stages_);
  if (!anyEmpty) {
    py::gil_scoped_release unlocked;
    columns = sparseFind(ticks.data(), std::move(conditions));
  }
  return toArray(columns);
}

}  // namespace trel
