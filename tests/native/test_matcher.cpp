// The matcher through its kernel API alone: chains against a direct reading of the
// chain rule, the ordering and group refusals, the address form over hand-built Arrow
// structures, and the same chains at every thread count. Exits non-zero on a failed expectation.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "cep.h"
#include "expect.h"
#include "time_chains.h"

using native_test::failures;

namespace {

using trel::CEP;
using trel::ElementKind;
using U64 = std::vector<uint64_t>;
using Chains = std::vector<U64>;  // entry s of chain c at [s][c]
using Gaps = std::vector<uint32_t>;
constexpr uint64_t M1 = UINT64_MAX;

#define EXPECT_AS(cond, name) native_test::expect((cond), name, __LINE__)  // a table row, by its name

// One chunk over caller memory, which must outlive whatever reads it in place.
template <typename T>
trel::ColumnChunks column(const std::vector<T>& v, ElementKind kind,
                          const uint8_t* validity = nullptr) {
  const trel::Chunk chunk{reinterpret_cast<const char*>(v.data()), static_cast<int64_t>(v.size()),
                          static_cast<int64_t>(sizeof(T)), validity, 0};
  return {kind, {chunk}, "", "", ""};
}

// Whether f throws `kind` ("none": returns) with a message that holds `part`.
template <typename F>
bool threw(F&& f, const std::string& kind, const std::string& part = "") {
  std::string got = "none: ";
  try {
    f();
  } catch (const std::exception& e) {
    got = dynamic_cast<const trel::WrongType*>(&e)           ? "WrongType: "
          : dynamic_cast<const trel::PreconditionError*>(&e) ? "PreconditionError: "
          : dynamic_cast<const std::invalid_argument*>(&e)   ? "invalid_argument: "
                                                             : "other: ";
    got += e.what();
  }
  const bool ok = got.rfind(kind + ": ", 0) == 0 && got.find(part) != std::string::npos;
  if (!ok) std::fprintf(stderr, "got %s\n", got.c_str());
  return ok;
}

Chains chainsOf(CEP::Matches& matches) {
  const uint64_t chains = matches.count();
  U64 out(matches.stages() * chains);
  matches.write(out.data(), chains);
  Chains result(matches.stages());
  for (size_t i = 0; i < out.size(); ++i) result[i / chains].push_back(out[i]);
  return result;
}

// The chains through run, into an array that starts full of M1: every entry must be written.
Chains ranOf(CEP::Matches& matches) {
  U64 out;
  uint64_t chains = 0;
  matches.run([&](uint64_t count) {
    chains = count;
    out.assign(matches.stages() * count, M1);
    return out.data();
  });
  Chains result(matches.stages());
  for (size_t i = 0; i < out.size(); ++i) result[i / chains].push_back(out[i]);
  return result;
}

// match over uint64 columns read in place, the positions (narrow) copied from int32 ones;
// the chains through run, or (`by_count`) count and then write.
Chains search(const Gaps& gaps, const U64& ts, const std::vector<U64>& lists, U64 bounds,
              bool narrow = false, bool by_count = false) {
  std::vector<trel::UInt64Column> stages;
  for (const U64& list : lists) {
    const std::vector<int32_t> copy(list.begin(), list.end());
    stages.push_back(narrow ? trel::UInt64Column(column(copy, ElementKind::Int32), "positions")
                            : trel::UInt64Column(column(list, ElementKind::UInt64), "positions"));
  }
  const CEP cep(gaps);  // outlives its matches
  trel::UInt64Column ticks(column(ts, ElementKind::UInt64), "timestamps");
  CEP::Matches matches = cep.match(std::move(ticks), std::move(stages), std::move(bounds));
  return by_count ? chainsOf(matches) : ranOf(matches);
}

U64 boundsOf(const std::vector<int64_t>& groups, size_t rows) {
  if (groups.empty()) return {0, rows};
  return CEP::groupBounds(column(groups, ElementKind::Int64), rows);
}

void extend(const std::vector<U64>& cand, const Gaps& gaps, U64& pick, size_t s, Chains& out) {
  if (s == cand.size()) {
    for (size_t t = 0; t < s; ++t) out[t].push_back(pick[t]);
    return;
  }
  for (const uint64_t v : cand[s]) {
    if (pick[s - 1] <= v && v <= pick[s - 1] + gaps[s - 1]) {
      pick[s] = v;
      extend(cand, gaps, pick, s + 1, out);
    }
  }
}

// The chain rule read directly, for ascending lists. Per start, stage s's candidates are its
// rows in the start's run timed in [lower, upper]: stage 1 has [t(start), t(start) + gap 0],
// stage s + 1 [the least time of stage s from its lower on, its top candidate's + gap s].
// Then every choice of one candidate per stage with p <= v <= p + gap, in list order.
Chains reference(const Gaps& gaps, const U64& ts, const std::vector<U64>& lists,
                 const U64& bounds) {
  const size_t n = gaps.size() + 1;
  Chains out(n);
  for (const uint64_t start : lists[0]) {
    const auto run = std::upper_bound(bounds.begin(), bounds.end(), start);
    std::vector<U64> cand(n, U64{start});
    uint64_t lower = ts[start], upper = n > 1 ? ts[start] + gaps[0] : 0;
    size_t s = 1;
    for (; s < n; ++s) {
      const auto from = std::lower_bound(lists[s].begin(), lists[s].end(), run[-1]);
      const auto to = std::lower_bound(from, lists[s].end(), run[0]);
      uint64_t least = M1, top = 0;
      cand[s].clear();
      for (auto it = from; it != to; ++it) {
        const uint64_t t = ts[*it];
        if (t < lower) continue;
        least = std::min(least, t);
        if (t > upper) continue;
        cand[s].push_back(*it);
        top = std::max(top, t);
      }
      if (cand[s].empty()) break;
      lower = least;
      if (s + 1 < n) upper = top + gaps[s];
    }
    U64 pick(n, start);
    if (s == n) extend(cand, gaps, pick, 1, out);
  }
  return out;
}

// A table and its chains; no groups: one run.
struct Case {
  const char* name;
  Gaps gaps;
  U64 ts;
  std::vector<U64> lists;
  std::vector<int64_t> groups;
  Chains expected;
};

void handWrittenTables() {
  const U64 worked{10, 12, 15, 20, 31, 33}, flat{100, 100, 100, 100, 100, 100, 100, 101},
      top{M1 - 2, M1 - 2, M1}, rows{0, 1, 2, 3, 4, 5};
  const std::vector<U64> lists{{0, 3}, {1, 2, 4}, {3, 4, 5}}, odd_even{{0, 2, 4}, {1, 3, 5}};
  const Chains found{{0, 0}, {1, 2}, {3, 3}}, none{{}, {}, {}};
  const std::vector<Case> cases = {
      {"worked", {5, 10}, worked, lists, {}, found},
      {"early-end-last-stage", {5, 5}, {0, 1, 2, 3, 50, 51}, {{0, 4}, {1, 5}, {2}}, {},
       {{0}, {1}, {2}}},
      {"row-test-in-positions", {3}, flat, {{0}, {2, 3, 7}}, {}, {{0, 0}, {2, 3}}},
      {"duplicated-starts", {5}, {10, 12, 15}, {{0, 0}, {1, 2}}, {}, {{0, 0, 0, 0}, {1, 2, 1, 2}}},
      {"breadth-first-order", {3, 3}, rows, {{0}, {1, 2}, {2, 3}}, {},
       {{0, 0, 0, 0}, {1, 1, 2, 2}, {2, 3, 2, 3}}},
      {"wrap-around", {5}, top, {{0}, {1, 2}}, {}, {{}, {}}},
      {"up-to-max", {2}, top, {{0}, {1, 2}}, {}, {{0, 0}, {1, 2}}},
      {"one-stage", {}, {1, 2, 3, 4}, {{1, 1, 3}}, {4, 4, 5, 6}, {{1, 1, 3}}},
      {"empty-stage", {5, 10}, worked, {lists[0], {}, lists[2]}, {}, none},
      {"value-comes-back", {5}, rows, odd_even, {7, 7, 8, 8, 7, 7}, odd_even},
      {"one-run", {5}, rows, odd_even, {}, {{0, 0, 0, 2, 2, 4}, {1, 3, 5, 3, 5, 5}}},
      {"times-restart-per-run", {1, 1}, {10, 11, 12, 0, 1, 2}, {{0, 3}, {1, 4}, {2, 5}},
       {0, 0, 0, 1, 1, 1}, {{0, 3}, {1, 4}, {2, 5}}},
      {"no-chain-crosses-runs", {5, 10}, worked, lists, {0, 0, 1, 1, 2, 2}, none},
  };
  for (const Case& c : cases) {
    const U64 bounds = boundsOf(c.groups, c.ts.size());
    EXPECT_AS(search(c.gaps, c.ts, c.lists, bounds) == c.expected, c.name);
    EXPECT_AS(search(c.gaps, c.ts, c.lists, bounds, true) == c.expected, c.name);
    EXPECT_AS(reference(c.gaps, c.ts, c.lists, bounds) == c.expected, c.name);
  }
  // One start whose candidate windows hold every row: a chain per pair v1 <= v2.
  U64 every(300);
  std::iota(every.begin(), every.end(), 0);
  const Gaps wide{UINT32_MAX, UINT32_MAX};
  const Chains got = search(wide, U64(300, 9), {{0}, every, every}, {0, 300});
  EXPECT(got[0].size() == 300 * 301 / 2);
  EXPECT(got == reference(wide, U64(300, 9), {{0}, every, every}, {0, 300}));
  EXPECT((boundsOf({7, 7, 8, 8, 7, 7}, 6) == U64{0, 2, 4, 6}));
  EXPECT((CEP::groupBounds(column(std::vector<int64_t>{}, ElementKind::Int64), 0) == U64{0, 0}));
}

// A xorshift step, reduced to [0, n).
uint64_t below(uint64_t& state, uint64_t n) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state % n;
}

