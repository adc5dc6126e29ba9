// The compression pass of the t-digest: centroids in mean order in, the compressed
// list out, in one walk (Compressor) or in two steps with the same bits (compressMerged).
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "centroid_limit.h"
#include "tdigest.h"

namespace trel {

// joinedMean where the plain form `joined` is not finite; out of line, so that the
// common case stays a short chain.
[[gnu::noinline, gnu::cold]] double joinedMeanBeyond(double m, double x, double w, double W,
                                                      double joined);

// The mean of a centroid of mean m that takes x with weight w, its weight then W.
inline double joinedMean(double m, double x, double w, double W) {
  const double joined = m + ((x - m) * w) / W;
  if (std::fabs(joined) <= std::numeric_limits<double>::max()) return joined;
  return joinedMeanBeyond(m, x, w, W, joined);
}

// One compression pass fed one centroid at a time: centroids in mean order in,
// the compressed list out. A local object keeps the running state in registers,
// and a centroid is written once, when it closes.
class Compressor {
 public:
  Compressor() = default;
  Compressor(double scale, double total, std::vector<Centroid>* out)
      : limit_(scale, total), out_(out) {
    out_->clear();
  }

  // Any weight; the open centroid's mean moves by the weighted difference.
  void add(double mean, double weight) {
    const double w = so_far_ + weight;
    if (open_ && limit_.admits(w)) {
      weight_ = weight_ + weight;
      mean_ = joinedMean(mean_, mean, weight, weight_);
    } else {
      limit_.open(so_far_);
      if (open_) out_->push_back(Centroid{mean_, weight_});
      open_ = true;
      mean_ = mean;
      weight_ = weight;
    }
    so_far_ = w;
  }

  // A buffered value, of weight 1: the same bits as add(x, 1.0), since multiplying
  // by 1.0 is exact.
  void addOne(double x) {
    const double w = so_far_ + 1.0;
    if (open_ && limit_.admits(w)) {
      weight_ = weight_ + 1.0;
      const double joined = mean_ + (x - mean_) / weight_;
      mean_ = std::fabs(joined) <= std::numeric_limits<double>::max()
                  ? joined
                  : joinedMeanBeyond(mean_, x, 1.0, weight_, joined);
    } else {
      add(x, 1.0);
      return;
    }
    so_far_ = w;
  }

  void finish() {
    if (open_) out_->push_back(Centroid{mean_, weight_});
    open_ = false;
  }

 private:
  CentroidLimit limit_;
  std::vector<Centroid>* out_ = nullptr;
  double so_far_ = 0.0;
  double mean_ = 0.0, weight_ = 0.0;  // the open centroid
  bool open_ = false;
};

inline double meanOf(double x) { return x; }
inline double meanOf(const Centroid& c) { return c.mean; }

// The merged order of a pass: sorted input (values or weighted pairs) and the current
// centroids by mean, a centroid first only when its mean is below the input's.
template <typename Input, typename TakeCentroid, typename TakeInput>
void mergedWalk(const Input* sorted, size_t n, const std::vector<Centroid>& current,
                TakeCentroid takeCentroid, TakeInput takeInput) {
  size_t vi = 0, ci = 0;
  while (vi < n && ci < current.size()) {
    if (meanOf(sorted[vi]) > current[ci].mean) {
      takeCentroid(current[ci++]);
    } else {
      takeInput(sorted[vi++]);
    }
  }
  for (; ci < current.size(); ++ci) takeCentroid(current[ci]);
  for (; vi < n; ++vi) takeInput(sorted[vi]);
}

// Buffers the split pass takes: below, the single pass is as fast (measured in
// bench/); above, its per-thread scratch (16 bytes a value) would grow unbounded.
constexpr size_t kSplitPassFrom = 128;
constexpr size_t kSplitPassUpTo = 65536;
constexpr size_t kChains = 8;

// The same pass over sorted values merged into a centroid list, in two steps with
// the same bits: first the grouping, which depends only on the weights in merged
// order, then each group's mean chain. Eight groups' chains run interleaved, so
// that their divisions overlap instead of waiting on one another.
void compressMerged(const double* sorted, size_t n, const std::vector<Centroid>& current,
                    double scale, double total, std::vector<Centroid>& out);
// The same for weighted pairs sorted by value: the bits of Compressor::add.
void compressMerged(const Centroid* sorted, size_t n, const std::vector<Centroid>& current,
                    double scale, double total, std::vector<Centroid>& out);

}  // namespace trel
