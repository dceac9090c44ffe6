// The emulated device: device memory in host memory, textures as clamped reads,
// launches that walk the grid, FFTs by FFTW under cuFFT's contract.
#include "engine/gpu/device_emulated.h"

#include "engine/gpu/fftw_planner.h"
#include "engine/gpu/kernel_bodies.h"

#include <fftw3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quenza::gpu {

namespace {

// The codes a card reports for the same faults, so messages read alike.
constexpr int kInvalidValue = 1;
constexpr int kOutOfMemory = 2;
constexpr int kInvalidConfiguration = 9;
constexpr int kLaunchFailure = 719;

// Device memory is aligned as cudaMalloc's is, and as FFTW's SIMD codelets like.
constexpr size_t kAlignment = 256;

// Owns one block from the device's allocateStorage and holds the device by reference, so the
// device has to outlive every array it creates.
class EmulatedArray final : public DeviceArray {
public:
    EmulatedArray(EmulatedDevice& device, void* storage, ElementFormat format, unsigned width,
                  unsigned height, unsigned depth)
        : DeviceArray(format, width, height, depth), m_device(device), m_storage(storage)
    {
    }
    // The block goes back through release, which is noexcept and reports rather than raises, so an
    // array destroyed while an injected fault unwinds does not raise a second error.
    ~EmulatedArray() override { m_device.releaseStorage(m_storage); }
    void* storage() const { return m_storage; }

private:
    EmulatedDevice& m_device;
    void* m_storage;
};

// Adds nothing to the base, which keeps the bound array and read mode; the samplers below look at
// the array afresh at each launch.
class EmulatedTexture final : public DeviceTexture {
public:
    using DeviceTexture::DeviceTexture;
};

// Clamp addressing: an index below zero reads element 0 and one at or past the extent reads the
// last element; with extent 5, -3 gives 0 and 7 gives 4.
int clampIndex(int i, unsigned extent)
{
    return std::clamp(i, 0, int(extent) - 1);
}

// The kernel bodies receive these samplers in place of texture objects and call fetch with integer
// coordinates.
template <class V>
struct HostSampler1D {
    const V* data;
    unsigned width;
    V fetch(int x) const { return data[clampIndex(x, width)]; }
};

template <class V>
struct HostSampler2D {
    const V* data;
    unsigned width, height;
    V fetch(int x, int y) const
    {
        // Rows are stored one after another, so row y starts at y * width; with width 4, (5, 1)
        // clamps x to 3 and reads element 1 * 4 + 3 = 7.
        return data[size_t(clampIndex(y, height)) * width + size_t(clampIndex(x, width))];
    }
};

template <class V>
struct HostSampler3D {
    const V* data;
    unsigned width, height, depth;
    V fetch(int x, int y, int z) const
    {
        // Row y of plane z is row z * height + y overall; with width 4 and height 3, (1, 2, 1)
        // gives row 5 and element 5 * 4 + 1 = 21.
        const size_t plane = size_t(clampIndex(z, depth)) * height + size_t(clampIndex(y, height));
        return data[plane * width + size_t(clampIndex(x, width))];
    }
};

// Four bytes read as normalised floats, as the card's texture unit converts them.
struct HostSamplerUnorm2D {
    const uint8_t* data;
    unsigned width, height;
    Vec4 fetch(int x, int y) const
    {
        // Each texel takes four bytes, so the element index is scaled by 4; dividing by 255 maps 0
        // to 0.0 and 255 to 1.0.
        const uint8_t* p =
            data + 4 * (size_t(clampIndex(y, height)) * width + size_t(clampIndex(x, width)));
        return Vec4{float(p[0]) / 255.0f, float(p[1]) / 255.0f, float(p[2]) / 255.0f,
                    float(p[3]) / 255.0f};
    }
};

// Only float, Vec2 and Vec4 have a definition, so a sampler of any other element type cannot be
// built.
template <class V> constexpr ElementFormat formatOf();
template <> constexpr ElementFormat formatOf<float>() { return ElementFormat::Float; }
template <> constexpr ElementFormat formatOf<Vec2>() { return ElementFormat::Float2; }
template <> constexpr ElementFormat formatOf<Vec4>() { return ElementFormat::Float4; }

// The array behind a texture, after checking that the kernel reads it as bound.
const EmulatedArray& textureArray(const DeviceTexture& texture, ElementFormat format,
                                  ReadMode mode, int dimensions, const char* kernel)
{
    // An array made by another kind of device gives null here and is reported the same way as a
    // wrong format, read mode or number of dimensions.
    const auto* array = dynamic_cast<const EmulatedArray*>(&texture.array());
    if (!array || array->format() != format || texture.readMode() != mode
        || array->dimensions() != dimensions) {
        raiseDeviceError(kInvalidValue, "invalid texture", std::string("a texture of ") + kernel
                         + " does not match the kernel's read", __FILE__, __LINE__);
    }
    return *array;
}

template <class V>
HostSampler1D<V> sampler1D(const DeviceTexture& texture, const char* kernel)
{
    // Element-type reads only; normalised reads go through samplerUnorm2D, which requires UChar4.
    const auto& a = textureArray(texture, formatOf<V>(), ReadMode::ElementType, 1, kernel);
    return {static_cast<const V*>(a.storage()), a.width()};
}

template <class V>
HostSampler2D<V> sampler2D(const DeviceTexture& texture, const char* kernel)
{
    const auto& a = textureArray(texture, formatOf<V>(), ReadMode::ElementType, 2, kernel);
    return {static_cast<const V*>(a.storage()), a.width(), a.height()};
}

template <class V>
HostSampler3D<V> sampler3D(const DeviceTexture& texture, const char* kernel)
{
    const auto& a = textureArray(texture, formatOf<V>(), ReadMode::ElementType, 3, kernel);
    return {static_cast<const V*>(a.storage()), a.width(), a.height(), a.depth()};
}

HostSamplerUnorm2D samplerUnorm2D(const DeviceTexture& texture, const char* kernel)
{
    const auto& a =
        textureArray(texture, ElementFormat::UChar4, ReadMode::NormalizedFloat, 2, kernel);
    return {static_cast<const uint8_t*>(a.storage()), a.width(), a.height()};
}

// Calls body(x, y) for every thread of the grid, block by block, in the order
// blockIdx.y, blockIdx.x, threadIdx.y, threadIdx.x.
template <class Body>
void walkGrid(const LaunchShape& shape, Body&& body)
{
    // A thread's coordinate is block * block size + thread, so a grid larger than the data yields
    // coordinates past it: with blockX 16 and gridX 3, x runs from 0 to 47 whatever the data
    // width, and these reach the kernel body unchanged.
    for (unsigned by = 0; by < shape.gridY; ++by)
        for (unsigned bx = 0; bx < shape.gridX; ++bx)
            for (unsigned ty = 0; ty < shape.blockY; ++ty)
                for (unsigned tx = 0; tx < shape.blockX; ++tx)
                    body(bx * shape.blockX + tx, by * shape.blockY + ty);
}

// FFTW plans for one cuFFT-style plan. FFTW binds a plan to the arrays it was
// made for; executing on other arrays is allowed when they share the planning
// arrays' alignment and placement, so one FFTW plan is made, on first use, per
// direction, placement and alignment.
class EmulatedFftPlan final : public FftPlan {
public:
    // The element count is taken in size_t so that n0 * n1 cannot overflow int; a 1-D plan passes
    // n0 = 1, so its length is n.
    EmulatedFftPlan(int rank, int n0, int n1)
        : FftPlan(size_t(n0) * size_t(n1)), m_rank(rank), m_n0(n0), m_n1(n1)
    {
    }
    ~EmulatedFftPlan() override
    {
        // Destroying a plan is planner work, so it shares the process-wide lock with plan
        // creation.
        std::lock_guard<std::mutex> lock(fftwPlannerMutex());
        for (auto& [key, plan] : m_plans)
            fftwf_destroy_plan(plan);
    }

