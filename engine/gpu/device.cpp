// Failure reporting shared by both device back-ends.
#include "engine/gpu/device.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <filesystem>

namespace quenza::gpu {

size_t elementSize(ElementFormat format)
{
    // Bytes per element. The value 0 is returned only for a format outside the enum.
    switch (format) {
    case ElementFormat::Float:
        return 4;
    case ElementFormat::Float2:
        return 8;
    case ElementFormat::Float4:
        return 16;
    case ElementFormat::UChar4:
        return 4;
    }
    return 0;
}

void reportDeviceError(int code, const std::string& text, const char* file, int line) noexcept
{
    // Only the file's base name is printed: for example, "/src/engine/gpu/device_cuda.cu" prints
    // as "device_cuda.cu".
    std::fprintf(stderr, "%s(%i) : cudaSafeCall() Runtime API error %d: %s.\n",
                 std::filesystem::path(file).filename().c_str(), line, code, text.c_str());
    std::fflush(stderr);
}

void raiseDeviceError(int code, const std::string& text, const std::string& operation,
                      const char* file, int line)
{
    // The line reaches standard error before cv::error throws, so it appears even if the exception
    // is caught and discarded.
    reportDeviceError(code, text, file, line);
    cv::error(cv::Error::GpuApiCallError,
              "the GPU run failed: " + operation + ": error " + std::to_string(code) + ", " + text,
              "quenzaSmoothingCuda", file, line);
}

} // namespace quenza::gpu