// Ascending lists (a row enters each with chance `share` / 64, sometimes twice);
// timestamps that ascend within a run and may start afresh at a new one.
Case randomTable(uint64_t& rng, size_t rows, size_t stages, bool grouped, uint64_t share,
                 uint64_t max_run) {
  static const uint64_t kOrigins[] = {0, 1000, M1 - 199}, kSteps[] = {0, 0, 1, 2, 3};
  static const uint32_t kGaps[] = {0, 0, 1, 2, 3, 5, 8, 20, UINT32_MAX};
  const uint64_t origins = rows <= 60 ? 3 : 2;  // near the top, long tables would wrap
  Case t{"random", {}, {}, std::vector<U64>(stages), {}, {}};
  uint64_t tick = kOrigins[below(rng, origins)], left = 1 + below(rng, max_run);
  int64_t group = 0;
  for (size_t r = 0; r < rows; ++r) {
    if (grouped && --left == 0) {
      left = 1 + below(rng, max_run);
      group += below(rng, 2) != 0 ? 1 : -1;  // a value may come back
      if (below(rng, 2) != 0) tick = kOrigins[below(rng, origins)];
    }
    tick += kSteps[below(rng, 5)];
    t.ts.push_back(tick);
    if (grouped) t.groups.push_back(group);
  }
  for (U64& list : t.lists) {
    for (size_t r = 0; r < rows; ++r) {
      if (below(rng, 64) < share) list.push_back(r);
      if (below(rng, 16) == 0 && !list.empty() && list.back() == r) list.push_back(r);
    }
  }
  for (size_t s = 1; s < stages; ++s) t.gaps.push_back(kGaps[below(rng, 9)]);
  return t;
}

