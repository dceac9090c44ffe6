// Many photos in one run: the engine's batch plan, smoothed a few at a time on a
// shared start-up and shared helper threads.
#pragma once

#include "cli/interruption.h"
#include "cli/options.h"
#include "cli/terminal.h"
#include "quenza/batch_plan.h"

#include <string>
#include <vector>

namespace quenza::cli {

// The engine's batch options for the command line's.
BatchOptions batchOptions(const Options& options);

// Smooths the planned photos into the output folder; returns the exit status
// (0 all written, 1 any failed or none found, or the interruption's status).
int runBatch(const Options& options, Terminal& terminal, const Interruption& interruption);

} // namespace quenza::cli
