// What quenza-smooth does to the file it writes: whole or not at all when the
// disk fills, the permissions and links of a file it replaces, and never the
// input itself.
#include "tests/cli/photo_files.h"
#include "tests/cli/tool_process.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace quenza::test {
namespace {

namespace fs = std::filesystem;

mode_t permissionBits(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// --- A write that runs out of room ------------------------------------------

constexpr long long kRoom = 65536;

struct FullDiskCase {
    const char* extension;
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.extension; }

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {
protected:
    TempDir dir;
};

// Noise survives a weak smoothing, so the result does not compress below the
// limit in any format.
TEST_P(FullDisk, FailsNamingTheCauseAndLeavesTheOldOutputAsItWas)
{
    const std::string extension = GetParam().extension;
    const std::string input = dir.file("noise.png");
    writeImage(input, randomImage(256, 256, CV_8UC3, 0, 256, 7));
    SmoothingParameters weak;
    weak.lambda = 0.0001f;
    weak.kappa = 8.0f;
    std::vector<uchar> encoded;
    ASSERT_TRUE(cv::imencode("." + extension, singleRunResult(input, weak), encoded));
    ASSERT_GT(static_cast<long long>(encoded.size()), kRoom) << "the result must not fit";

    const std::string output = dir.file("out." + extension);
    writeImage(output, cv::Mat(40, 60, CV_8UC3, cv::Scalar(10, 200, 30)));
    const std::string before = readBytes(output);
    const auto names = listing(dir.path());

    ToolSettings limited;
    limited.fileSizeLimit = kRoom;
    const ToolResult r = runTool({"--lambda", "0.0001", "--kappa", "8", input, output}, limited);
    ASSERT_TRUE(r.exited()) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_EQ(r.errorLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("out." + extension), std::string::npos) << r.err;
    EXPECT_EQ(readBytes(output), before);
    EXPECT_EQ(listing(dir.path()), names); // no temporary file, hidden or not
}

INSTANTIATE_TEST_SUITE_P(Formats, FullDisk,
                         ::testing::Values(FullDiskCase{"bmp"}, FullDiskCase{"png"},
                                           FullDiskCase{"tif"}, FullDiskCase{"jpg"}),
                         [](const auto& info) { return std::string(info.param.extension); });

// --- Permissions of the file written ----------------------------------------

struct ModeCase {
    const char* name;
    int existing; // the output's mode before the run, or -1 when there is none
    int umask;
    mode_t expected;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class OutputMode : public ::testing::TestWithParam<ModeCase> {
protected:
    TempDir dir;
};

TEST_P(OutputMode, IsKeptOrFollowsTheUmask)
{
    const ModeCase c = GetParam();
    const std::string input = dir.file("in.png");
    writePhoto(input, 64, 48);
    const std::string output = dir.file("out.png");
    if (c.existing >= 0) {
        writeBytes(output, "an older result");
        ASSERT_EQ(::chmod(output.c_str(), mode_t(c.existing)), 0);
    }
    ToolSettings settings;
    settings.umask = c.umask;
    const ToolResult r = runTool({input, output}, settings);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(permissionBits(output), c.expected);
    EXPECT_EQ(largestDifference(decoded(output), singleRunResult(input)), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputMode,
                         ::testing::Values(ModeCase{"privateStaysPrivate", 0600, 022, 0600},
                                           ModeCase{"groupWritableStays", 0664, 077, 0664},
                                           ModeCase{"newFileUmask027", -1, 027, 0640},
                                           ModeCase{"newFileUmask002", -1, 002, 0664}),
                         [](const auto& info) { return std::string(info.param.name); });

class OutputFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        input = dir.file("in.png");
        writePhoto(input, 64, 48);
    }
    TempDir dir;
    std::string input;
};

// Replacing a file that belongs to someone else: root keeps its owner and
// group; another user cannot, and is told in a warning that the file is now
// theirs. The run succeeds either way.
struct OwnerCase {
    const char* name;
    long long runAs; // -1: this process's user, root
    bool ownerKept;
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class OutputOwner : public OutputFile, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(OutputOwner, IsKeptWhereThisUserMayElseReported)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    constexpr uid_t kOwner = 4242;
    const std::string output = dir.file("theirs.png");
    writeBytes(output, "their earlier result");
    ASSERT_EQ(::chown(output.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chmod(output.c_str(), 0666), 0);
    fs::permissions(dir.path(), fs::perms::all); // the other user may write beside it
    ASSERT_EQ(::chmod(input.c_str(), 0644), 0);

    ToolSettings settings;
    settings.user = GetParam().runAs;
    const ToolResult r = runTool({input, output}, settings);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(largestDifference(decoded(output), singleRunResult(input)), 0.0);
    struct stat info {};
    ASSERT_EQ(::stat(output.c_str(), &info), 0);
    if (GetParam().ownerKept) {
        EXPECT_EQ(info.st_uid, kOwner);
        EXPECT_EQ(info.st_gid, kOwner);
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(info.st_uid, uid_t(GetParam().runAs));
        ASSERT_EQ(r.errorLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("4242"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(output), std::string::npos) << r.err;
    }
    EXPECT_EQ(info.st_mode & 07777, 0666u);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputOwner,
                         ::testing::Values(OwnerCase{"byRoot", -1, true},
                                           OwnerCase{"byAnotherUser", 4343, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A link to a photo keeps pointing at the photo, now the new one.
TEST_F(OutputFile, ASymbolicLinkStaysALinkAndItsTargetIsReplaced)
{
    fs::create_directory(dir.file("photos"));
    const std::string target = dir.file("photos/target.png");
    writeBytes(target, "an older result");
    const std::string link = dir.file("link.png");
    fs::create_symlink("photos/target.png", link);

    const ToolResult r = runTool({input, link});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path("photos/target.png"));
    EXPECT_EQ(largestDifference(decoded(target), singleRunResult(input)), 0.0);
    EXPECT_EQ(listing(dir.path()),
              (std::vector<std::string>{"in.png", "link.png", "photos", "photos/target.png"}));
}

// The final name may use nearly all of the 255 bytes a name may have; the
// temporary name beside it must not be longer.
TEST_F(OutputFile, ANameOf250BytesWorks)
{
    const std::string name = std::string(246, 'n') + ".png";
    ASSERT_EQ(name.size(), 250u);
    const ToolResult r = runTool({input, dir.file(name)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(largestDifference(decoded(dir.file(name)), singleRunResult(input)), 0.0);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"in.png", name}));
}

// A slow run on a terminal: had the computation started, its progress bar would
// have been drawn before the message.
struct EarlyRefusal {
    const char* name;
    const char* output;  // in the test's folder
    const char* mentions;
};

void PrintTo(const EarlyRefusal& c, std::ostream* os) { *os << c.name; }

class OutputRefused : public OutputFile, public ::testing::WithParamInterface<EarlyRefusal> {};

TEST_P(OutputRefused, BeforeComputing)
{
    const std::string slow = dir.file("slow.png");
    writePhoto(slow, 512, 512, "astronaut.png");
    const auto names = listing(dir.path());
    ToolSettings terminal;
    terminal.terminal = true;
    const ToolResult r = runTool({"--kappa", "1.02", slow, dir.file(GetParam().output)}, terminal);
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_EQ(r.errorLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(GetParam().output), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(GetParam().mentions), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "a progress bar was drawn: " << r.err;
    EXPECT_EQ(listing(dir.path()), names);
}

// OpenEXR takes only floating-point pictures, PGM only grey ones: neither can
// hold the 8-bit colour result, which is known before any work.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputRefused,
    ::testing::Values(EarlyRefusal{"missingFolder", "no/such/out.png", "No such file"},
                      EarlyRefusal{"floatOnlyFormat", "out.exr", "8-bit colour"},
                      EarlyRefusal{"greyOnlyFormat", "out.pgm", "8-bit colour"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- OUTPUT naming INPUT ------------------------------------------------------

struct SameFileCase {
    const char* name;
    const char* input;  // relative to the test's folder, where the tool runs
    const char* output;  // "$" stands for the name of that folder
    const char* prepare; // "hard link", "symbolic link", "text" or ""
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

class SameFile : public ::testing::TestWithParam<SameFileCase> {
protected:
    TempDir dir;
};

TEST_P(SameFile, IsAUsageErrorOfOneLineAndTheInputIsUntouched)
{
    const SameFileCase c = GetParam();
    const std::string prepare = c.prepare;
    if (prepare == "text")
        writeBytes(dir.file("x.png"), "not an image, so reading it first would fail otherwise");
    else
        writePhoto(dir.file("x.png"), 64, 48);
    if (prepare == "hard link")
        fs::create_hard_link(dir.file("x.png"), dir.file("also.png"));
    if (prepare == "symbolic link")
        fs::create_symlink("x.png", dir.file("also.png"));
    const std::string before = readBytes(dir.file("x.png"));
    const auto names = listing(dir.path());

    ToolSettings here;
    here.workingDir = dir.path().string();
    std::string output = c.output;
    if (const size_t at = output.find('$'); at != std::string::npos)
        output.replace(at, 1, dir.path().filename().string());
    const ToolResult r = runTool({c.input, output}, here);
    EXPECT_EQ(r.status, 2) << r.err;
    ASSERT_EQ(r.errorLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("same file"), std::string::npos) << r.err;
    EXPECT_EQ(readBytes(dir.file("x.png")), before);
    EXPECT_EQ(listing(dir.path()), names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameFile,
    ::testing::Values(SameFileCase{"sameName", "x.png", "x.png", ""},
                      SameFileCase{"dotSlash", "x.png", "./x.png", ""},
                      SameFileCase{"throughTheFolder", "x.png", "../$/x.png", ""},
                      SameFileCase{"hardLink", "x.png", "also.png", "hard link"},
                      SameFileCase{"symbolicLink", "x.png", "also.png", "symbolic link"},
                      SameFileCase{"inputIsTheLink", "also.png", "x.png", "symbolic link"},
                      // Refused before the input is read: a text file is not
                      // reported as unreadable.
                      SameFileCase{"beforeReading", "x.png", "./x.png", "text"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quenza::test
