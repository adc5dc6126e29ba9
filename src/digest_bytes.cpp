#include "digest_bytes.h"

#include "arrow_export.h"
#include "checksum.h"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace trel {
namespace digest_bytes {

namespace {

constexpr unsigned char kMagic[4] = {'T', 'R', 'E', 'L'};
constexpr double kLargest = std::numeric_limits<double>::max();

[[noreturn]] void refuse(const std::string& what) {
  throw std::invalid_argument("digest bytes: " + what);
}

// Shortest text that reads back as the same double.
std::string text(double v) {
  std::ostringstream out;
  out.precision(17);
  out << v;
  return out.str();
}

std::string kindName(DigestKind kind) {
  switch (kind) {
    case DigestKind::Digest: return "a TDigest";
    case DigestKind::DigestArray: return "an NTDigest";
    case DigestKind::GroupedDigest: break;
  }
  return "a GroupedTDigest";
}

// Byte by byte, least significant first: the same bytes on every machine.
class Writer {
 public:
  explicit Writer(unsigned char* out) : out_(out) {}
  void u16(uint16_t v) { bytes(v, 2); }
  void u32(uint32_t v) { bytes(v, 4); }
  void u64(uint64_t v) { bytes(v, 8); }
  void f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
  void raw(const unsigned char* data, size_t n) {
    std::memcpy(out_, data, n);
    out_ += n;
  }
  // The blob so far, from `begin`, sealed by its checksum.
  void seal(const unsigned char* begin) { u32(crc32c(begin, static_cast<size_t>(out_ - begin))); }

