/*
 * Carries calls from Python to the digests and to the CEP patterns. Python arguments are taken
 * apart into columns, keys or durations while the interpreter lock is held; the heavier work then
 * mostly runs without it, and results go back as NumPy arrays, Arrow data or Python objects, which
 * need the lock again. The grouped functions that take an existing digest hold its ObjectLock from
 * before they touch it until they return, while the CEP functions read a const pattern without
 * one. Long updates and searches go through helpers that let Ctrl-C stop them, and the updates
 * hand over a way back to the earlier state.
 */
#include "binding.h"

#include <string>

#include "interrupt_watch.h"
#include "python_export.h"

namespace trel {

namespace py = pybind11;

namespace {

// Weighted values are read whole: the weights are checked before anything is added.
void updateWeighted(Shared<TDigest>& self, py::handle data, py::handle weights) {
  // Held until the function returns, so the copy in `before`, the change and a possible restore
  // all fall under one hold of the lock.
  const ObjectLock::Guard guard(self.lock);
  const ImportedColumns values = ImportedColumns::fromPython(data.ptr());
  const ImportedColumns weight_columns = ImportedColumns::fromPython(weights.ptr());
  if (values.is_table || weight_columns.is_table) {
    throw py::type_error("weighted update takes one column of values and one of weights");
  }
  // Both columns are checked before `add` can run, so a column of the wrong type is refused with
  // the digest unchanged.
  requireNumeric(values.columns[0], "values");
  requireNumeric(weight_columns.columns[0], "weights");
  const auto add = [&](TDigest& digest) { digest.addWeighted(values.columns[0], weight_columns.columns[0]); };
  // The row count of the values picks the path: a short update adds directly with the interpreter
  // lock released, a longer one first pays for a copy of the digest.
  if (values.columns[0].rows() < kRowsWorthWatching) {
    py::gil_scoped_release unlocked;
    return add(self.value);
  }
  // The state to return to if the addition does not run to its end.
  const TDigest before(self.value);
  changeOrRestore(self.value, before, add);
}

}  // namespace

// Without weights, the work is split into three callables for updateFrom: one opens the source,
// one checks it against the digest, one adds columns. With weights, everything goes to
// updateWeighted, which imports both inputs whole.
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
        // The column's label goes into the check for a table alone; a plain column passes an empty
        // one.
        requireNumeric(column, source.is_table() ? columnLabel(0, column) : "");
      },
      [](TDigest& digest, const std::vector<ColumnChunks>& columns) { digest.addColumn(columns[0]); });
}

// Follows the same three steps as updateDigest, for a table. The number of digests is given to the
// import, and checkColumns then compares the columns with the digests before any are added.
void updateDigestArray(Shared<NTDigest>& self, py::handle data) {
  updateFrom(
      self, [&] { return ColumnSource::tableFromPython(data.ptr(), self.value.size()); },
      [](const NTDigest& digests, const ColumnSource& source) { digests.checkColumns(source.columns()); },
      [](NTDigest& digests, const std::vector<ColumnChunks>& columns) { digests.addColumns(columns); });
}

// ---- GroupedTDigest ----

void updateGrouped(Shared<GroupedTDigest>& self, py::handle keys, py::handle values,
                   py::handle weights) {
  const ObjectLock::Guard guard(self.lock);
  // Streams are read whole before anything is added: a failing batch changes nothing.
  // A table of one column (a DuckDB relation, a one-column frame) is that column.
  const ImportedColumns key_columns = ImportedColumns::columnFromPython(
      keys.ptr(), "keys must be a single column, not a table of several", true);
  const ImportedColumns value_columns = ImportedColumns::columnFromPython(
      values.ptr(), "values must be a single column, not a table of several", true);
  // Lives as long as the function because `w` below points into it.
  std::optional<ImportedColumns> weight_columns;
  if (!weights.is_none()) {
    weight_columns.emplace(ImportedColumns::columnFromPython(
        weights.ptr(), "weights must be a single column, not a table of several", true));
  }
  // Null stands for "no weights" in both checkColumns and update.
  const ColumnChunks* w = weight_columns ? &weight_columns->columns[0] : nullptr;
  // The check comes before the update, so columns that do not fit are refused before the digest is
  // touched.
  const auto add = [&](GroupedTDigest& g) {
    g.checkColumns(key_columns.columns[0], value_columns.columns[0], w);
    g.update(key_columns.columns[0], value_columns.columns[0], w);
  };
  if (key_columns.columns[0].rows() < kRowsWorthWatching) {
    py::gil_scoped_release unlocked;
    return add(self.value);
  }
  // Filled by update as it goes and handed to restore if the work is cut short. The short path
  // above passes no Undo.
  GroupedTDigest::Undo undo;
  interruptible(
      [&] {
        self.value.checkColumns(key_columns.columns[0], value_columns.columns[0], w);
        self.value.update(key_columns.columns[0], value_columns.columns[0], w, &undo);
        return true;
      },
      [&] { self.value.restore(undo); });
}

