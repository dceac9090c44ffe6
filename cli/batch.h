// Many photos in one run: which files, where their results go, and smoothing
// them two at a time on a shared start-up and shared helper threads.
#pragma once

#include "cli/interruption.h"
#include "cli/options.h"
#include "cli/terminal.h"

#include <string>
#include <vector>

namespace quenza::cli {

struct PlannedPhoto {
    std::string input;
    std::string output;
    std::string problem; // set when the photo cannot be smoothed as planned
};

// The photos the inputs name, in order (a folder's image files sorted by name,
// hidden files left out; its subfolders too with --recursive, the output folder
// excepted), each with its output in the output folder: the input's path below
// the folder it was found in, the stem plus --suffix, and the --format
// extension (else the input's own where it can be written, else png). Two
// photos that would write one output: the later one gets a problem.
std::vector<PlannedPhoto> planBatch(const Options& options);

// Smooths the planned photos into the output folder; returns the exit status
// (0 all written, 1 any failed or none found, or the interruption's status).
int runBatch(const Options& options, Terminal& terminal, const Interruption& interruption);

} // namespace quenza::cli
