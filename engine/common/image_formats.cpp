// Image form conversions shared by the CPU and GPU pipelines and their callers.
#include "engine/common/image_formats.h"

namespace quenza {

int paddedExtent(int extent)
{
    return (extent + kPaddingQuantum - 1) / kPaddingQuantum * kPaddingQuantum;
}

std::string unreadableText(const std::string& fileName, const std::string& problem)
{
    return "cannot read the image file \"" + fileName + "\": " + problem;
}

cv::Mat padToWorkingSize(const cv::Mat& image)
{
    cv::Mat padded;
    // Isolated: for a view into a larger image OpenCV would otherwise fill the
    // margin with the pixels beyond the view, and a view would not be smoothed
    // like its copy.
    cv::copyMakeBorder(image, padded, 0, paddedExtent(image.rows) - image.rows, 0,
                       paddedExtent(image.cols) - image.cols,
                       cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED, cv::Scalar::all(0));
    return padded;
}

cv::Mat packBgr0(const cv::Mat& bgr)
{
    CV_Assert(bgr.type() == CV_8UC3);
    cv::Mat alpha = cv::Mat::zeros(bgr.size(), CV_8UC1);
    cv::Mat packed = cv::Mat::zeros(bgr.size(), CV_8UC4);
    const cv::Mat sources[] = {bgr, alpha};
    const int pairs[] = {0, 0, 1, 1, 2, 2, 3, 3};
    cv::mixChannels(sources, 2, &packed, 1, pairs, 4);
    return packed;
}

void unpackBgr0(const cv::Mat& packed, cv::Mat& bgr)
{
    CV_Assert(packed.type() == CV_8UC4);
    bgr.create(packed.size(), CV_8UC3);
    cv::Mat alpha(packed.size(), CV_8UC1);
    cv::Mat destinations[] = {bgr, alpha};
    const int pairs[] = {0, 0, 1, 1, 2, 2, 3, 3};
    cv::mixChannels(&packed, 1, destinations, 2, pairs, 4);
}

cv::Mat toEightBit(const cv::Mat& result)
{
    cv::Mat eightBit;
    result.convertTo(eightBit, CV_MAKETYPE(CV_8U, result.channels()), 255.0, 0.0);
    return eightBit;
}

} // namespace quenza
