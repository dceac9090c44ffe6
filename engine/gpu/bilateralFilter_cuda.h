// The GPU bilateral pre-filter: host operations over the device seam. The
// device objects of one filtering belong to a BilateralObjects value, so they
// are released however the filtering ends.
#pragma once

#include "engine/gpu/device.h"

#include <cstdint>
#include <memory>

namespace quenza::gpu {

struct BilateralObjects {
    explicit BilateralObjects(Device& d) : device(d) {}
    Device& device;
    // Arrays before textures: a texture must go before its array.
    std::unique_ptr<DeviceArray> d_inputRgbaArray;      // the packed input, uchar4
    std::unique_ptr<DeviceArray> d_gaussianTableArray;  // 2·radius + 1 spatial weights
    std::unique_ptr<DeviceTexture> gaussianTex;         // element reads
    std::unique_ptr<DeviceTexture> rgbaTex;             // normalised float reads
};

// Computes the spatial table exp(−d²/(2δ²)), d = −radius…radius, on the device,
// into a new table array read through gaussianTex.
void prepareGaussianTexture(BilateralObjects& objects, float delta, int radius);

// Copies width × height packed words (bytes x, y, z, w) into a new input array.
void uploadBilateralInput(BilateralObjects& objects, int width, int height,
                          const uint32_t* pixels);

// Filters the input array `iterations` times (each pass filters the previous
// pass's output) and copies the result into `destination` (width × height words,
// host memory; it may be the uploaded buffer). e_d is the range deviation on the
// 0…1 scale.
void bilateralFilterCuda(BilateralObjects& objects, uint32_t* destination, int width, int height,
                         float e_d, int radius, int iterations);

void releaseBilateralArrays(BilateralObjects& objects);

// The whole pre-filter: table, upload, filter, release. σr = 0 weighs only
// colours equal to the centre's, whose mean is that colour: the source is then
// copied unchanged without device work. Throws cv::Exception on a device failure
// after releasing the device objects.
void bilateralFilterGpu(Device& device, const uint32_t* source, uint32_t* destination, int width,
                        int height, float sigmaS, float sigmaR, int radius, int iterations = 1);

} // namespace quenza::gpu
