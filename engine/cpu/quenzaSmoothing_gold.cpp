// The CPU sparse-gradient solver: single-precision, circular differences, FFTW
// complex transforms, exact quadratic solve per channel.
#include "engine/cpu/quenzaSmoothing_gold.h"

#include "engine/fftw_planner.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace quenza {

namespace {

// Raised before anything is allocated. Callers match on this report's expression
// text and its location (line 27 of this unit), so both stay fixed.
void checkInputType(const cv::Mat& input)
{
    if (input.type() != CV_32F && input.type() != CV_32FC3) {
        cv::error(cv::Error::StsAssert,
                  "h_Data.type() == CV_32F || h_Data.type() == CV_32FC3", "", __FILE__,
                  27);
    }
}

struct FftwFree {
    void operator()(fftwf_complex* p) const { fftwf_free(p); }
};
using FftwBuffer = std::unique_ptr<fftwf_complex[], FftwFree>;

FftwBuffer allocateTransformBuffer(size_t count)
{
    FftwBuffer buffer(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * count)));
    if (!buffer) {
        cv::error(cv::Error::StsNoMem,
                  "cannot allocate a transform buffer of " + std::to_string(count)
                      + " complex values",
                  "quenzaSmoothingGold", __FILE__, __LINE__);
    }
    return buffer;
}

struct PlanDestroy {
    void operator()(fftwf_plan_s* plan) const
    {
        std::lock_guard<std::mutex> lock(fftwPlannerMutex());
        fftwf_destroy_plan(plan);
    }
};
using FftwPlan = std::unique_ptr<fftwf_plan_s, PlanDestroy>;

FftwPlan makePlan(int rows, int cols, fftwf_complex* in, fftwf_complex* out, int sign)
{
    FftwPlan plan;
    {
        std::lock_guard<std::mutex> lock(fftwPlannerMutex());
        plan.reset(fftwf_plan_dft_2d(rows, cols, in, out, sign, FFTW_ESTIMATE));
    }
    if (!plan)
        cv::error(cv::Error::StsError, "FFTW could not plan the transform", "quenzaSmoothingGold",
                  __FILE__, __LINE__);
    return plan;
}

// Spectrum of the circular difference kernel with +1 at pixel 0 and −1 at
// `minusAt`. For a one-pixel side the neighbour wraps onto the pixel itself, so the
// kernel (and with it that direction's gradient) vanishes.
cv::Mat kernelSpectrum(fftwf_complex* a, const fftwf_complex* b, fftwf_plan forward, int rows,
                       int cols, size_t minusAt)
{
    const size_t n = size_t(rows) * size_t(cols);
    std::memset(a, 0, sizeof(fftwf_complex) * n);
    a[0][0] = 1.0f;
    a[minusAt][0] -= 1.0f;
    fftwf_execute(forward);
    cv::Mat spectrum(rows, cols, CV_32FC2);
    std::memcpy(spectrum.ptr(), b, sizeof(fftwf_complex) * n);
    return spectrum;
}

} // namespace

std::vector<float> betaSchedule(float lambda, float kappa)
{
    if (!std::isfinite(lambda) || !(lambda > 0.0f)) {
        cv::error(cv::Error::StsOutOfRange,
                  "the smoothing weight lambda must be a finite number above 0, got "
                      + std::to_string(lambda),
                  "quenzaSmoothingGold", __FILE__, __LINE__);
    }
    if (!std::isfinite(kappa) || !(kappa > 1.0f)) {
        cv::error(cv::Error::StsOutOfRange,
                  "the updating weight kappa must be a finite number above 1, got "
                      + std::to_string(kappa),
                  "quenzaSmoothingGold", __FILE__, __LINE__);
    }
    std::vector<float> betas;
    for (float beta = lambda; beta < kBetaStop;) {
        if (betas.size() == kMaxIterations) {
            cv::error(cv::Error::StsOutOfRange,
                      "the updating weight kappa is too close to 1: the schedule would take more "
                      "than " + std::to_string(kMaxIterations) + " iterations",
                      "quenzaSmoothingGold", __FILE__, __LINE__);
        }
        betas.push_back(beta);
        beta *= kappa; // with κ within a hair of 1 this may even round back to β
    }
    return betas;
}

float solverProgress(float beta, float lambda, float kappa, bool prefiltered)
{
    const float logKappa = std::log(kappa);
    const float start = std::log(lambda) / logKappa;
    const float span = std::log(kBetaStop) / logKappa - start;
    const float done = (std::log(beta) / logKappa - start) / span;
    return prefiltered ? (done * 0.6f + 0.4f) * 100.0f : done * 100.0f;
}

