// Writing image files whole or not at all. Encoders do not all check their own
// writes (some report success after a short write to a full disk), so the image
// is encoded in memory and the bytes are written and checked here.
#include "quenza/image_file.h"

#include "engine/common/image_codecs.h"
#include "engine/common/image_writing.h"


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quenza {

namespace {

namespace fs = std::filesystem;

std::string errnoText()
{
    return std::strerror(errno);
}

// The process's umask, read without changing it where the system tells it
// (changing it, even for an instant, would race with other threads creating
// files), and read once.
mode_t processUmask()
{
    static mode_t mask = [] {
        if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, status))
                found = std::sscanf(line, "Umask: %o", &value) == 1;
            std::fclose(status);
            if (found)
                return mode_t(value);
        }
        const mode_t old = ::umask(022);
        ::umask(old);
        return old;
    }();
    return mask;
}

// The file a write to `path` lands in: symbolic links followed, as cp and image
// editors do, so that a link to a photo still points at the new photo.
std::string resolveLinks(const std::string& path)
{
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        std::vector<char> target(size_t(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size() - 1);
        if (length < 0)
            return current;
        const fs::path next(std::string(target.data(), size_t(length)));
        current = next.is_absolute() ? next.string()
                                     : (fs::path(current).parent_path() / next).string();
    }
    return current; // a loop: the open below reports it
}

bool writeAll(int fd, const std::vector<uchar>& bytes, std::string& failure)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0) {
            failure = errnoText();
            return false;
        }
        if (wrote == 0) {
            errno = ENOSPC; // what a write that takes nothing means, for the caller's errno
            failure = "the disk accepted no more data";
            return false;
        }
        done += size_t(wrote);
    }
    return true;
}

void syncFolder(const fs::path& folder)
{
    // The rename is durable only once the folder is; a failure here leaves a
    // whole file in place, so it is not reported.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Gives the new file the owner and group of the one it replaces, where this
// process may (as root, or a group it belongs to). Returns a note when the
// owner could not be kept: the file changes hands, which its owner should hear.
// Called before fchmod, since a change of owner clears the set-id bits.
std::string keepOwner(int fd, const struct stat& existing)
{
    if (existing.st_uid == ::geteuid() && existing.st_gid == ::getegid())
        return {};
    if (::fchown(fd, existing.st_uid, existing.st_gid) == 0)
        return {};
    if (existing.st_gid != ::getegid())
        (void)::fchown(fd, uid_t(-1), existing.st_gid); // keeps the group where we are in it
    if (existing.st_uid == ::geteuid())
        return {};
    return "it belonged to user " + std::to_string(existing.st_uid)
           + " and now belongs to this one, who may not give it back";
}

ImageWrite failed(std::string problem, int errorNumber)
{
    ImageWrite outcome;
    outcome.problem = std::move(problem);
    outcome.errorNumber = errorNumber;
    return outcome;
}

// Renames the finished temporary file to `target`. Without `replace`, the
// rename happens only where no file exists at that instant, so two writers
// racing for one name never replace each other: renameat2's no-replace flag,
// or on file systems without it a hard link, which fails on an existing name
// just the same. False with errno set (EEXIST: the name was taken).
bool putInPlace(const std::string& temporary, const std::string& target, bool replace)
{
    if (replace)
        return std::rename(temporary.c_str(), target.c_str()) == 0;
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    if (::link(temporary.c_str(), target.c_str()) != 0)
        return false;
    ::unlink(temporary.c_str());
    return true;
}

// Why no encoder can be chosen for `path`, or an empty string.
std::string formatProblem(const std::string& path)
{
    const std::string extension = fs::path(path).extension().string();
    if (extension.empty())
        return "the file name has no extension to choose the image format by";
    if (!canEncode(extension))
        return "unknown image format extension '" + extension + "'";
    return {};
}

// Whether the format an extension names (".png", any case) can hold the 8-bit
// colour result: having an encoder is not enough, since some take only grey or
// only floating-point pixels. Found by encoding a small colour picture, once per
// extension.
bool holdsColour(const std::string& extension)
{
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    std::string key = extension;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    const std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = known.find(key); it != known.end())
        return it->second;
    // Large enough for every encoder's smallest picture (JPEG 2000 wants 32
    // pixels a side).
    const cv::Mat sample(64, 64, CV_8UC3, cv::Scalar(40, 120, 200));
    std::vector<uchar> bytes;
    const bool holds = !key.empty() && canEncode(key) && encodeImage(key, sample, bytes).empty()
                       && !bytes.empty();
    known.emplace(key, holds);
    return holds;
}

