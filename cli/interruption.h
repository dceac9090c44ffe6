// SIGINT and SIGTERM as requests to stop: the runs in progress end at their next
// step, finished outputs are written whole, temporary files are removed, and
// the process exits with 128 + the signal's number.
#pragma once

#include "quenza/run_control.h"

namespace quenza::cli {

class Interruption {
public:
    // Blocks both signals in this thread and in every thread started after it
    // (so construct it before any other thread), and starts a thread that waits
    // for them. A second signal ends the process at once, the usual way.
    Interruption();

    // Set once a signal has arrived; hand it to every run as its stop flag.
    const StopFlag& stopFlag() const;

    // The signal that arrived (SIGINT or SIGTERM), or 0.
    int signal() const;

    // 128 + signal(): the exit status a shell expects of an interrupted command.
    int exitStatus() const;
};

} // namespace quenza::cli
