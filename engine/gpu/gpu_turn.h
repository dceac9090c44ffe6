// One GPU run at a time: the device objects of a run (texture bindings, FFT plans
// on the card, the emulated device's plans) are not made to be shared, so every
// GPU run of the process waits for its turn here, and only here.
#pragma once

#include "quenza/run_control.h"

namespace quenza {

// Whether some thread holds the GPU's turn now. For tests, which ask it from
// another thread than the run's.
bool gpuTurnTaken();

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
