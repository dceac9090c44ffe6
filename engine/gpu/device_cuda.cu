// The CUDA back-end of the device seam: linear memory and arrays on the card,
// texture objects with unnormalised point reads and clamp addressing, the
// kernels' __global__ wrappers (each computes its thread's (x, y) and calls the
// shared body), and cuFFT through the run-time binding. Every runtime call is
// checked; a failure is reported and thrown, never ends the process.
#include "engine/gpu/device_cuda.h"

#include "engine/gpu/cufft_binding.h"
#include "engine/gpu/kernel_bodies.h"

#include <opencv2/core.hpp>

#include <cuda_runtime.h>

namespace quenza::gpu {

namespace {

void cudaSafeCall(cudaError_t error, const std::string& operation, const char* file, int line)
{
    if (error != cudaSuccess)
        raiseDeviceError(int(error), cudaGetErrorString(error), operation, file, line);
}

#define QUENZA_CUDA_CALL(call, operation) cudaSafeCall((call), (operation), __FILE__, __LINE__)

// Releases run during unwinding: they report a failure but do not throw.
#define QUENZA_CUDA_RELEASE(call)                                                    \
    do {                                                                             \
        const cudaError_t releaseError = (call);                                     \
        if (releaseError != cudaSuccess)                                             \
            reportDeviceError(int(releaseError), cudaGetErrorString(releaseError),   \
                              __FILE__, __LINE__);                                   \
    } while (false)

template <class V> struct Texel;
template <> struct Texel<float> {
    using Type = float;
    __device__ static float from(float v) { return v; }
};
template <> struct Texel<Vec2> {
    using Type = float2;
    __device__ static Vec2 from(float2 v) { return Vec2{v.x, v.y}; }
};
template <> struct Texel<Vec4> {
    using Type = float4;
    __device__ static Vec4 from(float4 v) { return Vec4{v.x, v.y, v.z, v.w}; }
};

// Texture-object samplers. Coordinates are whole texel indices passed as floats
// with no half-texel offset: with point reads and unnormalised coordinates that
// reads exactly that texel. The host versions exist only to satisfy the bodies'
// __host__ __device__ qualification and are never called.
template <class V> struct CudaSampler1D {
    cudaTextureObject_t texture;
    __host__ __device__ V fetch(int x) const
    {
#ifdef __CUDA_ARCH__
        return Texel<V>::from(tex1D<typename Texel<V>::Type>(texture, float(x)));
#else
        (void)x;
        return V{};
#endif
    }
};

template <class V> struct CudaSampler2D {
    cudaTextureObject_t texture;
    __host__ __device__ V fetch(int x, int y) const
    {
#ifdef __CUDA_ARCH__
        return Texel<V>::from(tex2D<typename Texel<V>::Type>(texture, float(x), float(y)));
#else
        (void)x;
        (void)y;
        return V{};
#endif
    }
};

template <class V> struct CudaSampler3D {
    cudaTextureObject_t texture;
    __host__ __device__ V fetch(int x, int y, int z) const
    {
#ifdef __CUDA_ARCH__
        return Texel<V>::from(
            tex3D<typename Texel<V>::Type>(texture, float(x), float(y), float(z)));
#else
        (void)x;
        (void)y;
        (void)z;
        return V{};
#endif
    }
};

__device__ unsigned threadX() { return blockIdx.x * blockDim.x + threadIdx.x; }
__device__ unsigned threadY() { return blockIdx.y * blockDim.y + threadIdx.y; }

} // namespace

__global__ void d_compute_gradient_magnitude(float* g, CudaSampler1D<Vec2> gxTex,
                                             CudaSampler1D<Vec2> gyTex, unsigned dataW,
                                             unsigned dataH)
{
    computeGradientMagnitude(threadX(), threadY(), g, gxTex, gyTex, dataW, dataH);
}

__global__ void d_updateHV(CudaSampler2D<Vec4> sTex, Vec4* d_h, Vec4* d_v, unsigned dataW,
                           unsigned dataH, float thre)
{
    updateHV(threadX(), threadY(), sTex, d_h, d_v, dataW, dataH, thre);
}

__global__ void d_updateN(CudaSampler2D<Vec4> hTex, CudaSampler2D<Vec4> vTex, Vec2* n0,
                          Vec2* n1, Vec2* n2, unsigned dataW, unsigned dataH)
{
    updateN(threadX(), threadY(), hTex, vTex, n0, n1, n2, dataW, dataH);
}

__global__ void d_updateFS(CudaSampler2D<float> gTex, CudaSampler3D<Vec2> bTex3, Vec2* FS,
                           unsigned dataW, unsigned dataH, unsigned c, float beta)
{
    updateFS(threadX(), threadY(), gTex, bTex3, FS, dataW, dataH, c, beta);
}

__global__ void d_updateS(Vec4* d_s, const Vec2* n0, const Vec2* n1, const Vec2* n2,
                          unsigned dataW, unsigned dataH, float NORMAL_FACTOR)
{
    updateS(threadX(), threadY(), d_s, n0, n1, n2, dataW, dataH, NORMAL_FACTOR);
}

__global__ void d_transfer_result(const Vec4* d_s, uint32_t* d_s_c, unsigned dataW,
                                  unsigned dataH)
{
    transferResult(threadX(), threadY(), d_s, d_s_c, dataW, dataH);
}

__global__ void d_generate_gaussian(float* og, float delta, int radius)
{
    generateGaussian(threadX(), og, delta, radius);
}

__global__ void d_bilateral_filter(CudaSampler2D<Vec4> rgbaTex, CudaSampler1D<float> gaussianTex,
                                   uint32_t* od, float e_d, int w, int h, int r)
{
    bilateralFilterPixel(threadX(), threadY(), rgbaTex, gaussianTex, od, e_d, w, h, r);
}

namespace {

cudaChannelFormatDesc channelDesc(ElementFormat format)
{
    switch (format) {
    case ElementFormat::Float:
        return cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
    case ElementFormat::Float2:
        return cudaCreateChannelDesc(32, 32, 0, 0, cudaChannelFormatKindFloat);
    case ElementFormat::Float4:
        return cudaCreateChannelDesc(32, 32, 32, 32, cudaChannelFormatKindFloat);
    case ElementFormat::UChar4:
        break;
    }
    return cudaCreateChannelDesc(8, 8, 8, 8, cudaChannelFormatKindUnsigned);
}

cudaMemcpyKind memcpyKind(CopyKind kind)
{
    switch (kind) {
    case CopyKind::HostToDevice:
        return cudaMemcpyHostToDevice;
    case CopyKind::DeviceToDevice:
        return cudaMemcpyDeviceToDevice;
    case CopyKind::DeviceToHost:
        break;
    }
    return cudaMemcpyDeviceToHost;
}

class CudaArray final : public DeviceArray {
public:
    CudaArray(cudaArray_t handle, ElementFormat format, unsigned width, unsigned height,
              unsigned depth)
        : DeviceArray(format, width, height, depth), m_handle(handle)
    {
    }
    ~CudaArray() override { QUENZA_CUDA_RELEASE(cudaFreeArray(m_handle)); }
    cudaArray_t handle() const { return m_handle; }

private:
    cudaArray_t m_handle;
};

class CudaTexture final : public DeviceTexture {
public:
    CudaTexture(const DeviceArray& array, ReadMode mode, cudaTextureObject_t handle)
        : DeviceTexture(array, mode), m_handle(handle)
    {
    }
    ~CudaTexture() override { QUENZA_CUDA_RELEASE(cudaDestroyTextureObject(m_handle)); }
    cudaTextureObject_t handle() const { return m_handle; }

private:
    cudaTextureObject_t m_handle;
};

class CudaFftPlan final : public FftPlan {
public:
    CudaFftPlan(const CufftEntryTable& table, CufftHandle handle, size_t length)
        : FftPlan(length), m_table(table), m_handle(handle)
    {
    }
    ~CudaFftPlan() override
    {
        const CufftResult result = m_table.destroy(m_handle);
        if (result != kCufftSuccess)
            reportDeviceError(result, "cufftDestroy failed", __FILE__, __LINE__);
    }
    CufftHandle handle() const { return m_handle; }

private:
    const CufftEntryTable& m_table;
    CufftHandle m_handle;
};

template <class V> CudaSampler1D<V> sampler1D(const DeviceTexture& t)
{
    return {static_cast<const CudaTexture&>(t).handle()};
}
template <class V> CudaSampler2D<V> sampler2D(const DeviceTexture& t)
{
    return {static_cast<const CudaTexture&>(t).handle()};
}
template <class V> CudaSampler3D<V> sampler3D(const DeviceTexture& t)
{
    return {static_cast<const CudaTexture&>(t).handle()};
}

dim3 gridOf(const LaunchShape& s) { return dim3(s.gridX, s.gridY, 1); }
dim3 blockOf(const LaunchShape& s) { return dim3(s.blockX, s.blockY, 1); }

// A launch that cannot start (bad configuration, no kernel image for this card)
// shows here; a fault inside a kernel shows at the next copy back.
void checkLaunch(const char* kernel, const char* file, int line)
{
    cudaSafeCall(cudaGetLastError(), std::string("launching ") + kernel, file, line);
}

class CudaDevice final : public Device {
public:
    explicit CudaDevice(const CufftEntryTable& fft) : m_fft(fft) {}

