#include "cep.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "arrow_format.h"
#include "bridge.h"
#include "key_runs.h"
#include "key_table.h"
#include "parallel.h"
#include "time_chains.h"

namespace trel {

namespace {

constexpr size_t kStartsPerBlock = 2048;  // fewer starts than this per block cost more than they give
constexpr size_t kBlocksPerThread = 4;    // a few per thread even out unequal blocks
// A thread's share of fewer starts than this costs more in waiting for the team at
// its barriers (a whole time slice, when another process holds a core) than it gains.
constexpr size_t kStartsPerThread = size_t{1} << 15;
constexpr size_t kEntriesPerCheck = 1 << 16;
constexpr size_t kPrefetch = 32;  // list entries ahead of the ordering check
constexpr size_t kStartsPerPoll = 4096;             // starts between two stop polls
constexpr size_t kCandidatesPerPoll = size_t{1} << 20;  // about a millisecond of counting

}  // namespace

namespace {

std::string orderingMessage(const CEP::Offence& offence, const std::vector<CEP::Positions>& lists,
                            const uint64_t* timestamps);

}  // namespace

// The checks of match over the searched lists, in pieces that run in parallel: every
// position is a row of the timestamps, and each list ascends with timestamps that do
// not decrease within a run. A piece scans its entries from the one before it on.
class CEP::Check {
 public:
  // `rows`: the timestamps' count (UINT64_MAX: the caller guarantees every entry is a
  // row). `run_bounds` as firstOffence takes them; all must outlive the check.
  Check(const uint64_t* timestamps, uint64_t rows, const std::vector<Positions>& lists,
        size_t stages, const std::vector<uint64_t>& run_bounds)
      : ts_(timestamps), rows_(rows), lists_(lists), bounds_(run_bounds) {
    size_t entries = 0;
    for (size_t s = 0; s < stages; ++s) {
      entries += lists[s].size();
      for (size_t b = 0; b < lists[s].size(); b += kEntriesPerCheck) {
        pieces_.push_back({s, b, std::min(lists[s].size(), b + kEntriesPerCheck), {}, SIZE_MAX});
      }
    }
    // Two pieces per thread at least (small lists on the calling thread): a team costs
    // more than a small share gains, as in the search.
    threads_ = static_cast<int>(std::min<size_t>(
        static_cast<size_t>(teamSize()), std::max<size_t>(1, entries / (2 * kEntriesPerCheck))));
  }

  size_t pieces() const { return pieces_.size(); }
  int threads() const { return threads_; }

  void piece(size_t i) {
    Piece& piece = pieces_[i];
    const Positions& list = lists_[piece.stage];
    size_t j = piece.begin == 0 ? 0 : piece.begin - 1;
    uint64_t before = list[j];
    if (before >= rows_) {
      piece.beyond = j;
      return;
    }
    uint64_t before_ts = ts_[before];
    auto next = std::upper_bound(bounds_.begin(), bounds_.end(), before);
    uint64_t run_end = *next;
    for (++j; j < piece.end; ++j) {
      const uint64_t row = list[j];
      if (row >= rows_) {
        piece.beyond = j;
        return;
      }
      // Timestamps are gathered through the list, which the hardware cannot foresee.
      if (j + kPrefetch < piece.end && list[j + kPrefetch] < rows_) {
        __builtin_prefetch(ts_ + list[j + kPrefetch]);
      }
      const uint64_t row_ts = ts_[row];
      Offence::Kind kind = Offence::kNone;
      if (row < before) {
        kind = Offence::kRowsDescend;
      } else if (row >= run_end) {  // a new run: its timestamps start afresh
        next = std::upper_bound(next, bounds_.end(), row);
        run_end = *next;
      } else if (row_ts < before_ts) {
        kind = Offence::kTimestampsDescend;
      }
      if (kind != Offence::kNone) {
        piece.found = Offence{kind, piece.stage, j};
        // A position beyond the rows is still reported first.
        for (++j; j < piece.end; ++j) {
          if (list[j] >= rows_) {
            piece.beyond = j;
            return;
          }
        }
        return;
      }
      before = row;
      before_ts = row_ts;
    }
  }

  // After every piece: the first ordering offence, lowest stage first.
  Offence offence() const {
    for (const Piece& piece : pieces_) {
      if (piece.found.kind != Offence::kNone) return piece.found;
    }
    return Offence{};
  }

  // After every piece: invalid_argument for the first position beyond the rows, lowest
  // stage first, else for the first ordering offence.
  void require() const {
    for (const Piece& piece : pieces_) {
      if (piece.beyond == SIZE_MAX) continue;
      throw std::invalid_argument("position " + std::to_string(lists_[piece.stage][piece.beyond]) +
                                  " of stage " + std::to_string(piece.stage) +
                                  " is not a row of the " + std::to_string(rows_) + " timestamps");
    }
    const Offence found = offence();
    if (found.kind != Offence::kNone) {
      throw std::invalid_argument(orderingMessage(found, lists_, ts_));
    }
  }

 private:
  struct Piece {
    size_t stage, begin, end;
    Offence found;
    size_t beyond;  // the first entry that is no row, or SIZE_MAX
  };

