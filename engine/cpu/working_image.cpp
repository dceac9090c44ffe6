// The CPU pipeline's steps before the solver.
#include "engine/cpu/working_image.h"

#include "engine/common/image_formats.h"
#include "engine/common/parameter_rules.h"
#include "engine/cpu/bilateralfilter_cpu.h"

#include <cstring>
#include <vector>

namespace quenza {

bool isGreyImage(const cv::Mat& image)
{
    // A one-channel image counts as grey at any depth, without looking at its pixels.
    if (image.channels() == 1)
        return true;
    // Four-channel images, and three-channel ones of any depth other than CV_8U or CV_32F, count
    // as colour however equal their channels are.
    if (image.channels() != 3 || (image.depth() != CV_8U && image.depth() != CV_32F))
        return false;
    // Bytes per sample: 1 for CV_8U and 4 for CV_32F, so each pixel spans 3·sampleBytes bytes.
    const size_t sampleBytes = image.elemSize1();
    for (int y = 0; y < image.rows; ++y) {
        // Rows are addressed one by one through ptr, so a Mat with padded row strides is read
        // correctly.
        const uchar* p = image.ptr<uchar>(y);
        for (int x = 0; x < image.cols; ++x, p += 3 * sampleBytes) {
            // Bits, not values: +0 and −0 are two samples here.
            if (std::memcmp(p, p + sampleBytes, sampleBytes) != 0
                || std::memcmp(p, p + 2 * sampleBytes, sampleBytes) != 0)
                return false;
        }
    }
    // Also reached with no rows or columns: an empty three-channel image counts as grey.
    return true;
}

cv::Mat workingImage(const cv::Mat& image, bool oneChannel)
{
    // A cv::Mat copy shares the pixels, so returning `source` unchanged hands back the caller's
    // data.
    cv::Mat source = image;
    // extractChannel copies channel 0 into a fresh one-channel Mat, so from here on `source` no
    // longer shares the image's pixels.
    if (oneChannel && image.channels() > 1)
        cv::extractChannel(image, source, 0);
    // For example, a 512 × 256 image is already at working size, while a 300-wide one goes to
    // padToWorkingSize.
    if (source.rows == paddedExtent(source.rows) && source.cols == paddedExtent(source.cols))
        return source;
    return padToWorkingSize(source);
}

cv::Mat preFiltered(cv::Mat&& working, float sigmaS, float sigmaR, ProgressCell* progress,
                    const StopFlag* stop)
{
    // Any other type, such as CV_32FC3, throws cv::Exception here.
    CV_Assert(working.type() == CV_8UC1 || working.type() == CV_8UC3);
    // Kept because `working` is released before the result is unpacked.
    const int type = working.type();
    // B, G, R, 0 per 32-bit word: 4 bytes per padded pixel, filtered in place.
    cv::Mat packed;
    if (type == CV_8UC3) {
        packed = packBgr0(working);
    } else {
        packed.create(working.size(), CV_8UC4);
        for (int y = 0; y < working.rows; ++y) {
            const uchar* in = working.ptr<uchar>(y);
            uint32_t* out = packed.ptr<uint32_t>(y);
            for (int x = 0; x < working.cols; ++x)
                out[x] = uint32_t(in[x]) * 0x010101u;
        }
    }
    // Drops this reference; if it was the last one, the 8-bit input is freed before filtering and
    // only the packed words stay alive.
    working.release();
    // Spatial weights for the fixed radius, computed from sigmaS.
    const std::vector<float> table = generateGaussianCpu(sigmaS, kBilateralRadius);
    // Source and destination are the same buffer: the filter runs in place.
    bilateralFilterCpu(packed.ptr<uint32_t>(), packed.ptr<uint32_t>(), sigmaR, packed.cols,
                       packed.rows, kBilateralRadius, table.data(), progress, stop);
    cv::Mat filtered;
    if (type == CV_8UC3) {
        // 3 bytes per padded pixel.
        unpackBgr0(packed, filtered);
    } else {
        // 1 byte per padded pixel.
        filtered.create(packed.size(), CV_8UC1);
        // The three bytes are equal after filtering, so the low byte alone gives the grey value.
        for (int y = 0; y < packed.rows; ++y) {
            const uint32_t* in = packed.ptr<uint32_t>(y);
            uchar* out = filtered.ptr<uchar>(y);
            for (int x = 0; x < packed.cols; ++x)
                out[x] = uchar(in[x] & 0xFFu);
        }
    }
    return filtered;
}

cv::Mat threeEqualChannels(const cv::Mat& grey)
{
    // 12 bytes per pixel of the photo, for a CV_32F image.
    cv::Mat three;
    // merge allocates a new three-channel Mat of grey's depth, so the result never shares grey's
    // pixels.
    const cv::Mat channels[] = {grey, grey, grey};
    cv::merge(channels, 3, three);
    return three;
}

} // namespace quenza
