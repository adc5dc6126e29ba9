// The module entry and its bindings. Each bound method adapts types and calls
// exactly one constructor or member (or a step of binding.h that does); no logic
// lives here.
#include <pybind11/pybind11.h>

#include "binding.h"
#include "checksum.h"
#include "parallel.h"
#include "python_export.h"
#include "sort.h"
#include "thread_control.h"

#ifndef TREL_VERSION
// The value must be a string literal, because it is assigned to the module's __version__ attribute
// below. A definition given on the compile command line wins, since the surrounding #ifndef skips
// this fallback; without one the module still builds and reports "unknown".
#define TREL_VERSION "unknown"
#endif

namespace py = pybind11;

namespace trel {
namespace {

using PyTDigest = Shared<TDigest>;
using PyNTDigest = Shared<NTDigest>;
using PyCEP = Shared<CEP>;

// Registers the Python type TDigest on the module. The members are not bound as bare pointers:
// each passes through an adapter such as locked<>, restorable<> or mapped<>, or through a free
// function, because the Python object holds a Shared<TDigest> rather than the digest itself. A new
// method needs the adapter that fits it.
void bindTDigest(py::module_& m) {
  // Ties the Python name to the C++ type Shared<TDigest>. pybind11 accepts one registration per
  // C++ type, so a second class_ for the same alias would fail at import.
  py::class_<PyTDigest> cls(m, "TDigest");
  // merge is registered twice, which makes an overload set: pybind11 tries mergeOne first, then
  // mergeInto, and raises TypeError when neither takes the argument. In this chain update is the
  // method that names its arguments with py::arg, so its values and weights can be passed by
  // keyword; weights defaults to None, the unweighted case.
  cls.def(constructor<TDigest, uint32_t, uint32_t>(),
          "A merging t-digest with compression delta (at least 10; larger keeps more "
          "centroids and is more accurate in the tails) and a buffer of buffer_size values, "
          "sorted and merged in one pass whenever it is full.")
      .def("add", locked<&TDigest::Add>,
           "Add one value; NaN is skipped. The value waits in the buffer until the next pass.")
      .def("add_arrow", restorable<&TDigest::add_arrow>,
           "Add every value of an Arrow column given as the addresses of its ArrowArray and "
           "ArrowSchema; prints the time taken and the value count on standard output.")
      .def("quantile", locked<&TDigest::Quantile>,
           "The estimated value at fraction q of the weight (0 gives the minimum, 1 the "
           "maximum); NaN outside [0, 1] and for an empty digest. Runs the pending pass.")
      .def("merge", &mergeOne<TDigest>,
           "Absorb another digest under this digest's compression. Waits for any call "
           "running on either digest in another thread.")
      .def("merge", &mergeInto<TDigest>,
           "Absorb every digest of a sequence in one pass; the sequence may hold this digest.")
      .def("update", &updateDigest, py::arg("values"), py::arg("weights") = py::none(),
           "Add every non-null value of an Arrow or NumPy column, without the interpreter "
           "lock. With weights (a numeric column of the same length) value i counts with "
           "weight i: pairs with a null or NaN on either side, or a zero weight, are skipped; "
           "a negative or infinite weight is ValueError before anything is added.")
      .def("quantiles", &mapped<&TDigest::Quantiles>,
           "The quantile of every fraction, as a NumPy array of the same shape.")
      .def("count", locked<&TDigest::count>,
           "The total weight added (the number of values when unweighted), buffered values "
           "included.")
      .def("min", locked<&TDigest::min>, "The smallest value added; NaN for an empty digest.")
      .def("max", locked<&TDigest::max>, "The largest value added; NaN for an empty digest.")
      .def("mean", locked<&TDigest::Mean>,
           "The mean of the values added (weighted, if weights were given), formed from the "
           "centroids; NaN for an empty digest. Runs the pending pass.")
      .def("rank", locked<&TDigest::Rank>,
           "The fraction of the weight below x, the inverse of quantile's interpolation: 0 at "
           "or below the minimum, 1 above the maximum, NaN for NaN and for an empty digest.")
      .def("ranks", &mapped<&TDigest::Ranks>,
           "The rank of every value, as a NumPy array of the same shape.")
      .def("__repr__", locked<&TDigest::repr>,
           "The parameters, the total weight and the number of centroids formed so far.");
  // A static method receives neither an instance nor the class it was called on, so the type of
  // the result comes from the bound C++ function alone: calling it through a Python subclass does
  // not make an object of that subclass.
  cls.def_static("from_blobs", &fromBlobs<TDigest>,
                 "One digest from a column of to_bytes blobs (a binary Arrow column, or a list or "
                 "NumPy object array of bytes and None): the first blob's digest, having absorbed "
                 "every other in one pass, as from_bytes and merge would give it. Nulls are "
                 "skipped; a faulty blob is ValueError naming its row.");
  // Takes the finished class object and adds to it, so it has to follow the class_ construction.
  // The two texts describe the two directions of the byte format, to_bytes first and from_bytes
  // second; swapping them would still compile and leave the help wrong.
  bindValueProtocol(cls, "The digest in trel's byte format, after its compression pass.",
                    "A new digest from the bytes of to_bytes.");
}

// Registers the array of digests. __len__ and __repr__ are lambdas that read self.value without
// the locked<> adapter, unlike their neighbours, so they must keep to what construction fixes: the
// number of digests and their parameters. TDigest's own __repr__ goes through locked<> because it
// reports weight and centroids, which change as values are added.
void bindNTDigest(py::module_& m) {
  py::class_<PyNTDigest> cls(m, "NTDigest");
  // The signed first argument reaches the native constructor as its
  // two's-complement image: -1 arrives as 4294967295.
  cls.def(constructor<NTDigest, int32_t, uint32_t, uint32_t>(),
          "A fixed array of num_digests t-digests sharing delta and buffer_size, fed column "
          "by column in parallel.")
      .def("add_arrow", restorable<&NTDigest::add_arrow>,
           "Add every value of an Arrow column, given as the addresses of its ArrowArray and "
           "ArrowSchema, to digest i.")
      .def("batch_add_arrow", restorable<&NTDigest::batch_add_arrow>,
           "Add column i, given by entry i of both address lists, to digest i for every i, "
           "in one parallel region; every column is checked before any value is added.")
      .def("quantile", locked<&NTDigest::Quantile>,
           "The estimated value at fraction q of digest i (see TDigest.quantile).")
      .def("update", &updateDigestArray,
           "Add column i of a table (or of a sequence of columns) to digest i, in parallel "
           "and without the interpreter lock.")
      .def("quantiles", &digestQuantiles,
           "The quantile of every fraction in digest i, as a NumPy array of the same shape.")
      .def("digest", locked<&NTDigest::digest>,
           "An independent copy of digest i as a TDigest, buffered values included.")
      .def("__len__", [](const PyNTDigest& self) { return self.value.size(); },
           "The number of digests.")
      .def("__repr__", [](const PyNTDigest& self) { return self.value.repr(); },
           "The number of digests and their parameters.")
      .def("merge", &mergeOne<NTDigest>,
           "Digest i absorbs digest i of another array of the same length.")
      .def("merge", &mergeInto<NTDigest>,
           "Digest i absorbs digest i of every array of a sequence, in one pass.")
      .def("to_blobs", &digestBlobs<NTDigest>,
           "Digest i's to_bytes blob in row i of a large binary column that Arrow libraries "
           "read (pa.array, pl.Series): partials to store in parquet or a database table.");
  bindValueProtocol(cls, "The digests in trel's byte format, after their compression pass.",
                    "A new digest array from the bytes of to_bytes.");
}

// Registers the digest per key. Its per-key results are tied together by position: entry i of
// count, min, max, mean and to_blobs, and row i of quantiles, belong to entry i of keys().
// Updating with keys b, a, b gives the order b, a and, without weights, the counts 2, 1. A merge
// appends new keys at the end, so the positions already handed out keep their meaning.
void bindGroupedTDigest(py::module_& m) {
  py::class_<Shared<GroupedTDigest>> cls(m, "GroupedTDigest");
  // Here __len__ does go through locked<>, unlike NTDigest's, because the number of keys grows
  // with update and merge. The keys of from_key_blobs are rows, not distinct keys: several rows
  // may carry the same key, and their blobs end up in one digest.
  cls.def(constructor<GroupedTDigest, uint32_t, uint32_t>(),
          "A t-digest per key of a key column, each as TDigest(delta, buffer_size) fed that "
          "key's values in row order; keys in order of first appearance.")
      .def("update", &updateGrouped, py::arg("keys"), py::arg("values"), py::arg("weights") = py::none(),
           "Add value i (with weight i) to the digest of key i, for aligned columns in any row "
           "order, on every core and without the interpreter lock. Keys are integers, strings, "
           "binary, booleans, dates or timestamps (dictionary-encoded ones by their values); "
           "nulls are one key. Bad input changes nothing.")
      .def("__len__", locked<&GroupedTDigest::size>, "The number of keys.")
      .def("keys", &groupedKeys,
           "The keys in order of first appearance: a NumPy array for integer keys without a "
           "null, else a column that Arrow libraries read (pa.array, pl.Series).")
      .def("quantiles", &groupedQuantiles,
           "The quantile of every fraction for every key: an array of shape (keys, fractions).")
      .def("count", &perKey<&GroupedTDigest::counts>, "The total weight of every key.")
      .def("min", &perKey<&GroupedTDigest::mins>, "The smallest value of every key.")
      .def("max", &perKey<&GroupedTDigest::maxs>, "The largest value of every key.")
      .def("mean", &perKey<&GroupedTDigest::means>, "The mean of every key.")
      .def("digest", &groupedDigest, "An independent copy of one key's digest; KeyError if absent.")
      .def("table", &groupedTable,
           "A table (key, count, and q<fraction> per fraction) that pa.table, pl.DataFrame and "
           "DuckDB read through the Arrow PyCapsule interface.")
      .def("merge", &mergeOne<GroupedTDigest>,
           "Absorb another grouped digest key by key; its new keys come after this one's.")
      .def("merge", &mergeInto<GroupedTDigest>,
           "Absorb every grouped digest of a sequence, key by key, in one pass per key.")
      .def("to_blobs", &digestBlobs<GroupedTDigest>,
           "Each key's TDigest blob (as its digest's to_bytes), in the order of keys(), as a "
           "large binary column that Arrow libraries read.")
      .def_static("from_blobs", &fromBlobs<GroupedTDigest>,
                  "One grouped digest from a column of to_bytes blobs of grouped digests: the "
                  "first blob's, having absorbed every other key by key, as from_bytes and merge "
                  "would give it. Nulls are skipped; a faulty blob, or one of other parameters or "
                  "another key type, is ValueError naming its row.")
      .def_static("from_key_blobs", &groupedFromKeyBlobs,
                  "A grouped digest from rows of a key column beside a column of TDigest blobs (as "
                  "keys() and to_blobs() give them, stored and read back, from any number of "
                  "partials): keys in order of first appearance, each key's digest its first "
                  "row's, having absorbed the key's other rows in one pass. A null blob is a row "
                  "of no values; a faulty blob, or one of other parameters than the first's, is "
                  "ValueError naming its row.")
      .def("__repr__", locked<&GroupedTDigest::repr>, "The parameters, the key count and the total weight.");
  bindValueProtocol(cls, "The grouped digest in trel's byte format, after its compression passes.",
                    "A new grouped digest from the bytes of to_bytes.");
}

// Registers the pattern type. match, count and funnel take the same leading arguments, and the
// py::arg entries must stay in the parameter order of the C++ functions they annotate, since
// pybind11 pairs them by position. What follows py::kw_only(), time_only and max_chains, can be
// passed by keyword only.
void bindCEP(py::module_& m) {
  py::class_<PyCEP> cls(m, "CEP");
  // Gaps of 10 and 5 make three stages. With time_only, rows at timestamps 0, 10 and 15 then form
  // a chain, as both bounds are inclusive, while 0, 10 and 16 do not. The result has one row per
  // stage: with 4 chains, stage 1 of chain 2 lies at flat index 1 * 4 + 2 = 6.
  cls.def(constructor<CEP, std::vector<uint32_t>>(),
          "A pattern of len(gaps) + 1 stages; gaps[i] bounds the step from stage i to stage "
          "i + 1, in timestamps (the candidate window) and in row positions (see match).")
      .def("do_arrow_batch", &matchArrow,
           "Every chain over Arrow columns given by address: column 0 the uint64 "
           "timestamps, column i the row positions of stage i - 1. Returns a "
           "(stages, chains) array of row positions.")
      .def("match", &matchColumns,
           "Every chain over a timestamp column and one position column per stage, as a "
           "(stages, chains) array of row positions, computed without the interpreter lock; "
           "with groups, no chain takes rows from two runs of equal group values. With "
           "time_only, neighbours of a chain are any number of rows apart, in row order, the "
           "later one's timestamp within the gap of the earlier one's. More chains than "
           "max_chains is ValueError before the array is made.",
           py::arg("timestamps"), py::arg("stages"), py::arg("groups") = py::none(), py::kw_only(),
           py::arg("time_only") = false, py::arg("max_chains") = py::none())
      .def("count", &countColumns,
           "The number of chains match would give, without making them: an int, or with groups "
           "a pair of arrays (the first row of every run, the chains of every run).",
           py::arg("timestamps"), py::arg("stages"), py::arg("groups") = py::none(), py::kw_only(),
           py::arg("time_only") = false)
      .def("funnel", &funnelColumns,
           "Entry k - 1, for k = 1 to the stage count: how many starts (with groups, runs) have "
           "a chain of the pattern's first k stages.",
           py::arg("timestamps"), py::arg("stages"), py::arg("groups") = py::none(), py::kw_only(),
           py::arg("time_only") = false)
      .def_property_readonly("gaps", &cepGaps,
                             "The gaps, as a tuple: ints, or numpy.timedelta64 durations.")
      .def("__repr__", locked<&CEP::repr>, "The call that makes an equal pattern.");
  // The durations can be turned into ticks only when a search supplies timestamps with a unit, so
  // a pattern that is made without complaint can still be refused by a search. A gap of 1500 ms is
  // 1500 ticks of millisecond timestamps but 1.5 ticks of second ones, a ValueError; 5 s is
  // 5,000,000,000 ticks of nanoseconds, above the limit of 4,294,967,295, and is refused as well.
  cls.def_static("from_durations", &cepFromDurations,
                 "A pattern whose gaps are durations (datetime.timedelta or numpy.timedelta64): "
                 "each search takes them in the ticks of its timestamps, which must have a time "
                 "unit; a gap of no whole number of ticks, or of more than 2^32 - 1, is "
                 "ValueError.",
                 py::arg("durations"));
  bindValueProtocol(cls);
}

// Wrong types from the kernels are TypeError; every other standard exception takes
// pybind11's own mapping (invalid_argument and length_error are ValueError).
void translateWrongType(std::exception_ptr failure) {
  // Only WrongType is caught. Any other exception leaves this function again, which is how
  // pybind11 learns that this translator declines it and moves on to the next one, ending with its
  // built-in mapping. A catch-all here would cut that mapping off.
  try {
    // The test matters because rethrowing a null exception_ptr is undefined behaviour.
    if (failure) std::rethrow_exception(failure);
  } catch (const WrongType& e) {
    // Setting the Python error and returning normally tells pybind11 that the exception is dealt
    // with. Python makes its own string from the message, so e need not outlive the handler.
    PyErr_SetString(PyExc_TypeError, e.what());
  }
}

}  // namespace
}  // namespace trel