    void execute(const Vec2* input, Vec2* output, FftDirection direction)
    {
        auto* in = reinterpret_cast<fftwf_complex*>(const_cast<Vec2*>(input));
        auto* out = reinterpret_cast<fftwf_complex*>(output);
        const bool inPlace = in == out;
        // fftwf_alignment_of is zero when a pointer has the alignment FFTW's SIMD code expects;
        // block starts are 256-aligned, but a pointer into the middle of a block may not be.
        const bool aligned = fftwf_alignment_of(reinterpret_cast<float*>(in)) == 0
                             && fftwf_alignment_of(reinterpret_cast<float*>(out)) == 0;
        const int sign = direction == FftDirection::Forward ? FFTW_FORWARD : FFTW_BACKWARD;
        // Bit 1 is forward, bit 2 in place, bit 4 aligned, so one object holds up to eight FFTW
        // plans; a backward, out-of-place, aligned transform has key 4.
        const int key = (sign == FFTW_FORWARD ? 1 : 0) | (inPlace ? 2 : 0) | (aligned ? 4 : 0);
        auto found = m_plans.find(key);
        if (found == m_plans.end())
            found = m_plans.emplace(key, makePlan(sign, inPlace, aligned)).first;
        fftwf_execute_dft(found->second, in, out);
    }

private:
    fftwf_plan makePlan(int sign, bool inPlace, bool aligned)
    {
        const size_t n = length();
        // The plan is made on scratch arrays from fftwf_malloc and later applied to the caller's
        // arrays through fftwf_execute_dft; FFTW_UNALIGNED keeps a plan from assuming an alignment
        // those arrays lack.
        auto* a = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
        auto* b = inPlace ? a : static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
        fftwf_plan plan = nullptr;
        // If either scratch array could not be had, the plan stays null and is reported below as
        // out of memory.
        if (a && b) {
            const unsigned flags = FFTW_ESTIMATE | (aligned ? 0u : unsigned(FFTW_UNALIGNED));
            std::lock_guard<std::mutex> lock(fftwPlannerMutex());
            // A 1-D plan uses n1, which holds the n given to planFft1d; a 2-D plan is n0 rows by
            // n1 columns.
            plan = m_rank == 1 ? fftwf_plan_dft_1d(m_n1, a, b, sign, flags)
                               : fftwf_plan_dft_2d(m_n0, m_n1, a, b, sign, flags);
        }
        // The scratch arrays are freed before any error is raised, so a failed planning leaks
        // nothing.
        if (b && b != a)
            fftwf_free(b);
        if (a)
            fftwf_free(a);
        if (!plan)
            raiseDeviceError(kOutOfMemory, "out of memory", "planning an FFT", __FILE__, __LINE__);
        return plan;
    }

