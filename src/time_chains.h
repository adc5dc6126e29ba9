// Chains in time alone: neighbouring entries of a chain are any number of rows apart,
// in row order, and the later one's timestamp lies within the gap of the earlier one's:
// p(s) < p(s + 1) and T(p(s)) <= T(p(s + 1)) <= T(p(s)) + gap(s), within one run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "cep.h"
#include "interrupt.h"

namespace trel {

// The first index of [lo, hi) at which `before(index)`, true on a prefix, fails:
// steps that double from lo, then a binary search among the last step's indices, so
// an answer d indices on costs about 2 log2(d) tests, one when it is lo.
template <typename Before>
size_t gallop(size_t lo, size_t hi, Before before) {
  if (lo >= hi || !before(lo)) return lo;
  // before(lo) holds: the answer lies in (lo, hi].
  for (size_t step = 1;; step *= 2) {
    const size_t probe = hi - lo > step ? lo + step : hi;
    if (probe == hi || !before(probe)) {
      hi = probe;
      break;
    }
    lo = probe;
  }
  ++lo;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (before(mid)) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// An allocator whose vectors leave new elements unset on resize: each is written
// before it is read, by the thread whose piece it is, which so first touches its pages
// (in place of one thread zeroing them all).
template <typename T>
struct Unset : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = Unset<U>;
  };
  Unset() = default;
  template <typename U>
  Unset(const Unset<U>&) noexcept {}
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(at)) U;
    } else {
      ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
  }
};
template <typename T>
using UnsetVector = std::vector<T, Unset<T>>;

// Along a list, within a run, rows ascend and timestamps do not decrease, so the
// candidates of an entry at the next stage are one index range of that stage's list,
// and the ranges move forward along the list. The chains of every entry are counted
// from the last stage back (the sum of the next stage's counts over its range, from
// prefix sums); the starts' counts place every start's chains in the result, so the
// write runs on blocks of starts in parallel.
class TimeChains {
 public:
  // `run_bounds`: the first row of every run, then the row count (at least {0, rows}).
  // `exists` counts each entry's chains as 0 or 1: whether it has one. `keep` keeps
  // what write needs.
  TimeChains(const uint64_t* timestamps, std::vector<CEP::Positions> lists,
             std::vector<uint64_t> run_bounds, std::vector<uint32_t> gaps, bool exists, bool keep);

  // Every chain's count (length_error beyond 2^64 - 1). Once, before the rest.
  uint64_t count();
  // The chains of every start, by stage 0's list (saturated at 2^64 - 1).
  const UnsetVector<uint64_t>& startCounts() const { return counts_[0]; }
  // After count, with keep: entry s of chain c at out[s * chains + c].
  void write(uint64_t* out, uint64_t chains) const;
  // In place of count: entry k - 1, for k = 1 to the list count, how many runs hold a
  // chain of the first k lists. One sweep forward per stage, marking the entries that
  // end such a chain; the timestamps are needed, the rest of the object is not.
  std::vector<uint64_t> runsReached();

 private:
  struct Range {
    size_t begin, end;
  };
  // The candidate range in list s + 1 of every entry of list s, into counts_[s] (and
  // the ranges into ranges_[s] with keep).
  void countStage(size_t s);

  const uint64_t* ts_;
  std::vector<CEP::Positions> lists_;
  std::vector<uint64_t> bounds_;
  std::vector<uint32_t> gaps_;
  bool exists_, keep_;
  bool saturated_ = false;
  std::vector<UnsetVector<uint64_t>> counts_;  // by stage, by entry
  std::vector<UnsetVector<uint64_t>> below_;   // prefix sums of counts_, for stages 1 to n - 2
  std::vector<UnsetVector<Range>> ranges_;     // with keep: by stage below the last, by entry
  mutable StopPoll stop_;  // made afresh by count and write
};

// Time chains of a log of many short runs, searched run by run: a piece of runs reads
// each run's entries of every list once, in order, checking on the way the ordering
// that match requires, and counts, marks or writes the run's chains in buffers of the
// run's size, so that nothing of the lists' size is allocated and the checks, the
// count and the write take one pass each.
class RunChains {
 public:
  // Raises the error of the first ordering offence (or position beyond the rows) of
  // the lists, as match reports it.
  using Require = void (*)(const uint64_t* timestamps, uint64_t rows,
                           const std::vector<CEP::Positions>& lists,
                           const std::vector<uint64_t>& run_bounds);

  // Whether a log with these run bounds is better searched run by run: more than one
  // run, none longer than about a thread's share of the rows, nor than a few hundred
  // thousand rows.
  static bool suits(const std::vector<uint64_t>& run_bounds);

  // `rows`: the timestamps' count; `run_bounds` as TimeChains takes them; `require`
  // is called when the lists are found out of order, and must throw.
  RunChains(const uint64_t* timestamps, uint64_t rows, std::vector<CEP::Positions> lists,
            std::vector<uint64_t> run_bounds, std::vector<uint32_t> gaps, Require require);
  ~RunChains();

  // Every chain's count (length_error beyond 2^64 - 1), with `per_run` (not null) the
  // chains of every run. Once, before write.
  uint64_t count(std::vector<uint64_t>* per_run = nullptr);
  // After count: entry s of chain c at out[s * chains + c].
  void write(uint64_t* out, uint64_t chains);
  // count, the array for the total from `allocate`, and write, in one team.
  void run(const std::function<uint64_t*(uint64_t)>& allocate);
  // Entry k - 1, for k = 1 to the list count: how many runs hold a chain of the first
  // k lists.
  std::vector<uint64_t> runsReached();

 private:
  struct Piece;
  class Reader;
  enum class Mode { kCount, kWrite, kReach };

  void start();
  // Reads the runs of piece p, calling each(reader, run, steps) after each run's read.
  template <typename Each>
  void readPiece(size_t p, Each each);
  // The chains of piece p's runs (into per_run, when not null); `keep` keeps them too,
  // when few, for writePiece to copy.
  void countPiece(size_t p, std::vector<uint64_t>* per_run, bool keep);
  // After every piece's count or marks: the lists' ordering (require), the totals.
  uint64_t settle();
  void writePiece(size_t p, uint64_t* out, uint64_t chains);

  const uint64_t* ts_;
  uint64_t rows_;
  std::vector<CEP::Positions> lists_;
  std::vector<uint64_t> bounds_;
  std::vector<uint32_t> gaps_;
  Require require_;
  std::vector<Piece> pieces_;
  StopPoll stop_;
};

}  // namespace trel