void randomTablesMatchTheReference() {
  uint64_t rng = 0x9e3779b97f4a7c15;
  size_t found = 0;
  for (int i = 0; i < 800; ++i) {
    const Case t = randomTable(rng, 1 + below(rng, 60), 1 + below(rng, 5), i % 2 == 1,
                               8 << below(rng, 3), 12);
    const U64 bounds = boundsOf(t.groups, t.ts.size());
    const Chains want = reference(t.gaps, t.ts, t.lists, bounds);
    EXPECT_AS(search(t.gaps, t.ts, t.lists, bounds, i % 4 >= 2) == want, "random table");
    found += want[0].size();
  }
  EXPECT(found > 1000);  // the tables do produce chains
}

void sameChainsAtEveryThreadCount() {
  uint64_t rng = 42;
  for (const bool grouped : {true, false}) {
    const Case t = randomTable(rng, 400000, 3, grouped, 20, 120);
    const U64 bounds = boundsOf(t.groups, t.ts.size());
    omp_set_num_threads(1);
    const Chains one = search({6, 6}, t.ts, t.lists, bounds, false, true);
    EXPECT(one[0].size() > 10000);
    // One team's shares of the writing, of any size: the same array.
    for (const int threads : {1, 2, 3, 7, omp_get_num_procs()}) {
      omp_set_num_threads(threads);
      EXPECT_AS(search({6, 6}, t.ts, t.lists, bounds) == one, ("run at " + std::to_string(threads)).c_str());
      EXPECT_AS(search({6, 6}, t.ts, t.lists, bounds, false, true) == one,
                ("count and write at " + std::to_string(threads)).c_str());
    }
    if (grouped) EXPECT(one == reference({6, 6}, t.ts, t.lists, bounds));
    // What the array's maker throws leaves run, from whichever thread of the team.
    const CEP cep({6, 6});
    std::vector<trel::UInt64Column> stages;
    for (const U64& list : t.lists) stages.emplace_back(column(list, ElementKind::UInt64), "positions");
    CEP::Matches matches = cep.match(trel::UInt64Column(column(t.ts, ElementKind::UInt64), "timestamps"),
                                     std::move(stages), bounds);
    const auto refuse = [&] { matches.run([](uint64_t) -> uint64_t* { throw std::length_error("no room"); }); };
    EXPECT(threw(refuse, "other", "no room"));
    EXPECT(ranOf(matches) == one);  // and it runs again
  }
  omp_set_num_threads(omp_get_num_procs());
}

