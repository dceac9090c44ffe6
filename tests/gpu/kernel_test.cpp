// The kernels' per-pixel bodies, launched on every device present: packing,
// threshold, wrap-around, divergence, the Fourier update and the spatial table.
#include "engine/gpu/kernel_bodies.h"
#include "tests/gpu/gpu_helpers.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>

namespace quenza {
namespace {

using namespace gpu;
using test::bindValues;
using test::download;
using test::kTestDevices;
using test::OnEachDevice;
using test::TestDevice;
using test::upload;

// "emulated_<case>" or "cuda_<case>".
template <class Case>
std::string caseOnDevice(const ::testing::TestParamInfo<std::tuple<TestDevice, Case>>& info,
                         const std::string& caseName)
{
    // Combine enumerates the device slowest, so callers pass the case's own name and the device
    // name goes in front.
    return test::testDeviceName(std::get<0>(info.param)) + "_" + caseName;
}

// The input value and the byte the packing must produce for it.
struct PackCase {
    float value;
    uint32_t byte;
};

void PrintTo(const PackCase& c, std::ostream* os) { *os << c.value << " -> " << c.byte; }

class PackResult : public OnEachDevice<std::tuple<TestDevice, PackCase>> {};

// Solved values leave the device as bytes: saturated to 0…1, scaled, truncated.
TEST_P(PackResult, SaturatesAndTruncates)
{
    const PackCase c = std::get<1>(GetParam());
    gpu::Device& device = this->device();
    // The value in each channel position, so every byte of the word is checked.
    const std::vector<Vec4> estimate{{c.value, 0.0f, 0.0f, 0.0f}, {0.0f, c.value, 0.0f, 0.0f},
                                     {0.0f, 0.0f, c.value, 0.0f}, {0.0f, 0.0f, 0.0f, c.value}};
    auto d_s = upload(device, estimate);
    DeviceBuffer<uint32_t> words(device, 4);
    // Four pixels of one row; each pixel carries the value in a different channel, so word k must
    // hold the byte at bits 8k and zero in its other three bytes.
    device.launchTransferResult(pixelShape(4, 1), d_s.get(), words.get(), 4, 1);
    const auto packed = download(device, words);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(packed[size_t(k)], c.byte << (8 * k)) << "channel " << k;
}

// Worked values: 0.5 × 255 = 127.5 truncates to 127, 0.999 × 255 = 254.7 to 254, 0.00392 × 255 =
// 0.9996 to 0; 1.3 saturates to 255, negatives and NaN give 0. The name uses index % 10 because
// there are ten cases per device.
INSTANTIATE_TEST_SUITE_P(
    Table, PackResult,
    ::testing::Combine(
        ::testing::ValuesIn(kTestDevices),
        ::testing::Values(PackCase{0.0f, 0}, PackCase{0.5f, 127}, PackCase{0.999f, 254},
                          PackCase{1.0f, 255}, PackCase{1.3f, 255}, PackCase{-0.1f, 0},
                          PackCase{-0.02f, 0}, PackCase{std::numeric_limits<float>::quiet_NaN(), 0},
                          PackCase{100.0f / 255.0f, 100}, PackCase{0.00392f, 0})),
    [](const auto& info) { return caseOnDevice(info, "case" + std::to_string(info.index % 10)); });

// Circular forward differences, threshold and divergence against a direct
// computation on the torus, on sizes that leave partial blocks.
struct Size {
    unsigned w, h;
};

void PrintTo(const Size& s, std::ostream* os) { *os << s.w << "x" << s.h; }

class DifferencesOnTheTorus : public OnEachDevice<std::tuple<TestDevice, Size>> {};

TEST_P(DifferencesOnTheTorus, MatchADirectComputation)
{
    // Plain variables, not a structured binding: the lambda below captures them,
    // which C++17 allows only for variables.
    const Size size = std::get<1>(GetParam());
    const unsigned w = size.w, h = size.h;
    gpu::Device& device = this->device();
    const size_t n = size_t(w) * h;
    // One row per pixel and one column per channel, uniform in [0, 1).
    const cv::Mat noise = cv::Mat(int(n), 4, CV_32F);
    cv::randu(noise, 0.0, 1.0);
    std::vector<Vec4> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = Vec4{noise.at<float>(int(i), 0), noise.at<float>(int(i), 1),
                    noise.at<float>(int(i), 2), noise.at<float>(int(i), 3)};
    // Wraps both coordinates, so at the right edge x + 1 reads column 0 and at the bottom y + 1
    // reads row 0.
    auto at = [&](unsigned x, unsigned y) { return s[size_t(y % h) * w + x % w]; };

    const auto sTex = bindValues(device, ElementFormat::Float4, w, h, 0, s);
    DeviceBuffer<Vec4> d_h(device, n), d_v(device, n);
    // A zero threshold keeps every difference, so h and v are the raw forward differences.
    device.launchUpdateHV(pixelShape(w, h), *sTex.texture, d_h.get(), d_v.get(), w, h, 0.0f);
    const auto hs = download(device, d_h);
    const auto vs = download(device, d_v);
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            // Exact equality holds because both sides subtract the same two floats.
            ASSERT_EQ(hs[i].x, at(x + 1, y).x - at(x, y).x) << x << "," << y;
            ASSERT_EQ(hs[i].w, at(x + 1, y).w - at(x, y).w) << x << "," << y;
            ASSERT_EQ(vs[i].z, at(x, y + 1).z - at(x, y).z) << x << "," << y;
        }
    }

