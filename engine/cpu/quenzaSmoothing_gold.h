// The CPU sparse-gradient solver.
#pragma once

#include "engine/common/parameter_rules.h"
#include "quenza/run_control.h"

#include <opencv2/core.hpp>

#include <vector>

namespace quenza {

// Smooths `input` (CV_32FC3 or CV_32F, any size ≥ 1 × 1) into `output` (same size
// and type) by sparse-gradient smoothing with smoothing weight λ and updating
// weight κ: β runs from λ, multiplied by κ, while β < 100000, alternating a hard
// threshold on the gradient energy (summed over channels) with an exact Fourier
// solve. Differences are circular: the image is treated as a torus.
//
// Progress: if `progress` is not null the cell receives, before each iteration,
// the fraction of the logarithmic β schedule done so far in per cent, mapped to
// 40…100 when `prefiltered` (the caller's pre-filter took 0…40), else 0…100.
// `stop`, if not null, is read before each iteration; a set flag ends the call
// with RunStopped and leaves `output` untouched.
//
// Throws cv::Exception: code −215 for an input type other than CV_32F/CV_32FC3;
// StsBadArg for an empty input; StsOutOfRange for λ ≤ 0, κ ≤ 1, non-finite values
// or a κ so close to 1 that the schedule exceeds kMaxIterations; StsNoMem when a
// transform buffer cannot be allocated. `output` is unchanged on any failure.
// Thread-safe: all working state is per call, the transforms' twiddle factors
// included (forming them takes well under a millisecond). The call runs its
// parallel steps on the engine's shared helper threads, within this run's share
// of the cores (all of them when it runs alone); the progress cell is written by
// the calling thread only.
void quenzaSmoothingGold(cv::Mat& output, const cv::Mat& input, float lambda, float kappa,
                         ProgressCell* progress, bool prefiltered,
                         const StopFlag* stop = nullptr);

// An image the solver takes over: it reads it once, into its own working form,
// and lets go of it before it allocates the rest of its state, so that a caller
// who hands over its only reference gets that memory back during the run.
struct SolverInput {
    // CV_32FC1/CV_32FC3, or CV_8UC1/CV_8UC3 read as byte × kByteToUnit in single
    // precision (what convertTo with that scale gives).
    cv::Mat image;
    // A one-channel image standing for three equal channels: the threshold sums
    // the energy as it would over three equal channels, so the result is, bit for
    // bit, any one of the three channels the three-channel image would give.
    bool greyOfThree = false;
};

// quenzaSmoothingGold on an image handed over; the output is CV_32F with the
// image's channel count. Same progress, stop and failures, except that any of
// the four input types above is accepted.
void quenzaSmoothingGold(cv::Mat& output, SolverInput&& input, float lambda, float kappa,
                         ProgressCell* progress, bool prefiltered,
                         const StopFlag* stop = nullptr);

} // namespace quenza
