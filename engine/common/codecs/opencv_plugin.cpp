// The codec plugin (see opencv_plugin.h): OpenCV's imread and imencode behind a
// C entry point, quiet and without temporary files for reading.
//
// Several of OpenCV's decoders read only from a named file; its imdecode writes
// the bytes to a temporary file for them, which fails on a full or unwritable
// temporary folder and may leave the file behind. Here the bytes go into an
// anonymous memory file instead and imread reads it through /proc/self/fd: no
// folder is involved, nothing can be left anywhere, and the decoders are the
// same, so the pixels are too.
//
// OpenCV prints a decoder's failure on std::cerr (and its log on std::cerr and
// std::cout) itself. Both streams get a pass-through buffer that drops what the
// thread inside a decode or encode writes, and nothing else.
#include "engine/common/codecs/opencv_plugin.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

thread_local bool t_muted = false;

// Passes everything on to the stream's own buffer, unbuffered, except what a
// muted thread writes.
class MutingBuffer : public std::streambuf {
public:
    explicit MutingBuffer(std::streambuf* target) : m_target(target) {}

protected:
    int overflow(int c) override
    {
        if (t_muted || c == traits_type::eof())
            return traits_type::not_eof(c);
        return m_target->sputc(traits_type::to_char_type(c));
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        return t_muted ? count : m_target->sputn(text, count);
    }

    int sync() override { return t_muted ? 0 : m_target->pubsync(); }

private:
    std::streambuf* m_target;
};

// Installed once, the first time the plugin is used, and never removed: the
// plugin stays loaded (RTLD_NODELETE) while the streams may use the buffers.
void muteStreamsWhenAsked()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::cerr.rdbuf(new MutingBuffer(std::cerr.rdbuf()));
        std::cout.rdbuf(new MutingBuffer(std::cout.rdbuf()));
    });
}

class Muted {
public:
    Muted()
    {
        muteStreamsWhenAsked();
        t_muted = true;
    }
    ~Muted() { t_muted = false; }
    Muted(const Muted&) = delete;
    Muted& operator=(const Muted&) = delete;
};

void say(char* problem, size_t problemSize, const std::string& text)
{
    if (problem == nullptr || problemSize == 0)
        return;
    const size_t length = std::min(text.size(), problemSize - 1);
    std::memcpy(problem, text.data(), length);
    problem[length] = '\0';
}

bool writeAll(int fd, const unsigned char* data, size_t size, int& error)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(fd, data + done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            error = wrote < 0 ? errno : ENOSPC;
            return false;
        }
        done += size_t(wrote);
    }
    return true;
}

// An anonymous file holding the bytes, or -1 with why in `problem`: a memory file
// where the kernel allows one, else an unnamed file in the temporary folder,
// which disappears with its last descriptor whatever happens.
int anonymousFile(const unsigned char* data, size_t size, std::string& problem)
{
    int error = 0;
    int fd = ::memfd_create("quenza-image", MFD_CLOEXEC);
    if (fd >= 0) {
        if (writeAll(fd, data, size, error))
            return fd;
        ::close(fd);
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        problem = "the decoder's temporary file could not be made in '" + folder
                  + "': " + std::strerror(errno);
        return -1;
    }
    if (!writeAll(fd, data, size, error)) {
        problem = "the decoder's temporary file in '" + folder + "' could not be written: "
                  + std::strerror(error);
        ::close(fd);
        return -1;
    }
    return fd;
}

int decode(const unsigned char* data, size_t size, void* image, char* problem, size_t problemSize)
{
    say(problem, problemSize, "");
    cv::Mat& out = *static_cast<cv::Mat*>(image);
    out.release();
    std::string why;
    const int fd = anonymousFile(data, size, why);
    if (fd < 0) {
        say(problem, problemSize, why);
        return 0;
    }
    try {
        const Muted muted;
        out = cv::imread("/proc/self/fd/" + std::to_string(fd), cv::IMREAD_COLOR);
    } catch (...) {
        out.release(); // a decoder that throws is reported like one that fails
    }
    ::close(fd);
    return out.empty() ? 0 : 1;
}

int canEncode(const char* extension)
{
    try {
        const Muted muted;
        return extension != nullptr && *extension != '\0'
               && cv::haveImageWriter(std::string("x") + extension);
    } catch (...) {
        return 0;
    }
}

int encode(const char* extension, const void* image, void* bytes, char* problem, size_t problemSize)
{
    say(problem, problemSize, "");
    auto& out = *static_cast<std::vector<unsigned char>*>(bytes);
    try {
        const Muted muted;
        if (!cv::imencode(extension, *static_cast<const cv::Mat*>(image), out)) {
            say(problem, problemSize, "the image encoder could not encode the image");
            return 0;
        }
    } catch (const cv::Exception& e) {
        say(problem, problemSize, "the image encoder failed: " + e.err);
        return 0;
    } catch (...) {
        say(problem, problemSize, "the image encoder failed");
        return 0;
    }
    return 1;
}

const QuenzaOpenCvCodecs kCodecs = {kQuenzaOpenCvCodecsVersion, decode, canEncode, encode};

} // namespace

extern "C" __attribute__((visibility("default"))) const QuenzaOpenCvCodecs* quenzaOpenCvCodecs(void)
{
    return &kCodecs;
}
