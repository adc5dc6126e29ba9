// Lock-step test of the compression pass's limit: CentroidLimit, which decides from
// a cheap bracket where it can, against the asin/sin formula on every decision,
// over digests fed with values of many kinds, merges of digests, fractional and
// huge weights. Exits non-zero on the first differing decision.
//
// Also measures the largest gap between the two forms over every limit met (it must
// stay far inside the margin, 2^-40 of the total weight), and the C library's asin
// and sin against long double references: the margin holds while their error stays
// far under 2^-41 (thousands of ulps); the figures say how far.
//
// Usage: test_centroid_limit [millions of values] (default 30).
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "centroid_limit.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

struct Centroid {
  double mean, weight;
};

// The formula's decisions, as the pass took them before the bracket.
struct ExactLimit {
  double scale, total, limit = -1.0;
  bool admits(double w) const { return limit >= w; }
  void open(double so_far) {
    const double candidate = trel::exactLimit(scale, total, so_far);
    limit = limit >= candidate ? total : candidate;
  }
};

struct Counts {
  uint64_t decisions = 0, opens = 0, near_ties = 0, passes = 0;
  double widest = 0.0;  // largest |cheapLimit - exactLimit| / total met
};
Counts counts;

[[noreturn]] void fail(const char* kind, uint64_t pass, uint64_t step, double w, double total) {
  std::fprintf(stderr, "decision differs: %s, pass %" PRIu64 ", step %" PRIu64 ", w %.17g, total %.17g\n",
               kind, pass, step, w, total);
  std::exit(1);
}

// One pass over centroids in mean order, both ways in lock step; returns the new list.
std::vector<Centroid> pass(const std::vector<Centroid>& in, double scale, double total, const char* kind) {
  trel::CentroidLimit fast(scale, total);
  ExactLimit exact{scale, total};
  std::vector<Centroid> out;
  double so_far = 0.0;
  const double margin = std::ldexp(total, -40);
  const double cos_a = std::cos(1 / scale), sin_a = std::sin(1 / scale);
  for (size_t i = 0; i < in.size(); ++i) {
    const Centroid& c = in[i];
    const double w = so_far + c.weight;
    const bool joins = !out.empty() && exact.admits(w);
    if (!out.empty() && std::fabs(exact.limit - w) <= margin) ++counts.near_ties;
    if (!out.empty() && fast.admits(w) != joins) fail(kind, counts.passes, i, w, total);
    ++counts.decisions;
    if (joins) {
      Centroid& last = out.back();
      last.weight += c.weight;
      last.mean += (c.mean - last.mean) * c.weight / last.weight;
    } else {
      const double gap = std::fabs(trel::cheapLimit(cos_a, sin_a, total, so_far) -
                                   trel::exactLimit(scale, total, so_far)) / total;
      counts.widest = std::max(counts.widest, gap);
      fast.open(so_far);
      exact.open(so_far);
      ++counts.opens;
      out.push_back(c);
    }
    so_far = w;
  }
  ++counts.passes;
  return out;
}

// Order of the pass: means ascending (a NaN mean never occurs here).
bool byMean(const Centroid& a, const Centroid& b) { return a.mean < b.mean; }

struct Digest {
  double scale, total = 0.0;
  std::vector<Centroid> centroids;

  explicit Digest(uint32_t delta) : scale(std::max<uint32_t>(delta, 10) / kTwoPi) {}

  // A buffer of values, each of weight `weight`, merged in as the digest does.
  void absorb(std::vector<double>& values, double weight, const char* kind) {
    std::sort(values.begin(), values.end());
    std::vector<Centroid> merged;
    merged.reserve(values.size() + centroids.size());
    size_t ci = 0;
    for (double x : values) {
      while (ci < centroids.size() && x > centroids[ci].mean) merged.push_back(centroids[ci++]);
      merged.push_back(Centroid{x, weight});
      total += weight;
    }
    merged.insert(merged.end(), centroids.begin() + static_cast<std::ptrdiff_t>(ci), centroids.end());
    centroids = pass(merged, scale, total, kind);
  }

  // Other digests' centroids taken in by one pass.
  void merge(const std::vector<Digest>& others, const char* kind) {
    std::vector<Centroid> merged = centroids;
    for (const Digest& d : others) {
      merged.insert(merged.end(), d.centroids.begin(), d.centroids.end());
      total += d.total;
    }
    std::stable_sort(merged.begin(), merged.end(), byMean);
    centroids = pass(merged, scale, total, kind);
  }
};

using Source = double (*)(std::mt19937_64&);

double normal(std::mt19937_64& g) { return std::normal_distribution<double>()(g); }
double uniform(std::mt19937_64& g) { return std::uniform_real_distribution<double>()(g); }
double fewDistinct(std::mt19937_64& g) { return static_cast<double>(g() % 7); }
double heavyTail(std::mt19937_64& g) { return std::exp(20 * uniform(g)) * (g() & 1 ? 1 : -1); }
double specials(std::mt19937_64& g) {
  static const double v[] = {0.0, -0.0, INFINITY, -INFINITY, 1.0, -1.0, 5e-324, -5e-324};
  return v[g() % 8];
}
double subnormals(std::mt19937_64& g) { return std::ldexp(uniform(g), -1030) * (g() & 1 ? 1 : -1); }
double huge(std::mt19937_64& g) { return (uniform(g) * 2 - 1) * 1.7976931348623157e308; }
double allEqual(std::mt19937_64&) { return 3.25; }