// The key column and the borrowed blobs are both locals of this function, so they outlive the work
// that reads them without the interpreter lock.
Shared<GroupedTDigest> groupedFromKeyBlobs(py::handle keys, py::handle blobs) {
  const ImportedColumns key_columns = ImportedColumns::columnFromPython(
      keys.ptr(), "keys must be a single column, not a table of several", true);
  const BorrowedBlobs borrowed(blobs);
  // The callable returns a bare true, so the digest leaves it through this optional, which also
  // spares GroupedTDigest an empty state to start from.
  std::optional<GroupedTDigest> made;
  interruptible([&] {
    made.emplace(GroupedTDigest::fromKeyBlobs(key_columns.columns[0], borrowed.blobs(), borrowed.rows()));
    return true;
  });
  return Shared<GroupedTDigest>(std::move(*made));
}

py::object groupedKeys(const Shared<GroupedTDigest>& self) {
  const ObjectLock::Guard guard(self.lock);
  const KeyTable& keys = self.value.keys();
  // An integer array has no place for a null, so a null key sends integer keys to the Arrow column
  // as well.
  const KeyKind kind = keys.type().kind;
  // Integer keys without a null key are a NumPy array; every other kind an Arrow column.
  if ((kind == KeyKind::Signed || kind == KeyKind::Unsigned) && keys.nullCode() == KeyTable::kNoCode) {
    const auto n = static_cast<py::ssize_t>(keys.size());
    py::array out = kind == KeyKind::Signed ? py::array(py::array_t<int64_t>(n)) : py::array(py::array_t<uint64_t>(n));
    // Both array types have elements of 8 bytes, so one loop over unsigned words serves both. A
    // signed key -1 is held as the word 2^64 - 1, and the int64 array reads the same bits as -1
    // again.
    auto* words = static_cast<uint64_t*>(out.mutable_data());
    for (uint32_t c = 0; c < keys.size(); ++c) words[c] = keys.word(c);
    return std::move(out);
  }
  return arrowColumn(self.value.keyColumn());
}

py::array_t<double> groupedQuantiles(const Shared<GroupedTDigest>& self, const Doubles& qs) {
  if (qs.ndim() != 1) throw py::value_error("quantiles takes a one-dimensional list of fractions");
  const ObjectLock::Guard guard(self.lock);
  const GroupedTDigest& g = self.value;
  // The result has the shape (groups, fractions): 1000 groups and 3 fractions give 1000 by 3.
  return eachWithoutInterpreter(
      qs, [&](const double* in, size_t n, double* out) { g.Quantiles(in, n, out); },
      {static_cast<py::ssize_t>(g.size()), static_cast<py::ssize_t>(qs.size())});
}

