// The threshold step's decisions rest on energies rounded operation by operation.
// A compiler that fused a square into the running sum (a multiply-add) would
// round once where the definition rounds twice, and on the inputs below that
// flips the decision: these tests fail in every build of the kernels that fuses.
// A grey photo's one channel must decide as its three equal channels would.
#include "engine/cpu/instruction_set.h"
#include "engine/cpu/spectral_kernels.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace quenza {
namespace {

// Two successive terms of the energy h0², v0², h1², v1², h2², v2²:
//   first  = (2⁻¹²)² = 2⁻²⁴, exact;
//   second = (1 + 2⁻¹²)² = 1 + 2⁻¹¹ + 2⁻²⁴, which rounds (a tie, to even) to
//            1 + 2⁻¹¹; adding 2⁻²⁴ is a tie again: the energy is 1 + 2⁻¹¹.
// Fused, 2⁻²⁴ + (1 + 2⁻¹¹ + 2⁻²⁴) = 1 + 2⁻¹¹ + 2⁻²³ is rounded once, exactly.
const float kFirst = std::ldexp(1.0f, -12);
const float kSecond = 1.0f + std::ldexp(1.0f, -12);
const float kSeparate = 1.0f + std::ldexp(1.0f, -11);
const float kFused = kSeparate + std::ldexp(1.0f, -23);

struct Case {
    int channels;  // 3 or 1
    int position;  // of the first of the two terms among h0, v0, h1, v1, h2, v2
    float threshold;
    bool dropped; // with the energy rounded term by term
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.channels << " channels, terms " << c.position << " and " << c.position + 1;
}

using ChoiceAndCase = std::tuple<KernelChoice, Case>;

class ThresholdRounding : public ::testing::TestWithParam<ChoiceAndCase> {
protected:
    void TearDown() override { setKernelChoice(KernelChoice::Best); }
};

// Pixel 1 of a four-pixel row: h = a[2] − a[1] and v = b[1] − a[1] with a[1] = 0.
TEST_P(ThresholdRounding, EnergyIsRoundedTermByTerm)
{
    const KernelChoice choice = std::get<0>(GetParam());
    const Case c = std::get<1>(GetParam());
    setKernelChoice(choice);
    const SpectralKernels& kernels = spectralKernels();

    constexpr int cols = 4;
    std::array<std::array<float, cols>, 3> a{}, b{}, h{}, v{};
    const auto place = [&](int term, float value) {
        if (term % 2 == 0)
            a[size_t(term / 2)][2] = value; // h of channel term/2
        else
            b[size_t(term / 2)][1] = value; // v of channel term/2
    };
    place(c.position, kFirst);
    place(c.position + 1, kSecond);

    std::array<std::array<float, cols>, 3> g{};
    const float* as[] = {a[0].data(), a[1].data(), a[2].data()};
    const float* bs[] = {b[0].data(), b[1].data(), b[2].data()};
    float* hs[] = {h[0].data(), h[1].data(), h[2].data()};
    float* vs[] = {v[0].data(), v[1].data(), v[2].data()};
    float* gs[] = {g[0].data(), g[1].data(), g[2].data()};
    if (c.channels == 3)
        kernels.thresholdRow3(as, bs, cols, c.threshold, vs, gs, hs);
    else
        kernels.thresholdRow1(as, bs, cols, c.threshold, vs, gs, hs);

    for (int k = 0; k < c.channels; ++k) {
        const float wantH = c.dropped ? 0.0f : a[size_t(k)][2];
        const float wantV = c.dropped ? 0.0f : b[size_t(k)][1];
        EXPECT_EQ(h[size_t(k)][1], wantH) << "channel " << k;
        EXPECT_EQ(v[size_t(k)][1], wantV) << "channel " << k;
    }
}

const Case kCases[] = {
    // Below the fused energy: only a build that rounds term by term drops it.
    {3, 0, kFused, true},
    {3, 1, kFused, true},
    {3, 2, kFused, true},
    {3, 3, kFused, true},
    {3, 4, kFused, true},
    {1, 0, kFused, true},
    // Exactly the separately rounded energy: kept (the comparison is strict).
    {3, 2, kSeparate, false},
    {1, 0, kSeparate, false},
};

std::string caseName(const ::testing::TestParamInfo<ChoiceAndCase>& info)
{
    const Case c = std::get<1>(info.param);
    return std::string(std::get<0>(info.param) == KernelChoice::Portable ? "Portable" : "Best")
           + "_channels" + std::to_string(c.channels) + "_terms" + std::to_string(c.position)
           + std::to_string(c.position + 1) + (c.dropped ? "_dropped" : "_kept");
}

INSTANTIATE_TEST_SUITE_P(Table, ThresholdRounding,
                         ::testing::Combine(::testing::Values(KernelChoice::Best,
                                                              KernelChoice::Portable),
                                            ::testing::ValuesIn(kCases)),
                         caseName);

// One channel standing for three equal ones must decide as the three do. Their
// energy is h² + v² added three times over, rounded term by term; that is not
// three times h² + v² (nor h² + v² against a third of the threshold), and the
// row below is chosen so that the shortcuts decide some pixels otherwise: the
// grey kernel must agree with the three-channel kernel on every pixel, at
// thresholds equal to the pixels' own energies and one step either side.
class GreyThreshold : public ::testing::TestWithParam<KernelChoice> {
protected:
    void TearDown() override { setKernelChoice(KernelChoice::Best); }