    const auto hTex = bindValues(device, ElementFormat::Float4, w, h, 0, hs);
    const auto vTex = bindValues(device, ElementFormat::Float4, w, h, 0, vs);
    // One buffer per colour channel; only channel 1 is checked below.
    DeviceBuffer<Vec2> n0(device, n), n1(device, n), n2(device, n);
    device.launchUpdateN(pixelShape(w, h), *hTex.texture, *vTex.texture, n0.get(), n1.get(),
                         n2.get(), w, h);
    const auto div1 = download(device, n1);
    double sum = 0.0;
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            // The left and upper neighbours wrap as well; on a one-pixel-wide image the left
            // neighbour is the pixel itself.
            const size_t left = size_t(y) * w + (x + w - 1) % w;
            const size_t above = size_t((y + h - 1) % h) * w + x;
            // Backward differences of the forward differences; the second element of each pair is
            // expected to be exactly 0.
            ASSERT_EQ(div1[i].x, (hs[left].y - hs[i].y) + (vs[above].y - vs[i].y)) << x << "," << y;
            ASSERT_EQ(div1[i].y, 0.0f);
            sum += div1[i].x;
        }
    }
    // Each h and v value enters once with a plus sign and once with a minus sign, so the terms
    // cancel; the tolerance covers float rounding.
    EXPECT_NEAR(sum, 0.0, 1e-4) << "a divergence on the torus sums to zero";
}

// The 1 × 5 and 33 × 1 images make a pixel its own horizontal or vertical neighbour.
INSTANTIATE_TEST_SUITE_P(Sizes, DifferencesOnTheTorus,
                         ::testing::Combine(::testing::ValuesIn(kTestDevices),
                                            ::testing::Values(Size{16, 16}, Size{19, 7},
                                                              Size{1, 5}, Size{33, 1},
                                                              Size{40, 18})),
                         [](const auto& info) {
                             const Size size = std::get<1>(info.param);
                             return caseOnDevice(info, std::to_string(size.w) + "x"
                                                           + std::to_string(size.h));
                         });

// A 4 × 4 image, zero but for S(1, 0) = (0.5, b, 0, w): pixel (0, 0) has the
// horizontal difference (0.5, b, 0) and no vertical one, energy 0.25 + b².
struct ThresholdCase {
    const char* name;
    float b;            // second-channel difference
    float w;            // fourth-channel difference, never part of the energy
    float threshold;
    // The expected outcome: all of pixel (0, 0)'s channels either kept or set to 0.
    bool kept;
};

void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }

class HardThreshold : public OnEachDevice<std::tuple<TestDevice, ThresholdCase>> {};

