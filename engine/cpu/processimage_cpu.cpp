// The CPU processing pipeline.
#include "engine/cpu/processimage_cpu.h"

#include "engine/common/image_formats.h"
#include "engine/common/parameter_rules.h"
#include "engine/cpu/bilateralfilter_cpu.h"
#include "engine/cpu/quenzaSmoothing_gold.h"
#include "engine/cpu/worker_pool.h"
#include "engine/cpu/working_image.h"

namespace quenza {

cv::Mat processImageCpu(cv::Mat image, const SmoothingParameters& parameters,
                        ProgressCell* progress, const StopFlag* stop)
{
    const int type = image.type();
    CV_Assert(type == CV_8UC3 || type == CV_32FC3 || type == CV_8UC1 || type == CV_32FC1);
    const auto [lambda, kappa, useBilateral, sigmaS, sigmaR] = parameters;

    // The whole run counts once in the core budget, pre-filter and solver alike.
    const CpuRunSlot slot;
    // A grey photo's three channels are equal, and stay equal through every step,
    // so one of them is smoothed (a third of the work and of the memory) and
    // given back three times; the solver decides its threshold as it would on the
    // three, so the result is the same, bit for bit.
    const bool grey = isGreyImage(image);
    // The working image: 1 or 3 bytes or 4 or 12 per padded pixel (the caller's
    // own pixels when there is nothing to pad), handed over to the solver, which
    // lets go of it once read.
    cv::Mat working = workingImage(image, grey);
    const cv::Size size = image.size();
    // Where the caller handed its only reference over, a padded or reduced copy
    // lets the photo's own pixels go now (3 bytes per photo pixel for a file).
    image.release();
    if (useBilateral) {
        if (working.depth() != CV_8U)
            working = toEightBit(working);
        working = preFiltered(std::move(working), sigmaS, sigmaR, progress, stop);
    }

    cv::Mat solved;
    quenzaSmoothingGold(solved, SolverInput{std::move(working), grey}, lambda, kappa, progress,
                        useBilateral, stop);
    const cv::Mat result = solved(cv::Range(0, size.height), cv::Range(0, size.width));
    return grey ? threeEqualChannels(result) : result;
}

} // namespace quenza
