// The tables that choose a codec: by the probe's format name for reading, by
// the extension for writing; what no codec here takes goes to OpenCV's.
#include "engine/common/image_codecs.h"

#include "engine/common/codecs/codec.h"
#include "engine/common/codecs/opencv_codecs.h"

#include <algorithm>
#include <new>
#include <cctype>
#include <cstdint>

namespace quenza {

namespace codecs {

Decoded declined()
{
    Decoded result;
    result.declined = true;
    return result;
}

bool sizeAccepted(int width, int height)
{
    constexpr int kMaxSide = 1 << 20;
    constexpr int64_t kMaxPixels = int64_t(1) << 30;
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide
           && int64_t(width) * height <= kMaxPixels;
}

} // namespace codecs

namespace {

using namespace codecs;

struct Reader {
    const char* format; // as the probe names it
    Decoded (*decode)(const Bytes&);
};

const Reader kReaders[] = {
    {"PNG", decodePng},   {"JPEG", decodeJpeg},   {"TIFF", decodeTiff},
    {"WebP", decodeWebp}, {"BMP", decodeBmp},     {"PBM", decodeNetpbm},
    {"PGM", decodeNetpbm}, {"PPM", decodeNetpbm},
};

// Formats only OpenCV's codecs read.
const char* const kOpenCvFormats[] = {"PAM", "PFM", "Radiance HDR", "Sun raster", "JPEG 2000",
                                      "OpenEXR"};

struct Writer {
    const char* extension;
    std::string (*encode)(const cv::Mat&, Bytes&);
    bool grey;   // takes one-channel images
    bool colour; // takes three-channel ones
};

// Images a writer here does not take (a colour image as .pgm, for one) go to
// OpenCV's encoder for the same extension, which refuses them in its own words.
const Writer kWriters[] = {
    {".png", encodePng, true, true},   {".jpg", encodeJpeg, true, true},
    {".jpeg", encodeJpeg, true, true}, {".jpe", encodeJpeg, true, true},
    {".tif", encodeTiff, true, true},  {".tiff", encodeTiff, true, true},
    {".webp", encodeWebp, true, true}, {".bmp", encodeBmp, true, true},
    {".dib", encodeBmp, true, true},   {".ppm", encodeNetpbm, false, true},
    {".pnm", encodeNetpbm, true, true}, {".pgm", encodeNetpbm, true, false},
};

// Extensions only OpenCV's codecs write; asking about others needs no plugin.
const char* const kOpenCvExtensions[] = {".pbm", ".pam", ".pfm", ".hdr", ".pic", ".sr",
                                         ".ras", ".exr", ".jp2"};

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

const Writer* writerFor(const std::string& extension)
{
    for (const Writer& writer : kWriters)
        if (extension == writer.extension)
            return &writer;
    return nullptr;
}

bool openCvWrites(const std::string& extension)
{
    return std::any_of(std::begin(kOpenCvExtensions), std::end(kOpenCvExtensions),
                       [&](const char* known) { return extension == known; });
}

} // namespace

cv::Mat decodeImage(const std::vector<unsigned char>& bytes, const std::string& format,
                    std::string* problem)
{
    Decoded decoded;
    try {
        const auto reader = std::find_if(std::begin(kReaders), std::end(kReaders),
                                         [&](const Reader& r) { return format == r.format; });
        const bool ours = reader != std::end(kReaders);
        if (ours)
            decoded = reader->decode(bytes);
        const bool openCvFormat =
            std::any_of(std::begin(kOpenCvFormats), std::end(kOpenCvFormats),
                        [&](const char* known) { return format == known; });
        if (openCvFormat || (ours && decoded.declined))
            decoded = decodeWithOpenCv(bytes, format);
        else if (!ours)
            decoded.problem = "not an image in a format this program reads";
    } catch (const std::bad_alloc&) {
        throw; // the caller says so: not a fault of the file's
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem)
            throw std::bad_alloc();
        decoded = Decoded{}; // a codec that threw: reported as damaged
    } catch (const std::exception&) {
        decoded = Decoded{}; // a codec that threw: reported as damaged
    }
    if (problem != nullptr)
        *problem = decoded.image.empty() ? decoded.problem : std::string();
    return decoded.image;
}

bool canEncode(const std::string& extension)
{
    const std::string lower = lowerCase(extension);
    if (writerFor(lower) != nullptr)
        return true;
    return openCvWrites(lower) && openCvCanEncode(lower);
}

std::string encodeImage(const std::string& extension, const cv::Mat& image,
                        std::vector<unsigned char>& bytes)
{
    const std::string lower = lowerCase(extension);
    bytes.clear();
    try {
        const Writer* writer = writerFor(lower);
        const bool taken = writer != nullptr && image.depth() == CV_8U && !image.empty()
                           && ((image.channels() == 1 && writer->grey)
                               || (image.channels() == 3 && writer->colour));
        if (taken)
            return writer->encode(image, bytes);
        if (writer == nullptr && !openCvWrites(lower))
            return "unknown image format extension '" + extension + "'";
        return encodeWithOpenCv(lower, image, bytes);
    } catch (const std::exception& e) {
        bytes.clear();
        return std::string("the image encoder failed: ") + e.what();
    }
}

} // namespace quenza
