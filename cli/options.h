// Command-line parsing of quenza-smooth, kept apart from main() so it can be tested.
#pragma once

#include <string>
#include <vector>

namespace quenza::cli {

struct Options {
    std::string input;
    std::string output;
    float lambda = 0.02f;
    float kappa = 2.0f;
    bool useBilateral = false;
    float sigmaS = 4.0f;
    float sigmaR = 0.1f;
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