    int m_rank, m_n0, m_n1;
    std::map<int, fftwf_plan> m_plans;
};

} // namespace

EmulatedDevice::EmulatedDevice(EmulatedFaults faults) : m_faults(faults) {}

EmulatedDevice::~EmulatedDevice()
{
    // Frees every block the callers have not released.
    for (auto& [pointer, size] : m_live)
        std::free(const_cast<char*>(pointer));
}

void* EmulatedDevice::allocateStorage(size_t bytes, const char* what)
{
    // The counter advances on every attempt, failed ones included, so failAllocation counts
    // attempts; a negative index never matches.
    const long index = m_allocations++;
    void* pointer = nullptr;
    // aligned_alloc is given a size that is a multiple of the alignment: 1000 bytes become 1024
    // and 0 become 256, so even an empty allocation gets its own address; the guard on bytes keeps
    // the rounding from wrapping.
    if (index != m_faults.failAllocation && bytes <= SIZE_MAX - kAlignment)
        pointer = std::aligned_alloc(kAlignment, (std::max<size_t>(bytes, 1) + kAlignment - 1)
                                                     / kAlignment * kAlignment);
    if (!pointer) {
        raiseDeviceError(kOutOfMemory, "out of memory",
                         std::string(what) + " of " + std::to_string(bytes) + " bytes", __FILE__,
                         __LINE__);
    }
    // The requested size is recorded, not the rounded one, so requireDevice holds callers to what
    // they asked for.
    m_live.emplace(static_cast<const char*>(pointer), bytes);
    return pointer;
}

void* EmulatedDevice::allocate(size_t bytes) { return allocateStorage(bytes, "allocating memory"); }