  const uint64_t* ts_;
  uint64_t rows_;
  const std::vector<Positions>& lists_;
  const std::vector<uint64_t>& bounds_;
  std::vector<Piece> pieces_;
  int threads_ = 1;
};

// The chains of every start, counted in a first pass and written in a second, over
// blocks of stage 0's starts that run in parallel.
//
// One start's step moves every later stage's cursor forward past the entries whose
// timestamps lie below a lower bound (stage 1: the start's timestamp; stage s + 1:
// the timestamp at stage s's cursor); a stage whose cursor reaches the end of its
// list ends the run. The candidates of stage s are the entries from its cursor on
// whose timestamps lie at most the upper bound (stage 1: the start's timestamp plus
// gap 0; stage s + 1: the last candidate's of stage s plus gap s), an index range.
// A chain takes one candidate per stage with p <= v <= p + gap on row positions.
//
// A block that begins inside a run finds its cursors by binary search; the count
// pass then checks, in block order, that the sequential step from the previous
// block's last cursors gives the same ones, and counts a block again from there
// when it does not. The write pass starts every block where the count pass did.
class CEP::Search {
 public:
  // `run_bounds` empty: one run over all rows, lists in any order. Otherwise the
  // ascending first rows of the runs and then the row count; the lists ascend.
  // The search of the first gaps.size() + 1 lists. `record` keeps every start's count.
  Search(std::vector<uint32_t> gaps, const uint64_t* timestamps, const std::vector<Positions>& lists,
         std::vector<uint64_t> run_bounds, bool record = false)
      : n_(gaps.size() + 1), gaps_(std::move(gaps)), ts_(timestamps),
        lists_(lists.begin(), lists.begin() + static_cast<std::ptrdiff_t>(n_)),
        bounds_(std::move(run_bounds)), threads_(teamSize()) {
    for (const Positions& list : lists_) rows_.push_back(list.data);
    if (record) per_start_.resize(lists_[0].size());
    const size_t starts = lists_[0].size();
    size_t count = 1;
    if (threads_ > 1 && starts >= 2 * kStartsPerBlock) {
      count = std::min(static_cast<size_t>(threads_) * kBlocksPerThread, starts / kStartsPerBlock);
    }
    // A few blocks per thread: small searches use fewer threads than the runtime offers.
    team_ = static_cast<int>(std::min({static_cast<size_t>(threads_),
                                       (count + kBlocksPerThread - 1) / kBlocksPerThread,
                                       std::max<size_t>(1, starts / kStartsPerThread)}));
    blocks_.resize(count);
    for (size_t b = 0; b < count; ++b) {
      Block& block = blocks_[b];
      block.begin = starts * b / count;
      block.end = starts * (b + 1) / count;
      block.fresh = b == 0 || (!bounds_.empty() &&
                               lists_[0][block.begin - 1] < runOf(lists_[0][block.begin]).first);
    }
  }

  // Every chain's count; the blocks keep where each starts for the write pass.
  uint64_t count() {
    stop_ = callPoll();  // requests since the call began; a rerun after a handler that raised nothing has a fresh one
    inParallel(blocks_.size(), team_, [&](size_t b) { countBlock(b); });
    return settle();
  }

  // The checks of match on its lists, against `rows` timestamps (invalid_argument).
  void check(uint64_t rows) const {
    Check checks(ts_, rows, lists_, n_, bounds_);
    inParallel(checks.pieces(), checks.threads(), [&](size_t i) { checks.piece(i); });
    checks.require();
  }

  // Checks the lists against `rows` timestamps first (when given), counts, takes the
  // array for the total from `allocate` and writes the chains into it, in one team:
  // each thread writes the blocks of an equal share of the chains, in order, so that
  // the pages of its part of the result are first touched by it.
  void run(std::optional<uint64_t> rows, const std::function<uint64_t*(uint64_t)>& allocate) {
    stop_ = callPoll();
    std::optional<Check> check;
    if (rows) check.emplace(ts_, *rows, lists_, n_, bounds_);
    const int threads = std::max(team_, check ? check->threads() : 1);
    const size_t items = std::max(blocks_.size(), check ? check->pieces() : 0);
    uint64_t total = 0;
    uint64_t* out = nullptr;
    std::vector<size_t> share;  // thread t writes blocks [share[t], share[t + 1])
    Team::run(threads, items, [&](Team& team) {
      if (check) {
        team.each(check->pieces(), [&](size_t i) { check->piece(i); });
        team.alone([&] { check->require(); });
      }
      team.each(blocks_.size(), [&](size_t b) { countBlock(b); });
      team.alone([&] {
        total = settle();
        out = allocate(total);
        share = sharesOf(total, static_cast<size_t>(omp_get_num_threads()));
      });
      team.shares([&](int t, int) {
        for (size_t b = share[t]; b < share[t + 1]; ++b) {
          if (blocks_[b].chains > 0) runBlock<true>(blocks_[b], out, total);
        }
      });
    });
  }

  // After count, with record: the chains of every start.
  const std::vector<uint64_t>& startCounts() const { return per_start_; }

  // Writes entry s of chain c at out[s * chains + c].
  void write(uint64_t* out, uint64_t chains) {
    stop_ = callPoll();
    inParallel(blocks_.size(), team_, [&](size_t b) { runBlock<true>(blocks_[b], out, chains); });
  }