 private:
  void bytes(uint64_t v, int n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out_, &v, static_cast<size_t>(n));  // the machine's order is the format's
    out_ += n;
#else
    for (int i = 0; i < n; ++i) *out_++ = static_cast<unsigned char>(v >> (8 * i));
#endif
  }
  unsigned char* out_;
};

// Reads only what `take` has checked to be there.
class Reader {
 public:
  Reader(const unsigned char* data, size_t size) : data_(data), left_(size) {}
  size_t left() const { return left_; }
  // Refuses a blob that ends before `n` more bytes; `what` names the missing part.
  void take(size_t n, const std::string& where, const char* what) {
    if (left_ < n) {
      refuse(where + "truncated: " + what + " needs " + std::to_string(n) + " bytes, " +
             std::to_string(left_) + " remain");
    }
  }
  uint16_t u16() { return static_cast<uint16_t>(bytes(2)); }
  uint32_t u32() { return static_cast<uint32_t>(bytes(4)); }
  uint64_t u64() { return bytes(8); }
  double f64() {
    const uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  const unsigned char* raw(size_t n) {
    const unsigned char* at = data_;
    data_ += n;
    left_ -= n;
    return at;
  }

 private:
  uint64_t bytes(int n) {
    uint64_t v = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(&v, data_, static_cast<size_t>(n));
#else
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(data_[i]) << (8 * i);
#endif
    data_ += n;
    left_ -= static_cast<size_t>(n);
    return v;
  }
  const unsigned char* data_;
  size_t left_;
};

void checkParameters(DigestParameters p) {
  if (p.delta < kMinDelta) {
    refuse("delta " + std::to_string(p.delta) + " is out of range: at least " +
           std::to_string(kMinDelta));
  }
  if (p.buffer_size < 1 || p.buffer_size > kMaxBufferSize) {
    refuse("buffer size " + std::to_string(p.buffer_size) + " is out of range: 1 to " +
           std::to_string(kMaxBufferSize));
  }
}

size_t recordSize(const DigestState& d) {
  return kRecordBytes + kCentroidBytes * d.centroids.size();
}

// Inlined into each writer, whose position then stays in a register.
[[gnu::always_inline]] inline void writeRecord(Writer& w, const DigestState& d) {
  w.u64(d.centroids.size());
  w.f64(d.total_weight);
  w.f64(d.min);
  w.f64(d.max);
  for (const Centroid& c : d.centroids) {
    w.f64(c.mean);
    w.f64(c.weight);
  }
}

// Checks one digest's fields; `where` prefixes every message ("", "digest 3: "). Its
// centroids go where place(count) says, not to the state's own list; returns the count.
template <typename Place>
size_t readRecordAt(Reader& r, const std::string& where, DigestState& d, Place&& place) {
  r.take(kRecordBytes, where, "the centroid count, total and extremes");
  const uint64_t count = r.u64();
  d.total_weight = r.f64();
  d.min = r.f64();
  d.max = r.f64();
  // The count is checked against the length before anything is reserved for it.
  if (count > r.left() / kCentroidBytes) {
    refuse(where + "the count of " + std::to_string(count) +
           " centroids disagrees with the length: " + std::to_string(r.left()) +
           " bytes remain, " + std::to_string(kCentroidBytes) + " per centroid");
  }
  Centroid* const out = place(static_cast<size_t>(count));
  // The centroids' bytes through a reader of their own, which stays in registers: the
  // caller's would be written back at every centroid.
  const size_t centroid_bytes = static_cast<size_t>(count) * kCentroidBytes;
  Reader in(r.raw(centroid_bytes), centroid_bytes);
  // One pass reads the centroids and checks them without a branch on their values;
  // only a faulty blob takes the second pass, which finds the first fault and names it.
  double sum = 0.0;
  bool whole = true, faulty = false;
  double previous = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < count; ++i) {
    Centroid& c = out[i];
    c.mean = in.f64();
    c.weight = in.f64();
    // Not NaN, finite and positive, and not below the mean before (NaN fails all).
    faulty |= !((c.mean >= previous) & (c.weight > 0.0) & (c.weight <= kLargest));
    // Whole without floor (a library call where the build has no rounding instruction):
    // from 2^52 on every double is whole, below it the truncation is exact.
    const bool large = !(std::fabs(c.weight) < 0x1p52);
    whole &= large | (static_cast<double>(static_cast<int64_t>(large ? 0.0 : c.weight)) == c.weight);
    previous = c.mean;
    // Summed in order, as the quantile scan sums them.
    sum += c.weight;
  }
  if (faulty) {
    for (size_t i = 0; i < count; ++i) {
      const Centroid& c = out[i];
      const auto at = [&] { return where + "centroid " + std::to_string(i); };
      if (std::isnan(c.mean)) refuse(at() + " has a NaN mean");
      // Weighted updates give weights of any positive size; unweighted ones whole numbers.
      if (!(c.weight > 0.0) || !std::isfinite(c.weight)) {
        refuse(at() + " has weight " + text(c.weight) + ": weights are finite and positive");
      }
      if (i > 0 && c.mean < out[i - 1].mean) {
        refuse(at() + " is out of order: its mean is below the mean before it");
      }
    }
  }
  // Whole weights sum exactly; other weights were summed in another order, pass by
  // pass, and agree only up to rounding.
  const bool agrees = whole ? d.total_weight == sum
                            : std::fabs(d.total_weight - sum) <= 1e-9 * sum;
  if (!std::isfinite(d.total_weight) || !agrees) {
    refuse(where + "the total weight " + text(d.total_weight) +
           " is not the sum of the centroid weights " + text(sum));
  }
  if (!(d.total_weight < kWeightLimit)) {
    refuse(where + "the total weight " + text(d.total_weight) + " is not below 2^53");
  }
  if (count == 0) {
    if (d.min != kLargest || d.max != -kLargest) {
      refuse(where + "an empty digest has no extremes: min and max must be the largest and "
                     "lowest double");
    }
  } else if (!(d.min <= out[0].mean) || !(out[count - 1].mean <= d.max)) {
    refuse(where + "the extremes do not bound the means (min " + text(d.min) + ", max " +
           text(d.max) + ")");
  }
  return static_cast<size_t>(count);
}

// readRecordAt appending to `centroids`.
void readRecordInto(Reader& r, const std::string& where, DigestState& d, std::vector<Centroid>& centroids) {
  readRecordAt(r, where, d, [&](size_t count) {
    const size_t first = centroids.size(), needed = first + count;
    // Grown as push_back would grow it, so that a list gathering many blobs' stays linear.
    if (centroids.capacity() < needed) centroids.reserve(std::max(needed, 2 * centroids.capacity()));
    centroids.resize(needed);
    return centroids.data() + first;
  });
}

DigestState readRecord(Reader& r, const std::string& where) {
  DigestState d;
  readRecordInto(r, where, d, d.centroids);
  return d;
}

}  // namespace

