// Command-line parsing of quenza-smooth, kept apart from main() so it can be tested.
#pragma once

#include <string>
#include <vector>

namespace quenza::cli {

// Where the smoothing runs: the CPU, an NVIDIA card, or the emulated device
// (the card's kernels run on the CPU; slow, but available everywhere).
enum class Device { Cpu, Gpu, Emulated };

struct Options {
    std::string input;
    std::string output;
    float lambda = 0.02f;
    float kappa = 2.0f;
    bool useBilateral = false;
    float sigmaS = 4.0f;
    float sigmaR = 0.1f;
    Device device = Device::Cpu;
    bool printTime = false;
    bool quiet = false;
    bool showHelp = false;
    bool showVersion = false;
};

struct ParseResult {
    Options options;
    std::string error; // empty when the command line is usable
};

ParseResult parseArguments(const std::vector<std::string>& args);

std::string usageText();
std::string versionText();

} // namespace quenza::cli