 private:
  struct Block {
    size_t begin = 0, end = 0;  // stage-0 indices of the block's starts
    bool fresh = false;         // its first start opens a run
    std::vector<size_t> entry;  // cursors before the first start, when not fresh
    std::vector<size_t> first;  // cursors after the first start's step
    std::vector<size_t> last;   // cursors after the last start's step
    bool first_alive = false, last_alive = false;  // the run went on after that step
    bool too_many = false;
    uint64_t chains = 0, offset = 0;
  };

  void countBlock(size_t b) {
    Block& block = blocks_[b];
    if (!block.fresh) seekEntry(block);
    runBlock<false>(block, nullptr, 0);
  }

  // After every block's count: each block not fresh that does not start where the
  // sequential search would is counted again from there, in block order; the blocks'
  // offsets; the total.
  uint64_t settle() {
    uint64_t total = 0;
    for (size_t b = 0; b < blocks_.size(); ++b) {
      Block& block = blocks_[b];
      if (!block.fresh && !continues(blocks_[b - 1], block)) {
        block.entry = blocks_[b - 1].last;
        runBlock<false>(block, nullptr, 0);
      }
      if (block.too_many) throw std::length_error("too many partial chains");
      block.offset = total;
      total += block.chains;
    }
    return total;
  }

  // Contiguous runs of blocks for `threads` threads, of about equal chains: a block
  // goes to the share its middle chain falls in.
  std::vector<size_t> sharesOf(uint64_t total, size_t threads) const {
    std::vector<size_t> share(threads + 1, blocks_.size());
    for (size_t b = blocks_.size(); b-- > 0;) {
      const Block& block = blocks_[b];
      const unsigned __int128 middle = block.offset + block.chains / 2;
      const size_t owner =
          total == 0 ? 0 : static_cast<size_t>(std::min<unsigned __int128>(threads - 1, middle * threads / total));
      share[owner] = b;
    }
    for (size_t t = threads; t-- > 0;) share[t] = std::min(share[t], share[t + 1]);
    return share;
  }

  // The run holding `row`, and its index ranges in every list.
  struct Run {
    uint64_t begin = 0, end = 0;
    std::vector<size_t> lo, hi;
  };

  std::pair<uint64_t, uint64_t> runOf(uint64_t row) const {
    if (bounds_.empty()) return {0, UINT64_MAX};
    const auto next = std::upper_bound(bounds_.begin(), bounds_.end(), row);
    return {*(next - 1), *next};
  }

  // Opens the run of `row`. Runs are opened in ascending order within a block, so
  // the next run's ranges are searched onward from the last one's.
  void open(uint64_t row, Run& run) const {
    const bool onward = !run.hi.empty() && row >= run.end;
    std::tie(run.begin, run.end) = runOf(row);
    run.lo.resize(n_);
    run.hi.resize(n_);
    for (size_t s = 0; s < n_; ++s) {
      const Positions& list = lists_[s];
      if (bounds_.empty()) {
        run.lo[s] = 0;
        run.hi[s] = list.size();
        continue;
      }
      run.lo[s] = firstAtLeast(list, onward ? run.hi[s] : 0, run.begin);
      run.hi[s] = firstAtLeast(list, run.lo[s], run.end);
    }
  }

  // The first index from `from` on whose row is at least `row` (the list ascends):
  // steps that double, then a binary search, so a near answer is found quickly.
  static size_t firstAtLeast(const Positions& list, size_t from, uint64_t row) {
    size_t lo = from, hi = from, stride = 1;
    while (hi < list.size() && list[hi] < row) {
      lo = hi + 1;
      hi += stride;
      stride *= 2;
    }
    hi = std::min(hi, list.size());
    return std::lower_bound(list.begin() + lo, list.begin() + hi, row) - list.begin();
  }

