/*
 * Gives a loop-by-loop CPU version of the smoothing solver and the bilateral pre-filter, using
 * FFTW complex 2-D transforms. straightforwardSmoothing makes a forward plan from buffer a into b
 * and a backward plan from b into a, then derives the denominator from the spectra of the two
 * difference kernels. It transforms each input channel once and, for each beta, thresholds the
 * interleaved differences, forms the divergence, and solves each channel through the same two
 * buffers. Plans are made and destroyed under fftwPlannerMutex. straightforwardBilateral gives
 * each pixel the normalised mean of a clamped square window, weighted by a spatial-table product
 * and a range term.
 */
#include "tests/engine/straightforward.h"

#include "engine/cpu/bilateralfilter_cpu.h"
#include "engine/cpu/quenzaSmoothing_gold.h"
#include "engine/gpu/fftw_planner.h"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace quenza::test {

namespace {

// Buffers from fftwf_malloc are released with fftwf_free.
struct FftwFree {
    void operator()(fftwf_complex* p) const { fftwf_free(p); }
};
using FftwBuffer = std::unique_ptr<fftwf_complex[], FftwFree>;

// FFTW's planner is not thread-safe, so destruction takes the same mutex as creation; execution
// does not need it.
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
    std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    // FFTW_ESTIMATE plans without running trial transforms, so planning does not overwrite the
    // buffers.
    return FftwPlan(fftwf_plan_dft_2d(rows, cols, in, out, sign, FFTW_ESTIMATE));
}

cv::Mat kernelSpectrum(fftwf_complex* a, const fftwf_complex* b, fftwf_plan forward, int rows,
                       int cols, size_t minusAt)
{
    const size_t n = size_t(rows) * size_t(cols);
    std::memset(a, 0, sizeof(fftwf_complex) * n);
    // Puts +1 at index 0 and −1 at minusAt; the squared magnitude of its spectrum matches that of
    // the forward difference.
    a[0][0] = 1.0f;
    // The subtraction uses -= so that a minusAt of 0 (a single column or row) cancels to an
    // all-zero kernel.
    a[minusAt][0] -= 1.0f;
    fftwf_execute(forward);
    cv::Mat spectrum(rows, cols, CV_32FC2);
    // An fftwf_complex is two floats, so the spectrum copies straight into a CV_32FC2 Mat.
    std::memcpy(spectrum.ptr(), b, sizeof(fftwf_complex) * n);
    return spectrum;
}

} // namespace

