// The CPU pipeline's steps before the solver: recognising a grey photo, the
// working image padded to multiples of 256, and the pre-filter on it.
#pragma once

#include "quenza/run_control.h"

#include <opencv2/core.hpp>

namespace quenza {

// True for a one-channel image and for a three-channel one whose channels are
// equal in every pixel, bit for bit (CV_8U or CV_32F).
bool isGreyImage(const cv::Mat& image);

// The working image: `image`, or only its first channel when `oneChannel`,
// padded at the right and bottom to multiples of 256 (mirrored about the edge
// pixel). It shares the image's pixels when there is nothing to pad or drop.
cv::Mat workingImage(const cv::Mat& image, bool oneChannel);

// The bilateral pre-filter (radius 5, σs in pixels, σr on the 0…1 scale) over an
// 8-bit working image of one or three channels, taken over: its pixels are
// packed into B, G, R, 0 words (a grey value into all three) and `working` is
// released, the words are filtered in place and unpacked again into a fresh
// image of the same type. With one channel, the result is the first of the three
// equal channels the filter gives a grey three-channel image. Progress and stop
// as bilateralFilterCpu.
cv::Mat preFiltered(cv::Mat&& working, float sigmaS, float sigmaR, ProgressCell* progress,
                    const StopFlag* stop);

// A one-channel image as three equal channels.
cv::Mat threeEqualChannels(const cv::Mat& grey);

} // namespace quenza
