// The batch plan every front end shares: what a folder walk finds, where links
// lead back up the tree, and when it is asked to stop.
#include "quenza/batch_plan.h"

#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quenza {
namespace {

namespace fs = std::filesystem;

struct LoopCase {
    const char* name;
    std::vector<const char*> links; // below d/sub, each pointing at ".."
    size_t warnings;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class FolderLoops : public ::testing::TestWithParam<LoopCase> {
protected:
    test::TempDir dir;
};

// Links that lead back up: each photo once, one warning per link, and a walk
// that ends (two such links used to double the tree at every level, for ever).
TEST_P(FolderLoops, AreEnteredOnceAndWarnedOf)
{
    const fs::path root = dir.path() / "d";
    fs::create_directories(root / "sub");
    std::ofstream(root / "top.png") << "x";
    std::ofstream(root / "sub" / "low.png") << "x";
    for (const char* link : GetParam().links)
        fs::create_directory_symlink("..", root / "sub" / link);

    BatchOptions options;
    options.inputs = {root.string()};
    options.outputDir = (dir.path() / "out").string();
    options.recursive = true;
    const BatchPlan plan = planBatch(options);
    ASSERT_EQ(plan.photos.size(), 2u);
    EXPECT_EQ(plan.photos[0].input, (root / "top.png").string());
    EXPECT_EQ(plan.photos[1].input, (root / "sub" / "low.png").string());
    EXPECT_EQ(plan.photos[1].output, (dir.path() / "out" / "sub" / "low.png").string());
    ASSERT_EQ(plan.warnings.size(), GetParam().warnings);
    for (const std::string& warning : plan.warnings)
        EXPECT_NE(warning.find("leads back to '" + root.string() + "'"), std::string::npos) << warning;
    EXPECT_FALSE(plan.stopped);
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderLoops,
                         ::testing::Values(LoopCase{"none", {}, 0}, LoopCase{"one", {"up"}, 1},
                                           LoopCase{"two", {"a", "b"}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder reached twice without a loop is no loop: an input named twice, or
// given with its own subfolder, or a second link beside a folder, is walked
// each time, and where that would write one output twice the collision rule
// says so. Only links back up the tree are cut.
struct RepeatCase {
    const char* name;
    std::vector<const char*> inputs; // below the test's folder
    const char* link;                // "NAME -> TARGET" in e/, or ""
    std::vector<const char*> outputs; // expected, below out/, in plan order
    size_t collisions;
};

void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class RepeatedFolders : public ::testing::TestWithParam<RepeatCase> {
protected:
    test::TempDir dir;
};

TEST_P(RepeatedFolders, AreWalkedEachTime)
{
    const RepeatCase c = GetParam();
    fs::create_directories(dir.path() / "e" / "sub");
    std::ofstream(dir.path() / "e" / "top.png") << "x";
    std::ofstream(dir.path() / "e" / "sub" / "low.png") << "x";
    if (*c.link)
        fs::create_directory_symlink("sub", dir.path() / "e" / "alias");

    BatchOptions options;
    for (const char* input : c.inputs)
        options.inputs.push_back((dir.path() / input).string());
    options.outputDir = (dir.path() / "out").string();
    options.recursive = true;
    const BatchPlan plan = planBatch(options);
    EXPECT_TRUE(plan.warnings.empty());
    std::vector<std::string> outputs;
    size_t collisions = 0;
    for (const PlannedPhoto& photo : plan.photos) {
        outputs.push_back(fs::path(photo.output).lexically_relative(options.outputDir).string());
        collisions += photo.problem.find("is also the output of") != std::string::npos;
    }
    EXPECT_EQ(outputs, std::vector<std::string>(c.outputs.begin(), c.outputs.end()));
    EXPECT_EQ(collisions, c.collisions);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatedFolders,
    ::testing::Values(
        RepeatCase{"folderAndItsSubfolder", {"e", "e/sub"}, "", {"top.png", "sub/low.png", "low.png"}, 0},
        RepeatCase{"folderTwice", {"e", "e"}, "", {"top.png", "sub/low.png", "top.png", "sub/low.png"}, 2},
        RepeatCase{"linkBesideTheFolder", {"e"}, "alias -> sub",
                   {"top.png", "alias/low.png", "sub/low.png"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BatchPlan, AStopEndsTheWalk)
{
    test::TempDir dir;
    std::ofstream(dir.file("a.png")) << "x";
    BatchOptions options;
    options.inputs = {dir.path().string()};
    options.outputDir = dir.file("out");
    options.recursive = true;
    const StopFlag stop{true};
    const BatchPlan plan = planBatch(options, &stop);
    EXPECT_TRUE(plan.stopped);
    EXPECT_TRUE(plan.photos.empty());
}

TEST(BatchPlan, PhotosAtOnce)
{
    EXPECT_EQ(photosAtOnce(3, 10), 3);
    EXPECT_EQ(photosAtOnce(3, 2), 2);
    EXPECT_EQ(photosAtOnce(5, 0), 1);
    EXPECT_GE(photosAtOnce(0, 10), 1);
    EXPECT_LE(photosAtOnce(0, 10), 2);
}

} // namespace
} // namespace quenza
