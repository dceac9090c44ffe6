// One GPU run at a time: the device objects of a run (texture bindings, FFT plans
// on the card, the emulated device's plans) are not made to be shared, so every
// GPU run of the process waits for its turn here, and only here.
#pragma once

#include "quenza/run_control.h"

#include <mutex>

namespace quenza {

// The lock behind the turns. Exposed so that tests can see, from another thread,
// whether a run holds it.
std::recursive_timed_mutex& gpuRunMutex();

// Holds the GPU for the lifetime of the object. Waiting, it reads `stop` (may be
// null) every few milliseconds and throws RunStopped once it is set, also when
// it was set before the wait began; a run that is stopped never takes the GPU.
// Re-entrant on one thread, so an outer step may take the turn before the solver
// takes it again.
class GpuTurn {
public:
    explicit GpuTurn(const StopFlag* stop);
    ~GpuTurn();
    GpuTurn(const GpuTurn&) = delete;
    GpuTurn& operator=(const GpuTurn&) = delete;
};

} // namespace quenza