size_t encodedSize(const DigestBlob& blob) {
  size_t size = kHeaderBytes + (blob.kind == DigestKind::DigestArray ? kCountBytes : 0) + kChecksumBytes;
  for (const DigestState& d : blob.digests) size += recordSize(d);
  return size;
}

namespace {

void writeHeader(Writer& w, DigestKind kind, DigestParameters parameters) {
  w.raw(kMagic, sizeof kMagic);
  w.u16(kVersion);
  w.u16(static_cast<uint16_t>(kind));
  w.u32(parameters.delta);
  w.u32(parameters.buffer_size);
}

// The bytes of a blob's fields: the magic and version checked, and from version 2 on
// the checksum, which is then set aside. Version 1 has no checksum; its fields are
// the same.
size_t fieldBytes(const unsigned char* data, size_t size) {
  Reader r(data, size);
  r.take(kHeaderBytes, "", "the header");
  if (std::memcmp(r.raw(sizeof kMagic), kMagic, sizeof kMagic) != 0) {
    refuse("wrong magic: these are not the bytes of a trel digest");
  }
  const uint16_t version = r.u16();
  // Every later version keeps reading the earlier ones, chosen by this field.
  if (version == 1) return size;
  if (version != kVersion) {
    refuse("unknown format version " + std::to_string(version) + " (this trel reads versions 1 to " +
           std::to_string(kVersion) + ")");
  }
  r.take(kHeaderBytes - sizeof kMagic - 2 + kChecksumBytes, "", "the rest of the header and the checksum");
  const size_t fields = size - kChecksumBytes;
  Reader stored(data + fields, kChecksumBytes);
  // The checksum read after the pass over the fields, which brings it into the cache.
  const uint32_t found = crc32c(data, fields), expected = stored.u32();
  if (found != expected) {
    refuse("checksum mismatch: the " + std::to_string(size) +
           " bytes were changed or cut short since they were written");
  }
  return fields;
}

// The header of a blob of the expected kind (its magic and version checked by
// fieldBytes), checked field by field.
DigestParameters readHeader(Reader& r, DigestKind kind) {
  r.take(kHeaderBytes, "", "the header");
  r.raw(sizeof kMagic + 2);
  const uint16_t found = r.u16();
  if (found < static_cast<uint16_t>(DigestKind::Digest) ||
      found > static_cast<uint16_t>(DigestKind::GroupedDigest)) {
    refuse("unknown kind " + std::to_string(found));
  }
  if (found != static_cast<uint16_t>(kind)) {
    refuse("these are the bytes of " + kindName(static_cast<DigestKind>(found)) + ", not of " +
           kindName(kind));
  }
  DigestParameters parameters;
  parameters.delta = r.u32();
  parameters.buffer_size = r.u32();
  checkParameters(parameters);
  return parameters;
}

void requireEnd(const Reader& r, DigestKind kind) {
  if (r.left() != 0) {
    refuse(std::to_string(r.left()) + " bytes follow the end of " + kindName(kind));
  }
}

}  // namespace

