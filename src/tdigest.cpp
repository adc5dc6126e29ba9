#include "tdigest.h"

#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "compression.h"
#include "digest_bytes.h"
#include "interrupt.h"
#include "parallel.h"
#include "sort.h"
#include "bridge.h"

namespace trel {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

double Lerp(double a, double b, double t) {
  const double difference = b - a;
  if (std::isfinite(difference)) return a + difference * t;
  // Never met on data whose spread is finite. Equal infinities, or one infinite end,
  // would form inf - inf; finite ends of opposite sign near the largest double would
  // overflow: the estimate stays between the two ends instead.
  if (a == b) return a;
  if (std::isinf(a) || std::isinf(b)) return t <= 0 ? a : t >= 1 ? b : std::isinf(a) ? a : b;
  return a * (1 - t) + b * t;
}

// The first index in [lo, hi] at which the line from (ia, xa) to (ib, xb) reaches x,
// for xa < x <= xb, with the infinite ends that Lerp gives: a line from -inf stays
// -inf up to its end, a line to +inf is +inf right after its start.
double reachIndex(double ia, double xa, double ib, double xb, double x, double lo, double hi) {
  if (std::isinf(xa)) return hi;
  if (std::isinf(xb)) return lo;
  double t = (x - xa) / (xb - xa);
  if (!std::isfinite(xb - xa)) t = (x * 0.5 - xa * 0.5) / (xb * 0.5 - xa * 0.5);
  return std::min(std::max(ia + (ib - ia) * t, lo), hi);
}

}  // namespace

// A weight as repr shows it: whole numbers without a point, others in the
// shortest form that reads back to the same double.
std::string formatWeight(double w) {
  if (w == std::floor(w) && std::fabs(w) < 9007199254740992.0) {
    return std::to_string(static_cast<int64_t>(w));
  }
  char text[32];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, w);
  return std::string(text, end.ptr);
}

// Not cache-line aligned, unlike TDigest: it is written once a pass, not once a value,
// and a lean digest of one key of millions pays for every byte of it.
class TDigest::TDigestImpl {
 public:
  // A lean digest reserves nothing up front and keeps no spare centroid list between
  // passes: it costs what its values and centroids need (a digest of one key of many).
  TDigestImpl(uint32_t delta, bool lean) : delta_(std::max<uint32_t>(delta, 10)), lean_(lean) {
    scale_ = delta_ / kTwoPi;
    if (!lean_) {
      centroids_[0].reserve(delta_);
      centroids_[1].reserve(delta_);
    }
    Reset();
  }

  // A decoded state, checked by the decoder: reserves what the centroids need, not
  // what delta allows, so a blob never costs more memory than its own length implies.
  TDigestImpl(uint32_t delta, const DigestState& state, bool lean) : delta_(delta), lean_(lean) {
    scale_ = delta_ / kTwoPi;
    centroids_[0].reserve(state.centroids.size());
    for (const Centroid& c : state.centroids) centroids_[0].push_back(c);
    total_weight_ = state.total_weight;
    min_ = state.min;
    max_ = state.max;
    whole_weights_ = holdsWholeWeights();
  }

  // The centroids of the last pass, with the total and extremes.
  DigestState exportState() const {
    DigestState state{total_weight_, min_, max_, {}};
    state.centroids = centroids_[current_];
    return state;
  }

  uint32_t delta() const { return delta_; }
  bool lean() const { return lean_; }

  void Reset() {
    centroids_[0].clear();
    centroids_[1].clear();
    current_ = 0;
    total_weight_ = 0.0;
    whole_weights_ = true;
    min_ = std::numeric_limits<double>::max();
    max_ = std::numeric_limits<double>::lowest();
  }

  // One compression pass over `n` values already sorted ascending.
  void MergeSorted(const double* sorted, size_t n) {
    absorbBounds(sorted[0], sorted[n - 1]);
    total_weight_ += static_cast<double>(n);
    const std::vector<Centroid>& current = centroids_[current_];
    if (n >= kSplitPassFrom && n <= kSplitPassUpTo) {
      compressMerged(sorted, n, current, scale_, total_weight_, centroids_[1 - current_]);
    } else {
      Compressor pass = startPass(n);
      mergedWalk(sorted, n, current, [&](const Centroid& c) { pass.add(c.mean, c.weight); },
                 [&](double x) { pass.addOne(x); });
      pass.finish();
    }
    flip();
    // Unit weights keep whole weights whole, and their sums exact below the limit.
    if (!whole_weights_) whole_weights_ = holdsWholeWeights();
  }

  // An empty digest's one pass over centroids sorted by mean, with the merged totals.
  void PassSorted(const Centroid* sorted, size_t n, double total, double low, double high) {
    total_weight_ = total;
    min_ = low;
    max_ = high;
    if (n >= kSplitPassFrom && n <= kSplitPassUpTo) {
      compressMerged(sorted, n, centroids_[current_], scale_, total_weight_, centroids_[1 - current_]);
    } else {
      Compressor pass = startPass(n);
      for (size_t i = 0; i < n; ++i) AddCentroid(pass, sorted[i]);
      End(pass);
    }
    flip();
    whole_weights_ = holdsWholeWeights();
  }

  // MergeSorted for weighted values: each pair, sorted by value, joins the pass
  // as a centroid of its own weight.
  void MergeSortedWeighted(const Centroid* sorted, size_t n) {
    double weight = 0.0;
    for (size_t i = 0; i < n; ++i) weight += sorted[i].weight;
    absorbBounds(sorted[0].mean, sorted[n - 1].mean);
    total_weight_ += weight;
    const std::vector<Centroid>& current = centroids_[current_];
    if (n >= kSplitPassFrom && n <= kSplitPassUpTo) {
      compressMerged(sorted, n, current, scale_, total_weight_, centroids_[1 - current_]);
    } else {
      Compressor pass = startPass(n);
      const auto take = [&](const Centroid& c) { pass.add(c.mean, c.weight); };
      mergedWalk(sorted, n, current, take, take);
      pass.finish();
    }
    flip();
    whole_weights_ = holdsWholeWeights();
  }

