// sortPairsStably against std::stable_sort by value, to the bit, on the path this
// process runs (TREL_SORT chooses it), on inputs that break an order by keys cut to
// their high bits: ties, values a few ulps apart, signed zeros, runs that descend.
// Links the kernels alone. Exits non-zero on the first failed case.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "expect.h"
#include "sort.h"
#include "tdigest.h"

using trel::Centroid;

namespace {

std::vector<double> valuesOf(const std::string& kind, size_t n, std::mt19937_64& rng) {
  std::vector<double> x(n);
  std::uniform_int_distribution<int> ulps(-600, 600), small(0, 40), coin(0, 1), few(-3, 3);
  std::normal_distribution<double> normal;
  for (size_t i = 0; i < n; ++i) {
    if (kind == "ulp-neighbours") {
      const double tiny = 4.9406564584124654e-324;
      x[i] = coin(rng) ? 1.0 + ulps(rng) * 0x1p-52
                       : std::copysign(small(rng) * tiny, coin(rng) ? 1.0 : -1.0);
    } else if (kind == "descending-ulps") {  // one run of cut keys, wholly out of order
      x[i] = 1.0 + static_cast<double>(n - i) * 0x1p-52;
    } else if (kind == "few-distinct") {
      x[i] = few(rng);
    } else {
      x[i] = normal(rng);
    }
  }
  return x;
}

bool sameBits(const std::vector<Centroid>& a, const std::vector<Centroid>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Centroid)) == 0;
}

}  // namespace

int main() {
  std::mt19937_64 rng(7);
  for (const char* kind : {"ulp-neighbours", "descending-ulps", "few-distinct", "normal"}) {
    for (size_t n : {1, 2, 63, 64, 65, 255, 256, 257, 500, 4097, 5000, 65536, 65537, 300000}) {
      const std::vector<double> x = valuesOf(kind, n, rng);
      std::vector<Centroid> pairs(n);
      for (size_t i = 0; i < n; ++i) pairs[i] = Centroid{x[i], static_cast<double>(i + 1)};
      std::vector<Centroid> want = pairs;
      std::stable_sort(want.begin(), want.end(),
                       [](const Centroid& a, const Centroid& b) { return a.mean < b.mean; });
      std::vector<Centroid> got(n);
      trel::sortPairsStably(pairs.data(), n, got.data());
      if (!sameBits(got, want)) {
        std::fprintf(stderr, "%s, %zu pairs, on %s:\n", kind, n, trel::sortPathName());
      }
      EXPECT(sameBits(got, want));
    }
  }
  return native_test::failures == 0 ? 0 : 1;
}