void orderingIsRefused() {
  using O = CEP::Offence;
  // An ordering that match refuses, and where its message puts the offence. The orderings
  // it accepts (timestamps that restart at a new run) are chain cases above.
  struct Offending {
    std::vector<U64> lists;
    U64 ts;
    std::vector<int64_t> groups;
    O::Kind kind;
    size_t stage, entry;
    const char* message;
  };
  const U64 ts{10, 12, 15, 20, 31, 33}, rows{0, 1, 2, 3, 4, 5};
  const std::vector<U64> lists{{0, 3}, {1, 2, 4}, {3, 4, 5}}, all{rows, rows, rows};
  const std::vector<Offending> cases = {
      {{{3, 0}, lists[1], lists[2]}, ts, {}, O::kRowsDescend, 0, 1,
       "the rows of every stage must ascend: stage 0, position 1 of its list (row 0) comes after row 3"},
      {{lists[0], {1, 4, 2}, {5, 3}}, ts, {}, O::kRowsDescend, 1, 2,  // the lower stage's is named
       "stage 1, position 2 of its list (row 2) comes after row 4"},
      {lists, {10, 12, 15, 20, 11, 33}, {}, O::kTimestampsDescend, 1, 2,
       "stage 1, position 2 of its list (row 4) has timestamp 11, below the 15 of row 2 before it"},
      {all, {3, 4, 5, 0, 1, 2}, {}, O::kTimestampsDescend, 0, 3,
       "timestamps must not decrease along a stage's rows within a run: stage 0, position 3 "},
      {all, {3, 4, 5, 9, 1, 2}, {0, 0, 0, 1, 1, 1}, O::kTimestampsDescend, 0, 4,
       "stage 0, position 4 of its list (row 4) has timestamp 1, below the 9 of row 3"},
      {{{3, 1}, lists[1], lists[2]}, ts, {0, 0, 1, 1, 2, 2}, O::kRowsDescend, 0, 1,
       "stage 0, position 1 of its list (row 1) comes after row 3"},
  };
  const CEP cep({5, 10});
  for (const Offending& c : cases) {
    const U64 bounds = boundsOf(c.groups, c.ts.size());
    std::vector<CEP::Positions> positions;
    for (const U64& list : c.lists) positions.push_back({list.data(), list.size()});
    const O found = cep.firstOffence(c.ts.data(), positions, bounds);
    EXPECT_AS(found.kind == c.kind && found.stage == c.stage && found.entry == c.entry, c.message);
    EXPECT_AS(threw([&] { search({5, 10}, c.ts, c.lists, bounds); }, "invalid_argument", c.message),
              c.message);
  }
  // The row one past the last is named, before any ordering offence.
  EXPECT(threw([&] { search({5, 10}, ts, {{3, 0}, lists[1], {6}}, {0, 6}); }, "invalid_argument",
               "position 6 of stage 2 is not a row of the 6 timestamps"));
  const std::string too_few = "the pattern has 3 stages but 2 position columns were given";
  EXPECT(threw([&] { cep.requireStages(2); }, "invalid_argument", too_few));
  EXPECT(threw([&] { cep.requireStages(3); }, "none"));
  EXPECT(threw([&] { cep.requireStages(4); }, "invalid_argument",
               "the pattern has 3 stages but 4 position columns were given"));
  EXPECT(threw([&] { search({5, 10}, ts, {lists[0], lists[1]}, {0, 6}); }, "invalid_argument",
               too_few));
}

