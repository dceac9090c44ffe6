// The job every front end runs: the same results as the pipelines it wraps, for
// every form of input it takes, and every failure turned into a status.
#include "quenza/job.h"

#include "engine/common/image_formats.h"
#include "engine/cpu/processimage_cpu.h"
#include "engine/gpu/gpu_turn.h"
#include "engine/gpu/processimage_gpu.h"
#include "quenza/image_file.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

namespace quenza {
namespace {

using Status = JobResult::Status;

double difference(const cv::Mat& a, const cv::Mat& b)
{
    if (a.empty() || b.empty() || a.size() != b.size() || a.type() != b.type())
        return -1.0;
    return cv::norm(a, b, cv::NORM_INF);
}

// Few iterations: the emulated device is slow.
SmoothingParameters quick()
{
    SmoothingParameters p;
    p.lambda = 0.03f;
    p.kappa = 8.0f;
    return p;
}

cv::Mat photo(int cols, int rows)
{
    return test::samplePhoto("coffee.png")(cv::Rect(0, 0, cols, rows)).clone();
}

class Job : public ::testing::Test {
protected:
    test::TempDir dir;
};

// --- A file, on each device ---------------------------------------------------

struct DeviceCase {
    const char* name;
    Device device;
    bool bilateral;
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class JobOnAFile : public Job, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(JobOnAFile, GivesThePipelinesResultAndItsRunningTime)
{
    const DeviceCase c = GetParam();
    const std::string path = dir.file("in.png");
    test::writeImage(path, photo(150, 100));
    SmoothingParameters p = quick();
    p.useBilateral = c.bilateral;

    const cv::Mat expected =
        c.device == Device::Cpu
            ? processImageCpu(path, p.lambda, p.kappa, p.useBilateral, p.sigmaS, p.sigmaR, nullptr)
            : processImageGpuOn(GpuDevice::Emulated, path, p.lambda, p.kappa, p.useBilateral,
                                p.sigmaS, p.sigmaR, nullptr);
    JobOptions options;
    options.device = c.device;
    const auto t0 = std::chrono::steady_clock::now();
    const JobResult result = runJob(path, p, options);
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(result.status, Status::Done) << result.error;
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.smoothed.type(), CV_32FC3);
    EXPECT_EQ(difference(result.smoothed, expected), 0.0);
    EXPECT_EQ(difference(result.eightBit, toEightBit(expected)), 0.0);
    // The running time is measured, within the call.
    EXPECT_GT(result.milliseconds, 0);
    EXPECT_LE(result.milliseconds, wall.count());
}

INSTANTIATE_TEST_SUITE_P(Devices, JobOnAFile,
                         ::testing::Values(DeviceCase{"cpu", Device::Cpu, false},
                                           DeviceCase{"cpuPrefiltered", Device::Cpu, true},
                                           DeviceCase{"emulated", Device::Emulated, false},
                                           DeviceCase{"emulatedPrefiltered", Device::Emulated, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Images in memory ---------------------------------------------------------

struct MemoryCase {
    const char* name;
    Device device;
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class JobInMemory : public Job, public ::testing::WithParamInterface<MemoryCase> {
protected:
    JobResult run(const cv::Mat& image)
    {
        JobOptions options;
        options.device = GetParam().device;
        return runJob(image, quick(), options);
    }
    JobResult runFile(const cv::Mat& image)
    {
        const std::string path = dir.file("image.png");
        test::writeImage(path, image);
        JobOptions options;
        options.device = GetParam().device;
        return runJob(path, quick(), options);
    }
};

// The same pixels in memory and in a file give the same result.
TEST_P(JobInMemory, ColourGivesTheFilesResult)
{
    const cv::Mat image = photo(120, 80);
    const JobResult fromMemory = run(image);
    const JobResult fromFile = runFile(image);
    ASSERT_TRUE(fromMemory.ok()) << fromMemory.error;
    ASSERT_TRUE(fromFile.ok()) << fromFile.error;
    EXPECT_EQ(difference(fromMemory.smoothed, fromFile.smoothed), 0.0);
    EXPECT_EQ(difference(fromMemory.eightBit, fromFile.eightBit), 0.0);
}

// A grey file is read as three equal channels; a grey image comes back grey,
// equal to each of them.
TEST_P(JobInMemory, GreyGivesOneChannelOfTheGreyFilesResult)
{
    cv::Mat grey;
    cv::cvtColor(photo(120, 80), grey, cv::COLOR_BGR2GRAY);
    const JobResult fromMemory = run(grey);
    const JobResult fromFile = runFile(grey);
    ASSERT_TRUE(fromMemory.ok()) << fromMemory.error;
    ASSERT_TRUE(fromFile.ok()) << fromFile.error;
    ASSERT_EQ(fromMemory.smoothed.type(), CV_32FC1);
    ASSERT_EQ(fromMemory.eightBit.type(), CV_8UC1);
    for (int channel = 0; channel < 3; ++channel) {
        cv::Mat fileChannel;
        cv::extractChannel(fromFile.smoothed, fileChannel, channel);
        EXPECT_EQ(difference(fromMemory.smoothed, fileChannel), 0.0) << channel;
        cv::extractChannel(fromFile.eightBit, fileChannel, channel);
        EXPECT_EQ(difference(fromMemory.eightBit, fileChannel), 0.0) << channel;
    }
}

// A view into a larger image (rows not contiguous) is smoothed like its copy.
TEST_P(JobInMemory, AViewGivesTheResultOfItsCopy)
{
    const cv::Mat large = photo(300, 200);
    const cv::Mat view = large(cv::Rect(37, 21, 120, 80));
    ASSERT_FALSE(view.isContinuous());
    const JobResult fromView = run(view);
    const JobResult fromCopy = run(view.clone());
    ASSERT_TRUE(fromView.ok()) << fromView.error;
    ASSERT_TRUE(fromCopy.ok()) << fromCopy.error;
    EXPECT_EQ(difference(fromView.smoothed, fromCopy.smoothed), 0.0);
}

// Floating point input: as it is for the CPU solver; rounded to bytes for the
// device, which works on bytes.
TEST_P(JobInMemory, FloatInputGoesToThePipelineInItsForm)
{
    cv::Mat unit;
    photo(120, 80).convertTo(unit, CV_32FC3, 1.0 / 255.0);
    unit += cv::Scalar::all(0.4 / 255.0); // between byte levels
    const JobResult fromFloat = run(unit);
    ASSERT_TRUE(fromFloat.ok()) << fromFloat.error;
    const SmoothingParameters p = quick();
    if (GetParam().device == Device::Cpu) {
        const cv::Mat expected =
            smoothImageCpu(unit, p.lambda, p.kappa, false, p.sigmaS, p.sigmaR, nullptr);
        EXPECT_EQ(difference(fromFloat.smoothed, expected), 0.0);
        const JobResult fromBytes = run(photo(120, 80));
        ASSERT_TRUE(fromBytes.ok()) << fromBytes.error;
        EXPECT_GT(difference(fromFloat.smoothed, fromBytes.smoothed), 0.0) << "the input was rounded";
    } else {
        const JobResult fromBytes = run(photo(120, 80));
        ASSERT_TRUE(fromBytes.ok()) << fromBytes.error;
        EXPECT_EQ(difference(fromFloat.smoothed, fromBytes.smoothed), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, JobInMemory,
                         ::testing::Values(MemoryCase{"cpu", Device::Cpu},
                                           MemoryCase{"emulated", Device::Emulated}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Failures -----------------------------------------------------------------

TEST_F(Job, RefusedParametersCarryTheRulesText)
{
    SmoothingParameters p;
    p.kappa = 1.00016f;
    const auto problem = findParameterProblem(p);
    ASSERT_TRUE(problem);
    const std::string path = dir.file("in.png");
    test::writeImage(path, photo(64, 48));
    ProgressCell progress{-1.0f};
    JobOptions options;
    options.progress = &progress;
    for (const JobResult& result : {runJob(path, p, options), runJob(photo(64, 48), p, options)}) {
        EXPECT_EQ(result.status, Status::BadParameters);
        EXPECT_EQ(result.error, "kappa " + problem->text);
        EXPECT_TRUE(result.smoothed.empty());
    }
    EXPECT_EQ(progress.load(), -1.0f);
}

// The slowest choice the desktop program offers is a run the engine accepts.
TEST(Parameters, TheDesktopProgramsSlowestChoiceIsAccepted)
{
    SmoothingParameters slowest;
    slowest.lambda = 0.005f;
    slowest.kappa = 1.05f;
    EXPECT_FALSE(findParameterProblem(slowest));
    slowest.useBilateral = true;
    EXPECT_FALSE(findParameterProblem(slowest));
}

struct BadInputCase {
    const char* name;
    const char* mentions;
    JobResult (*run)(const test::TempDir& dir);
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class JobBadInput : public Job, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(JobBadInput, IsReportedBeforeAnyWork)
{
    const JobResult result = GetParam().run(dir);
    EXPECT_EQ(result.status, Status::BadInput) << result.error;
    EXPECT_NE(result.error.find(GetParam().mentions), std::string::npos) << result.error;
    EXPECT_TRUE(result.smoothed.empty());
    EXPECT_TRUE(result.eightBit.empty());
}

JobResult runOnFile(const test::TempDir& dir, const cv::Mat& image, const JobOptions& options)
{
    const std::string path = dir.file("in.png");
    test::writeImage(path, image);
    return runJob(path, {}, options);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobBadInput,
    ::testing::Values(
        BadInputCase{"missingFile", "No such file",
                     [](const test::TempDir& dir) { return runJob(dir.file("missing.png"), {}); }},
        BadInputCase{"textFile", "text.png",
                     [](const test::TempDir& dir) {
                         std::ofstream(dir.file("text.png")) << "not an image";
                         return runJob(dir.file("text.png"), {});
                     }},
        BadInputCase{"tooLarge", "120 × 80",
                     [](const test::TempDir& dir) {
                         JobOptions options;
                         options.maxPixels = 120 * 80 - 1;
                         return runOnFile(dir, photo(120, 80), options);
                     }},
        BadInputCase{"tooLargeOnTheEmulatedDevice", "120 × 80",
                     [](const test::TempDir& dir) {
                         JobOptions options;
                         options.device = Device::Emulated;
                         options.maxPixels = 120 * 80 - 1;
                         return runOnFile(dir, photo(120, 80), options);
                     }},
        BadInputCase{"changedSize", "120 × 80",
                     [](const test::TempDir& dir) {
                         JobOptions options;
                         options.expectedSize = cv::Size(121, 80);
                         return runOnFile(dir, photo(120, 80), options);
                     }},
        BadInputCase{"fourChannels", "channels",
                     [](const test::TempDir&) {
                         return runJob(cv::Mat(48, 64, CV_8UC4, cv::Scalar::all(9)), {});
                     }},
        BadInputCase{"sixteenBits", "8-bit",
                     [](const test::TempDir&) {
                         return runJob(cv::Mat(48, 64, CV_16UC3, cv::Scalar::all(9)), {});
                     }},
        BadInputCase{"empty", "non-empty", [](const test::TempDir&) { return runJob(cv::Mat(), {}); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A photo turned a quarter by the orientation it records still has the size
// the caller loaded.
TEST_F(Job, AnExpectedSizeEitherWayRoundIsAccepted)
{
    const std::string path = dir.file("in.png");
    test::writeImage(path, photo(64, 48));
    JobOptions options;
    options.expectedSize = cv::Size(64, 48);
    EXPECT_EQ(runJob(path, quick(), options).status, Status::Done);
    options.expectedSize = cv::Size(48, 64);
    EXPECT_EQ(runJob(path, quick(), options).status, Status::Done);
}

TEST_F(Job, TheCardWhereNoneAnswersIsADeviceFailure)
{
    if (deviceProblem(Device::Gpu).empty())
        GTEST_SKIP() << "a CUDA device answers here (or the build emulates it)";
    const std::string path = dir.file("in.png");
    test::writeImage(path, photo(64, 48));
    JobOptions options;
    options.device = Device::Gpu;
    for (const JobResult& result : {runJob(path, {}, options), runJob(photo(64, 48), {}, options)}) {
        EXPECT_EQ(result.status, Status::DeviceFailure);
        EXPECT_EQ(result.error, deviceProblem(Device::Gpu));
    }
}

// --- Stopping -----------------------------------------------------------------

// A job waiting for another run's turn on the GPU gives up when asked, without
// ever taking the turn or starting.
TEST_F(Job, StopIsHonouredWhileWaitingForTheGpu)
{
    std::optional<GpuTurn> held;
    held.emplace(nullptr);
    StopFlag stop{false};
    ProgressCell progress{-1.0f};
    auto job = std::async(std::launch::async, [&] {
        JobOptions options;
        options.device = Device::Emulated;
        options.stop = &stop;
        options.progress = &progress;
        return runJob(photo(64, 48), quick(), options);
    });
    // Whatever the job has reached by now, it cannot finish while the turn is held.
    EXPECT_EQ(job.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    stop.store(true);
    const bool returned = job.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    held.reset(); // let a job that did not stop go on, so the test ends either way
    ASSERT_TRUE(returned) << "the job kept waiting for the GPU after it was stopped";
    const JobResult result = job.get();
    EXPECT_EQ(result.status, Status::Stopped);
    EXPECT_EQ(progress.load(), -1.0f);

    // The turn was not kept: a job after it runs.
    JobOptions options;
    options.device = Device::Emulated;
    EXPECT_EQ(runJob(photo(64, 48), quick(), options).status, Status::Done);
}

// A stop flag set before the call: nothing is read or computed, on any device.
TEST_F(Job, StopSetBeforehandEndsTheJobAtOnce)
{
    const std::string path = dir.file("in.png");
    test::writeImage(path, photo(64, 48));
    StopFlag stop{true};
    for (const Device device : {Device::Cpu, Device::Emulated}) {
        ProgressCell progress{-1.0f};
        JobOptions options;
        options.device = device;
        options.stop = &stop;
        options.progress = &progress;
        EXPECT_EQ(runJob(path, quick(), options).status, Status::Stopped) << deviceName(device);
        EXPECT_EQ(runJob(photo(64, 48), quick(), options).status, Status::Stopped) << deviceName(device);
        EXPECT_EQ(progress.load(), -1.0f) << deviceName(device);
    }
}

} // namespace
} // namespace quenza
