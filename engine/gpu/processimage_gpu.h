// The GPU side of the engine as its callers see it: the start-up probe, the FFT
// library binding and the GPU processing pipeline.
#pragma once

#include "engine/run_control.h"

#include <opencv2/core.hpp>

#include <string>

namespace quenza {

// True when the CUDA runtime answers the device query (the device count itself is
// not examined). Cheap; call once at start-up.
bool detectCudaDevice();

// Binds the FFT library's entry points at run time. False when the library file
// cannot be loaded or lacks an entry point; the GPU is then not to be offered.
bool loadCufftLibrary();

// The file name loadCufftLibrary looks for, for messages to the user.
std::string cufftLibraryName();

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

// The device processImageGpu uses and the probes above answer for: the card,
// or the emulated device in builds configured with QUENZA_GPU_EMULATED=ON (the
// probes then always succeed).
GpuDevice defaultGpuDevice();

// processImageGpu on a chosen device. On GpuDevice::Cuda it throws cv::Exception
// (GpuNotSupported) when the build has no CUDA back-end, no card answers or the
// FFT library cannot be bound; the emulated device is always there.
cv::Mat processImageGpuOn(GpuDevice device, const std::string& fileName, float lambda,
                          float kappa, bool useBilateral, float sigmaS, float sigmaR,
                          ProgressCell* progress, const StopFlag* stop = nullptr);

} // namespace quenza
