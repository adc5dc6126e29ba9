#include "time_chains.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "parallel.h"

namespace trel {

namespace {

constexpr size_t kEntriesPerPiece = size_t{1} << 14;  // a piece's ranges move forward in one sweep
constexpr size_t kPiecesPerThread = 4;                // a few per thread even out unequal pieces
constexpr size_t kStepsPerPoll = 4096;                // chains or entries between two stop polls

uint64_t saturatingAdd(uint64_t a, uint64_t b, bool& saturated) {
  uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    saturated = true;
    return UINT64_MAX;
  }
  return sum;
}

// The index range in a list (rows ascending) of the run holding a row, for ascending
// rows: searched from where the last run's left off.
class RunSpan {
 public:
  RunSpan(const CEP::Positions& list, const std::vector<uint64_t>& bounds)
      : list_(list), bounds_(bounds) {}

  // Moves to the run of `row` (searched from the first, `jump`); false when the row
  // lies in the run it holds.
  bool enter(uint64_t row, bool jump) {
    if (!jump && row < run_end_) return false;
    if (jump) run_ = 0, end_ = 0;
    // The run: the last bound at or below the row.
    run_ = gallop(run_, bounds_.size() - 1, [&](size_t r) { return bounds_[r + 1] <= row; });
    run_end_ = bounds_[run_ + 1];
    const uint64_t run_begin = bounds_[run_];
    begin_ = gallop(end_, list_.size(), [&](size_t i) { return list_[i] < run_begin; });
    end_ = gallop(begin_, list_.size(), [&](size_t i) { return list_[i] < run_end_; });
    return true;
  }

  size_t begin() const { return begin_; }
  size_t end() const { return end_; }

 private:
  const CEP::Positions& list_;
  const std::vector<uint64_t>& bounds_;
  size_t run_ = 0;  // bounds_[run_] <= the row < bounds_[run_ + 1] = run_end_
  uint64_t run_end_ = 0;
  size_t begin_ = 0, end_ = 0;
};

// The candidate ranges of ascending entries of one stage in the next stage's list:
// a search for an entry's run and range, from where the entry before it left off,
// and steps forward for the entries after it within the run.
class RangeCursor {
 public:
  RangeCursor(const uint64_t* ts, const CEP::Positions& next, const std::vector<uint64_t>& bounds,
              uint32_t gap)
      : ts_(ts), next_(next), span_(next, bounds), gap_(gap) {}

  // The range of the entry at `row`; `jump` searches from the beginning (a piece's
  // first entry).
  std::pair<size_t, size_t> at(uint64_t row, bool jump) {
    const uint64_t t = ts_[row];
    const uint64_t upper = t > UINT64_MAX - gap_ ? UINT64_MAX : t + gap_;
    const bool entered = span_.enter(row, jump);
    const size_t hi = span_.end();
    if (entered) {
      const size_t later = gallop(span_.begin(), hi, [&](size_t i) { return next_[i] <= row; });
      a_ = gallop(later, hi, [&](size_t i) { return ts_[next_[i]] < t; });
      b_ = gallop(a_, hi, [&](size_t i) { return ts_[next_[i]] <= upper; });
      return {a_, b_};
    }
    while (a_ < hi && (next_[a_] <= row || ts_[next_[a_]] < t)) ++a_;
    if (b_ < a_) b_ = a_;
    while (b_ < hi && ts_[next_[b_]] <= upper) ++b_;
    return {a_, b_};
  }

 private:
  const uint64_t* ts_;
  const CEP::Positions& next_;
  RunSpan span_;
  const uint64_t gap_;
  size_t a_ = 0, b_ = 0;
};

// The entries of one stage's list that may come just before ascending entries of the
// next stage's, within their run: rows below the entry's, timestamps from its own less
// the gap up to its own, one index range. Searched at a piece's first entry and a new
// run, stepped forward after.
class BackCursor {
 public:
  BackCursor(const uint64_t* ts, const CEP::Positions& before, const std::vector<uint64_t>& bounds,
             uint32_t gap)
      : ts_(ts), before_(before), span_(before, bounds), gap_(gap) {}