void badGroupsAreRefused() {
  const std::vector<int64_t> five(5), seven(7), nulled{1, 1, 0, 2, 2, 2}, head{1, 1, 2},
      tail{2, 0, 2};
  const std::vector<double> floats(6);
  const uint8_t row_2_null = 0x3b, row_1_null = 0x05;  // a clear bit marks a null
  const ElementKind int64 = ElementKind::Int64;
  trel::ColumnChunks chunked = column(head, int64);
  chunked.chunks.push_back(column(tail, int64, &row_1_null).chunks[0]);
  const char* value_error = "invalid_argument";  // not WrongType
  const struct { trel::ColumnChunks groups; const char* kind; const char* message; } cases[] = {
      {column(five, int64), value_error, "groups holds 5 values but there are 6 timestamps"},
      {column(seven, int64), value_error, "groups holds 7 values but there are 6"},
      {column(nulled, int64, &row_2_null), value_error, "groups must not hold nulls (row 2)"},
      {chunked, value_error, "groups must not hold nulls (row 4)"},
      {column(floats, ElementKind::Double), "WrongType", "groups: keys of type"},
  };
  for (const auto& c : cases) {
    EXPECT_AS(threw([&] { CEP::groupBounds(c.groups, 6); }, c.kind, c.message), c.message);
  }
}

// What may be wrong with the structures handed to arrowBatch.
enum Damage { kIntact, kNoAddresses, kReleasedSchema, kSignedTimestamps, kSignedStage1 };