TEST_P(HardThreshold, KeepsOrDropsAllChannelsTogether)
{
    const ThresholdCase c = std::get<1>(GetParam());
    std::vector<Vec4> s(16, Vec4{0.0f, 0.0f, 0.0f, 0.0f});
    // Index 1 is pixel (1, 0), so only h at pixel (0, 0) sees the 0.5; v there is S(0, 1) − S(0,
    // 0) = 0.
    s[1] = Vec4{0.5f, c.b, 0.0f, c.w};
    gpu::Device& device = this->device();
    const auto sTex = bindValues(device, ElementFormat::Float4, 4, 4, 0, s);
    DeviceBuffer<Vec4> d_h(device, 16), d_v(device, 16);
    device.launchUpdateHV(pixelShape(4, 4), *sTex.texture, d_h.get(), d_v.get(), 4, 4,
                          c.threshold);
    // Only pixel 0's horizontal difference is checked.
    const Vec4 h = download(device, d_h)[0];
    if (c.kept) {
        EXPECT_EQ(h.x, 0.5f);
        EXPECT_EQ(h.y, c.b);
        EXPECT_EQ(h.w, c.w);
    } else {
        EXPECT_EQ(h.x, 0.0f);
        EXPECT_EQ(h.y, 0.0f);
        EXPECT_EQ(h.w, 0.0f);
    }
}

// Energy 0.25 against 0.25 is kept and against the next float up is dropped; b = 0.25 gives 0.25 +
// 0.0625 = 0.3125, kept at 0.3125 and dropped at 0.32 together with the 0.5; w = 0.9 would add
// 0.81 if it counted, yet the pixel is dropped at 0.26.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardThreshold,
    ::testing::Combine(
        ::testing::ValuesIn(kTestDevices),
        ::testing::Values(
            ThresholdCase{"energyEqualToThresholdKeeps", 0.0f, 0.0f, 0.25f, true},
            ThresholdCase{"energyJustBelowDrops", 0.0f, 0.0f, std::nextafter(0.25f, 1.0f), false},
            ThresholdCase{"channelsSumTheirEnergy", 0.25f, 0.0f, 0.3125f, true},
            ThresholdCase{"smallChannelDropsWithTheRest", 0.25f, 0.0f, 0.32f, false},
            ThresholdCase{"fourthChannelDoesNotCount", 0.0f, 0.9f, 0.26f, false},
            ThresholdCase{"zeroThresholdKeepsEverything", 0.0f, 0.0f, 0.0f, true})),
    [](const auto& info) { return caseOnDevice(info, std::get<1>(info.param).name); });

class FourierUpdate : public OnEachDevice<> {};

