// The CPU bilateral pre-filter's definition, pixel by pixel: single-precision
// weights and truncating 8-bit packing. The filter itself (vectorised rows per
// instruction set, their dispatcher and row scheduler) repeats exactly these
// operations: bilateralfilter_cpu_dispatch.cpp.
#include "engine/cpu/bilateralfilter_cpu.h"

#include <cmath>

namespace quenza {

namespace {

uint32_t packComponent(float c)
{
    return static_cast<uint32_t>(std::fabs(c) * 255.0f) & 0xFFu;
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

} // namespace quenza
