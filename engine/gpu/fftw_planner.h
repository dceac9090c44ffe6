// FFTW's planner (plan creation and destruction) is not re-entrant; executing a
// plan is. Every plan in the process is made and destroyed under this one lock so
// that any number of runs may overlap.
#pragma once

#include <mutex>

namespace quenza {

std::mutex& fftwPlannerMutex();

} // namespace quenza
