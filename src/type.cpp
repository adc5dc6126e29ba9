/*
 * Turns a kind known only at run time into concrete Type and view classes through visitKind, and
 * holds the precondition report and the half-precision decoder.
 */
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
  // Zero and subnormals lack the implicit leading 1, so fraction 1 gives 2^-24; multiplying by the
  // sign keeps -0.
  if (exponent == 0) return sign * std::ldexp(static_cast<double>(fraction), -24);
  if (exponent == 31) {
    return fraction == 0 ? sign * std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::quiet_NaN();
  }
  // For example, 0x3E00 has exponent 15 and fraction 512, giving 1.5 * 2^0 = 1.5.
  return sign * std::ldexp(1.0 + fraction / 1024.0, exponent - 15);
}

std::unique_ptr<Type> Type::ofKind(ElementKind kind) {
  return visitKind(kind, [](auto tag) -> std::unique_ptr<Type> {
    using Class = typename TypeOf<decltype(tag)::kind>::type;
    // Must be decided at compile time, since make_unique<void> would not compile.
    if constexpr (std::is_void_v<Class>) {
      return nullptr;
    } else {
      return std::make_unique<Class>();
    }
  });
}

std::unique_ptr<BufferView> BufferView::bufferViewFromType(const Type* type, const void* data,
                                                           int64_t length) {
  if (type == nullptr) return nullptr;
  // The explicit return type lets branches yielding nullptr and different view classes share one
  // lambda.
  return visitKind(type->kind(), [&](auto tag) -> std::unique_ptr<BufferView> {
    // Boolean's bit-packed values get no view; the other kinds have no Type.
    if constexpr (isNumeric(decltype(tag)::kind)) {
      return std::make_unique<TypedBufferView<decltype(tag)::kind>>(data, length);
    } else {
      return nullptr;
    }
  });
}

}  // namespace trel
