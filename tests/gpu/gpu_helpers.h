// Helpers for driving the emulated device directly in tests.
#pragma once

#include "engine/gpu/device_emulated.h"

#include <vector>

namespace quenza::test {

// Host values uploaded into device memory, and read back.
template <class T>
gpu::DeviceBuffer<T> upload(gpu::Device& device, const std::vector<T>& values)
{
    gpu::DeviceBuffer<T> buffer(device, values.size());
    device.copy(buffer.get(), values.data(), buffer.bytes(), gpu::CopyKind::HostToDevice);
    return buffer;
}

template <class T>
std::vector<T> download(gpu::Device& device, const gpu::DeviceBuffer<T>& buffer)
{
    std::vector<T> values(buffer.count());
    device.copy(values.data(), buffer.get(), buffer.bytes(), gpu::CopyKind::DeviceToHost);
    return values;
}

// An array filled from host values, with a texture over it.
struct BoundArray {
    std::unique_ptr<gpu::DeviceArray> array;
    std::unique_ptr<gpu::DeviceTexture> texture;
};

template <class T>
BoundArray bindValues(gpu::Device& device, gpu::ElementFormat format, unsigned width,
                      unsigned height, unsigned depth, const std::vector<T>& values,
                      gpu::ReadMode mode = gpu::ReadMode::ElementType)
{
    BoundArray bound;
    bound.array = device.createArray(format, width, height, depth);
    device.copyToArray(*bound.array, values.data(), gpu::CopyKind::HostToDevice);
    bound.texture = device.bindTexture(*bound.array, mode);
    return bound;
}

} // namespace quenza::test
