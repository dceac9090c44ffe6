// The image decoders and encoders, behind one small face: the rest of the engine
// hands them bytes that were read once and probed, or an image to encode in
// memory, and never names a codec library itself.
//
// The common formats (PNG, JPEG, TIFF, WebP, BMP, PBM/PGM/PPM) are decoded and
// encoded through their own libraries or by hand, one codec per file in codecs/;
// the others (OpenEXR, Radiance HDR, JPEG 2000, PAM, PFM, Sun raster) through
// OpenCV's image codecs, in a plugin loaded the first time such a file comes, so
// that a program that never meets one never loads them.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace quenza {

// Decodes a whole file's `bytes`, already probed as `format` (the probe's name:
// "PNG", "JPEG", …) and accepted by size, into 8-bit B, G, R: grey files give
// three equal channels, an alpha channel is dropped, 16-bit samples keep their
// high byte, the orientation the file records is applied. Empty when the data is
// damaged (a scan or strip that ends before the image does included) or the
// decoder fails; then `problem`, when given, says why if there is more to say
// than that the data is damaged (the plugin missing, for one), else is cleared.
// Prints nothing. Any thread.
cv::Mat decodeImage(const std::vector<unsigned char>& bytes, const std::string& format,
                    std::string* problem = nullptr);

// Whether an encoder here writes the format an extension names (".png", ".JPG";
// the dot included, case does not matter).
bool canEncode(const std::string& extension);

// Encodes `image` (8-bit B, G, R) in the format `extension` names into `bytes`.
// Returns an empty string on success, else why not.
std::string encodeImage(const std::string& extension, const cv::Mat& image,
                        std::vector<unsigned char>& bytes);

} // namespace quenza
