// What an image file claims to be, read from its bytes before any decoder sees
// them. A header can promise a picture far larger than the file (a few kilobytes
// that decode into tens of gigabytes), and several decoders quietly fill in what a
// cut-short file lacks, or abort the process on it. Probing first lets the caller
// refuse both by the numbers, with no decoder involved.
#pragma once

#include <cstddef>
#include <string>

namespace quenza {

struct ImageHeader {
    std::string format; // "PNG", "JPEG", "BMP", "TIFF", "WebP", "PBM", "PGM", "PPM",
                        // "PAM", "PFM", "Radiance HDR", "Sun raster", "JPEG 2000",
                        // "OpenEXR" or "DICOM"; empty when not recognised
    // As stored. A reader that follows an orientation tag (JPEG, PNG) may hand
    // back the image a quarter turn round, with the two swapped.
    int width = 0;
    int height = 0;
};

struct ImageProbe {
    bool ok = false;
    // Filled in as far as the file could be read, also when ok is false: a file
    // refused for a damaged body may still have told its format and size.
    ImageHeader header;
    // Why ok is false, as a short lower-case clause such as "the file ends before
    // its image data does"; empty when ok.
    std::string problem;
};

// Recognises the format by its signature, reads the width and height from the
// header and walks the file's structure far enough to tell that all the image
// data the header promises is inside the `size` bytes at `data` (the whole file).
// Pixels are never decoded, and the work and memory never grow with the claimed
// width and height, only (at most linearly) with `size`. ok means the file is
// complete and consistent as far as the walk goes, not that a decoder will accept
// every byte: callers still refuse by header.width × header.height before decoding.
ImageProbe probeImage(const unsigned char* data, size_t size);

} // namespace quenza
