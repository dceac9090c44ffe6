// The engine's CPU computations written the plain way: the sparse-gradient solver
// with complex-to-complex transforms planned with FFTW_ESTIMATE on one thread, and
// the bilateral filter with one exponential per window sample in scan order. The
// engine computes the same results faster; these stay as the yardstick it is held
// to. Slow: modest image sizes only.
#pragma once

#include "quenza/run_control.h"

#include <opencv2/core.hpp>

#include <cstdint>

namespace quenza::test {

// Same contract as quenzaSmoothingGold for valid input (CV_32F or CV_32FC3,
// λ > 0, κ > 1): same schedule, same progress values, same threshold rule.
void straightforwardSmoothing(cv::Mat& output, const cv::Mat& input, float lambda, float kappa,
                              ProgressCell* progress, bool prefiltered);

// Same contract as bilateralFilterCpu for σr > 0.
void straightforwardBilateral(const uint32_t* source, uint32_t* destination, float sigmaR, int w,
                              int h, int radius, const float* spatialTable,
                              ProgressCell* progress);

} // namespace quenza::test
