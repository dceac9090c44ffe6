// Command-line parsing of quenza-smooth, kept apart from main() so it can be tested.
#pragma once

#include "quenza/devices.h"
#include "quenza/image_file.h"
#include "quenza/parameters.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenza::cli {

struct Options {
    SmoothingParameters parameters;
    Device device = Device::Cpu;
    bool printTime = false;
    bool quiet = false;
    bool showHelp = false;
    bool showVersion = false;
    std::int64_t maxPixels = kDefaultMaxPixels;

    // One photo: INPUT OUTPUT.
    std::string input;
    std::string output;

    // Many photos into a folder: --output-dir DIR INPUT...
    std::string outputDir;
    std::vector<std::string> inputs;
    std::string format; // output extension without the dot; empty: the input's own
    std::string suffix; // appended to each output's stem
    bool overwrite = false;
    bool recursive = false;
    int jobs = 0; // photos smoothed at once; 0: chosen from the cores

    bool batch() const { return !outputDir.empty(); }
};

struct ParseResult {
    Options options;
    std::string error; // empty when the command line is usable
};

ParseResult parseArguments(const std::vector<std::string>& args);

// The one way numbers are read from the command line: the whole text, no blanks,
// an optional sign, decimal or scientific notation, and a value that single
// precision holds (neither overflowing nor below its smallest normal number).
// Returns the value, or the reason it is refused ("is not a finite number").
struct NumberParse {
    std::optional<double> value;
    std::string problem;
};
NumberParse parseNumber(const std::string& text);

std::string usageText();
std::string versionText();

} // namespace quenza::cli