struct Kind {
  const char* name;
  Source source;
  int order;  // 0 as drawn, 1 ascending, -1 descending over the whole stream
};

const Kind kKinds[] = {
    {"normal", normal, 0},         {"uniform", uniform, 0},       {"sorted", normal, 1},
    {"reversed", normal, -1},      {"few-distinct", fewDistinct, 0}, {"heavy-tail", heavyTail, 0},
    {"signed-zeros-infinities", specials, 0}, {"subnormals", subnormals, 0}, {"huge", huge, 0},
    {"all-equal", allEqual, 0},
};

struct Params {
  uint32_t delta, buffer;
};
const Params kParams[] = {{10, 1}, {37, 7}, {100, 500}, {200, 5000}, {1000, 700}, {50, 64}};

// A stream of n values of one kind, fed buffer by buffer.
void feed(const Kind& kind, Params p, size_t n, double weight, std::mt19937_64& g) {
  std::vector<double> stream(n);
  for (double& x : stream) x = kind.source(g);
  if (kind.order != 0) std::sort(stream.begin(), stream.end());
  if (kind.order < 0) std::reverse(stream.begin(), stream.end());
  Digest d(p.delta);
  std::vector<double> buffer;
  for (size_t i = 0; i < n; i += p.buffer) {
    buffer.assign(stream.begin() + static_cast<std::ptrdiff_t>(i),
                  stream.begin() + static_cast<std::ptrdiff_t>(std::min(n, i + p.buffer)));
    d.absorb(buffer, weight, kind.name);
  }
}

// Digests of unequal sizes merged into one, repeatedly.
void merges(size_t n, std::mt19937_64& g) {
  for (Params p : kParams) {
    Digest into(p.delta);
    for (size_t done = 0; done < n;) {
      std::vector<Digest> parts;
      for (int k = 0; k < 4; ++k) {
        Digest part(p.delta);
        std::vector<double> values(1 + g() % (4 * p.buffer));
        for (double& x : values) x = normal(g);
        done += values.size();
        part.absorb(values, 1.0, "merge parts");
        parts.push_back(std::move(part));
      }
      into.merge(parts, "merges");
    }
  }
}

// Largest error in ulps of f against the long double reference over `args`.
template <class F, class L>
double ulpError(const std::vector<double>& args, F f, L reference) {
  double worst = 0.0;
  for (double a : args) {
    const long double want = reference(static_cast<long double>(a));
    const double got = f(a);
    const double ulp = std::ldexp(1.0, std::ilogb(static_cast<double>(want)) - 52);
    if (want == 0) continue;
    worst = std::max(worst, static_cast<double>(std::fabs(static_cast<long double>(got) - want) / ulp));
  }
  return worst;
}

void libraryAccuracy(size_t n, std::mt19937_64& g) {
  std::vector<double> ys(n), thetas(n);
  for (size_t i = 0; i < n; ++i) {
    // y = 2q - 1 over [-1, 1], dense near the ends where asin is steep.
    const double q = i % 2 ? uniform(g) : std::ldexp(uniform(g), -static_cast<int>(g() % 50));
    ys[i] = (i % 4 < 2 ? 2 * q - 1 : 1 - 2 * q);
    thetas[i] = std::asin(ys[i]) + 1 / (std::max<double>(10 + g() % 5000, 10) / kTwoPi);
  }
  const double asin_ulps = ulpError(ys, [](double a) { return std::asin(a); },
                                    [](long double a) { return asinl(a); });
  const double sin_ulps = ulpError(thetas, [](double a) { return std::sin(a); },
                                   [](long double a) { return sinl(a); });
  std::printf("C library against long double on %zu arguments: asin %.3f ulp, sin %.3f ulp at most\n",
              n, asin_ulps, sin_ulps);
  if (!(asin_ulps < 16 && sin_ulps < 16)) {
    std::fprintf(stderr, "the C library's asin or sin is far less accurate than the margin assumes\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double millions = argc > 1 ? std::atof(argv[1]) : 30.0;
  const size_t per_stream = static_cast<size_t>(millions * 1e6 / (std::size(kKinds) * std::size(kParams) + 8));
  std::mt19937_64 g(20261218);
  uint64_t values = 0;
  for (const Kind& kind : kKinds) {
    for (Params p : kParams) {
      feed(kind, p, per_stream, 1.0, g);
      values += per_stream;
    }
  }
  // Weights other than 1: fractional, and so large that totals pass 2^53 and the
  // bracket is wide against the weights, which makes near ties common.
  for (double weight : {0.375, 1e12, 3e15}) {
    feed(kKinds[0], Params{100, 500}, per_stream, weight, g);
    feed(kKinds[4], Params{37, 50}, per_stream, weight, g);
    values += 2 * per_stream;
  }
  merges(per_stream / std::size(kParams), g);
  values += per_stream;
  libraryAccuracy(1000000, g);
  // The margin must hold the two forms' gap with room to spare: 64 times.
  std::printf("largest gap between the two forms: 2^%.1f of the total weight (margin 2^-40)\n",
              std::log2(counts.widest));
  if (!(counts.widest <= 0x1p-46)) {
    std::fprintf(stderr, "the two forms of the limit lie further apart than the margin allows\n");
    return 1;
  }
  std::printf("%" PRIu64 " values, %" PRIu64 " passes, %" PRIu64 " decisions, %" PRIu64
              " limits, %" PRIu64 " near ties (decided by the formula): every decision equal\n",
              values, counts.passes, counts.decisions, counts.opens, counts.near_ties);
  return 0;
}
