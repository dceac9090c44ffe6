// The GPU solver's driver: schedule and progress, the fourth channel, constant
// images, input checks, the one-run-at-a-time lock, stopping, and device
// failures at every point of a run. What needs to watch or break the device runs
// on the emulated device; the results run on every device present.
#include "engine/cpu/quenzaSmoothing_gold.h"
#include "engine/gpu/device_emulated.h"
#include "engine/gpu/gpu_turn.h"
#include "engine/gpu/quenzaSmoothing_cuda.h"
#include "tests/engine/fixtures.h"
#include "tests/gpu/gpu_helpers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quenza {
namespace {

using gpu::EmulatedDevice;
using gpu::EmulatedFaults;

// Records, at each threshold launch (one per iteration), the progress the
// driver reported and the threshold it passed; optionally asks for a stop.
class WatchingDevice : public EmulatedDevice {
public:
    // progress may be null; in that case -1 is recorded for each iteration.
    explicit WatchingDevice(const ProgressCell* progress, EmulatedFaults faults = {})
        : EmulatedDevice(faults), m_progress(progress)
    {
    }
    // The threshold launch happens once per iteration, so thresholds.size() counts the iterations
    // run so far.
    void launchUpdateHV(const gpu::LaunchShape& shape, const gpu::DeviceTexture& sTex,
                        gpu::Vec4* d_h, gpu::Vec4* d_v, unsigned w, unsigned h,
                        float thre) override
    {
        progressSeen.push_back(m_progress ? m_progress->load() : -1.0f);
        thresholds.push_back(thre);
        lockHeld.push_back(runLockIsHeld());
        // stopAfter counts launches from 1. With 3, the flag is raised during the third launch,
        // which still completes; the driver has to notice the flag before a fourth launch.
        if (stop && thresholds.size() == stopAfter)
            stop->store(true);
        EmulatedDevice::launchUpdateHV(shape, sTex, d_h, d_v, w, h, thre);
    }
    void launchBilateralFilter(const gpu::LaunchShape& shape, const gpu::DeviceTexture& rgbaTex,
                               const gpu::DeviceTexture& gaussianTex, uint32_t* od, float e_d,
                               int w, int h, int r) override
    {
        // Only the lock is recorded here, so lockHeld gets one entry per pre-filter launch plus
        // one per iteration.
        lockHeld.push_back(runLockIsHeld());
        EmulatedDevice::launchBilateralFilter(shape, rgbaTex, gaussianTex, od, e_d, w, h, r);
    }

    // True whenever the GPU turn is taken, by anyone, not only by this device's run.
    static bool runLockIsHeld()
    {
        return gpuTurnTaken();
    }

