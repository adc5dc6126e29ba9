// What every bound class shares: the Python instance's object (a kernel value and
// the lock of its calls), kernel members bound under that lock, the value protocol
// (copy, pickle, bytes), queries over arrays without the interpreter lock, and the
// one way an update reads a stream. The binding file only names these.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "address_list.h"
#include "blob_column.h"
#include "cep.h"
#include "digest_bytes.h"
#include "grouped_tdigest.h"
#include "initialized_only.h"
#include "interrupt_watch.h"
#include "object_lock.h"
#include "python_export.h"
#include "python_import.h"
#include "tdigest.h"

namespace trel {

// A Python instance's object: the kernel value, and the lock that lets one call at
// a time reach it (a call from another thread waits, without the interpreter lock).
template <typename Kernel>
struct Shared {
  explicit Shared(Kernel v) : value(std::move(v)) {}
  Kernel value;
  mutable ObjectLock lock;
};

}  // namespace trel

namespace pybind11::detail {
// Every bound class refuses an instance that never ran __init__.
template <typename K>
struct type_caster<trel::Shared<K>> : trel::InitializedOnly<trel::Shared<K>> {};
}  // namespace pybind11::detail

namespace trel {

template <typename T>
constexpr bool kBound =
    std::is_same_v<T, TDigest> || std::is_same_v<T, NTDigest> || std::is_same_v<T, CEP> ||
    std::is_same_v<T, GroupedTDigest>;

// A kernel result in its Python form: a kernel value becomes an instance of its class.
template <typename R>
auto toPython(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (kBound<T>) {
    return Shared<T>(std::forward<R>(r));
  } else {
    return T(std::forward<R>(r));
  }
}

// Integer lists read from Python under the name `List[int]` in signature lines.
template <typename A> struct PythonArg { using type = A; };
template <typename T> struct PythonArg<std::vector<T>> { using type = IntList<T>; };

// A kernel member bound as a method: the instance's lock is held for the call.
template <auto Member, typename Signature = decltype(Member)>
struct Bound;
template <auto Member, typename K, typename R, typename... A>
struct Bound<Member, R (K::*)(A...) const> {
  static auto call(const Shared<K>& self, typename PythonArg<A>::type... a) {
    const ObjectLock::Guard guard(self.lock);
    if constexpr (std::is_void_v<R>) {
      (self.value.*Member)(std::forward<A>(a)...);
    } else {
      return toPython((self.value.*Member)(std::forward<A>(a)...));
    }
  }
};
template <auto Member, typename K, typename R, typename... A>
struct Bound<Member, R (K::*)(A...)> {
  static auto call(Shared<K>& self, typename PythonArg<A>::type... a) {
    const ObjectLock::Guard guard(self.lock);
    if constexpr (std::is_void_v<R>) {
      (self.value.*Member)(std::forward<A>(a)...);
    } else {
      return toPython((self.value.*Member)(std::forward<A>(a)...));
    }
  }
};
template <auto Member>
constexpr auto locked = &Bound<Member>::call;

// A kernel constructor bound as __init__, with the same argument forms.
template <typename K, typename... A>
auto constructor() {
  return pybind11::init([](typename PythonArg<A>::type... a) {
    return Shared<K>(K(std::forward<typename PythonArg<A>::type>(a)...));
  });
}

// Calls of less work than this many rows run to their end without a watch and without
// saving what a stop would restore: a signal during one is handled as one just after it.
constexpr int64_t kRowsWorthWatching = int64_t{1} << 16;
// The same for merges, in digests merged.
constexpr size_t kDigestsWorthWatching = 16;

// Runs change(value) without the interpreter lock, open to Ctrl-C; `before`, the value
// before it, comes back whole when it is interrupted or fails.
template <typename K, typename Change>
void changeOrRestore(K& value, const K& before, Change&& change) {
  interruptible(
      [&] {
        change(value);
        return true;
      },
      [&] { value = before; });
}

// A kernel member that changes the value, bound as a method: locked, without the
// interpreter lock and open to Ctrl-C, the value before the call back whole when it
// is interrupted or fails. The arguments are passed as copies: a run may repeat.
template <auto Member, typename Signature = decltype(Member)>
struct Restorable;
template <auto Member, typename K, typename... A>
struct Restorable<Member, void (K::*)(A...)> {
  static void call(Shared<K>& self, typename PythonArg<A>::type... a) {
    const ObjectLock::Guard guard(self.lock);
    const K before(self.value);
    changeOrRestore(self.value, before, [&](K& value) { (value.*Member)(a...); });
  }
};
template <auto Member>
constexpr auto restorable = &Restorable<Member>::call;

inline size_t digestsIn(const TDigest&) { return 1; }
template <typename K>
size_t digestsIn(const K& digests) {
  return digests.size();
}

// Absorbs every instance of `others` into `self`, holding all their locks at once;
// a None entry reaches the kernel, which refuses it before anything changes.
template <typename K>
void mergeInto(Shared<K>& self, const std::vector<const Shared<K>*>& others) {
  std::vector<const ObjectLock*> locks{&self.lock};
  std::vector<const K*> values;
  values.reserve(others.size());
  for (const Shared<K>* other : others) {
    if (other != nullptr) locks.push_back(&other->lock);
    values.push_back(other != nullptr ? &other->value : nullptr);
  }
  const ObjectLock::Guard guard(std::move(locks));
  size_t merged = 0;
  for (const K* value : values) merged += value != nullptr ? digestsIn(*value) : 0;
  if (merged < kDigestsWorthWatching) {
    pybind11::gil_scoped_release unlocked;
    return self.value.Merge(values);
  }
  const K before(self.value);
  changeOrRestore(self.value, before, [&](K& value) { value.Merge(values); });
}
template <typename K>
void mergeOne(Shared<K>& self, const Shared<K>& other) {
  mergeInto(self, {&other});
}

using Doubles = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

// query(in, n, out) over the n elements of `xs`, without the interpreter lock, into a
// new array of `shape` (the shape of xs unless given).
template <typename Query>
pybind11::array_t<double> eachWithoutInterpreter(const Doubles& xs, Query&& query,
                                                 std::vector<pybind11::ssize_t> shape = {}) {
  if (shape.empty()) shape.assign(xs.shape(), xs.shape() + xs.ndim());
  pybind11::array_t<double> out(shape);
  const double* in = xs.data();
  double* result = out.mutable_data();
  const size_t n = static_cast<size_t>(xs.size());
  {
    pybind11::gil_scoped_release unlocked;
    query(in, n, result);
  }
  return out;
}

// A query of every element of `xs`, as Member(in, n, out) computes it.
template <auto Member>
pybind11::array_t<double> mapped(const Shared<TDigest>& self, const Doubles& xs) {
  const ObjectLock::Guard guard(self.lock);
  return eachWithoutInterpreter(
      xs, [&](const double* in, size_t n, double* out) { (self.value.*Member)(in, n, out); });
}

inline int64_t rowsOf(const std::vector<ColumnChunks>& columns) {
  int64_t rows = 0;
  for (const ColumnChunks& column : columns) rows += column.rows();
  return rows;
}

// What a batch can change, saved to undo it (only the buffers' lengths where no pass runs).
inline TDigest::Saved savedFor(const TDigest& digest, const std::vector<ColumnChunks>& columns) {
  return digest.save(columns[0].rows());
}
inline std::vector<TDigest::Saved> savedFor(const NTDigest& digests,
                                            const std::vector<ColumnChunks>& columns) {
  return digests.save(columns);
}

// Every update that reads its input from `open()`: the instance's lock taken,
// check(value, source) before anything is added, then feed(value, columns) for each
// batch without the interpreter lock, open to Ctrl-C. If a batch fails or is
// interrupted, the value before the call comes back whole; a batch interrupted under a
// handler that raises nothing runs again from the value before it.
template <typename K, typename Open, typename Check, typename Feed>
void updateFrom(Shared<K>& self, Open&& open, Check&& check, Feed&& feed) {
  const ObjectLock::Guard guard(self.lock);
  ColumnSource source = open();
  check(self.value, source);
  if (!source.streaming() && rowsOf(source.columns()) < kRowsWorthWatching) {
    source.next();
    pybind11::gil_scoped_release unlocked;
    feed(self.value, source.columns());
    return;
  }
  // A stream's batches may each run passes: only a copy can undo them all.
  std::optional<K> before;
  if (source.streaming()) before.emplace(self.value);
  // Open across the batches: a signal while the next is read stops the call too.
  const InterruptWatch watch;
  try {
    while (source.next()) {
      if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
      const auto saved = savedFor(self.value, source.columns());
      interruptible(
          [&] {
            feed(self.value, source.columns());
            return true;
          },
          [&] { self.value.restore(saved); });
    }
  } catch (...) {
    // Assigning the value leaves the lock as it is.
    if (before) self.value = std::move(*before);
    throw;
  }
}

// A digest in the byte format, written once into its bytes object.
template <typename K>
pybind11::bytes bytesOf(const Shared<K>& self) {
  const ObjectLock::Guard guard(self.lock);
  const auto blob = self.value.blob();
  return newBytes(digest_bytes::encodedSize(blob),
                  [&](unsigned char* out) { digest_bytes::encode(blob, out); });
}

// A digest from a caller's bytes-like object, read in place.
template <typename K>
Shared<K> fromBytesOf(pybind11::handle data) {
  const BorrowedBytes bytes(data);
  return Shared<K>(K::fromBytes(bytes.data(), bytes.size()));
}

template <typename K>
using PickledState = std::conditional_t<std::is_same_v<K, CEP>, pybind11::object, pybind11::bytes>;

// A pattern's state: its gap list, or ("ns", durations) for durations.
pybind11::object cepState(const CEP& pattern);
CEP cepFromState(pybind11::handle state);

// The state that pickle and copy carry: a digest's bytes, a pattern's gaps.
template <typename K>
PickledState<K> stateOf(const Shared<K>& self) {
  if constexpr (std::is_same_v<K, CEP>) {
    return cepState(self.value);
  } else {
    return bytesOf(self);
  }
}

template <typename K>
Shared<K> fromState(const PickledState<K>& state) {
  if constexpr (std::is_same_v<K, CEP>) {
    return Shared<K>(cepFromState(state));
  } else {
    return fromBytesOf<K>(state);
  }
}

template <typename K>
Shared<K> copyOf(const Shared<K>& self) {
  const ObjectLock::Guard guard(self.lock);
  return Shared<K>(K(self.value));
}

// Protocols 0 and 1 would make the instance with object.__new__, which a bound class
// cannot take (the interpreter aborts): every protocol makes it with the class's own
// __new__, through copyreg.__newobj__, and loads the state with __setstate__.
template <typename K>
pybind11::tuple reduced(const Shared<K>& self) {
  return pybind11::make_tuple(pybind11::module_::import("copyreg").attr("__newobj__"),
                              pybind11::make_tuple(pybind11::type::of<Shared<K>>()),
                              stateOf(self));
}

template <typename K>
Shared<K> deepCopyOf(const Shared<K>& self, pybind11::handle /*memo*/) {
  return copyOf(self);
}

// Copy, deep copy and pickle for every bound class; to_bytes and from_bytes too for
// the digests, with their docstrings.
template <typename K>
void bindValueProtocol(pybind11::class_<Shared<K>>& cls, const char* to_doc = nullptr,
                       const char* from_doc = nullptr) {
  if constexpr (!std::is_same_v<K, CEP>) {
    cls.def("to_bytes", &bytesOf<K>, to_doc).def_static("from_bytes", &fromBytesOf<K>, from_doc);
  }
  cls.def("__copy__", &copyOf<K>)
      .def("__deepcopy__", &deepCopyOf<K>)
      .def(pybind11::pickle(&stateOf<K>, &fromState<K>))
      .def("__reduce__", &reduced<K>);
}

// One digest from a column of blobs, merged without the interpreter lock.
template <typename K>
Shared<K> fromBlobs(pybind11::handle blobs) {
  const BorrowedBlobs borrowed(blobs);
  std::optional<K> merged;
  interruptible([&] {
    merged.emplace(mergeBlobs<K>(borrowed.blobs()));
    return true;
  });
  return Shared<K>(std::move(*merged));
}

// Every digest of an array or every key's digest, as a binary column of their blobs
// (in index or key order), written without the interpreter lock.
template <typename K>
pybind11::object digestBlobs(const Shared<K>& self) {
  const ObjectLock::Guard guard(self.lock);
  std::vector<const TDigest*> digests;
  digests.reserve(self.value.size());
  for (size_t i = 0; i < self.value.size(); ++i) digests.push_back(&self.value.digestAt(static_cast<uint32_t>(i)));
  ExportColumn column;
  {
    pybind11::gil_scoped_release unlocked;
    column = blobColumn(digests, "digest");
  }
  return arrowColumn(std::move(column));
}

// The calls that do more than reach one kernel member: imports from Python objects
// and results made as NumPy arrays.
void updateDigest(Shared<TDigest>& self, pybind11::handle values, pybind11::handle weights);
void updateDigestArray(Shared<NTDigest>& self, pybind11::handle columns);
pybind11::array_t<double> digestQuantiles(const Shared<NTDigest>& self, uint32_t index,
                                          const Doubles& qs);
void updateGrouped(Shared<GroupedTDigest>& self, pybind11::handle keys, pybind11::handle values,
                   pybind11::handle weights);
pybind11::object groupedKeys(const Shared<GroupedTDigest>& self);
Shared<GroupedTDigest> groupedFromKeyBlobs(pybind11::handle keys, pybind11::handle blobs);
pybind11::array_t<double> groupedQuantiles(const Shared<GroupedTDigest>& self, const Doubles& qs);
// One figure per key: count, min, max or mean, by the kernel member given.
template <void (GroupedTDigest::*Member)(double*) const>
pybind11::array_t<double> perKey(const Shared<GroupedTDigest>& self) {
  const ObjectLock::Guard guard(self.lock);
  pybind11::array_t<double> out(static_cast<pybind11::ssize_t>(self.value.size()));
  double* result = out.mutable_data();
  {
    pybind11::gil_scoped_release unlocked;
    (self.value.*Member)(result);
  }
  return out;
}
Shared<TDigest> groupedDigest(const Shared<GroupedTDigest>& self, pybind11::handle key);
pybind11::object groupedTable(const Shared<GroupedTDigest>& self, const Doubles& qs);
pybind11::array_t<uint64_t, pybind11::array::forcecast> matchArrow(
    const Shared<CEP>& self, IntList<Address> arrowArrayPtrs, IntList<Address> arrowSchemaPtrs);
pybind11::array_t<uint64_t, pybind11::array::forcecast> matchColumns(
    const Shared<CEP>& self, pybind11::handle timestamps, pybind11::handle stages,
    pybind11::handle groups, bool time_only, std::optional<uint64_t> max_chains);
// The chains' count: an int, or with groups (first rows of the runs, chains per run).
pybind11::object countColumns(const Shared<CEP>& self, pybind11::handle timestamps,
                              pybind11::handle stages, pybind11::handle groups, bool time_only);
pybind11::array_t<uint64_t> funnelColumns(const Shared<CEP>& self, pybind11::handle timestamps,
                                          pybind11::handle stages, pybind11::handle groups,
                                          bool time_only);
// A pattern's gaps as a tuple: read-only, as the pattern is; durations as
// numpy.timedelta64 values.
pybind11::tuple cepGaps(const Shared<CEP>& self);
// A pattern from a sequence of durations (datetime.timedelta, numpy.timedelta64).
Shared<CEP> cepFromDurations(pybind11::handle durations);

}  // namespace trel