  // The first index of [lo, hi) whose timestamp is at least `lower` when the
  // timestamps along the list ascend; on any list some index of [lo, hi].
  size_t seek(const Positions& list, size_t lo, size_t hi, uint64_t lower) const {
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (ts_[list[mid]] < lower) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  // The cursors before a start, as far as the search can tell them without the
  // starts before it.
  void seekEntry(Block& block) const {
    Run run;
    open(lists_[0][block.begin], run);
    block.entry = run.lo;
    uint64_t lower = ts_[lists_[0][block.begin]];
    for (size_t s = 1; s < n_; ++s) {
      const size_t c = seek(lists_[s], run.lo[s], run.hi[s], lower);
      block.entry[s] = c;
      if (c == run.hi[s]) return;
      lower = ts_[lists_[s][c]];
    }
  }

  // The end of the run of entries from c on (before h) whose timestamps pass
  // `below(t)`: the first stretch without a branch per entry, whose exit the
  // processor would mispredict almost every time.
  template <typename Test>
  static size_t runEnd(const uint64_t* ts, const uint64_t* rows, size_t c, size_t h, Test below) {
    if (c + 4 <= h) {
      size_t more = below(ts[rows[c]]);
      size_t j = c + more;
      more &= below(ts[rows[c + 1]]);
      j += more;
      more &= below(ts[rows[c + 2]]);
      j += more;
      more &= below(ts[rows[c + 3]]);
      j += more;
      if (!more) return j;
      c += 4;
    }
    while (c < h && below(ts[rows[c]])) ++c;
    return c;
  }

  // Moves the cursors forward for start k; false when a stage's list has no entry
  // at or above its lower bound left: the run has no chain from here on.
  static bool step(const uint64_t* ts, const uint64_t* const* list, size_t n, uint64_t start,
                   size_t* cur, const size_t* hi) {
    uint64_t lower = ts[start];
    for (size_t s = 1; s < n; ++s) {
      size_t c = cur[s];
      const size_t h = hi[s];
      const uint64_t* rows = list[s];
      c = runEnd(ts, rows, c, h, [lower](uint64_t t) { return t < lower; });
      cur[s] = c;
      if (c == h) return false;
      lower = ts[rows[c]];
    }
    return true;
  }

  static bool sameState(const std::vector<size_t>& a, bool a_alive, const std::vector<size_t>& b,
                        bool b_alive) {
    return a_alive == b_alive && (!a_alive || a == b);
  }

  // Whether `block` started where the sequential search would be after `before`.
  bool continues(const Block& before, const Block& block) const {
    if (!before.last_alive) return !block.first_alive;
    Run run;
    open(lists_[0][block.begin], run);
    std::vector<size_t> cursors = before.last;
    const bool alive =
        step(ts_, rows_.data(), n_, lists_[0][block.begin], cursors.data(), run.hi.data());
    return sameState(cursors, alive, block.first, block.first_alive);
  }

  // Counts (Write false) or writes the block's chains, from its entry or the
  // beginning of its first run; every other state lives in locals.
  template <bool Write>
  void runBlock(Block& block, uint64_t* out, uint64_t chains) const {
    switch (n_) {  // the common stage counts get loops the compiler unrolls
      case 2: return runBlockOf<Write, 2>(block, out, chains);
      case 3: return runBlockOf<Write, 3>(block, out, chains);
      case 4: return runBlockOf<Write, 4>(block, out, chains);
      case 5: return runBlockOf<Write, 5>(block, out, chains);
      default: return runBlockOf<Write, 0>(block, out, chains);
    }
  }

  // N is the stage count, or 0 for any.
  template <bool Write, size_t N>
  void runBlockOf(Block& block, uint64_t* out, uint64_t chains) const {
    const size_t n = N > 0 ? N : n_;
    const Positions& starts = lists_[0];
    uint64_t found = 0;
    if (block.begin == block.end) return;
    if (n == 1) {  // every start is a chain of one
      if (Write) std::copy(starts.begin() + block.begin, starts.begin() + block.end, out + block.offset);
      if (!Write && !per_start_.empty()) {
        std::fill(per_start_.begin() + block.begin, per_start_.begin() + block.end, 1);
      }
      block.chains = block.end - block.begin;
      return;
    }
    const uint64_t* const ts = ts_;
    const uint64_t limit = block.offset + block.chains;  // of a write: past the block's chains
    const uint32_t* const gaps = gaps_.data();
    uint64_t* const per_start = Write || per_start_.empty() ? nullptr : per_start_.data();
    if (per_start != nullptr) std::fill(per_start + block.begin, per_start + block.end, 0);
    size_t steps = 0;
    stop_.check();
    const uint64_t* const* const list = rows_.data();
    Run run;
    open(starts[block.begin], run);
    std::vector<size_t> cursors = block.fresh ? run.lo : block.entry;
    std::vector<size_t> ends(n), at(n);
    std::vector<uint64_t> chosen(n);
    size_t* const cur = cursors.data();
    size_t* const end = ends.data();
    size_t* const pos = at.data();
    uint64_t* const pick = chosen.data();
    const size_t* hi = run.hi.data();
    bool alive = true;
    bool too_many = false;
    for (size_t k = block.begin; k < block.end;) {
      if ((k - block.begin) % kStartsPerPoll == kStartsPerPoll - 1) stop_.check();
      const uint64_t start = starts[k];
      if (start >= run.end) {
        open(start, run);
        std::copy(run.lo.begin(), run.lo.end(), cur);
        hi = run.hi.data();
      }
      alive = step(ts, list, n, start, cur, hi);
      if (!Write && k == block.begin) {
        block.first = cursors;
        block.first_alive = alive;
      }
      if (!alive) {  // no chain before the next run
        k = bounds_.empty()
                ? block.end
                : std::lower_bound(starts.begin() + k + 1, starts.begin() + block.end, run.end) -
                      starts.begin();
        continue;
      }
      ++k;
      const uint64_t before = found;
      // Candidate windows as index ranges; an empty one leaves no chain.
      uint64_t upper = ts[start] + static_cast<uint64_t>(gaps[0]);  // wraps modulo 2^64
      bool empty = false;
      for (size_t s = 1; s < n; ++s) {
        const uint64_t* rows = list[s];
        const size_t h = hi[s];
        const size_t j = runEnd(ts, rows, cur[s], h, [upper](uint64_t t) { return t <= upper; });
        end[s] = j;
        if (j == cur[s]) {
          empty = true;
          break;
        }
        if (s + 1 < n) upper = ts[rows[j - 1]] + static_cast<uint64_t>(gaps[s]);
      }
      if (empty) continue;
      // Nested loops in list order: the order of a breadth-first search whose
      // queue holds each stage's partial chains in list order.
      pick[0] = start;
      uint64_t partials = 0;
      const size_t last = n - 1;
      size_t s = 1;
      pos[1] = cur[1];
      for (;;) {
        if (s == last) {
          // Work in candidates looked at: one partial chain may have very many.
          steps += end[last] - cur[last] + 1;
          if (steps >= kCandidatesPerPoll) {
            steps = 0;
            stop_.check();
          }
          const uint64_t p = pick[last - 1];
          const uint64_t reach = p + static_cast<uint64_t>(gaps[last - 1]);  // wraps modulo 2^64
          const uint64_t* rows = list[last];
          for (size_t i = cur[last]; i < end[last]; ++i) {
            const uint64_t v = rows[i];
            const uint64_t hit = static_cast<uint64_t>(p <= v) & static_cast<uint64_t>(v <= reach);
            if (Write) {
              // Without a branch on the hit: every candidate is written at the next
              // chain's place, which a miss leaves to the next hit (or to no one, past
              // the block's last chain, where the next block's chains begin).
              const uint64_t c = block.offset + found;
              if (c < limit) {
                for (size_t t = 0; t < last; ++t) out[t * chains + c] = pick[t];
                out[last * chains + c] = v;
              }
            }
            found += hit;
          }
          if (--s == 0) break;
          ++pos[s];
          continue;
        }
        if (pos[s] == end[s]) {
          if (--s == 0) break;
          ++pos[s];
          continue;
        }
        const uint64_t v = list[s][pos[s]];
        const uint64_t p = pick[s - 1];
        if (p <= v && v <= p + static_cast<uint64_t>(gaps[s - 1])) {
          // The limit of the queue of partial chains of one start.
          if (++partials >= UINT32_MAX) {
            too_many = true;
            break;
          }
          pick[s] = v;
          ++s;
          pos[s] = cur[s];
          continue;
        }
        ++pos[s];
        if (++steps >= kCandidatesPerPoll) {
          steps = 0;
          stop_.check();
        }
      }
      if (per_start != nullptr) per_start[k - 1] = found - before;
      if (too_many) break;
    }
    if (!Write) {
      block.last = std::move(cursors);
      block.last_alive = alive;
      block.too_many = too_many;
      block.chains = found;
    }
  }

  const size_t n_;
  const std::vector<uint32_t> gaps_;
  const uint64_t* ts_;
  const std::vector<Positions> lists_;
  std::vector<const uint64_t*> rows_;  // lists_[s].data
  const std::vector<uint64_t> bounds_;
  // With record: by stage 0's list; each block writes only the entries of its own starts.
  mutable std::vector<uint64_t> per_start_;
  StopPoll stop_;
  const int threads_;  // the runtime's count
  int team_ = 1;       // the threads this search uses
  std::vector<Block> blocks_;
};

CEP::CEP(std::vector<uint32_t> gaps)
    : gaps_(std::move(gaps)), num_stages_(static_cast<uint32_t>(gaps_.size() + 1)) {}

CEP::Matches::Matches(uint32_t stages, size_t starts, std::unique_ptr<Search> search,
                      std::unique_ptr<TimeChains> time)
    : stages_(stages), starts_(starts), search_(std::move(search)), time_(std::move(time)) {}
CEP::Matches::Matches(Matches&&) noexcept = default;
CEP::Matches& CEP::Matches::operator=(Matches&&) noexcept = default;
CEP::Matches::~Matches() = default;

uint64_t CEP::Matches::count() {
  if (runs_ != nullptr) return runs_->count();
  if (unchecked_rows_ && search_ != nullptr) {
    search_->check(*unchecked_rows_);
    unchecked_rows_.reset();
  }
  if (time_ != nullptr) return time_->count();
  return search_ != nullptr ? search_->count() : 0;
}

std::vector<uint64_t> CEP::Matches::startCounts() const {
  if (time_ != nullptr) return {time_->startCounts().begin(), time_->startCounts().end()};
  return search_ != nullptr ? search_->startCounts() : std::vector<uint64_t>(starts_, 0);
}

void CEP::Matches::write(uint64_t* out, uint64_t chains) {
  if (runs_ != nullptr) return runs_->write(out, chains);
  if (time_ != nullptr) time_->write(out, chains);
  if (search_ != nullptr) search_->write(out, chains);
}

void CEP::Matches::run(const std::function<uint64_t*(uint64_t)>& allocate) {
  if (runs_ != nullptr) return runs_->run(allocate);
  if (search_ != nullptr) return search_->run(unchecked_rows_, allocate);
  const uint64_t chains = count();
  uint64_t* out = allocate(chains);
  if (chains > 0) write(out, chains);
}

CEP::Matches CEP::arrowBatch(const std::vector<Address>& arrowArrayPtrs,
                             const std::vector<Address>& arrowSchemaPtrs) const {
  // Its timestamps are uint64 ticks: durations have no unit to be taken in.
  if (timed_) inTicks('\0', "the uint64 column of do_arrow_batch");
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
  require(parseFormat(timestampSchema->format).leading == ElementKind::UInt64, "format[0] == 'L'",
          "format must be uint64_t");

  // Format "L" always yields a UInt64BufferView. The buffer is read in place.
  const std::unique_ptr<BufferView> timestampView =
      bufferFromArrow(arrowArrayPtrs[0], arrowSchemaPtrs[0]);
  const uint64_t* timestamps = static_cast<const UInt64BufferView&>(*timestampView).values();
  const uint64_t num_rows = static_cast<uint64_t>(timestampView->length());

  // The position columns are read in place too: a view only points into its column.
  std::vector<Positions> conditions;
  conditions.reserve(arrowArrayPtrs.size() - 1);
  for (size_t i = 1; i < arrowArrayPtrs.size(); ++i) {
    const std::unique_ptr<BufferView> view = bufferFromArrow(arrowArrayPtrs[i], arrowSchemaPtrs[i]);
    // The import has checked release and format, so the format is safe to read here.
    const auto* schema = reinterpret_cast<const ArrowSchema*>(arrowSchemaPtrs[i]);
    require(parseFormat(schema->format).leading == ElementKind::UInt64, "format[0] == 'L'",
            "position columns must be uint64_t");
    conditions.push_back(Positions{static_cast<const UInt64BufferView&>(*view).values(),
                                   static_cast<size_t>(view->length())});
  }
  size_t stage = 0;
  uint64_t highest_row = 0;
  require(!rowBeyond(conditions, num_rows, stage, highest_row), "highest_row < num_rows",
          "position is not a row of the timestamp column");
  for (size_t i = 0; i < num_stages_; ++i) {
    require(conditions[i].size() > 0, "conditions[i].size() > 0",
            "condition is empty, should not happen");
  }
  // Lists in any order: one run, and block cursors that fail the check are redone.
  return Matches(num_stages_, conditions[0].size(),
                 std::make_unique<Search>(gaps_, timestamps, conditions, std::vector<uint64_t>{}),
                 nullptr);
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

CEP::Offence CEP::firstOffence(const uint64_t* timestamps, const std::vector<Positions>& lists,
                               const std::vector<uint64_t>& run_bounds) const {
  Check check(timestamps, UINT64_MAX, lists, num_stages_, run_bounds);
  inParallel(check.pieces(), check.threads(), [&](size_t i) { check.piece(i); });
  return check.offence();
}

void CEP::requireStages(size_t columns) const {
  if (columns != num_stages_) {
    throw std::invalid_argument("the pattern has " + std::to_string(num_stages_) + " stages but " +
                                std::to_string(columns) + " position columns were given");
  }
}

std::string CEP::repr() const {
  if (timed_) {
    std::string out = "CEP.from_durations([";
    for (size_t i = 0; i < durations_.size(); ++i) {
      const auto [count, unit] = durationParts(durations_[i]);
      out += (i ? ", " : "") + std::string("numpy.timedelta64(") + std::to_string(count) + ",'" +
             unit + "')";
    }
    return out + "])";
  }
  std::string out = "CEP([";
  for (size_t i = 0; i < gaps_.size(); ++i) out += (i ? ", " : "") + std::to_string(gaps_[i]);
  return out + "])";
}

namespace {

struct DurationUnit {
  uint64_t nanoseconds;
  const char* code;
};
// Coarsest first.
constexpr DurationUnit kDurationUnits[] = {{86'400'000'000'000, "D"}, {3'600'000'000'000, "h"},
                                           {60'000'000'000, "m"},     {1'000'000'000, "s"},
                                           {1'000'000, "ms"},         {1'000, "us"},
                                           {1, "ns"}};

}  // namespace

CEP CEP::fromDurations(std::vector<uint64_t> nanoseconds) {
  CEP pattern({});
  pattern.num_stages_ = static_cast<uint32_t>(nanoseconds.size() + 1);
  pattern.timed_ = true;
  pattern.durations_ = std::move(nanoseconds);
  return pattern;
}

std::pair<uint64_t, const char*> CEP::durationParts(uint64_t nanoseconds) {
  for (const DurationUnit& unit : kDurationUnits) {
    if (nanoseconds % unit.nanoseconds == 0) return {nanoseconds / unit.nanoseconds, unit.code};
  }
  return {nanoseconds, "ns"};
}

CEP CEP::inTicks(char unit, const std::string& type) const {
  if (!timed_) return *this;
  uint64_t tick = 0;
  const char* name = "";
  switch (unit) {
    case 's': tick = 1'000'000'000, name = "s"; break;
    case 'm': tick = 1'000'000, name = "ms"; break;
    case 'u': tick = 1'000, name = "us"; break;
    case 'n': tick = 1, name = "ns"; break;
    default:
      throw WrongType("gaps given as durations need timestamps of a time unit (an Arrow "
                      "timestamp, datetime64, a Polars Datetime), not " + type);
  }
  std::vector<uint32_t> ticks;
  for (size_t i = 0; i < durations_.size(); ++i) {
    const uint64_t d = durations_[i];
    const auto [count, code] = durationParts(d);
    const std::string which = "gap " + std::to_string(i) + " (" + std::to_string(count) + " " + code + ")";
    if (d % tick != 0) {
      throw std::invalid_argument(which + " is not a whole number of the timestamps' ticks (" +
                                  name + ")");
    }
    if (d / tick > UINT32_MAX) {
      throw std::invalid_argument(which + " is more than 4294967295 ticks of the timestamps (" +
                                  name + ")");
    }
    ticks.push_back(static_cast<uint32_t>(d / tick));
  }
  return CEP(std::move(ticks));
}

namespace {

// The first row of every run of equal keys of any key type, through their codes.
void requireKeyType(const ColumnChunks& groups) {
  try {
    keyTypeOf(groups);
  } catch (const WrongType& e) {
    throw WrongType(std::string("groups: ") + e.what());
  }
}

std::vector<uint64_t> codedRunStarts(const ColumnChunks& groups) {
  const size_t rows = static_cast<size_t>(groups.rows());
  std::vector<uint32_t> codes(rows);
  KeyTable table;
  table.encode(groups, codes.data(), teamSize());
  std::vector<uint64_t> starts;
  for (size_t i = 0; i < rows; ++i) {
    if (codes[i] == table.nullCode()) {
      throw std::invalid_argument("groups must not hold nulls (row " + std::to_string(i) + ")");
    }
    if (i == 0 || codes[i] != codes[i - 1]) starts.push_back(i);
  }
  return starts;
}

}  // namespace

std::vector<uint64_t> CEP::groupBounds(const ColumnChunks& groups, uint64_t num_rows) {
  // Integers and bytes take the direct path, a scan of neighbours; every other key,
  // dictionaries too, goes by its codes.
  const bool integers = isInteger(groups.kind) || isBytes(groups.kind);
  if (!integers) requireKeyType(groups);  // a column of another type may hold no chunks
  if (!groups.fault.empty()) throw std::invalid_argument(groups.fault);  // before its rows count
  const uint64_t rows = static_cast<uint64_t>(groups.rows());
  if (rows != num_rows) {
    throw std::invalid_argument("groups holds " + std::to_string(rows) + " values but there are " +
                                std::to_string(num_rows) + " timestamps");
  }
  std::vector<uint64_t> bounds = integers ? runStarts(groups, "groups") : codedRunStarts(groups);
  if (bounds.empty()) bounds.push_back(0);
  bounds.push_back(num_rows);
  return bounds;
}

namespace {

std::string orderingMessage(const CEP::Offence& offence, const std::vector<CEP::Positions>& lists,
                            const uint64_t* timestamps) {
  const CEP::Positions& list = lists[offence.stage];
  const uint64_t row = list[offence.entry], before = list[offence.entry - 1];
  const std::string where = "stage " + std::to_string(offence.stage) + ", position " +
                            std::to_string(offence.entry) + " of its list (row " +
                            std::to_string(row) + ")";
  if (offence.kind == CEP::Offence::kRowsDescend) {
    return "the rows of every stage must ascend: " + where + " comes after row " +
           std::to_string(before);
  }
  return "timestamps must not decrease along a stage's rows within a run: " + where +
         " has timestamp " + std::to_string(timestamps[row]) + ", below the " +
         std::to_string(timestamps[before]) + " of row " + std::to_string(before) +
         " before it; sort the rows by timestamp (within each group)";
}

}  // namespace

std::vector<CEP::Positions> CEP::checked(const UInt64Column& timestamps,
                                         const std::vector<UInt64Column>& stages,
                                         std::vector<uint64_t>& bounds, bool check) const {
  requireStages(stages.size());
  if (bounds.empty()) bounds = {0, timestamps.size()};  // one run over all rows
  std::vector<Positions> conditions;
  conditions.reserve(stages.size());
  for (const UInt64Column& column : stages) conditions.push_back({column.data(), column.size()});
  if (!check) return conditions;
  Check checks(timestamps.data(), timestamps.size(), conditions, num_stages_, bounds);
  inParallel(checks.pieces(), checks.threads(), [&](size_t i) { checks.piece(i); });
  checks.require();
  return conditions;
}

CEP::Matches CEP::searchOf(const uint64_t* timestamps, const std::vector<Positions>& lists,
                           std::vector<uint64_t> bounds, size_t stages, bool time_only,
                           bool write, bool record, bool exists,
                           std::vector<UInt64Column> kept) const {
  const uint32_t n = static_cast<uint32_t>(stages);
  // A stage without rows has no chain: nothing to search.
  if (std::any_of(lists.begin(), lists.begin() + n,
                  [](const Positions& list) { return list.length == 0; })) {
    return Matches(n, lists[0].size(), nullptr, nullptr);
  }
  std::vector<uint32_t> gaps(gaps_.begin(), gaps_.begin() + (n - 1));
  Matches matches(n, lists[0].size(), nullptr, nullptr);
  if (time_only) {
    matches.time_ = std::make_unique<TimeChains>(
        timestamps, std::vector<Positions>(lists.begin(), lists.begin() + n), std::move(bounds),
        std::move(gaps), exists, write);
  } else {
    matches.search_ = std::make_unique<Search>(std::move(gaps), timestamps, lists,
                                               std::move(bounds), record);
  }
  matches.kept_ = std::move(kept);
  return matches;
}

std::unique_ptr<RunChains> CEP::byRuns(const uint64_t* timestamps, uint64_t rows,
                                       const std::vector<Positions>& lists,
                                       const std::vector<uint64_t>& bounds,
                                       const std::vector<uint32_t>& gaps) {
  if (!RunChains::suits(bounds) ||
      std::any_of(lists.begin(), lists.end(), [](const Positions& list) { return list.length == 0; })) {
    return nullptr;
  }
  const RunChains::Require require = [](const uint64_t* ts, uint64_t num_rows,
                                        const std::vector<Positions>& searched,
                                        const std::vector<uint64_t>& run_bounds) {
    Check checks(ts, num_rows, searched, searched.size(), run_bounds);
    inParallel(checks.pieces(), checks.threads(), [&](size_t i) { checks.piece(i); });
    checks.require();
  };
  return std::make_unique<RunChains>(timestamps, rows, lists, bounds, gaps, require);
}

CEP::Matches CEP::match(UInt64Column timestamps, std::vector<UInt64Column> stages,
                        std::vector<uint64_t> bounds, bool time_only) const {
  if (time_only) {
    requireStages(stages.size());
    std::vector<Positions> lists;
    for (const UInt64Column& column : stages) lists.push_back({column.data(), column.size()});
    if (auto runs = byRuns(timestamps.data(), timestamps.size(), lists, bounds, gaps_)) {
      Matches matches(num_stages_, lists[0].size(), nullptr, nullptr);
      matches.runs_ = std::move(runs);
      stages.push_back(std::move(timestamps));
      matches.kept_ = std::move(stages);
      return matches;
    }
  }
  // A search of rows and time checks its lists in its own team, when it runs.
  const bool later = !time_only && std::none_of(stages.begin(), stages.end(), [](const UInt64Column& c) {
    return c.size() == 0;
  });
  const std::vector<Positions> conditions = checked(timestamps, stages, bounds, !later);
  const uint64_t* ticks = timestamps.data();
  const uint64_t rows = timestamps.size();
  stages.push_back(std::move(timestamps));  // kept with the stage columns
  Matches matches = searchOf(ticks, conditions, std::move(bounds), num_stages_, time_only, true,
                             false, false, std::move(stages));
  if (later) matches.unchecked_rows_ = rows;
  return matches;
}

namespace {

// The run of every start, in order: index r for the rows [bounds[r], bounds[r + 1]).
template <typename Each>
void forEachStartRun(const CEP::Positions& starts, const std::vector<uint64_t>& bounds, Each each) {
  size_t run = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    while (starts[i] >= bounds[run + 1]) ++run;
    each(i, run);
  }
}

}  // namespace

CEP::Tally CEP::count(const UInt64Column& timestamps, const std::vector<UInt64Column>& stages,
                      std::vector<uint64_t> bounds, bool time_only, bool by_run) const {
  Tally tally;
  if (time_only && by_run) {
    const std::vector<Positions> lists = checked(timestamps, stages, bounds, false);
    if (auto runs = byRuns(timestamps.data(), timestamps.size(), lists, bounds, gaps_)) {
      tally.total = runs->count(&tally.per_run);
      tally.run_starts.assign(bounds.begin(), bounds.end() - 1);
      return tally;
    }
  }
  const std::vector<Positions> lists = checked(timestamps, stages, bounds);
  Matches matches = searchOf(timestamps.data(), lists, bounds, num_stages_, time_only, false,
                             by_run, false, {});
  tally.total = matches.count();
  if (!by_run) return tally;
  tally.run_starts.assign(bounds.begin(), bounds.end() - 1);
  tally.per_run.assign(tally.run_starts.size(), 0);
  const std::vector<uint64_t> chains = matches.startCounts();
  // Each run's sum is at most the total, which did not overflow.
  forEachStartRun(lists[0], bounds, [&](size_t i, size_t run) { tally.per_run[run] += chains[i]; });
  return tally;
}

std::vector<uint64_t> CEP::funnel(const UInt64Column& timestamps,
                                  const std::vector<UInt64Column>& stages,
                                  std::vector<uint64_t> bounds, bool time_only, bool by_run) const {
  if (time_only && by_run) {
    const std::vector<Positions> lists = checked(timestamps, stages, bounds, false);
    if (auto runs = byRuns(timestamps.data(), timestamps.size(), lists, bounds, gaps_)) {
      return runs->runsReached();
    }
  }
  const std::vector<Positions> lists = checked(timestamps, stages, bounds);
  if (time_only && by_run) {  // forward, all prefixes at once
    std::vector<uint32_t> gaps(gaps_.begin(), gaps_.begin() + (num_stages_ - 1));
    return TimeChains(timestamps.data(), lists, bounds, std::move(gaps), true, false).runsReached();
  }
  std::vector<uint64_t> reached(num_stages_, 0);
  // A chain of k stages begins with one of k - 1: each prefix is a pattern of its own.
  for (size_t k = 1; k <= num_stages_; ++k) {
    std::vector<uint64_t> has(lists[0].size(), 1);
    if (k > 1) {
      Matches matches =
          searchOf(timestamps.data(), lists, bounds, k, time_only, false, true, true, {});
      matches.count();
      has = matches.startCounts();
    }
    uint64_t found = 0;
    size_t last_run = SIZE_MAX;
    forEachStartRun(lists[0], bounds, [&](size_t i, size_t run) {
      if (has[i] == 0 || (by_run && run == last_run)) return;
      ++found;
      last_run = run;
    });
    reached[k - 1] = found;
  }
  return reached;
}

}  // namespace trel
