/*
 * Turns Arrow format strings and schemas into element kinds, type names in words and printable
 * text for messages. parseFormat looks a format up in a table of codes without parameters and
 * hands whatever is not there to describeParameters, which takes the code apart by its prefix.
 * describeType walks a schema, parses the formats it meets and puts children and dictionary values
 * into the text, with a bound on depth and on the children shown. Names and parameters from the
 * producer pass through printable on the way, and no state is kept between calls.
 */
#include "arrow_format.h"

#include <charconv>
#include <cstring>

namespace trel {

// A null text gives an empty string. `longest` counts bytes read, not written: an escaped byte
// takes four characters, so the result can be longer than `longest`.
std::string printable(const char* text, size_t longest, bool multiline) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (text == nullptr) return "";
  std::string out;
  size_t i = 0;
  for (; text[i] != '\0' && i < longest; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, as \x5c, so that a literal "\x41" in the text cannot be
    // mistaken for an escape written here.
    if ((c >= 0x20 && c < 0x7f && c != '\\') || (multiline && c == '\n')) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  // With `longest` 64, a text of 64 bytes stops at its terminator and gets no dots; one of 65
  // bytes shows 64 and then "...".
  if (text[i] != '\0') out += "...";
  return out;
}

namespace {

struct Simple {
  const char* code;
  const char* words;
  ElementKind kind;
};

// Every format without parameters; the primitive ones carry their element kind.
constexpr Simple kSimple[] = {
    {"n", "null", ElementKind::Other}, {"b", "bool", ElementKind::Boolean},
    {"c", "int8", ElementKind::Int8}, {"C", "uint8", ElementKind::UInt8},
    {"s", "int16", ElementKind::Int16}, {"S", "uint16", ElementKind::UInt16},
    {"i", "int32", ElementKind::Int32}, {"I", "uint32", ElementKind::UInt32},
    {"l", "int64", ElementKind::Int64}, {"L", "uint64", ElementKind::UInt64},
    {"e", "halffloat", ElementKind::Half}, {"f", "float", ElementKind::Float},
    {"g", "double", ElementKind::Double}, {"z", "binary", ElementKind::Binary},
    {"Z", "large_binary", ElementKind::LargeBinary}, {"u", "string", ElementKind::String},
    {"U", "large_string", ElementKind::LargeString}, {"vz", "binary_view", ElementKind::BinaryView},
    {"vu", "string_view", ElementKind::StringView}, {"tdD", "date32", ElementKind::Date32},
    {"tdm", "date64", ElementKind::Date64}, {"tts", "time32[s]", ElementKind::Other},
    {"ttm", "time32[ms]", ElementKind::Other}, {"ttu", "time64[us]", ElementKind::Other},
    {"ttn", "time64[ns]", ElementKind::Other}, {"tDs", "duration[s]", ElementKind::Other},
    {"tDm", "duration[ms]", ElementKind::Other}, {"tDu", "duration[us]", ElementKind::Other},
    {"tDn", "duration[ns]", ElementKind::Other}, {"tiM", "month_interval", ElementKind::Other},
    {"tiD", "day_time_interval", ElementKind::Other},
    {"tin", "month_day_nano_interval", ElementKind::Other}, {"+l", "list", ElementKind::Other},
    {"+L", "large_list", ElementKind::Other}, {"+vl", "list_view", ElementKind::Other},
    {"+vL", "large_list_view", ElementKind::Other}, {"+s", "struct", ElementKind::Other},
    {"+m", "map", ElementKind::Other}, {"+r", "run_end_encoded", ElementKind::Other}};

const char* unitName(char unit) {
  switch (unit) {
    case 's': return "s";
    case 'm': return "ms";
    case 'u': return "us";
    case 'n': return "ns";
    default: return nullptr;
  }
}

// rfind from position 0 can match at the start alone, so this is a prefix test that does not
// search the rest.
bool startsWith(const std::string& code, const char* head) { return code.rfind(head, 0) == 0; }

// The words of a format with parameters (precision, width, time zone), shown as the
// producer wrote them.
void describeParameters(const std::string& code, ArrowFormat& f) {
  const auto after = [&](size_t n) { return printable(code.c_str() + n); };
  // Stays in place for a code that no branch below recognises, and for a timestamp whose unit
  // unitName does not know.
  f.words = "unknown type";
  if (startsWith(code, "d:")) {
    // d:precision,scale[,bit width]; the width defaults to 128.
    const std::string rest = code.substr(2);
    const size_t first = rest.find(',');
    if (first == std::string::npos) {
      f.words = "decimal(" + after(2) + ")";
      return;
    }
    // "d:10,2,256" leaves "10,2,256" with commas at 2 and 4: width "256", scale "2", words
    // "decimal256(10, 2)". "d:10,2" has no second comma and gives "decimal128(10, 2)".
    const size_t second = rest.find(',', first + 1);
    const std::string width = second == std::string::npos ? "128" : rest.substr(second + 1);
    const std::string scale =
        rest.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    f.words = printable(("decimal" + width + "(" + rest.substr(0, first) + ", " + scale + ")").c_str());
    int32_t parsed = 0;
    const char* end = scale.c_str() + scale.size();
    // The scale counts when from_chars consumes it whole and it fits an int32. For "2x" the words
    // are still set, but decimal_bytes stays 0, which marks the format as no usable decimal.
    const std::from_chars_result read = std::from_chars(scale.c_str(), end, parsed);
    if (read.ec == std::errc() && read.ptr == end && !scale.empty()) {
      if (width == "32" || width == "64" || width == "128" || width == "256") {
        f.decimal_bytes = std::stoi(width) / 8;
        f.decimal_scale = parsed;
      }
    }
  } else if (startsWith(code, "w:")) {
    f.words = "fixed_size_binary[" + after(2) + "]";
  } else if (startsWith(code, "+w:")) {
    f.words = "fixed_size_list";
    f.nested = true;
    f.suffix = "[" + after(3) + "]";
  } else if (startsWith(code, "+ud:") || startsWith(code, "+us:")) {
    f.words = code[2] == 'd' ? "dense_union" : "sparse_union";
    f.nested = true;
  } else if (f.kind == ElementKind::Timestamp && unitName(f.unit) != nullptr) {
    // Relies on parseFormat having set kind, unit and zone before the call.
    f.words = std::string("timestamp[") + unitName(f.unit) + (f.zone.empty() ? "" : ", tz=" + f.zone) + "]";
  }
}

}  // namespace

ArrowFormat parseFormat(const char* format) {
  ArrowFormat f;
  // Looks at the first character alone, whatever follows it, and takes a match from the
  // one-character codes if hasType accepts its kind.
  for (const Simple& s : kSimple) {
    if (format[0] == s.code[0] && s.code[1] == '\0' && hasType(s.kind)) f.leading = s.kind;
  }
  // The tests run left to right, so format[3] is read after format[2] is known not to be the
  // terminator.
  if (std::strncmp(format, "ts", 2) == 0 && format[2] != '\0' && format[3] == ':') {
    f.kind = ElementKind::Timestamp;
    f.unit = format[2];
    f.zone = printable(format + 4);
  }
  // No code in the table starts with "ts", so this loop cannot overwrite the kind set for a
  // timestamp above.
  for (const Simple& s : kSimple) {
    if (std::strcmp(format, s.code) != 0) continue;
    f.kind = s.kind;
    f.words = s.words;
    f.nested = format[0] == '+';
    f.is_struct = std::strcmp(format, "+s") == 0;
    return f;
  }
  describeParameters(format, f);
  return f;
}

namespace {

// Declared ahead because the three functions recurse: describeType calls describeFormat, that
// calls describeChildren, and that calls describeType for each child it shows.
std::string describeType(const ArrowSchema& schema, int depth);

// "name: type" for the first few children; a producer may give thousands.
std::string describeChildren(const ArrowSchema& schema, int depth) {
  constexpr int64_t kShown = 8;
  std::string out;
  for (int64_t i = 0; i < schema.n_children && i < kShown; ++i) {
    const ArrowSchema* child = schema.children != nullptr ? schema.children[i] : nullptr;
    if (i > 0) out += ", ";
    if (child == nullptr) {
      out += "?";
      continue;
    }
    out += printable(child->name != nullptr ? child->name : "") + ": " + describeType(*child, depth + 1);
  }
  if (schema.n_children > kShown) out += ", ...";
  return out;
}

// The type of a format that is not a dictionary.
std::string describeFormat(const ArrowSchema& schema, int depth) {
  if (schema.format == nullptr) return "unknown type";
  // Bounds the recursion for deeply nested schemas: the outermost type is at depth 0, so levels 0
  // to 4 are spelled out and a type at depth 5 becomes "...".
  if (depth > 4) return "...";
  const ArrowFormat f = parseFormat(schema.format);
  if (!f.nested) return f.words;
  return f.words + "<" + describeChildren(schema, depth) + ">" + f.suffix;
}

// In a dictionary field the schema's own format is that of the indices, and the values' type sits
// in `dictionary`. Both go to describeFormat directly, since describeType on the same schema would
// find the dictionary again and not end.
std::string describeType(const ArrowSchema& schema, int depth) {
  if (schema.dictionary != nullptr) {
    return "dictionary<values=" + describeFormat(*schema.dictionary, depth + 1) +
           ", indices=" + describeFormat(schema, depth + 1) + ">";
  }
  return describeFormat(schema, depth);
}

}  // namespace

std::string describeType(const ArrowSchema& schema) { return describeType(schema, 0); }

}  // namespace trel