// The Fourier update: (β·F + B) / (1 + β·g), and at the zero frequency B alone.
TEST_P(FourierUpdate, SolvesEachFrequencyAndKeepsTheMean)
{
    // Fifteen frequencies on a 5 × 3 grid; index 0 is the zero frequency.
    const unsigned w = 5, h = 3, n = w * h;
    const float beta = 8.0f;
    std::vector<float> g(n);
    std::vector<Vec2> b(3 * n), f(n);
    for (unsigned i = 0; i < n; ++i) {
        // g is 0 at the zero frequency, where the formula's denominator would be 1 and F would
        // still count.
        g[i] = i == 0 ? 0.0f : 0.25f * float(i);
        f[i] = Vec2{1.0f + float(i), -2.0f};
        for (unsigned c = 0; c < 3; ++c)
            b[c * n + i] = Vec2{float(c * 100 + i), float(c)};
    }
    gpu::Device& device = this->device();
    const auto gTex = bindValues(device, ElementFormat::Float, w, h, 0, g);
    const auto bTex3 = bindValues(device, ElementFormat::Float2, w, h, 3, b);
    auto FS = upload(device, f);
    // Channel 2 picks the third layer. At i = 1: den = 8 × 0.25 + 1 = 3, x = (2 × 8 + 201) / 3 =
    // 217 / 3 and y = (−2 × 8 + 2) / 3 = −14 / 3.
    device.launchUpdateFS(pixelShape(w, h), *gTex.texture, *bTex3.texture, FS.get(), w, h, 2, beta);
    const auto out = download(device, FS);
    // Exact: at the zero frequency the output copies B, and F plays no part.
    EXPECT_EQ(out[0].x, b[2 * n].x) << "zero frequency: the channel's own spectrum";
    EXPECT_EQ(out[0].y, b[2 * n].y);
    for (unsigned i = 1; i < n; ++i) {
        const float den = beta * g[i] + 1.0f;
        // FLOAT_EQ allows a few ulps, since the device's division may round differently from the
        // host's.
        EXPECT_FLOAT_EQ(out[i].x, (f[i].x * beta + b[2 * n + i].x) / den) << i;
        EXPECT_FLOAT_EQ(out[i].y, (f[i].y * beta + b[2 * n + i].y) / den) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, FourierUpdate, ::testing::ValuesIn(kTestDevices),
                         test::deviceParamName);

struct TableCase {
    float sigma;
    int radius;
};

void PrintTo(const TableCase& c, std::ostream* os)
{
    *os << "sigma " << c.sigma << ", radius " << c.radius;
}

class SpatialTable : public OnEachDevice<std::tuple<TestDevice, TableCase>> {};

TEST_P(SpatialTable, IsTheGaussianOfTheOffset)
{
    const auto [sigma, radius] = std::get<1>(GetParam());
    gpu::Device& device = this->device();
    // 2r + 1 entries; entry i holds offset d = i − r.
    DeviceBuffer<float> table(device, size_t(2 * radius + 1));
    device.launchGenerateGaussian(lineShape(unsigned(2 * radius + 1)), table.get(), sigma, radius);
    const auto values = download(device, table);
    for (int i = 0; i <= 2 * radius; ++i) {
        const int d = i - radius;
        // σ = 0 means a single spike of 1 at the centre. The absolute 1e-30 covers tails that
        // underflow: at σ = 0.1 and d = 5 the exponent is −1250.
        const double expected = sigma == 0.0f ? (d == 0 ? 1.0 : 0.0)
                                              : std::exp(-double(d * d) / (2.0 * sigma * sigma));
        EXPECT_NEAR(values[size_t(i)], expected, 1e-5 * expected + 1e-30) << "offset " << d;
    }
    // exp(0) is exactly 1, so the centre weight must be exactly 1.
    EXPECT_EQ(values[size_t(radius)], 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpatialTable,
                         ::testing::Combine(::testing::ValuesIn(kTestDevices),
                                            ::testing::Values(TableCase{4.0f, 5},
                                                              TableCase{0.1f, 5},
                                                              TableCase{0.0f, 5},
                                                              TableCase{2.5f, 12})),
                         [](const auto& info) {
                             // index % 4 because there are four cases per device.
                             return caseOnDevice(info, "case" + std::to_string(info.index % 4));
                         });

// What a card rejects, the emulation rejects: reads outside device memory and a
// texture read in the wrong format.
TEST(EmulatedDevice, RefusesWhatACardWouldFaultOn)
{
    EmulatedDevice device;
    DeviceBuffer<Vec4> small(device, 8);
    std::vector<Vec4> host(64);
    // Reads 64 elements from an 8-element buffer.
    EXPECT_THROW(device.copy(host.data(), small.get(), 64 * sizeof(Vec4), CopyKind::DeviceToHost),
                 cv::Exception);
    // A host pointer given as the source of a device-to-device copy.
    EXPECT_THROW(device.copy(small.get(), host.data(), sizeof(Vec4), CopyKind::DeviceToDevice),
                 cv::Exception);
    const auto floats = bindValues(device, ElementFormat::Float, 8, 8, 0, std::vector<float>(64));
    DeviceBuffer<Vec4> d_h(device, 64), d_v(device, 64);
    // A texture of single floats where the kernel reads four-float pixels.
    EXPECT_THROW(device.launchUpdateHV(pixelShape(8, 8), *floats.texture, d_h.get(), d_v.get(), 8,
                                       8, 0.0f),
                 cv::Exception);
    const auto pixels = bindValues(device, ElementFormat::Float4, 8, 8, 0, std::vector<Vec4>(64));
    // The same launch over a Float4 texture succeeds, so each refusal comes from the one argument
    // that differs.
    EXPECT_NO_THROW(device.launchUpdateHV(pixelShape(8, 8), *pixels.texture, d_h.get(), d_v.get(),
                                          8, 8, 0.0f));
    // The h output holds 8 elements for 64 pixels.
    EXPECT_THROW(device.launchUpdateHV(pixelShape(8, 8), *pixels.texture, small.get(), d_v.get(),
                                       8, 8, 0.0f),
                 cv::Exception);
    // Normalised reading is refused on a float array.
    EXPECT_THROW(device.bindTexture(*floats.array, ReadMode::NormalizedFloat), cv::Exception);
}

} // namespace
} // namespace quenza
