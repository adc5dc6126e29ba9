// The vectorised sorts, each compiled for its own instruction set (x86-64 only).
// Call one only where the processor runs it (sort.cpp decides).
#pragma once

#include <cstddef>
#include <cstdint>

namespace trel {
namespace sort_kernels {

// Keys a sort needs room for: n rounded up to a multiple of 128, the largest block.
constexpr size_t paddedKeys(size_t n) { return (n + 127) / 128 * 128; }

// Sort n >= 64 NaN-free doubles ascending, -0.0 before 0.0, through
// paddedKeys(n) keys of scratch.
void sortAvx512(double* values, size_t n, int64_t* scratch);
void sortAvx2(double* values, size_t n, int64_t* scratch);

// Sort n signed 64-bit keys ascending, in an array of room for paddedKeys(n).
void sortKeysAvx512(int64_t* keys, size_t n);
void sortKeysAvx2(int64_t* keys, size_t n);

}  // namespace sort_kernels
}  // namespace trel
