// Logical column types, the element kinds every reader shares, typed read-only
// views over column buffers, and the one precondition check that every layer of
// trel reports through. Plain C++: no interpreter here.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace trel {

// A failed precondition: the report is already on standard error when this is
// thrown, and the binding layer meets it as ValueError.
class PreconditionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An input of the wrong type (a column of strings where numbers are read); the
// binding layer meets it as TypeError.
class WrongType : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The single place that turns a failed precondition into the standard-error
// report ("Assertion failed: ..." / "Error message: ...") and an exception.
[[noreturn]] void failPrecondition(const char* condition, const char* message);

inline void require(bool ok, const char* condition, const char* message) {
  if (!ok) failPrecondition(condition, message);
}

// What one element of a column holds. The integer kinds come first, then the
// floating kinds: isInteger and isNumeric read that order.
enum class ElementKind : uint8_t {
  Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64,
  Half, Float, Double,
  Boolean,    // bit-packed: no value reader
  Timestamp,  // int64 ticks of an Arrow timestamp type or a NumPy datetime64 array
  Date32,     // int32 days
  Date64,     // int64 milliseconds
  // Variable-width bytes: the chunk's elements are int32 or int64 offsets into its
  // data, or 16-byte views (inline or into its variadic buffers).
  String, LargeString, StringView, Binary, LargeBinary, BinaryView,
  Other,      // a type no reader takes
};

constexpr bool isInteger(ElementKind k) { return k <= ElementKind::UInt64; }
constexpr bool isNumeric(ElementKind k) { return k <= ElementKind::Double; }
// The twelve kinds that have a Type.
constexpr bool hasType(ElementKind k) { return isNumeric(k) || k == ElementKind::Boolean; }
constexpr bool isBytes(ElementKind k) { return k >= ElementKind::String && k < ElementKind::Other; }
constexpr bool isView(ElementKind k) {
  return k == ElementKind::StringView || k == ElementKind::BinaryView;
}

// The bits of an IEEE 754 binary16 value, read as a double by halfToDouble.
struct HalfBits {
  uint16_t bits;
};

// A 16-byte element of a string or binary view column: up to 12 bytes inline, else a
// prefix and the place of the bytes in one of the variadic buffers.
struct ByteView {
  int32_t size;
  char inline_or_prefix[4];
  int32_t buffer;
  int32_t offset;
};

// The stored element of each kind; void for Boolean (bit-packed) and Other.
template <ElementKind K> struct StoredOf { using type = void; };
template <> struct StoredOf<ElementKind::Int8> { using type = int8_t; };
template <> struct StoredOf<ElementKind::UInt8> { using type = uint8_t; };
template <> struct StoredOf<ElementKind::Int16> { using type = int16_t; };
template <> struct StoredOf<ElementKind::UInt16> { using type = uint16_t; };
template <> struct StoredOf<ElementKind::Int32> { using type = int32_t; };
template <> struct StoredOf<ElementKind::UInt32> { using type = uint32_t; };
template <> struct StoredOf<ElementKind::Int64> { using type = int64_t; };
template <> struct StoredOf<ElementKind::UInt64> { using type = uint64_t; };
template <> struct StoredOf<ElementKind::Half> { using type = HalfBits; };
template <> struct StoredOf<ElementKind::Float> { using type = float; };
template <> struct StoredOf<ElementKind::Double> { using type = double; };
template <> struct StoredOf<ElementKind::Timestamp> { using type = int64_t; };
template <> struct StoredOf<ElementKind::Date32> { using type = int32_t; };
template <> struct StoredOf<ElementKind::Date64> { using type = int64_t; };
template <> struct StoredOf<ElementKind::String> { using type = int32_t; };
template <> struct StoredOf<ElementKind::LargeString> { using type = int64_t; };
template <> struct StoredOf<ElementKind::StringView> { using type = ByteView; };
template <> struct StoredOf<ElementKind::Binary> { using type = int32_t; };
template <> struct StoredOf<ElementKind::LargeBinary> { using type = int64_t; };
template <> struct StoredOf<ElementKind::BinaryView> { using type = ByteView; };

// A kind as a type, for code that is compiled once per kind.
template <ElementKind K>
struct KindTag {
  static constexpr ElementKind kind = K;
  using stored = typename StoredOf<K>::type;
};

