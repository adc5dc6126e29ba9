// Event-sequence matching: a pattern of stages with the largest gap between
// neighbouring stages, searched over a timestamp column and per-stage row lists.
// Plain C++: the Python-facing layer imports the columns and makes the result array.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow_abi.h"
#include "column.h"

namespace trel {

class TimeChains;
class RunChains;

class CEP {
 public:
  // A read-only run of row positions, read in place from the caller's column.
  struct Positions {
    const uint64_t* data;
    size_t length;
    size_t size() const { return length; }
    const uint64_t* begin() const { return data; }
    const uint64_t* end() const { return data + length; }
    const uint64_t& operator[](size_t i) const { return data[i]; }
  };

  // Where a stage list breaks the ordering that match requires.
  struct Offence {
    enum Kind { kNone, kRowsDescend, kTimestampsDescend } kind = kNone;
    size_t stage = 0;
    size_t entry = 0;  // index into the stage's list of the first offending entry
  };

  class Matches;

  // Any gap list is accepted; an empty one gives a one-stage pattern.
  explicit CEP(std::vector<uint32_t> gaps);
  CEP(CEP&& other) noexcept = default;
  CEP& operator=(CEP&& other) noexcept = default;
  CEP(const CEP&) = default;
  CEP& operator=(const CEP&) = default;

  // A pattern whose gaps are durations, in nanoseconds: a search takes them in the
  // ticks of its timestamps (inTicks).
  static CEP fromDurations(std::vector<uint64_t> nanoseconds);

  // The gap list the pattern was built from (empty for durations).
  const std::vector<uint32_t>& gaps() const { return gaps_; }
  bool timed() const { return timed_; }
  const std::vector<uint64_t>& durations() const { return durations_; }
  // A duration as a whole count of its coarsest exact unit, in NumPy's codes ("D",
  // "h", "m", "s", "ms", "us", "ns").
  static std::pair<uint64_t, const char*> durationParts(uint64_t nanoseconds);
  // The pattern in the ticks of timestamps of Arrow unit 's', 'm', 'u' or 'n' (`type`
  // names them in messages): a copy for tick gaps. For durations, timestamps of no
  // unit are WrongType, and a gap of no whole number of ticks, or of more than
  // 2^32 - 1, is invalid_argument.
  CEP inTicks(char unit, const std::string& type) const;
  uint32_t num_stages() const { return num_stages_; }

  // The checked search of do_arrow_batch: column 0 is the uint64 timestamp column,
  // read in place; column i >= 1 lists the rows of stage i - 1, in any order. Every
  // check is a failed precondition.
  Matches arrowBatch(const std::vector<Address>& arrowArrayPtrs,
                     const std::vector<Address>& arrowSchemaPtrs) const;

  // Refuses (invalid_argument) another number of position columns than the pattern has stages.
  void requireStages(size_t columns) const;
  // "CEP([5, 10])", "CEP.from_durations([numpy.timedelta64(10,'m')])": the call that
  // makes an equal pattern.
  std::string repr() const;
  // The run bounds (see firstOffence) of a group column beside `num_rows`
  // timestamps: of any key type of KeyTable (dictionaries by their values, whatever
  // dictionary each chunk has), no nulls, one value per row.
  static std::vector<uint64_t> groupBounds(const ColumnChunks& groups, uint64_t num_rows);
  // The search of match, which keeps the columns: every position must be a row of
  // the timestamps and the lists must be ordered (invalid_argument saying where).
  // Empty run bounds are one run over all rows. `time_only` searches the chains of
  // time alone (see time_chains.h) instead of those whose gaps bound row positions too.
  Matches match(UInt64Column timestamps, std::vector<UInt64Column> stages,
                std::vector<uint64_t> run_bounds, bool time_only = false) const;

