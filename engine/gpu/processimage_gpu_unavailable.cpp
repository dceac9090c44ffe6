// Placeholder until the GPU engine is built: no device is ever found and a GPU
// run fails with a clear error.
#include "engine/gpu/processimage_gpu.h"

namespace quenza {

bool detectCudaDevice() { return false; }

bool loadCufftLibrary() { return false; }

std::string cufftLibraryName() { return "libcufft.so"; }

cv::Mat processImageGpu(const std::string&, float, float, bool, float, float, ProgressCell*,
                        const StopFlag*)
{
    cv::error(cv::Error::GpuNotSupported, "this build has no GPU engine", "processImageGpu",
              __FILE__, __LINE__);
}

} // namespace quenza
