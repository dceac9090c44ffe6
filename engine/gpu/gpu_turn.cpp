#include "engine/gpu/gpu_turn.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quenza {

namespace {

// A re-entrant turn built from a plain mutex and a condition, rather than a
// recursive timed mutex: its timed lock is a call the thread checker used in the
// test script cannot follow, and the waits here are short slices anyway.
struct Turn {
    std::mutex mutex;
    std::condition_variable released;
    std::thread::id holder; // guarded by mutex; empty when free
    int depth = 0;          // guarded by mutex
};

Turn& turn()
{
    static Turn shared;
    return shared;
}

} // namespace

bool gpuTurnTaken()
{
    Turn& t = turn();
    const std::lock_guard<std::mutex> lock(t.mutex);
    return t.depth > 0;
}

GpuTurn::GpuTurn(const StopFlag* stop)
{
    Turn& t = turn();
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(t.mutex);
    throwIfStopRequested(stop);
    while (t.depth > 0 && t.holder != self) {
        t.released.wait_for(lock, std::chrono::milliseconds(20));
        throwIfStopRequested(stop);
    }
    // Set while this run waited: the turn is not taken at all.
    throwIfStopRequested(stop);
    t.holder = self;
    ++t.depth;
}

GpuTurn::~GpuTurn()
{
    Turn& t = turn();
    {
        const std::lock_guard<std::mutex> lock(t.mutex);
        if (--t.depth == 0)
            t.holder = std::thread::id();
    }
    t.released.notify_all();
}

} // namespace quenza