    std::string name() const override
    {
        int device = 0;
        cudaDeviceProp properties{};
        if (cudaGetDevice(&device) == cudaSuccess
            && cudaGetDeviceProperties(&properties, device) == cudaSuccess)
            return properties.name;
        return "CUDA device";
    }

    void* allocate(size_t bytes) override
    {
        void* pointer = nullptr;
        QUENZA_CUDA_CALL(cudaMalloc(&pointer, bytes),
                         "cudaMalloc of " + std::to_string(bytes) + " bytes");
        return pointer;
    }

    void release(void* pointer) noexcept override
    {
        if (pointer)
            QUENZA_CUDA_RELEASE(cudaFree(pointer));
    }

    void copy(void* destination, const void* source, size_t bytes, CopyKind kind) override
    {
        QUENZA_CUDA_CALL(cudaMemcpy(destination, source, bytes, memcpyKind(kind)), "cudaMemcpy");
    }

    std::unique_ptr<DeviceArray> createArray(ElementFormat format, unsigned width,
                                             unsigned height, unsigned depth) override
    {
        const cudaChannelFormatDesc desc = channelDesc(format);
        cudaArray_t handle = nullptr;
        if (depth > 0) {
            QUENZA_CUDA_CALL(cudaMalloc3DArray(&handle, &desc, make_cudaExtent(width, height, depth), 0),
                             "cudaMalloc3DArray");
        } else {
            QUENZA_CUDA_CALL(cudaMallocArray(&handle, &desc, width, height, 0), "cudaMallocArray");
        }
        return std::make_unique<CudaArray>(handle, format, width, height, depth);
    }

