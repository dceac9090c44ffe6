/*
 * Supplies the one process-wide mutex under which FFTW plans are made and destroyed.
 */
#include "engine/gpu/fftw_planner.h"

namespace quenza {

std::mutex& fftwPlannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace quenza