void EmulatedDevice::release(void* pointer) noexcept
{
    // Null is ignored; a pointer not at the start of a live block, including a block released
    // before, is reported and left alone.
    if (!pointer)
        return;
    const auto found = m_live.find(static_cast<const char*>(pointer));
    if (found == m_live.end()) {
        reportDeviceError(kInvalidValue, "invalid device pointer", __FILE__, __LINE__);
        return;
    }
    m_live.erase(found);
    std::free(pointer);
}

void EmulatedDevice::requireDevice(const void* pointer, size_t bytes, const char* what) const
{
    const auto* p = static_cast<const char*>(pointer);
    // upper_bound finds the first block starting after p, so its predecessor is the only block
    // that can contain p.
    auto after = m_live.upper_bound(p);
    if (p && after != m_live.begin()) {
        const auto& [start, size] = *std::prev(after);
        // Written as subtractions so nothing overflows: for a 64-byte block at address 1000, p =
        // 1016 passes with 48 bytes and fails with 49, and p at the block's end passes only with 0
        // bytes.
        if (size_t(p - start) <= size && bytes <= size - size_t(p - start))
            return;
    }
    // A null pointer always ends here, even for zero bytes.
    raiseDeviceError(kInvalidValue, "invalid argument",
                     std::string(what) + ": " + std::to_string(bytes)
                         + " bytes that are not device memory of this run",
                     __FILE__, __LINE__);
}

void EmulatedDevice::copy(void* destination, const void* source, size_t bytes, CopyKind kind)
{
    // Only the sides that the kind names as device memory are checked; host pointers are taken as
    // given.
    if (kind != CopyKind::HostToDevice)
        requireDevice(source, bytes, "copy source");
    if (kind != CopyKind::DeviceToHost)
        requireDevice(destination, bytes, "copy destination");
    // memmove allows the two device ranges to overlap; with zero bytes the pointers are still
    // checked but nothing is copied.
    if (bytes)
        std::memmove(destination, source, bytes);
}

std::unique_ptr<DeviceArray> EmulatedDevice::createArray(ElementFormat format, unsigned width,
                                                         unsigned height, unsigned depth)
{
    // A zero width, or a depth without a height, is refused; a zero height or depth otherwise
    // counts as 1 in the size, so a Float4 array of 640 × 0 × 0 holds 640 elements.
    if (width == 0 || (height == 0 && depth != 0)) {
        raiseDeviceError(kInvalidValue, "invalid argument", "creating an array of no elements",
                         __FILE__, __LINE__);
    }
    const size_t bytes = size_t(width) * (height ? height : 1) * (depth ? depth : 1)
                         * elementSize(format);
    void* storage = allocateStorage(bytes, "creating an array");
    return std::make_unique<EmulatedArray>(*this, storage, format, width, height, depth);
}

void EmulatedDevice::copyToArray(DeviceArray& array, const void* source, CopyKind kind)
{
    // An array can only be written here, so a copy whose destination is the host has no meaning.
    if (kind == CopyKind::DeviceToHost) {
        raiseDeviceError(kInvalidValue, "invalid memcpy direction", "copying into an array",
                         __FILE__, __LINE__);
    }
    // A reference dynamic_cast throws std::bad_cast when the array belongs to another kind of
    // device.
    auto& target = dynamic_cast<EmulatedArray&>(array);
    if (kind == CopyKind::DeviceToDevice)
        requireDevice(source, target.bytes(), "array copy source");
    // The whole array is filled; a host source is not checked, so it must hold at least
    // target.bytes().
    std::memmove(target.storage(), source, target.bytes());
}

std::unique_ptr<DeviceTexture> EmulatedDevice::bindTexture(const DeviceArray& array,
                                                           ReadMode mode)
{
    // Any format may be bound for element-type reads here; a mismatch with what a kernel reads is
    // caught at launch by textureArray.
    if (mode == ReadMode::NormalizedFloat && array.format() != ElementFormat::UChar4) {
        raiseDeviceError(kInvalidValue, "invalid argument",
                         "binding a float array with a normalised read", __FILE__, __LINE__);
    }
    return std::make_unique<EmulatedTexture>(array, mode);
}

std::unique_ptr<FftPlan> EmulatedDevice::planFft1d(int n)
{
    if (n <= 0)
        raiseDeviceError(kInvalidValue, "invalid size", "planning an FFT", __FILE__, __LINE__);
    // Only the sizes are kept; the FFTW plans are made on first execution.
    return std::make_unique<EmulatedFftPlan>(1, 1, n);
}

