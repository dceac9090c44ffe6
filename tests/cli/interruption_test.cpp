// SIGINT and SIGTERM sent to quenza-smooth while it works: it stops, exits with
// 128 + the signal's number, and leaves only whole outputs behind.
#include "tests/cli/photo_files.h"
#include "tests/cli/tool_process.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

namespace quenza::test {
namespace {

namespace fs = std::filesystem;

// Long enough that the run is still far from done when the signal arrives:
// 779 iterations on a 512 × 512 photo.
SmoothingParameters slowParameters()
{
    SmoothingParameters p;
    p.kappa = 1.02f;
    return p;
}

constexpr std::chrono::seconds kStartLimit(300);

struct SignalCase {
    const char* name;
    int signal;
    int status;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class InterruptedRun : public ::testing::TestWithParam<SignalCase> {
protected:
    TempDir dir;
};

// The progress bar, drawn on a terminal once the engine reports its first step,
// says when the computation is under way.
TEST_P(InterruptedRun, ExitsWith128PlusTheSignalAndWritesNothing)
{
    const SignalCase c = GetParam();
    const std::string input = dir.file("slow.png");
    writePhoto(input, 512, 512, "astronaut.png");
    ToolSettings terminal;
    terminal.terminal = true;
    ToolProcess tool({"--kappa", "1.02", input, dir.file("out.png")}, terminal);
    ASSERT_TRUE(tool.waitForError("%", kStartLimit)) << "no progress was shown";
    ASSERT_TRUE(tool.running());
    tool.sendSignal(c.signal);
    const ToolResult r = tool.wait();
    ASSERT_TRUE(r.exited()) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"slow.png"});
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRun,
                         ::testing::Values(SignalCase{"interrupt", SIGINT, 130},
                                           SignalCase{"terminate", SIGTERM, 143}),
                         [](const auto& info) { return std::string(info.param.name); });

// The small photo is done long before the large ones; the signal comes once its
// output is there, while the others are being smoothed.
TEST(InterruptedBatch, KeepsOnlyWholeOutputsEqualToSingleRuns)
{
    TempDir dir;
    fs::create_directory(dir.file("in"));
    writePhoto(dir.file("in/a.png"), 64, 64);
    writePhoto(dir.file("in/b.png"), 512, 512, "astronaut.png");
    writePhoto(dir.file("in/c.png"), 512, 400);
    const fs::path out = dir.path() / "out";
    ToolProcess tool({"--kappa", "1.02", "-o", out.string(), dir.file("in")});

    const auto finished = [&] {
        const auto names = listing(out);
        return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n[0] != '.'; });
    };
    const auto end = std::chrono::steady_clock::now() + kStartLimit;
    while (!finished() && tool.running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(finished()) << "no photo was finished";
    ASSERT_TRUE(tool.running()) << "the batch ended before the signal";
    tool.sendSignal(SIGINT);
    const ToolResult r = tool.wait();
    ASSERT_TRUE(r.exited()) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.err, "");

    const auto names = listing(out);
    EXPECT_FALSE(names.empty());
    EXPECT_LT(names.size(), 3u) << "the signal stopped nothing";
    for (const std::string& name : names) {
        ASSERT_TRUE(name == "a.png" || name == "b.png" || name == "c.png") << "left behind: " << name;
        EXPECT_EQ(largestDifference(decoded((out / name).string()),
                                    singleRunResult(dir.file("in/" + name), slowParameters())),
                  0.0)
            << name;
    }
}

} // namespace
} // namespace quenza::test
