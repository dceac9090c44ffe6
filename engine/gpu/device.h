// The device seam of the GPU engine: the few operations the solver's and the
// bilateral filter's host phases need from a device — linear memory, arrays,
// copies, texture binding, FFT plans in cuFFT's contract, and one launcher per
// kernel. Two back-ends implement it: the CUDA card (device_cuda.cu) and the
// emulated device (device_emulated.cpp), which runs the same kernel bodies on
// the CPU.
//
// Failures: every operation that fails writes one line
//   "<unit>(<line>) : cudaSafeCall() Runtime API error <code>: <text>."
// to standard error and throws cv::Exception (GpuApiCallError). It never ends
// the process: the run's device objects are RAII handles and are released while
// the exception passes.
#pragma once

#include "engine/gpu/gpu_types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quenza::gpu {

enum class CopyKind { HostToDevice, DeviceToDevice, DeviceToHost };

// Element formats of arrays: float, float2, float4 and four unsigned bytes.
enum class ElementFormat { Float, Float2, Float4, UChar4 };

// How a texture returns elements: as stored, or (for UChar4 only) as four
// floats, each byte divided by 255.
enum class ReadMode { ElementType, NormalizedFloat };

// cuFFT's signs: forward is e^(−2πi…), inverse e^(+2πi…); neither normalises.
enum class FftDirection { Forward = -1, Inverse = 1 };

size_t elementSize(ElementFormat format);

// A device array of width × height × depth elements. height 0 makes it
// one-dimensional and depth 0 two-dimensional, as in CUDA. Freed by its
// destructor.
class DeviceArray {
public:
    DeviceArray(ElementFormat format, unsigned width, unsigned height, unsigned depth)
        : m_format(format), m_width(width), m_height(height), m_depth(depth)
    {
    }
    virtual ~DeviceArray() = default;
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;

    ElementFormat format() const { return m_format; }
    unsigned width() const { return m_width; }
    unsigned height() const { return m_height; }
    unsigned depth() const { return m_depth; }
    int dimensions() const { return m_height == 0 ? 1 : m_depth == 0 ? 2 : 3; }
    size_t elements() const
    {
        return size_t(m_width) * (m_height ? m_height : 1) * (m_depth ? m_depth : 1);
    }
    size_t bytes() const { return elements() * elementSize(m_format); }

private:
    ElementFormat m_format;
    unsigned m_width, m_height, m_depth;
};

// A texture bound to an array: unnormalised coordinates, point reads, clamp
// addressing in every dimension. Fetches read the array's current contents. It
// must be destroyed before its array.
class DeviceTexture {
public:
    DeviceTexture(const DeviceArray& array, ReadMode mode) : m_array(array), m_mode(mode) {}
    virtual ~DeviceTexture() = default;
    DeviceTexture(const DeviceTexture&) = delete;
    DeviceTexture& operator=(const DeviceTexture&) = delete;

    const DeviceArray& array() const { return m_array; }
    ReadMode readMode() const { return m_mode; }

private:
    const DeviceArray& m_array;
    ReadMode m_mode;
};

// A complex-to-complex single-precision FFT plan; destroyed by its destructor.
class FftPlan {
public:
    explicit FftPlan(size_t length) : m_length(length) {}
    virtual ~FftPlan() = default;
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;
    size_t length() const { return m_length; }

private:
    size_t m_length;
};

class Device {
public:
    virtual ~Device() = default;

    // A short human-readable name ("emulated device", or the card's name).
    virtual std::string name() const = 0;

    // Linear device memory. allocate never returns null; release ignores null
    // and never throws (a failure is reported on standard error only).
    virtual void* allocate(size_t bytes) = 0;
    virtual void release(void* pointer) noexcept = 0;

    // Copies complete, and see all earlier work, when the call returns.
    virtual void copy(void* destination, const void* source, size_t bytes, CopyKind kind) = 0;

    virtual std::unique_ptr<DeviceArray> createArray(ElementFormat format, unsigned width,
                                                     unsigned height, unsigned depth) = 0;
    // Fills the whole array from `source`, whose rows (and planes) follow each
    // other without gaps: element (x, y, z) at index (z·height + y)·width + x.
    virtual void copyToArray(DeviceArray& array, const void* source, CopyKind kind) = 0;
    virtual std::unique_ptr<DeviceTexture> bindTexture(const DeviceArray& array,
                                                       ReadMode mode) = 0;