// Why the format cannot hold the result, or an empty string; said before a
// run, not after it.
std::string colourProblem(const std::string& extension)
{
    if (holdsColour(extension))
        return {};
    return "the '" + extension + "' format cannot hold an 8-bit colour image";
}

} // namespace

std::string resultFileName(const std::string& inputName, const std::string& format,
                           const std::string& suffix)
{
    const fs::path input(inputName);
    std::string extension = format;
    if (extension.empty()) {
        const std::string own = input.extension().string();
        extension = !own.empty() && holdsColour(own) ? own.substr(1) : "png";
    }
    return (input.parent_path() / (input.stem().string() + suffix + "." + extension)).string();
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0
           && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string imageWriteProblem(const std::string& path, int* errorNumber)
{
    int ignored = 0;
    int& number = errorNumber ? *errorNumber : ignored;
    number = 0;
    if (std::string problem = formatProblem(path); !problem.empty())
        return problem;
    if (std::string problem = colourProblem(fs::path(path).extension().string()); !problem.empty())
        return problem;

    // The folder the temporary file and the rename will happen in.
    const std::string target = resolveLinks(path);
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        number = EISDIR;
        return "it is a directory";
    }
    std::string folder = fs::path(target).parent_path().string();
    if (folder.empty())
        folder = ".";
    if (::stat(folder.c_str(), &info) != 0) {
        number = errno;
        return "'" + folder + "': " + errnoText();
    }
    if (!S_ISDIR(info.st_mode)) {
        number = ENOTDIR;
        return "'" + folder + "' is not a folder";
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        number = errno;
        return "'" + folder + "': " + errnoText();
    }
    return {};
}

ImageWrite writeImage(const std::string& path, const cv::Mat& image, bool replace)
{
    if (std::string problem = formatProblem(path); !problem.empty())
        return failed(problem, 0);
    const std::string extension = fs::path(path).extension().string();

    const std::string target = resolveLinks(path);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        return failed("it is a directory", EISDIR);

    std::vector<uchar> bytes;
    if (std::string problem = encodeImage(extension, image, bytes); !problem.empty())
        return failed(problem, 0);

    // A short name: the final name may already be near the 255-byte limit.
    const fs::path folder = fs::path(target).parent_path();
    std::string temporary = (folder / ".qz-XXXXXX").string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return failed(errnoText(), errno);

    ImageWrite outcome;
    auto fail = [&outcome] {
        if (outcome.ok()) {
            outcome.errorNumber = errno;
            outcome.problem = errnoText();
        }
    };
    if (exists)
        outcome.note = keepOwner(fd, existing);
    const mode_t mode = exists ? (existing.st_mode & 07777) : (0666 & ~processUmask());
    if (::fchmod(fd, mode) != 0)
        fail();
    if (outcome.ok() && !writeAll(fd, bytes, outcome.problem))
        outcome.errorNumber = errno;
    if (outcome.ok() && ::fsync(fd) != 0)
        fail();
    if (::close(fd) != 0)
        fail();
    if (outcome.ok() && !putInPlace(temporary, target, replace))
        fail();
    if (!outcome.ok()) {
        ::unlink(temporary.c_str());
        if (outcome.errorNumber == EEXIST)
            outcome.problem = "it exists already";
        return outcome;
    }
    syncFolder(folder);
    return outcome;
}

std::vector<std::string> writableImageExtensions()
{
    static const std::vector<std::string> extensions = [] {
        // The extensions image files are written under.
        static const char* const kCandidates[] = {
            "png", "jpg", "jpeg", "jpe", "tif", "tiff", "webp", "bmp", "dib", "jp2", "ppm",
            "pnm", "pgm", "pbm", "pxm", "pam", "sr", "ras", "exr", "hdr", "pic", "pfm"};
        std::vector<std::string> found;
        for (const char* candidate : kCandidates) {
            if (holdsColour(std::string(".") + candidate))
                found.push_back(candidate);
        }
        return found;
    }();
    return extensions;
}

std::string writeImageAtomically(const std::string& path, const cv::Mat& image)
{
    return writeImage(path, image, true).problem;
}

} // namespace quenza
