// The image probe's table: each format's signature, and the walk that reads its
// header and checks its structure (one file each in probe/).
#include "engine/common/image_probe.h"

#include "engine/common/probe/probe.h"

namespace quenza {
namespace {

using namespace probe;

// ---- Signatures ----------------------------------------------------------------

bool isPng(const Bytes& b)
{
    return b.matches(0, "\x89PNG\r\n\x1a\n", 8);
}

bool isJpeg(const Bytes& b)
{
    return b.matches(0, "\xff\xd8\xff", 3);
}

bool isBmp(const Bytes& b)
{
    return b.matches(0, "BM", 2);
}

bool isTiff(const Bytes& b)
{
    return b.matches(0, "II*\0", 4) || b.matches(0, "MM\0*", 4) || b.matches(0, "II+\0", 4)
           || b.matches(0, "MM\0+", 4);
}

bool isWebp(const Bytes& b)
{
    return b.matches(0, "RIFF", 4) && b.matches(8, "WEBP", 4);
}

bool isPnm(const Bytes& b)
{
    return b.has(0, 3) && b.u8(0) == 'P' && b.u8(1) >= '1' && b.u8(1) <= '6'
           && (isSpace(b.u8(2)) || b.u8(2) == '#');
}

bool isPam(const Bytes& b)
{
    return b.matches(0, "P7", 2) && b.has(2, 1) && isSpace(b.u8(2));
}

bool isPfm(const Bytes& b)
{
    return b.has(0, 3) && b.u8(0) == 'P' && (b.u8(1) == 'F' || b.u8(1) == 'f')
           && isSpace(b.u8(2));
}

bool isHdr(const Bytes& b)
{
    return b.matches(0, "#?RADIANCE", 10) || b.matches(0, "#?RGBE", 6);
}

bool isSunRaster(const Bytes& b)
{
    return b.matches(0, "\x59\xa6\x6a\x95", 4);
}

bool isJ2kCodestream(const Bytes& b)
{
    return b.matches(0, "\xff\x4f\xff\x51", 4);
}

bool isJp2(const Bytes& b)
{
    return b.matches(0, "\0\0\0\x0cjP  \r\n\x87\n", 12);
}

bool isExr(const Bytes& b)
{
    return b.matches(0, "\x76\x2f\x31\x01", 4);
}

bool isDicom(const Bytes& b)
{
    return b.matches(128, "DICM", 4);
}

// Medical images are refused by their signature: the decoder OpenCV would use
// aborts the whole process on some damaged files, hangs on others, and may start
// outside programs; not for files from anywhere.
Problem refuseDicom(const Bytes&, ImageHeader&)
{
    return "medical (DICOM) images are not read";
}

// ---- Dispatch ----------------------------------------------------------------

struct Format {
    const char* name;
    bool (*matches)(const Bytes&);
    Problem (*probe)(const Bytes&, ImageHeader&);
};

const Format kFormats[] = {
    {"PNG", isPng, probePng},
    {"JPEG", isJpeg, probeJpeg},
    {"BMP", isBmp, probeBmp},
    {"TIFF", isTiff, probeTiff},
    {"WebP", isWebp, probeWebp},
    {"PPM", isPnm, probePnm}, // the probe names the kind
    {"PAM", isPam, probePam},
    {"PFM", isPfm, probePfm},
    {"Radiance HDR", isHdr, probeHdr},
    {"Sun raster", isSunRaster, probeSunRaster},
    {"JPEG 2000", isJp2, probeJp2},
    {"JPEG 2000", isJ2kCodestream, probeJ2k},
    {"OpenEXR", isExr, probeExr},
    {"DICOM", isDicom, refuseDicom},
};

} // namespace

ImageProbe probeImage(const unsigned char* data, size_t size)
{
    static const unsigned char kNothing = 0; // keeps memchr and memcmp off null pointers
    ImageProbe result;
    const Bytes bytes(data == nullptr ? &kNothing : data, data == nullptr ? 0 : size);
    Problem problem = kNotAnImage;
    for (const Format& format : kFormats) {
        if (format.matches(bytes)) {
            result.header.format = format.name;
            problem = format.probe(bytes, result.header);
            break;
        }
    }
    result.ok = problem == nullptr;
    if (problem != nullptr)
        result.problem = problem;
    return result;
}

} // namespace quenza
