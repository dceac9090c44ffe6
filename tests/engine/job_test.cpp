// The job every front end runs: the same results as the pipelines it wraps, for
// every form of input it takes, and every failure turned into a status.
#include "quenza/job.h"

#include "engine/common/image_formats.h"
#include "engine/common/image_reading.h"
#include "engine/common/image_writing.h"
#include "engine/cpu/processimage_cpu.h"
#include "engine/gpu/gpu_turn.h"
#include "engine/gpu/processimage_gpu.h"
#include "quenza/image_file.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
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

SmoothingRequest fileRequest(const std::string& path, const SmoothingParameters& p = {},
                             Device device = Device::Cpu)
{
    SmoothingRequest request;
    request.inputFile = path;
    request.parameters = p;
    request.device = device;
    return request;
}

SmoothingRequest imageRequest(const cv::Mat& image, const SmoothingParameters& p = {},
                              Device device = Device::Cpu)
{
    SmoothingRequest request;
    request.image = image;
    request.parameters = p;
    request.device = device;
    return request;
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

    const cv::Mat read = readImageFile(path).image;
    const cv::Mat expected = c.device == Device::Cpu
                                 ? processImageCpu(read, p, nullptr)
                                 : processImageGpu(GpuDevice::Emulated, read, p, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const JobResult result = runJob(fileRequest(path, p, c.device));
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
        return runJob(imageRequest(image, quick(), GetParam().device));
    }
    JobResult runFile(const cv::Mat& image)
    {
        const std::string path = dir.file("image.png");
        test::writeImage(path, image);
        return runJob(fileRequest(path, quick(), GetParam().device));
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
        const cv::Mat expected = processImageCpu(unit, p, nullptr);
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
    for (const JobResult& result :
         {runJob(fileRequest(path, p), &progress), runJob(imageRequest(photo(64, 48), p), &progress)}) {
        EXPECT_EQ(result.status, Status::BadParameters);
        EXPECT_EQ(result.error, "kappa " + problem->text);
        EXPECT_TRUE(result.smoothed.empty());
    }
    EXPECT_EQ(progress.load(), -1.0f);
}

// A σ the pre-filter could not use is refused whether or not the pre-filter is
// on, so a bad value is never merely dormant.
TEST_F(Job, RefusedSigmasWithOrWithoutThePreFilter)
{
    const std::string path = dir.file("in.png");
    test::writeImage(path, photo(16, 16));
    for (const auto& [s, r] : {std::pair{-1.0f, 0.1f}, {4.0f, NAN}, {INFINITY, 0.1f}}) {
        for (const bool bilateral : {false, true}) {
            SmoothingParameters p = quick();
            p.useBilateral = bilateral;
            p.sigmaS = s;
            p.sigmaR = r;
            const JobResult result = runJob(fileRequest(path, p));
            EXPECT_EQ(result.status, Status::BadParameters) << s << " " << r << " " << bilateral;
            EXPECT_EQ(result.error.rfind("sigma_", 0), 0u) << result.error;
        }
    }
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
    JobResult (*run)(const test::TempDir& dir, ProgressCell* progress);
    Status status = Status::BadInput;
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class JobBadInput : public Job, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(JobBadInput, IsReportedBeforeAnyWork)
{
    ProgressCell progress{-1.0f};
    const JobResult result = GetParam().run(dir, &progress);
    EXPECT_EQ(progress.load(), -1.0f) << "work was done";
    EXPECT_EQ(result.status, GetParam().status) << result.error;
    EXPECT_NE(result.error.find(GetParam().mentions), std::string::npos) << result.error;
    EXPECT_TRUE(result.smoothed.empty());
    EXPECT_TRUE(result.eightBit.empty());
}

JobResult runOnFile(const test::TempDir& dir, const cv::Mat& image, SmoothingRequest request,
                    ProgressCell* progress)
{
    request.inputFile = dir.file("in.png");
    test::writeImage(request.inputFile, image);
    return runJob(request, progress);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobBadInput,
    ::testing::Values(
        BadInputCase{"missingFile", "No such file",
                     [](const test::TempDir& dir, ProgressCell* progress) { return runJob(fileRequest(dir.file("missing.png")), progress); }},
        BadInputCase{"textFile", "text.png",
                     [](const test::TempDir& dir, ProgressCell* progress) {
                         std::ofstream(dir.file("text.png")) << "not an image";
                         return runJob(fileRequest(dir.file("text.png")), progress);
                     }},
        BadInputCase{"folder", "directory",
                     [](const test::TempDir& dir, ProgressCell* progress) { return runJob(fileRequest(dir.path().string()), progress); }},
        BadInputCase{"tooLarge", "120 × 80",
                     [](const test::TempDir& dir, ProgressCell* progress) {
                         SmoothingRequest request;
                         request.maxPixels = 120 * 80 - 1;
                         return runOnFile(dir, photo(120, 80), request, progress);
                     },
                     Status::TooLarge},
        BadInputCase{"tooLargeOnTheEmulatedDevice", "120 × 80",
                     [](const test::TempDir& dir, ProgressCell* progress) {
                         SmoothingRequest request;
                         request.device = Device::Emulated;
                         request.maxPixels = 120 * 80 - 1;
                         return runOnFile(dir, photo(120, 80), request, progress);
                     },
                     Status::TooLarge},
        // Larger than any image within the limit could be: refused unread (a
        // sparse file of a terabyte would otherwise be read whole).
        BadInputCase{"fileBeyondTheLimit", "more than any image",
                     [](const test::TempDir& dir, ProgressCell* progress) {
                         SmoothingRequest request = fileRequest(dir.file("huge.png"));
                         std::filesystem::resize_file(
                             (test::writeImage(request.inputFile, photo(8, 8)), request.inputFile),
                             std::uintmax_t(1) << 40);
                         return runJob(request, progress);
                     },
                     Status::TooLarge},
        BadInputCase{"changedSize", "120 × 80",
                     [](const test::TempDir& dir, ProgressCell* progress) {
                         SmoothingRequest request;
                         request.expectedSize = cv::Size(121, 80);
                         return runOnFile(dir, photo(120, 80), request, progress);
                     },
                     Status::InputChanged},
        BadInputCase{"fourChannels", "channels",
                     [](const test::TempDir&, ProgressCell* progress) {
                         return runJob(imageRequest(cv::Mat(48, 64, CV_8UC4, cv::Scalar::all(9))), progress);
                     }},
        BadInputCase{"sixteenBits", "8-bit",
                     [](const test::TempDir&, ProgressCell* progress) {
                         return runJob(imageRequest(cv::Mat(48, 64, CV_16UC3, cv::Scalar::all(9))), progress);
                     }},
        BadInputCase{"empty", "non-empty",
                     [](const test::TempDir&, ProgressCell* progress) { return runJob(imageRequest(cv::Mat()), progress); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Limits and sizes under a tenth of a megapixel read in pixels, where
// megapixels would round them to nothing.
TEST(TooLargeText, ReadsInPixelsBelowATenthOfAMegapixel)
{
    EXPECT_EQ(tooLargeText(64, 48, 1), "the image is 64 × 48 pixels, more than the 1 pixel allowed");
    EXPECT_EQ(tooLargeText(512, 384, 100000 - 1),
              "the image is 512 × 384 pixels (0.2 megapixels), more than the 99999 pixels allowed");
    EXPECT_EQ(tooLargeText(6000, 4000, 4194304),
              "the image is 6000 × 4000 pixels (24.0 megapixels), more than the 4.2 megapixels "
              "allowed");
}

// A photo turned a quarter by the orientation it records still has the size
// the caller loaded.
TEST_F(Job, AnExpectedSizeEitherWayRoundIsAccepted)
{
    const std::string path = dir.file("in.png");
    test::writeImage(path, photo(64, 48));
    SmoothingRequest request = fileRequest(path, quick());
    request.expectedSize = cv::Size(64, 48);
    EXPECT_EQ(runJob(request).status, Status::Done);
    request.expectedSize = cv::Size(48, 64);
    EXPECT_EQ(runJob(request).status, Status::Done);
}

TEST_F(Job, TheCardWhereNoneAnswersIsADeviceFailure)
{
    if (deviceProblem(Device::Gpu).empty())
        GTEST_SKIP() << "a CUDA device answers here (or the build emulates it)";
    const std::string path = dir.file("in.png");
    test::writeImage(path, photo(64, 48));
    for (const JobResult& result : {runJob(fileRequest(path, {}, Device::Gpu)),
                                    runJob(imageRequest(photo(64, 48), {}, Device::Gpu))}) {
        EXPECT_EQ(result.status, Status::DeviceFailure);
        EXPECT_EQ(result.error, deviceProblem(Device::Gpu));
    }
}

// --- Reading once, writing the output ---------------------------------------

// What is decoded is what was probed and measured against the limit: a file
// replaced after its header was read cannot slip a larger picture past it.
TEST_F(Job, TheDecodedPixelsAreTheBytesThatWereProbed)
{
    const std::string path = dir.file("in.png");
    test::writeImage(path, photo(40, 30));
    ProbedImageFile probed = readAndProbe(path, 40 * 30);
    ASSERT_TRUE(probed.ok()) << probed.problem;
    test::writeImage(path, photo(400, 300)); // over the limit
    const ImageFileRead read = decodeProbed(std::move(probed));
    ASSERT_TRUE(read.ok()) << read.problem;
    EXPECT_EQ(read.image.size(), cv::Size(40, 30));
}

std::vector<unsigned char> bytesOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(Job, WritesTheEightBitResultWhereAsked)
{
    SmoothingRequest request = fileRequest(dir.file("in.png"), quick());
    test::writeImage(request.inputFile, photo(64, 48));
    request.outputFile = dir.file("out.png");
    const JobResult result = runJob(request);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(difference(cv::imread(request.outputFile, cv::IMREAD_COLOR), result.eightBit), 0.0);
}

struct OutputCase {
    const char* name;
    Status status;
    const char* output;    // in the test's folder
    bool exists;           // a file is there before the run
    bool replace;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class JobOutput : public Job, public ::testing::WithParamInterface<OutputCase> {};

// An output that cannot or must not be written is refused before anything is
// computed, and whatever was there is left as it was.
TEST_P(JobOutput, IsRefusedBeforeAnyWork)
{
    const OutputCase c = GetParam();
    SmoothingRequest request = fileRequest(dir.file("in.png"), quick());
    test::writeImage(request.inputFile, photo(64, 48));
    request.outputFile = dir.file(c.output);
    request.replaceOutput = c.replace;
    if (c.exists)
        std::ofstream(request.outputFile) << "an earlier result";
    const auto before = bytesOf(request.outputFile);
    const auto input = bytesOf(request.inputFile);

    ProgressCell progress{-1.0f};
    const JobResult result = runJob(request, &progress);
    EXPECT_EQ(result.status, c.status) << result.error;
    EXPECT_EQ(result.path, request.outputFile);
    EXPECT_FALSE(result.problem.empty());
    EXPECT_EQ(progress.load(), -1.0f) << "work was done";
    EXPECT_EQ(bytesOf(request.outputFile), before);
    EXPECT_EQ(bytesOf(request.inputFile), input);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobOutput,
    ::testing::Values(OutputCase{"sameFile", Status::SameFile, "in.png", true, true},
                      OutputCase{"sameFileByAnotherName", Status::SameFile, "./in.png", true, true},
                      OutputCase{"existsWithoutReplace", Status::OutputExists, "old.png", true, false},
                      OutputCase{"missingFolder", Status::BadOutput, "no/such/out.png", false, true},
                      OutputCase{"unknownFormat", Status::BadOutput, "out.unknown", false, true},
                      OutputCase{"noExtension", Status::BadOutput, "out", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Without replace, the write puts its file in place only if no other has
// appeared at that name meanwhile: the other writer's file survives.
TEST_F(Job, AWriteThatMustNotReplaceKeepsAFileThatAppearedMeanwhile)
{
    const std::string path = dir.file("out.png");
    std::ofstream(path) << "written by another run";
    const ImageWrite written = writeImage(path, photo(16, 16), false);
    EXPECT_EQ(written.errorNumber, EEXIST);
    EXPECT_EQ(written.problem, "it exists already");
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "written by another run");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    const std::string fresh = dir.file("fresh.png");
    EXPECT_TRUE(writeImage(fresh, photo(16, 16), false).ok());
    EXPECT_EQ(cv::imread(fresh).size(), cv::Size(16, 16));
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
        return runJob(imageRequest(photo(64, 48), quick(), Device::Emulated), &progress, &stop);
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
    EXPECT_EQ(runJob(imageRequest(photo(64, 48), quick(), Device::Emulated)).status, Status::Done);
}

// A stop flag set before the call: nothing is read or computed, on any device.
TEST_F(Job, StopSetBeforehandEndsTheJobAtOnce)
{
    const std::string path = dir.file("in.png");
    test::writeImage(path, photo(64, 48));
    StopFlag stop{true};
    for (const Device device : {Device::Cpu, Device::Emulated}) {
        ProgressCell progress{-1.0f};
        EXPECT_EQ(runJob(fileRequest(path, quick(), device), &progress, &stop).status,
                  Status::Stopped)
            << deviceName(device);
        EXPECT_EQ(runJob(imageRequest(photo(64, 48), quick(), device), &progress, &stop).status,
                  Status::Stopped)
            << deviceName(device);
        EXPECT_EQ(progress.load(), -1.0f) << deviceName(device);
    }
}

} // namespace
} // namespace quenza