std::unique_ptr<FftPlan> EmulatedDevice::planFft2d(int nx, int ny)
{
    if (nx <= 0 || ny <= 0)
        raiseDeviceError(kInvalidValue, "invalid size", "planning an FFT", __FILE__, __LINE__);
    return std::make_unique<EmulatedFftPlan>(2, nx, ny);
}

void EmulatedDevice::executeFft(FftPlan& plan, const Vec2* input, Vec2* output,
                                FftDirection direction)
{
    // Input and output must each hold length() complex values in live device memory; passing one
    // pointer for both makes the transform in place.
    requireDevice(input, plan.length() * sizeof(Vec2), "FFT input");
    requireDevice(output, plan.length() * sizeof(Vec2), "FFT output");
    dynamic_cast<EmulatedFftPlan&>(plan).execute(input, output, direction);
}

void EmulatedDevice::beginLaunch(const char* kernel, const LaunchShape& shape)
{
    // The counter advances before the shape check, so failLaunch counts rejected launches too.
    const long index = m_launches++;
    const bool badShape = shape.gridX == 0 || shape.gridY == 0 || shape.blockX == 0
                          || shape.blockY == 0 || size_t(shape.blockX) * shape.blockY > 1024;
    if (badShape) {
        raiseDeviceError(kInvalidConfiguration, "invalid configuration argument",
                         std::string("launching ") + kernel, __FILE__, __LINE__);
    }
    // The shape is checked first, so an invalid shape at the failing index is reported as a
    // configuration error.
    if (index == m_faults.failLaunch) {
        raiseDeviceError(kLaunchFailure, "unspecified launch failure",
                         std::string("launching ") + kernel, __FILE__, __LINE__);
    }
}

void EmulatedDevice::launchComputeGradientMagnitude(const LaunchShape& shape, float* g,
                                                    const DeviceTexture& gxTex,
                                                    const DeviceTexture& gyTex, unsigned dataW,
                                                    unsigned dataH)
{
    const char* kernel = "d_compute_gradient_magnitude";
    beginLaunch(kernel, shape);
    // Buffers and textures are checked before the walk, so a bad argument fails before any output
    // is written.
    requireDevice(g, size_t(dataW) * dataH * sizeof(float), kernel);
    // The gradient inputs are read as 1-D textures of Vec2.
    const auto gx = sampler1D<Vec2>(gxTex, kernel);
    const auto gy = sampler1D<Vec2>(gyTex, kernel);
    walkGrid(shape, [&](unsigned x, unsigned y) {
        computeGradientMagnitude(x, y, g, gx, gy, dataW, dataH);
    });
}

void EmulatedDevice::launchUpdateHV(const LaunchShape& shape, const DeviceTexture& sTex,
                                    Vec4* d_h, Vec4* d_v, unsigned dataW, unsigned dataH,
                                    float thre)
{
    const char* kernel = "d_updateHV";
    beginLaunch(kernel, shape);
    const size_t bytes = size_t(dataW) * dataH * sizeof(Vec4);
    requireDevice(d_h, bytes, kernel);
    requireDevice(d_v, bytes, kernel);
    // The state texture is read as a 2-D texture of Vec4.
    const auto s = sampler2D<Vec4>(sTex, kernel);
    walkGrid(shape, [&](unsigned x, unsigned y) {
        updateHV(x, y, s, d_h, d_v, dataW, dataH, thre);
    });
}

void EmulatedDevice::launchUpdateN(const LaunchShape& shape, const DeviceTexture& hTex,
                                   const DeviceTexture& vTex, Vec2* n0, Vec2* n1, Vec2* n2,
                                   unsigned dataW, unsigned dataH)
{
    const char* kernel = "d_updateN";
    beginLaunch(kernel, shape);
    const size_t bytes = size_t(dataW) * dataH * sizeof(Vec2);
    requireDevice(n0, bytes, kernel);
    requireDevice(n1, bytes, kernel);
    requireDevice(n2, bytes, kernel);
    // h and v are read back as 2-D Vec4 textures, while n0 to n2 are written as plain device
    // memory.
    const auto h = sampler2D<Vec4>(hTex, kernel);
    const auto v = sampler2D<Vec4>(vTex, kernel);
    walkGrid(shape, [&](unsigned x, unsigned y) {
        updateN(x, y, h, v, n0, n1, n2, dataW, dataH);
    });
}

