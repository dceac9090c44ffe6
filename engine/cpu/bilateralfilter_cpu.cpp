// The CPU bilateral pre-filter: single-precision weights, edge replication,
// truncating 8-bit packing.
#include "engine/cpu/bilateralfilter_cpu.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

namespace quenza {

namespace {

Float4 scaled(const Float4& p, float f) { return {p.x * f, p.y * f, p.z * f, p.w * f}; }

Float4 added(const Float4& a, const Float4& b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w};
}

uint32_t packComponent(float c)
{
    return static_cast<uint32_t>(std::fabs(c) * 255.0f) & 0xFFu;
}

float rowProgress(int y, int h)
{
    if (h < 2)
        return 40.0f; // a single row is the whole filter
    return static_cast<float>(y * double(0.4f) / (h - 1) * 100);
}

} // namespace

std::vector<float> generateGaussianCpu(float sigma, int radius)
{
    std::vector<float> table(size_t(2 * radius + 1));
    for (int i = 0; i <= 2 * radius; ++i) {
        const int d = i - radius;
        // At σ = 0 the centre would be 0/0; its weight is 1 at every other σ.
        const float q = d == 0 ? 0.0f : static_cast<float>(double(-d * d) / (sigma * 2.0 * sigma));
        table[size_t(i)] = static_cast<float>(std::exp(double(q)));
    }
    return table;
}

float euclideanLenCpu(const Float4& a, const Float4& b, float sigma)
{
    const float e = (b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y)
                    + (b.z - a.z) * (b.z - a.z) + (b.w - a.w) * (b.w - a.w);
    if (e == 0.0f)
        return 1.0f; // at σ = 0 this would be 0/0; equal colours always weigh 1
    const float q = static_cast<float>(-e / (sigma * 2.0 * sigma));
    return static_cast<float>(std::exp(double(q)));
}

Float4 rgbaIntToFloatCpu(uint32_t word)
{
    const float unit = 0.003921568859368563f;
    return {float(word & 0xFFu) * unit, float((word >> 8) & 0xFFu) * unit,
            float((word >> 16) & 0xFFu) * unit, float((word >> 24) & 0xFFu) * unit};
}

uint32_t rgbaFloatToIntCpu(const Float4& pixel)
{
    return packComponent(pixel.w) << 24 | packComponent(pixel.z) << 16
           | packComponent(pixel.y) << 8 | packComponent(pixel.x);
}

void bilateralFilterCpu(const uint32_t* source, uint32_t* destination, float sigmaR, int w,
                        int h, int radius, const float* spatialTable, ProgressCell* progress,
                        const StopFlag* stop)
{
    if (w <= 0 || h <= 0)
        return;
    const size_t pixels = size_t(w) * size_t(h);
    if (pixels > std::numeric_limits<size_t>::max() / sizeof(Float4))
        throw std::bad_alloc();
    if (sigmaR == 0.0f) {
        // Only colours equal to the centre's weigh, and their mean is that colour;
        // averaging them in floating point could truncate it a level down.
        for (int y = 0; y < h; ++y) {
            throwIfStopRequested(stop);
            reportProgress(progress, rowProgress(y, h));
            std::copy(source + size_t(y) * w, source + size_t(y + 1) * w,
                      destination + size_t(y) * w);
        }
        return;
    }
    std::vector<Float4> work(pixels);
    for (size_t i = 0; i < pixels; ++i)
        work[i] = rgbaIntToFloatCpu(source[i]);

    for (int y = 0; y < h; ++y) {
        throwIfStopRequested(stop);
        reportProgress(progress, rowProgress(y, h));
        for (int x = 0; x < w; ++x) {
            const Float4 centre = work[size_t(y) * w + x];
            Float4 total{0.0f, 0.0f, 0.0f, 0.0f};
            float weightSum = 0.0f;
            for (int i = -radius; i <= radius; ++i) {
                const int cy = std::clamp(y + i, 0, h - 1);
                for (int j = -radius; j <= radius; ++j) {
                    const int cx = std::clamp(x + j, 0, w - 1);
                    const Float4& p = work[size_t(cy) * w + cx];
                    const float spatial = spatialTable[i + radius] * spatialTable[j + radius];
                    const float factor = spatial * euclideanLenCpu(p, centre, sigmaR);
                    weightSum += factor;
                    total = added(total, scaled(p, factor));
                }
            }
            const float inverse = 1.0f / weightSum;
            destination[size_t(y) * w + x] = rgbaFloatToIntCpu(scaled(total, inverse));
        }
    }
}

} // namespace quenza