  // A merge of many digests may stop after about a millisecond's centroids.
  static constexpr size_t kCentroidsPerPoll = size_t{1} << 14;

  void Merge(const std::vector<const TDigestImpl*>& impls) {
    // The current mean is kept in the cursor: comparisons read the heap alone, not a
    // centroid list each (thousands of lists would miss the caches at every level).
    struct Cursor {
      double mean;
      const Centroid* pos;
      const Centroid* end;
    };
    // Top of the heap holds the smallest current mean.
    const auto ranksBelow = [](const Cursor& a, const Cursor& b) { return a.mean > b.mean; };
    std::vector<Cursor> queue;
    queue.reserve(impls.size() + 1);
    const auto push = [&](const std::vector<Centroid>& list) {
      queue.push_back(Cursor{list.front().mean, list.data(), list.data() + list.size()});
      std::push_heap(queue.begin(), queue.end(), ranksBelow);
    };
    if (!centroids_[current_].empty()) push(centroids_[current_]);
    // This digest may stand in the list, after others have raised its total: it
    // adds what it held when the merge began, so the total stays the sum of weights.
    const double own_total = total_weight_, own_min = min_, own_max = max_;
    size_t arriving = 0;
    for (const TDigestImpl* d : impls) {
      const std::vector<Centroid>& list = d->centroids_[d->current_];
      if (list.empty()) continue;
      push(list);
      arriving += list.size();
      const bool self = d == this;
      absorbBounds(self ? own_min : d->min_, self ? own_max : d->max_);
      total_weight_ += self ? own_total : d->total_weight_;
    }
    Compressor pass = Begin(arriving);
    for (size_t taken = 0; queue.size() >= 2; ++taken) {
      Cursor top = queue.front();
      AddCentroid(pass, *top.pos);
      std::pop_heap(queue.begin(), queue.end(), ranksBelow);
      queue.pop_back();
      if (++top.pos != top.end) {
        top.mean = top.pos->mean;
        queue.push_back(top);
        std::push_heap(queue.begin(), queue.end(), ranksBelow);
      }
      if (taken % kCentroidsPerPoll == kCentroidsPerPoll - 1) stopPoint();
    }
    if (queue.size() == 1) {
      for (const Centroid* c = queue.front().pos; c != queue.front().end; ++c) AddCentroid(pass, *c);
    }
    End(pass);
    flip();
    whole_weights_ = holdsWholeWeights();
  }

  double Quantile(double q) const {
    if (!(q >= 0.0 && q <= 1.0)) return kNaN;  // also NaN
    if (centroids_[current_].empty()) return kNaN;
    const double estimate = whole_weights_ ? wholeQuantile(q) : proportionalQuantile(q);
    // Within the extremes whatever the rounding (NaN stays NaN).
    return std::min(std::max(estimate, min_), max_);
  }

  // Whole weights: a centroid of weight 1 is one value, which holds its mean over its
  // unit of weight; min holds up to index 1 and max from total - 1.
  double wholeQuantile(double q) const {
    const std::vector<Centroid>& td = centroids_[current_];
    const double index = q * total_weight_;
    if (index <= 1) return min_;
    if (index >= total_weight_ - 1) return max_;
    double weight_sum = 0.0;
    size_t ci = 0;
    for (; ci < td.size(); ++ci) {
      weight_sum += td[ci].weight;
      if (weight_sum >= index) break;
    }
    require(ci < td.size(), "ci< td.size()", "tdigest fail");
    const Centroid* c = &td[ci];
    const double half = c->weight * 0.5;
    const double diff = (index + half) - weight_sum;
    if (c->weight == 1.0 && std::fabs(diff) < 0.5) return c->mean;
    if (diff > 0) {
      if (ci + 1 == td.size()) {
        // Both hold exactly for whole weights, whose sums are exact.
        require(weight_sum == total_weight_, "weight_sum == total_weight_", "tdigest fail");
        require(c->weight > 2, "c->weight > 2", "tdigest fail");
        return Lerp(c->mean, max_, std::min(diff / half, 1.0));
      }
      const Centroid& n = td[ci + 1];
      const double dw = half + n.weight * 0.5;
      return Lerp(c->mean, n.mean, diff / dw);
    }
    if (ci == 0) {
      // index > 1 puts the rank right of the centre of a first centroid of weight 2 or
      // less; only rounding of index + half brings it here, where the estimate is its mean.
      if (!(c->weight > 2)) return c->mean;
      return Lerp(min_, c->mean, std::min(index / half, 1.0));
    }
    const Centroid& p = td[ci - 1];
    const double dw = half + p.weight * 0.5;
    return Lerp(p.mean, c->mean, (diff + dw) / dw);
  }

  // Weights not all whole have no unit: the estimate is the line through (0, min), each
  // centroid's mean at the centre of its weight, and (total, max), which depends only on
  // the proportions of the weights, so scaling them all changes nothing but rounding.
  double proportionalQuantile(double q) const {
    const double index = q * total_weight_;
    // The centroid sums may overshoot the total by rounding: q = 1 is max whatever they are.
    if (index >= total_weight_) return max_;
    double prev_index = 0.0, prev_value = min_, weight_sum = 0.0;
    for (const Centroid& c : centroids_[current_]) {
      const double centre = weight_sum + c.weight * 0.5;
      if (centre >= index) return between(prev_index, prev_value, centre, c.mean, index);
      weight_sum += c.weight;
      prev_index = centre;
      prev_value = c.mean;
    }
    return between(prev_index, prev_value, total_weight_, max_, index);
  }

  // The line from (ia, xa) to (ib, xb) at index i, for ia <= i <= ib up to rounding.
  static double between(double ia, double xa, double ib, double xb, double i) {
    if (!(ib > ia)) return xb;
    return Lerp(xa, xb, std::min(std::max((i - ia) / (ib - ia), 0.0), 1.0));
  }

