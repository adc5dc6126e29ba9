// Logical column types, typed read-only views over column buffers, and the
// one precondition check that every layer of trel reports through.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace trel {

// A failed precondition: the report is already on standard error when this is
// thrown, and the binding layer meets it as ValueError.
class PreconditionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The single place that turns a failed precondition into the standard-error
// report ("Assertion failed: ..." / "Error message: ...") and an exception.
[[noreturn]] void failPrecondition(const char* condition, const char* message);

inline void require(bool ok, const char* condition, const char* message) {
  if (!ok) failPrecondition(condition, message);
}

class Type {
 public:
  virtual ~Type() = default;
  virtual int64_t size() const = 0;
  virtual bool is_primitive() const = 0;
};

// Every type is primitive and fixed-width; size() is the width of one value in bits.
#define TREL_PRIMITIVE_TYPE(Name, Bits)                      \
  class Name final : public Type {                           \
   public:                                                   \
    int64_t size() const override { return Bits; }           \
    bool is_primitive() const override { return true; }      \
  };

TREL_PRIMITIVE_TYPE(Boolean, 1)
TREL_PRIMITIVE_TYPE(Int8, 8)
TREL_PRIMITIVE_TYPE(Int16, 16)
TREL_PRIMITIVE_TYPE(Int32, 32)
TREL_PRIMITIVE_TYPE(Int64, 64)
TREL_PRIMITIVE_TYPE(UInt8, 8)
TREL_PRIMITIVE_TYPE(UInt16, 16)
TREL_PRIMITIVE_TYPE(UInt32, 32)
TREL_PRIMITIVE_TYPE(UInt64, 64)
TREL_PRIMITIVE_TYPE(Half, 16)
TREL_PRIMITIVE_TYPE(Float, 32)
TREL_PRIMITIVE_TYPE(Double, 64)
#undef TREL_PRIMITIVE_TYPE

// Decodes IEEE 754 binary16 exactly: every half value is a double.
double halfToDouble(uint16_t bits);

// Views never own the buffer: the exporter keeps it alive for the call.
class BufferView {
 public:
  virtual ~BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  // No bounds check: 0 <= i < length() is the caller's duty.
  virtual double valueDouble(int64_t i) const = 0;

  const void* data() const { return data_; }
  int64_t length() const { return length_; }
  int64_t bit_width() const { return bit_width_; }

  // Null for a missing type and for Boolean, whose bit-packed values no view reads.
  static std::unique_ptr<BufferView> bufferViewFromType(const Type* type, const void* data,
                                                        int64_t length);

 protected:
  BufferView(const void* data, int64_t length, int64_t bit_width)
      : data_(static_cast<const uint8_t*>(data)), length_(length), bit_width_(bit_width) {}

  const uint8_t* data_;
  int64_t length_;
  int64_t bit_width_;
};

// Element conversion of each view, shared by the virtual read and the typed loops.
template <typename Element>
struct ToDouble {
  static double convert(Element v) { return static_cast<double>(v); }
};
struct HalfBits {
  uint16_t bits;
};
template <>
struct ToDouble<HalfBits> {
  static double convert(HalfBits v) { return halfToDouble(v.bits); }
};

template <typename Element>
class TypedBufferView final : public BufferView {
 public:
  using element_type = Element;
  TypedBufferView(const void* data, int64_t length)
      : BufferView(data, length, 8 * static_cast<int64_t>(sizeof(Element))) {}
  double valueDouble(int64_t i) const override { return ToDouble<Element>::convert(values()[i]); }
  const Element* values() const { return reinterpret_cast<const Element*>(data_); }
};

using Int8BufferView = TypedBufferView<int8_t>;
using Int16BufferView = TypedBufferView<int16_t>;
using Int32BufferView = TypedBufferView<int32_t>;
using Int64BufferView = TypedBufferView<int64_t>;
using UInt8BufferView = TypedBufferView<uint8_t>;
using UInt16BufferView = TypedBufferView<uint16_t>;
using UInt32BufferView = TypedBufferView<uint32_t>;
using UInt64BufferView = TypedBufferView<uint64_t>;
using HalfBufferView = TypedBufferView<HalfBits>;
using FloatBufferView = TypedBufferView<float>;
using DoubleBufferView = TypedBufferView<double>;

}  // namespace trel
