// quenza-smooth as a user runs it: exit status, messages, and what lands on disk.
#include "engine/cpu/processimage_cpu.h"
#include "engine/gpu/device_cuda.h"
#include "engine/gpu/processimage_gpu.h"
#include "engine/common/image_formats.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace quenza {
namespace {

namespace fs = std::filesystem;

// What a finished run reports; status stays -1 when the pipe could not be opened or the child did
// not exit normally, for example when a signal killed it.
struct Outcome {
    int status;
    std::string output; // standard output and standard error together
};

// Wraps a word in single quotes for the shell and turns each quote inside into '\'' (close,
// escaped quote, reopen), so paths with spaces or quotes reach the tool as one argument. Example:
// it's becomes 'it'\''s'.
std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Outcome runTool(const std::vector<std::string>& args)
{
    std::string command = quoted(QUENZA_SMOOTH_EXE);
    for (const auto& a : args)
        command += " " + quoted(a);
    // Merging standard error into the pipe lets a test search one string for any message; standard
    // input from /dev/null keeps the tool from reading the test's input.
    command += " 2>&1 </dev/null";
    Outcome outcome{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return outcome;
    std::array<char, 4096> buffer{};
    size_t n;
    // Reading to end of file before pclose keeps the child from blocking on a full pipe while
    // pclose waits for it.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        outcome.output.append(buffer.data(), n);
    const int raw = ::pclose(pipe);
    // pclose returns a wait status, not an exit code; a run ended by a signal is reported as -1.
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return outcome;
}

// Only the folder's top level, by file name alone, sorted so that comparisons do not depend on
// directory order.
std::vector<std::string> listing(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class SmoothCommand : public ::testing::Test {
protected:
    // Each test gets a fresh temporary folder holding a 120×80 crop of a sample photo, written
    // before the tool runs.
    void SetUp() override
    {
        input = dir.file("in.png");
        test::writeImage(input, test::samplePhoto("coffee.png")(cv::Rect(0, 0, 120, 80)));
    }
    test::TempDir dir;
    std::string input;
};

TEST_F(SmoothCommand, WritesTheWorkersEightBitResult)
{
    const auto out = dir.file("out.png");
    const Outcome o = runTool({"--lambda", "0.03", "--bilateral", "--time", input, out});
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_NE(o.output.find("Running time "), std::string::npos) << o.output;
    // The tool's output must end in a newline, so its last line is complete.
    EXPECT_EQ(o.output.back(), '\n');
    const cv::Mat written = cv::imread(out, cv::IMREAD_UNCHANGED);
    // The expected image is computed in-process by the CPU path from the same input file and must
    // match the written one exactly (a NORM_INF of 0).
    const cv::Mat expected = toEightBit(test::smoothFileCpu(input, 0.03f, 2.0f, true, 4.0f, 0.1f, nullptr));
    ASSERT_EQ(written.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(written, expected, cv::NORM_INF), 0.0);
    // Only the input and the output remain beside each other: the tool leaves no temporary file
    // behind.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"in.png", "out.png"}));
}

// The emulated device runs the card's computation: the file holds exactly what
// the GPU pipeline returns on it.
TEST_F(SmoothCommand, EmulatedDeviceWritesTheGpuPipelinesResult)
{
    const auto out = dir.file("out.png");
    const Outcome o = runTool({"--device", "emulated", "--kappa", "8", "--quiet", input, out});
    ASSERT_EQ(o.status, 0) << o.output;
    // --quiet means no output at all on success, hence the exact empty string.
    EXPECT_EQ(o.output, "");
    const cv::Mat expected = toEightBit(
        processImageGpu(GpuDevice::Emulated, test::readPhoto(input), {0.02f, 8.0f}, nullptr));
    EXPECT_EQ(cv::norm(cv::imread(out, cv::IMREAD_UNCHANGED), expected, cv::NORM_INF), 0.0);
}

// Asking for the card where there is none fails at once, says why, names the
// alternatives and writes nothing.
TEST_F(SmoothCommand, GpuWithoutACardFailsClearly)
{
    // Where a CUDA device responds the tool would succeed, so the test has nothing to check there.
    if (gpu::cudaDeviceAnswers())
        GTEST_SKIP() << "a CUDA device answers here";
    const auto out = dir.file("out.png");
    const Outcome o = runTool({"--device", "gpu", input, out});
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_NE(o.output.find("no CUDA device"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("--device emulated"), std::string::npos) << o.output;
    EXPECT_FALSE(fs::exists(out));
}

// One bad invocation: its arguments, the exit status expected (2 for the rejected options and
// operands below, 1 for files that cannot be read or written), and a piece of text the message
// must contain.
struct FailureCase {
    const char* name;
    std::vector<std::string> args; // $IN, $DIR are replaced
    int status;
    const char* mentions;
};

// Names the case in test listings instead of dumping its bytes (pointers that
// change from build to build).
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class SmoothCommandFails : public SmoothCommand, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SmoothCommandFails, WithAClearMessageAndNoFileLeftBehind)
{
    const auto c = GetParam();
    // Decoys are made before the first listing: a text file posing as a PNG, a folder the owner
    // cannot write into, and an existing output whose contents must survive.
    std::ofstream(dir.file("text.png")) << "not an image";
    fs::create_directory(dir.file("locked"));
    fs::permissions(dir.file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    std::ofstream(dir.file("existing.png")) << "keep me";
    const auto before = listing(dir.path());

    std::vector<std::string> args;
    // $IN becomes the fixture's valid photo and $DIR/name a path in the temporary folder, with
    // substr(5) dropping the "$DIR/" prefix: $DIR/no/such/out.png turns into
    // dir.file("no/such/out.png").
    for (std::string a : c.args) {
        if (a == "$IN")
            a = input;
        else if (a.rfind("$DIR/", 0) == 0)
            a = dir.file(a.substr(5));
        args.push_back(a);
    }
    const Outcome o = runTool(args);
    EXPECT_EQ(o.status, c.status) << o.output;
    EXPECT_NE(o.output.find(c.mentions), std::string::npos) << o.output;
    // The message must end at least one line, so it is not left unterminated.
    EXPECT_EQ(std::count(o.output.begin(), o.output.end(), '\n') >= 1, true);
    // The same listing as before the run: the tool neither created nor removed anything.
    EXPECT_EQ(listing(dir.path()), before);
    std::ifstream kept(dir.file("existing.png"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    // Write permission is restored so that the temporary folder can be removed after the test.
    fs::permissions(dir.file("locked"), fs::perms::owner_all);
}

// Each case is shown by its name field in test listings and reports.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmoothCommandFails,
    ::testing::Values(
        FailureCase{"missingInput", {"$DIR/nope.png", "$DIR/existing.png"}, 1, "nope.png"},
        FailureCase{"textInput", {"$DIR/text.png", "$DIR/existing.png"}, 1, "text.png"},
        FailureCase{"directoryInput", {"$DIR/locked", "$DIR/existing.png"}, 1, "directory"},
        FailureCase{"unknownExtension", {"$IN", "$DIR/out.xyz"}, 1, "out.xyz"},
        FailureCase{"noExtension", {"$IN", "$DIR/out"}, 1, "out"},
        FailureCase{"missingDirectory", {"$IN", "$DIR/no/such/out.png"}, 1, "out.png"},
        FailureCase{"unknownOption", {"--fast", "$IN", "$DIR/existing.png"}, 2, "--fast"},
        FailureCase{"missingOperand", {"$IN"}, 2, "OUTPUT"},
        FailureCase{"notANumber", {"--kappa", "two", "$IN", "$DIR/existing.png"}, 2, "two"},
        FailureCase{"lambdaTooLarge", {"--lambda", "2e5", "$IN", "$DIR/existing.png"}, 2, "lambda"},
        FailureCase{"kappaNotAboveOne", {"--kappa", "1", "$IN", "$DIR/existing.png"}, 2, "kappa"},
        FailureCase{"kappaTooCloseToOne", {"--kappa", "1.00016", "$IN", "$DIR/existing.png"}, 2,
                    "the smallest kappa accepted for this lambda is 1.0"},
        FailureCase{"negativeSigma", {"--sigma-r", "-1", "$IN", "$DIR/existing.png"}, 2, "sigma-r"},
        FailureCase{"unknownDevice", {"--device", "tpu", "$IN", "$DIR/existing.png"}, 2, "tpu"},
        FailureCase{"emulatedMissingInput",
                    {"--device", "emulated", "$DIR/nope.png", "$DIR/existing.png"}, 1,
                    "nope.png"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmoothCommand, UnwritableDirectoryLeavesNothing)
{
    // Root ignores directory permissions, so the write would succeed and the test would prove
    // nothing.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only directories";
    fs::create_directory(dir.file("ro"));
    fs::permissions(dir.file("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    const Outcome o = runTool({input, dir.file("ro/out.png")});
    // Permissions are restored right after the run, before any check, so the folder can always be
    // cleaned up.
    fs::permissions(dir.file("ro"), fs::perms::owner_all);
    EXPECT_EQ(o.status, 1);
    // The tool must leave neither a partial output nor a temporary file in the folder it could not
    // write to.
    EXPECT_TRUE(fs::is_empty(dir.file("ro")));
}

TEST(SmoothCommandInfo, HelpAndVersion)
{
    const Outcome help = runTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("Usage: quenza-smooth"), std::string::npos);
    const Outcome version = runTool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.output.find("quenza-smooth 1.0"), std::string::npos);
}

} // namespace
} // namespace quenza