    void copyToArray(DeviceArray& array, const void* source, CopyKind kind) override
    {
        auto& target = static_cast<CudaArray&>(array);
        const size_t rowBytes = size_t(target.width()) * elementSize(target.format());
        if (target.dimensions() == 3) {
            cudaMemcpy3DParms parameters{};
            parameters.srcPtr = make_cudaPitchedPtr(const_cast<void*>(source), rowBytes,
                                                    target.width(), target.height());
            parameters.dstArray = target.handle();
            parameters.extent = make_cudaExtent(target.width(), target.height(), target.depth());
            parameters.kind = memcpyKind(kind);
            QUENZA_CUDA_CALL(cudaMemcpy3D(&parameters), "cudaMemcpy3D");
        } else {
            const size_t rows = target.dimensions() == 1 ? 1 : target.height();
            QUENZA_CUDA_CALL(cudaMemcpy2DToArray(target.handle(), 0, 0, source, rowBytes,
                                                 rowBytes, rows, memcpyKind(kind)),
                             "cudaMemcpy2DToArray");
        }
    }

    std::unique_ptr<DeviceTexture> bindTexture(const DeviceArray& array, ReadMode mode) override
    {
        cudaResourceDesc resource{};
        resource.resType = cudaResourceTypeArray;
        resource.res.array.array = static_cast<const CudaArray&>(array).handle();
        cudaTextureDesc texture{};
        for (auto& addressMode : texture.addressMode)
            addressMode = cudaAddressModeClamp;
        texture.filterMode = cudaFilterModePoint;
        texture.readMode =
            mode == ReadMode::NormalizedFloat ? cudaReadModeNormalizedFloat : cudaReadModeElementType;
        texture.normalizedCoords = 0;
        cudaTextureObject_t handle = 0;
        QUENZA_CUDA_CALL(cudaCreateTextureObject(&handle, &resource, &texture, nullptr),
                         "cudaCreateTextureObject");
        return std::make_unique<CudaTexture>(array, mode, handle);
    }

    std::unique_ptr<FftPlan> planFft1d(int n) override
    {
        CufftHandle handle = 0;
        checkFft(m_fft.plan1d(&handle, n, kCufftC2C, 1), "cufftPlan1d", __LINE__);
        return std::make_unique<CudaFftPlan>(m_fft, handle, size_t(n));
    }

    std::unique_ptr<FftPlan> planFft2d(int nx, int ny) override
    {
        CufftHandle handle = 0;
        checkFft(m_fft.plan2d(&handle, nx, ny, kCufftC2C), "cufftPlan2d", __LINE__);
        return std::make_unique<CudaFftPlan>(m_fft, handle, size_t(nx) * size_t(ny));
    }

    void executeFft(FftPlan& plan, const Vec2* input, Vec2* output,
                    FftDirection direction) override
    {
        auto* in = reinterpret_cast<CufftComplex*>(const_cast<Vec2*>(input));
        checkFft(m_fft.execC2C(static_cast<CudaFftPlan&>(plan).handle(), in,
                               reinterpret_cast<CufftComplex*>(output), int(direction)),
                 "cufftExecC2C", __LINE__);
    }