namespace {

// The code of a Python key in a table of its type; KeyTable::kNoCode when absent.
uint32_t codeOfKey(const KeyTable& keys, py::handle key) {
  // nullCode is itself kNoCode when the table has no null key, so a None that is absent needs no
  // case of its own.
  if (key.is_none()) return keys.nullCode();
  // Two ways out must stay apart: `break` means the key is of the wrong type and leads to the
  // TypeError at the end, while returning kNoCode means a fitting key that is not in the table.
  switch (keys.type().kind) {
    // With no key type there is nothing to compare the type with, so any key but None counts as
    // absent rather than wrong.
    case KeyKind::None: return KeyTable::kNoCode;
    case KeyKind::String:
      if (!PyUnicode_Check(key.ptr())) break;
      return keys.findBytes(std::string(py::str(key)));
    case KeyKind::Binary: {
      if (!PyBytes_Check(key.ptr())) break;
      return keys.findBytes(std::string(py::bytes(py::reinterpret_borrow<py::bytes>(key))));
    }
    case KeyKind::Boolean: {
      // A bool, or NumPy's bool_ (whose type is no subtype of bool).
      const py::object numpy_bool = py::module_::import("numpy").attr("bool_");
      if (!PyBool_Check(key.ptr()) && !py::isinstance(key, numpy_bool)) break;
      // PyObject_IsTrue gives -1 with a Python error set when the truth value cannot be had.
      const int truth = PyObject_IsTrue(key.ptr());
      if (truth < 0) throw py::error_already_set();
      return keys.findWord(truth != 0 ? 1 : 0);
    }
    case KeyKind::Signed: case KeyKind::Unsigned: {
      // An int, or anything that is one by __index__ (NumPy's integers), but no bool.
      if (PyBool_Check(key.ptr()) || !PyIndex_Check(key.ptr())) break;
      // Returns a new reference, which `integer` below takes over and drops on every way out.
      PyObject* index = PyNumber_Index(key.ptr());
      if (index == nullptr) throw py::error_already_set();
      const py::object integer = py::reinterpret_steal<py::object>(index);
      int overflow = 0;
      // On overflow the result is -1 and `overflow` holds the sign, without a Python error. A -1
      // with no error set is the number itself.
      const long long value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
      if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (overflow == 0) {
        // Without this test, -1 would be cast to 2^64 - 1 and could match that key in an unsigned
        // table.
        if (keys.type().kind == KeyKind::Unsigned && value < 0) return KeyTable::kNoCode;
        return keys.findWord(static_cast<uint64_t>(value));
      }
      // What remains is a number above 2^63 - 1 in an unsigned table. 2^63 + 5 arrives here with
      // `overflow` 1 and still fits the unsigned read below.
      if (overflow < 0 || keys.type().kind == KeyKind::Signed) return KeyTable::kNoCode;
      const unsigned long long big = PyLong_AsUnsignedLongLong(integer.ptr());
      // The value 2^64 - 1 has the same bits as the error result, so the pending Python error
      // decides which it was.
      if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // beyond uint64: no such key
        return KeyTable::kNoCode;
      }
      return keys.findWord(big);
    }
    case KeyKind::Date32: case KeyKind::Date64: case KeyKind::Timestamp: {
      // Ticks as an integer, or anything NumPy reads as a datetime64.
      if (PyIndex_Check(key.ptr()) && !PyBool_Check(key.ptr())) {
        // An integer is taken as ticks in the keys' own unit, with no conversion: for Date32 keys,
        // 1 means 1970-01-02.
        return keys.findWord(static_cast<uint64_t>(key.cast<int64_t>()));
      }
      const KeyType& type = keys.type();
      // The unit in which the keys are counted, so that the ticks below compare with the stored
      // words. 1970-01-02 becomes 1 in "D" for Date32 keys and 86,400,000 in "ms" for Date64 keys.
      const char* unit = type.kind == KeyKind::Date32 ? "D"
                         : type.kind == KeyKind::Date64 ? "ms"
                         : type.unit == 's' ? "s" : type.unit == 'm' ? "ms" : type.unit == 'u' ? "us" : "ns";
      const py::module_ np = py::module_::import("numpy");
      const py::object ticks =
          np.attr("datetime64")(key).attr("astype")(std::string("datetime64[") + unit + "]").attr("astype")("int64");
      return keys.findWord(static_cast<uint64_t>(ticks.cast<int64_t>()));
    }
  }
  throw py::type_error("a key of type " + std::string(Py_TYPE(key.ptr())->tp_name) +
                       " for a digest whose keys are " + keys.type().words());
}

}  // namespace

