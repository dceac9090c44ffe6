// Conversions between the image forms the engine works with: the 8-bit B, G, R
// image as read, the working image padded to multiples of 256, packed B, G, R, 0
// words, single-precision 0…1 images and the 8-bit result.
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace quenza {

// 1/255 rounded to single precision. With it every byte survives a round trip
// through float and back unchanged, and it is the scale both pipelines use.
constexpr float kByteToUnit = 0.003921568859368563f;

// The FFTs run on sides padded up to the next multiple of this.
constexpr int kPaddingQuantum = 256;

// Smallest multiple of 256 that is ≥ extent (an extent of 0 stays 0).
int paddedExtent(int extent);

// "cannot read the image file "NAME": PROBLEM".
std::string unreadableText(const std::string& fileName, const std::string& problem);

// Pads at the right and bottom to multiples of 256 by mirroring about the edge
// pixel (BORDER_REFLECT_101; a one-pixel side repeats that pixel).
cv::Mat padToWorkingSize(const cv::Mat& image);

// CV_8UC3 B, G, R → CV_8UC4 B, G, R, 0: one little-endian word 0x00RRGGBB a pixel.
cv::Mat packBgr0(const cv::Mat& bgr);

// CV_8UC4 → the B, G, R bytes of every pixel written into bgr (same size, CV_8UC3);
// the fourth byte is dropped.
void unpackBgr0(const cv::Mat& packed, cv::Mat& bgr);

// A floating-point result (nominally 0…1) → CV_8UC3: ×255, rounded to nearest,
// saturated to 0…255. This is the form results are shown and saved in.
cv::Mat toEightBit(const cv::Mat& result);

} // namespace quenza
