// Smoothing one photo from file to file, with every check that can be made
// before computing made first, so a long run never ends in a message that could
// have come at once.
#pragma once

#include "cli/options.h"
#include "quenza/run_control.h"

#include <cstdint>
#include <string>

namespace quenza::cli {

struct PhotoOutcome {
    enum class Kind {
        Done,
        Failed,   // `message` says why; nothing was written
        SameFile, // OUTPUT is INPUT (by device and inode: links count)
        Stopped,  // the stop flag was set; nothing was written
    };
    Kind kind = Kind::Failed;
    std::string message;
    std::int64_t milliseconds = 0; // the smoothing's running time, when Done
};

// Smooths `input` with the options' parameters, device and pixel limit and
// writes the 8-bit result to `output` atomically. An existing output is replaced
// only when `replace` is set.
PhotoOutcome smoothPhoto(const std::string& input, const std::string& output,
                         const Options& options, bool replace, const StopFlag* stop,
                         ProgressCell* progress);

} // namespace quenza::cli