  // The chains of match counted, without writing one: in all and, `by_run`, per run.
  // Long counts and funnels poll for an interrupt (Interrupted) and may run again.
  struct Tally {
    uint64_t total = 0;
    std::vector<uint64_t> run_starts;  // by_run: the first row of every run
    std::vector<uint64_t> per_run;     // by_run: the chains of every run
  };
  Tally count(const UInt64Column& timestamps, const std::vector<UInt64Column>& stages,
              std::vector<uint64_t> run_bounds, bool time_only, bool by_run) const;
  // Entry k - 1, for k = 1 to the stage count: how many starts (`by_run`: runs) have a
  // chain of the pattern's first k stages.
  std::vector<uint64_t> funnel(const UInt64Column& timestamps,
                               const std::vector<UInt64Column>& stages,
                               std::vector<uint64_t> run_bounds, bool time_only,
                               bool by_run) const;

  // The first entry, lowest stage first, at which a searched list is not ascending
  // or its timestamps decrease between two rows of one run. `run_bounds` holds the
  // first row of every run and then the number of rows (ascending); the caller
  // guarantees every entry is a row.
  Offence firstOffence(const uint64_t* timestamps, const std::vector<Positions>& lists,
                       const std::vector<uint64_t>& run_bounds) const;

 private:
  class Check;
  class Search;

  // The lists of `stages`, checked as match checks them unless not `check`; `bounds`
  // made {0, rows} when empty.
  std::vector<Positions> checked(const UInt64Column& timestamps,
                                 const std::vector<UInt64Column>& stages,
                                 std::vector<uint64_t>& bounds, bool check = true) const;
  // The search of the first `stages` stages over checked lists: `write` for chains to
  // be written, `record` keeps every start's count, `exists` (of a time search) counts
  // only whether a start has a chain. `kept`: the columns the lists read.
  Matches searchOf(const uint64_t* timestamps, const std::vector<Positions>& lists,
                   std::vector<uint64_t> bounds, size_t stages, bool time_only, bool write,
                   bool record, bool exists, std::vector<UInt64Column> kept) const;

  // The time search of the lists run by run, when their runs suit it (see RunChains):
  // it checks their order itself.
  static std::unique_ptr<RunChains> byRuns(const uint64_t* timestamps, uint64_t rows,
                                           const std::vector<Positions>& lists,
                                           const std::vector<uint64_t>& bounds,
                                           const std::vector<uint32_t>& gaps);

  // Finds a position of a searched stage that is no row of the timestamps.
  bool rowBeyond(const std::vector<Positions>& conditions, uint64_t num_rows, size_t& stage,
                 uint64_t& row) const;

  std::vector<uint32_t> gaps_;
  uint32_t num_stages_;
  bool timed_ = false;
  std::vector<uint64_t> durations_;  // in nanoseconds, when timed
};

// The chains of one search, counted first and then written, so that the caller can
// allocate the result at its final size in between. The pattern must outlive it.
class CEP::Matches {
 public:
  Matches(Matches&&) noexcept;
  Matches& operator=(Matches&&) noexcept;
  ~Matches();

  uint32_t stages() const { return stages_; }
  // The number of chains (length_error when a start has too many to count). Once.
  uint64_t count();
  // After count, of a search made to record them: the chains of every start.
  std::vector<uint64_t> startCounts() const;
  // After count: entry s of chain c at out[s * chains + c].
  void write(uint64_t* out, uint64_t chains);
  // The checks match left to the search, the count, and the chains written (as by
  // write) into the array that allocate(count) gives, made once; a search of rows and
  // time does all in one team. What allocate throws leaves the call.
  void run(const std::function<uint64_t*(uint64_t)>& allocate);

 private:
  friend class CEP;
  Matches(uint32_t stages, size_t starts, std::unique_ptr<Search> search,
          std::unique_ptr<TimeChains> time);

  uint32_t stages_;
  size_t starts_;
  // At most one search; none when a stage has no rows: no chain.
  std::unique_ptr<Search> search_;
  std::unique_ptr<TimeChains> time_;
  std::unique_ptr<RunChains> runs_;  // of a time search of many short runs, in place of time_
  std::vector<UInt64Column> kept_;  // the columns a time search reads
  // Of a search of match: the timestamps' count, when run checks the lists first.
  std::optional<uint64_t> unchecked_rows_;
};

}  // namespace trel