// arrowBatch over the columns as the C data interface hands them over, values in place.
Chains byAddress(const Gaps& gaps, const U64& ts, const std::vector<U64>& lists,
                 Damage damage = kIntact) {
  const size_t n = lists.size() + 1;
  std::vector<const void*> buffers(2 * n);
  std::vector<ArrowArray> arrays(n);
  std::vector<ArrowSchema> schemas(n);
  std::vector<trel::Address> array_at, schema_at;
  for (size_t i = 0; i < n; ++i) {
    const U64& values = i == 0 ? ts : lists[i - 1];
    const bool is_signed =
        (i == 0 && damage == kSignedTimestamps) || (i == 2 && damage == kSignedStage1);
    buffers[2 * i + 1] = values.data();
    arrays[i] = {static_cast<int64_t>(values.size()), 0, 0, 2, 0, &buffers[2 * i], nullptr, nullptr,
                 [](ArrowArray*) {}, nullptr};
    schemas[i] = {is_signed ? "l" : "L", "", nullptr, 0, 0, nullptr, nullptr,
                  [](ArrowSchema*) {}, nullptr};
    array_at.push_back(reinterpret_cast<trel::Address>(&arrays[i]));
    schema_at.push_back(reinterpret_cast<trel::Address>(&schemas[i]));
  }
  if (damage == kReleasedSchema) schemas[0].release = nullptr;
  if (damage == kNoAddresses) array_at.clear(), schema_at.clear();
  const CEP cep(gaps);
  CEP::Matches matches = cep.arrowBatch(array_at, schema_at);
  return chainsOf(matches);
}

void addressForm() {
  // Lists in any order: the cursors only move forward, so a passed entry is lost.
  const U64 rows{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT((byAddress({3, 3}, rows, {{0}, {2, 1}, {3, 2}}) ==
          Chains{{0, 0, 0, 0}, {2, 2, 1, 1}, {3, 2, 3, 2}}));
  const std::vector<U64> lists{{0, 3}, {1, 2, 4}, {3, 4, 5}};
  const U64 ts{10, 12, 15, 20, 31, 33};
  const struct { Damage damage; std::vector<U64> lists; const char* message; } refusals[] = {
      {kNoAddresses, lists, "address lists must not be empty"},
      {kReleasedSchema, lists, "arrowSchema was released."},
      {kSignedTimestamps, lists, "format must be uint64_t"},
      {kSignedStage1, lists, "position columns must be uint64_t"},
      {kIntact, {{0, 3}, {1, 2}, {6}}, "position is not a row of the timestamp column"},
  };
  for (const auto& r : refusals) {
    const auto call = [&] { byAddress({5, 10}, ts, r.lists, r.damage); };
    EXPECT_AS(threw(call, "PreconditionError", r.message), r.message);
  }
}

// The search that finds candidate ranges: right answers, and few tests for a near one
// wherever the range ends (a long range once cost a binary search over all of it).
void gallopFindsNearAnswersCheaply() {
  constexpr size_t kLong = size_t{1} << 24;
  for (const size_t answer : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{100}, kLong - 1, kLong}) {
    size_t tests = 0;
    const size_t got = trel::gallop(0, kLong, [&](size_t i) {
      ++tests;
      return i < answer;
    });
    const size_t most = answer == 0 ? 1 : 2 * (64 - __builtin_clzll(answer)) + 2;
    EXPECT_AS(got == answer && tests <= most, ("gallop to " + std::to_string(answer)).c_str());
  }
  EXPECT(trel::gallop(5, 5, [](size_t) { return true; }) == 5);
  EXPECT(trel::gallop(3, 9, [](size_t) { return true; }) == 9);
}

}  // namespace

int main() {
  gallopFindsNearAnswersCheaply();
  handWrittenTables();
  randomTablesMatchTheReference();
  sameChainsAtEveryThreadCount();
  orderingIsRefused();
  badGroupsAreRefused();
  addressForm();
  if (failures == 0) std::puts("matcher tests: all expectations held");
  return failures == 0 ? 0 : 1;
}
