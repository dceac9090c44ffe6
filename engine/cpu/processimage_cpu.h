// The CPU processing pipeline: decoded image + parameters → smoothed image.
#pragma once

#include "engine/common/parameter_rules.h"
#include "quenza/run_control.h"

#include <opencv2/core.hpp>

#include <string>

namespace quenza {

// Pads `image` (CV_8UC3 B, G, R, or CV_32FC3 in 0…1; or CV_8UC1 / CV_32FC1,
// grey) to multiples of 256 (mirrored margin at the right and bottom),
// optionally runs the bilateral pre-filter (σs in pixels, σr on the 0…1 scale; a
// floating-point image is rounded to bytes first, which is what the filter works
// on), solves with λ and κ, and returns the top-left rows × cols part: CV_32FC3,
// B, G, R, nominally 0…1 but not clamped. A grey image (one channel, or three
// equal ones) is smoothed as one channel and given back as three equal ones,
// the same bits as three equal channels give. The parameters are taken as
// given: the job has checked them.
//
// Progress: the pre-filter writes 0…40 %, the solver 40…100 % (0…100 % without the
// pre-filter); 100 is never written. `stop` ends the call with RunStopped.
// Throws whatever OpenCV raises, std::bad_alloc when memory runs out. Runs on the
// calling thread, which borrows the engine's shared helper threads for its
// parallel steps; any number of calls may overlap, and the calls in progress
// share the cores among them.
// `image` is a reference-counted header: a caller that moves its only one in
// lets the pipeline free the photo's pixels once it has its working copy.
cv::Mat processImageCpu(cv::Mat image, const SmoothingParameters& parameters,
                        ProgressCell* progress, const StopFlag* stop = nullptr);

} // namespace quenza
