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
        EXPECT_NE(warning.find("reached through a link"), std::string::npos) << warning;
    EXPECT_FALSE(plan.stopped);
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderLoops,
                         ::testing::Values(LoopCase{"none", {}, 0}, LoopCase{"one", {"up"}, 1},
                                           LoopCase{"two", {"a", "b"}, 2}),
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
