/*
 * Puts an encoded image at a path through a hidden temporary file in the same folder, which is
 * renamed over the target. It returns an empty string on success, or the reason it failed. First
 * the extension is checked. Then mkstemps creates the temporary file and gives it the mode a plain
 * new file would get, and OpenCV writes into it. On any failure the temporary file is removed.
 */
#include "cli/atomic_write.h"

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace quenza::cli {

namespace {

mode_t defaultFileMode()
{
    // The umask can only be read by setting it, so it is set to 0 and put straight back; a mask of
    // 022 gives 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

std::string writeImageAtomically(const std::string& path, const cv::Mat& image)
{
    const std::filesystem::path target(path);
    const std::string extension = target.extension().string();
    if (extension.empty())
        return "the file name has no extension to choose the image format by";
    if (!cv::haveImageWriter(path))
        return "unknown image format extension '" + extension + "'";

    // Same directory, so the final rename cannot cross file systems; same extension,
    // since it selects the encoder.
    std::filesystem::path temporary = target.parent_path()
                                      / ("." + target.stem().string() + ".partial-XXXXXX"
                                         + extension);
    std::string name = temporary.string();
    // The suffix length tells mkstemps to leave the extension alone and replace only the XXXXXX
    // before it.
    const int fd = ::mkstemps(name.data(), int(extension.size()));
    if (fd < 0)
        return std::strerror(errno);
    ::fchmod(fd, defaultFileMode());
    ::close(fd);

    std::string failure;
    try {
        if (!cv::imwrite(name, image))
            failure = "the image encoder could not write the file";
    } catch (const cv::Exception& e) {
        failure = "the image encoder failed: " + e.err;
    }
    if (failure.empty() && std::rename(name.c_str(), path.c_str()) != 0)
        failure = std::strerror(errno);
    if (!failure.empty())
        std::remove(name.c_str());
    return failure;
}

} // namespace quenza::cli
