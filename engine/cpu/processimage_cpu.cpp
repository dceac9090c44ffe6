// The CPU processing pipeline.
#include "engine/cpu/processimage_cpu.h"

#include "engine/common/image_formats.h"
#include "engine/common/parameter_rules.h"
#include "engine/cpu/bilateralfilter_cpu.h"
#include "engine/cpu/quenzaSmoothing_gold.h"
#include "engine/cpu/worker_pool.h"

namespace quenza {

cv::Mat processImageCpu(const cv::Mat& image, const SmoothingParameters& parameters,
                        ProgressCell* progress, const StopFlag* stop)
{
    CV_Assert(image.type() == CV_8UC3 || image.type() == CV_32FC3);
    const auto [lambda, kappa, useBilateral, sigmaS, sigmaR] = parameters;

    // The whole run counts once in the core budget, pre-filter and solver alike.
    const CpuRunSlot slot;
    cv::Mat working = padToWorkingSize(image);

    if (useBilateral) {
        if (working.depth() != CV_8U)
            working = toEightBit(working);
        const cv::Mat packedIn = packBgr0(working);
        cv::Mat packedOut = cv::Mat::zeros(working.size(), CV_8UC4);
        const std::vector<float> table = generateGaussianCpu(sigmaS, kBilateralRadius);
        bilateralFilterCpu(packedIn.ptr<uint32_t>(), packedOut.ptr<uint32_t>(), sigmaR,
                           working.cols, working.rows, kBilateralRadius, table.data(), progress,
                           stop);
        unpackBgr0(packedOut, working);
    }

    if (working.depth() == CV_8U)
        working.convertTo(working, CV_32FC3, kByteToUnit, 0.0);
    cv::Mat solved;
    quenzaSmoothingGold(solved, working, lambda, kappa, progress, useBilateral, stop);
    return solved(cv::Range(0, image.rows), cv::Range(0, image.cols));
}

} // namespace quenza
