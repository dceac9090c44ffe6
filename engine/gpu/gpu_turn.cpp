#include "engine/gpu/gpu_turn.h"

#include <chrono>

namespace quenza {

std::recursive_timed_mutex& gpuRunMutex()
{
    static std::recursive_timed_mutex mutex;
    return mutex;
}

GpuTurn::GpuTurn(const StopFlag* stop)
{
    throwIfStopRequested(stop);
    while (!gpuRunMutex().try_lock_for(std::chrono::milliseconds(20)))
        throwIfStopRequested(stop);
    // Set while this run waited: give the turn straight back.
    if (stop && stop->load(std::memory_order_relaxed)) {
        gpuRunMutex().unlock();
        throw RunStopped();
    }
}

GpuTurn::~GpuTurn()
{
    gpuRunMutex().unlock();
}

} // namespace quenza
