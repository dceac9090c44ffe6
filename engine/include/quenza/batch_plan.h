// Many photos in one run: which files the inputs name, where their results go,
// which would collide, and how many are smoothed at once. The rules every
// front end with a batch mode shares (quenza-smooth -o, the Python batch).
#pragma once

#include "quenza/run_control.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quenza {

struct BatchOptions {
    std::vector<std::string> inputs; // files, and folders whose image files count
    std::string outputDir;
    std::string format;      // output extension without the dot; empty: the input's own
                             // where it can be written, else png
    std::string suffix;      // added to each output's stem
    bool recursive = false;  // folders with their subfolders, kept below outputDir
};

struct PlannedPhoto {
    std::string input;
    std::string output;
    std::string problem; // set when the photo cannot be smoothed as planned: one line
};

struct BatchPlan {
    std::vector<PlannedPhoto> photos;
    // One line for each thing skipped on the way that is not a photo of its own:
    // a link that leads back to a folder holding it (a loop).
    std::vector<std::string> warnings;
    bool stopped = false; // the stop flag cut the folder walk short
};

// The photos the inputs name, in order: a file named explicitly whatever its
// extension; a folder's image files (hidden files left out) sorted by name, and
// with `recursive` then its subfolders' in name order, the output folder left
// out. Each output is the input's path below the folder it was found in, with
// resultFileName's name, in outputDir. Of two photos that would write one
// output, the later one gets a problem. A folder that cannot be read gives a
// photo entry with its problem. Folders are told apart by device and inode, so
// a symbolic link that leads back to a folder holding it is warned of, never
// followed round. `stop` (may be null) is read between folders.
BatchPlan planBatch(const BatchOptions& options, const StopFlag* stop = nullptr);

// How many photos a batch smooths at once: `requested` when above 0, else 2, or
// 1 on one core; never more than `photos` (at least 1).
int photosAtOnce(int requested, size_t photos);

} // namespace quenza
