// The CPU processing pipeline: image file + parameters → smoothed image.
#pragma once

#include "engine/common/parameter_rules.h"
#include "quenza/run_control.h"

#include <opencv2/core.hpp>

#include <string>

namespace quenza {

// Reads `fileName` again, pads it to multiples of 256 (mirrored margin at the
// right and bottom), optionally runs the bilateral pre-filter (σs in pixels, σr on
// the 0…1 scale), solves with λ and κ, and returns the top-left rows × cols part:
// CV_32FC3, B, G, R, nominally 0…1 but not clamped. The result shares the solver
// output's storage.
//
// Progress: the pre-filter writes 0…40 %, the solver 40…100 % (0…100 % without the
// pre-filter); 100 is never written. `stop` ends the call with RunStopped.
// Throws cv::Exception for an unreadable file (before any work), for λ, κ or
// (with the pre-filter) σ values out of range, and whatever OpenCV raises;
// std::bad_alloc when memory runs out. Runs on the calling thread, which borrows
// the engine's shared helper threads for its parallel steps; any number of calls
// may overlap, and the calls in progress share the cores among them.
cv::Mat processImageCpu(const std::string& fileName, float lambda, float kappa,
                        bool useBilateral, float sigmaS, float sigmaR, ProgressCell* progress,
                        const StopFlag* stop = nullptr);

// processImageCpu after the reading: the same pipeline on an image in memory,
// CV_8UC3 or CV_32FC3 (0…1). A floating-point image goes to the solver as it is,
// or, with the pre-filter, rounded to bytes first, which is what the filter
// works on. Same result form, progress, stop and failures.
cv::Mat smoothImageCpu(const cv::Mat& image, float lambda, float kappa, bool useBilateral,
                       float sigmaS, float sigmaR, ProgressCell* progress,
                       const StopFlag* stop = nullptr);

} // namespace quenza
