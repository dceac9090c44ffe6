// FFTW's planner (plan creation and destruction) is not re-entrant; executing a
// plan is. Every plan in the process is made and destroyed under this one lock so
// that any number of runs may overlap.
//
// The solver's plans are one-dimensional: it composes each two-dimensional
// transform from transforms of rows and of blocks of columns, which lets it run
// them on its own threads and do its per-pixel work while the data is in cache.
// Plans are made once per shape and kept in memory for the life of the process;
// nothing is written to disk.
#pragma once

#include <fftw3.h>

#include <mutex>

namespace quenza {

std::mutex& fftwPlannerMutex();

// All plans below are executed with FFTW's new-array functions on buffers from
// fftwf_malloc whose rows (or columns) start at multiples of 64 bytes. They may be
// executed by any number of threads at once. Each throws cv::Exception
// (StsError) if FFTW cannot plan it.

// Real-to-complex transform of one row of n floats, in place: the row holds at
// least 2·(n/2 + 1) floats and becomes n/2 + 1 complex values. The other half of
// the spectrum of a real row is the complex conjugate of this one and is never
// formed. Execute with fftwf_execute_dft_r2c(plan, row, (fftwf_complex*)row).
fftwf_plan rowForwardPlan(int n);

// Complex-to-real transform of one row, not normalised: n/2 + 1 complex values
// (destroyed) into n floats elsewhere. Execute with fftwf_execute_dft_c2r.
fftwf_plan rowBackwardPlan(int n);

// Complex transforms of `count` columns of n values each, in place, the columns
// lying one after another `distance` complex values apart; `sign` is FFTW_FORWARD
// or FFTW_BACKWARD, not normalised. Execute with fftwf_execute_dft.
fftwf_plan columnPlan(int n, int count, int distance, int sign);

} // namespace quenza
