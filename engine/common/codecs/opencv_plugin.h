// The face of the codec plugin: OpenCV's image codecs for the formats the engine
// does not decode itself (OpenEXR, Radiance HDR, JPEG 2000, PAM, PFM, Sun raster,
// run-length BMP) and encoders for the extensions it does not write itself.
//
// The plugin is a shared library of ours that links libopencv_imgcodecs, which on
// Debian pulls in some 120 libraries: loading them costs a seventh of a second,
// so programs link only the engine and open the plugin the first time such a file
// comes. One C entry point gives a table of functions; images and byte vectors
// cross it as the OpenCV and C++ objects both sides were built with.
#pragma once

#include <cstddef>

extern "C" {

struct QuenzaOpenCvCodecs {
    // kQuenzaOpenCvCodecsVersion; a plugin of another version is not used.
    int version;
    // Decodes the `size` bytes at `data` (a whole file) into the cv::Mat at `image`
    // as 8-bit B, G, R. Returns 1 on success; else 0, with why in `problem` when
    // there is more to say than that the data is damaged (empty otherwise).
    int (*decode)(const unsigned char* data, size_t size, void* image, char* problem,
                  size_t problemSize);
    // Whether an encoder writes the format of `extension` (".exr"; dot included).
    int (*canEncode)(const char* extension);
    // Encodes the cv::Mat at `image` into the std::vector<unsigned char> at `bytes`.
    // Returns 1 on success; else 0, with why in `problem`.
    int (*encode)(const char* extension, const void* image, void* bytes, char* problem,
                  size_t problemSize);
};

// The entry point's name, for dlsym.
#define QUENZA_OPENCV_CODECS_ENTRY "quenzaOpenCvCodecs"

const QuenzaOpenCvCodecs* quenzaOpenCvCodecs(void);

} // extern "C"

constexpr int kQuenzaOpenCvCodecsVersion = 1;
