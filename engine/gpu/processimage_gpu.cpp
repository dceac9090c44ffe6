// The GPU processing pipeline.
#include "engine/gpu/processimage_gpu.h"

#include "engine/common/image_formats.h"
#include "engine/gpu/device_cuda.h"
#include "engine/gpu/device_emulated.h"
#include "engine/gpu/quenzaSmoothing_cuda.h"

namespace quenza {

// The choice is fixed when the build is configured, not probed at run time.
GpuDevice defaultGpuDevice()
{
#ifdef QUENZA_GPU_EMULATED
    return GpuDevice::Emulated;
#else
    return GpuDevice::Cuda;
#endif
}

cv::Mat processImageGpu(GpuDevice device, const cv::Mat& image,
                        const SmoothingParameters& parameters, ProgressCell* progress,
                        const StopFlag* stop)
{
    CV_Assert(image.type() == CV_8UC3 || image.type() == CV_32FC3);

    // A float image is reduced to bytes before padding, so the device only ever sees 8-bit data.
    cv::Mat working = padToWorkingSize(image.depth() == CV_8U ? image : toEightBit(image));
    const cv::Mat packedIn = packBgr0(working);

    // The device lives in this unique_ptr, so it is released even when the solver throws.
    const std::unique_ptr<gpu::Device> target = device == GpuDevice::Emulated
                                                    ? std::make_unique<gpu::EmulatedDevice>()
                                                    : gpu::makeCudaDevice();
    cv::Mat packedOut;
    quenzaSmoothingCuda(*target, packedOut, packedIn, parameters.lambda, parameters.kappa,
                        parameters.useBilateral, parameters.sigmaS, parameters.sigmaR, progress,
                        stop);

    // The packed result is written back into the padded image, scaled to 0…1, then cropped to the
    // input's rows and columns.
    unpackBgr0(packedOut, working);
    working.convertTo(working, CV_32FC3, kByteToUnit, 0.0);
    return working(cv::Range(0, image.rows), cv::Range(0, image.cols));
}

} // namespace quenza
