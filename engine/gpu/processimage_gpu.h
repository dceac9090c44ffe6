// The GPU processing pipeline and the choice of the device it runs on.
#pragma once

#include "quenza/parameters.h"
#include "quenza/run_control.h"

#include <opencv2/core.hpp>

namespace quenza {

// The devices a GPU run can use: an NVIDIA card through CUDA, or the emulated
// device, which runs the same kernels and host phases on the CPU (slowly; for
// tests, demonstrations and machines without a card).
enum class GpuDevice { Cuda, Emulated };

// The device Device::Gpu means and the start-up probes answer for: the card,
// or the emulated device in builds configured with QUENZA_GPU_EMULATED=ON (the
// probes then always succeed).
GpuDevice defaultGpuDevice();

// The GPU twin of processImageCpu, on a chosen device: same image forms (CV_8UC3,
// or CV_32FC3 in 0…1 rounded to bytes first, since the device works on packed
// bytes), same padding, result CV_32FC3 of the image's size with values that are
// multiples of 1/255 in 0…1. Progress runs 0→100 % over the solver's iterations.
// The caller holds the GPU's turn (one GPU run at a time) and has checked the
// parameters. On GpuDevice::Cuda it throws cv::Exception (GpuNotSupported) when
// the build has no CUDA back-end, no card answers or the FFT library cannot be
// bound; a device failure throws cv::Exception once the run's device objects are
// released; RunStopped when `stop` is set.
cv::Mat processImageGpu(GpuDevice device, const cv::Mat& image,
                        const SmoothingParameters& parameters, ProgressCell* progress,
                        const StopFlag* stop = nullptr);

} // namespace quenza
