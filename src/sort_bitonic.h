// The bitonic sort of 64-bit keys shared by the vectorised paths, written over a
// register type V (see sort_avx512.cpp, sort_avx2.cpp). Included only by those
// sources: everything here has internal linkage, so the copies compiled for
// different instruction sets never merge at link time, and nothing here calls a
// standard library template, whose one linked copy could carry either set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sort_kernels.h"

namespace trel {
namespace {

// A double's bits as a key compared signed: negatives get their low 63 bits
// flipped, so key order is the order under <, with -0.0 before 0.0. The map is
// its own inverse.
inline int64_t flippedScalar(int64_t u) {
  return u < 0 ? static_cast<int64_t>(static_cast<uint64_t>(u) ^ 0x7FFFFFFFFFFFFFFFull) : u;
}

// V provides Reg, kLanes, kBlockKeys (a power of two, at most 128), load, store, exchange (a, b) -> (min, max), reverse,
// cleanLanes (one bitonic register to ascending), sortColumns (kLanes registers
// to kLanes ascending registers) and flip (flippedScalar on every lane).
template <class V>
struct Bitonic {
  using Reg = typename V::Reg;
  static constexpr size_t W = V::kLanes;
  static constexpr size_t kBlock = V::kBlockKeys;  // sorted and cleaned in registers
  static constexpr size_t R = kBlock / W;         // registers per block

  // r holds a bitonic run of n registers: ascending after.
  template <size_t n>
  static inline void cleanRegs(Reg* r) {
    if constexpr (n > 1) {
#pragma GCC unroll 16
      for (size_t i = 0; i < n / 2; ++i) V::exchange(r[i], r[i + n / 2]);
      cleanRegs<n / 2>(r);
      cleanRegs<n / 2>(r + n / 2);
    } else {
      r[0] = V::cleanLanes(r[0]);
    }
  }

  // r holds two ascending runs of n/2 registers: one ascending run of n after.
  // Element i meets element n*W-1-i, which leaves two bitonic halves.
  template <size_t n>
  static inline void mergeRegs(Reg* r) {
#pragma GCC unroll 16
    for (size_t i = 0; i < n / 2; ++i) {
      Reg y = V::reverse(r[n - 1 - i]);
      V::exchange(r[i], y);
      r[n - 1 - i] = V::reverse(y);
    }
    cleanRegs<n / 2>(r);
    cleanRegs<n / 2>(r + n / 2);
  }

  // Ascending runs of `run` registers merged pairwise up to one run of R.
  template <size_t run>
  static inline void mergeRuns(Reg* r) {
    if constexpr (run < R) {
#pragma GCC unroll 16
      for (size_t s = 0; s < R; s += 2 * run) mergeRegs<2 * run>(r + s);
      mergeRuns<2 * run>(r);
    }
  }

  static inline void sortBlock(int64_t* k) {
    Reg r[R];
#pragma GCC unroll 16
    for (size_t i = 0; i < R; ++i) r[i] = V::load(k + i * W);
#pragma GCC unroll 16
    for (size_t g = 0; g < R; g += W) V::sortColumns(r + g);
    mergeRuns<1>(r);
#pragma GCC unroll 16
    for (size_t i = 0; i < R; ++i) V::store(k + i * W, r[i]);
  }

  // A bitonic block, ascending after.
  static inline void cleanBlock(int64_t* k) {
    Reg r[R];
#pragma GCC unroll 16
    for (size_t i = 0; i < R; ++i) r[i] = V::load(k + i * W);
    cleanRegs<R>(r);
#pragma GCC unroll 16
    for (size_t i = 0; i < R; ++i) V::store(k + i * W, r[i]);
  }

  static inline void exchangeAt(int64_t* lo, int64_t* hi) {
    Reg a = V::load(lo), b = V::load(hi);
    V::exchange(a, b);
    V::store(lo, a);
    V::store(hi, b);
  }

  // Half-cleaners at distance d over the segments of 2d from s to end.
  static void halfClean(int64_t* k, size_t s, size_t end, size_t d) {
    for (size_t seg = s; seg < end; seg += 2 * d) {
      for (size_t i = seg; i < seg + d && i + d < end; i += W) exchangeAt(k + i, k + i + d);
    }
  }

  // Half-cleaners at distances d and d/2 in one sweep over the keys: four vectors
  // a quarter segment apart meet in registers.
  static void halfCleanTwice(int64_t* k, size_t s, size_t end, size_t d) {
    const size_t h = d / 2;
    size_t seg = s;
    for (; seg + 2 * d <= end; seg += 2 * d) {
      for (size_t i = seg; i < seg + h; i += W) {
        Reg a = V::load(k + i), b = V::load(k + i + h), c = V::load(k + i + d), e = V::load(k + i + d + h);
        V::exchange(a, c);
        V::exchange(b, e);
        V::exchange(a, b);
        V::exchange(c, e);
        V::store(k + i, a);
        V::store(k + i + h, b);
        V::store(k + i + d, c);
        V::store(k + i + d + h, e);
      }
    }
    if (seg < end) {  // the last segment, cut short
      halfClean(k, seg, end, d);
      halfClean(k, seg, end, h);
    }
  }

  // Sorts N keys, N a multiple of the block. The network is that of the next power of
  // two with the largest key in every missing place: an exchange whose upper
  // place is missing leaves its lower key as it is, so it is skipped.
  static void sortKeys(int64_t* k, size_t N) {
    for (size_t b = 0; b < N; b += kBlock) sortBlock(k + b);
    for (size_t w = kBlock; w < N; w *= 2) {
      for (size_t s = 0; s + w < N; s += 2 * w) {
        // Key s+i meets key s+2w-1-i: vector s+i meets vector u reversed.
        for (size_t i = 0; i < w; i += W) {
          const size_t u = s + 2 * w - W - i;
          if (u >= N) continue;
          Reg a = V::load(k + s + i), b = V::reverse(V::load(k + u));
          V::exchange(a, b);
          V::store(k + s + i, a);
          V::store(k + u, V::reverse(b));
        }
        const size_t end = s + 2 * w < N ? s + 2 * w : N;
        size_t d = w / 2;
        for (; d >= 2 * kBlock; d /= 4) halfCleanTwice(k, s, end, d);
        if (d >= kBlock) halfClean(k, s, end, d);
        for (size_t b = s; b < end; b += kBlock) cleanBlock(k + b);
      }
    }
  }

  // Sorts the first n keys; the places up to the next block are filled with INT64_MAX
  // (at most paddedKeys(n) in all).
  static void sortPadded(int64_t* keys, size_t n) {
    const size_t N = (n + kBlock - 1) / kBlock * kBlock;
    for (size_t i = n; i < N; ++i) keys[i] = INT64_MAX;
    sortKeys(keys, N);
  }

  static void sortDoubles(double* values, size_t n, int64_t* keys) {
    int64_t* bits = reinterpret_cast<int64_t*>(values);  // read and written through intrinsics only
    size_t i = 0;
    for (; i + W <= n; i += W) V::store(keys + i, V::flip(V::load(bits + i)));
    for (; i < n; ++i) {
      int64_t u;
      std::memcpy(&u, values + i, sizeof u);
      keys[i] = flippedScalar(u);
    }
    sortPadded(keys, n);
    for (i = 0; i + W <= n; i += W) V::store(bits + i, V::flip(V::load(keys + i)));
    for (; i < n; ++i) {
      const int64_t u = flippedScalar(keys[i]);
      std::memcpy(values + i, &u, sizeof u);
    }
  }
};

}  // namespace
}  // namespace trel