  // The inverse of Quantile's interpolation. Its knots are (0, min), each centroid's
  // mean at the centre of its weight, and (total, max); a centroid of weight 1 holds
  // its mean for half a unit either side, and Quantile holds min up to index 1 and
  // max from index total - 1. The result is the first index reaching x, over total.
  double Rank(double x) const {
    const std::vector<Centroid>& td = centroids_[current_];
    if (x != x || td.empty()) return kNaN;
    if (x <= min_) return 0.0;
    if (x > max_) return 1.0;
    if (!whole_weights_) return proportionalRank(x);
    const double total = total_weight_;
    double prev_index = 0.0, prev_value = min_, prev_hold = 0.0;
    double weight_sum = 0.0;
    double index = total;
    for (size_t ci = 0; ci <= td.size(); ++ci) {
      const bool last = ci == td.size();
      const double w = last ? 0.0 : td[ci].weight;
      weight_sum += w;
      const double knot_index = last ? total : weight_sum - w * 0.5;
      const double knot_value = last ? max_ : td[ci].mean;
      const double hold = w == 1.0 ? 0.5 : 0.0;
      if (knot_value >= x) {
        index = reachIndex(prev_index, prev_value, knot_index, knot_value, x,
                           prev_index + prev_hold, knot_index - hold);
        break;
      }
      prev_index = knot_index;
      prev_value = knot_value;
      prev_hold = hold;
    }
    return std::min(std::max(std::min(index, total - 1), 1.0) / total, 1.0);
  }

  // The inverse of proportionalQuantile, for min < x <= max: the first index at which
  // its line reaches x, over the total.
  double proportionalRank(double x) const {
    const std::vector<Centroid>& td = centroids_[current_];
    double prev_index = 0.0, prev_value = min_, weight_sum = 0.0;
    for (size_t ci = 0; ci <= td.size(); ++ci) {
      const bool last = ci == td.size();
      const double knot_index = last ? total_weight_ : weight_sum + td[ci].weight * 0.5;
      const double knot_value = last ? max_ : td[ci].mean;
      if (knot_value >= x || last) {
        const double index =
            reachIndex(prev_index, prev_value, knot_index, knot_value, x, prev_index, knot_index);
        return std::min(std::max(index / total_weight_, 0.0), 1.0);
      }
      weight_sum += td[ci].weight;
      prev_index = knot_index;
      prev_value = knot_value;
    }
    return 1.0;  // not reached: the last knot ends the loop
  }

  double Mean() const {
    if (total_weight_ == 0.0) return kNaN;
    double sum = 0.0;
    for (const Centroid& c : centroids_[current_]) sum = sum + c.mean * c.weight;
    const double mean = sum / total_weight_;
    if (std::isfinite(mean) && total_weight_ >= 1.0) return mean;
    // The sum overflows where the values need not, and products with subnormal
    // weights lose digits: there each mean counts with its share of the total.
    double shared = 0.0;
    for (const Centroid& c : centroids_[current_]) shared += c.mean * (c.weight / total_weight_);
    return std::min(std::max(shared, min_), max_);
  }

  void Dump() const {
    const std::vector<Centroid>& td = centroids_[current_];
    for (size_t i = 0; i < td.size(); ++i) {
      std::cerr << i << ": mean = " << td[i].mean << ", weight = " << td[i].weight << std::endl;
    }
    std::cerr << "min = " << min_ << ", max = " << max_ << std::endl;
  }

  double total_weight() const { return total_weight_; }
  double min() const { return min_; }
  double max() const { return max_; }
  size_t size() const { return centroids_[current_].size(); }

 private:
  // The reset bounds are the finite extremes, which an infinite value would never
  // replace: the first values absorbed set the bounds outright.
  void absorbBounds(double low, double high) {
    const bool first = total_weight_ == 0.0;
    if (first || min_ > low) min_ = low;
    if (first || high > max_) max_ = high;
  }

  // The pass over the centroid list not current, which it clears and fills. A lean
  // list is given at once the room the pass may fill (its centroids and `arriving`
  // more), so that a small digest's pass allocates once.
  Compressor startPass(size_t arriving = 0) {
    if (lean_) centroids_[1 - current_].reserve(centroids_[current_].size() + arriving);
    return Compressor(scale_, total_weight_, &centroids_[1 - current_]);
  }

  // The same pass for callers that feed it one centroid at a time.
  Compressor Begin(size_t arriving) { return startPass(arriving); }
  static void AddCentroid(Compressor& pass, const Centroid& c) { pass.add(c.mean, c.weight); }
  static void End(Compressor& pass) { pass.finish(); }

  // Every centroid weight whole and their sum the total exactly: sums are exact and
  // the whole-weight queries apply. A function of the state alone, so that a digest
  // loaded from bytes answers as the one that wrote them.
  bool holdsWholeWeights() const {
    double sum = 0.0;
    for (const Centroid& c : centroids_[current_]) {
      if (c.weight != std::floor(c.weight)) return false;
      sum += c.weight;
    }
    return sum == total_weight_;
  }

  // The list the pass wrote becomes current; a lean digest gives the other back and
  // keeps no room beyond its centroids (a copy of a few of them per pass).
  void flip() {
    current_ = 1 - current_;
    if (lean_) {
      std::vector<Centroid>().swap(centroids_[1 - current_]);
      centroids_[current_].shrink_to_fit();
    }
  }

  // Widest members first: no padding between them.
  double scale_;
  double total_weight_ = 0.0;
  double min_ = 0.0;
  double max_ = 0.0;
  std::vector<Centroid> centroids_[2];
  uint32_t delta_;
  uint32_t current_ = 0;
  bool lean_ = false;
  // Whether the queries take the whole-weight path (see holdsWholeWeights).
  bool whole_weights_ = true;
};

// ---- TDigest ----