  std::pair<size_t, size_t> at(uint64_t row, bool jump) {
    const uint64_t t = ts_[row];
    const uint64_t lower = t >= gap_ ? t - gap_ : 0;
    if (span_.enter(row, jump)) {
      below_ = gallop(span_.begin(), span_.end(), [&](size_t i) { return before_[i] < row; });
      a_ = gallop(span_.begin(), below_, [&](size_t i) { return ts_[before_[i]] < lower; });
      b_ = gallop(a_, below_, [&](size_t i) { return ts_[before_[i]] <= t; });
      return {a_, b_};
    }
    while (below_ < span_.end() && before_[below_] < row) ++below_;
    while (a_ < below_ && ts_[before_[a_]] < lower) ++a_;
    if (b_ < a_) b_ = a_;
    while (b_ < below_ && ts_[before_[b_]] <= t) ++b_;
    return {a_, b_};
  }

 private:
  const uint64_t* ts_;
  const CEP::Positions& before_;
  RunSpan span_;
  const uint64_t gap_;
  size_t below_ = 0, a_ = 0, b_ = 0;  // the entries below the row end at below_
};

// Pieces of `entries` for a team: a few per thread, none below kEntriesPerPiece.
size_t pieceCount(size_t entries) {
  const size_t most = static_cast<size_t>(teamSize()) * kPiecesPerThread;
  return std::max<size_t>(1, std::min(most, entries / kEntriesPerPiece));
}

int teamFor(size_t pieces) {
  return static_cast<int>(std::min(static_cast<size_t>(teamSize()),
                                   (pieces + kPiecesPerThread - 1) / kPiecesPerThread));
}

}  // namespace

TimeChains::TimeChains(const uint64_t* timestamps, std::vector<CEP::Positions> lists,
                       std::vector<uint64_t> run_bounds, std::vector<uint32_t> gaps, bool exists,
                       bool keep)
    : ts_(timestamps), lists_(std::move(lists)), bounds_(std::move(run_bounds)),
      gaps_(std::move(gaps)), exists_(exists), keep_(keep), counts_(lists_.size()),
      below_(lists_.size()), ranges_(lists_.size()) {}

void TimeChains::countStage(size_t s) {
  const CEP::Positions& list = lists_[s];
  const CEP::Positions& next = lists_[s + 1];
  const bool last = s + 2 == lists_.size();
  const UnsetVector<uint64_t>* below = last ? nullptr : &below_[s + 1];
  UnsetVector<uint64_t>& counts = counts_[s];
  counts.resize(list.size());
  if (keep_) ranges_[s].resize(list.size());
  const size_t pieces = pieceCount(list.size());
  std::vector<char> saturated(pieces, 0);
  inParallel(pieces, teamFor(pieces), [&](size_t piece) {
    stop_.check();
    const size_t begin = list.size() * piece / pieces, end = list.size() * (piece + 1) / pieces;
    RangeCursor cursor(ts_, next, bounds_, gaps_[s]);
    for (size_t i = begin; i < end; ++i) {
      if ((i - begin) % kStepsPerPoll == kStepsPerPoll - 1) stop_.check();
      const auto [a, b] = cursor.at(list[i], i == begin);
      // Saturated sums make differences meaningless: the count is then only "many".
      uint64_t chains = below == nullptr ? b - a : (*below)[b] - (*below)[a];
      if (below != nullptr && (*below)[b] == UINT64_MAX && b > a) {
        chains = UINT64_MAX;
        saturated[piece] = 1;
      }
      counts[i] = exists_ ? static_cast<uint64_t>(chains != 0) : chains;
      if (keep_) ranges_[s][i] = Range{a, b};
    }
  });
  for (const char hit : saturated) saturated_ = saturated_ || hit;
  if (s == 0) return;
  // Prefix sums for the stage before: below[i] is the sum of counts[0, i).
  UnsetVector<uint64_t>& sums = below_[s];
  sums.resize(list.size() + 1);
  sums[0] = 0;
  for (size_t i = 0; i < list.size(); ++i) sums[i + 1] = saturatingAdd(sums[i], counts[i], saturated_);
  if (!keep_) {
    below_[s + 1] = UnsetVector<uint64_t>();
    counts_[s + 1] = UnsetVector<uint64_t>();
  }
}

uint64_t TimeChains::count() {
  stop_ = callPoll();  // requests since the call began; a rerun after a handler that raised nothing has a fresh one
  saturated_ = false;
  const size_t n = lists_.size();
  if (n == 1) {
    counts_[0].assign(lists_[0].size(), 1);
    return lists_[0].size();
  }
  for (size_t s = n - 1; s-- > 0;) countStage(s);
  uint64_t total = 0;
  for (const uint64_t c : counts_[0]) total = saturatingAdd(total, c, saturated_);
  if (saturated_ && !exists_) throw std::length_error("more chains than 2^64 - 1 to count");
  return total;
}