void encode(const DigestBlob& blob, unsigned char* out) {
  checkParameters(blob.parameters);
  if (blob.kind == DigestKind::Digest && blob.digests.size() != 1) {
    refuse("a TDigest blob holds one digest");
  }
  Writer w(out);
  writeHeader(w, blob.kind, blob.parameters);
  if (blob.kind == DigestKind::DigestArray) w.u64(blob.digests.size());
  for (const DigestState& d : blob.digests) writeRecord(w, d);
  w.seal(out);
}

DigestParameters decodeDigestInto(const unsigned char* data, size_t size, DigestState& head,
                                  std::vector<Centroid>& centroids) {
  Reader r(data, fieldBytes(data, size));
  const DigestParameters parameters = readHeader(r, DigestKind::Digest);
  readRecordInto(r, "", head, centroids);
  requireEnd(r, DigestKind::Digest);
  return parameters;
}

size_t decodeDigestAt(const unsigned char* data, size_t size, DigestState& head, Centroid* centroids) {
  Reader r(data, fieldBytes(data, size));
  readHeader(r, DigestKind::Digest);
  const size_t count = readRecordAt(r, "", head, [&](size_t) { return centroids; });
  requireEnd(r, DigestKind::Digest);
  return count;
}

DigestBlob decode(DigestKind kind, const unsigned char* data, size_t size) {
  if (kind == DigestKind::Digest) {
    DigestBlob decoded{kind, {}, {DigestState{}}};
    DigestState& d = decoded.digests[0];
    decoded.parameters = decodeDigestInto(data, size, d, d.centroids);
    return decoded;
  }
  Reader r(data, fieldBytes(data, size));
  DigestBlob decoded{kind, readHeader(r, kind), {}};
  r.take(kCountBytes, "", "the digest count");
  const uint64_t count = r.u64();
  if (count > r.left() / kRecordBytes) {
    refuse("the count of " + std::to_string(count) + " digests disagrees with the length: " +
           std::to_string(r.left()) + " bytes remain, at least " +
           std::to_string(kRecordBytes) + " per digest");
  }
  decoded.digests.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    decoded.digests.push_back(readRecord(r, "digest " + std::to_string(i) + ": "));
  }
  requireEnd(r, kind);
  return decoded;
}

// ---- Grouped digests ----
// After the header: u8 key kind, u8 timestamp unit, u16 zone length and the zone; u64
// key count, u64 null key code (all ones for none); then per key its key (u64 word,
// or u64 length and the bytes; the null key's is 0) and its digest record.

namespace {

constexpr uint64_t kNoNull = ~uint64_t{0};

size_t keyBytes(const KeyTable& keys, uint32_t c) {
  return kCountBytes + (keys.bytesKeys() && c != keys.nullCode() ? keys.bytes(c).size() : 0);
}

}  // namespace

size_t encodedSize(const GroupedBlob& blob) {
  size_t size = kHeaderBytes + 4 + blob.keys->type().zone.size() + 2 * kCountBytes + kChecksumBytes;
  for (uint32_t c = 0; c < blob.digests.size(); ++c) {
    size += keyBytes(*blob.keys, c) + recordSize(blob.digests[c]);
  }
  return size;
}

void encode(const GroupedBlob& blob, unsigned char* out) {
  checkParameters(blob.parameters);
  const KeyTable& keys = *blob.keys;
  const KeyType& type = keys.type();
  Writer w(out);
  writeHeader(w, DigestKind::GroupedDigest, blob.parameters);
  w.u16(static_cast<uint16_t>(static_cast<uint8_t>(type.kind) | (static_cast<uint8_t>(type.unit) << 8)));
  w.u16(static_cast<uint16_t>(type.zone.size()));
  w.raw(reinterpret_cast<const unsigned char*>(type.zone.data()), type.zone.size());
  w.u64(blob.digests.size());
  w.u64(keys.nullCode() == KeyTable::kNoCode ? kNoNull : keys.nullCode());
  for (uint32_t c = 0; c < blob.digests.size(); ++c) {
    if (c == keys.nullCode()) {
      w.u64(0);
    } else if (keys.bytesKeys()) {
      const std::string_view b = keys.bytes(c);
      w.u64(b.size());
      w.raw(reinterpret_cast<const unsigned char*>(b.data()), b.size());
    } else {
      w.u64(keys.word(c));
    }
    writeRecord(w, blob.digests[c]);
  }
  w.seal(out);
}

