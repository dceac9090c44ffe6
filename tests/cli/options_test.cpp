// Command-line parsing of quenza-smooth.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace quenza::cli {
namespace {

// Covers the defaults and each way a value can be given, including which of two repeated options
// is kept.
TEST(Options, DefaultsAndValues)
{
    // With only the two positional names, every parameter keeps its default: lambda 0.02, kappa 2,
    // no bilateral filter, sigmaS 4 and sigmaR 0.1.
    const ParseResult d = parseArguments({"in.png", "out.png"});
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.options.parameters.lambda, 0.02f);
    EXPECT_EQ(d.options.parameters.kappa, 2.0f);
    EXPECT_FALSE(d.options.parameters.useBilateral);
    EXPECT_EQ(d.options.parameters.sigmaS, 4.0f);
    EXPECT_EQ(d.options.parameters.sigmaR, 0.1f);

    // Both "--name value" and "--name=value" are read. Flags such as --bilateral, --time and
    // --quiet take no value. The two words left over become input and output, in that order.
    const ParseResult p = parseArguments({"--lambda", "0.05", "--kappa=4", "--bilateral",
                                          "--sigma-s", "0", "--sigma-r=0.3", "--time", "--quiet",
                                          "a.jpg", "b.bmp"});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.options.parameters.lambda, 0.05f);
    EXPECT_EQ(p.options.parameters.kappa, 4.0f);
    EXPECT_TRUE(p.options.parameters.useBilateral && p.options.printTime && p.options.quiet);
    // A sigma-s of 0 is accepted, while a lambda of 0 is refused among the error cases below.
    EXPECT_EQ(p.options.parameters.sigmaS, 0.0f);
    EXPECT_EQ(p.options.parameters.sigmaR, 0.3f);
    EXPECT_EQ(p.options.input, "a.jpg");
    EXPECT_EQ(p.options.output, "b.bmp");

    // The device defaults to Cpu. When --device is repeated, the last one wins: emulated, then
    // cpu, gives Cpu.
    EXPECT_EQ(d.options.device, Device::Cpu);
    EXPECT_EQ(parseArguments({"--device", "gpu", "a", "b"}).options.device, Device::Gpu);
    EXPECT_EQ(parseArguments({"--device=emulated", "a", "b"}).options.device, Device::Emulated);
    EXPECT_EQ(parseArguments({"--device", "emulated", "--device", "cpu", "a", "b"}).options.device,
              Device::Cpu);
    // "--" ends the options, so the name after it is taken as the input even though it starts with
    // a dash.
    EXPECT_EQ(parseArguments({"--", "-odd.png", "out.png"}).options.input, "-odd.png");
    // --help and --version set their flags even when no file names follow.
    EXPECT_TRUE(parseArguments({"--help"}).options.showHelp);
    EXPECT_TRUE(parseArguments({"--version"}).options.showVersion);
}

// Each parameter is an argument list that must give a non-empty error. The lists cover a wrong
// count of names, an unknown option, an option with no value after it, and malformed or
// out-of-range numbers. They also cover a value given to a flag and a device name in the wrong
// case or left empty.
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

