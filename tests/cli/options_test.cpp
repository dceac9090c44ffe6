// Command-line parsing of quenza-smooth.
#include "cli/options.h"

#include <gtest/gtest.h>

namespace quenza::cli {
namespace {

TEST(Options, DefaultsAndValues)
{
    const ParseResult d = parseArguments({"in.png", "out.png"});
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.options.parameters.lambda, 0.02f);
    EXPECT_EQ(d.options.parameters.kappa, 2.0f);
    EXPECT_FALSE(d.options.parameters.useBilateral);
    EXPECT_EQ(d.options.parameters.sigmaS, 4.0f);
    EXPECT_EQ(d.options.parameters.sigmaR, 0.1f);

    const ParseResult p = parseArguments({"--lambda", "0.05", "--kappa=4", "--bilateral",
                                          "--sigma-s", "0", "--sigma-r=0.3", "--time", "--quiet",
                                          "a.jpg", "b.bmp"});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.options.parameters.lambda, 0.05f);
    EXPECT_EQ(p.options.parameters.kappa, 4.0f);
    EXPECT_TRUE(p.options.parameters.useBilateral && p.options.printTime && p.options.quiet);
    EXPECT_EQ(p.options.parameters.sigmaS, 0.0f);
    EXPECT_EQ(p.options.parameters.sigmaR, 0.3f);
    EXPECT_EQ(p.options.input, "a.jpg");
    EXPECT_EQ(p.options.output, "b.bmp");

    EXPECT_EQ(d.options.device, Device::Cpu);
    EXPECT_EQ(parseArguments({"--device", "gpu", "a", "b"}).options.device, Device::Gpu);
    EXPECT_EQ(parseArguments({"--device=emulated", "a", "b"}).options.device, Device::Emulated);
    EXPECT_EQ(parseArguments({"--device", "emulated", "--device", "cpu", "a", "b"}).options.device,
              Device::Cpu);
    EXPECT_EQ(parseArguments({"--", "-odd.png", "out.png"}).options.input, "-odd.png");
    EXPECT_TRUE(parseArguments({"--help"}).options.showHelp);
    EXPECT_TRUE(parseArguments({"--version"}).options.showVersion);
}

class OptionErrors : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(OptionErrors, AreReported)
{
    EXPECT_NE(parseArguments(GetParam()).error, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionErrors,
    ::testing::Values(std::vector<std::string>{},
                      std::vector<std::string>{"in.png"},
                      std::vector<std::string>{"a", "b", "c"},
                      std::vector<std::string>{"--frobnicate", "a", "b"},
                      std::vector<std::string>{"a", "b", "--lambda"},
                      std::vector<std::string>{"--lambda", "abc", "a", "b"},
                      std::vector<std::string>{"--lambda", "0.02x", "a", "b"},
                      std::vector<std::string>{"--lambda", "0", "a", "b"},
                      std::vector<std::string>{"--lambda", "-1", "a", "b"},
                      std::vector<std::string>{"--lambda", "100000", "a", "b"},
                      std::vector<std::string>{"--lambda", "nan", "a", "b"},
                      std::vector<std::string>{"--kappa", "1", "a", "b"},
                      std::vector<std::string>{"--kappa", "inf", "a", "b"},
                      std::vector<std::string>{"--sigma-s", "-0.5", "a", "b"},
                      std::vector<std::string>{"--sigma-r", "1e999", "a", "b"},
                      std::vector<std::string>{"--time=yes", "a", "b"},
                      std::vector<std::string>{"--device", "GPU", "a", "b"},
                      std::vector<std::string>{"--device=", "a", "b"},
                      std::vector<std::string>{"a", "b", "--device"}));

} // namespace
} // namespace quenza::cli