// The one dispatch over element kinds: f(KindTag<kind>{}) for every kind.
template <typename F>
decltype(auto) visitKind(ElementKind kind, F&& f) {
  switch (kind) {
    case ElementKind::Int8: return f(KindTag<ElementKind::Int8>{});
    case ElementKind::UInt8: return f(KindTag<ElementKind::UInt8>{});
    case ElementKind::Int16: return f(KindTag<ElementKind::Int16>{});
    case ElementKind::UInt16: return f(KindTag<ElementKind::UInt16>{});
    case ElementKind::Int32: return f(KindTag<ElementKind::Int32>{});
    case ElementKind::UInt32: return f(KindTag<ElementKind::UInt32>{});
    case ElementKind::Int64: return f(KindTag<ElementKind::Int64>{});
    case ElementKind::UInt64: return f(KindTag<ElementKind::UInt64>{});
    case ElementKind::Half: return f(KindTag<ElementKind::Half>{});
    case ElementKind::Float: return f(KindTag<ElementKind::Float>{});
    case ElementKind::Double: return f(KindTag<ElementKind::Double>{});
    case ElementKind::Boolean: return f(KindTag<ElementKind::Boolean>{});
    case ElementKind::Timestamp: return f(KindTag<ElementKind::Timestamp>{});
    case ElementKind::Date32: return f(KindTag<ElementKind::Date32>{});
    case ElementKind::Date64: return f(KindTag<ElementKind::Date64>{});
    case ElementKind::String: return f(KindTag<ElementKind::String>{});
    case ElementKind::LargeString: return f(KindTag<ElementKind::LargeString>{});
    case ElementKind::StringView: return f(KindTag<ElementKind::StringView>{});
    case ElementKind::Binary: return f(KindTag<ElementKind::Binary>{});
    case ElementKind::LargeBinary: return f(KindTag<ElementKind::LargeBinary>{});
    case ElementKind::BinaryView: return f(KindTag<ElementKind::BinaryView>{});
    case ElementKind::Other: break;
  }
  return f(KindTag<ElementKind::Other>{});
}

// Bytes of one element; 0 for Boolean and Other.
inline int64_t widthOf(ElementKind kind) {
  return visitKind(kind, [](auto tag) -> int64_t {
    using Stored = typename decltype(tag)::stored;
    if constexpr (std::is_void_v<Stored>) {
      return 0;
    } else {
      return static_cast<int64_t>(sizeof(Stored));
    }
  });
}

class Type {
 public:
  virtual ~Type() = default;
  virtual int64_t size() const = 0;
  virtual bool is_primitive() const = 0;
  // The element kind the type's values are read as.
  virtual ElementKind kind() const = 0;

  // The type of a kind; null for the kinds without a Type (timestamps, dates, bytes, Other).
  static std::unique_ptr<Type> ofKind(ElementKind kind);
};

// The Type class of each kind; void where there is none.
template <ElementKind K> struct TypeOf { using type = void; };

// Every type is primitive and fixed-width; size() is the width of one value in bits.
#define TREL_PRIMITIVE_TYPE(Name, Bits)                                      \
  class Name final : public Type {                                           \
   public:                                                                   \
    int64_t size() const override { return Bits; }                           \
    bool is_primitive() const override { return true; }                      \
    ElementKind kind() const override { return ElementKind::Name; }          \
  };                                                                         \
  template <> struct TypeOf<ElementKind::Name> { using type = Name; };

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
  ElementKind kind() const { return kind_; }

  // Null for a missing type and for Boolean, whose bit-packed values no view reads.
  static std::unique_ptr<BufferView> bufferViewFromType(const Type* type, const void* data,
                                                        int64_t length);

 protected:
  BufferView(const void* data, int64_t length, int64_t bit_width, ElementKind kind)
      : data_(static_cast<const uint8_t*>(data)), length_(length), bit_width_(bit_width),
        kind_(kind) {}

  const uint8_t* data_;
  int64_t length_;
  int64_t bit_width_;
  ElementKind kind_;
};

// Element conversion of each view, shared by the virtual read and the typed loops.
template <typename Element>
struct ToDouble {
  static double convert(Element v) { return static_cast<double>(v); }
};
template <>
struct ToDouble<HalfBits> {
  static double convert(HalfBits v) { return halfToDouble(v.bits); }
};

template <ElementKind K>
class TypedBufferView final : public BufferView {
 public:
  using element_type = typename StoredOf<K>::type;
  TypedBufferView(const void* data, int64_t length)
      : BufferView(data, length, 8 * static_cast<int64_t>(sizeof(element_type)), K) {}
  double valueDouble(int64_t i) const override {
    return ToDouble<element_type>::convert(values()[i]);
  }
  const element_type* values() const { return reinterpret_cast<const element_type*>(data_); }
};

using Int8BufferView = TypedBufferView<ElementKind::Int8>;
using Int16BufferView = TypedBufferView<ElementKind::Int16>;
using Int32BufferView = TypedBufferView<ElementKind::Int32>;
using Int64BufferView = TypedBufferView<ElementKind::Int64>;
using UInt8BufferView = TypedBufferView<ElementKind::UInt8>;
using UInt16BufferView = TypedBufferView<ElementKind::UInt16>;
using UInt32BufferView = TypedBufferView<ElementKind::UInt32>;
using UInt64BufferView = TypedBufferView<ElementKind::UInt64>;
using HalfBufferView = TypedBufferView<ElementKind::Half>;
using FloatBufferView = TypedBufferView<ElementKind::Float>;
using DoubleBufferView = TypedBufferView<ElementKind::Double>;

}  // namespace trel
