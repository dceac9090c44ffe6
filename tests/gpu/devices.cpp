// The devices the GPU tests run on.
#include "tests/gpu/gpu_helpers.h"

#include "engine/gpu/device_cuda.h"

#include <opencv2/core.hpp>

namespace quenza::test {

std::string testDeviceName(TestDevice device)
{
    return device == TestDevice::Cuda ? "cuda" : "emulated";
}

const std::string& cudaUnavailableReason()
{
    // A static local, so the probe and the trial opening run once per process; an empty string
    // means the card can be used.
    static const std::string reason = []() -> std::string {
        if (!gpu::cudaBackendBuilt())
            return "CUDA device: this build has no CUDA back-end (no nvcc at configure time)";
        std::string why;
        if (!gpu::cudaDeviceAnswers(&why))
            return "CUDA device: no card answers (" + why + ")";
        // A card that answers can still fail to open; the exception's message becomes the reason.
        try {
            gpu::makeCudaDevice();
        } catch (const cv::Exception& e) {
            return "CUDA device: " + e.err;
        }
        return {};
    }();
    return reason;
}

std::unique_ptr<gpu::Device> openTestDevice(TestDevice device)
{
    if (device == TestDevice::Emulated)
        return std::make_unique<gpu::EmulatedDevice>();
    if (!cudaUnavailableReason().empty())
        return nullptr;
    // A new device on each call; only the availability check is cached.
    return gpu::makeCudaDevice();
}

} // namespace quenza::test