TDigest::TDigest(uint32_t delta, uint32_t buffer_size)
    : impl_(std::make_unique<TDigestImpl>(delta, false)), delta_(delta), buffer_size_(buffer_size) {
  input_.reserve(buffer_size);
  Reset();
}

TDigest TDigest::lean(uint32_t delta, uint32_t buffer_size) {
  return TDigest(nullptr, delta, buffer_size);
}

const TDigest::TDigestImpl& TDigest::view() const {
  // Read-only and never changed: shared by every thread.
  static const TDigestImpl empty(10, true);
  return impl_ ? *impl_ : empty;
}

TDigest::TDigestImpl& TDigest::impl() const {
  if (!impl_) impl_ = std::make_unique<TDigestImpl>(delta_, true);
  return *impl_;
}

// Only lean digests start without their state: any other makes it at once.
bool TDigest::lean() const { return !impl_ || impl_->lean(); }

TDigest::TDigest(const TDigest& other)
    : input_(other.input_),
      weighted_input_(other.weighted_input_),
      impl_(other.impl_ ? std::make_unique<TDigestImpl>(*other.impl_) : nullptr),
      delta_(other.delta_),
      buffer_size_(other.buffer_size_) {
  // The buffer's capacity is the buffer size: a pass runs when it is full.
  input_.reserve(other.input_.capacity());
  weighted_input_.reserve(other.weighted_input_.capacity());
}

TDigest& TDigest::operator=(const TDigest& other) {
  if (this != &other) *this = TDigest(other);
  return *this;
}

TDigest::TDigest(std::unique_ptr<TDigestImpl> impl, uint32_t delta, uint32_t buffer_size)
    : impl_(std::move(impl)), delta_(delta), buffer_size_(buffer_size) {
  if (!lean()) input_.reserve(buffer_size);
}

TDigest::TDigest(TDigest&& other) noexcept = default;
TDigest& TDigest::operator=(TDigest&& other) noexcept = default;
TDigest::~TDigest() = default;

void TDigest::Add(double x) {
  addValue(x);
}

void TDigest::MergeInput() const {
  mergeWeightedInput();
  if (input_.empty()) return;
  sortValues(input_.data(), input_.size());
  impl().MergeSorted(input_.data(), input_.size());
  input_.clear();
  // A lean digest that never filled its buffer (a key of few values) gives it back;
  // one that did keeps it for the passes to come.
  if (lean() && input_.capacity() < bufferLimit()) {
    decltype(input_)().swap(input_);
  }
}

namespace {
constexpr uint64_t kBitsOfOne = 0x3FF0000000000000;
}  // namespace

void TDigest::mergeWeightedInput() const {
  if (weighted_input_.empty()) return;
  const size_t n = weighted_input_.size();
  const Centroid* pairs = weighted_input_.data();
  // The weights' bits against those of 1.0, in blocks: each block's test vectorises
  // (a comparison of doubles does not), and general weights stop at the first.
  uint64_t differ = 0;
  for (size_t i = 0; differ == 0 && i < n; i += 64) {
    const size_t end = std::min(n, i + 64);
    for (size_t j = i; j < end; ++j) {
      uint64_t u;
      std::memcpy(&u, &pairs[j].weight, sizeof u);
      differ |= u ^ kBitsOfOne;
    }
  }
  if (differ == 0) {
    // Pairs of weight 1 alone take the unweighted sort and pass: a weight of 1 joins a
    // mean with the same bits (see Compressor::addOne), and the stable order of the
    // values is that of the pairs.
    thread_local std::vector<double> values;
    values.resize(n);
    for (size_t i = 0; i < n; ++i) values[i] = pairs[i].mean;
    sortValuesStably(values.data(), n);
    impl().MergeSorted(values.data(), n);
  } else {
    // Stable: pairs of equal value keep their order, so the pass is reproducible. The
    // sorted copy stays with the thread as the sort's keys do.
    thread_local std::vector<Centroid> kept;
    std::vector<Centroid> own;
    std::vector<Centroid>& sorted = n <= kScratchKeptUpTo ? kept : own;
    sorted.resize(n);
    sortPairsStably(pairs, n, sorted.data());
    impl().MergeSortedWeighted(sorted.data(), n);
  }
  weighted_input_.clear();
  if (lean() && weighted_input_.capacity() < bufferLimit()) {
    std::vector<Centroid>().swap(weighted_input_);
  }
}

TDigest::Saved TDigest::save(int64_t values) const {
  Saved saved{input_.size(), nullptr};
  const bool fits = values >= 0 && input_.size() + static_cast<uint64_t>(values) <= bufferLimit();
  if (!fits) saved.whole = std::make_unique<TDigest>(*this);
  return saved;
}

void TDigest::keepSaved(Saved& saved, int64_t values) const {
  if (saved.whole) return;
  const bool fits = values >= 0 && input_.size() + static_cast<uint64_t>(values) <= bufferLimit();
  if (fits) return;
  saved.whole = std::make_unique<TDigest>(*this);
  saved.whole->input_.resize(saved.buffered);
}

void TDigest::restore(const Saved& saved) {
  if (saved.whole) {
    *this = *saved.whole;
  } else {
    // Only values were buffered since: they follow the ones held then.
    input_.resize(saved.buffered);
  }
}

void TDigest::Reset() {
  input_.clear();
  weighted_input_.clear();
  if (impl_) impl_->Reset();
}

bool TDigest::is_empty() const {
  return input_.empty() && weighted_input_.empty() && view().total_weight() == 0.0;
}

double TDigest::Quantile(double q) const {
  MergeInput();
  return view().Quantile(q);
}

double TDigest::Mean() const {
  MergeInput();
  return view().Mean();
}

double TDigest::totalWeight() const {
  double buffered = static_cast<double>(input_.size());
  for (const Centroid& c : weighted_input_) buffered += c.weight;
  return view().total_weight() + buffered;
}

double TDigest::count() const {
  return totalWeight();
}

