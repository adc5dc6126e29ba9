// Arrow decimal elements (little-endian two's complement integers of 4, 8, 16 or 32
// bytes, scaled by a power of ten) read as doubles.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trel {

// out[j] = the double nearest the unscaled integer of element j, divided by
// 10^scale (multiplied by 10^-scale for a negative scale): exact to the last bit for
// integers below 2^53 and scales up to 22, within a few ulps beyond.
void decimalsToDoubles(const char* elements, int64_t n, int bytes, int32_t scale, double* out);

}  // namespace trel
