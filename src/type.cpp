#include "type.h"

#include <cmath>
#include <iostream>
#include <limits>

namespace trel {

void failPrecondition(const char* condition, const char* message) {
  std::cerr << "Assertion failed: " << condition << "\n"
            << "Error message: " << message << "\n"
            << std::flush;
  throw PreconditionError(message);
}

double halfToDouble(uint16_t bits) {
  const double sign = (bits & 0x8000u) ? -1.0 : 1.0;
  const int exponent = (bits >> 10) & 0x1F;
  const int fraction = bits & 0x3FF;
  if (exponent == 0) return sign * std::ldexp(static_cast<double>(fraction), -24);
  if (exponent == 31) {
    return fraction == 0 ? sign * std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::quiet_NaN();
  }
  return sign * std::ldexp(1.0 + fraction / 1024.0, exponent - 15);
}

namespace {
template <typename TypeClass, typename Element>
std::unique_ptr<BufferView> viewIf(const Type* type, const void* data, int64_t length) {
  if (dynamic_cast<const TypeClass*>(type) == nullptr) return nullptr;
  return std::make_unique<TypedBufferView<Element>>(data, length);
}
}  // namespace

std::unique_ptr<BufferView> BufferView::bufferViewFromType(const Type* type, const void* data,
                                                           int64_t length) {
  if (type == nullptr) return nullptr;
  // First match wins, in this order; Boolean matches nothing and gets no view.
  using Factory = std::unique_ptr<BufferView> (*)(const Type*, const void*, int64_t);
  static constexpr Factory factories[] = {
      viewIf<UInt8, uint8_t>, viewIf<UInt16, uint16_t>, viewIf<UInt32, uint32_t>,
      viewIf<UInt64, uint64_t>, viewIf<Int8, int8_t>,  viewIf<Int16, int16_t>,
      viewIf<Int32, int32_t>,  viewIf<Int64, int64_t>, viewIf<Half, HalfBits>,
      viewIf<Float, float>,    viewIf<Double, double>,
  };
  for (Factory make : factories) {
    if (auto view = make(type, data, length)) return view;
  }
  return nullptr;
}

}  // namespace trel
