#include "bridge.h"

namespace trel {

std::unique_ptr<Type> importFromArrow(const ArrowSchema* schema) {
  const char* format = schema->format;
  require(format != nullptr, "format != nullptr", "format must not be null");
  switch (format[0]) {
    case 'b': return std::make_unique<Boolean>();
    case 'c': return std::make_unique<Int8>();
    case 'C': return std::make_unique<UInt8>();
    case 's': return std::make_unique<Int16>();
    case 'S': return std::make_unique<UInt16>();
    case 'i': return std::make_unique<Int32>();
    case 'I': return std::make_unique<UInt32>();
    case 'l': return std::make_unique<Int64>();
    case 'L': return std::make_unique<UInt64>();
    case 'e': return std::make_unique<Half>();
    case 'f': return std::make_unique<Float>();
    case 'g': return std::make_unique<Double>();
    default: return nullptr;
  }
}

std::unique_ptr<BufferView> bufferFromArrow(Address array_address, Address schema_address) {
  const auto* arrowArray = reinterpret_cast<const ArrowArray*>(array_address);
  const auto* arrowSchema = reinterpret_cast<const ArrowSchema*>(schema_address);
  require(arrowSchema->release != nullptr, "arrowSchema->release != nullptr",
          "arrowSchema was released.");
  require(arrowArray->release != nullptr, "arrowArray->release != nullptr",
          "arrowArray was released.");
  require(arrowArray->offset == 0, "arrowArray->offset == 0",
          "Offsets are not supported during arrow conversion yet.");
  require(arrowArray->length > 0, "arrowArray->length > 0",
          "Array length needs to be non-negative.");
  require(arrowSchema->format != nullptr, "format != nullptr", "format must not be null");
  const std::unique_ptr<Type> type = importFromArrow(arrowSchema);
  require(type != nullptr, "type != nullptr",
          "format is not one of the twelve supported primitive types");
  require(arrowArray->null_count == 0, "arrowArray->null_count == 0",
          "trel kernels cannot handle nulls yet.");
  require(arrowArray->n_buffers == 2, "arrowArray->n_buffers == 2",
          "Primitive types expect two buffers as input.");
  return BufferView::bufferViewFromType(type.get(), arrowArray->buffers[1], arrowArray->length);
}

std::unique_ptr<BufferView> numericBufferFromArrow(Address array_address, Address schema_address) {
  std::unique_ptr<BufferView> view = bufferFromArrow(array_address, schema_address);
  require(view != nullptr, "view != nullptr",
          "boolean columns are not supported: cast them to a numeric type first");
  return view;
}

}  // namespace trel
