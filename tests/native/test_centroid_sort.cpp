// Sorted runs of centroids merged into the order that a stable sort by mean gives
// their concatenation, bit for bit, on inputs chosen to break a merge: equal means
// (and -0 beside 0) across many runs, empty and one-centroid runs, infinite extremes,
// one run, runs that do not interleave at all, and a run out of order. Each centroid's
// weight tags where it came from, so an order that is sorted but not stable shows.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "centroid_sort.h"
#include "expect.h"

using native_test::failures;
using trel::Centroid;
using trel::CentroidRun;

namespace {

using Runs = std::vector<std::vector<Centroid>>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

bool sameBits(const Centroid& a, const Centroid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Runs of the given lengths, means drawn by `draw`, each run sorted (unless told not
// to be); weights number the centroids in the order they are given.
Runs made(const std::vector<size_t>& lengths, const std::function<double()>& draw, bool sort = true) {
  Runs runs;
  double tag = 1.0;
  for (size_t n : lengths) {
    std::vector<Centroid> run(n);
    for (Centroid& c : run) c.mean = draw();
    if (sort) {
      std::stable_sort(run.begin(), run.end(), [](const Centroid& a, const Centroid& b) { return a.mean < b.mean; });
    }
    for (Centroid& c : run) c.weight = tag++;
    runs.push_back(std::move(run));
  }
  return runs;
}

void check(const char* name, const Runs& runs, std::vector<Centroid>& out, std::vector<Centroid>& scratch) {
  std::vector<Centroid> want;
  std::vector<CentroidRun> refs;
  for (const std::vector<Centroid>& run : runs) {
    want.insert(want.end(), run.begin(), run.end());
    refs.push_back(CentroidRun{run.data(), run.data() + run.size()});
  }
  std::stable_sort(want.begin(), want.end(), [](const Centroid& a, const Centroid& b) { return a.mean < b.mean; });
  trel::mergeRunsByMean(refs, out, scratch);
  bool same = out.size() == want.size();
  for (size_t i = 0; same && i < want.size(); ++i) same = sameBits(out[i], want[i]);
  if (!same) std::fprintf(stderr, "case %s:\n", name);
  EXPECT(same);
}

}  // namespace

int main() {
  std::mt19937_64 rng(11);
  const auto uniform = [&] { return std::uniform_real_distribution<double>(-1.0, 1.0)(rng); };
  const auto few = [&] {  // few distinct means, -0 and 0 among them
    static const double values[] = {-1.0, -0.0, 0.0, 0.5, 1.0};
    return values[rng() % 5];
  };
  const auto extremes = [&] {
    static const double values[] = {-kInf, -kMax, -1.0, 0.0, 1.0, kMax, kInf};
    return values[rng() % 7];
  };
  const auto lengths = [&](size_t runs, size_t longest) {
    std::vector<size_t> out(runs);
    for (size_t& n : out) n = rng() % (longest + 1);
    return out;
  };
  std::vector<size_t> of_one(600, 1), empty_and_one;
  for (size_t i = 0; i < 300; ++i) empty_and_one.push_back(i % 3 == 0 ? 1 : 0);
  double next = 0.0;
  const auto rising = [&] { return next += 1.0; };

  struct Case {
    const char* name;
    Runs runs;
  };
  std::vector<Case> cases;
  cases.push_back({"no runs", {}});
  cases.push_back({"empty runs", made({0, 0, 0}, uniform)});
  cases.push_back({"one run", made({1000}, uniform)});
  cases.push_back({"two long runs", made({5000, 7001}, uniform)});
  cases.push_back({"256 runs of about 60", made(lengths(256, 120), uniform)});
  cases.push_back({"1000 runs, 0 to 300 each", made(lengths(1000, 300), uniform)});
  cases.push_back({"odd run counts", made(lengths(37, 90), uniform)});
  cases.push_back({"equal means across runs", made(lengths(300, 200), few)});
  cases.push_back({"one mean everywhere", made(lengths(70, 500), [] { return 2.0; })});
  cases.push_back({"runs of one", made(of_one, few)});
  cases.push_back({"empty and one-centroid runs", made(empty_and_one, uniform)});
  cases.push_back({"infinite and largest extremes", made(lengths(200, 100), extremes)});
  cases.push_back({"runs in order one after another", made(lengths(64, 400), rising)});
  Runs backwards = made(lengths(64, 400), rising);
  std::reverse(backwards.begin(), backwards.end());
  cases.push_back({"runs in reverse order", backwards});
  cases.push_back({"a run out of order", made({50, 50, 50}, uniform, false)});
  // Many runs are dealt to buckets by mean: means on both sides of zero, zeros and
  // subnormals among them (binades far apart), and means bunched far finer than any
  // bucket beside one far away, which the buckets give up on and merge.
  const auto around_zero = [&] {
    static const double values[] = {-0.0, 0.0, 5e-324, -5e-324, 1e-300};
    const double x = std::normal_distribution<double>(0.0, 1.0)(rng);
    return rng() % 8 == 0 ? values[rng() % 5] : x;
  };
  const auto bunched = [&] {
    return rng() % 5000 == 0 ? 1e300 : 1.0 + std::uniform_real_distribution<double>(0.0, 1e-9)(rng);
  };
  cases.push_back({"many runs around zero", made(lengths(256, 120), around_zero)});
  cases.push_back({"many runs bunched finer than a bucket", made(lengths(64, 200), bunched)});
  cases.push_back({"many empty runs", made(std::vector<size_t>(40, 0), uniform)});

  // The same lists throughout, as a caller keeps them: a longer earlier result must
  // leave nothing behind.
  std::vector<Centroid> out, scratch;
  for (const Case& c : cases) check(c.name, c.runs, out, scratch);
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) check(it->name, it->runs, out, scratch);
  if (failures == 0) std::printf("centroid sort: all cases passed\n");
  return failures == 0 ? 0 : 1;
}