    // cuFFT's contract: unnormalised, complex to complex; a 2-D plan has nx rows
    // (the slow dimension) of ny columns, element (y, x) at index y·ny + x.
    virtual std::unique_ptr<FftPlan> planFft1d(int n) = 0;
    virtual std::unique_ptr<FftPlan> planFft2d(int nx, int ny) = 0;
    virtual void executeFft(FftPlan& plan, const Vec2* input, Vec2* output,
                            FftDirection direction) = 0;

    // One launcher per kernel (bodies in kernel_bodies.h). A launch that cannot
    // run is reported like any failed call; kernels and copies run in issue order.
    virtual void launchComputeGradientMagnitude(const LaunchShape& shape, float* g,
                                                const DeviceTexture& gxTex,
                                                const DeviceTexture& gyTex, unsigned dataW,
                                                unsigned dataH) = 0;
    virtual void launchUpdateHV(const LaunchShape& shape, const DeviceTexture& sTex, Vec4* d_h,
                                Vec4* d_v, unsigned dataW, unsigned dataH, float thre) = 0;
    virtual void launchUpdateN(const LaunchShape& shape, const DeviceTexture& hTex,
                               const DeviceTexture& vTex, Vec2* n0, Vec2* n1, Vec2* n2,
                               unsigned dataW, unsigned dataH) = 0;
    virtual void launchUpdateFS(const LaunchShape& shape, const DeviceTexture& gTex,
                                const DeviceTexture& bTex3, Vec2* FS, unsigned dataW,
                                unsigned dataH, unsigned c, float beta) = 0;
    virtual void launchUpdateS(const LaunchShape& shape, Vec4* d_s, const Vec2* n0,
                               const Vec2* n1, const Vec2* n2, unsigned dataW, unsigned dataH,
                               float normalFactor) = 0;
    virtual void launchTransferResult(const LaunchShape& shape, const Vec4* d_s,
                                      uint32_t* d_s_c, unsigned dataW, unsigned dataH) = 0;
    virtual void launchGenerateGaussian(const LaunchShape& shape, float* og, float delta,
                                        int radius) = 0;
    virtual void launchBilateralFilter(const LaunchShape& shape, const DeviceTexture& rgbaTex,
                                       const DeviceTexture& gaussianTex, uint32_t* od,
                                       float e_d, int w, int h, int r) = 0;
};

// Device memory of `count` elements of T, released when the handle goes.
template <class T>
class DeviceBuffer {
public:
    DeviceBuffer(Device& device, size_t count)
        : m_device(&device), m_count(count),
          m_pointer(static_cast<T*>(device.allocate(count * sizeof(T))))
    {
    }
    DeviceBuffer() = default;
    ~DeviceBuffer() { reset(); }
    DeviceBuffer(DeviceBuffer&& other) noexcept { *this = std::move(other); }
    DeviceBuffer& operator=(DeviceBuffer&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_device = other.m_device;
            m_count = other.m_count;
            m_pointer = other.m_pointer;
            other.m_pointer = nullptr;
            other.m_count = 0;
        }
        return *this;
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    void reset() noexcept
    {
        if (m_pointer)
            m_device->release(m_pointer);
        m_pointer = nullptr;
        m_count = 0;
    }
    T* get() const { return m_pointer; }
    size_t count() const { return m_count; }
    size_t bytes() const { return m_count * sizeof(T); }

private:
    Device* m_device = nullptr;
    size_t m_count = 0;
    T* m_pointer = nullptr;
};

// Writes the failure line to standard error and throws cv::Exception
// (GpuApiCallError) naming the operation, the code and its text.
[[noreturn]] void raiseDeviceError(int code, const std::string& text,
                                   const std::string& operation, const char* file, int line);

// Writes the failure line only: for failures while releasing, which must not
// throw (they happen while another exception may be passing).
void reportDeviceError(int code, const std::string& text, const char* file, int line) noexcept;

} // namespace quenza::gpu
