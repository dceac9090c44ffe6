// Reading image files: only regular files, only complete images of a format this
// program reads, and no decoding before the header's size has been accepted.
#include "quenza/image_file.h"

#include "engine/common/image_codecs.h"
#include "engine/common/image_probe.h"
#include "engine/common/image_reading.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quenza {

namespace {

struct FileBytes {
    std::vector<unsigned char> bytes;
    std::string problem; // empty when read whole
    int errorNumber = 0; // errno of the failed call, if one failed
    bool tooLarge = false; // larger than maxBytes: not read
};

// No image format stores more than this per pixel (four 32-bit float samples);
// a file larger than its limit's pixels could fill, plus room for metadata and
// thumbnails, cannot hold an image within the limit, and is not read at all.
constexpr std::int64_t kMostBytesPerPixel = 16;
constexpr std::int64_t kRoomForMetadata = std::int64_t(64) << 20;

std::int64_t mostBytesFor(std::int64_t maxPixels)
{
    return maxPixels > 0 ? maxPixels * kMostBytesPerPixel + kRoomForMetadata : 0;
}

std::string sizeText(std::int64_t bytes)
{
    char text[32];
    if (bytes >= (std::int64_t(1) << 30))
        std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / double(1 << 30));
    else
        std::snprintf(text, sizeof text, "%.0f MB", double(bytes) / double(1 << 20));
    return text;
}

FileBytes readBytes(int fd, std::int64_t maxBytes, std::int64_t size)
{
    FileBytes result;
    if (maxBytes > 0 && size > maxBytes) {
        result.tooLarge = true;
        result.problem = sizeText(size);
        return result;
    }
    result.bytes.resize(size_t(size));
    size_t done = 0;
    while (result.problem.empty()) {
        if (done == result.bytes.size()) {
            if (maxBytes > 0 && std::int64_t(done) >= maxBytes) { // the file grew since fstat
                result.tooLarge = true;
                result.problem = sizeText(std::int64_t(done));
                break;
            }
            result.bytes.resize(done + 65536);
        }
        const ssize_t got = ::read(fd, result.bytes.data() + done, result.bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            result.errorNumber = errno;
            result.problem = std::strerror(errno);
        } else if (got == 0) {
            break;
        } else {
            done += size_t(got);
        }
    }
    result.bytes.resize(done);
    return result;
}

FileBytes readRegularFile(const std::string& path, std::int64_t maxBytes)
{
    FileBytes result;
    // Non-blocking, so that opening a FIFO with no writer returns at once; it is
    // refused below as soon as fstat shows what it is.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        result.errorNumber = errno;
        result.problem = std::strerror(errno);
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.errorNumber = errno;
        result.problem = std::strerror(errno);
    } else if (S_ISDIR(info.st_mode)) {
        result.errorNumber = EISDIR;
        result.problem = "it is a directory";
    } else if (!S_ISREG(info.st_mode)) {
        result.problem = "it is not a regular file";
    } else {
        try {
            result = readBytes(fd, maxBytes, std::int64_t(info.st_size));
        } catch (const std::bad_alloc&) {
            result = FileBytes();
            result.errorNumber = ENOMEM;
            result.problem = "not enough memory to read the file";
        }
    }
    ::close(fd);
    return result;
}

// A count of pixels as people read it: in megapixels from a tenth of one, below
// that in pixels ("1 pixel", "12288 pixels"), where 0.0 megapixels would say nothing.
std::string pixelCount(std::int64_t pixels)
{
    if (pixels < 100000)
        return std::to_string(pixels) + (pixels == 1 ? " pixel" : " pixels");
    char text[32];
    std::snprintf(text, sizeof text, "%.1f megapixels", double(pixels) / 1e6);
    return text;
}