Shared<TDigest> groupedDigest(const Shared<GroupedTDigest>& self, py::handle key) {
  const ObjectLock::Guard guard(self.lock);
  const uint32_t code = codeOfKey(self.value.keys(), key);
  // The KeyError carries the key object itself, as a Python dict's does. error_already_set picks
  // up the pending error, so it must be set first.
  if (code == KeyTable::kNoCode) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
  }
  // A new TDigest is built from the group's while the lock is still held.
  return Shared<TDigest>(TDigest(self.value.digestAt(code)));
}

py::object groupedTable(const Shared<GroupedTDigest>& self, const Doubles& qs) {
  if (qs.ndim() != 1) throw py::value_error("table takes a one-dimensional list of fractions");
  const ObjectLock::Guard guard(self.lock);
  std::vector<ExportColumn> columns;
  {
    // The interpreter lock is released for the computation alone. The block ends before
    // arrowTable, which makes Python objects and needs the lock back.
    py::gil_scoped_release unlocked;
    columns = self.value.table(qs.data(), static_cast<size_t>(qs.size()));
  }
  return arrowTable(std::move(columns));
}

py::array_t<double> digestQuantiles(const Shared<NTDigest>& self, uint32_t index, const Doubles& qs) {
  const ObjectLock::Guard guard(self.lock);
  // A reference into the array of digests would go stale if the array changed, so the guard above
  // stays until the quantiles are written.
  const TDigest& digest = self.value.digestAt(index);
  return eachWithoutInterpreter(
      qs, [&](const double* in, size_t n, double* out) { digest.Quantiles(in, n, out); });
}

namespace {

using Chains = py::array_t<uint64_t, py::array::forcecast>;

// The (stages, chains) array made with the interpreter lock held, then written: without
// the lock, and open to Ctrl-C, when `free`.
Chains chainsArray(CEP::Matches& matches, uint64_t chains, bool free) {
  // Must not be zero, since the limit below divides by it.
  const size_t stages = matches.stages();
  // The array takes chains * stages * 8 bytes. Dividing the limit avoids a product that could wrap
  // around: with 3 stages and a 64-bit size, at most 384,307,168,202,282,325 chains pass.
  if (chains > static_cast<uint64_t>(PY_SSIZE_T_MAX) / 8 / stages) {
    throw std::length_error(std::to_string(chains) + " chains do not fit in one array");
  }
  Chains out({static_cast<py::ssize_t>(stages), static_cast<py::ssize_t>(chains)});
  // The pointer is fetched while the interpreter lock is held; write then needs no Python call to
  // fill the array.
  uint64_t* data = out.mutable_data();
  if (free) {
    interruptible([&] {
      matches.write(data, chains);
      return true;
    });
  } else {
    matches.write(data, chains);
  }
  return out;
}

}  // namespace

Chains matchArrow(const Shared<CEP>& self, IntList<Address> arrowArrayPtrs,
                  IntList<Address> arrowSchemaPtrs) {
  CEP::Matches matches = self.value.arrowBatch(arrowArrayPtrs, arrowSchemaPtrs);
  // Counting comes first because the array is made once, at its final width. With `free` false,
  // the chains are also written under the interpreter lock.
  const uint64_t chains = matches.count();
  return chainsArray(matches, chains, false);
}

