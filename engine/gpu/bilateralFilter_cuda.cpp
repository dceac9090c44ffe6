// The GPU bilateral pre-filter's host operations.
#include "engine/gpu/bilateralFilter_cuda.h"

#include <algorithm>

namespace quenza::gpu {

void prepareGaussianTexture(BilateralObjects& objects, float delta, int radius)
{
    Device& device = objects.device;
    // 2·radius + 1 weights, e.g. 11 for radius 5.
    const unsigned entries = unsigned(2 * radius + 1);
    // Freed by the DeviceBuffer destructor when this function returns, after its contents have
    // been copied into the array.
    DeviceBuffer<float> staging(device, entries);
    device.launchGenerateGaussian(lineShape(entries), staging.get(), delta, radius);
    // The old texture is dropped before its array is replaced, since a texture must go before its
    // array.
    objects.gaussianTex.reset();
    // Height 0 makes the table array one-dimensional.
    objects.d_gaussianTableArray = device.createArray(ElementFormat::Float, entries, 0, 0);
    device.copyToArray(*objects.d_gaussianTableArray, staging.get(), CopyKind::DeviceToDevice);
    objects.gaussianTex = device.bindTexture(*objects.d_gaussianTableArray, ReadMode::ElementType);
}

void uploadBilateralInput(BilateralObjects& objects, int width, int height,
                          const uint32_t* pixels)
{
    Device& device = objects.device;
    // Same order as for the table: the old input texture goes before the array it reads.
    objects.rgbaTex.reset();
    objects.d_inputRgbaArray =
        device.createArray(ElementFormat::UChar4, unsigned(width), unsigned(height), 0);
    device.copyToArray(*objects.d_inputRgbaArray, pixels, CopyKind::HostToDevice);
}

void bilateralFilterCuda(BilateralObjects& objects, uint32_t* destination, int width, int height,
                         float e_d, int radius, int iterations)
{
    Device& device = objects.device;
    // Computed in size_t so that width × height cannot overflow int.
    const size_t pixels = size_t(width) * size_t(height);
    DeviceBuffer<uint32_t> output(device, pixels);
    // A texture object reads whatever its array holds at launch time, so one
    // binding serves every pass.
    objects.rgbaTex = device.bindTexture(*objects.d_inputRgbaArray, ReadMode::NormalizedFloat);
    for (int pass = 0; pass < iterations; ++pass) {
        device.launchBilateralFilter(pixelShape(unsigned(width), unsigned(height)),
                                     *objects.rgbaTex, *objects.gaussianTex, output.get(), e_d,
                                     width, height, radius);
        // Every pass but the last copies its output back into the input array, which the same
        // texture then reads; the last pass's output goes straight to the host.
        if (pass + 1 < iterations)
            device.copyToArray(*objects.d_inputRgbaArray, output.get(), CopyKind::DeviceToDevice);
    }
    // The copy completes when the call returns, so `destination` may be the very buffer that was
    // uploaded.
    device.copy(destination, output.get(), output.bytes(), CopyKind::DeviceToHost);
}

void releaseBilateralArrays(BilateralObjects& objects)
{
    // Textures are released before the arrays they read.
    objects.rgbaTex.reset();
    objects.gaussianTex.reset();
    objects.d_inputRgbaArray.reset();
    objects.d_gaussianTableArray.reset();
}

void bilateralFilterGpu(Device& device, const uint32_t* source, uint32_t* destination, int width,
                        int height, float sigmaS, float sigmaR, int radius, int iterations)
{
    // An empty image leaves `destination` untouched and does no device work.
    if (width <= 0 || height <= 0)
        return;
    if (sigmaR == 0.0f) {
        std::copy(source, source + size_t(width) * size_t(height), destination);
        return;
    }
    // If any step throws, the destructor of `objects` still releases whatever was created.
    BilateralObjects objects(device);
    prepareGaussianTexture(objects, sigmaS, radius);
    uploadBilateralInput(objects, width, height, source);
    bilateralFilterCuda(objects, destination, width, height, sigmaR, radius, iterations);
    // Explicit release on the normal path; the destructor finds nothing left to free.
    releaseBilateralArrays(objects);
}

} // namespace quenza::gpu
