// The CPU bilateral pre-filter over packed 8-bit four-channel pixels.
#pragma once

#include "quenza/run_control.h"

#include <cstdint>
#include <vector>

namespace quenza {

// Four floats of one unpacked pixel; x, y, z, w are bytes 0…3 of the word
// (B, G, R, 0 with the pipeline's packing).
struct Float4 {
    float x, y, z, w;
};

// The spatial weights exp(−d² / (2σ²)) for the offsets d = −radius…radius, in
// single precision; entry i belongs to d = i − radius. The centre weight is 1, also
// for σ = 0, where every other weight is 0.
std::vector<float> generateGaussianCpu(float sigma, int radius);

// Range weight of the colour distance between a and b (all four components):
// exp(−|b − a|² / (2σ²)). Equal colours weigh 1 whatever σ is, also σ = 0.
float euclideanLenCpu(const Float4& a, const Float4& b, float sigma);

// Byte k of the word × 1/255 (single precision).
Float4 rgbaIntToFloatCpu(uint32_t word);

// Byte of each component = integer part of |c| × 255, low 8 bits; no rounding,
// no clamping.
uint32_t rgbaFloatToIntCpu(const Float4& pixel);

// Bilateral filter of a w × h image of packed words, window (2·radius + 1)² with
// edge replication, spatial weights from `spatialTable` (built for `radius`), range
// deviation `sigmaR` on the 0…1 scale. `source` and `destination` may be the same
// buffer. Writes y·0.4/(h − 1)·100 per cent into `progress` (if not null) at the
// start of each row y: 0 at the first row, 40 at the last. `stop` is read once a
// row; a set flag ends the call with RunStopped.
// Throws std::bad_alloc before writing anything if the working image (w·h·16 bytes)
// cannot be allocated. Thread-safe: all state is per call. Rows are filtered on
// the engine's shared helper threads within this run's share of the cores, and
// handed out in order: the progress values and their order are those of a
// single-threaded scan. The words written are exactly those of the
// pixel-by-pixel definition.
void bilateralFilterCpu(const uint32_t* source, uint32_t* destination, float sigmaR, int w,
                        int h, int radius, const float* spatialTable, ProgressCell* progress,
                        const StopFlag* stop = nullptr);

} // namespace quenza
