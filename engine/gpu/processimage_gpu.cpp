// The GPU processing pipeline, the start-up probe and the choice of device.
#include "engine/gpu/processimage_gpu.h"

#include "engine/cpu/processimage_cpu.h"
#include "engine/cpu/quenzaSmoothing_gold.h"
#include "engine/gpu/cufft_binding.h"
#include "engine/gpu/device_cuda.h"
#include "engine/gpu/device_emulated.h"
#include "engine/gpu/quenzaSmoothing_cuda.h"
#include "engine/image_formats.h"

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
    betaSchedule(lambda, kappa);
    if (useBilateral) {
        checkBilateralSigma(sigmaS, "sigma_s");
        checkBilateralSigma(sigmaR, "sigma_r");
    }

    const cv::Mat image = readColourImage(fileName);
    cv::Mat working = padToWorkingSize(image);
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