    std::vector<float> progressSeen, thresholds;
    std::vector<bool> lockHeld;
    StopFlag* stop = nullptr;
    size_t stopAfter = 0;

private:
    const ProgressCell* m_progress;
};

// Random BGRA bytes with the fourth channel zeroed, in the CV_8UC4 form the solver asserts on.
cv::Mat randomPacked(int rows, int cols, uint64_t seed)
{
    cv::Mat packed = test::randomImage(rows, cols, CV_8UC4, 0, 256, seed);
    std::vector<cv::Mat> planes;
    cv::split(packed, planes);
    planes[3].setTo(0);
    cv::merge(planes, packed);
    return packed;
}

// iterations is the expected length of the β schedule for lambda and kappa. For λ 0.02 and κ 2,
// 0.02·2^22 is below 100000 but 0.02·2^23 is not, so the exponents 0 to 22 give 23 iterations.
struct ScheduleCase {
    float lambda, kappa;
    size_t iterations;
    bool bilateral;
};

void PrintTo(const ScheduleCase& c, std::ostream* os)
{
    *os << "lambda " << c.lambda << ", kappa " << c.kappa << (c.bilateral ? ", pre-filter" : "");
}

// Runs only on the emulated device, through WatchingDevice, since it needs to watch every launch.
class GpuSchedule : public ::testing::TestWithParam<ScheduleCase> {};

// β runs from λ by κ while below 100000; before each iteration the progress is
// the share of the logarithmic schedule done, over the full band with or
// without the pre-filter, and the threshold is λ/β.
TEST_P(GpuSchedule, IteratesAndReportsLikeTheCpuSolver)
{
    const ScheduleCase c = GetParam();
    ProgressCell progress{-1.0f};
    WatchingDevice device(&progress);
    cv::Mat out;
    // 4.0 and 0.1 are passed whether or not the pre-filter is on.
    quenzaSmoothingCuda(device, out, randomPacked(8, 12, 1), c.lambda, c.kappa, c.bilateral, 4.0f,
                        0.1f, &progress);
    ASSERT_EQ(device.thresholds.size(), c.iterations);
    const std::vector<float> betas = betaSchedule(c.lambda, c.kappa);
    // Progress rises by a fixed step per iteration on a logarithmic scale. For λ 0.02 and κ 2 the
    // step is 100·ln2/ln(5,000,000), about 4.5, so the last of the 23 reports is near 98.9.
    const float step = 100.0f * std::log(c.kappa) / std::log(100000.0f / c.lambda);
    for (size_t i = 0; i < c.iterations; ++i) {
        // Exact float equality: the driver must compute λ/β exactly as written here, with the same
        // β values.
        EXPECT_EQ(device.thresholds[i], c.lambda / betas[i]) << i;
        // The last argument is false even for prefiltered cases, so the pre-filter does not shift
        // the reported progress.
        EXPECT_EQ(device.progressSeen[i], solverProgress(betas[i], c.lambda, c.kappa, false)) << i;
        EXPECT_NEAR(device.progressSeen[i], float(i) * step, 1e-2f) << i;
    }
    EXPECT_NEAR(device.progressSeen.front(), 0.0f, 1e-4f);
    EXPECT_LT(device.progressSeen.back(), 100.0f);
    // The cell still holds the last value reported before an iteration, so nothing is written when
    // the solve ends.
    EXPECT_EQ(progress.load(), device.progressSeen.back()) << "nothing written after the last";
    // Every device allocation of the run has been freed by the time it returns.
    EXPECT_EQ(device.liveAllocations(), 0u);
}

// Counts follow the schedule rule. For λ 0.1 and κ 8, 8^6·0.1 is below 100000 and 8^7·0.1 is not,
// which gives 7. For κ 1.05, 316 steps stay below the limit, which gives 317.
INSTANTIATE_TEST_SUITE_P(Cases, GpuSchedule,
                         ::testing::Values(ScheduleCase{0.02f, 2.0f, 23, false},
                                           ScheduleCase{0.02f, 2.0f, 23, true},
                                           ScheduleCase{0.1f, 8.0f, 7, false},
                                           ScheduleCase{0.02f, 1.05f, 317, false}),
                         [](const auto& info) {
                             return std::to_string(info.param.iterations) + "Iterations"
                                    + (info.param.bilateral ? "Prefiltered" : "");
                         });

TEST(GpuSolver, HoldsTheRunLockThroughoutThePreFilterAndTheSolve)
{
    WatchingDevice device(nullptr);
    cv::Mat out;
    quenzaSmoothingCuda(device, out, randomPacked(8, 8, 2), 0.1f, 8.0f, true, 4.0f, 0.1f, nullptr);
    // One pre-filter launch, plus the 7 iterations that λ 0.1 and κ 8 give.
    ASSERT_EQ(device.lockHeld.size(), 1u + 7u);
    for (const bool held : device.lockHeld)
        EXPECT_TRUE(held);
    // Checked after the call returns, so the turn must have been released on the way out.
    EXPECT_FALSE(WatchingDevice::runLockIsHeld()) << "released after the run";
}

// The fourth channel takes no part: any values there give the same result, and
// byte 3 of the result is 0.
class GpuSolverOnDevice : public test::OnEachDevice<> {};

TEST_P(GpuSolverOnDevice, FourthChannelHasNoInfluence)
{
    const cv::Mat zero = randomPacked(24, 20, 3);
    cv::Mat noisy = zero.clone();
    const cv::Mat alpha = test::randomImage(24, 20, CV_8UC1, 0, 256, 9);
    // The channel pair {0, 3} copies alpha's only channel into noisy's channel 3 and leaves
    // channels 0 to 2 untouched.
    cv::mixChannels(&alpha, 1, &noisy, 1, std::vector<int>{0, 3}.data(), 1);
    // Guards against the random alpha happening to be all zero, which would make the comparison
    // below meaningless.
    ASSERT_GT(cv::norm(zero, noisy, cv::NORM_INF), 0.0);
    gpu::Device& device = this->device();
    cv::Mat a, b;
    // With the pre-filter off, 0 and 0 are passed for its two parameters and are accepted.
    quenzaSmoothingCuda(device, a, zero, 0.02f, 2.0f, false, 0, 0, nullptr);
    quenzaSmoothingCuda(device, b, noisy, 0.02f, 2.0f, false, 0, 0, nullptr);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    std::vector<cv::Mat> planes;
    cv::split(a, planes);
    EXPECT_EQ(cv::countNonZero(planes[3]), 0);
}

class ConstantImage : public test::OnEachDevice<std::tuple<test::TestDevice, int>> {};

// No differences anywhere: the image comes back, each byte equal or one level
// lower (the transforms reproduce it only approximately and packing truncates).
TEST_P(ConstantImage, ComesBackWithinOneLevelBelow)
{
    const int level = std::get<1>(GetParam());
    // The channels hold level, 255-level and level/2 with integer division; for example, level 1
    // gives (1, 254, 0) and level 255 gives (255, 0, 127).
    const cv::Mat input(16, 32, CV_8UC4, cv::Scalar(level, 255 - level, level / 2, 0));
    gpu::Device& device = this->device();
    cv::Mat out;
    quenzaSmoothingCuda(device, out, input, 0.02f, 2.0f, false, 0, 0, nullptr);
    cv::Mat below;
    // Subtracting into CV_32S keeps negative differences that uchar saturation would clip to 0. A
    // result above the input therefore shows up as lo < 0.
    cv::subtract(input, out, below, cv::noArray(), CV_32S);
    double lo, hi;
    cv::minMaxLoc(below.reshape(1), &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Levels, ConstantImage,
                         ::testing::Combine(::testing::ValuesIn(test::kTestDevices),
                                            ::testing::Values(0, 1, 100, 128, 254, 255)),
                         [](const auto& info) {
                             return test::testDeviceName(std::get<0>(info.param)) + "_level"
                                    + std::to_string(std::get<1>(info.param));
                         });

// On noise the result is the CPU solver's, quantised: the two solvers
// compute the same iterations, only the transforms' rounding differs.
TEST_P(GpuSolverOnDevice, MatchesTheCpuSolverOnNoise)
{
    const cv::Mat packed = randomPacked(32, 48, 4);
    gpu::Device& device = this->device();
    cv::Mat out;
    quenzaSmoothingCuda(device, out, packed, 0.02f, 2.0f, false, 0, 0, nullptr);

    cv::Mat bgr(packed.size(), CV_8UC3), alpha(packed.size(), CV_8UC1);
    cv::Mat parts[] = {bgr, alpha};
    // Destination channels are numbered across parts, with 0–2 in bgr and 3 in alpha, so packed
    // splits into colour and alpha in one call.
    cv::mixChannels(&packed, 1, parts, 2, std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}.data(), 4);
    cv::Mat input, solved;
    bgr.convertTo(input, CV_32FC3, 1.0 / 255.0);
    // CPU reference on unit floats, without the pre-filter and without progress.
    quenzaSmoothingGold(solved, input, 0.02f, 2.0f, nullptr, false);
    // The CPU value's byte by the device's packing: saturate, ×255, truncate.
    cv::Mat expected;
    // Clamped to [0, 1] before scaling, so out-of-range solver values saturate to 0 or 255 rather
    // than wrapping.
    cv::min(cv::max(solved, 0.0), 1.0, expected);
    expected.convertTo(expected, CV_32FC3, 255.0);
    cv::Mat truncated(expected.size(), CV_8UC3);
    expected.forEach<cv::Vec3f>([&](const cv::Vec3f& v, const int* p) {
        // uchar(v) truncates toward zero; for example, 254.9 becomes 254, where rounding would
        // give 255.
        truncated.at<cv::Vec3b>(p[0], p[1]) = cv::Vec3b(uchar(v[0]), uchar(v[1]), uchar(v[2]));
    });
    cv::Mat got(packed.size(), CV_8UC3);
    cv::mixChannels(&out, 1, &got, 1, std::vector<int>{0, 0, 1, 1, 2, 2}.data(), 3);
    // The result is within one level everywhere, and fewer than 2% of samples differ at all.
    EXPECT_LE(cv::norm(got, truncated, cv::NORM_INF), 1.0);
    EXPECT_LT(test::shareBeyond(got, truncated, 0), 0.02);
}

// λ ≥ 100000: no iteration runs, no progress is written, and the colours come
// back unchanged (every byte survives the trip through floats).
TEST(GpuSolver, EmptyScheduleReturnsTheInputColours)
{
    // The input's fourth channel is random here too, yet the result's must come back zero.
    cv::Mat input = test::randomImage(12, 20, CV_8UC4, 0, 256, 8);
    ProgressCell progress{-1.0f};
    WatchingDevice device(&progress);
    cv::Mat out;
    // With λ at 200000 the very first β is already past 100000, so the schedule is empty.
    quenzaSmoothingCuda(device, out, input, 200000.0f, 2.0f, false, 0, 0, &progress);
    EXPECT_TRUE(device.thresholds.empty());
    EXPECT_EQ(progress.load(), -1.0f);
    std::vector<cv::Mat> in, got;
    cv::split(input, in);
    cv::split(out, got);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(cv::norm(in[size_t(c)], got[size_t(c)], cv::NORM_INF), 0.0) << c;
    EXPECT_EQ(cv::countNonZero(got[3]), 0);
}

TEST(GpuSolver, RejectsAWrongInputTypeBeforeAnyDeviceWork)
{
    ProgressCell progress{-1.0f};
    EmulatedDevice device;
    // Pre-filled 3×3 single-channel output, so any write by the rejected call would show as a
    // changed type.
    cv::Mat out(3, 3, CV_8UC1, cv::Scalar(9));
    try {
        quenzaSmoothingCuda(device, out, cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(1)), 0.02f, 2.0f,
                            false, 0, 0, &progress);
        FAIL() << "no exception";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsAssert);
        // The message is the failed CV_Assert condition, which shows the input's type was checked
        // first.
        EXPECT_EQ(e.err, "dataMat.type() == CV_8UC4");
        EXPECT_NE(e.file.find("quenzaSmoothing_cuda"), std::string::npos) << e.file;
        EXPECT_GT(e.line, 0);
    }
    EXPECT_EQ(progress.load(), -1.0f);
    EXPECT_EQ(device.allocationsMade(), 0);
    EXPECT_EQ(out.type(), CV_8UC1) << "output untouched";
    // Each of these must throw: an empty input, κ 1, which would never let β grow, and a negative
    // first pre-filter parameter with the pre-filter on.
    EXPECT_THROW(quenzaSmoothingCuda(device, out, cv::Mat(0, 0, CV_8UC4), 0.02f, 2.0f, false, 0, 0,
                                     nullptr),
                 cv::Exception);
    EXPECT_THROW(quenzaSmoothingCuda(device, out, randomPacked(4, 4, 1), 0.02f, 1.0f, false, 0, 0,
                                     nullptr),
                 cv::Exception);
    EXPECT_THROW(quenzaSmoothingCuda(device, out, randomPacked(4, 4, 1), 0.02f, 2.0f, true, -1.0f,
                                     0.1f, nullptr),
                 cv::Exception);
    // None of the rejected calls allocated anything on the device.
    EXPECT_EQ(device.allocationsMade(), 0);
}

