// What quenza-smooth shows: the progress bar on a terminal and nothing of it
// with --quiet, and the lines --time prints for one photo and for a batch.
#include "tests/cli/photo_files.h"
#include "tests/cli/tool_process.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <regex>
#include <sstream>

namespace quenza::test {
namespace {

namespace fs = std::filesystem;

struct BarCase {
    const char* name;
    std::vector<std::string> options;
    bool barDrawn;
};

void PrintTo(const BarCase& c, std::ostream* os) { *os << c.name; }

class ProgressBar : public ::testing::TestWithParam<BarCase> {
protected:
    TempDir dir;
};

// Standard error is a terminal here, where the bar is drawn (a pipe never gets
// one, so only a terminal shows whether --quiet is obeyed). A run of seconds
// draws it many times over.
TEST_P(ProgressBar, IsDrawnOnATerminalUnlessQuiet)
{
    const std::string slow = dir.file("slow.png");
    writePhoto(slow, 512, 512, "astronaut.png");
    std::vector<std::string> args = GetParam().options;
    args.insert(args.end(), {"--kappa", "1.05", slow, dir.file("out.png")});
    ToolSettings terminal;
    terminal.terminal = true;
    const ToolResult r = runTool(args, terminal);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir.file("out.png")));
    if (GetParam().barDrawn) {
        EXPECT_NE(r.err.find('\r'), std::string::npos) << r.err;
        EXPECT_NE(r.err.find('%'), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgressBar,
                         ::testing::Values(BarCase{"plain", {}, true},
                                           BarCase{"quiet", {"--quiet"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimeOption, OnePhotoPrintsItsRunningTime)
{
    TempDir dir;
    writePhoto(dir.file("in.png"), 64, 48);
    const ToolResult r = runTool({"--time", "--quiet", dir.file("in.png"), dir.file("out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("Running time [0-9]+\\.[0-9]{3}s\n"))) << r.out;
}

// A batch prints one line per photo written, in any order (photos run side by
// side), then the total for all the photos it was given, failed ones included.
TEST(TimeOption, ABatchPrintsALinePerPhotoWrittenAndTheTotal)
{
    TempDir dir;
    fs::create_directories(dir.file("in"));
    writePhoto(dir.file("in/a.png"), 64, 48);
    writePhoto(dir.file("in/b.png"), 48, 64, "astronaut.png");
    writeBytes(dir.file("in/bad.png"), "not an image\n");
    const ToolResult r =
        runTool({"--time", "--quiet", "-o", dir.file("out"), dir.file("in")});
    EXPECT_EQ(r.status, 1) << r.err;

    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    std::vector<std::string> photos;
    const std::regex photoLine("(.*): Running time [0-9]+\\.[0-9]{3}s");
    for (size_t i = 0; i < 2; ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, photoLine)) << lines[i];
        photos.push_back(match[1]);
    }
    std::sort(photos.begin(), photos.end());
    EXPECT_EQ(photos, (std::vector<std::string>{dir.file("in/a.png"), dir.file("in/b.png")}));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("Total time [0-9]+\\.[0-9]{3}s for 3 photos")))
        << lines[2];
}

} // namespace
} // namespace quenza::test
