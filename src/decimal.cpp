#include "decimal.h"

#include <cmath>
#include <cstring>

namespace trel {

namespace {

// The integer of one element, as the nearest double (before the scale).
double unscaled(const char* p, int bytes) {
  switch (bytes) {
    case 4: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<double>(v);
    }
    case 8: {
      int64_t v;
      std::memcpy(&v, p, 8);
      return static_cast<double>(v);
    }
    case 16: {
      __int128 v;
      std::memcpy(&v, p, 16);
      return static_cast<double>(v);
    }
    default: {
      // 256 bits: the high half's sign is the element's; the low half is unsigned.
      unsigned __int128 low;
      __int128 high;
      std::memcpy(&low, p, 16);
      std::memcpy(&high, p + 16, 16);
      if (high == 0 || high == -1) {
        // Fits in 129 bits: one rounding, as for 128 bits.
        return high == 0 ? static_cast<double>(low) : -static_cast<double>(~low) - 1.0;
      }
      return std::ldexp(static_cast<double>(high), 128) + static_cast<double>(low);
    }
  }
}

}  // namespace

void decimalsToDoubles(const char* elements, int64_t n, int bytes, int32_t scale, double* out) {
  // Powers of ten up to 10^22 are exact doubles: one correctly rounded division.
  const bool exact = scale >= -22 && scale <= 22;
  const double power = std::pow(10.0, static_cast<double>(scale < 0 ? -scale : scale));
  for (int64_t j = 0; j < n; ++j) {
    const double v = unscaled(elements + j * bytes, bytes);
    if (exact) {
      out[j] = scale >= 0 ? v / power : v * power;
    } else {
      out[j] = static_cast<double>(static_cast<long double>(v) *
                                   std::pow(10.0L, static_cast<long double>(-scale)));
    }
  }
}

}  // namespace trel