TEST_P(GpuSolverOnDevice, NullProgressGivesTheSameResult)
{
    const cv::Mat packed = randomPacked(16, 16, 5);
    gpu::Device& device = this->device();
    ProgressCell progress{-1.0f};
    cv::Mat a, b;
    // The pre-filter is on, so writing progress must not change the pre-filter's result or the
    // solve's.
    quenzaSmoothingCuda(device, a, packed, 0.05f, 4.0f, true, 4.0f, 0.1f, &progress);
    quenzaSmoothingCuda(device, b, packed, 0.05f, 4.0f, true, 4.0f, 0.1f, nullptr);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Devices, GpuSolverOnDevice, ::testing::ValuesIn(test::kTestDevices),
                         test::deviceParamName);

TEST(GpuSolver, StopsBetweenIterationsAndReleasesEverything)
{
    StopFlag stop{false};
    WatchingDevice device(nullptr);
    device.stop = &stop;
    device.stopAfter = 3;
    cv::Mat out;
    // The stop flag goes in as the last argument; a stopped run throws RunStopped rather than
    // returning a result.
    EXPECT_THROW(quenzaSmoothingCuda(device, out, randomPacked(16, 16, 6), 0.02f, 2.0f, false, 0, 0,
                                     nullptr, &stop),
                 RunStopped);
    // Exactly three threshold launches ran: the third raised the flag, and no fourth began.
    EXPECT_EQ(device.thresholds.size(), 3u);
    EXPECT_EQ(device.liveAllocations(), 0u);
    EXPECT_TRUE(out.empty());

    // A run asked to stop before it started does no device work at all.
    EmulatedDevice idle;
    // stop is still true from the run above, so this run starts already stopped and must not
    // allocate even with the pre-filter on.
    EXPECT_THROW(quenzaSmoothingCuda(idle, out, randomPacked(16, 16, 6), 0.02f, 2.0f, true, 4.0f,
                                     0.1f, nullptr, &stop),
                 RunStopped);
    EXPECT_EQ(idle.allocationsMade(), 0);
}

