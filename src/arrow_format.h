// An Arrow format string parsed once into what every reader asks of it, and the
// producer's texts made safe for messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "arrow_abi.h"
#include "type.h"

namespace trel {

struct ArrowFormat {
  // The element kind of a column of this format: the one-character primitive codes,
  // and timestamps ("ts" + unit + ":" + zone); Other for everything else.
  ElementKind kind = ElementKind::Other;
  // The kind the first character alone names, as the address path reads formats.
  ElementKind leading = ElementKind::Other;
  bool is_struct = false;  // "+s": one column per child
  char unit = '\0';        // a timestamp's unit code: 's', 'm', 'u' or 'n'
  std::string zone;        // a timestamp's time zone, printable; empty for none
  // The type in words as pyarrow prints it; for a nested type its head ("list"),
  // with `nested` set, and after the children `suffix` ("[3]" of a fixed-size list).
  std::string words;
  bool nested = false;
  std::string suffix;
  // Of a decimal ("d:precision,scale[,width]") of width 32, 64, 128 or 256: the width
  // in bytes and the scale; 0 bytes for every other format.
  int decimal_bytes = 0;
  int32_t decimal_scale = 0;
};

// `format` must not be null.
ArrowFormat parseFormat(const char* format);

// The type of a field in words, children and dictionary included: "double",
// "timestamp[ms, tz=UTC]", "dictionary<values=string, indices=int32>".
std::string describeType(const ArrowSchema& schema);

// Producer text for a message: printable ASCII as it is, any other byte as \xNN
// (the message becomes a Python str, which must be valid UTF-8), at most `longest`
// bytes; line breaks are kept in a multi-line text (a producer's error report).
std::string printable(const char* text, size_t longest = 64, bool multiline = false);

}  // namespace trel