ImageFileCheck checkBytes(const FileBytes& file, std::int64_t maxPixels)
{
    ImageFileCheck check;
    if (file.tooLarge) {
        check.status = ImageFileCheck::Status::TooLarge;
        check.problem = "the file is " + file.problem + ", more than any image of at most "
                        + pixelCount(maxPixels) + " takes";
        return check;
    }
    if (!file.problem.empty()) {
        check.problem = file.problem;
        check.errorNumber = file.errorNumber;
        return check;
    }
    const ImageProbe probe = probeImage(file.bytes.data(), file.bytes.size());
    check.format = probe.header.format;
    check.width = probe.header.width;
    check.height = probe.header.height;
    // A header that claims too many pixels is refused as too large even when the
    // rest of the file is missing: the size is what the user needs to hear about.
    if (maxPixels > 0 && check.width > 0 && check.height > 0
        && std::int64_t(check.width) * std::int64_t(check.height) > maxPixels) {
        check.status = ImageFileCheck::Status::TooLarge;
        check.problem = tooLargeText(check.width, check.height, maxPixels);
        return check;
    }
    if (!probe.ok) {
        check.problem = probe.problem;
        return check;
    }
    check.status = ImageFileCheck::Status::Ok;
    return check;
}

} // namespace

std::string tooLargeText(int width, int height, std::int64_t maxPixels)
{
    const std::int64_t pixels = std::int64_t(width) * height;
    std::string text = "the image is " + std::to_string(width) + " × " + std::to_string(height) + " pixels";
    if (pixels >= 100000)
        text += " (" + pixelCount(pixels) + ")";
    return text + ", more than the " + pixelCount(maxPixels) + " allowed";
}

bool hasImageExtension(const std::string& fileName)
{
    static const char* const kExtensions[] = {"bmp", "dib", "jpeg", "jpg", "jpe", "jp2", "png",
                                              "webp", "pbm", "pgm", "ppm", "pxm", "pnm", "pam",
                                              "pfm", "sr", "ras", "tiff", "tif", "exr", "hdr", "pic"};
    const size_t dot = fileName.find_last_of("./");
    if (dot == std::string::npos || fileName[dot] != '.')
        return false;
    std::string extension = fileName.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return std::any_of(std::begin(kExtensions), std::end(kExtensions),
                       [&](const char* known) { return extension == known; });
}

std::vector<std::string> folderImageFiles(const std::string& folder, std::string* problem)
{
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code statError;
        if (name.empty() || name[0] == '.' || it->is_directory(statError))
            continue;
        // Anything else with an image's name counts, even a dangling link or a
        // file that cannot be opened: reading it reports what is wrong with it.
        if (hasImageExtension(name))
            names.push_back(name);
    }
    if (error) {
        names.clear();
        if (problem)
            *problem = error.message();
        return names;
    }
    if (problem)
        problem->clear();
    std::sort(names.begin(), names.end());
    return names;
}

ProbedImageFile readAndProbe(const std::string& path, std::int64_t maxPixels)
{
    FileBytes file = readRegularFile(path, mostBytesFor(maxPixels));
    ProbedImageFile probed;
    static_cast<ImageFileCheck&>(probed) = checkBytes(file, maxPixels);
    if (probed.ok())
        probed.bytes = std::move(file.bytes);
    return probed;
}

ImageFileRead decodeProbed(ProbedImageFile&& file)
{
    ImageFileRead read;
    static_cast<ImageFileCheck&>(read) = file;
    if (!read.ok())
        return read;
    std::string problem;
    try {
        read.image = decodeImage(file.bytes, read.format, &problem);
    } catch (const std::bad_alloc&) {
        read.status = ImageFileCheck::Status::Unreadable;
        read.errorNumber = ENOMEM;
        read.problem = "not enough memory to decode the image";
        return read;
    }
    std::vector<unsigned char>().swap(file.bytes); // the encoded bytes are done with
    // The orientation a photo records may turn it a quarter, so either way round
    // matches the header; anything else means the header lied.
    const bool sizeAsHeader =
        (read.image.cols == read.width && read.image.rows == read.height)
        || (read.image.cols == read.height && read.image.rows == read.width);
    if (read.image.empty() || !sizeAsHeader) {
        read.image.release();
        read.status = ImageFileCheck::Status::Unreadable;
        read.problem = problem.empty() ? "the image data is damaged" : problem;
    }
    return read;
}

ImageFileRead readImageFile(const std::string& path, std::int64_t maxPixels)
{
    return decodeProbed(readAndProbe(path, maxPixels));
}

} // namespace quenza
