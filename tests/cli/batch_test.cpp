// quenza-smooth -o DIR INPUT...: which photos are smoothed, where their results
// go, and how the failures of some leave the others alone.
#include "tests/cli/photo_files.h"
#include "tests/cli/tool_process.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace quenza::test {
namespace {

namespace fs = std::filesystem;

// What a single run writes for `input` into a file named like `output`: the
// result, through that format's encoder and decoder.
cv::Mat singleRunOutput(const std::string& input, const std::string& output)
{
    // Encodes the single-run result with the encoder that the output's extension selects, then
    // decodes it unchanged. A lossy format such as jpg is therefore compared with what a real run
    // would have written, not with the raw smoothed pixels.
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(fs::path(output).extension().string(), singleRunResult(input), bytes));
    return cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
}

// Counts the stderr lines that contain `text`. A line that names it twice still counts once, so a
// count of 1 means exactly one line is about that file.
size_t linesMentioning(const ToolResult& r, const std::string& text)
{
    const auto lines = r.errorLines();
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The fixture's in() and out() name paths below the test folder's in/ and out/ subfolders.
// expectSingleRunOutput demands a largest difference of exactly 0 against the single-run output in
// the output file's format.
class Batch : public ::testing::Test {
protected:
    std::string in(const std::string& name) const { return dir.file("in/" + name); }
    std::string out(const std::string& name) const { return dir.file("out/" + name); }
    void expectSingleRunOutput(const std::string& input, const std::string& output)
    {
        EXPECT_EQ(largestDifference(decoded(output), singleRunOutput(input, output)), 0.0)
            << input << " -> " << output;
    }
    TempDir dir;
};

// Exit status 1 reports that some photo failed, yet the photos that can be smoothed are still
// written. On the first run both bad.png and the existing kept.png fail, which gives two error
// lines.
TEST_F(Batch, FailuresAreReportedOneLineEachAndTheOthersAreWritten)
{
    fs::create_directories(dir.file("in"));
    fs::create_directories(dir.file("out"));
    writePhoto(in("a.png"), 64, 48);
    writePhoto(in("b.png"), 48, 64, "astronaut.png");
    writePhoto(in("kept.png"), 40, 40);
    writeBytes(in("bad.png"), "not an image\n");
    // An existing output must be left as it is without --overwrite, so kept.png is refused and
    // keeps these bytes.
    writeBytes(out("kept.png"), "an older result");

    const ToolResult r = runTool({"-o", dir.file("out"), dir.file("in")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.errorLines().size(), 2u) << r.err;
    EXPECT_EQ(linesMentioning(r, "bad.png"), 1u) << r.err;
    EXPECT_EQ(linesMentioning(r, "kept.png"), 1u) << r.err;
    // No result exists for bad.png. kept.png is listed only because the older file stays in place.
    EXPECT_EQ(listing(dir.file("out")), (std::vector<std::string>{"a.png", "b.png", "kept.png"}));
    expectSingleRunOutput(in("a.png"), out("a.png"));
    expectSingleRunOutput(in("b.png"), out("b.png"));
    EXPECT_EQ(readBytes(out("kept.png")), "an older result");

    // With --overwrite, only the unreadable photo still fails, so there is one error line and
    // kept.png now holds the real result.
    const ToolResult again = runTool({"--overwrite", "-o", dir.file("out"), dir.file("in")});
    EXPECT_EQ(again.status, 1) << again.err;
    ASSERT_EQ(again.errorLines().size(), 1u) << again.err;
    EXPECT_EQ(linesMentioning(again, "bad.png"), 1u) << again.err;
    EXPECT_EQ(listing(dir.file("out")), (std::vector<std::string>{"a.png", "b.png", "kept.png"}));
    expectSingleRunOutput(in("kept.png"), out("kept.png"));
}

// --- Which files, and the names of their results -----------------------------

struct LayoutCase {
    const char* name;
    // Placed before "-o out in" on the command line.
    std::vector<std::string> options;
    // input below in/ -> output below out/
    std::vector<std::pair<std::string, std::string>> written;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class BatchLayout : public Batch, public ::testing::WithParamInterface<LayoutCase> {};

// Hidden files and files without an image extension are not photos to smooth;
// subfolders are read only with --recursive.
TEST_P(BatchLayout, WritesEachPhotoUnderItsName)
{
    const LayoutCase& c = GetParam();
    // The setup has three parts. sub/c.png is read only under --recursive. .hidden.png holds bytes
    // that are not an image, so reading it would add an error line and break the empty-stderr
    // check. notes.txt has no image extension.
    fs::create_directories(dir.file("in/sub"));
    writePhoto(in("a.png"), 64, 48);
    writePhoto(in("b.jpg"), 48, 64, "astronaut.png");
    writePhoto(in("sub/c.png"), 40, 40);
    writeBytes(in(".hidden.png"), "not an image, and never read");
    writeBytes(in("notes.txt"), "not a photo");

    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-o", dir.file("out"), dir.file("in")});
    const ToolResult r = runTool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // Each output is expected in the listing, together with its parent folder when it lies in a
    // subfolder. For example, "sub/c.png" adds both "sub" and "sub/c.png". The list is sorted
    // before it is compared.
    std::vector<std::string> expected;
    for (const auto& [input, output] : c.written) {
        expected.push_back(output);
        if (fs::path(output).has_parent_path())
            expected.push_back(fs::path(output).parent_path().string());
        expectSingleRunOutput(in(input), out(output));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(dir.file("out")), expected);
}

// formatWithDot shows that a leading dot in --format is accepted. everything combines every
// option, so in/sub/c.png becomes out/sub/c-s.tif.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchLayout,
    ::testing::Values(
        LayoutCase{"ownFormats", {}, {{"a.png", "a.png"}, {"b.jpg", "b.jpg"}}},
        LayoutCase{"format", {"--format", "bmp"}, {{"a.png", "a.bmp"}, {"b.jpg", "b.bmp"}}},
        LayoutCase{"formatWithDot", {"--format=.png"}, {{"a.png", "a.png"}, {"b.jpg", "b.png"}}},
        LayoutCase{"suffix", {"--suffix", "_smooth"}, {{"a.png", "a_smooth.png"}, {"b.jpg", "b_smooth.jpg"}}},
        LayoutCase{"recursive",
                   {"--recursive"},
                   {{"a.png", "a.png"}, {"b.jpg", "b.jpg"}, {"sub/c.png", "sub/c.png"}}},
        LayoutCase{"everything",
                   {"--recursive", "--format", "tif", "--suffix", "-s", "--jobs", "1"},
                   {{"a.png", "a-s.tif"}, {"b.jpg", "b-s.tif"}, {"sub/c.png", "sub/c-s.tif"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A folder that is its own output folder -----------------------------------

struct OwnFolderCase {
    const char* name;
    // Passed to -o as the output folder. It is either in/ itself or a folder inside it.
    const char* outputDir; // below the test's folder
    std::vector<std::string> options;
    int status;
    // The exact number of stderr lines the run must print.
    size_t errorLines;
    // below in/: the outputs the run adds, each with its input
    std::vector<std::pair<std::string, std::string>> added;
};

void PrintTo(const OwnFolderCase& c, std::ostream* os) { *os << c.name; }

class BatchIntoItsOwnFolder : public Batch, public ::testing::WithParamInterface<OwnFolderCase> {};

// The photos are found before any result is written, and the output folder is
// never searched, so a result is never smoothed again as an input.
TEST_P(BatchIntoItsOwnFolder, NeverReadsItsOutputsAsInputs)
{
    const OwnFolderCase& c = GetParam();
    // in/out/old.png stands for a result of an earlier run. Under aSubfolderOfIt, in/out is both
    // an input subfolder and the output folder, so reading old.png would add a new
    // out/out/old.png. That file is absent from the expected listing.
    fs::create_directories(dir.file("in/out"));
    writePhoto(in("a.png"), 64, 48);
    writePhoto(in("b.png"), 48, 64, "astronaut.png");
    writePhoto(in("out/old.png"), 40, 40); // a result of an earlier run
    // The bytes of a.png are kept so the test can check that no case replaces an input, above all
    // underTheSameNames, where output and input share a path.
    const std::string a = readBytes(in("a.png"));
    // Taken before the run, so it includes out/ and out/old.png. After the run, only the outputs
    // listed in `added` may join it.
    std::vector<std::string> expected = listing(dir.file("in"));

    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-o", dir.file(c.outputDir), dir.file("in")});
    const ToolResult r = runTool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.errorLines().size(), c.errorLines) << r.err;
    for (const auto& [input, output] : c.added) {
        expected.push_back(output);
        expectSingleRunOutput(in(input), in(output));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(dir.file("in")), expected);
    EXPECT_EQ(readBytes(in("a.png")), a);
}

// underTheSameNames expects two lines, one each for a.png and b.png. Without --recursive, in/out
// is not searched, so old.png adds no line.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchIntoItsOwnFolder,
    ::testing::Values(
        OwnFolderCase{"withASuffix", "in", {"--suffix", "_s"}, 0, 0,
                      {{"a.png", "a_s.png"}, {"b.png", "b_s.png"}}},
        OwnFolderCase{"aSubfolderOfIt", "in/out", {"--recursive"}, 0, 0,
                      {{"a.png", "out/a.png"}, {"b.png", "out/b.png"}}},
        // Every output would be its own input: each photo is refused.
        OwnFolderCase{"underTheSameNames", "in", {}, 1, 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Two photos, one output name ----------------------------------------------

struct CollisionCase {
    const char* name;
    std::vector<std::string> inputs; // below the test's folder, in the order given
    std::vector<std::string> options;
    const char* refused;
};

void PrintTo(const CollisionCase& c, std::ostream* os) { *os << c.name; }

class BatchCollision : public Batch, public ::testing::WithParamInterface<CollisionCase> {};

// Inputs are taken in command-line order. The first photo claims out/a.png, and a later photo that
// maps to the same name is refused instead of replacing it.
TEST_P(BatchCollision, TheSecondPhotoIsRefusedAndTheFirstWritten)
{
    const CollisionCase& c = GetParam();
    fs::create_directories(dir.file("in"));
    fs::create_directories(dir.file("other"));
    // The three photos differ in size or source, so the comparison after the run shows which
    // input's result ended up in out/a.png.
    writePhoto(dir.file("in/a.png"), 64, 48);
    writePhoto(dir.file("in/a.jpg"), 48, 64, "astronaut.png");
    writePhoto(dir.file("other/a.png"), 40, 40, "astronaut.png");

    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-o", dir.file("out")});
    for (const std::string& input : c.inputs)
        args.push_back(dir.file(input));
    const ToolResult r = runTool(args);
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_EQ(r.errorLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
    EXPECT_EQ(listing(dir.file("out")), std::vector<std::string>{"a.png"});
    expectSingleRunOutput(dir.file(c.inputs.front()), out("a.png"));
}

// In sameNameInTwoFolders, both inputs map to out/a.png. In twoFormatsIntoOne, --format png turns
// in/a.jpg into a.png as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchCollision,
    ::testing::Values(CollisionCase{"sameNameInTwoFolders", {"in/a.png", "other/a.png"}, {}, "other/a.png"},
                      CollisionCase{"twoFormatsIntoOne", {"in/a.png", "in/a.jpg"}, {"--format", "png"}, "a.jpg"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Usage errors -------------------------------------------------------------

struct BatchUsageCase {
    const char* name;
    std::vector<std::string> args; // "$" stands for the test's folder
    const char* mentions;
};

void PrintTo(const BatchUsageCase& c, std::ostream* os) { *os << c.name; }

class BatchUsage : public Batch, public ::testing::WithParamInterface<BatchUsageCase> {};

// A usage error exits with status 2 before any work. The unchanged listing shows that not even the
// output folder was created.
TEST_P(BatchUsage, ExitsTwoAndMakesNothing)
{
    const BatchUsageCase& c = GetParam();
    writePhoto(dir.file("a.png"), 64, 48);
    const auto names = listing(dir.path());
    std::vector<std::string> args;
    // Only the first '$' in an argument is replaced, and each argument here holds at most one.
    for (std::string arg : c.args) {
        if (const size_t at = arg.find('$'); at != std::string::npos)
            arg.replace(at, 1, dir.path().string());
        args.push_back(arg);
    }
    const ToolResult r = runTool(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    EXPECT_EQ(listing(dir.path()), names);
}

// "--output-dir=" passes an empty value, which is refused as naming no folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchUsage,
    ::testing::Values(
        BatchUsageCase{"formatWithoutFolder", {"--format", "jpg", "$/a.png", "$/b.png"},
                       "option --format applies only with --output-dir"},
        BatchUsageCase{"suffixWithoutFolder", {"--suffix", "_s", "$/a.png", "$/b.png"},
                       "option --suffix applies only with --output-dir"},
        BatchUsageCase{"recursiveWithoutFolder", {"--recursive", "$/a.png", "$/b.png"},
                       "option --recursive applies only with --output-dir"},
        BatchUsageCase{"overwriteWithoutFolder", {"$/a.png", "$/b.png", "--overwrite"},
                       "option --overwrite applies only with --output-dir"},
        BatchUsageCase{"jobsWithoutFolder", {"--jobs", "2", "$/a.png", "$/b.png"},
                       "option --jobs applies only with --output-dir"},
        BatchUsageCase{"folderWithoutInputs", {"-o", "$/out"}, "missing INPUT"},
        BatchUsageCase{"emptyFolderName", {"--output-dir=", "$/a.png"},
                       "option --output-dir needs a folder"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quenza::test

namespace quenza::test {
namespace {

// Batches racing into one folder without --overwrite: each output is written by
// exactly one of them, which holds its result, and every other batch reports
// the photo as failed instead of replacing that file. Each batch smooths with
// its own λ, so a replaced file would show.
TEST_F(Batch, RacingBatchesNeverReplaceEachOthersOutputs)
{
    fs::create_directories(dir.file("in"));
    const std::vector<std::string> names = {"a.png", "b.png", "c.png"};
    for (size_t i = 0; i < names.size(); ++i)
        writePhoto(in(names[i]), 40 + int(i) * 8, 32);
    // Every batch is constructed before any is waited for, so all six run against the same out/
    // folder.
    constexpr int kBatches = 6;
    std::vector<std::unique_ptr<ToolProcess>> batches;
    for (int b = 0; b < kBatches; ++b) {
        // Batch b uses λ = 0.01 + 0.03·b, giving values from 0.01 at b = 0 to 0.16 at b = 5. Any
        // two writers therefore give different pixels.
        batches.push_back(std::make_unique<ToolProcess>(std::vector<std::string>{
            "--quiet", "--lambda", std::to_string(0.01 + 0.03 * b), "--kappa", "8", "-o",
            dir.file("out"), dir.file("in")}));
    }
    std::vector<ToolResult> results;
    for (auto& batch : batches)
        results.push_back(batch->wait());

    for (const std::string& name : names) {
        int writers = 0;
        for (int b = 0; b < kBatches; ++b) {
            // A batch that did not exit normally fails here, before its stderr is read as a
            // report.
            ASSERT_TRUE(results[size_t(b)].exited()) << results[size_t(b)].err;
            // A batch that names out/<name> on stderr is counted as having refused it. Every other
            // batch is taken to be its writer.
            if (linesMentioning(results[size_t(b)], out(name)) > 0)
                continue; // this batch found the output there and left it
            ++writers;
            SmoothingParameters parameters;
            // Rebuilds the same double expression as on the command line and narrows it to float,
            // so the single-run result matches that batch's settings.
            parameters.lambda = float(0.01 + 0.03 * b);
            parameters.kappa = 8.0f;
            EXPECT_EQ(largestDifference(decoded(out(name)), singleRunResult(in(name), parameters)), 0.0)
                << name << " does not hold the result of the batch that says it wrote it";
        }
        // More than one batch that stays silent about a file would mean two of them claimed it.
        // Only one of those results can be in the file, so the difference checks above also catch
        // this.
        EXPECT_EQ(writers, 1) << name;
    }
    // Nothing of the losers' writes is left behind.
    for (const auto& entry : fs::directory_iterator(dir.file("out")))
        EXPECT_NE(entry.path().filename().string().rfind(".qz-", 0), 0u) << entry.path();
}

} // namespace
} // namespace quenza::test
