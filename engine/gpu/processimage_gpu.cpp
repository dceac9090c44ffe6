// The GPU processing pipeline, the start-up probe and the choice of device.
#include "engine/gpu/processimage_gpu.h"

#include "engine/common/image_formats.h"
#include "engine/common/parameter_rules.h"
#include "engine/gpu/cufft_binding.h"
#include "engine/gpu/device_cuda.h"
#include "engine/gpu/device_emulated.h"
#include "engine/gpu/quenzaSmoothing_cuda.h"

namespace quenza {

GpuDevice defaultGpuDevice()
{
#ifdef QUENZA_GPU_EMULATED
    return GpuDevice::Emulated;
#else
    return GpuDevice::Cuda;
#endif
}

bool detectCudaDevice()
{
    return defaultGpuDevice() == GpuDevice::Emulated || gpu::cudaDeviceAnswers();
}

bool loadCufftLibrary()
{
    return defaultGpuDevice() == GpuDevice::Emulated || gpu::bindProcessCufft();
}

std::string cufftLibraryName() { return gpu::cufftCandidateFiles().front(); }

std::string deviceProblem(Device device)
{
    if (device != Device::Gpu || defaultGpuDevice() == GpuDevice::Emulated)
        return {};
    std::string why;
    if (!gpu::cudaDeviceAnswers(&why))
        return "no CUDA device is available (" + why + ")";
    if (!gpu::bindProcessCufft())
        return "the FFT library " + cufftLibraryName() + " cannot be loaded";
    return {};
}

cv::Mat processImageGpu(const std::string& fileName, float lambda, float kappa,
                        bool useBilateral, float sigmaS, float sigmaR, ProgressCell* progress,
                        const StopFlag* stop)
{
    return processImageGpuOn(defaultGpuDevice(), fileName, lambda, kappa, useBilateral, sigmaS,
                             sigmaR, progress, stop);
}

cv::Mat processImageGpuOn(GpuDevice device, const std::string& fileName, float lambda,
                          float kappa, bool useBilateral, float sigmaS, float sigmaR,
                          ProgressCell* progress, const StopFlag* stop)
{
    // Bad parameters fail before the file is read or a device is touched.
    checkRunParameters(lambda, kappa, useBilateral, sigmaS, sigmaR);
    return smoothImageGpuOn(device, readColourImage(fileName), lambda, kappa, useBilateral,
                            sigmaS, sigmaR, progress, stop);
}

cv::Mat smoothImageGpuOn(GpuDevice device, const cv::Mat& image, float lambda, float kappa,
                         bool useBilateral, float sigmaS, float sigmaR, ProgressCell* progress,
                         const StopFlag* stop)
{
    CV_Assert(image.type() == CV_8UC3 || image.type() == CV_32FC3);
    checkRunParameters(lambda, kappa, useBilateral, sigmaS, sigmaR);

    cv::Mat working = padToWorkingSize(image.depth() == CV_8U ? image : toEightBit(image));
    const cv::Mat packedIn = packBgr0(working);

    const std::unique_ptr<gpu::Device> target = device == GpuDevice::Emulated
                                                    ? std::make_unique<gpu::EmulatedDevice>()
                                                    : gpu::makeCudaDevice();
    cv::Mat packedOut;
    quenzaSmoothingCuda(*target, packedOut, packedIn, lambda, kappa, useBilateral, sigmaS, sigmaR,
                        progress, stop);

    unpackBgr0(packedOut, working);
    working.convertTo(working, CV_32FC3, kByteToUnit, 0.0);
    return working(cv::Range(0, image.rows), cv::Range(0, image.cols));
}

} // namespace quenza
