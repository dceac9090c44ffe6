// Twiddles are computed in double precision and rounded once, so every factor is
// the nearest float to its exact value.
#include "engine/cpu/lane_fft.h"

#include <cmath>

namespace quenza {

// Factors n into passes, lays out each pass's twiddles and roots in one float array, then builds
// the map between output positions and frequencies; for n = 1 there are no passes.
LaneFftPlan::LaneFftPlan(int n) : m_n(n)
{
    std::vector<int> radices;
    int rest = n;
    while (rest % 8 == 0) {
        radices.push_back(8);
        rest /= 8;
    }
    while (rest % 4 == 0) {
        radices.push_back(4);
        rest /= 4;
    }
    // After the radix-4 loop at most one factor 2 remains, so a single check takes it.
    if (rest % 2 == 0) {
        radices.push_back(2);
        rest /= 2;
    }
    // Odd composite f never divides here, since its prime factors were already removed; 96 gives
    // radices 8, 4, 3.
    for (int f = 3; rest > 1; f += 2) {
        while (rest % f == 0) {
            radices.push_back(f);
            rest /= f;
        }
    }

    struct Offsets {
        size_t twiddles, roots;
    };
    std::vector<Offsets> offsets;
    size_t used = 0;
    int remaining = n;
    for (const int radix : radices) {
        // Each pass takes 2·remaining floats of twiddles (cosines, then sines) followed by 2·radix
        // floats of roots; for 96 that is 252 floats.
        offsets.push_back({used, used + 2 * size_t(remaining)});
        used += 2 * size_t(remaining) + 2 * size_t(radix);
        remaining /= radix;
    }
    // The array is sized once, before any pointer into it is kept in m_stages.
    m_values.resize(used);

    int length = n;
    for (size_t i = 0; i < radices.size(); ++i) {
        const int radix = radices[i];
        const int span = length / radix;
        float* twiddles = m_values.data() + offsets[i].twiddles;
        float* roots = m_values.data() + offsets[i].roots;
        for (int p = 0; p < span; ++p) {
            for (int u = 0; u < radix; ++u) {
                // p·u stays below length, so the angle is reduced exactly.
                const double angle = -2.0 * M_PI * double(p * u) / double(length);
                twiddles[size_t(p) * size_t(radix) + size_t(u)] = float(std::cos(angle));
                twiddles[size_t(length) + size_t(p) * size_t(radix) + size_t(u)] =
                    float(std::sin(angle));
            }
        }
        for (int t = 0; t < radix; ++t) {
            const double angle = -2.0 * M_PI * double(t) / double(radix);
            roots[t] = float(std::cos(angle));
            roots[radix + t] = float(std::sin(angle));
        }
        m_stages.push_back({radix, span, twiddles, twiddles + length, roots, roots + radix});
        length = span;
    }

    // Position i = u₁·(n/r₁) + u₂·(n/(r₁r₂)) + … holds frequency u₁ + r₁·u₂ + r₁r₂·u₃ + ….
    m_frequency.resize(size_t(n));
    m_position.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        // For 96 (spans 12, 3, 1), i = 13 gives digits 1, 0, 1 and frequency 1 + 8·0 + 32·1 = 33.
        int rest = i, frequency = 0, weight = 1;
        for (const LaneStage& st : m_stages) {
            frequency += weight * (rest / st.span);
            rest %= st.span;
            weight *= st.radix;
        }
        m_frequency[size_t(i)] = frequency;
        m_position[size_t(frequency)] = i;
    }
}

} // namespace quenza
