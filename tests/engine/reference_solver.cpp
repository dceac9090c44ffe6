/*
 * Computes the sparse-gradient smoothing one channel plane at a time with OpenCV's DFT, and serves
 * as the independent result the tests compare the engine against. For each beta from lambda,
 * multiplied by kappa while it stays below 100000, it takes circular forward differences of the
 * current estimate. It zeroes both differences wherever their energy, summed over all channels, is
 * below lambda/beta. It then solves each plane in the frequency domain from the input's spectrum
 * and the divergence of the kept differences. When lambda is 100000 or more the loop never runs
 * and the input planes come back merged.
 */
#include "tests/engine/reference_solver.h"

#include <cmath>
#include <vector>

namespace quenza::test {

cv::Mat referenceSmoothing(const cv::Mat& input, float lambda, float kappa)
{
    const int rows = input.rows, cols = input.cols, ch = input.channels();
    std::vector<cv::Mat> planes;
    cv::split(input, planes);

    // |F(forward difference)|² summed over both directions, in closed form.
    cv::Mat denominator(rows, cols, CV_32F);
    for (int l = 0; l < rows; ++l)
        for (int k = 0; k < cols; ++k) {
            // Closed form of |F(forward difference)|² along each axis: 4·sin²(πk/cols). For
            // example cols = 4 and k = 2 gives 4, while k = l = 0 gives 0, so the zero-frequency
            // term is divided by exactly 1.
            const double sx = std::sin(M_PI * k / cols), sy = std::sin(M_PI * l / rows);
            denominator.at<float>(l, k) = float(4 * sx * sx + 4 * sy * sy);
        }

    std::vector<cv::Mat> inputSpectra(ch);
    for (int c = 0; c < ch; ++c)
        cv::dft(planes[c], inputSpectra[c], cv::DFT_COMPLEX_OUTPUT);

    // The estimate starts as a copy of the input planes, so the loop never writes into the planes
    // it was split from.
    std::vector<cv::Mat> s = planes;
    for (auto& p : s)
        p = p.clone();
    std::vector<cv::Mat> h(ch), v(ch);

    for (float beta = lambda; beta < 100000.0f; beta *= kappa) {
        const float threshold = lambda / beta;
        for (int c = 0; c < ch; ++c) {
            // Circular forward differences: the right neighbour of the last column is
            // column 0, the lower neighbour of the last row is row 0.
            cv::Mat right, below;
            cv::hconcat(s[c].colRange(1, cols), s[c].colRange(0, 1), right);
            cv::vconcat(s[c].rowRange(1, rows), s[c].rowRange(0, 1), below);
            h[c] = right - s[c];
            v[c] = below - s[c];
        }
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                // Energy is summed over every channel before the test, so a pixel keeps or loses
                // its gradient in all channels together.
                float energy = 0.0f;
                for (int c = 0; c < ch; ++c) {
                    energy += h[c].at<float>(y, x) * h[c].at<float>(y, x);
                    energy += v[c].at<float>(y, x) * v[c].at<float>(y, x);
                }
                // Strict comparison: energy exactly equal to the threshold keeps the gradient, as
                // the solver's threshold tests expect.
                if (energy < threshold)
                    for (int c = 0; c < ch; ++c)
                        h[c].at<float>(y, x) = v[c].at<float>(y, x) = 0.0f;
            }
        for (int c = 0; c < ch; ++c) {
            cv::Mat hLeft, vAbove;
            // Shifting h right and v down gives the left and upper neighbours with wrap-around, so
            // (left − here) + (above − here) is the divergence matching the circular forward
            // differences.
            cv::hconcat(h[c].colRange(cols - 1, cols), h[c].colRange(0, cols - 1), hLeft);
            cv::vconcat(v[c].rowRange(rows - 1, rows), v[c].rowRange(0, rows - 1), vAbove);
            const cv::Mat divergence = (hLeft - h[c]) + (vAbove - v[c]);
            cv::Mat spectrum;
            cv::dft(divergence, spectrum, cv::DFT_COMPLEX_OUTPUT);
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x) {
                    const cv::Vec2f f = inputSpectra[c].at<cv::Vec2f>(y, x);
                    cv::Vec2f& g = spectrum.at<cv::Vec2f>(y, x);
                    const float d = 1.0f + beta * denominator.at<float>(y, x);
                    // S = (F(I) + β·F(div)) / (1 + β·denominator). At frequency 0 the denominator
                    // term is 0 and a circular divergence sums to 0, so the mean stays the
                    // input's.
                    g = cv::Vec2f((f[0] + beta * g[0]) / d, (f[1] + beta * g[1]) / d);
                }
            // DFT_SCALE divides by rows·cols so the inverse undoes the forward transform, and
            // DFT_REAL_OUTPUT keeps only the real part.
            cv::dft(spectrum, s[c], cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
        }
    }
    cv::Mat output;
    cv::merge(s, output);
    return output;
}

} // namespace quenza::test
