// The GPU processing pipeline and the choice of the device it runs on. The
// start-up probe and the FFT library binding are declared with the devices.
#pragma once

#include "quenza/devices.h"
#include "quenza/run_control.h"

#include <opencv2/core.hpp>

#include <string>

namespace quenza {

// The GPU twin of processImageCpu: same parameters, same padding, result CV_32FC3
// of the file's size with values that are multiples of 1/255 in 0…1. Progress runs
// 0→100 % over the solver's iterations. At most one GPU run is in progress at a
// time; a second call waits for the first. Throws cv::Exception for an unreadable
// file, bad parameters, or a device failure (the device objects of the run are
// released first); RunStopped when `stop` is set.
cv::Mat processImageGpu(const std::string& fileName, float lambda, float kappa,
                        bool useBilateral, float sigmaS, float sigmaR, ProgressCell* progress,
                        const StopFlag* stop = nullptr);

// The devices a GPU run can use: an NVIDIA card through CUDA, or the emulated
// device, which runs the same kernels and host phases on the CPU (slowly; for
// tests, demonstrations and machines without a card).
enum class GpuDevice { Cuda, Emulated };

// The device processImageGpu uses and the start-up probes answer for: the card,
// or the emulated device in builds configured with QUENZA_GPU_EMULATED=ON (the
// probes then always succeed).
GpuDevice defaultGpuDevice();

// processImageGpu on a chosen device. On GpuDevice::Cuda it throws cv::Exception
// (GpuNotSupported) when the build has no CUDA back-end, no card answers or the
// FFT library cannot be bound; the emulated device is always there.
cv::Mat processImageGpuOn(GpuDevice device, const std::string& fileName, float lambda,
                          float kappa, bool useBilateral, float sigmaS, float sigmaR,
                          ProgressCell* progress, const StopFlag* stop = nullptr);

// processImageGpuOn after the reading: the same pipeline on an image in memory,
// CV_8UC3, or CV_32FC3 (0…1) rounded to bytes first, since the device works on
// packed bytes. Same result form, progress, stop and failures.
cv::Mat smoothImageGpuOn(GpuDevice device, const cv::Mat& image, float lambda, float kappa,
                         bool useBilateral, float sigmaS, float sigmaR, ProgressCell* progress,
                         const StopFlag* stop = nullptr);

} // namespace quenza
