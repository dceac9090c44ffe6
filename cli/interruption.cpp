#include "cli/interruption.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace quenza::cli {

namespace {

StopFlag g_stop{false};
std::atomic<int> g_signal{0};

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Signals are taken synchronously by this thread, so no handler ever runs in the
// middle of a write or an allocation: whatever is interrupted is only asked to
// stop, through the flag the runs already read.
void waitForSignals()
{
    const sigset_t set = stopSignals();
    int received = 0;
    while (sigwait(&set, &received) == 0) {
        if (g_signal.exchange(received) != 0) {
            // Asked twice: the user wants out now.
            std::signal(received, SIG_DFL);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            std::raise(received);
        }
        g_stop.store(true);
    }
}

} // namespace

Interruption::Interruption()
{
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(waitForSignals).detach();
}

const StopFlag& Interruption::stopFlag() const { return g_stop; }

int Interruption::signal() const { return g_signal.load(); }

int Interruption::exitStatus() const { return 128 + signal(); }

} // namespace quenza::cli
