// PNG through libpng: any bit depth and colour type to 8-bit B, G, R (16-bit
// samples keep their high byte, alpha is stripped, grey is spread to three
// channels), the orientation of an eXIf chunk applied. Writing: one IDAT stream at
// zlib's fastest level with the Sub filter and the RLE strategy, the settings the
// files this program wrote have always had.
#include "engine/common/codecs/codec.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>

namespace quenza::codecs {

namespace {

// libpng reports errors by calling this, which must not return; warnings are
// dropped (a photo with a slightly wrong colour profile is common and harmless).
[[noreturn]] void onError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

struct Reader {
    const Bytes* bytes;
    size_t at = 0;
};

void readBytes(png_structp png, png_bytep out, png_size_t length)
{
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    if (length > reader->bytes->size() - reader->at)
        png_error(png, "the file ends early");
    std::memcpy(out, reader->bytes->data() + reader->at, length);
    reader->at += length;
}

void writeBytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* bytes = static_cast<Bytes*>(png_get_io_ptr(png));
    bool stored = true;
    try {
        bytes->insert(bytes->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        stored = false; // no exception may cross libpng's C frames
    }
    if (!stored)
        png_error(png, "out of memory");
}

void flushNothing(png_structp) {}

// The two halves of a read, each in a function of its own that holds nothing
// with a destructor, so that libpng's jump out of an error skips nothing.
bool readHeader(png_structp png, png_infop info, Reader& reader, png_uint_32& width,
                png_uint_32& height)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_read_fn(png, &reader, readBytes);
    // Colour profiles are not applied, and libpng's checks of them only warn:
    // skip them unread.
    static const png_byte kProfile[] = "iCCP";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kProfile, 1);
    png_read_info(png, info);
    int bitDepth = 0;
    int colourType = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, nullptr, nullptr, nullptr);
    if (bitDepth == 16)
        png_set_strip_16(png);
    png_set_strip_alpha(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if ((colourType & PNG_COLOR_MASK_COLOR) == 0 && bitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (colourType & PNG_COLOR_MASK_COLOR)
        png_set_bgr(png);
    else
        png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

bool readPixels(png_structp png, png_infop info, png_infop endInfo, png_bytepp rows,
                int& orientation)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_image(png, rows);
    png_read_end(png, endInfo);
    png_uint_32 exifLength = 0;
    png_bytep exif = nullptr;
    if (png_get_valid(png, info, PNG_INFO_eXIf))
        png_get_eXIf_1(png, info, &exifLength, &exif);
    else if (png_get_valid(png, endInfo, PNG_INFO_eXIf))
        png_get_eXIf_1(png, endInfo, &exifLength, &exif);
    if (exif != nullptr && exifLength > 0)
        orientation = exifOrientation(exif, exifLength);
    return true;
}

bool writePng(png_structp png, png_infop info, const cv::Mat& image, png_bytepp rows, Bytes& bytes)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_write_fn(png, &bytes, writeBytes, flushNothing);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_compression_strategy(png, Z_RLE);
    png_set_IHDR(png, info, png_uint_32(image.cols), png_uint_32(image.rows), 8,
                 image.channels() == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}

} // namespace

Decoded decodePng(const Bytes& bytes)
{
    Decoded result;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (png == nullptr)
        return result;
    png_infop info = png_create_info_struct(png);
    png_infop endInfo = png_create_info_struct(png);
    Reader reader{&bytes};
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int orientation = 0;
    if (info != nullptr && endInfo != nullptr && readHeader(png, info, reader, width, height)
        && sizeAccepted(int(std::min<png_uint_32>(width, 1u << 30)),
                        int(std::min<png_uint_32>(height, 1u << 30)))) {
        result.image.create(int(height), int(width), CV_8UC3);
        std::vector<png_bytep> rows(height);
        for (png_uint_32 y = 0; y < height; ++y)
            rows[y] = result.image.ptr(int(y));
        if (readPixels(png, info, endInfo, rows.data(), orientation))
            applyOrientation(result.image, orientation);
        else
            result.image.release();
    }
    png_destroy_read_struct(&png, &info, &endInfo);
    return result;
}

std::string encodePng(const cv::Mat& image, Bytes& bytes)
{
    bytes.clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    std::vector<png_bytep> rows(size_t(image.rows));
    for (int y = 0; y < image.rows; ++y)
        rows[size_t(y)] = const_cast<png_bytep>(image.ptr(y));
    const bool written = info != nullptr && writePng(png, info, image, rows.data(), bytes);
    png_destroy_write_struct(&png, &info);
    if (!written) {
        bytes.clear();
        return "the PNG encoder could not encode the image";
    }
    return {};
}

} // namespace quenza::codecs
