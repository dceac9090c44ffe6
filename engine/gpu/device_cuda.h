// The CUDA back-end of the device seam, present when the build found a CUDA
// toolkit (device_cuda.cu) and otherwise a stand-in that reports its absence
// (device_cuda_absent.cpp). The CUDA runtime is linked statically, so the
// program starts on machines without it; the FFT library is bound at run time.
#pragma once

#include "engine/gpu/device.h"

#include <memory>
#include <string>

namespace quenza::gpu {

// True when this build contains the CUDA back-end.
bool cudaBackendBuilt();

// True when the CUDA runtime answers the device query without error (the count
// itself is not examined). Otherwise `why`, if given, receives the reason.
bool cudaDeviceAnswers(std::string* why = nullptr);

// A device on the card. Throws cv::Exception (GpuNotSupported) when the build has
// no CUDA back-end, no card answers, or the FFT library cannot be bound.
std::unique_ptr<Device> makeCudaDevice();

} // namespace quenza::gpu