double TDigest::min() const {
  if (is_empty()) return kNaN;
  double low = view().total_weight() != 0.0 ? view().min() : kInfinity;
  for (double x : input_) low = std::min(low, x);
  for (const Centroid& c : weighted_input_) low = std::min(low, c.mean);
  return low;
}

double TDigest::max() const {
  if (is_empty()) return kNaN;
  double high = view().total_weight() != 0.0 ? view().max() : -kInfinity;
  for (double x : input_) high = std::max(high, x);
  for (const Centroid& c : weighted_input_) high = std::max(high, c.mean);
  return high;
}

double TDigest::Rank(double x) const {
  MergeInput();
  return view().Rank(x);
}

std::string TDigest::repr() const {
  return "TDigest(delta=" + std::to_string(parameters().delta) + ", buffer_size=" +
         std::to_string(buffer_size_) + ", count=" + formatWeight(totalWeight()) +
         ", centroids=" + std::to_string(view().size()) + ")";
}

void TDigest::Dump() const {
  MergeInput();
  view().Dump();
}

void TDigest::Merge(const std::vector<const TDigest*>& others) {
  for (const TDigest* d : others) {
    require(d != nullptr, "others[i] != nullptr", "merge takes TDigest objects, not None");
  }
  double total = totalWeight();
  for (const TDigest* d : others) total += d->totalWeight();
  requireBelowWeightLimit(total, "the merge");
  MergeInput();
  // Made before the list, so that a self-merge finds this digest's own state in it.
  TDigestImpl& mine = impl();
  std::vector<const TDigestImpl*> impls;
  impls.reserve(others.size());
  for (const TDigest* d : others) {
    stopPoint();
    d->MergeInput();
    impls.push_back(&d->view());
  }
  mine.Merge(impls);
}

void TDigest::Merge(const TDigest& other) { Merge(std::vector<const TDigest*>{&other}); }

DigestParameters TDigest::parameters() const {
  // A buffer reserved for no values holds one after the first add: both behave alike.
  return DigestParameters{std::max<uint32_t>(delta_, 10), std::max<uint32_t>(buffer_size_, 1)};
}

DigestState TDigest::state() const {
  MergeInput();
  return view().exportState();
}

TDigest TDigest::fromState(DigestParameters parameters, const DigestState& state, bool lean) {
  return TDigest(std::make_unique<TDigestImpl>(parameters.delta, state, lean), parameters.delta,
                 parameters.buffer_size);
}

DigestBlob TDigest::blob() const {
  return DigestBlob{DigestKind::Digest, parameters(), {state()}};
}

TDigest TDigest::fromSortedCentroids(DigestParameters parameters, const Centroid* sorted, size_t n,
                                     double total, double min, double max) {
  auto impl = std::make_unique<TDigestImpl>(parameters.delta, false);
  impl->PassSorted(sorted, n, total, min, max);
  return TDigest(std::move(impl), parameters.delta, parameters.buffer_size);
}

TDigest TDigest::fromBytes(const unsigned char* data, size_t size, bool lean) {
  const DigestBlob decoded = digest_bytes::decode(DigestKind::Digest, data, size);
  return fromState(decoded.parameters, decoded.digests[0], lean);
}

void TDigest::addColumn(const ColumnChunks& column) {
  for (const Chunk& chunk : column.chunks) addChunk(column.kind, chunk);
}