void EmulatedDevice::launchUpdateFS(const LaunchShape& shape, const DeviceTexture& gTex,
                                    const DeviceTexture& bTex3, Vec2* FS, unsigned dataW,
                                    unsigned dataH, unsigned c, float beta)
{
    const char* kernel = "d_updateFS";
    beginLaunch(kernel, shape);
    requireDevice(FS, size_t(dataW) * dataH * sizeof(Vec2), kernel);
    const auto g = sampler2D<float>(gTex, kernel);
    // The third texture is 3-D, with Vec2 elements.
    const auto b = sampler3D<Vec2>(bTex3, kernel);
    walkGrid(shape, [&](unsigned x, unsigned y) {
        updateFS(x, y, g, b, FS, dataW, dataH, c, beta);
    });
}

void EmulatedDevice::launchUpdateS(const LaunchShape& shape, Vec4* d_s, const Vec2* n0,
                                   const Vec2* n1, const Vec2* n2, unsigned dataW,
                                   unsigned dataH, float normalFactor)
{
    const char* kernel = "d_updateS";
    beginLaunch(kernel, shape);
    const size_t n = size_t(dataW) * dataH;
    // d_s is written in place here and read by d_transfer_result.
    requireDevice(d_s, n * sizeof(Vec4), kernel);
    requireDevice(n0, n * sizeof(Vec2), kernel);
    requireDevice(n1, n * sizeof(Vec2), kernel);
    requireDevice(n2, n * sizeof(Vec2), kernel);
    walkGrid(shape, [&](unsigned x, unsigned y) {
        updateS(x, y, d_s, n0, n1, n2, dataW, dataH, normalFactor);
    });
}

void EmulatedDevice::launchTransferResult(const LaunchShape& shape, const Vec4* d_s,
                                          uint32_t* d_s_c, unsigned dataW, unsigned dataH)
{
    const char* kernel = "d_transfer_result";
    beginLaunch(kernel, shape);
    const size_t n = size_t(dataW) * dataH;
    requireDevice(d_s, n * sizeof(Vec4), kernel);
    // Each pixel's Vec4 becomes one 32-bit value in d_s_c.
    requireDevice(d_s_c, n * sizeof(uint32_t), kernel);
    walkGrid(shape, [&](unsigned x, unsigned y) {
        transferResult(x, y, d_s, d_s_c, dataW, dataH);
    });
}

void EmulatedDevice::launchGenerateGaussian(const LaunchShape& shape, float* og, float delta,
                                            int radius)
{
    const char* kernel = "d_generate_gaussian";
    beginLaunch(kernel, shape);
    // The output holds 2 * radius + 1 weights; the walk passes only x, so the grid's y dimension
    // has no effect on the body.
    requireDevice(og, size_t(2 * radius + 1) * sizeof(float), kernel);
    walkGrid(shape, [&](unsigned x, unsigned) { generateGaussian(x, og, delta, radius); });
}

void EmulatedDevice::launchBilateralFilter(const LaunchShape& shape,
                                           const DeviceTexture& rgbaTex,
                                           const DeviceTexture& gaussianTex, uint32_t* od,
                                           float e_d, int w, int h, int r)
{
    const char* kernel = "d_bilateral_filter";
    beginLaunch(kernel, shape);
    // The output image is w × h 32-bit pixels; each factor is widened before multiplying.
    requireDevice(od, size_t(w) * size_t(h) * sizeof(uint32_t), kernel);
    // The colour image is read through normalised UChar4 reads, the weights as a 1-D float
    // texture.
    const auto rgba = samplerUnorm2D(rgbaTex, kernel);
    const auto gaussian = sampler1D<float>(gaussianTex, kernel);
    walkGrid(shape, [&](unsigned x, unsigned y) {
        bilateralFilterPixel(x, y, rgba, gaussian, od, e_d, w, h, r);
    });
}

} // namespace quenza::gpu