// Every number on the command line is read by one rule; the reason for a
// refusal says what is wrong with the text.
struct NumberCase {
    // Used as the test's name, both by PrintTo and by the name generator of the instantiation.
    const char* name;
    const char* text;
    // Whether parseNumber must yield a value; this decides whether value or reason is checked.
    bool accepted;
    double value;       // when accepted
    const char* reason; // part of the refusal, when refused
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class Numbers : public ::testing::TestWithParam<NumberCase> {};

// Checks parseNumber on its own, then passes the same text through --sigma-s to see that the
// option agrees.
TEST_P(Numbers, AreReadOneWay)
{
    const NumberCase c = GetParam();
    const NumberParse parse = parseNumber(c.text);
    // An ASSERT is used so that the dereference below runs only when a value exists. On a mismatch
    // the problem text is printed.
    ASSERT_EQ(parse.value.has_value(), c.accepted) << "'" << c.text << "': " << parse.problem;
    if (c.accepted) {
        EXPECT_EQ(*parse.value, c.value);
        EXPECT_EQ(parse.problem, "");
    } else {
        // The reason only has to appear somewhere in the problem, not match it whole.
        EXPECT_NE(parse.problem.find(c.reason), std::string::npos) << parse.problem;
    }
    // The options read their values the same way.
    const ParseResult options = parseArguments({"--sigma-s", c.text, "a.png", "b.png"});
    // Accepted negatives such as -2500 are skipped, since sigma-s refuses negative values. The
    // others must be stored as the float of the parsed double.
    if (c.accepted && c.value >= 0.0) {
        EXPECT_EQ(options.error, "");
        EXPECT_EQ(options.options.parameters.sigmaS, float(c.value));
    } else if (!c.accepted) {
        EXPECT_NE(options.error.find(c.reason), std::string::npos) << options.error;
    }
}

// Blanks, an empty text, a lone or doubled sign, hexadecimal and a decimal comma are all refused
// as not a number. 1e-38 lies below the smallest normal float, 1e39 above the largest float, and
// 1e999 beyond double itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, Numbers,
    ::testing::Values(NumberCase{"plain", "1", true, 1.0, ""},
                      NumberCase{"plusSign", "+1", true, 1.0, ""},
                      NumberCase{"negativeScientific", "-2.5e3", true, -2500.0, ""},
                      NumberCase{"zero", "0", true, 0.0, ""},
                      NumberCase{"capitalExponent", "1.5E-3", true, 1.5e-3, ""},
                      NumberCase{"leadingBlank", " 1", false, 0.0, "is not a number"},
                      NumberCase{"trailingBlank", "1 ", false, 0.0, "is not a number"},
                      NumberCase{"empty", "", false, 0.0, "is not a number"},
                      NumberCase{"signAlone", "+", false, 0.0, "is not a number"},
                      NumberCase{"twoSigns", "+-1", false, 0.0, "is not a number"},
                      NumberCase{"twoPluses", "++1", false, 0.0, "is not a number"},
                      NumberCase{"hexadecimal", "0x10", false, 0.0, "is not a number"},
                      NumberCase{"decimalComma", "1,5", false, 0.0, "is not a number"},
                      NumberCase{"belowSmallestNormal", "1e-38", false, 0.0, "too close to 0"},
                      NumberCase{"negativeBelowSmallestNormal", "-1e-38", false, 0.0, "too close to 0"},
                      NumberCase{"aboveLargest", "1e39", false, 0.0, "too large"},
                      NumberCase{"overflowingDouble", "1e999", false, 0.0, "out of the range"},
                      NumberCase{"infinity", "inf", false, 0.0, "finite"},
                      NumberCase{"notANumber", "nan", false, 0.0, "finite"}),
    [](const auto& info) { return std::string(info.param.name); });

// A kappa too close to 1 names the smallest kappa accepted for that lambda, and
// that kappa is indeed accepted, and anything smaller at that precision not.
TEST(Options, TooSmallAKappaNamesTheSmallestAccepted)
{
    // 1.00016 is refused as too close to 1 for the default lambda. The error must begin with
    // "--kappa " and contain the lead.
    const ParseResult refused = parseArguments({"--kappa", "1.00016", "a.png", "b.png"});
    const std::string lead = "the smallest kappa accepted for this lambda is ";
    const size_t at = refused.error.find(lead);
    ASSERT_NE(at, std::string::npos) << refused.error;
    EXPECT_EQ(refused.error.rfind("--kappa ", 0), 0u) << refused.error;
    // Everything after the lead is taken as the number, so the message must end right after it.
    const std::string named = refused.error.substr(at + lead.size());
    const NumberParse smallest = parseNumber(named);
    ASSERT_TRUE(smallest.value) << "'" << named << "' " << smallest.problem;
    EXPECT_GT(*smallest.value, 1.00016);

    const ParseResult accepted = parseArguments({"--kappa", named, "a.png", "b.png"});
    EXPECT_EQ(accepted.error, "");
    EXPECT_EQ(accepted.options.parameters.kappa, float(*smallest.value));
    char below[32];
    // The named kappa minus 1e-5, printed with five decimals, must be refused. This shows the
    // named value is the smallest accepted at that precision.
    std::snprintf(below, sizeof below, "%.5f", *smallest.value - 1e-5);
    EXPECT_NE(parseArguments({"--kappa", below, "a.png", "b.png"}).error, "") << below;
}

} // namespace
} // namespace quenza::cli