void TimeChains::write(uint64_t* out, uint64_t chains) const {
  stop_ = callPoll();
  const size_t n = lists_.size();
  const UnsetVector<uint64_t>& starts = counts_[0];
  const size_t pieces = pieceCount(starts.size());
  std::vector<uint64_t> offsets(pieces + 1, 0);
  for (size_t piece = 0; piece < pieces; ++piece) {
    const size_t begin = starts.size() * piece / pieces, end = starts.size() * (piece + 1) / pieces;
    uint64_t sum = 0;
    for (size_t i = begin; i < end; ++i) sum += starts[i];
    offsets[piece + 1] = offsets[piece] + sum;
  }
  inParallel(pieces, teamFor(pieces), [&](size_t piece) {
    stop_.check();
    const size_t begin = starts.size() * piece / pieces, end = starts.size() * (piece + 1) / pieces;
    uint64_t c = offsets[piece];
    std::vector<size_t> pos(n), stop(n);
    std::vector<uint64_t> pick(n);
    size_t steps = 0;
    for (size_t i = begin; i < end; ++i) {
      if (starts[i] == 0) continue;
      pick[0] = lists_[0][i];
      if (n == 1) {
        out[c++] = pick[0];
        continue;
      }
      // Depth first in list order; entries without a chain onward are passed over.
      size_t s = 1;
      pos[1] = ranges_[0][i].begin;
      stop[1] = ranges_[0][i].end;
      for (;;) {
        if (pos[s] == stop[s]) {
          if (--s == 0) break;
          ++pos[s];
          continue;
        }
        const size_t j = pos[s];
        pick[s] = lists_[s][j];
        if (s == n - 1) {
          for (size_t t = 0; t < n; ++t) out[t * chains + c] = pick[t];
          ++c;
          ++pos[s];
          if (++steps % kStepsPerPoll == 0) stop_.check();
          continue;
        }
        if (counts_[s][j] == 0) {
          ++pos[s];
          continue;
        }
        pos[s + 1] = ranges_[s][j].begin;
        stop[s + 1] = ranges_[s][j].end;
        ++s;
      }
    }
  });
}

std::vector<uint64_t> TimeChains::runsReached() {
  stop_ = callPoll();
  const size_t n = lists_.size();
  std::vector<uint64_t> reached(n, 0);
  // The runs of the marked entries of a list, whose rows ascend.
  const auto runsOf = [&](const CEP::Positions& list, const UnsetVector<char>& marked) {
    uint64_t runs = 0;
    size_t run = 0, last = SIZE_MAX;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!marked[i]) continue;
      while (list[i] >= bounds_[run + 1]) ++run;
      if (run != last) ++runs, last = run;
    }
    return runs;
  };
  UnsetVector<char> marked(lists_[0].size(), 1);
  reached[0] = runsOf(lists_[0], marked);
  for (size_t s = 0; s + 1 < n && reached[s] > 0; ++s) {
    stop_.check();
    // sums[i]: the marked entries of list s before index i.
    std::vector<uint64_t> sums(marked.size() + 1, 0);
    for (size_t i = 0; i < marked.size(); ++i) sums[i + 1] = sums[i] + static_cast<uint64_t>(marked[i]);
    const CEP::Positions& next = lists_[s + 1];
    UnsetVector<char> ends(next.size());  // each written by its piece
    const size_t pieces = pieceCount(next.size());
    inParallel(pieces, teamFor(pieces), [&](size_t piece) {
      stop_.check();
      const size_t begin = next.size() * piece / pieces, end = next.size() * (piece + 1) / pieces;
      BackCursor cursor(ts_, lists_[s], bounds_, gaps_[s]);
      for (size_t j = begin; j < end; ++j) {
        if ((j - begin) % kStepsPerPoll == kStepsPerPoll - 1) stop_.check();
        const auto [a, b] = cursor.at(next[j], j == begin);
        ends[j] = sums[b] > sums[a];
      }
    });
    reached[s + 1] = runsOf(next, ends);
    marked = std::move(ends);
  }
  return reached;
}

}  // namespace trel
