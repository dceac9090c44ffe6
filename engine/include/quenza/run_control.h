// What a run shares with whoever watches it: the progress cell the engine writes
// and the stop flag it reads between steps.
#pragma once

#include <atomic>
#include <stdexcept>

namespace quenza {

// Per-cent progress of one run: -1 until the engine first writes it. Written only
// by that run's engine thread, read by anyone; relaxed ordering is enough since a
// reader only displays whatever recent value it sees. The engine never writes 100.
using ProgressCell = std::atomic<float>;

// Set by the owner of a run (for example when its window closes) to ask the engine
// to give up at the next step boundary. The engine only reads it.
using StopFlag = std::atomic<bool>;

// Thrown by an engine entry point that saw its stop flag set. It carries no result;
// everything the run allocated has been released by the time it reaches the caller.
class RunStopped : public std::runtime_error {
public:
    RunStopped() : std::runtime_error("the run was stopped") {}
};

inline void throwIfStopRequested(const StopFlag* stop)
{
    if (stop && stop->load(std::memory_order_relaxed))
        throw RunStopped();
}

inline void reportProgress(ProgressCell* progress, float percent)
{
    if (progress)
        progress->store(percent, std::memory_order_relaxed);
}

} // namespace quenza
