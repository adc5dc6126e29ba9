// The weight limit of the open centroid in a compression pass: the next centroid
// joins the open one while the weight so far, itself included, stays at or under
// the limit. Every decision is that of the asin/sin formula (exactLimit); most are
// taken from a cheap bracket of it, and the formula runs only where the bracket
// leaves a decision open.
#pragma once

#include <cmath>

namespace trel {

// The limit of a centroid opening with `so_far` of `total` weight before it.
inline double exactLimit(double scale, double total, double so_far) {
  const double q = so_far / total;
  const double k = scale * std::asin(2 * q - 1);
  return ((std::sin((k + 1) / scale) + 1) * 0.5) * total;
}

// The same limit by sin(asin(y) + a) = y cos(a) + sqrt((1 - y)(1 + y)) sin(a), with
// a = 1/scale, y = 2q - 1, and cos(a), sin(a) given: a few ulps from exactLimit.
inline double cheapLimit(double cos_a, double sin_a, double total, double so_far) {
  const double y = 2 * (so_far / total) - 1;
  return ((y * cos_a + std::sqrt((1 - y) * (1 + y)) * sin_a + 1) * 0.5) * total;
}

class CentroidLimit {
 public:
  CentroidLimit() = default;
  CentroidLimit(double scale, double total)
      : scale_(scale),
        total_(total),
        cos_(std::cos(1 / scale)),
        sin_(std::sin(1 / scale)),
        // Far above the few ulps by which the two forms differ (see
        // tests/native/test_centroid_limit.cpp); infinite, so never used, where
        // total would make the margin subnormal or the forms overflow.
        margin_(total > 0x1p-900 && total < 0x1p1000 ? std::ldexp(total, -40) : INFINITY) {}

  // Whether a centroid bringing the weight so far to w joins the open one.
  bool admits(double w) {
    if (w <= lo_) return true;
    if (w > hi_) return false;
    return resolved() >= w;  // only w inside an open bracket, or NaN, comes here
  }

  // A centroid opens with `so_far` weight before it: the new limit is the formula's
  // value, or the whole total if the previous limit is at least that.
  void open(double so_far) {
    const double near = cheapLimit(cos_, sin_, total_, so_far);
    const double low = near - margin_, high = near + margin_;
    // Comparisons with NaN are false: such a bracket always falls to the formula.
    if (lo_ >= high) {
      set(total_);
    } else if (hi_ < low) {
      lo_ = low;
      hi_ = high;
      from_ = so_far;
      exact_ = false;
    } else {
      const double previous = resolved();
      const double candidate = exactLimit(scale_, total_, so_far);
      set(previous >= candidate ? total_ : candidate);
    }
  }

 private:
  double resolved() {
    if (!exact_) set(exactLimit(scale_, total_, from_));
    return lo_;
  }
  void set(double limit) {
    lo_ = hi_ = limit;
    exact_ = true;
  }

  double scale_ = 1.0, total_ = 0.0, cos_ = 1.0, sin_ = 0.0, margin_ = INFINITY;
  // The limit lies in [lo_, hi_]; exact_: lo_ == hi_ is the formula's value.
  double lo_ = -1.0, hi_ = -1.0, from_ = 0.0;
  bool exact_ = true;
};

}  // namespace trel