    // The rows of one call: the same input row for every channel, and what the
    // kernel writes for each.
    struct Row3 {
        static constexpr int kCols = 256;
        std::vector<float> hRows[3], vRows[3], gRows[3];
        const float* rowA[3];
        const float* rowB[3];
        float* hs[3];
        float* vs[3];
        float* gs[3];
        Row3()
        {
            for (int k = 0; k < 3; ++k) {
                hRows[k].assign(kCols, 0.0f);
                vRows[k].assign(kCols, 0.0f);
                gRows[k].assign(kCols, 0.0f);
                hs[k] = hRows[k].data();
                vs[k] = vRows[k].data();
                gs[k] = gRows[k].data();
            }
        }
        const float* const* a(const std::vector<float>& row)
        {
            for (const float*& p : rowA)
                p = row.data();
            return rowA;
        }
        const float* const* b(const std::vector<float>& row)
        {
            for (const float*& p : rowB)
                p = row.data();
            return rowB;
        }
        float* const* h() { return hs; }
        float* const* v() { return vs; }
        float* const* g() { return gs; }
    };
};

TEST_P(GreyThreshold, DecidesAsThreeEqualChannels)
{
    setKernelChoice(GetParam());
    const SpectralKernels& kernels = spectralKernels();

    // Differences of all sizes, many with long mantissas.
    constexpr int cols = Row3::kCols;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> level(0.0f, 1.0f);
    std::vector<float> a(cols), b(cols);
    for (int x = 0; x < cols; ++x) {
        a[size_t(x)] = level(rng) * std::ldexp(1.0f, -int(x % 12));
        b[size_t(x)] = level(rng) * std::ldexp(1.0f, -int(x % 12));
    }
    // Each pixel's three-channel energy, summed as the definition sums it.
    const auto energy = [&](int x) {
        const float h = a[size_t((x + 1) % cols)] - a[size_t(x)], v = b[size_t(x)] - a[size_t(x)];
        float e = 0.0f;
        for (int k = 0; k < 3; ++k) {
            e += h * h;
            e += v * v;
        }
        return e;
    };

    int shortcutsWrong = 0;
    for (int x = 0; x < cols; x += 3) {
        for (const float threshold : {energy(x), std::nextafter(energy(x), 0.0f),
                                      std::nextafter(energy(x), 1.0f)}) {
            // Three equal channels; the grey channel; one channel against a third of
            // the threshold. v starts as the row above's (here all zero).
            Row3 three, grey, third;
            kernels.thresholdRow3(three.a(a), three.b(b), cols, threshold, three.v(), three.g(),
                                  three.h());
            kernels.thresholdRowGrey(grey.a(a), grey.b(b), cols, threshold, grey.v(), grey.g(),
                                     grey.h());
            kernels.thresholdRow1(third.a(a), third.b(b), cols, threshold / 3.0f, third.v(),
                                  third.g(), third.h());
            for (int p = 0; p < cols; ++p) {
                ASSERT_EQ(grey.hRows[0][size_t(p)], three.hRows[0][size_t(p)])
                    << "pixel " << p << ", threshold of " << x;
                ASSERT_EQ(grey.vRows[0][size_t(p)], three.vRows[0][size_t(p)])
                    << "pixel " << p << ", threshold of " << x;
                ASSERT_EQ(grey.gRows[0][size_t(p)], three.gRows[0][size_t(p)])
                    << "pixel " << p << ", threshold of " << x;
            }
            shortcutsWrong += third.hRows[0] != three.hRows[0] || third.vRows[0] != three.vRows[0];
        }
    }
    // Otherwise the row would not tell the exact sum from the shortcut.
    EXPECT_GT(shortcutsWrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, GreyThreshold,
                         ::testing::Values(KernelChoice::Best, KernelChoice::Portable),
                         [](const auto& info) {
                             return std::string(info.param == KernelChoice::Portable ? "Portable"
                                                                                     : "Best");
                         });

} // namespace
} // namespace quenza