    void launchComputeGradientMagnitude(const LaunchShape& shape, float* g,
                                        const DeviceTexture& gxTex, const DeviceTexture& gyTex,
                                        unsigned dataW, unsigned dataH) override
    {
        d_compute_gradient_magnitude<<<gridOf(shape), blockOf(shape)>>>(
            g, sampler1D<Vec2>(gxTex), sampler1D<Vec2>(gyTex), dataW, dataH);
        checkLaunch("d_compute_gradient_magnitude", __FILE__, __LINE__);
    }

    void launchUpdateHV(const LaunchShape& shape, const DeviceTexture& sTex, Vec4* d_h,
                        Vec4* d_v, unsigned dataW, unsigned dataH, float thre) override
    {
        d_updateHV<<<gridOf(shape), blockOf(shape)>>>(sampler2D<Vec4>(sTex), d_h, d_v, dataW,
                                                      dataH, thre);
        checkLaunch("d_updateHV", __FILE__, __LINE__);
    }

    void launchUpdateN(const LaunchShape& shape, const DeviceTexture& hTex,
                       const DeviceTexture& vTex, Vec2* n0, Vec2* n1, Vec2* n2, unsigned dataW,
                       unsigned dataH) override
    {
        d_updateN<<<gridOf(shape), blockOf(shape)>>>(sampler2D<Vec4>(hTex), sampler2D<Vec4>(vTex),
                                                     n0, n1, n2, dataW, dataH);
        checkLaunch("d_updateN", __FILE__, __LINE__);
    }

    void launchUpdateFS(const LaunchShape& shape, const DeviceTexture& gTex,
                        const DeviceTexture& bTex3, Vec2* FS, unsigned dataW, unsigned dataH,
                        unsigned c, float beta) override
    {
        d_updateFS<<<gridOf(shape), blockOf(shape)>>>(sampler2D<float>(gTex),
                                                      sampler3D<Vec2>(bTex3), FS, dataW, dataH,
                                                      c, beta);
        checkLaunch("d_updateFS", __FILE__, __LINE__);
    }

    void launchUpdateS(const LaunchShape& shape, Vec4* d_s, const Vec2* n0, const Vec2* n1,
                       const Vec2* n2, unsigned dataW, unsigned dataH,
                       float normalFactor) override
    {
        d_updateS<<<gridOf(shape), blockOf(shape)>>>(d_s, n0, n1, n2, dataW, dataH,
                                                     normalFactor);
        checkLaunch("d_updateS", __FILE__, __LINE__);
    }

    void launchTransferResult(const LaunchShape& shape, const Vec4* d_s, uint32_t* d_s_c,
                              unsigned dataW, unsigned dataH) override
    {
        d_transfer_result<<<gridOf(shape), blockOf(shape)>>>(d_s, d_s_c, dataW, dataH);
        checkLaunch("d_transfer_result", __FILE__, __LINE__);
    }

    void launchGenerateGaussian(const LaunchShape& shape, float* og, float delta,
                                int radius) override
    {
        d_generate_gaussian<<<gridOf(shape), blockOf(shape)>>>(og, delta, radius);
        checkLaunch("d_generate_gaussian", __FILE__, __LINE__);
    }

    void launchBilateralFilter(const LaunchShape& shape, const DeviceTexture& rgbaTex,
                               const DeviceTexture& gaussianTex, uint32_t* od, float e_d, int w,
                               int h, int r) override
    {
        d_bilateral_filter<<<gridOf(shape), blockOf(shape)>>>(
            sampler2D<Vec4>(rgbaTex), sampler1D<float>(gaussianTex), od, e_d, w, h, r);
        checkLaunch("d_bilateral_filter", __FILE__, __LINE__);
    }

private:
    void checkFft(CufftResult result, const char* call, int line)
    {
        if (result != kCufftSuccess)
            raiseDeviceError(result, "cuFFT error", call, __FILE__, line);
    }

    const CufftEntryTable& m_fft;
};

} // namespace

bool cudaBackendBuilt() { return true; }

bool cudaDeviceAnswers(std::string* why)
{
    int count = 0;
    const cudaError_t error = cudaGetDeviceCount(&count);
    if (error != cudaSuccess && why)
        *why = cudaGetErrorString(error);
    return error == cudaSuccess;
}

std::unique_ptr<Device> makeCudaDevice()
{
    std::string why;
    if (!cudaDeviceAnswers(&why)) {
        CV_Error(cv::Error::GpuNotSupported, "no CUDA device is available: " + why);
    }
    if (!bindProcessCufft()) {
        CV_Error(cv::Error::GpuNotSupported,
                 "the FFT library " + cufftCandidateFiles().front() + " cannot be loaded");
    }
    return std::make_unique<CudaDevice>(*boundCufftEntries());
}

} // namespace quenza::gpu