namespace {

// The columns of a search over Python objects, imported with the interpreter lock held
// and released with it, after the search.
class SearchInput {
 public:
  SearchInput(const CEP& pattern, py::handle timestamps, py::handle stages, py::handle groups)
      : timestampImport_(ImportedColumns::columnFromPython(
            timestamps.ptr(), "timestamps must be a single column, not a table")),
        pattern_(pattern.inTicks(timestampImport_.columns[0].unit, timestampImport_.columns[0].type)) {
    ticks_.emplace(timestampImport_.columns[0], "timestamps");
    if (!isColumnSequence(stages.ptr())) {
      throw py::type_error("stages must be a sequence of position columns, one per stage");
    }
    const size_t stageCount = lengthOf(stages.ptr());
    // The number of stages is checked against the pattern before any stage is imported.
    pattern.requireStages(stageCount);
    for (size_t i = 0; i < stageCount; ++i) {  // not reserved: the length is the caller's claim
      ImportedColumns positions = ImportedColumns::columnFromPython(
          itemOf(stages.ptr(), i).ptr(), "each stage must be a single column");
      // In place or copied once; a copy owns its values, so the import may go.
      stageColumns_.emplace_back(positions.columns[0], "positions");
      // A column that reads its values in place needs its import kept. For one that was copied,
      // the import ends with this turn of the loop.
      if (stageColumns_.back().borrowed()) importsInUse_.push_back(std::move(positions));
    }
    // Without groups, all rows form a single run: 10 timestamps give the bounds {0, 10}.
    bounds_ = {0, ticks_->size()};
    if (!groups.is_none()) {
      const ImportedColumns groupImport = ImportedColumns::columnFromPython(
          groups.ptr(), "groups must be a single column, not a table");
      // The bounds are a vector of their own, so the group column may go at the end of this block.
      bounds_ = CEP::groupBounds(groupImport.columns[0], ticks_->size());
    }
  }

  // The pattern in the timestamps' ticks.
  const CEP& pattern() const { return pattern_; }
  // The columns; the imports stay until this object goes.
  const UInt64Column& ticks() const { return *ticks_; }
  const std::vector<UInt64Column>& stages() const { return stageColumns_; }
  const std::vector<uint64_t>& bounds() const { return bounds_; }
  // Taken by a search that keeps them.
  UInt64Column takeTicks() { return std::move(*ticks_); }
  // After a take the matching accessor sees a moved-from value, so each part is taken at most
  // once. A taken column may still read from an import held here, so this object must outlive the
  // search that took it.
  std::vector<UInt64Column> takeStages() { return std::move(stageColumns_); }
  std::vector<uint64_t> takeBounds() { return std::move(bounds_); }

