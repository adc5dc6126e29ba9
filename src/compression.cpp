/*
 * Merges sorted input with the current centroids and compresses the result, deciding all group
 * boundaries before computing a single mean. The walk lays the merged items in a per-thread
 * scratch and notes where each group starts, asking CentroidLimit about cumulative weight only.
 * The chains then fold each group into one centroid, reading nothing but that scratch. Both public
 * overloads share one template, which differs between them only in meanOf and weightOf.
 */
#include "compression.h"

#include <algorithm>
#include <cstdint>

namespace trel {

double joinedMeanBeyond(double m, double x, double w, double W,
                                                      double joined) {
  if (std::isinf(joined) && std::isfinite(m) && std::isfinite(x)) {
    // The weighted difference of two finite means overflowed: form the same
    // mean from the two shares instead.
    const double share = w / W;
    // With m = -1.5e308, x = 1.5e308, w = 1 and W = 2, x - m overflows, but the shares give
    // -7.5e307 + 7.5e307 = 0.
    joined = m * (1 - share) + x * share;
  }
  // Joining equal infinities, or a finite value into -inf, forms inf - inf:
  // the centroid keeps its infinite mean rather than turning NaN.
  return !std::isnan(joined) || std::isnan(m) ? joined : m;
}

namespace {

inline double weightOf(double) { return 1.0; }
inline double weightOf(const Centroid& c) { return c.weight; }

template <typename Input>
void compressMergedOf(const Input* sorted, size_t n, const std::vector<Centroid>& current,
                      double scale, double total, std::vector<Centroid>& out) {
  // One scratch per thread, as for the sort.
  thread_local std::vector<Centroid> items;
  thread_local std::vector<size_t> starts;
  // Exactly the number of items mergedWalk delivers, so item[k++] stays in bounds.
  items.resize(n + current.size());
  starts.clear();
  Centroid* item = items.data();
  CentroidLimit limit(scale, total);
  double so_far = 0.0;
  size_t k = 0;
  const auto take = [&](double mean, double weight) {
    const double w = so_far + weight;
    // The first item opens a group whatever the limit says, so no group is empty. The limit is
    // opened at the weight before this item, not after it.
    if (k == 0 || !limit.admits(w)) {
      limit.open(so_far);
      starts.push_back(k);
    }
    item[k++] = Centroid{mean, weight};
    so_far = w;
  };
  mergedWalk(sorted, n, current, [&](const Centroid& c) { take(c.mean, c.weight); },
             [&](const Input& x) { take(meanOf(x), weightOf(x)); });
  const size_t groups = starts.size();
  // A closing sentinel: group g is the range from starts[g] to starts[g + 1], the last one
  // included.
  starts.push_back(k);

  struct Chain {
    const Centroid* at;
    const Centroid* end;
    double mean, weight;
    void step() {
      // The weight grows first because joinedMean expects the new total. A chain at mean 2, weight
      // 1 that takes mean 5, weight 2 reaches weight 3 and mean 2 + 3 * 2 / 3 = 4.
      weight = weight + at->weight;
      mean = joinedMean(mean, at->mean, at->weight, weight);
      ++at;
    }
  };
  out.resize(groups);
  const auto chainOf = [&](size_t g) {
    const Centroid* first = item + starts[g];
    return Chain{first + 1, item + starts[g + 1], first->mean, first->weight};
  };
  size_t g = 0;
  for (; g + kChains <= groups; g += kChains) {
    Chain c[kChains];
    // The shortest chain bounds the interleaved part, so its inner loop needs no end test; longer
    // chains finish one by one afterwards.
    size_t steps = SIZE_MAX;  // steps every chain of the set still has
    for (size_t i = 0; i < kChains; ++i) {
      c[i] = chainOf(g + i);
      steps = std::min<size_t>(steps, static_cast<size_t>(c[i].end - c[i].at));
    }
    for (size_t s = 0; s < steps; ++s) {
#pragma GCC unroll 8
      for (size_t i = 0; i < kChains; ++i) c[i].step();
    }
    for (size_t i = 0; i < kChains; ++i) {
      while (c[i].at != c[i].end) c[i].step();
      out[g + i] = Centroid{c[i].mean, c[i].weight};
    }
  }
  // The groups left over from sets of kChains: of 19 groups, the last three run here.
  for (; g < groups; ++g) {
    Chain c = chainOf(g);
    while (c.at != c.end) c.step();
    out[g] = Centroid{c.mean, c.weight};
  }
}

}  // namespace

void compressMerged(const double* sorted, size_t n, const std::vector<Centroid>& current,
                    double scale, double total, std::vector<Centroid>& out) {
  compressMergedOf(sorted, n, current, scale, total, out);
}

void compressMerged(const Centroid* sorted, size_t n, const std::vector<Centroid>& current,
                    double scale, double total, std::vector<Centroid>& out) {
  compressMergedOf(sorted, n, current, scale, total, out);
}

}  // namespace trel
