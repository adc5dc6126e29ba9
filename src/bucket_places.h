// Where rows go when pieces of a column are scattered into buckets, stably: a bucket
// holds its rows of the first piece, then of the second, and so on, so that rows of
// one bucket keep their column order whatever the number of pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trel {

// counts[p * buckets + b], the rows of piece p in bucket b, become the place of the
// piece's first row of that bucket; starts[b] to starts[b + 1] is bucket b (starts
// holds buckets + 1 entries, starts[0] the place of the first bucket).
inline void placeStably(uint64_t* counts, size_t pieces, size_t buckets, uint64_t* starts) {
  for (size_t b = 0; b < buckets; ++b) {
    uint64_t at = starts[b];
    for (size_t p = 0; p < pieces; ++p) {
      const uint64_t c = counts[p * buckets + b];
      counts[p * buckets + b] = at;
      at += c;
    }
    starts[b + 1] = at;
  }
}

// The calling thread's own `n` counters, copied from `from` (zeros if null). A piece
// counts and places its rows in these, not in its row of `counts`: the rows of pieces
// lie side by side, and a cache line written by two threads bounces between cores.
inline uint64_t* threadCounters(size_t n, const uint64_t* from) {
  thread_local std::vector<uint64_t> counters;
  if (from != nullptr) {
    counters.assign(from, from + n);
  } else {
    counters.assign(n, 0);
  }
  return counters.data();
}

}  // namespace trel