 private:
  // Members are initialised in this order: pattern_ reads the unit and type of the import, so it
  // comes after it. Destruction runs backwards, so the columns go before the imports they may
  // borrow from.
  const ImportedColumns timestampImport_;
  const CEP pattern_;
  std::optional<UInt64Column> ticks_;
  std::vector<ImportedColumns> importsInUse_;
  std::vector<UInt64Column> stageColumns_;
  std::vector<uint64_t> bounds_;
};

py::array_t<uint64_t> arrayOf(const std::vector<uint64_t>& values) {
  py::array_t<uint64_t> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

}  // namespace

Chains matchColumns(const Shared<CEP>& self, py::handle timestamps, py::handle stages,
                    py::handle groups, bool time_only, std::optional<uint64_t> max_chains) {
  // Declared before `matches`, so it is destroyed after it: the search's columns may borrow from
  // the imports, and those are let go with the interpreter lock held.
  SearchInput input(self.value, timestamps, stages, groups);
  const CEP& pattern = input.pattern();
  std::optional<CEP::Matches> matches;
  {
    py::gil_scoped_release unlocked;
    matches.emplace(pattern.match(input.takeTicks(), input.takeStages(), input.takeBounds(), time_only));
  }
  const size_t stageCount = matches->stages();
  std::optional<Chains> out;
  // The array is made inside the search, at its final size, once the chains are counted.
  interruptible([&] {
    // run reports the number of chains to this callback and gets back the place to write them.
    matches->run([&](uint64_t chains) {
      // Tested before the array exists, so too large a result costs no allocation. pybind11's
      // value_error is a plain C++ exception and can be thrown here without the interpreter lock.
      if (max_chains && chains > *max_chains) {
        throw py::value_error("the match has " + std::to_string(chains) +
                              " chains, more than max_chains (" + std::to_string(*max_chains) + ")");
      }
      if (chains > static_cast<uint64_t>(PY_SSIZE_T_MAX) / 8 / stageCount) {
        throw std::length_error(std::to_string(chains) + " chains do not fit in one array");
      }
      // Taken back just to make the array and released when the callback returns, so the chains
      // are written without it.
      const py::gil_scoped_acquire locked;
      out.emplace(std::vector<py::ssize_t>{static_cast<py::ssize_t>(stageCount),
                                           static_cast<py::ssize_t>(chains)});
      return out->mutable_data();
    });
    return true;
  });
  return std::move(*out);
}

py::object countColumns(const Shared<CEP>& self, py::handle timestamps, py::handle stages,
                        py::handle groups, bool time_only) {
  SearchInput input(self.value, timestamps, stages, groups);
  const CEP& pattern = input.pattern();
  const CEP::Tally tally = interruptible([&] {
    // The last argument asks for the counts of each run, which are returned when groups were
    // given. The columns are passed by reference and stay in `input`.
    return pattern.count(input.ticks(), input.stages(), input.bounds(), time_only, !groups.is_none());
  });
  // One integer without groups; with groups, a pair of arrays holding the start of each run and
  // its count.
  if (groups.is_none()) return py::int_(tally.total);
  return py::make_tuple(arrayOf(tally.run_starts), arrayOf(tally.per_run));
}

py::array_t<uint64_t> funnelColumns(const Shared<CEP>& self, py::handle timestamps,
                                    py::handle stages, py::handle groups, bool time_only) {
  SearchInput input(self.value, timestamps, stages, groups);
  const CEP& pattern = input.pattern();
  // The search runs inside interruptible; arrayOf, which makes a Python object, runs after it has
  // returned and the interpreter lock is held again.
  return arrayOf(interruptible([&] {
    return pattern.funnel(input.ticks(), input.stages(), input.bounds(), time_only, !groups.is_none());
  }));
}

// An untimed pattern gives its gaps as integers. A timed one stores nanoseconds, and durationParts
// splits each into the count and unit from which a timedelta64 is built.
py::tuple cepGaps(const Shared<CEP>& self) {
  const CEP& pattern = self.value;
  if (!pattern.timed()) return py::tuple(py::cast(pattern.gaps()));
  const py::object timedelta64 = py::module_::import("numpy").attr("timedelta64");
  py::tuple out(pattern.durations().size());
  for (size_t i = 0; i < pattern.durations().size(); ++i) {
    const auto [count, unit] = CEP::durationParts(pattern.durations()[i]);
    out[i] = timedelta64(count, unit);
  }
  return out;
}

namespace {

// Nanoseconds in a NumPy time unit, as a fraction: num / den.
bool unitFraction(const std::string& unit, __int128& num, __int128& den) {
  static const std::pair<const char*, int64_t> whole[] = {
      {"W", 604'800'000'000'000}, {"D", 86'400'000'000'000}, {"h", 3'600'000'000'000},
      {"m", 60'000'000'000},      {"s", 1'000'000'000},      {"ms", 1'000'000},
      {"us", 1'000},              {"ns", 1}};
  static const std::pair<const char*, int64_t> parts[] = {
      {"ps", 1'000}, {"fs", 1'000'000}, {"as", 1'000'000'000}};
  for (const auto& [code, ns] : whole) {
    // A comma expression: it sets both outputs and returns the final true. When no unit matches,
    // `num` and `den` are left alone.
    if (unit == code) return num = ns, den = 1, true;
  }
  for (const auto& [code, per] : parts) {
    if (unit == code) return num = 1, den = per, true;
  }
  return false;
}

// Duration i of a sequence in nanoseconds, exactly: ValueError for one that is
// negative, NaT, of no fixed length (years, months), not a whole number of
// nanoseconds, or beyond 2^63 - 1 of them; TypeError for anything but a duration.
uint64_t nanosecondsOf(py::handle d, size_t i) {
  const std::string which = "duration " + std::to_string(i);
  const py::module_ numpy = py::module_::import("numpy");
  // 128 bits, because a timedelta may span 999,999,999 days, about 8.6 * 10^22 nanoseconds, far
  // past int64. The range is tested once, at the end.
  __int128 ns = 0;
  if (py::isinstance(d, py::module_::import("datetime").attr("timedelta"))) {
    // Python keeps the sign in the days alone: minus one second is -1 day and 86,399 seconds,
    // which add up to -1,000,000,000 ns. The test for a negative value therefore has to wait for
    // the whole sum.
    ns = (static_cast<__int128>(d.attr("days").cast<int64_t>()) * 86'400 +
          d.attr("seconds").cast<int64_t>()) * 1'000'000'000 +
         static_cast<__int128>(d.attr("microseconds").cast<int64_t>()) * 1'000;
    // A subclass of finer resolution (pandas.Timedelta) keeps its nanoseconds apart.
    if (py::hasattr(d, "nanoseconds")) ns += d.attr("nanoseconds").cast<int64_t>();
  } else if (py::isinstance(d, numpy.attr("timedelta64"))) {
    // Tested first because NaT is stored as the smallest int64 and would otherwise be reported as
    // negative.
    if (numpy.attr("isnat")(d).cast<bool>()) throw py::value_error(which + " is NaT");
    const py::tuple unit = numpy.attr("datetime_data")(d.attr("dtype"));
    const std::string code = unit[0].cast<std::string>();
    __int128 num = 0, den = 1;
    if (!unitFraction(code, num, den)) {
      throw py::value_error(which + " is in " + code + ", which has no fixed length");
    }
    // NumPy units can carry a multiple: 3 ticks of timedelta64[25s] are 3 * 25 = 75 seconds, and
    // the unit's fraction then makes that 75,000,000,000 ns.
    const __int128 ticks = static_cast<__int128>(d.attr("astype")("int64").cast<int64_t>()) *
                           unit[1].cast<int64_t>();
    // The remainder is taken before dividing, so nothing is rounded away: 2000 ps give 2 ns, while
    // 1500 ps leave 500 and are refused.
    if ((ticks * num) % den != 0) {
      throw py::value_error(which + " is not a whole number of nanoseconds");
    }
    ns = ticks * num / den;
  } else {
    throw py::type_error(which + " must be a datetime.timedelta or numpy.timedelta64, not " +
                         py::str(py::type::of(d).attr("__name__")).cast<std::string>());
  }
  if (ns < 0) throw py::value_error(which + " is negative");
  if (ns > INT64_MAX) throw py::value_error(which + " overflows: more than 2^63 - 1 nanoseconds");
  return static_cast<uint64_t>(ns);
}

std::vector<uint64_t> durationsOf(py::handle durations) {
  // Any sequence, a NumPy array of timedelta64 too.
  PyObject* seq = durations.ptr();
  // str and bytes pass PySequence_Check as well, so they are ruled out by name.
  if (!PySequence_Check(seq) || PyUnicode_Check(seq) || PyBytes_Check(seq)) {
    throw py::type_error("durations must be a sequence of datetime.timedelta or numpy.timedelta64");
  }
  std::vector<uint64_t> ns;
  const size_t n = lengthOf(durations.ptr());
  // The index goes along so that an error can name the duration at fault.
  for (size_t i = 0; i < n; ++i) ns.push_back(nanosecondsOf(itemOf(durations.ptr(), i), i));
  return ns;
}

}  // namespace

Shared<CEP> cepFromDurations(py::handle durations) {
  return Shared<CEP>(CEP::fromDurations(durationsOf(durations)));
}

// Together with cepFromState this forms a round trip, and the Python type tells the two forms
// apart: a list holds gaps, a tuple holds "ns" and the durations. A change to either form has to
// be made in both functions.
py::object cepState(const CEP& pattern) {
  if (!pattern.timed()) return py::cast(pattern.gaps());
  return py::make_tuple("ns", py::cast(pattern.durations()));
}

CEP cepFromState(py::handle state) {
  if (py::isinstance<py::tuple>(state)) {
    const py::tuple timed = py::reinterpret_borrow<py::tuple>(state);
    // The order matters: the size is known before timed[0] is read, and the first item is known to
    // be a str before it is cast to one.
    if (timed.size() != 2 || !py::isinstance<py::str>(timed[0]) || timed[0].cast<std::string>() != "ns") {
      throw py::type_error("a CEP state is a gap list or (\"ns\", durations)");
    }
    return CEP::fromDurations(timed[1].cast<std::vector<uint64_t>>());
  }
  return CEP(state.cast<std::vector<uint32_t>>());
}

}  // namespace trel
