// The GPU solver's driver and its phases. Every device object of a run belongs
// to one SolverObjects value on the driver's stack, so a failure at any point
// releases all of them on its way to the caller.
#include "engine/gpu/quenzaSmoothing_cuda.h"

#include "engine/common/image_formats.h"
#include "engine/common/parameter_rules.h"
#include "engine/gpu/bilateralFilter_cuda.h"
#include "engine/gpu/gpu_turn.h"

#include <vector>

namespace quenza {

using namespace gpu;

namespace {

// Raised before any device work. Callers match on this report's expression text,
// which names the input as the driver's interface documents it.
void checkInputType(const cv::Mat& input)
{
    if (input.type() != CV_8UC4)
        CV_Error(cv::Error::StsAssert, "dataMat.type() == CV_8UC4");
}

struct SolverObjects {
    explicit SolverObjects(Device& d) : device(d) {}
    Device& device;
    // Arrays before textures: members go in reverse order, and a texture must
    // go before its array.
    std::unique_ptr<DeviceArray> d_gxArray, d_gyArray, d_gArray, d_bArray3;
    std::unique_ptr<DeviceArray> d_sArray, d_hArray, d_vArray;
    std::unique_ptr<DeviceTexture> gxTex, gyTex, gTex, bTex3, sTex, hTex, vTex;
    DeviceBuffer<Vec4> d_s;          // the latest estimate
    std::unique_ptr<FftPlan> plan2d; // H rows × W columns, for the whole run
};

// The spectrum of the circular difference kernel (1, −1, 0, …) of length n; for
// n = 1 the neighbour is the element itself and the kernel vanishes.
std::unique_ptr<DeviceArray> differenceSpectrum(Device& device, unsigned n)
{
    std::vector<Vec2> sequence(n, Vec2{0.0f, 0.0f});
    sequence[0].x = 1.0f;
    sequence[1 % n].x -= 1.0f;
    DeviceBuffer<Vec2> in(device, n);
    DeviceBuffer<Vec2> out(device, n);
    const auto plan = device.planFft1d(int(n));
    device.copy(in.get(), sequence.data(), in.bytes(), CopyKind::HostToDevice);
    device.executeFft(*plan, in.get(), out.get(), FftDirection::Forward);
    auto array = device.createArray(ElementFormat::Float2, n, 0, 0);
    device.copyToArray(*array, out.get(), CopyKind::DeviceToDevice);
    return array;
}

// gTex(x, y) = |Gx[x]|² + |Gy[y]|² = 4 sin²(πx/W) + 4 sin²(πy/H), the same
// denominator base as the CPU solver's.
void computeGradientSpectra(SolverObjects& o, unsigned W, unsigned H)
{
    Device& device = o.device;
    o.d_gxArray = differenceSpectrum(device, W);
    o.gxTex = device.bindTexture(*o.d_gxArray, ReadMode::ElementType);
    o.d_gyArray = differenceSpectrum(device, H);
    o.gyTex = device.bindTexture(*o.d_gyArray, ReadMode::ElementType);

    const size_t n = size_t(W) * H;
    DeviceBuffer<float> g(device, n);
    device.launchComputeGradientMagnitude(pixelShape(W, H), g.get(), *o.gxTex, *o.gyTex, W, H);
    o.d_gArray = device.createArray(ElementFormat::Float, W, H, 0);
    device.copyToArray(*o.d_gArray, g.get(), CopyKind::DeviceToDevice);
    o.gTex = device.bindTexture(*o.d_gArray, ReadMode::ElementType);
}

// Layer c of bTex3 = the unnormalised 2-D DFT of colour plane c (0…1 scale).
void computeInputSpectra(SolverObjects& o, const float* const planes[3], unsigned W, unsigned H)
{
    Device& device = o.device;
    const size_t n = size_t(W) * H;
    o.plan2d = device.planFft2d(int(H), int(W));
    std::vector<Vec2> staging(n);
    DeviceBuffer<Vec2> d_in(device, n);
    DeviceBuffer<Vec2> d_out(device, n);
    DeviceBuffer<Vec2> d_all(device, 3 * n);
    for (int c = 0; c < 3; ++c) {
        for (size_t i = 0; i < n; ++i)
            staging[i] = Vec2{planes[c][i], 0.0f};
        device.copy(d_in.get(), staging.data(), d_in.bytes(), CopyKind::HostToDevice);
        device.executeFft(*o.plan2d, d_in.get(), d_out.get(), FftDirection::Forward);
        device.copy(d_all.get() + size_t(c) * n, d_out.get(), d_out.bytes(),
                    CopyKind::DeviceToDevice);
    }
    o.d_bArray3 = device.createArray(ElementFormat::Float2, W, H, 3);
    device.copyToArray(*o.d_bArray3, d_all.get(), CopyKind::DeviceToDevice);
    o.bTex3 = device.bindTexture(*o.d_bArray3, ReadMode::ElementType);
}

// The estimate starts as the work image, both in its array and in d_s, so that
// a schedule without iterations returns the work image.
void uploadImageArrays(SolverObjects& o, unsigned W, unsigned H, const Vec4* pixels)
{
    Device& device = o.device;
    const size_t n = size_t(W) * H;
    o.d_sArray = device.createArray(ElementFormat::Float4, W, H, 0);
    device.copyToArray(*o.d_sArray, pixels, CopyKind::HostToDevice);
    o.d_hArray = device.createArray(ElementFormat::Float4, W, H, 0);
    o.d_vArray = device.createArray(ElementFormat::Float4, W, H, 0);
    o.sTex = device.bindTexture(*o.d_sArray, ReadMode::ElementType);
    o.hTex = device.bindTexture(*o.d_hArray, ReadMode::ElementType);
    o.vTex = device.bindTexture(*o.d_vArray, ReadMode::ElementType);
    o.d_s = DeviceBuffer<Vec4>(device, n);
    device.copy(o.d_s.get(), pixels, o.d_s.bytes(), CopyKind::HostToDevice);
}

// One outer iteration: threshold, divergence, Fourier solve per colour channel,
// new estimate. Textures are bound to their arrays for the whole run and read
// what the copies put there.
void solveIteration(SolverObjects& o, unsigned W, unsigned H, float lambda, float beta)
{
    Device& device = o.device;
    const size_t n = size_t(W) * H;
    const LaunchShape shape = pixelShape(W, H);
    {
        DeviceBuffer<Vec4> d_h(device, n);
        DeviceBuffer<Vec4> d_v(device, n);
        device.launchUpdateHV(shape, *o.sTex, d_h.get(), d_v.get(), W, H, lambda / beta);
        device.copyToArray(*o.d_hArray, d_h.get(), CopyKind::DeviceToDevice);
        device.copyToArray(*o.d_vArray, d_v.get(), CopyKind::DeviceToDevice);
    }
    DeviceBuffer<Vec2> channels[3] = {DeviceBuffer<Vec2>(device, n), DeviceBuffer<Vec2>(device, n),
                                      DeviceBuffer<Vec2>(device, n)};
    device.launchUpdateN(shape, *o.hTex, *o.vTex, channels[0].get(), channels[1].get(),
                         channels[2].get(), W, H);
    {
        DeviceBuffer<Vec2> FS(device, n);
        for (unsigned c = 0; c < 3; ++c) {
            device.executeFft(*o.plan2d, channels[c].get(), FS.get(), FftDirection::Forward);
            device.launchUpdateFS(shape, *o.gTex, *o.bTex3, FS.get(), W, H, c, beta);
            device.executeFft(*o.plan2d, FS.get(), channels[c].get(), FftDirection::Inverse);
        }
    }
    device.launchUpdateS(shape, o.d_s.get(), channels[0].get(), channels[1].get(),
                         channels[2].get(), W, H, 1.0f / float(n));
    device.copyToArray(*o.d_sArray, o.d_s.get(), CopyKind::DeviceToDevice);
}

void downloadResult(SolverObjects& o, uint32_t* destination, unsigned W, unsigned H)
{
    Device& device = o.device;
    DeviceBuffer<uint32_t> d_s_c(device, size_t(W) * H);
    device.launchTransferResult(pixelShape(W, H), o.d_s.get(), d_s_c.get(), W, H);
    device.copy(destination, d_s_c.get(), d_s_c.bytes(), CopyKind::DeviceToHost);
}

} // namespace

void quenzaSmoothingCuda(Device& device, cv::Mat& output, const cv::Mat& input, float lambda,
                         float kappa, bool useBilateral, float sigmaS, float sigmaR,
                         ProgressCell* progress, const StopFlag* stop)
{
    checkInputType(input);
    if (input.empty()) {
        CV_Error(cv::Error::StsBadArg, "the image to smooth has no pixels");
    }
    const std::vector<float> betas = betaSchedule(lambda, kappa);
    if (useBilateral) {
        checkBilateralSigma(sigmaS, "sigma_s");
        checkBilateralSigma(sigmaR, "sigma_r");
    }

    const GpuTurn turn(stop);
    const unsigned W = unsigned(input.cols);
    const unsigned H = unsigned(input.rows);
    cv::Mat work = input.isContinuous() ? input : input.clone();
    if (useBilateral) {
        cv::Mat filtered(input.size(), CV_8UC4);
        bilateralFilterGpu(device, work.ptr<uint32_t>(), filtered.ptr<uint32_t>(), int(W),
                           int(H), sigmaS, sigmaR, kBilateralRadius);
        work = filtered;
        throwIfStopRequested(stop);
    }

    SolverObjects objects(device);
    computeGradientSpectra(objects, W, H);
    {
        std::vector<cv::Mat> planes;
        cv::split(work, planes);
        for (int c = 0; c < 3; ++c)
            planes[size_t(c)].convertTo(planes[size_t(c)], CV_32F, kByteToUnit, 0.0);
        const float* const pointers[3] = {planes[0].ptr<float>(), planes[1].ptr<float>(),
                                          planes[2].ptr<float>()};
        computeInputSpectra(objects, pointers, W, H);
    }
    {
        cv::Mat pixels;
        work.convertTo(pixels, CV_32FC4, kByteToUnit, 0.0);
        // The fourth channel takes no part in the solve; starting it at 0 makes
        // byte 3 of the result 0 even when the schedule has no iteration.
        const cv::Mat zero = cv::Mat::zeros(pixels.size(), CV_32F);
        cv::mixChannels(&zero, 1, &pixels, 1, std::vector<int>{0, 3}.data(), 1);
        uploadImageArrays(objects, W, H, pixels.ptr<Vec4>());
    }

    for (const float beta : betas) {
        throwIfStopRequested(stop);
        reportProgress(progress, solverProgress(beta, lambda, kappa, false));
        solveIteration(objects, W, H, lambda, beta);
    }

    cv::Mat result(input.size(), CV_8UC4);
    downloadResult(objects, result.ptr<uint32_t>(), W, H);
    output = result;
}

} // namespace quenza
