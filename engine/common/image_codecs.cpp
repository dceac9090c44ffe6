// Decoding and encoding through OpenCV's image codecs.
#include "engine/common/image_codecs.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quenza {

namespace {

// The PNG file without its embedded colour profiles. The decoder does not apply
// them, but libpng checks them and prints a warning for the many photos that
// carry a slightly wrong sRGB profile, noise on top of this program's messages.
std::vector<unsigned char> withoutColourProfiles(const std::vector<unsigned char>& png)
{
    constexpr size_t kSignature = 8;
    std::vector<unsigned char> kept(png.begin(), png.begin() + std::min(png.size(), kSignature));
    size_t at = kSignature;
    while (at + 12 <= png.size()) {
        const size_t length = (size_t(png[at]) << 24) | (size_t(png[at + 1]) << 16)
                              | (size_t(png[at + 2]) << 8) | size_t(png[at + 3]);
        const size_t end = length > png.size() - at - 12 ? png.size() : at + 12 + length;
        if (std::memcmp(&png[at + 4], "iCCP", 4) != 0)
            kept.insert(kept.end(), png.begin() + long(at), png.begin() + long(end));
        at = end;
    }
    kept.insert(kept.end(), png.begin() + long(std::min(at, png.size())), png.end());
    return kept;
}

// OpenCV's TIFF reader fails on some layouts (tiles) from memory but reads them
// from a file: the same bytes, written to a private temporary file.
cv::Mat decodeTiffThroughFile(const std::vector<unsigned char>& bytes)
{
    const char* folder = std::getenv("TMPDIR");
    std::string name = std::string(folder && *folder ? folder : "/tmp") + "/quenza-tiff-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return {};
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += size_t(wrote);
    }
    const bool whole = ::close(fd) == 0 && done == bytes.size();
    cv::Mat image = whole ? cv::imread(name, cv::IMREAD_COLOR) : cv::Mat();
    ::unlink(name.c_str());
    return image;
}

} // namespace

cv::Mat decodeImage(const std::vector<unsigned char>& bytes, const std::string& format)
{
    try {
        if (format == "PNG")
            return cv::imdecode(withoutColourProfiles(bytes), cv::IMREAD_COLOR);
        cv::Mat image = cv::imdecode(bytes, cv::IMREAD_COLOR);
        if (image.empty() && format == "TIFF")
            image = decodeTiffThroughFile(bytes);
        return image;
    } catch (const cv::Exception&) {
        return {}; // a decoder that throws is reported like one that fails
    }
}

bool canEncode(const std::string& extension)
{
    return !extension.empty() && cv::haveImageWriter("x" + extension);
}

std::string encodeImage(const std::string& extension, const cv::Mat& image,
                        std::vector<unsigned char>& bytes)
{
    try {
        if (!cv::imencode(extension, image, bytes))
            return "the image encoder could not encode the image";
    } catch (const cv::Exception& e) {
        return "the image encoder failed: " + e.err;
    }
    return {};
}

} // namespace quenza