void straightforwardSmoothing(cv::Mat& output, const cv::Mat& input, float lambda, float kappa,
                              ProgressCell* progress, bool prefiltered)
{
    CV_Assert(input.type() == CV_32F || input.type() == CV_32FC3);
    const std::vector<float> betas = betaSchedule(lambda, kappa);
    const int rows = input.rows;
    const int cols = input.cols;
    const int ch = input.channels();
    const size_t n = size_t(rows) * size_t(cols);
    const size_t samples = n * size_t(ch);

    FftwBuffer a(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n)));
    FftwBuffer b(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n)));
    CV_Assert(a && b);
    FftwPlan forward = makePlan(rows, cols, a.get(), b.get(), FFTW_FORWARD);
    FftwPlan backward = makePlan(rows, cols, b.get(), a.get(), FFTW_BACKWARD);
    CV_Assert(forward && backward);

    // 1 % cols is 0 for a single column, which gives that axis no difference.
    const cv::Mat fx = kernelSpectrum(a.get(), b.get(), forward.get(), rows, cols, 1 % cols);
    const cv::Mat fy =
        kernelSpectrum(a.get(), b.get(), forward.get(), rows, cols, rows > 1 ? size_t(cols) : 0);
    cv::Mat denominator;
    {
        cv::Mat fxSquared, fySquared;
        // Multiplying a spectrum by its own conjugate leaves |F|² in the real part, which the
        // solve later reads as d[2·i].
        cv::mulSpectrums(fx, fx, fxSquared, cv::DFT_ROWS, true);
        cv::mulSpectrums(fy, fy, fySquared, cv::DFT_ROWS, true);
        denominator = fxSquared + fySquared;
    }

    // A continuous image lets one pointer walk all rows·cols·ch floats.
    const cv::Mat image = input.isContinuous() ? input : input.clone();
    const float* in = image.ptr<float>();
    std::vector<cv::Mat> inputSpectra(ch);
    std::vector<cv::Mat> divergence(ch);
    for (int k = 0; k < ch; ++k) {
        for (size_t i = 0; i < n; ++i) {
            // Channel k is picked out of the interleaved samples into the real parts, with zero
            // imaginary parts.
            a[i][0] = in[i * ch + k];
            a[i][1] = 0.0f;
        }
        fftwf_execute(forward.get());
        inputSpectra[k].create(rows, cols, CV_32FC2);
        std::memcpy(inputSpectra[k].ptr(), b.get(), sizeof(fftwf_complex) * n);
        // Divergence buffers are allocated once and reused for every beta.
        divergence[k].create(rows, cols, CV_32FC2);
    }

    cv::Mat estimate = image.clone();
    std::vector<float> h(samples);
    std::vector<float> v(samples);
    float* s = estimate.ptr<float>();
    const float* d = denominator.ptr<float>();

    for (const float beta : betas) {
        // Reported before the iteration, so the cell ends with the last beta's value.
        reportProgress(progress, solverProgress(beta, lambda, kappa, prefiltered));
        const float threshold = lambda / beta;

        for (int y = 0; y < rows; ++y) {
            // Wraps around: the last row's lower neighbour is row 0, and likewise for columns.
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
                // Strict comparison, and the energy is summed over every channel, so equal energy
                // keeps the gradient.
                if (energy < threshold) {
                    for (int k = 0; k < ch; ++k) {
                        h[p + k] = 0.0f;
                        v[p + k] = 0.0f;
                    }
                }
            }
        }

        for (int y = 0; y < rows; ++y) {
            // Left and upper neighbours with wrap-around, matching the forward differences above.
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

        // FFTW's inverse is unnormalised, so the result is scaled by 1/n.
        const float scale = 1.0f / float(n);
        for (int k = 0; k < ch; ++k) {
            std::memcpy(a.get(), divergence[k].ptr(), sizeof(fftwf_complex) * n);
            fftwf_execute(forward.get());
            const float* f = inputSpectra[k].ptr<float>();
            // The divergence has no zero-frequency content; forcing it to exactly 0 keeps each
            // channel's mean free of rounding.
            b[0][0] = 0.0f;
            b[0][1] = 0.0f;
            for (size_t i = 0; i < n; ++i) {
                // At index 0 the denominator term is 0, so denom is 1 and the mean passes through
                // unchanged.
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

void straightforwardBilateral(const uint32_t* source, uint32_t* destination, float sigmaR, int w,
                              int h, int radius, const float* spatialTable,
                              ProgressCell* progress)
{
    std::vector<Float4> work(size_t(w) * size_t(h));
    // Each packed word is converted to floats once, before any window reads it.
    for (size_t i = 0; i < work.size(); ++i)
        work[i] = rgbaIntToFloatCpu(source[i]);
    for (int y = 0; y < h; ++y) {
        // Row progress fills 0 to 40: for h = 11 and y = 5 it gives 5·0.4/10·100 = 20, the last
        // row gives 40, and an image under two rows reports 40 at once.
        reportProgress(progress,
                       h < 2 ? 40.0f : static_cast<float>(y * double(0.4f) / (h - 1) * 100));
        for (int x = 0; x < w; ++x) {
            const Float4 centre = work[size_t(y) * w + x];
            Float4 total{0.0f, 0.0f, 0.0f, 0.0f};
            float weightSum = 0.0f;
            for (int i = -radius; i <= radius; ++i) {
                // Clamping repeats the edge row or column for window positions outside the image.
                const int cy = std::clamp(y + i, 0, h - 1);
                for (int j = -radius; j <= radius; ++j) {
                    const int cx = std::clamp(x + j, 0, w - 1);
                    const Float4& p = work[size_t(cy) * w + cx];
                    // The table is indexed by offset + radius, so it needs 2·radius + 1 entries.
                    const float spatial = spatialTable[i + radius] * spatialTable[j + radius];
                    // Spatial weight times the range term between the neighbour and the centre
                    // pixel.
                    const float factor = spatial * euclideanLenCpu(p, centre, sigmaR);
                    weightSum += factor;
                    total.x += p.x * factor;
                    total.y += p.y * factor;
                    total.z += p.z * factor;
                    total.w += p.w * factor;
                }
            }
            const float inverse = 1.0f / weightSum;
            // Divides by the sum of the weights to get the weighted mean, then packs it back into
            // one word.
            destination[size_t(y) * w + x] = rgbaFloatToIntCpu(
                {total.x * inverse, total.y * inverse, total.z * inverse, total.w * inverse});
        }
    }
}

} // namespace quenza::test
