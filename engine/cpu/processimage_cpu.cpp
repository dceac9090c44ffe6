// The CPU processing pipeline.
#include "engine/cpu/processimage_cpu.h"

#include "engine/cpu/bilateralfilter_cpu.h"
#include "engine/cpu/quenzaSmoothing_gold.h"
#include "engine/cpu/worker_pool.h"
#include "engine/image_formats.h"

#include <cmath>

namespace quenza {

void checkBilateralSigma(float sigma, const char* name)
{
    if (!std::isfinite(sigma) || sigma < 0.0f) {
        cv::error(cv::Error::StsOutOfRange,
                  std::string("the bilateral filter's ") + name
                      + " must be a finite number of at least 0, got " + std::to_string(sigma),
                  "processImageCpu", __FILE__, __LINE__);
    }
}

cv::Mat processImageCpu(const std::string& fileName, float lambda, float kappa,
                        bool useBilateral, float sigmaS, float sigmaR, ProgressCell* progress,
                        const StopFlag* stop)
{
    // Bad parameters fail before the file is read or any time is spent filtering.
    betaSchedule(lambda, kappa);
    if (useBilateral) {
        checkBilateralSigma(sigmaS, "sigma_s");
        checkBilateralSigma(sigmaR, "sigma_r");
    }

    // The whole run counts once in the core budget, pre-filter and solver alike.
    const CpuRunSlot slot;
    const cv::Mat image = readColourImage(fileName);
    cv::Mat working = padToWorkingSize(image);

    if (useBilateral) {
        const cv::Mat packedIn = packBgr0(working);
        cv::Mat packedOut = cv::Mat::zeros(working.size(), CV_8UC4);
        const std::vector<float> table = generateGaussianCpu(sigmaS, kBilateralRadius);
        bilateralFilterCpu(packedIn.ptr<uint32_t>(), packedOut.ptr<uint32_t>(), sigmaR,
                           working.cols, working.rows, kBilateralRadius, table.data(), progress,
                           stop);
        unpackBgr0(packedOut, working);
    }

    working.convertTo(working, CV_32FC3, kByteToUnit, 0.0);
    cv::Mat solved;
    quenzaSmoothingGold(solved, working, lambda, kappa, progress, useBilateral, stop);
    return solved(cv::Range(0, image.rows), cv::Range(0, image.cols));
}

} // namespace quenza
