// Native members of the digest that Python does not reach: Mean, Dump, Reset,
// is_empty, moves and the state behind the byte format. Links the kernels alone. Exits non-zero on the first failed expectation.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <stdexcept>
#include <utility>
#include <vector>

#include "digest_bytes.h"
#include "tdigest.h"
#include "expect.h"

using native_test::failures;

namespace {


std::string dumpOf(const trel::TDigest& d) {
  std::ostringstream captured;
  std::streambuf* old = std::cerr.rdbuf(captured.rdbuf());
  d.Dump();
  std::cerr.rdbuf(old);
  return captured.str();
}

void emptyDigest() {
  trel::TDigest d(100, 500);
  EXPECT(d.is_empty());
  EXPECT(std::isnan(d.Mean()));
  EXPECT(dumpOf(d) == "min = 1.79769e+308, max = -1.79769e+308\n");
}

void bufferedValuesMakeItNonEmpty() {
  trel::TDigest d(100, 500);
  d.Add(1.0);
  EXPECT(!d.is_empty());  // buffered only, total weight still 0
  d.Add(2.0);
  EXPECT(d.Mean() == 1.5);
  EXPECT(dumpOf(d) == "0: mean = 1, weight = 1\n1: mean = 2, weight = 1\nmin = 1, max = 2\n");
}

void nanIsSkipped() {
  trel::TDigest d(100, 500);
  d.Add(std::nan(""));
  EXPECT(d.is_empty());
}

void dumpShowsJoinedCentroid() {
  // With delta 10 a tiny digest still joins neighbours in the middle.
  trel::TDigest d(10, 2);
  for (double x : {1.0, 2.0, 1.0, 2.0, 1.5, 1.5}) d.Add(x);
  const std::string dump = dumpOf(d);
  EXPECT(dump.find("min = 1, max = 2\n") != std::string::npos);
  EXPECT(d.Mean() == 1.5);
}

void resetRestoresTheEmptyState() {
  trel::TDigest d(50, 4);
  for (int i = 0; i < 100; ++i) d.Add(i);
  const double before = d.Quantile(0.3);
  d.Reset();
  EXPECT(d.is_empty());
  EXPECT(dumpOf(d) == "min = 1.79769e+308, max = -1.79769e+308\n");
  for (int i = 0; i < 100; ++i) d.Add(i);
  EXPECT(d.Quantile(0.3) == before);
}

void movesTakeTheContents() {
  trel::TDigest a(100, 10);
  for (int i = 0; i < 25; ++i) a.Add(i);
  const double median = a.Quantile(0.5);
  trel::TDigest b(std::move(a));
  EXPECT(b.Quantile(0.5) == median);
  trel::TDigest c(10, 1);
  c.Add(-7);
  c = std::move(b);
  EXPECT(c.Quantile(0.5) == median);
  EXPECT(c.Mean() == 12.0);
}

void copiesAreIndependent() {
  // Buffered values and the buffer's size travel with the copy.
  trel::TDigest a(100, 7);
  for (int i = 0; i < 60; ++i) a.Add((i * 37) % 60);
  trel::TDigest b(a);
  for (int i = 0; i < 30; ++i) {
    a.Add(i * 0.5);
    b.Add(i * 0.5);
  }
  EXPECT(dumpOf(a) == dumpOf(b));
  b.Add(1e6);
  EXPECT(dumpOf(a) != dumpOf(b));
  trel::TDigest c(10, 1);
  c = a;
  EXPECT(dumpOf(c) == dumpOf(a));
}

void stateTravelsThroughTheBytes() {
  // The plain-type encoder and decoder, without Python: same dump and mean after more adds.
  trel::TDigest a(50, 9);
  for (int i = 0; i < 500; ++i) a.Add(std::sin(i) * 100);
  const trel::DigestBlob written = a.blob();
  std::vector<unsigned char> blob(trel::digest_bytes::encodedSize(written));
  trel::digest_bytes::encode(written, blob.data());
  EXPECT(blob.size() == 52 + 16 * written.digests[0].centroids.size());
  EXPECT(blob[8] == 50 && blob[9] == 0 && blob[12] == 9);  // little-endian delta, buffer size
  trel::TDigest b = trel::TDigest::fromBytes(blob.data(), blob.size());
  for (int i = 0; i < 31; ++i) {
    a.Add(i);
    b.Add(i);
  }
  EXPECT(dumpOf(a) == dumpOf(b));
  EXPECT(a.Mean() == b.Mean());
  bool refused = false;
  try {
    trel::digest_bytes::decode(trel::DigestKind::DigestArray, blob.data(), blob.size());
  } catch (const std::invalid_argument&) {
    refused = true;
  }
  EXPECT(refused);
}

void mergeOfNothingKeepsTheDigest() {
  trel::TDigest d(100, 16);
  for (int i = 0; i < 1000; ++i) d.Add((i * 7919) % 1000);
  const std::string before = dumpOf(d);
  d.Merge(std::vector<const trel::TDigest*>{});
  EXPECT(dumpOf(d) == before);
}

}  // namespace

int main() {
  emptyDigest();
  bufferedValuesMakeItNonEmpty();
  nanIsSkipped();
  dumpShowsJoinedCentroid();
  resetRestoresTheEmptyState();
  movesTakeTheContents();
  copiesAreIndependent();
  stateTravelsThroughTheBytes();
  mergeOfNothingKeepsTheDigest();
  if (failures == 0) std::puts("native tests: all expectations held");
  return failures == 0 ? 0 : 1;
}