void TDigest::addChunk(ElementKind kind, const Chunk& chunk) {
  int64_t next = 0;
  while (next < chunk.length) {
    const size_t held = input_.size(), room = bufferLimit() - held;
    if (room == 0) {
      // As addValue: a full buffer is merged only when a value arrives for it.
      double x;
      if (copyNumbers(kind, chunk, next++, 1, &x) == 0) continue;
      // The next fill is asked for now, into the second-level cache, to load while
      // the pass runs: the processor's own prefetching stops at page ends.
      const int64_t ahead = std::min(static_cast<int64_t>(bufferLimit()), chunk.length - next);
      const char* from = chunk.base + next * chunk.stride;
      const int64_t bytes = std::min<int64_t>(ahead * chunk.stride, 1 << 16);
      for (int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(from + b, 0, 2);
      stopPoint();  // between passes
      addValue(x);
      continue;
    }
    const int64_t n = std::min(static_cast<int64_t>(room), chunk.length - next);
    // A lean buffer grows (by doubling, up to the limit) only as values come.
    if (input_.capacity() < held + static_cast<size_t>(n)) {
      input_.reserve(std::min(bufferLimit(), std::max(held + static_cast<size_t>(n), 2 * input_.capacity())));
    }
    input_.resize(held + static_cast<size_t>(n));
    const int64_t kept = copyNumbers(kind, chunk, next, n, input_.data() + held);
    input_.resize(held + static_cast<size_t>(kept));
    next += n;
  }
}

void TDigest::add_arrow(Address array_address, Address schema_address) {
  const std::unique_ptr<BufferView> view = numericBufferFromArrow(array_address, schema_address);
  const ColumnChunks column = chunksOf(*view);
  const auto start = std::chrono::system_clock::now();
  addColumn(column);
  const auto end = std::chrono::system_clock::now();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  std::cout << "add_arrow took " << static_cast<double>(nanos) / 1e9 << " s" << std::endl;
  std::cout << view->length() << " values" << std::endl;
}

namespace {

// Two columns of equal length read side by side in runs, as doubles with NaN for
// nulls, whatever the chunk boundaries of either.
class PairedRuns {
 public:
  static constexpr int64_t kRun = 1024;

  PairedRuns(const ColumnChunks& a, const ColumnChunks& b) : a_(a), b_(b) {}

  // Reads the next run of at most kRun pairs; returns its length, 0 at the end. a()
  // and b() then hold it (in the columns themselves where they are plain doubles).
  int64_t next() {
    const int64_t n = std::min(std::min(a_.left(), b_.left()), kRun);
    a_at_ = a_.view(n, a_run_);
    b_at_ = b_.view(n, b_run_);
    return n;
  }
  const double* a() const { return a_at_; }
  const double* b() const { return b_at_; }

 private:
  DoubleCursor a_, b_;
  double a_run_[kRun], b_run_[kRun];
  const double* a_at_ = nullptr;
  const double* b_at_ = nullptr;
};

}  // namespace

namespace {

void requireEqualLengths(const ColumnChunks& values, const ColumnChunks& weights) {
  const int64_t n = values.rows(), m = weights.rows();
  if (n != m) {
    throw std::invalid_argument("values and weights differ in length: " + std::to_string(n) +
                                " values, " + std::to_string(m) + " weights");
  }
}

// Adds to `added` the weights of the k pairs from `position` that would be added;
// invalid_argument for a negative or infinite weight.
void checkWeights(const double* v, const double* w, int64_t k, int64_t position, double& added) {
  for (int64_t j = 0; j < k; ++j) {
    if (w[j] != w[j]) continue;  // null or NaN: the pair is skipped
    if (!(w[j] >= 0.0) || std::isinf(w[j])) {
      throw std::invalid_argument("weights must be finite and non-negative: weight " +
                                  formatWeight(w[j]) + " at position " +
                                  std::to_string(position + j));
    }
    if (v[j] == v[j]) added += w[j];
  }
}

// checkWeights for a long column, whose total is checked against kWeightLimit only:
// the sum runs in four independent parts, and `bad` tells whether a weight would be
// refused (checkWeights then finds which).
inline void sumWeights(const double* v, const double* w, int64_t k, double (&parts)[4], bool& bad) {
  int64_t j = 0;
#ifdef __SSE2__
  // SSE2 is every x86-64's: two registers hold the four parts, in the same order.
  // The compiler vectorises none of this, and keeps the parts in memory.
  __m128d low = _mm_loadu_pd(parts), high = _mm_loadu_pd(parts + 2), refused = _mm_setzero_pd();
  const __m128d zero = _mm_setzero_pd(), infinity = _mm_set1_pd(INFINITY);
  for (; j + 4 <= k; j += 4) {
    const __m128d w0 = _mm_loadu_pd(w + j), w1 = _mm_loadu_pd(w + j + 2);
    const __m128d v0 = _mm_loadu_pd(v + j), v1 = _mm_loadu_pd(v + j + 2);
    refused = _mm_or_pd(refused, _mm_or_pd(_mm_cmplt_pd(w0, zero), _mm_cmpeq_pd(w0, infinity)));
    refused = _mm_or_pd(refused, _mm_or_pd(_mm_cmplt_pd(w1, zero), _mm_cmpeq_pd(w1, infinity)));
    const __m128d counted0 = _mm_and_pd(_mm_cmpord_pd(v0, v0), _mm_cmpord_pd(w0, w0));
    const __m128d counted1 = _mm_and_pd(_mm_cmpord_pd(v1, v1), _mm_cmpord_pd(w1, w1));
    low = _mm_add_pd(low, _mm_and_pd(counted0, w0));
    high = _mm_add_pd(high, _mm_and_pd(counted1, w1));
  }
  _mm_storeu_pd(parts, low);
  _mm_storeu_pd(parts + 2, high);
  bad |= _mm_movemask_pd(refused) != 0;
#endif
  for (; j + 4 <= k; j += 4) {
    for (int i = 0; i < 4; ++i) {
      const double x = w[j + i];
      bad |= x < 0.0 || x == INFINITY;
      parts[i] += v[j + i] == v[j + i] && x == x ? x : 0.0;
    }
  }
  for (; j < k; ++j) {
    bad |= w[j] < 0.0 || w[j] == INFINITY;
    parts[0] += v[j] == v[j] && w[j] == w[j] ? w[j] : 0.0;
  }
}

// Whether any of the n pairs is skipped: NaN on either side, or no weight.
inline bool anySkipped(const double* v, const double* w, size_t n) {
  size_t i = 0;
  bool skips = false;
#ifdef __SSE2__
  __m128d any = _mm_setzero_pd();
  const __m128d zero = _mm_setzero_pd();
  for (; i + 2 <= n; i += 2) {
    const __m128d x = _mm_loadu_pd(v + i), y = _mm_loadu_pd(w + i);
    any = _mm_or_pd(any, _mm_or_pd(_mm_cmpunord_pd(x, x), _mm_cmpngt_pd(y, zero)));
  }
  skips = _mm_movemask_pd(any) != 0;
#endif
  for (; i < n; ++i) skips |= !(v[i] == v[i]) | !(w[i] > 0.0);
  return skips;
}

// The pairs (v[i], w[i]) as a random-access iterator: a vector appends them
// without first zeroing their room, as resize would.
struct PairIterator {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Centroid;
  using difference_type = std::ptrdiff_t;
  using pointer = const Centroid*;
  using reference = Centroid;

  const double* v;
  const double* w;
  Centroid operator*() const { return Centroid{*v, *w}; }
  Centroid operator[](difference_type i) const { return Centroid{v[i], w[i]}; }
  PairIterator& operator++() { ++v, ++w; return *this; }
  PairIterator operator++(int) { PairIterator was = *this; ++*this; return was; }
  PairIterator& operator--() { --v, --w; return *this; }
  PairIterator operator--(int) { PairIterator was = *this; --*this; return was; }
  PairIterator& operator+=(difference_type d) { v += d, w += d; return *this; }
  PairIterator& operator-=(difference_type d) { v -= d, w -= d; return *this; }
  PairIterator operator+(difference_type d) const { return PairIterator{v + d, w + d}; }
  PairIterator operator-(difference_type d) const { return PairIterator{v - d, w - d}; }
  difference_type operator-(const PairIterator& o) const { return v - o.v; }
  bool operator==(const PairIterator& o) const { return v == o.v; }
  bool operator!=(const PairIterator& o) const { return v != o.v; }
  bool operator<(const PairIterator& o) const { return v < o.v; }
  bool operator>(const PairIterator& o) const { return v > o.v; }
  bool operator<=(const PairIterator& o) const { return v <= o.v; }
  bool operator>=(const PairIterator& o) const { return v >= o.v; }
};

// From this many pairs a weighted update reads its columns once, checking as it
// adds, and a refusal restores a copy of the digest taken before: a second read
// of columns this long would come from main memory again.
constexpr int64_t kReadOnceFrom = int64_t{1} << 16;

}  // namespace

double TDigest::weightSum(const ColumnChunks& values, const ColumnChunks& weights) {
  requireEqualLengths(values, weights);
  double added = 0.0;
  int64_t position = 0;
  PairedRuns check(values, weights);
  while (const int64_t k = check.next()) {
    stopPoint();
    checkWeights(check.a(), check.b(), k, position, added);
    position += k;
  }
  return added;
}

void requireBelowWeightLimit(double total, const std::string& what) {
  if (total < kWeightLimit) return;
  throw std::invalid_argument(
      "the total weight would overflow: " + what + " would bring it to " + formatWeight(total) +
      ", and a digest's total stays below 2^53 (9007199254740992); scale the weights down "
      "(quantiles and ranks depend only on their proportions)");
}

void TDigest::requireRoomFor(double weight) const {
  requireBelowWeightLimit(totalWeight() + weight, "the weights");
}

void TDigest::addWeighted(const ColumnChunks& values, const ColumnChunks& weights) {
  if (values.rows() < kReadOnceFrom) {
    // Every weight and the new total are checked before anything is added.
    requireRoomFor(weightSum(values, weights));
    PairedRuns add(values, weights);
    while (const int64_t k = add.next()) addPairs(add.a(), add.b(), static_cast<size_t>(k));
    return;
  }
  requireEqualLengths(values, weights);
  TDigest before(*this);
  try {
    double parts[4] = {0.0, 0.0, 0.0, 0.0};
    int64_t position = 0;
    PairedRuns add(values, weights);
    while (const int64_t k = add.next()) {
      const double* v = add.a();
      const double* w = add.b();
      bool bad = false;
      sumWeights(v, w, k, parts, bad);
      if (bad) {
        double unused = 0.0;
        checkWeights(v, w, k, position, unused);
      }
      addPairs(v, w, static_cast<size_t>(k));
      position += k;
    }
    // Any order of the sum is within a relative 2^-9 of the ordered one for fewer
    // than 2^43 pairs: only near the limit is the ordered sum needed.
    const double total = before.totalWeight() + ((parts[0] + parts[1]) + (parts[2] + parts[3]));
    if (!(total < kWeightLimit * (1 - 0x1p-8))) before.requireRoomFor(weightSum(values, weights));
  } catch (...) {
    *this = std::move(before);
    throw;
  }
}

void TDigest::addPairs(const double* v, const double* w, size_t n) {
  const size_t capacity = bufferLimit();
  // A lean digest's buffer grows as pairs come; any other holds its whole room at once.
  if (weighted_input_.capacity() < capacity && !lean()) weighted_input_.reserve(capacity);
  size_t j = 0;
  while (j < n) {
    if (weighted_input_.size() >= capacity) {
      // As addValue: a full buffer is merged only when a pair arrives for it.
      if (v[j] != v[j] || !(w[j] > 0.0)) {
        ++j;
        continue;
      }
      stopPoint();  // between passes
      MergeInput();
    }
    // Up to the room left, every pair is written and the kept ones advance the end.
    const size_t held = weighted_input_.size();
    const size_t take = std::min(capacity - held, n - j);
    const double* tv = v + j;
    const double* tw = w + j;
    j += take;
    // Runs that skip no pair are appended as they are, which vectorises.
    if (!anySkipped(tv, tw, take)) {
      weighted_input_.insert(weighted_input_.end(), PairIterator{tv, tw},
                             PairIterator{tv + take, tw + take});
      continue;
    }
    weighted_input_.resize(held + take);
    Centroid* to = weighted_input_.data() + held;
    size_t kept = 0;
    for (size_t i = 0; i < take; ++i) {
      to[kept] = Centroid{tv[i], tw[i]};
      kept += tv[i] == tv[i] && tw[i] > 0.0;
    }
    weighted_input_.resize(held + kept);
  }
}

void TDigest::Quantiles(const double* qs, size_t n, double* out) const {
  MergeInput();
  for (size_t i = 0; i < n; ++i) out[i] = view().Quantile(qs[i]);
}

void TDigest::Ranks(const double* xs, size_t n, double* out) const {
  MergeInput();
  for (size_t i = 0; i < n; ++i) out[i] = view().Rank(xs[i]);
}

// ---- NTDigest ----

namespace {

// Refuse, before building anything, an array that could never fit in memory;
// `prefix` begins the message (a refusal of bytes says so).
void requireFitsInMemory(uint64_t num_digests, uint32_t delta, uint32_t buffer_size,
                         const std::string& prefix = "") {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return;
  const long double per_digest = sizeof(TDigest) + 128.0L +
                                 2.0L * std::max<uint32_t>(delta, 10) * sizeof(Centroid) +
                                 static_cast<long double>(buffer_size) * sizeof(double);
  if (per_digest * num_digests > static_cast<long double>(pages) * page_size) {
    throw std::length_error(prefix + "NTDigest of " + std::to_string(num_digests) +
                            " digests would need more memory than this machine has");
  }
}

}  // namespace

NTDigest::NTDigest(uint32_t num_digests, uint32_t delta, uint32_t buffer_size)
    : delta_(delta), buffer_size_(buffer_size) {
  requireFitsInMemory(num_digests, delta, buffer_size);
  tdigests_.reserve(num_digests);
  for (uint32_t i = 0; i < num_digests; ++i) tdigests_.emplace_back(delta, buffer_size);
}

void NTDigest::Merge(const std::vector<const NTDigest*>& others) {
  for (const NTDigest* other : others) {
    require(other != nullptr, "others[i] != nullptr", "merge takes NTDigest objects, not None");
  }
  for (const NTDigest* other : others) {
    if (other->tdigests_.size() != tdigests_.size()) {
      throw std::invalid_argument("cannot merge an NTDigest of " +
                                  std::to_string(other->tdigests_.size()) +
                                  " digests into one of " + std::to_string(tdigests_.size()));
    }
  }
  // Every digest's total is checked before any digest merges.
  for (size_t i = 0; i < tdigests_.size(); ++i) {
    double total = tdigests_[i].count();
    for (const NTDigest* other : others) total += other->tdigests_[i].count();
    requireBelowWeightLimit(total, "the merge of digest " + std::to_string(i));
  }
  std::vector<const TDigest*> column(others.size());
  for (size_t i = 0; i < tdigests_.size(); ++i) {
    for (size_t j = 0; j < others.size(); ++j) column[j] = &others[j]->tdigests_[i];
    stopPoint();
    tdigests_[i].Merge(column);
  }
}

void NTDigest::Merge(const NTDigest& other) { Merge(std::vector<const NTDigest*>{&other}); }

DigestBlob NTDigest::blob() const {
  // Every digest of an array shares the parameters it was built with; an array of
  // no digests writes the smallest ones, on which nothing depends.
  DigestBlob blob{DigestKind::DigestArray,
                  tdigests_.empty() ? DigestParameters{digest_bytes::kMinDelta, 1}
                                    : tdigests_[0].parameters(),
                  {}};
  blob.digests.reserve(tdigests_.size());
  for (const TDigest& d : tdigests_) blob.digests.push_back(d.state());
  return blob;
}

NTDigest NTDigest::fromBytes(const unsigned char* data, size_t size) {
  const DigestBlob decoded = digest_bytes::decode(DigestKind::DigestArray, data, size);
  const DigestParameters p = decoded.parameters;
  requireFitsInMemory(decoded.digests.size(), p.delta, p.buffer_size, "digest bytes: an ");
  NTDigest array(0, p.delta, p.buffer_size);
  array.tdigests_.reserve(decoded.digests.size());
  for (const DigestState& state : decoded.digests) {
    array.tdigests_.push_back(TDigest::fromState(p, state));
  }
  return array;
}

const TDigest& NTDigest::digestAt(uint32_t index) const {
  if (index >= tdigests_.size()) {
    throw std::out_of_range("digest index " + std::to_string(index) + " out of range for " +
                            std::to_string(tdigests_.size()) + " digests");
  }
  return tdigests_[index];
}

TDigest& NTDigest::digestAt(uint32_t index) {
  return const_cast<TDigest&>(static_cast<const NTDigest*>(this)->digestAt(index));
}

void NTDigest::add_arrow(uint32_t index, Address array_address, Address schema_address) {
  digestAt(index).addColumn(chunksOf(*numericBufferFromArrow(array_address, schema_address)));
}

double NTDigest::Quantile(uint32_t index, double q) const { return digestAt(index).Quantile(q); }

std::string NTDigest::repr() const {
  return "NTDigest(num_digests=" + std::to_string(tdigests_.size()) + ", delta=" +
         std::to_string(std::max<uint32_t>(delta_, digest_bytes::kMinDelta)) + ", buffer_size=" + std::to_string(buffer_size_) + ")";
}

void NTDigest::batch_add_arrow(std::vector<Address> arrowArrayPtrs,
                               std::vector<Address> arrowSchemaPtrs) {
  require(arrowArrayPtrs.size() == arrowSchemaPtrs.size(),
          "arrowArrayPtrs.size() == arrowSchemaPtrs.size()",
          "arrowArrayPtrs and arrowSchemaPtrs must be the same size");
  require(arrowArrayPtrs.size() == tdigests_.size(), "arrowArrayPtrs.size() == tdigests_.size()",
          "arrowArrayPtrs and tdigests_ must be the same size");
  std::vector<ColumnChunks> columns;
  columns.reserve(arrowArrayPtrs.size());
  for (size_t i = 0; i < arrowArrayPtrs.size(); ++i) {
    // The view only selects the reader; its chunk points into the Arrow buffer.
    columns.push_back(chunksOf(*numericBufferFromArrow(arrowArrayPtrs[i], arrowSchemaPtrs[i])));
  }
  addColumns(columns);
}

namespace {

// Runs each(i) for every digest index below n, in tasks of many digests: saving one
// takes a fraction of a microsecond.
template <typename Each>
void forEachDigest(size_t n, Each&& each) {
  constexpr size_t kDigestsPerTask = 256;
  inParallel((n + kDigestsPerTask - 1) / kDigestsPerTask, teamSize(), [&](size_t task) {
    for (size_t i = task * kDigestsPerTask; i < std::min(n, (task + 1) * kDigestsPerTask); ++i) each(i);
  });
}

}  // namespace

std::vector<TDigest::Saved> NTDigest::save(const std::vector<ColumnChunks>& columns) const {
  std::vector<TDigest::Saved> saved(tdigests_.size());
  forEachDigest(saved.size(), [&](size_t i) {
    saved[i] = tdigests_[i].save(i < columns.size() ? columns[i].rows() : -1);
  });
  return saved;
}

void NTDigest::restore(const std::vector<TDigest::Saved>& saved) {
  forEachDigest(saved.size(), [&](size_t i) { tdigests_[i].restore(saved[i]); });
}

void NTDigest::checkColumns(const std::vector<ColumnChunks>& columns) const {
  if (columns.size() != tdigests_.size()) {
    throw std::invalid_argument("got " + std::to_string(columns.size()) + " columns for " +
                                std::to_string(tdigests_.size()) + " digests");
  }
  for (size_t i = 0; i < columns.size(); ++i) requireNumeric(columns[i], columnLabel(i, columns[i]));
}

void NTDigest::addColumns(const std::vector<ColumnChunks>& columns) {
  inParallel(columns.size(), teamSize(), [&](size_t i) {
    stopPoint();
    tdigests_[i].addColumn(columns[i]);
  });
}

}  // namespace trel