enum class FaultKind { Allocation, Launch };

class DeviceFailure : public ::testing::TestWithParam<FaultKind> {};

// Every allocation and every launch of a run, in turn, fails: each time the run
// ends with cv::Exception carrying the device's error, prints the error line,
// leaves no device memory behind and no output; then a run succeeds.
TEST_P(DeviceFailure, AtAnyPointFailsTheRunCleanly)
{
    const cv::Mat input = randomPacked(20, 24, 7);
    long total = 0;
    {
        EmulatedDevice device;
        cv::Mat out;
        quenzaSmoothingCuda(device, out, input, 0.1f, 8.0f, true, 4.0f, 0.1f, nullptr);
        total = GetParam() == FaultKind::Allocation ? device.allocationsMade()
                                                    : device.launchesMade();
    }
    // Guards against a run so short that the loop would cover few fault points.
    ASSERT_GT(total, 10);
    // The emulated device reports 2 for allocation faults and 719 for launch faults, and the
    // printed error line must carry that code.
    const int expectedCode = GetParam() == FaultKind::Allocation ? 2 : 719;
    for (long k = 0; k < total; ++k) {
        EmulatedFaults faults;
        (GetParam() == FaultKind::Allocation ? faults.failAllocation : faults.failLaunch) = k;
        EmulatedDevice device(faults);
        cv::Mat out;
        ::testing::internal::CaptureStderr();
        try {
            quenzaSmoothingCuda(device, out, input, 0.1f, 8.0f, true, 4.0f, 0.1f, nullptr);
            ::testing::internal::GetCapturedStderr();
            ADD_FAILURE() << "fault " << k << " went unnoticed";
        } catch (const cv::Exception& e) {
            const std::string printed = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(e.code, cv::Error::GpuApiCallError) << k;
            EXPECT_NE(printed.find("cudaSafeCall() Runtime API error "
                                   + std::to_string(expectedCode) + ":"),
                      std::string::npos)
                << printed;
        }
        // Every allocation made before the fault was freed, whichever step failed.
        EXPECT_EQ(device.liveAllocations(), 0u) << "fault " << k;
        EXPECT_TRUE(out.empty()) << "fault " << k;
    }
    // A fresh run then completes, so no failed run left anything that blocks the next one.
    EmulatedDevice device;
    cv::Mat out;
    quenzaSmoothingCuda(device, out, input, 0.1f, 8.0f, true, 4.0f, 0.1f, nullptr);
    EXPECT_EQ(out.size(), input.size());
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeviceFailure,
                         ::testing::Values(FaultKind::Allocation, FaultKind::Launch),
                         [](const auto& info) {
                             return info.param == FaultKind::Allocation ? "Allocation" : "Launch";
                         });

} // namespace
} // namespace quenza
