#include "time_chains.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>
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

// Writes the chains of one start (at row `start`, its candidates `first` in list 1),
// depth first in list order, entry s of chain c at outs[s][c], from chain c on, which it
// advances: `row(s, j)` is
// the row of entry j of list s, `range(s, j)` its candidates in list s + 1, `onward(s,
// j)` whether it has a chain onward. Needs n >= 2 and `pos`, `ends`, `pick` of n each.
template <typename Row, typename RangeOf, typename Onward>
void writeChainsOf(size_t n, uint64_t start, std::pair<size_t, size_t> first, Row row,
                   RangeOf range, Onward onward, uint64_t* const* outs, uint64_t& c,
                   size_t& steps, const StopPoll& stop, size_t* pos, size_t* ends, uint64_t* pick) {
  pick[0] = start;
  size_t s = 1;
  std::tie(pos[1], ends[1]) = first;
  for (;;) {
    if (pos[s] == ends[s]) {
      if (--s == 0) break;
      ++pos[s];
      continue;
    }
    const size_t j = pos[s];
    pick[s] = row(s, j);
    if (s == n - 1) {
      for (size_t t = 0; t < n; ++t) outs[t][c] = pick[t];
      ++c;
      ++pos[s];
      if (++steps % kStepsPerPoll == 0) stop.check();
      continue;
    }
    if (!onward(s, j)) {  // entries without a chain onward are passed over
      ++pos[s];
      continue;
    }
    std::tie(pos[s + 1], ends[s + 1]) = range(s, j);
    ++s;
  }
}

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
    std::vector<uint64_t*> outs(n);
    for (size_t t = 0; t < n; ++t) outs[t] = out + t * chains;
    size_t steps = 0;
    for (size_t i = begin; i < end; ++i) {
      if (starts[i] == 0) continue;
      if (n == 1) {
        out[c++] = lists_[0][i];
        continue;
      }
      writeChainsOf(
          n, lists_[0][i], {ranges_[0][i].begin, ranges_[0][i].end},
          [&](size_t s, size_t j) { return lists_[s][j]; },
          [&](size_t s, size_t j) { return std::make_pair(ranges_[s][j].begin, ranges_[s][j].end); },
          [&](size_t s, size_t j) { return counts_[s][j] != 0; }, outs.data(), c, steps, stop_,
          pos.data(), stop.data(), pick.data());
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

namespace trel {

namespace {

constexpr size_t kRunPiecesPerThread = 16;  // pieces of runs per thread: unequal runs even out
constexpr uint64_t kRowsPerRunPiece = uint64_t{1} << 15;  // fewer rows cost more than they give
constexpr size_t kSentinels = 4;  // past a run's entries of a list: read by the bounds' tests
constexpr uint64_t kFewChains = 4096;  // a piece keeps at least this many chains as counted
// A run is read and counted between two stop polls: a longer one would keep a Ctrl-C
// waiting, and goes to the search by stages.
constexpr uint64_t kMostRunRows = uint64_t{1} << 18;

}  // namespace

struct RunChains::Piece {
  size_t run_begin = 0, run_end = 0;
  std::vector<size_t> first, last;  // by list: where the piece's entries begin and end
  bool disordered = false, saturated = false;
  uint64_t chains = 0, offset = 0;
  std::vector<uint64_t> reached;  // of runsReached: runs with a chain of the first k + 1 lists
  // Of run: the chains written as counted, by stage, while they are few (see countPiece).
  bool kept = false;
  std::vector<UnsetVector<uint64_t>> chains_kept;
};

// One thread's reading of a piece's runs: each run's entries of every list, checked and
// their timestamps gathered, then its chains counted backward, marked forward or
// written; the buffers keep their size from run to run.
class RunChains::Reader {
 public:
  Reader(const RunChains& owner, Piece& piece)
      : o_(owner), n_(owner.lists_.size()), at_(piece.first), lo_(n_), size_(n_),
        t_(n_), rows_(n_), counts_(n_), sums_(n_), ranges_(n_), latest_(n_), seen_(n_) {}

  // By list: the entry after the last one read.
  const std::vector<size_t>& at() const { return at_; }

  // Reads run r's entries of every list; false when a list is out of order (the piece
  // then stops). `steps` counts the entries read.
  bool load(size_t r, size_t& steps) {
    const uint64_t run_end = o_.bounds_[r + 1];
    const uint64_t* __restrict ts = o_.ts_;
    for (size_t s = 0; s < n_; ++s) {
      const CEP::Positions& list = o_.lists_[s];
      const size_t lo = at_[s], avail = list.size() - lo;
      const uint64_t* __restrict entries = list.data + lo;
      // The run's entries: those before the first at or past its end (all of them
      // rows of the timestamps), found in the pass that gathers their timestamps. Rows
      // ascend along the list; timestamps do not decrease within the run.
      uint64_t before = lo > 0 ? list[lo - 1] : 0, before_t = 0;
      bool disordered = false;
      size_t k = 0;
      grow(t_[s], 64 + kSentinels);
      for (;;) {
        grow(rows_[s], t_[s].size());
        uint64_t* __restrict t = t_[s].data();
        uint64_t* __restrict rows = rows_[s].data();
        const size_t room = std::min(avail, t_[s].size() - kSentinels);
        for (; k < room; ++k) {
          const uint64_t row = entries[k];
          if (row >= run_end) break;
          const uint64_t row_t = ts[row];
          disordered = disordered | (row < before) | (row_t < before_t);
          t[k] = row_t;
          rows[k] = row;
          before = row;
          before_t = row_t;
        }
        if (k < room || k == avail) break;  // past the run, or at the list's end
        grow(t_[s], 2 * t_[s].size());
      }
      if (disordered) return false;
      lo_[s] = lo;
      size_[s] = k;
      // Past the run's entries, a few that no entry comes after.
      std::fill(t_[s].data() + k, t_[s].data() + k + kSentinels, UINT64_MAX);
      std::fill(rows_[s].data() + k, rows_[s].data() + k + kSentinels, UINT64_MAX);
      steps += k;
      at_[s] = lo + k;
    }
    return true;
  }

  // After load: the run's chains, saturated at 2^64 - 1 (`saturated` set); each
  // entry's candidate range and count stay for write.
  uint64_t count(bool& saturated) {
    for (size_t s = 0; s < n_; ++s) {
      if (size_[s] == 0) return 0;
    }
    if (n_ == 1) return size_[0];
    bool many = false;  // a saturated sum, kept local: a flag through a reference is a store per step
    for (size_t s = n_ - 1; s-- > 0;) {
      const size_t m = size_[s], next = size_[s + 1];
      const uint64_t* __restrict rows = rows_[s].data();
      const uint64_t* __restrict next_rows = rows_[s + 1].data();
      const uint64_t* __restrict t = t_[s].data();
      const uint64_t* __restrict next_t = t_[s + 1].data();
      const uint64_t gap = o_.gaps_[s];
      grow(counts_[s], m);
      grow(ranges_[s], m);
      Range* __restrict ranges = ranges_[s].data();
      // The candidates of entry i: later rows, timestamps from its own up to its own
      // plus the gap, the range [a, b). Either bound's test holds on a prefix of the
      // next list (rows ascend, timestamps do not decrease), so a bound moves by the
      // sum of the tests of the kSentinels entries at it, and again while all hold:
      // the tests are independent loads, and the sentinels past the run fail them.
      size_t a = 0, b = 0;
      for (size_t i = 0; i < m; ++i) {
        const uint64_t ti = t[i], ri = rows[i];
        const uint64_t upper = ti > UINT64_MAX - gap ? UINT64_MAX : ti + gap;
        for (size_t moved = kSentinels; moved == kSentinels; a += moved) {
          moved = 0;
          for (size_t k = 0; k < kSentinels; ++k) {
            moved += static_cast<size_t>((next_rows[a + k] <= ri) | (next_t[a + k] < ti));
          }
        }
        b = std::max(b, a);
        for (size_t moved = kSentinels; moved == kSentinels; b += moved) {
          moved = 0;
          for (size_t k = 0; k < kSentinels; ++k) {
            moved += static_cast<size_t>((b + k < next) & (next_t[b + k] <= upper));
          }
        }
        ranges[i] = Range{a, b};
      }
      // The counts from the ranges, and their prefix sums for the stage before, sums[i]
      // the counts of entries [0, i).
      grow(sums_[s], m + 1);
      uint64_t* __restrict counts = counts_[s].data();
      uint64_t* __restrict sums = sums_[s].data();
      const uint64_t* __restrict below = s + 2 == n_ ? nullptr : sums_[s + 1].data();
      uint64_t sum = 0;
      sums[0] = 0;
      for (size_t j = 0; j < m; ++j) {
        const Range r = ranges[j];
        uint64_t chains = r.end - r.begin;
        if (below != nullptr) {
          // Saturated sums make differences meaningless: the count is then only "many".
          const bool beyond = (below[r.end] == UINT64_MAX) & (r.end > r.begin);
          chains = beyond ? UINT64_MAX : below[r.end] - below[r.begin];
          many = many | beyond;
        }
        counts[j] = chains;
        const bool over = __builtin_add_overflow(sum, chains, &sum);
        sum = over ? UINT64_MAX : sum;
        many = many | over;
        sums[j + 1] = sum;
      }
    }
    saturated = saturated | many;
    return sums_[0][size_[0]];
  }

  // After count: writes the run's chains, entry s of chain c at outs[s][c], from chain
  // `c` on, which it advances.
  void write(uint64_t* const* outs, uint64_t& c, size_t& steps) {
    const size_t n = n_;
    pos_.resize(n);
    ends_.resize(n);
    pick_.resize(n);
    const uint64_t* starts = o_.lists_[0].data + lo_[0];
    for (size_t i = 0; i < size_[0]; ++i) {
      if (n == 1) {
        outs[0][c++] = starts[i];
        continue;
      }
      if (counts_[0][i] == 0) continue;
      writeChainsOf(
          n, starts[i], {ranges_[0][i].begin, ranges_[0][i].end},
          [&](size_t s, size_t j) { return rows_[s][j]; },
          [&](size_t s, size_t j) { return std::make_pair(ranges_[s][j].begin, ranges_[s][j].end); },
          [&](size_t s, size_t j) { return counts_[s][j] != 0; }, outs, c, steps, o_.stop_,
          pos_.data(), ends_.data(), pick_.data());
    }
  }

  // Starts where `other` stopped: the next run of the piece after other's.
  void follow(const Reader& other) { at_ = other.at_; }

  // After x loaded a run, and y (when not null) the next: how many of the lists, from
  // the first, each run holds a chain of, into depth[0] and depth[1]. The two runs'
  // sweeps go step by step in turn: each is a chain of loads, and two hide each
  // other's waits.
  static void depths(Reader& x, Reader* y, size_t depth[2]) {
    Reader* const readers[2] = {&x, y};
    const size_t n = x.n_;
    bool live[2];
    for (size_t q = 0; q < 2; ++q) {
      live[q] = readers[q] != nullptr && readers[q]->size_[0] > 0;
      depth[q] = live[q] ? n : 0;
    }
    for (size_t s = 0; s + 1 < n && (live[0] || live[1]); ++s) {
      const bool last = s + 2 == n;
      Lane u = live[0] ? x.lane(s, last) : Lane{}, v = live[1] ? y->lane(s, last) : Lane{};
      const uint64_t gap = x.o_.gaps_[s];
      if (s == 0) {
        if (last) sweep<true, true>(u, v, gap); else sweep<true, false>(u, v, gap);
      } else {
        if (last) sweep<false, true>(u, v, gap); else sweep<false, false>(u, v, gap);
      }
      // (No pointers to the lanes: their state stays in registers through the sweep.)
      if (live[0] && !u.any) live[0] = false, depth[0] = s + 1;
      if (live[1] && !v.any) live[1] = false, depth[1] = s + 1;
    }
  }

 private:
  // Of depths: the sweep of a run's entries of list s + 1 that end a chain of the lists
  // up to it. An entry j's earlier entries of list s (earlier rows, no later
  // timestamps) are a prefix of list s, [0, a), and a grows with j; it ends a chain
  // when the latest entry of that prefix that ends one of list s (the first list: any
  // entry) lies within the gap. By prefix, latest_[s] holds that entry's timestamp and
  // seen_[s] whether there is one. A lane without entries (next 0) is done at once.
  struct Lane {
    const uint64_t* rows = nullptr;
    const uint64_t* t = nullptr;
    const uint64_t* next_rows = nullptr;
    const uint64_t* next_t = nullptr;
    const uint64_t* latest = nullptr;
    const char* seen = nullptr;
    uint64_t* next_latest = nullptr;  // null for the last list: one end is all that counts
    char* next_seen = nullptr;
    size_t next = 0, a = 0, j = 0;
    uint64_t carried = 0;
    bool any = false;
  };

  Lane lane(size_t s, bool last) {
    Lane l;
    l.rows = rows_[s].data();
    l.t = t_[s].data();
    l.next_rows = rows_[s + 1].data();
    l.next_t = t_[s + 1].data();
    l.next = size_[s + 1];
    if (s > 0) {
      l.latest = latest_[s].data();
      l.seen = seen_[s].data();
    }
    if (!last) {
      grow(latest_[s + 1], l.next + 1);
      grow(seen_[s + 1], l.next + 1);
      l.next_latest = latest_[s + 1].data();
      l.next_seen = seen_[s + 1].data();
      l.next_latest[0] = 0;
      l.next_seen[0] = 0;
    }
    return l;
  }

  template <bool Last>
  static bool done(const Lane& l) {
    return l.j == l.next || (Last && l.any);
  }

  template <bool First, bool Last>
  static void step(Lane& l, uint64_t gap) {
    const uint64_t rj = l.next_rows[l.j], tj = l.next_t[l.j];
    // The prefix moves by the sum of the tests of the kSentinels entries at its end,
    // and again while all hold: the tests are independent loads, and the sentinels
    // past the run fail them.
    size_t a = l.a;
    for (size_t moved = kSentinels; moved == kSentinels; a += moved) {
      moved = 0;
      for (size_t k = 0; k < kSentinels; ++k) {
        moved += static_cast<size_t>((l.rows[a + k] < rj) & (l.t[a + k] <= tj));
      }
    }
    l.a = a;
    const uint64_t lower = tj >= gap ? tj - gap : 0;
    bool end;
    if constexpr (First) {
      end = (a > 0) & (l.t[a - (a > 0)] >= lower);
    } else {
      end = (l.seen[a] != 0) & (l.latest[a] >= lower);
    }
    l.any = l.any | end;
    if constexpr (!Last) {
      l.carried = end ? tj : l.carried;
      l.next_latest[l.j + 1] = l.carried;
      l.next_seen[l.j + 1] = static_cast<char>(l.any);
    }
    ++l.j;
  }

  template <bool First, bool Last>
  static void sweep(Lane& u, Lane& v, uint64_t gap) {
    while (!done<Last>(u) && !done<Last>(v)) {
      step<First, Last>(u, gap);
      step<First, Last>(v, gap);
    }
    while (!done<Last>(u)) step<First, Last>(u, gap);
    while (!done<Last>(v)) step<First, Last>(v, gap);
  }

  struct Range {
    size_t begin, end;
  };
  template <typename T>
  static void grow(UnsetVector<T>& v, size_t size) {
    if (v.size() < size) v.resize(std::max(size, 2 * v.size()));
  }

  const RunChains& o_;
  const size_t n_;
  std::vector<size_t> at_;           // by list: the next entry to read
  std::vector<size_t> lo_, size_;    // by list: the run's entries
  std::vector<UnsetVector<uint64_t>> t_, rows_, counts_, sums_;  // t_, rows_: of the run's entries
  std::vector<UnsetVector<Range>> ranges_;
  std::vector<UnsetVector<uint64_t>> latest_;  // of depth: by list, by prefix of its entries
  std::vector<UnsetVector<char>> seen_;
  std::vector<size_t> pos_, ends_;  // of write: by stage, the next candidate and the end
  std::vector<uint64_t> pick_;
};

bool RunChains::suits(const std::vector<uint64_t>& bounds) {
  if (bounds.size() <= 2) return false;
  const uint64_t rows = bounds.back();
  const uint64_t share = std::min(
      kMostRunRows, std::max<uint64_t>(kRowsPerRunPiece, rows / (2 * static_cast<uint64_t>(teamSize()))));
  for (size_t r = 0; r + 1 < bounds.size(); ++r) {
    if (bounds[r + 1] - bounds[r] > share) return false;
  }
  return true;
}

RunChains::RunChains(const uint64_t* timestamps, uint64_t rows, std::vector<CEP::Positions> lists,
                     std::vector<uint64_t> run_bounds, std::vector<uint32_t> gaps, Require require)
    : ts_(timestamps), rows_(rows), lists_(std::move(lists)), bounds_(std::move(run_bounds)),
      gaps_(std::move(gaps)), require_(require) {
  // Pieces of about equal rows, each of whole runs.
  const size_t runs = bounds_.size() - 1;
  const uint64_t most = static_cast<uint64_t>(teamSize()) * kRunPiecesPerThread;
  const uint64_t count = std::max<uint64_t>(1, std::min<uint64_t>({most, runs, rows_ / kRowsPerRunPiece}));
  size_t run = 0;
  for (uint64_t p = 0; p < count && run < runs; ++p) {
    const uint64_t target = rows_ * (p + 1) / count;
    size_t end = static_cast<size_t>(std::upper_bound(bounds_.begin() + run + 1, bounds_.end() - 1, target) -
                                     bounds_.begin());
    if (p + 1 == count) end = runs;
    if (end <= run) continue;
    Piece piece;
    piece.run_begin = run;
    piece.run_end = end;
    pieces_.push_back(std::move(piece));
    run = end;
  }
}

RunChains::~RunChains() = default;

void RunChains::start() {
  stop_ = callPoll();
  for (Piece& piece : pieces_) {
    piece.first.resize(lists_.size());
    for (size_t s = 0; s < lists_.size(); ++s) {
      // On a list out of order, any index: the pieces then fail to meet, or a read fails.
      const CEP::Positions& list = lists_[s];
      piece.first[s] = static_cast<size_t>(
          std::lower_bound(list.begin(), list.end(), bounds_[piece.run_begin]) - list.begin());
    }
    piece.disordered = piece.saturated = false;
    piece.chains = 0;
  }
}

template <typename Each>
void RunChains::readPiece(size_t p, Each each) {
  stop_.check();
  Piece& piece = pieces_[p];
  Reader reader(*this, piece);
  size_t steps = 0, polled = 0;
  for (size_t r = piece.run_begin; r < piece.run_end; ++r) {
    if (!reader.load(r, steps)) {
      piece.disordered = true;
      return;
    }
    each(reader, r, steps);
    if (steps - polled >= kStepsPerPoll) polled = steps, stop_.check();
  }
  piece.last = reader.at();
}

void RunChains::countPiece(size_t p, std::vector<uint64_t>* per_run, bool keep) {
  Piece& piece = pieces_[p];
  const size_t n = lists_.size();
  // Chains no more than the starts read (and a few), kept as counted, are copied into
  // the result after: a write that would count them again costs more. More are dropped
  // and counted again by write: the copy never holds more than the result.
  piece.kept = keep;
  piece.chains_kept.assign(keep ? n : 0, {});
  std::vector<uint64_t*> outs(n);
  readPiece(p, [&](Reader& reader, size_t r, size_t& steps) {
    const uint64_t chains = reader.count(piece.saturated);
    if (per_run != nullptr) (*per_run)[r] = chains;
    uint64_t c = piece.chains;
    piece.chains = saturatingAdd(piece.chains, chains, piece.saturated);
    if (!piece.kept || chains == 0) return;
    if (piece.chains > kFewChains + (reader.at()[0] - piece.first[0])) {
      piece.kept = false;
      piece.chains_kept.clear();
      return;
    }
    for (size_t s = 0; s < n; ++s) {
      UnsetVector<uint64_t>& kept = piece.chains_kept[s];
      if (kept.size() < piece.chains) kept.resize(std::max<size_t>(piece.chains, 2 * kept.size()));
      outs[s] = kept.data();
    }
    reader.write(outs.data(), c, steps);
  });
}

uint64_t RunChains::settle() {
  // The pieces read every entry once, in order, when each began where the one before
  // it ended and the last ended at every list's end.
  bool ordered = true;
  for (size_t p = 0; p < pieces_.size() && ordered; ++p) {
    const Piece& piece = pieces_[p];
    ordered = !piece.disordered;
    for (size_t s = 0; s < lists_.size() && ordered; ++s) {
      const size_t begin = p == 0 ? 0 : pieces_[p - 1].last[s];
      ordered = piece.first[s] == begin && (p + 1 < pieces_.size() || piece.last[s] == lists_[s].size());
    }
  }
  if (!ordered) {
    require_(ts_, rows_, lists_, bounds_);
    throw std::logic_error("the lists were found out of order but pass the check");
  }
  bool saturated = false;
  uint64_t total = 0;
  for (Piece& piece : pieces_) {
    piece.offset = total;
    saturated = saturated || piece.saturated;
    total = saturatingAdd(total, piece.chains, saturated);
  }
  if (saturated) throw std::length_error("more chains than 2^64 - 1 to count");
  return total;
}

uint64_t RunChains::count(std::vector<uint64_t>* per_run) {
  start();
  if (per_run != nullptr) per_run->assign(bounds_.size() - 1, 0);
  inParallel(pieces_.size(), teamSize(), [&](size_t p) { countPiece(p, per_run, false); });
  return settle();
}

void RunChains::writePiece(size_t p, uint64_t* out, uint64_t chains) {
  Piece& piece = pieces_[p];
  if (piece.chains == 0) return;
  stop_.check();
  const size_t n = lists_.size();
  std::vector<uint64_t*> outs(n);
  for (size_t s = 0; s < n; ++s) outs[s] = out + s * chains;
  if (piece.kept) {
    for (size_t s = 0; s < n; ++s) {
      std::copy_n(piece.chains_kept[s].data(), piece.chains, outs[s] + piece.offset);
    }
    piece.chains_kept.clear();
    return;
  }
  // The counts again, run by run, each run's chains written after it.
  bool saturated = false;
  uint64_t c = piece.offset;
  readPiece(p, [&](Reader& reader, size_t, size_t& steps) {
    if (reader.count(saturated) > 0) reader.write(outs.data(), c, steps);
  });
}

void RunChains::write(uint64_t* out, uint64_t chains) {
  stop_ = callPoll();
  inParallel(pieces_.size(), teamSize(), [&](size_t p) { writePiece(p, out, chains); });
}

void RunChains::run(const std::function<uint64_t*(uint64_t)>& allocate) {
  start();
  uint64_t total = 0;
  uint64_t* out = nullptr;
  Team::run(teamSize(), pieces_.size(), [&](Team& team) {
    team.each(pieces_.size(), [&](size_t p) { countPiece(p, nullptr, true); });
    team.alone([&] {
      total = settle();
      out = allocate(total);
    });
    if (total > 0) team.each(pieces_.size(), [&](size_t p) { writePiece(p, out, total); });
  });
}

std::vector<uint64_t> RunChains::runsReached() {
  start();
  const size_t n = lists_.size();
  inParallel(pieces_.size(), teamSize(), [&](size_t p) {
    stop_.check();
    Piece& piece = pieces_[p];
    piece.reached.assign(n, 0);
    // Runs two at a time, the second read from where the first stopped.
    Reader x(*this, piece), y(*this, piece);
    size_t steps = 0, polled = 0;
    for (size_t r = piece.run_begin; r < piece.run_end; r += 2) {
      const bool pair = r + 1 < piece.run_end;
      bool ordered = x.load(r, steps);
      if (ordered && pair) {
        y.follow(x);
        ordered = y.load(r + 1, steps);
        x.follow(y);
      }
      if (!ordered) {
        piece.disordered = true;
        return;
      }
      size_t depth[2];
      Reader::depths(x, pair ? &y : nullptr, depth);
      for (size_t k = 0; k < depth[0]; ++k) ++piece.reached[k];
      for (size_t k = 0; k < depth[1]; ++k) ++piece.reached[k];
      if (steps - polled >= kStepsPerPoll) polled = steps, stop_.check();
    }
    piece.last = x.at();
  });
  settle();
  std::vector<uint64_t> reached(n, 0);
  for (const Piece& piece : pieces_) {
    for (size_t k = 0; k < n; ++k) reached[k] += piece.reached[k];
  }
  return reached;
}

}  // namespace trel
