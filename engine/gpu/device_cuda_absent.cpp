// The CUDA back-end's stand-in for builds without a CUDA toolkit: no card is
// ever found, and asking for one fails with a clear error.
#include "engine/gpu/device_cuda.h"

#include <opencv2/core.hpp>

namespace quenza::gpu {

bool cudaBackendBuilt() { return false; }

bool cudaDeviceAnswers(std::string* why)
{
    if (why)
        *why = "this build has no CUDA back-end";
    return false;
}

std::unique_ptr<Device> makeCudaDevice()
{
    CV_Error(cv::Error::GpuNotSupported,
             "this build of the program has no CUDA back-end; rebuild it where the CUDA "
             "toolkit is installed");
}

} // namespace quenza::gpu
