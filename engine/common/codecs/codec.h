// The codecs behind image_codecs.h, one file each: the common formats through
// their own libraries (libpng, libjpeg-turbo, libtiff, libwebp) or by hand (BMP,
// netpbm), everything else through OpenCV's image codecs, loaded only when such a
// file comes (opencv_plugin.h).
//
// Every decoder here gives the pixels OpenCV's imdecode(…, IMREAD_COLOR) gave
// for the same bytes, the files this program has always read decode as they
// always did, and every encoder writes the bytes imencode wrote with its default
// settings: outputs stay byte-identical across the change of library. None of
// them prints anything: the libraries' messages are caught by handlers here and
// turned into a refusal or dropped.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace quenza::codecs {

using Bytes = std::vector<unsigned char>;

// What a decoder made of a whole file's bytes.
struct Decoded {
    cv::Mat image;       // 8-bit B, G, R; empty when not decoded
    std::string problem; // why empty, when there is more to say than that the data is damaged
    // A variant of the format this decoder leaves to OpenCV's codecs (RLE-coded
    // BMP, for one): not a failure, the caller asks the plugin instead.
    bool declined = false;
};

Decoded declined();

// The largest image OpenCV's reader accepts, which ours keep: 2²⁰ pixels a side,
// 2³⁰ in all.
bool sizeAccepted(int width, int height);

Decoded decodePng(const Bytes& bytes);
Decoded decodeJpeg(const Bytes& bytes);
Decoded decodeTiff(const Bytes& bytes);
Decoded decodeWebp(const Bytes& bytes);
Decoded decodeBmp(const Bytes& bytes);
Decoded decodeNetpbm(const Bytes& bytes);

// Each writes `image` (8-bit, one channel or B, G, R; other images go to OpenCV's
// codecs) into `bytes` and returns an empty string, or why it could not.
std::string encodePng(const cv::Mat& image, Bytes& bytes);
std::string encodeJpeg(const cv::Mat& image, Bytes& bytes);
std::string encodeTiff(const cv::Mat& image, Bytes& bytes);
std::string encodeWebp(const cv::Mat& image, Bytes& bytes);
std::string encodeBmp(const cv::Mat& image, Bytes& bytes);
// Binary PPM for three channels, PGM for one.
std::string encodeNetpbm(const cv::Mat& image, Bytes& bytes);

// The orientation an EXIF block records (1…8, its tag's value; 0 when it records
// none or cannot be read), from the TIFF structure at `data` ("II" or "MM" first).
int exifOrientation(const unsigned char* data, size_t size);

// Turns and mirrors `image` as EXIF orientation `orientation` asks (1 and values
// outside 1…8 leave it as it is).
void applyOrientation(cv::Mat& image, int orientation);

} // namespace quenza::codecs