DecodedGroups decodeGrouped(const unsigned char* data, size_t size) {
  Reader r(data, fieldBytes(data, size));
  DecodedGroups decoded{readHeader(r, DigestKind::GroupedDigest), {}, {}};
  r.take(4, "", "the key type");
  const uint16_t kind_and_unit = r.u16();
  const uint16_t zone_size = r.u16();
  KeyType type;
  const uint8_t kind = kind_and_unit & 0xFF;
  type.unit = static_cast<char>(kind_and_unit >> 8);
  if (kind > static_cast<uint8_t>(KeyKind::Binary)) refuse("unknown key kind " + std::to_string(kind));
  type.kind = static_cast<KeyKind>(kind);
  const bool timestamps = type.kind == KeyKind::Timestamp;
  if (timestamps ? std::strchr("smun", type.unit) == nullptr || type.unit == '\0' : type.unit != '\0') {
    refuse("the key unit does not fit the key kind");
  }
  r.take(zone_size, "", "the time zone");
  const unsigned char* zone = r.raw(zone_size);
  for (uint16_t i = 0; i < zone_size; ++i) {
    if (zone[i] < 0x20 || zone[i] >= 0x7f || !timestamps) refuse("the time zone is not printable text of timestamps");
  }
  type.zone.assign(reinterpret_cast<const char*>(zone), zone_size);
  decoded.keys.setType(type);
  r.take(2 * kCountBytes, "", "the key count and the null key");
  const uint64_t count = r.u64(), null_code = r.u64();
  if (count > r.left() / (kCountBytes + kRecordBytes)) {
    refuse("the count of " + std::to_string(count) + " keys disagrees with the length: " +
           std::to_string(r.left()) + " bytes remain, at least " +
           std::to_string(kCountBytes + kRecordBytes) + " per key");
  }
  if ((count > 0 && type.kind == KeyKind::None) || (null_code != kNoNull && null_code >= count)) {
    refuse("the keys do not fit their kind and count");
  }
  decoded.digests.reserve(static_cast<size_t>(count));
  for (uint64_t c = 0; c < count; ++c) {
    const std::string where = "key " + std::to_string(c) + ": ";
    r.take(kCountBytes, where, "the key");
    const uint64_t word = r.u64();
    try {
      if (c == null_code) {
        if (word != 0) refuse(where + "the null key has a value");
        decoded.keys.addNull();
      } else if (decoded.keys.bytesKeys()) {
        r.take(static_cast<size_t>(std::min<uint64_t>(word, SIZE_MAX)), where, "the key's bytes");
        const unsigned char* bytes = r.raw(word);
        if (type.kind == KeyKind::String && !isUtf8(bytes, word)) refuse(where + "a string key that is not UTF-8");
        decoded.keys.addBytes(std::string_view(reinterpret_cast<const char*>(bytes), word));
      } else {
        if (type.kind == KeyKind::Boolean && word > 1) refuse(where + "a boolean key other than 0 or 1");
        const auto value = static_cast<int64_t>(word);
        if (type.kind == KeyKind::Date32 && (value < INT32_MIN || value > INT32_MAX)) {
          refuse(where + "a date32 key beyond 32 bits");
        }
        decoded.keys.addWord(word);
      }
    } catch (const std::invalid_argument& e) {
      if (std::strncmp(e.what(), "digest bytes: ", 14) == 0) throw;
      refuse(where + e.what());
    }
    decoded.digests.push_back(readRecord(r, where));
  }
  requireEnd(r, DigestKind::GroupedDigest);
  return decoded;
}

}  // namespace digest_bytes
}  // namespace trel
