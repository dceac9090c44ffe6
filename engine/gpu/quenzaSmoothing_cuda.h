// The GPU sparse-gradient solver's host side: the driver and its phases,
// written once against the device seam and run on the card or on the emulated
// device.
#pragma once

#include "engine/gpu/device.h"
#include "quenza/run_control.h"

#include <opencv2/core.hpp>

namespace quenza {

// Smooths the three colour channels of `input` (CV_8UC4, channels 0…2; channel
// 3 takes no part) on `device` by sparse-gradient smoothing with λ and κ, after
// the bilateral pre-filter (σs pixels, σr on the 0…1 scale, radius 5) when
// `useBilateral`. `output` becomes CV_8UC4 of the input's size: each colour byte
// is the solved value saturated to 0…1, times 255, truncated; byte 3 is 0. With
// λ ≥ 100000 the schedule is empty and the colours come back unchanged.
//
// β runs from λ, times κ, while below 100000, exactly as on the CPU. Progress:
// before each iteration, the per cent of the logarithmic β schedule done
// (0…100 whether or not the pre-filter ran; 100 is never written). `stop` is
// read before each iteration and ends the call with RunStopped.
//
// Holds a GpuTurn for the whole call; a stop asked for while it waits ends the
// call before any device work. Throws cv::Exception: code −215 for an input
// that is not CV_8UC4 (before any device work); StsBadArg for an empty input;
// StsOutOfRange for λ, κ or σ out of range; GpuApiCallError when the device
// fails (after releasing every device object of the run). `output` is only
// written when the call succeeds.
void quenzaSmoothingCuda(gpu::Device& device, cv::Mat& output, const cv::Mat& input, float lambda,
                         float kappa, bool useBilateral, float sigmaS, float sigmaR,
                         ProgressCell* progress, const StopFlag* stop = nullptr);

} // namespace quenza