// The name given here forms the init symbol PyInit_trel, which Python looks up from the
// extension's file name, so the two must agree. An exception that escapes the body makes the
// import fail.
PYBIND11_MODULE(trel, m) {
  m.doc() =
      "Quantile sketches and event-sequence matching over Arrow columns, read in place.\n\n"
      "TDigest is a merging t-digest, NTDigest a fixed array of them fed in parallel, "
      "GroupedTDigest one per distinct key of a key column, fed in one call from rows in any "
      "order, and CEP matches chains of events whose neighbouring stages lie within given gaps. Columns come "
      "as Arrow arrays, streams or tables (any object with __arrow_c_array__ or "
      "__arrow_c_stream__), NumPy arrays, or Arrow C data interface addresses. Calls on one "
      "object from several threads run one at a time: a call waits for the one running.";
  m.attr("__version__") = TREL_VERSION;
  // pybind11 consults registered translators before its built-in ones, the latest registered
  // first, so WrongType becomes TypeError even if it derives from a standard exception.
  py::register_exception_translator(&trel::translateWrongType);
  // TDigest comes before the two types whose digest methods return one: pybind11 writes signatures
  // into the help text as each method is defined, and a type not yet registered would show there
  // under its C++ name.
  trel::bindTDigest(m);
  trel::bindNTDigest(m);
  trel::bindCEP(m);
  trel::bindGroupedTDigest(m);
  trel::bindThreadControl(m);
  // These underscored functions are bound without an adapter, as they belong to no object whose
  // calls would have to wait for one another. The underscore also keeps them out of a star import
  // unless __all__ lists them.
  m.def("_sort_path", &trel::sortPathName, "The sort path digests run: avx512, avx2 or radix.");
  m.def("_checksum_path", &trel::crc32cPathName, "The path the blobs' checksum runs: sse4.2 or tables.");
  m.def("_threads_of_region", &trel::threadsOfRegion,
        "The size of the team one parallel region of n items runs on.");
  trel::bindArrowExports(m);
  trel::registerThreadpoolController(m);
}
