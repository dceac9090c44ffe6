// A second, deliberately plain implementation of sparse-gradient smoothing used as
// the yardstick for the engine: OpenCV's DFT instead of FFTW, the denominator from
// its closed form, one channel at a time, no cleverness. Slow; small images only.
#pragma once

#include <opencv2/core.hpp>

namespace quenza::test {

// Same contract as the engine's solver for valid input (CV_32F or CV_32FC3).
cv::Mat referenceSmoothing(const cv::Mat& input, float lambda, float kappa);

} // namespace quenza::test
