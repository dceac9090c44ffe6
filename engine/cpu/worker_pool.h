// The CPU engine's share of the machine: one process-wide pool of helper threads
// and a budget that splits the cores among the runs in progress.
//
// Every run (a processImageCpu or quenzaSmoothingGold call) works on its caller's
// thread. A run alone borrows helpers so that it uses every core; when several
// runs are in progress each one gets cores / runs threads (its own included), so
// the runs together never ask for more threads than there are cores. The share is
// decided afresh at every parallel loop, so when one run ends the others take its
// cores from their next loop on.
#pragma once

#include <cstddef>
#include <functional>

namespace quenza {

// Number of cores the process may run on (at least 1).
int cpuCoreCount();

// Counts the calling thread as one run in progress for as long as it lives.
// Nested slots on the same thread (the pipeline calling the solver) count once.
class CpuRunSlot {
public:
    CpuRunSlot();
    ~CpuRunSlot();
    CpuRunSlot(const CpuRunSlot&) = delete;
    CpuRunSlot& operator=(const CpuRunSlot&) = delete;

private:
    bool m_counted;
};

// Number of threads (the caller's included) a parallel loop started now on the
// calling thread would use: cores / runs in progress, at least 1.
int cpuThreadsForThisRun();

// Calls body(i) for every i in [0, count), on the calling thread and on as many
// helpers as the budget grants, and returns when all calls are done. Items are
// handed out in increasing order, one at a time, to whichever thread is free;
// the caller always takes part, so the loop finishes even when every helper is
// busy elsewhere. The first exception a body throws is rethrown here once all
// items have run. May be nested.
void parallelFor(size_t count, const std::function<void(size_t)>& body);

} // namespace quenza
