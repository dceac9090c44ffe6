// The image decoders and encoders, behind one small face: the rest of the engine
// hands them bytes that were read once and probed, or an image to encode in
// memory, and never names a codec library itself.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace quenza {

// Decodes a whole file's `bytes`, already probed as `format` (the probe's name:
// "PNG", "JPEG", …) and accepted by size, into 8-bit B, G, R: grey files give
// three equal channels, an alpha channel is dropped, the orientation the file
// records is applied. Empty when the decoder fails or throws.
cv::Mat decodeImage(const std::vector<unsigned char>& bytes, const std::string& format);

// Whether an encoder here writes the format an extension names (".png", ".JPG";
// the dot included, case does not matter).
bool canEncode(const std::string& extension);

// Encodes `image` (8-bit B, G, R) in the format `extension` names into `bytes`.
// Returns an empty string on success, else why not.
std::string encodeImage(const std::string& extension, const cv::Mat& image,
                        std::vector<unsigned char>& bytes);

} // namespace quenza
