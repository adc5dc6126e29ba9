#include "tdigest.h"

#include "parallel.h"

#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

namespace trel {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

// Marks an object busy for the lock-free part of a call; set and cleared with the
// interpreter lock held, so a plain flag suffices.
class BusyScope {
 public:
  explicit BusyScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~BusyScope() { flag_ = false; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  bool& flag_;
};

// Order-preserving map of a non-NaN double to an unsigned key: positives get the
// sign bit set, negatives are inverted, so unsigned order is the order under <
// (except that -0.0 comes before 0.0, which < leaves free).
inline uint64_t sortKey(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return (u >> 63) ? ~u : (u | (uint64_t{1} << 63));
}

inline double fromSortKey(uint64_t k) {
  const uint64_t u = (k >> 63) ? (k & ~(uint64_t{1} << 63)) : ~k;
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// Sorts NaN-free doubles ascending: a least-significant-digit radix sort on byte
// digits, skipping the digits that all keys share. It has no data-dependent
// branches, which a comparison sort of random values mispredicts half the time.
void sortValues(std::vector<double>& values) {
  const size_t n = values.size();
  if (n < 64) {
    std::sort(values.begin(), values.end());
    return;
  }
  // One scratch per thread, not per digest: an NTDigest of many digests would
  // otherwise keep twice its buffers again in keys.
  thread_local std::vector<uint64_t> scratch;
  scratch.resize(2 * n);
  uint64_t* from = scratch.data();
  uint64_t* to = from + n;
  uint32_t counts[8][256] = {};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = sortKey(values[i]);
    from[i] = k;
    ++counts[0][k & 0xFF];
    ++counts[1][(k >> 8) & 0xFF];
    ++counts[2][(k >> 16) & 0xFF];
    ++counts[3][(k >> 24) & 0xFF];
    ++counts[4][(k >> 32) & 0xFF];
    ++counts[5][(k >> 40) & 0xFF];
    ++counts[6][(k >> 48) & 0xFF];
    ++counts[7][k >> 56];
  }
  for (int d = 0; d < 8; ++d) {
    const int shift = 8 * d;
    uint32_t* count = counts[d];
    if (count[(from[0] >> shift) & 0xFF] == n) continue;  // every key has this digit
    uint32_t offset = 0;
    for (int v = 0; v < 256; ++v) {
      const uint32_t c = count[v];
      count[v] = offset;
      offset += c;
    }
    for (size_t i = 0; i < n; ++i) to[count[(from[i] >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  for (size_t i = 0; i < n; ++i) values[i] = fromSortKey(from[i]);
}

}  // namespace

// Aligned like TDigest: the merge state is written on every step of a pass.
class alignas(64) TDigest::TDigestImpl {
 public:
  explicit TDigestImpl(uint32_t delta) : delta_(std::max<uint32_t>(delta, 10)) {
    merge_.scale_ = delta_ / kTwoPi;
    centroids_[0].reserve(delta_);
    centroids_[1].reserve(delta_);
    Reset();
  }

  void Reset() {
    centroids_[0].clear();
    centroids_[1].clear();
    current_ = 0;
    total_weight_ = 0.0;
    min_ = std::numeric_limits<double>::max();
    max_ = std::numeric_limits<double>::lowest();
    End();
  }

  // One compression pass over `n` values already sorted ascending.
  void MergeSorted(const double* sorted, size_t n) {
    absorbBounds(sorted[0], sorted[n - 1]);
    total_weight_ += static_cast<double>(n);
    Begin();
    const std::vector<Centroid>& current = centroids_[current_];
    size_t vi = 0, ci = 0;
    while (vi < n && ci < current.size()) {
      if (sorted[vi] > current[ci].mean) {
        AddCentroid(current[ci++]);
      } else {
        AddCentroid(Centroid{sorted[vi++], 1.0});
      }
    }
    for (; ci < current.size(); ++ci) AddCentroid(current[ci]);
    for (; vi < n; ++vi) AddCentroid(Centroid{sorted[vi], 1.0});
    End();
    current_ = 1 - current_;
  }

  void Merge(const std::vector<const TDigestImpl*>& impls) {
    struct Cursor {
      const Centroid* pos;
      const Centroid* end;
    };
    // Top of the heap holds the smallest current mean.
    const auto ranksBelow = [](const Cursor& a, const Cursor& b) { return a.pos->mean > b.pos->mean; };
    std::vector<Cursor> queue;
    queue.reserve(impls.size() + 1);
    const auto push = [&](const std::vector<Centroid>& list) {
      queue.push_back(Cursor{list.data(), list.data() + list.size()});
      std::push_heap(queue.begin(), queue.end(), ranksBelow);
    };
    if (!centroids_[current_].empty()) push(centroids_[current_]);
    // This digest may stand in the list, after others have raised its total: it
    // adds what it held when the merge began, so the total stays the sum of weights.
    const double own_total = total_weight_, own_min = min_, own_max = max_;
    for (const TDigestImpl* d : impls) {
      const std::vector<Centroid>& list = d->centroids_[d->current_];
      if (list.empty()) continue;
      push(list);
      const bool self = d == this;
      absorbBounds(self ? own_min : d->min_, self ? own_max : d->max_);
      total_weight_ += self ? own_total : d->total_weight_;
    }
    Begin();
    while (queue.size() >= 2) {
      Cursor top = queue.front();
      AddCentroid(*top.pos);
      std::pop_heap(queue.begin(), queue.end(), ranksBelow);
      queue.pop_back();
      if (++top.pos != top.end) {
        queue.push_back(top);
        std::push_heap(queue.begin(), queue.end(), ranksBelow);
      }
    }
    if (queue.size() == 1) {
      for (const Centroid* c = queue.front().pos; c != queue.front().end; ++c) AddCentroid(*c);
    }
    End();
    current_ = 1 - current_;
  }

  double Quantile(double q) const {
    if (!(q >= 0.0 && q <= 1.0)) return kNaN;  // also NaN
    const std::vector<Centroid>& td = centroids_[current_];
    if (td.empty()) return kNaN;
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
        require(weight_sum == total_weight_, "weight_sum == total_weight_", "tdigest fail");
        require(c->weight > 2, "c->weight > 2", "tdigest fail");
        return Lerp(c->mean, max_, diff / half);
      }
      const Centroid& n = td[ci + 1];
      const double dw = half + n.weight * 0.5;
      return Lerp(c->mean, n.mean, diff / dw);
    }
    if (ci == 0) {
      require(c->weight > 2, "c->weight > 2", "tdigest fail");
      return Lerp(min_, c->mean, index / half);
    }
    const Centroid& p = td[ci - 1];
    const double dw = half + p.weight * 0.5;
    return Lerp(p.mean, c->mean, (diff + dw) / dw);
  }

  double Mean() const {
    double sum = 0.0;
    for (const Centroid& c : centroids_[current_]) sum = sum + c.mean * c.weight;
    return total_weight_ == 0.0 ? kNaN : sum / total_weight_;
  }

  void Dump() const {
    const std::vector<Centroid>& td = centroids_[current_];
    for (size_t i = 0; i < td.size(); ++i) {
      std::cerr << i << ": mean = " << td[i].mean << ", weight = " << td[i].weight << std::endl;
    }
    std::cerr << "min = " << min_ << ", max = " << max_ << std::endl;
  }

  double total_weight() const { return total_weight_; }

 private:
  struct MergeState {
    double scale_;
    double total_;
    double weight_so_far_;
    double weight_limit_;
    std::vector<Centroid>* target_;
  };

  // The reset bounds are the finite extremes, which an infinite value would never
  // replace: the first values absorbed set the bounds outright.
  void absorbBounds(double low, double high) {
    const bool first = total_weight_ == 0.0;
    if (first || min_ > low) min_ = low;
    if (first || high > max_) max_ = high;
  }

  void Begin() {
    merge_.target_ = &centroids_[1 - current_];
    merge_.target_->clear();
    merge_.total_ = total_weight_;
    merge_.weight_so_far_ = 0.0;
    merge_.weight_limit_ = -1.0;
  }

  void AddCentroid(const Centroid& c) {
    MergeState& m = merge_;
    const double w = m.weight_so_far_ + c.weight;
    if (m.weight_limit_ >= w) {
      Centroid& last = m.target_->back();
      last.weight = last.weight + c.weight;
      double mean = last.mean + ((c.mean - last.mean) * c.weight) / last.weight;
      if (std::isinf(mean) && std::isfinite(last.mean) && std::isfinite(c.mean)) {
        // The weighted difference of two finite means overflowed: form the same
        // mean from the two shares instead.
        const double share = c.weight / last.weight;
        mean = last.mean * (1 - share) + c.mean * share;
      }
      // Joining equal infinities, or a finite value into -inf, forms inf - inf:
      // the centroid keeps its infinite mean rather than turning NaN.
      if (!std::isnan(mean) || std::isnan(last.mean)) last.mean = mean;
    } else {
      const double q = m.weight_so_far_ / m.total_;
      const double k = m.scale_ * std::asin(2 * q - 1);
      const double cand = ((std::sin((k + 1) / m.scale_) + 1) * 0.5) * m.total_;
      m.weight_limit_ = (m.weight_limit_ >= cand) ? m.total_ : cand;
      m.target_->push_back(c);
    }
    m.weight_so_far_ = w;
  }

  void End() {
    merge_.total_ = 0.0;
    merge_.weight_so_far_ = 0.0;
    merge_.weight_limit_ = -1.0;
    merge_.target_ = nullptr;
  }

  uint32_t delta_;
  MergeState merge_{};
  double total_weight_ = 0.0;
  double min_ = 0.0;
  double max_ = 0.0;
  std::vector<Centroid> centroids_[2];
  uint32_t current_ = 0;
};

// ---- TDigest ----

TDigest::TDigest(uint32_t delta, uint32_t buffer_size)
    : impl_(std::make_unique<TDigestImpl>(delta)) {
  input_.reserve(buffer_size);
  Reset();
}

TDigest::TDigest(const TDigest& other)
    : input_(other.input_), impl_(std::make_unique<TDigestImpl>(*other.impl_)) {
  // The buffer's capacity is the buffer size: a pass runs when it is full.
  input_.reserve(other.input_.capacity());
}

TDigest& TDigest::operator=(const TDigest& other) {
  if (this != &other) *this = TDigest(other);
  return *this;
}

TDigest::TDigest(TDigest&& other) noexcept = default;
TDigest& TDigest::operator=(TDigest&& other) noexcept = default;
TDigest::~TDigest() = default;

void TDigest::requireIdle() const {
  if (busy_) throw std::runtime_error("this TDigest is being updated by another thread");
}

void TDigest::Add(double x) {
  requireIdle();
  addValue(x);
}

void TDigest::MergeInput() const {
  if (input_.empty()) return;
  sortValues(input_);
  impl_->MergeSorted(input_.data(), input_.size());
  input_.clear();
}

void TDigest::Reset() {
  input_.clear();
  impl_->Reset();
}

bool TDigest::is_empty() const { return input_.empty() && impl_->total_weight() == 0.0; }

double TDigest::Quantile(double q) const {
  requireIdle();
  MergeInput();
  return impl_->Quantile(q);
}

double TDigest::Mean() const {
  MergeInput();
  return impl_->Mean();
}

void TDigest::Dump() const {
  MergeInput();
  impl_->Dump();
}

void TDigest::Merge(const std::vector<const TDigest*>& others) {
  requireIdle();
  for (const TDigest* d : others) {
    require(d != nullptr, "others[i] != nullptr", "merge takes TDigest objects, not None");
    d->requireIdle();
  }
  MergeInput();
  std::vector<const TDigestImpl*> impls;
  impls.reserve(others.size());
  for (const TDigest* d : others) {
    d->MergeInput();
    impls.push_back(d->impl_.get());
  }
  impl_->Merge(impls);
}

void TDigest::Merge(const TDigest& other) { Merge(std::vector<const TDigest*>{&other}); }

void TDigest::addColumn(const ColumnChunks& column) {
  for (const Chunk& chunk : column.chunks) {
    forEachDouble(column.kind, chunk, [this](double x) { addValue(x); });
  }
}

void TDigest::add_arrow(Address array_address, Address schema_address) {
  requireIdle();
  const std::unique_ptr<BufferView> view = numericBufferFromArrow(array_address, schema_address);
  const ColumnChunks column = chunksOf(*view);
  const auto start = std::chrono::system_clock::now();
  addColumn(column);
  const auto end = std::chrono::system_clock::now();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  std::cout << "add_arrow took " << static_cast<double>(nanos) / 1e9 << " s" << std::endl;
  std::cout << view->length() << " values" << std::endl;
}

void TDigest::update(pybind11::handle data) {
  requireIdle();
  const ImportedColumns imported = ImportedColumns::fromPython(data.ptr());
  if (imported.is_table) {
    throw pybind11::type_error("a table holds columns: feed it to NTDigest.update");
  }
  requireNumeric(imported.columns[0]);
  BusyScope busy(busy_);
  pybind11::gil_scoped_release unlocked;
  addColumn(imported.columns[0]);
}

pybind11::array_t<double> TDigest::quantiles(
    pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast> qs) const {
  requireIdle();
  pybind11::array_t<double> out(std::vector<pybind11::ssize_t>(qs.shape(), qs.shape() + qs.ndim()));
  const double* in = qs.data();
  double* result = out.mutable_data();
  const pybind11::ssize_t n = qs.size();
  BusyScope busy(busy_);
  pybind11::gil_scoped_release unlocked;
  MergeInput();
  for (pybind11::ssize_t i = 0; i < n; ++i) result[i] = impl_->Quantile(in[i]);
  return out;
}

// ---- NTDigest ----

namespace {

// Refuse, before building anything, an array that could never fit in memory.
void requireFitsInMemory(uint64_t num_digests, uint32_t delta, uint32_t buffer_size) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return;
  const long double per_digest = sizeof(TDigest) + 128.0L +
                                 2.0L * std::max<uint32_t>(delta, 10) * sizeof(Centroid) +
                                 static_cast<long double>(buffer_size) * sizeof(double);
  if (per_digest * num_digests > static_cast<long double>(pages) * page_size) {
    throw std::length_error("NTDigest of " + std::to_string(num_digests) +
                            " digests would need more memory than this machine has");
  }
}

}  // namespace

NTDigest::NTDigest(uint32_t num_digests, uint32_t delta, uint32_t buffer_size) {
  requireFitsInMemory(num_digests, delta, buffer_size);
  tdigests_.reserve(num_digests);
  for (uint32_t i = 0; i < num_digests; ++i) tdigests_.emplace_back(delta, buffer_size);
}

NTDigest::NTDigest(const NTDigest& other) : tdigests_(other.tdigests_) {}

NTDigest& NTDigest::operator=(const NTDigest& other) {
  if (this != &other) tdigests_ = other.tdigests_;
  return *this;
}

void NTDigest::requireIdle() const {
  if (busy_) throw std::runtime_error("this NTDigest is being updated by another thread");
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
  requireIdle();
  TDigest& target = digestAt(index);
  target.addColumn(chunksOf(*numericBufferFromArrow(array_address, schema_address)));
}

double NTDigest::Quantile(uint32_t index, double q) const {
  requireIdle();
  return digestAt(index).Quantile(q);
}

void NTDigest::batch_add_arrow(std::vector<Address> arrowArrayPtrs,
                               std::vector<Address> arrowSchemaPtrs) {
  requireIdle();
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
  addColumnsInParallel(columns);
}

void NTDigest::update(pybind11::handle data) {
  requireIdle();
  const ImportedColumns imported = ImportedColumns::tableFromPython(data.ptr());
  if (imported.columns.size() != tdigests_.size()) {
    throw std::invalid_argument("got " + std::to_string(imported.columns.size()) +
                                " columns for " + std::to_string(tdigests_.size()) + " digests");
  }
  for (const ColumnChunks& column : imported.columns) requireNumeric(column);
  BusyScope busy(busy_);
  pybind11::gil_scoped_release unlocked;
  addColumnsInParallel(imported.columns);
}

void NTDigest::addColumnsInParallel(const std::vector<ColumnChunks>& columns) {
  const size_t n = columns.size();
  std::exception_ptr failure;
  // The runtime's own thread count, but no more threads than columns: a thread
  // without a column only costs its start-up. The blocks and results are the same.
  const int team = static_cast<int>(
      std::max<size_t>(1, std::min<size_t>(n, static_cast<size_t>(omp_get_max_threads()))));
#pragma omp parallel if (!forkedChild.load()) num_threads(team)
  {
    const size_t T = static_cast<size_t>(omp_get_num_threads());
    const size_t t = static_cast<size_t>(omp_get_thread_num());
    const size_t q = n / T, r = n % T;
    const size_t begin = t < r ? t * (q + 1) : t * q + r;
    const size_t count = t < r ? q + 1 : q;
    // Exceptions cannot leave the region: keep the first and rethrow it after.
    try {
      for (size_t i = begin; i < begin + count; ++i) tdigests_[i].addColumn(columns[i]);
    } catch (...) {
#pragma omp critical(trel_batch_failure)
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trel
