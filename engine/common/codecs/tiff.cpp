// TIFF through libtiff, from memory. Reading goes through libtiff's RGBA
// interface a band of strips or tiles at a time, which takes every layout, depth
// and colour model it knows (tiles, planes, palettes, YCbCr, CMYK, 16-bit samples
// to their high byte); the first directory only, its orientation tag applied.
// Where libtiff reports an error while reading the pixels (a strip that decodes
// short, a JPEG-coded strip whose data ends early) the file is refused: the RGBA
// interface would otherwise go on and leave the missing rows black.
// Writing: LZW with horizontal differencing, strips of about 8 KiB, as the files
// this program wrote have always been.
#include "engine/common/codecs/codec.h"

#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace quenza::codecs {

namespace {

// A file in memory, for libtiff's client interface: read from `data`, or written
// into `out` (with seeks back over what is already written).
struct MemoryFile {
    const unsigned char* data = nullptr;
    size_t size = 0;
    Bytes* out = nullptr;
    size_t at = 0;
    // Whether libtiff reported an error while the pixels were read or written
    // (watching); what it says before, while it looks at the directory, only
    // decides whether the file opens.
    bool watching = false;
    bool failed = false;
};

tmsize_t readProc(thandle_t handle, void* buffer, tmsize_t length)
{
    auto* file = static_cast<MemoryFile*>(handle);
    const size_t size = file->out != nullptr ? file->out->size() : file->size;
    const unsigned char* data = file->out != nullptr ? file->out->data() : file->data;
    if (length < 0 || file->at >= size)
        return 0;
    const size_t count = std::min(size_t(length), size - file->at);
    std::memcpy(buffer, data + file->at, count);
    file->at += count;
    return tmsize_t(count);
}

tmsize_t writeProc(thandle_t handle, void* buffer, tmsize_t length)
{
    auto* file = static_cast<MemoryFile*>(handle);
    if (file->out == nullptr || length < 0)
        return 0;
    try {
        if (file->out->size() < file->at + size_t(length))
            file->out->resize(file->at + size_t(length));
    } catch (const std::bad_alloc&) {
        return 0; // libtiff reports the short write
    }
    std::memcpy(file->out->data() + file->at, buffer, size_t(length));
    file->at += size_t(length);
    return length;
}

toff_t seekProc(thandle_t handle, toff_t offset, int whence)
{
    auto* file = static_cast<MemoryFile*>(handle);
    const size_t size = file->out != nullptr ? file->out->size() : file->size;
    uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = file->at;
    else if (whence == SEEK_END)
        base = size;
    const uint64_t target = base + offset;
    if (target < base || target > (uint64_t(1) << 40))
        return toff_t(-1);
    file->at = size_t(target);
    return target;
}

int closeProc(thandle_t)
{
    return 0;
}

toff_t sizeProc(thandle_t handle)
{
    auto* file = static_cast<MemoryFile*>(handle);
    return file->out != nullptr ? file->out->size() : file->size;
}

// A file being read is "mapped": libtiff then takes its blocks straight from
// memory, as it does from a mapped file on disk. Through readProc alone it
// refuses tiles of some files it reads from disk (a byte count check that only
// that path makes).
int mapProc(thandle_t handle, void** base, toff_t* size)
{
    auto* file = static_cast<MemoryFile*>(handle);
    if (file->out != nullptr)
        return 0;
    *base = const_cast<unsigned char*>(file->data);
    *size = file->size;
    return 1;
}

void unmapProc(thandle_t, void*, toff_t) {}

// Errors while the pixels are read fail the decode; warnings pass, except
// libjpeg's word that a JPEG-coded strip's data ended early.
int onError(TIFF*, void* handle, const char*, const char*, va_list)
{
    auto* file = static_cast<MemoryFile*>(handle);
    if (file->watching)
        file->failed = true;
    return 1; // handled: nothing printed
}

int onWarning(TIFF*, void* handle, const char*, const char* format, va_list arguments)
{
    auto* file = static_cast<MemoryFile*>(handle);
    if (!file->watching)
        return 1;
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    for (char* c = text; *c != '\0'; ++c)
        *c = char(std::tolower(static_cast<unsigned char>(*c)));
    if (std::strstr(text, "premature end") != nullptr)
        file->failed = true;
    return 1;
}

// A backstop for messages libtiff sends to its process-wide handlers rather
// than to the file's own: printed nowhere.
void silenceGlobalHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

TIFF* openTiff(MemoryFile& file, const char* mode)
{
    silenceGlobalHandlers();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, &file);
    TIFF* tiff = TIFFClientOpenExt("memory", mode, &file, readProc, writeProc, seekProc, closeProc,
                                   sizeProc, mapProc, unmapProc, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

class TiffHandle {
public:
    explicit TiffHandle(TIFF* tiff) : m_tiff(tiff) {}
    ~TiffHandle()
    {
        if (m_tiff != nullptr)
            TIFFClose(m_tiff);
    }
    TiffHandle(const TiffHandle&) = delete;
    TiffHandle& operator=(const TiffHandle&) = delete;
    TIFF* get() const { return m_tiff; }

private:
    TIFF* m_tiff;
};

// Which files the reader takes, as before the change of library: 1-, 8- and
// 16-bit integer samples, at most four of them, blocks under a gigabyte.
bool readable(TIFF* tiff, uint32_t blockWidth, uint32_t blockHeight)
{
    uint16_t photometric = 0;
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric))
        return false;
    const bool grey = photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK;
    uint16_t bits = 8;
    uint16_t samples = grey ? 1 : 3;
    uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    if (!TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits))
        bits = 1;
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tiff, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    if (bits != 1 && bits != 8 && bits != 16)
        return false;
    if (sampleFormat != SAMPLEFORMAT_UINT && sampleFormat != SAMPLEFORMAT_INT)
        return false;
    if (samples > 4)
        return false;
    constexpr uint32_t kMaxSide = 1u << 24;
    if (blockWidth == 0 || blockWidth > kMaxSide || blockHeight == 0 || blockHeight > kMaxSide)
        return false;
    constexpr uint64_t kMaxBlock = uint64_t(1) << 30;
    const uint64_t blockBytes = uint64_t(blockWidth) * blockHeight * samples * std::max(1, bits / 8);
    if (blockBytes >= kMaxBlock || uint64_t(blockWidth) * blockHeight * 4 >= kMaxBlock)
        return false;
    char problem[1024];
    return TIFFRGBAImageOK(tiff, problem) != 0;
}