void quenzaSmoothingGold(cv::Mat& output, const cv::Mat& input, float lambda, float kappa,
                         ProgressCell* progress, bool prefiltered, const StopFlag* stop)
{
    checkInputType(input);
    if (input.empty()) {
        cv::error(cv::Error::StsBadArg, "the image to smooth has no pixels", "quenzaSmoothingGold",
                  __FILE__, __LINE__);
    }
    const std::vector<float> betas = betaSchedule(lambda, kappa);

    const int rows = input.rows;
    const int cols = input.cols;
    const int ch = input.channels();
    const size_t n = size_t(rows) * size_t(cols);
    const size_t samples = n * size_t(ch);

    FftwBuffer a = allocateTransformBuffer(n);
    FftwBuffer b = allocateTransformBuffer(n);
    FftwPlan forward = makePlan(rows, cols, a.get(), b.get(), FFTW_FORWARD);
    FftwPlan backward = makePlan(rows, cols, b.get(), a.get(), FFTW_BACKWARD);

    const cv::Mat fx = kernelSpectrum(a.get(), b.get(), forward.get(), rows, cols, 1 % cols);
    const cv::Mat fy =
        kernelSpectrum(a.get(), b.get(), forward.get(), rows, cols, rows > 1 ? size_t(cols) : 0);
    cv::Mat denominator;
    {
        cv::Mat fxSquared, fySquared;
        cv::mulSpectrums(fx, fx, fxSquared, cv::DFT_ROWS, true);
        cv::mulSpectrums(fy, fy, fySquared, cv::DFT_ROWS, true);
        denominator = fxSquared + fySquared;
    }

    const cv::Mat image = input.isContinuous() ? input : input.clone();
    const float* in = image.ptr<float>();
    std::vector<cv::Mat> inputSpectra(ch);
    std::vector<cv::Mat> divergence(ch);
    for (int k = 0; k < ch; ++k) {
        for (size_t i = 0; i < n; ++i) {
            a[i][0] = in[i * ch + k];
            a[i][1] = 0.0f;
        }
        fftwf_execute(forward.get());
        inputSpectra[k].create(rows, cols, CV_32FC2);
        std::memcpy(inputSpectra[k].ptr(), b.get(), sizeof(fftwf_complex) * n);
        divergence[k].create(rows, cols, CV_32FC2);
    }

    cv::Mat estimate = image.clone();
    std::vector<float> h(samples);
    std::vector<float> v(samples);
    float* s = estimate.ptr<float>();
    const float* d = denominator.ptr<float>();

    for (const float beta : betas) {
        throwIfStopRequested(stop);
        reportProgress(progress, solverProgress(beta, lambda, kappa, prefiltered));
        const float threshold = lambda / beta;

        // Forward differences with wrap-around; a pixel keeps its gradient in all
        // channels or in none. Equality keeps it: the comparison is strict.
        for (int y = 0; y < rows; ++y) {
            const int y1 = y + 1 == rows ? 0 : y + 1;
            for (int x = 0; x < cols; ++x) {
                const int x1 = x + 1 == cols ? 0 : x + 1;
                const size_t p = (size_t(y) * cols + x) * ch;
                const size_t right = (size_t(y) * cols + x1) * ch;
                const size_t below = (size_t(y1) * cols + x) * ch;
                float energy = 0.0f;
                for (int k = 0; k < ch; ++k) {
                    h[p + k] = s[right + k] - s[p + k];
                    v[p + k] = s[below + k] - s[p + k];
                    energy += h[p + k] * h[p + k];
                    energy += v[p + k] * v[p + k];
                }
                if (energy < threshold) {
                    for (int k = 0; k < ch; ++k) {
                        h[p + k] = 0.0f;
                        v[p + k] = 0.0f;
                    }
                }
            }
        }

        // The adjoint of the circular forward differences applied to (h, v).
        for (int y = 0; y < rows; ++y) {
            const int y0 = y == 0 ? rows - 1 : y - 1;
            for (int x = 0; x < cols; ++x) {
                const int x0 = x == 0 ? cols - 1 : x - 1;
                const size_t i = size_t(y) * cols + x;
                const size_t p = i * ch;
                const size_t left = (size_t(y) * cols + x0) * ch;
                const size_t above = (size_t(y0) * cols + x) * ch;
                for (int k = 0; k < ch; ++k) {
                    const float dh = h[left + k] - h[p + k];
                    const float dv = v[above + k] - v[p + k];
                    float* g = divergence[k].ptr<float>() + 2 * i;
                    g[0] = dh + dv;
                    g[1] = 0.0f;
                }
            }
        }

        const float scale = 1.0f / float(n);
        for (int k = 0; k < ch; ++k) {
            std::memcpy(a.get(), divergence[k].ptr(), sizeof(fftwf_complex) * n);
            fftwf_execute(forward.get());
            const float* f = inputSpectra[k].ptr<float>();
            // A divergence sums to zero, so its zero-frequency coefficient is pure
            // rounding error; multiplied by β (up to 100000) it would shift the
            // channel's mean. Dropping it keeps every mean exactly where it was.
            b[0][0] = 0.0f;
            b[0][1] = 0.0f;
            for (size_t i = 0; i < n; ++i) {
                // D is real, so the complex division is a division by a real ≥ 1.
                const float denom = 1.0f + beta * d[2 * i];
                b[i][0] = (f[2 * i] + beta * b[i][0]) / denom;
                b[i][1] = (f[2 * i + 1] + beta * b[i][1]) / denom;
            }
            fftwf_execute(backward.get());
            for (size_t i = 0; i < n; ++i)
                s[i * ch + k] = a[i][0] * scale;
        }
    }

    output = estimate;
}

} // namespace quenza