// B, G, R from the RGBA words libtiff fills (R in the lowest byte).
void abgrToBgr(const uint32_t* words, unsigned char* bgr, int width)
{
    for (int x = 0; x < width; ++x, bgr += 3) {
        const uint32_t word = words[x];
        bgr[0] = (unsigned char)TIFFGetB(word);
        bgr[1] = (unsigned char)TIFFGetG(word);
        bgr[2] = (unsigned char)TIFFGetR(word);
    }
}

} // namespace

Decoded decodeTiff(const Bytes& bytes)
{
    Decoded result;
    MemoryFile file;
    file.data = bytes.data();
    file.size = bytes.size();
    const TiffHandle handle(openTiff(file, "r"));
    TIFF* tiff = handle.get();
    if (tiff == nullptr)
        return result;
    uint32_t width = 0;
    uint32_t height = 0;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height)
        || !sizeAccepted(int(std::min<uint32_t>(width, 1u << 30)), int(std::min<uint32_t>(height, 1u << 30))))
        return result;

    const bool tiled = TIFFIsTiled(tiff) != 0;
    uint32_t blockWidth = width;
    uint32_t blockHeight = 0;
    if (tiled) {
        if (!TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &blockWidth)
            || !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &blockHeight))
            return result;
    } else {
        TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &blockHeight);
    }
    if (blockWidth == 0)
        blockWidth = width;
    if (blockHeight == 0 || (!tiled && blockHeight == UINT32_MAX))
        blockHeight = height;
    if (!readable(tiff, blockWidth, blockHeight))
        return result;

    // The pixels as stored, a band of blocks at a time (libtiff turns nothing when
    // asked for the file's own orientation), then turned as the orientation tag
    // says, as an EXIF orientation: all eight turn as this program always turned them.
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation);
    TIFFRGBAImage rgba {};
    char problem[1024];
    if (!TIFFRGBAImageBegin(&rgba, tiff, 1, problem))
        return result;
    rgba.req_orientation = orientation;
    cv::Mat image(int(height), int(width), CV_8UC3);
    std::vector<uint32_t> band(size_t(width) * blockHeight);
    file.watching = true;
    bool read = true;
    for (uint32_t y = 0; read && y < height; y += blockHeight) {
        const uint32_t rows = std::min(blockHeight, height - y);
        rgba.row_offset = int(y);
        rgba.col_offset = 0;
        read = TIFFRGBAImageGet(&rgba, band.data(), width, rows) != 0 && !file.failed;
        for (uint32_t i = 0; read && i < rows; ++i)
            abgrToBgr(band.data() + size_t(i) * width, image.ptr(int(y + i)), int(width));
    }
    TIFFRGBAImageEnd(&rgba);
    if (!read)
        return result;
    applyOrientation(image, orientation);
    result.image = image;
    return result;
}

std::string encodeTiff(const cv::Mat& image, Bytes& bytes)
{
    bytes.clear();
    MemoryFile file;
    file.out = &bytes;
    const char* const failure = "the TIFF encoder could not encode the image";
    {
        const TiffHandle handle(openTiff(file, "w"));
        TIFF* tiff = handle.get();
        if (tiff == nullptr)
            return failure;
        file.watching = true;
        const int channels = image.channels();
        const size_t rowBytes = size_t(image.cols) * size_t(channels);
        const int rowsPerStrip = std::max(1, std::min(image.rows, int(8192 / rowBytes)));
        if (!TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.cols)
            || !TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.rows)
            || !TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8)
            || !TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW)
            || !TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, channels > 1 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK)
            || !TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels)
            || !TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG)
            || !TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip)
            || !TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT)
            || !TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL))
            return failure;
        // The row is copied: libtiff's differencing works in place.
        std::vector<unsigned char> row(TIFFScanlineSize(tiff) + 32);
        for (int y = 0; y < image.rows; ++y) {
            const unsigned char* source = image.ptr(y);
            if (channels == 3) {
                for (int x = 0; x < image.cols; ++x) {
                    row[size_t(3 * x)] = source[3 * x + 2];
                    row[size_t(3 * x + 1)] = source[3 * x + 1];
                    row[size_t(3 * x + 2)] = source[3 * x];
                }
            } else {
                std::memcpy(row.data(), source, rowBytes);
            }
            if (TIFFWriteScanline(tiff, row.data(), uint32_t(y), 0) != 1)
                return failure;
        }
        if (!TIFFWriteDirectory(tiff) || file.failed)
            return failure;
    }
    return {};
}

} // namespace quenza::codecs
