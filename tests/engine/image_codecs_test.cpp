// The engine's own codecs against OpenCV's: every file decodes to the pixels
// OpenCV's reader gives (which is what this program read before it had codecs of
// its own), every encoder writes the bytes OpenCV's writes, and no codec prints.
#include "engine/common/image_codecs.h"

#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <jpeglib.h>
#include <png.h>
#include <string>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace quenza {
namespace {

using Bytes = std::vector<unsigned char>;

// Reads the whole file in binary. A missing file gives an empty vector.
Bytes fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void putFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What OpenCV's reader makes of the bytes as a file: the reference.
cv::Mat openCvRead(const Bytes& bytes)
{
    // The directory lives only for this call. imread has finished reading before the directory is
    // removed.
    const test::TempDir dir;
    putFile(dir.file("image"), bytes);
    return cv::imread(dir.file("image"), cv::IMREAD_COLOR);
}

Bytes encoded(const char* extension, const cv::Mat& image, const std::vector<int>& params = {})
{
    Bytes bytes;
    // EXPECT rather than ASSERT, so a failed encoding marks the test and still returns the (empty)
    // bytes to the caller.
    EXPECT_TRUE(cv::imencode(extension, image, bytes, params)) << extension;
    return bytes;
}

cv::Mat photo(int cols, int rows, int type = CV_8UC3)
{
    // Crops a fixed region of the sample photo, so cols and rows must keep the rectangle inside
    // the photo.
    cv::Mat crop = test::samplePhoto("astronaut.png")(cv::Rect(150, 170, cols, rows)).clone();
    if (type == CV_8UC1)
        cv::extractChannel(crop, crop, 2);
    else if (type == CV_16UC3)
        crop.convertTo(crop, CV_16UC3, 257.0, 3.0);
    return crop;
}

// ---- Files the encoders of the tests' own OpenCV do not write ---------------------

// An APP1 block with an EXIF directory holding only an orientation, put first.
Bytes jpegWithOrientation(int orientation, bool bigEndian, const Bytes& before = {})
{
    // OpenCV encodes a 23×14 photo. The new segment goes right after the two-byte start-of-image
    // marker.
    Bytes jpeg = encoded(".jpg", photo(23, 14));
    // Writes a 16-bit value in the byte order this file declares.
    const auto u16 = [&](Bytes& b, unsigned v) {
        b.push_back(uint8_t(bigEndian ? v >> 8 : v));
        b.push_back(uint8_t(bigEndian ? v : v >> 8));
    };
    // Writes a 32-bit value as two 16-bit halves, high half first for big-endian.
    const auto u32 = [&](Bytes& b, uint32_t v) {
        u16(b, bigEndian ? v >> 16 : v & 0xffff);
        u16(b, bigEndian ? v & 0xffff : v >> 16);
    };
    // After the Exif identifier and two zero bytes, a TIFF-style header begins with 'MM' for
    // big-endian or 'II' for little-endian.
    Bytes exif = {'E', 'x', 'i', 'f', 0, 0, uint8_t(bigEndian ? 'M' : 'I'), uint8_t(bigEndian ? 'M' : 'I')};
    // 42 is the TIFF header's magic number. The 8 that follows is the offset of the first
    // directory, counted from the byte-order mark, so the directory starts straight after this
    // 8-byte header.
    u16(exif, 42);
    u32(exif, 8);
    // One entry: tag 0x0112 (orientation), type 3 (16-bit), count 1. The value fills the first two
    // of its four value bytes, two padding bytes follow, and a next-directory offset of 0 ends the
    // chain.
    u16(exif, 1);
    u16(exif, 0x0112);
    u16(exif, 3);
    u32(exif, 1);
    u16(exif, unsigned(orientation));
    u16(exif, 0);
    u32(exif, 0);
    // JPEG segment lengths are always big-endian whatever the EXIF byte order. The length counts
    // its own two bytes and the payload, not the marker.
    Bytes segment = {0xff, 0xe1, uint8_t((exif.size() + 2) >> 8), uint8_t(exif.size() + 2)};
    segment.insert(segment.end(), exif.begin(), exif.end());
    // The optional `before` bytes go ahead of the EXIF segment, so the reader must skip them to
    // find the orientation.
    segment.insert(segment.begin(), before.begin(), before.end());
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

// An XMP block: an APP1 that is no EXIF.
Bytes xmpBlock()
{
    // An identifier, a NUL and a tiny payload: an APP1 whose contents do not start with Exif,
    // which the reader has to pass over.
    const std::string text = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x/>";
    Bytes b = {0xff, 0xe1, uint8_t((text.size() + 2) >> 8), uint8_t(text.size() + 2)};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// A CMYK JPEG, as print workflows write them.
Bytes jpegCmyk()
{
    // Random bytes serve as the C, M, Y and K samples of a 13×9 image.
    const cv::Mat image = test::randomImage(9, 13, CV_8UC4, 0, 255, 4);
    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg's memory destination allocates the output buffer itself. The buffer is released with
    // free once it has been copied.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = 13;
    info.image_height = 9;
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    // in_color_space must be set before jpeg_set_defaults, because the defaults depend on it.
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    for (int y = 0; y < 9; ++y) {
        // libjpeg takes rows through a non-const pointer although it only reads them.
        JSAMPROW row = const_cast<JSAMPROW>(image.ptr(y));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

void appendPng(png_structp png, png_bytep data, png_size_t length)
{
    // The io pointer is the Bytes vector passed to png_set_write_fn, so each chunk libpng emits is
    // appended to it.
    auto* bytes = static_cast<Bytes*>(png_get_io_ptr(png));
    bytes->insert(bytes->end(), data, data + length);
}

// A PNG of `colourType` and `bitDepth` with samples from `rows` (packed as libpng
// expects them), and a palette with transparency for palette images.
Bytes pngFile(int width, int height, int colourType, int bitDepth, bool interlaced,
              const std::function<void(png_structp, png_infop)>& extra = {})
{
    Bytes bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &bytes, appendPng, nullptr);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), bitDepth, colourType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Palette images get 16 entries, and each entry has its own alpha value from 0 up to 15·17 =
    // 255.
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[16];
        png_byte alpha[16];
        for (int i = 0; i < 16; ++i) {
            palette[i] = {png_byte(i * 16), png_byte(255 - i * 9), png_byte(i * i)};
            alpha[i] = png_byte(i * 17);
        }
        png_set_PLTE(png, info, palette, 16);
        png_set_tRNS(png, info, alpha, 16, nullptr);
    }
    // The hook runs before png_write_info, so the chunks it sets are written with the header.
    if (extra)
        extra(png, info);
    png_write_info(png, info);
    // The channel count follows from the colour type: 1 for palette and grey, 2 for grey with
    // alpha, 4 for RGBA.
    const int channels = png_get_channels(png, info);
    // Bits per row rounded up to whole bytes. For example, 13 pixels of 1-bit grey are 13 bits, so
    // 2 bytes; 19 RGBA pixels at 16 bits are 1216 bits, so 152 bytes.
    const size_t rowBytes = (size_t(width) * size_t(channels) * size_t(bitDepth) + 7) / 8;
    const cv::Mat noise = test::randomImage(height, int(rowBytes), CV_8UC1, 0, 255, 11);
    cv::Mat samples = noise.clone();
    if (colourType == PNG_COLOR_TYPE_PALETTE && bitDepth == 8)
        samples = noise / 16; // indices inside the palette
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        rows[size_t(y)] = samples.ptr(y);
    // For interlaced images png_write_image produces every Adam7 pass from the full rows.
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

// A TIFF written by libtiff: `tags` set the layout, the samples are noise.
Bytes tiffFile(int width, int height, int samples, int bits,
               const std::function<void(TIFF*)>& tags, bool tiled = false)
{
    const test::TempDir dir;
    const std::string path = dir.file("image.tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // These defaults come before `tags`, so a case can override the photometric interpretation or
    // anything else set here.
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    tags(tiff);
    // The planar configuration is read back because `tags` may have switched to separate planes.
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tiff, TIFFTAG_PLANARCONFIG, &planar);
    // With separate planes each sample gets its own set of scanlines, written once per plane.
    const int planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    if (tiled) {
        // In tiled mode every tile gets the same block of noise.
        const tmsize_t size = TIFFTileSize(tiff);
        const cv::Mat noise = test::randomImage(1, int(size), CV_8UC1, 0, 255, 5);
        const uint32_t tiles = TIFFNumberOfTiles(tiff);
        for (uint32_t t = 0; t < tiles; ++t)
            TIFFWriteEncodedTile(tiff, t, const_cast<uchar*>(noise.ptr()), size);
    } else {
        const tmsize_t size = TIFFScanlineSize(tiff);
        // One row of noise per scanline of every plane, so rows plane·height + y hold plane
        // `plane`.
        const cv::Mat noise = test::randomImage(height * planes, int(size), CV_8UC1, 0, 255, 6);
        for (int plane = 0; plane < planes; ++plane)
            for (int y = 0; y < height; ++y)
                TIFFWriteScanline(tiff, const_cast<uchar*>(noise.ptr(plane * height + y)), uint32_t(y),
                                  uint16_t(plane));
    }
    // Closing flushes the file before its bytes are read back; the directory is removed when this
    // function returns.
    TIFFClose(tiff);
    return fileBytes(path);
}

// Appends `size` bytes of `value`, least significant first, as BMP fields are stored.
void little(Bytes& b, uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        b.push_back(uint8_t(value >> (8 * i)));
}

// A BMP with the 40-byte header, `colours` palette entries, masks when given, and
// noise rows; a negative height stores them top-down.
Bytes bmpFile(int width, int height, int bits, uint32_t compression, int colours,
              const std::vector<uint32_t>& masks = {}, const Bytes& data = {})
{
    // A negative height tells BMP readers that rows run top-down. The row count is its absolute
    // value.
    const uint32_t rows = uint32_t(std::abs(height));
    // Rows are padded to 4 bytes: 11 pixels at 24 bits are 264 bits, so (264 + 31)/32·4 = 36
    // bytes. When raw data is given, the stride is its size divided by the row count.
    const uint32_t stride = data.empty() ? uint32_t((width * bits + 31) / 32 * 4) : uint32_t(data.size()) / rows;
    // 54 is the 14-byte file header plus the 40-byte info header. The masks and the palette follow
    // before the pixel data.
    const uint32_t offset = 54 + uint32_t(colours) * 4 + uint32_t(masks.size()) * 4;
    Bytes b = {'B', 'M'};
    // The file-size field counts the headers, masks, palette and pixel data.
    little(b, offset + stride * rows, 4);
    little(b, 0, 4);
    little(b, offset, 4);
    little(b, 40, 4);
    little(b, uint32_t(width), 4);
    little(b, uint32_t(height), 4);
    little(b, 1, 2);
    little(b, uint32_t(bits), 2);
    little(b, compression, 4);
    // The image-size field holds the pixel data's length in bytes.
    little(b, stride * rows, 4);
    little(b, 2835, 4);
    little(b, 2835, 4);
    // The number of palette colours used, followed by 0 for the count of important colours.
    little(b, uint32_t(colours), 4);
    little(b, 0, 4);
    for (const uint32_t mask : masks)
        little(b, mask, 4);
    for (int i = 0; i < colours; ++i)
        little(b, uint32_t(i * 0x0a0b0c + 0x102030), 4);
    if (!data.empty()) {
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
    // Noise fills the padding bytes too, which readers must ignore.
    const cv::Mat noise = test::randomImage(1, int(stride * rows), CV_8UC1, 0, 255, 8);
    b.insert(b.end(), noise.ptr(), noise.ptr() + stride * rows);
    return b;
}

// Run-length coded, 8 bits: runs, a literal group, an end of line, the end.
Bytes bmpRle8()
{
    const Bytes data = {3, 1, 0, 3, 2, 0, 1, 0, 0, 0, 2, 3, 4, 2, 0, 1};
    // A 6×2 image with compression 1 (8-bit run lengths) and a 5-colour palette. The stride is
    // derived from the data, 16/2 = 8 bytes.
    return bmpFile(6, 2, 8, 1, 5, {}, data);
}

// The 12-byte core header, three-byte palette entries.
Bytes bmpCore8()
{
    // A 14-byte file header plus a 12-byte core header gives 26 bytes, then 256 three-byte palette
    // entries (768 bytes), then 5 rows of 8 bytes, since 7 pixels pad to 8.
    Bytes b = {'B', 'M'};
    little(b, 26 + 768 + 8 * 5, 4);
    little(b, 0, 4);
    little(b, 26 + 768, 4);
    little(b, 12, 4);
    // In the core header, width, height, planes and bit count are 16-bit fields: 7, 5, 1 and 8.
    little(b, 7, 2);
    little(b, 5, 2);
    little(b, 1, 2);
    little(b, 8, 2);
    for (int i = 0; i < 256; ++i) {
        b.push_back(uint8_t(i));
        b.push_back(uint8_t(255 - i));
        b.push_back(uint8_t(i * 3));
    }
    for (int i = 0; i < 8 * 5; ++i)
        b.push_back(uint8_t(i * 37));
    return b;
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Samples come from i·7919 mod (max + 1). For example, i = 1 with max 100 gives 41. Two-byte
// samples are written high byte first.
Bytes netpbm(const std::string& header, int samples, int bytesEach, unsigned max)
{
    Bytes b = text(header);
    for (int i = 0; i < samples; ++i) {
        const unsigned v = (unsigned(i) * 7919u) % (max + 1);
        if (bytesEach == 2)
            b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
    }
    return b;
}

std::string netpbmText(const std::string& header, int samples, unsigned max)
{
    std::string s = header;
    for (int i = 0; i < samples; ++i)
        s += std::to_string((unsigned(i) * 7919u) % (max + 1)) + (i % 7 == 6 ? "\n" : " ");
    return s;
}

struct DecodeCase {
    const char* name;
    std::function<Bytes()> make;
    // The format is passed to decodeImage exactly as the probe names it.
    const char* format; // as the probe names it
};

std::ostream& operator<<(std::ostream& out, const DecodeCase& c) { return out << c.name; }

const DecodeCase kDecodeCases[] = {
    {"JpegOrientation1", [] { return jpegWithOrientation(1, false); }, "JPEG"},
    {"JpegOrientation2", [] { return jpegWithOrientation(2, true); }, "JPEG"},
    {"JpegOrientation3", [] { return jpegWithOrientation(3, false); }, "JPEG"},
    {"JpegOrientation4", [] { return jpegWithOrientation(4, true); }, "JPEG"},
    {"JpegOrientation5", [] { return jpegWithOrientation(5, false); }, "JPEG"},
    {"JpegOrientation6", [] { return jpegWithOrientation(6, true); }, "JPEG"},
    {"JpegOrientation7", [] { return jpegWithOrientation(7, false); }, "JPEG"},
    {"JpegOrientation8", [] { return jpegWithOrientation(8, true); }, "JPEG"},
    {"JpegOrientationAfterXmp", [] { return jpegWithOrientation(6, false, xmpBlock()); }, "JPEG"},
    {"JpegCmyk", jpegCmyk, "JPEG"},
    {"JpegProgressiveGrey",
     [] { return encoded(".jpg", photo(21, 17, CV_8UC1), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}); }, "JPEG"},
    {"PngPaletteWithTransparency",
     [] { return pngFile(11, 7, PNG_COLOR_TYPE_PALETTE, 8, false); }, "PNG"},
    {"PngPalette4Bit", [] { return pngFile(11, 7, PNG_COLOR_TYPE_PALETTE, 4, false); }, "PNG"},
    {"PngGrey1Bit", [] { return pngFile(13, 5, PNG_COLOR_TYPE_GRAY, 1, false); }, "PNG"},
    {"PngGrey2Bit", [] { return pngFile(13, 5, PNG_COLOR_TYPE_GRAY, 2, false); }, "PNG"},
    {"PngGreyAlpha16", [] { return pngFile(9, 6, PNG_COLOR_TYPE_GRAY_ALPHA, 16, false); }, "PNG"},
    {"PngRgba16Interlaced", [] { return pngFile(19, 11, PNG_COLOR_TYPE_RGB_ALPHA, 16, true); }, "PNG"},
    {"PngRgbWithTransparentColour",
     [] {
         // png_color_16 fields are index, red, green, blue and grey, so the colour with red 10,
         // green 20 and blue 30 is marked transparent.
         return pngFile(9, 6, PNG_COLOR_TYPE_RGB, 8, false, [](png_structp png, png_infop info) {
             png_color_16 colour {0, 10, 20, 30, 0};
             png_set_tRNS(png, info, nullptr, 0, &colour);
         });
     },
     "PNG"},
    {"PngExifOrientation",
     [] {
         return pngFile(9, 6, PNG_COLOR_TYPE_RGB, 8, false, [](png_structp png, png_infop info) {
             static png_byte exif[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3,
                                       0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
             png_set_eXIf_1(png, info, sizeof exif, exif);
         });
     },
     "PNG"},
    {"TiffPalette",
     [] {
         return tiffFile(10, 7, 1, 8, [](TIFF* t) {
             // Static, so the arrays outlive the lambda that passes them to libtiff. Multiplying
             // by 257 stretches a byte to the full 16-bit range: 255 becomes 65535.
             static uint16_t map[3][256];
             for (int i = 0; i < 256; ++i) {
                 map[0][i] = uint16_t(i * 257);
                 map[1][i] = uint16_t((255 - i) * 257);
                 map[2][i] = uint16_t((i * 5 % 256) * 257);
             }
             TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
             TIFFSetField(t, TIFFTAG_COLORMAP, map[0], map[1], map[2]);
         });
     },
     "TIFF"},
    {"TiffBilevelMinIsWhite",
     [] {
         return tiffFile(21, 6, 1, 1, [](TIFF* t) {
             TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
             TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
         });
     },
     "TIFF"},
    {"TiffBottomRight",
     [] { return tiffFile(9, 7, 3, 8, [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTRIGHT); }); },
     "TIFF"},
    {"TiffRightTop",
     [] { return tiffFile(9, 7, 3, 8, [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP); }); },
     "TIFF"},
    {"TiffLeftBottomStrips",
     [] {
         return tiffFile(9, 7, 3, 8, [](TIFF* t) {
             TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_LEFTBOT);
             TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3);
         });
     },
     "TIFF"},
    {"TiffLeftTop",
     [] { return tiffFile(9, 7, 3, 8, [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_LEFTTOP); }); },
     "TIFF"},
    // (Tiled files with a mirroring orientation are left out: OpenCV's tile reader
    // mirrored them tile by tile, a fault not kept.)
    {"TiffTopRight",
     [] { return tiffFile(9, 7, 3, 8, [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPRIGHT); }); },
     "TIFF"},
    {"TiffLeftBottomTiled",
     [] {
         // 37×21 in 16×16 tiles makes 3×2 tiles, and the right and bottom tiles are partial.
         return tiffFile(37, 21, 3, 8, [](TIFF* t) {
             TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_LEFTBOT);
             TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
             TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
         }, true);
     },
     "TIFF"},
    {"TiffBottomLeft",
     [] { return tiffFile(9, 7, 3, 8, [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT); }); },
     "TIFF"},
    {"TiffTiledPartialTiles",
     [] {
         return tiffFile(37, 21, 3, 8, [](TIFF* t) {
             TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
             TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
             TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
         }, true);
     },
     "TIFF"},
    {"TiffStripsOfFiveRows",
     [] { return tiffFile(12, 13, 3, 8, [](TIFF* t) { TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 5); }); },
     "TIFF"},
    {"TiffPlanes",
     [] {
         // Separate planes with 2 rows per strip: each of the 3 samples is stored as 3 strips of
         // its own.
         return tiffFile(8, 6, 3, 8, [](TIFF* t) {
             TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
             TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
         });
     },
     "TIFF"},
    {"Tiff16BitDeflate",
     [] { return tiffFile(10, 6, 3, 16, [](TIFF* t) { TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE); }); },
     "TIFF"},
    {"TiffGreyAlpha",
     [] {
         return tiffFile(10, 6, 2, 8, [](TIFF* t) {
             const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
             TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
         });
     },
     "TIFF"},
    {"TiffCmyk",
     [] { return tiffFile(10, 6, 4, 8, [](TIFF* t) { TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED); }); },
     "TIFF"},
    {"TiffJpegYCbCr",
     [] {
         return tiffFile(32, 16, 3, 8, [](TIFF* t) {
             TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
             TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
             // 16 rows per strip with a height of 16 puts the whole image in one JPEG-coded strip.
             TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
             TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
         });
     },
     "TIFF"},
    // Refused alike: the reader has always turned down 4-bit and float samples.
    {"TiffFourBitGrey", [] { return tiffFile(10, 6, 1, 4, [](TIFF*) {}); }, "TIFF"},
    {"TiffFloat",
     [] { return tiffFile(6, 4, 3, 32, [](TIFF* t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP); }); },
     "TIFF"},
    {"Bmp1Bit", [] { return bmpFile(21, 5, 1, 0, 2); }, "BMP"},
    {"Bmp4Bit", [] { return bmpFile(13, 5, 4, 0, 16); }, "BMP"},
    {"Bmp8BitFewColours", [] { return bmpFile(13, 5, 8, 0, 20); }, "BMP"},
    {"Bmp16BitDefault", [] { return bmpFile(11, 4, 16, 0, 0); }, "BMP"},
    {"Bmp16Bit565", [] { return bmpFile(11, 4, 16, 3, 0, {0xf800, 0x7e0, 0x1f}); }, "BMP"},
    {"Bmp16BitOtherMasks", [] { return bmpFile(11, 4, 16, 3, 0, {0xf00, 0xf0, 0xf}); }, "BMP"},
    {"Bmp32BitMasks", [] { return bmpFile(11, 4, 32, 3, 0, {0xff0000, 0xff00, 0xff}); }, "BMP"},
    {"Bmp24TopDown", [] { return bmpFile(11, -4, 24, 0, 0); }, "BMP"},
    {"BmpCoreHeader", bmpCore8, "BMP"},
    {"BmpRunLengths", bmpRle8, "BMP"}, // through OpenCV's codecs
    {"PgmBinaryMax100", [] { return netpbm("P5\n7 3\n100\n", 21, 1, 100); }, "PGM"},
    {"PpmBinary16Bit", [] { return netpbm("P6 5 3 1000\n", 45, 2, 1000); }, "PPM"},
    {"PgmTextMax100", [] { return text(netpbmText("P2\n# grey\n7 3\n100\n", 21, 100)); }, "PGM"},
    {"PpmTextMax1000", [] { return text(netpbmText("P3\n5 3\n1000\n", 45, 1000)); }, "PPM"},
    {"PpmTextAboveMax", [] { return text("P3\n2 1\n10\n1 20 3 4 5 6\n"); }, "PPM"},
    {"PbmBinary", [] { return netpbm("P4\n13 3\n", 6, 1, 255); }, "PBM"},
    {"PbmText", [] { return text("P1\n5 2\n10110 0 1 1 0 1\n"); }, "PBM"},
};

// The fixture has no state of its own; each parameter builds its file anew.
class DecodeAsOpenCv : public ::testing::TestWithParam<DecodeCase> {};

// Pixel for pixel, or both refuse.
TEST_P(DecodeAsOpenCv, GivesTheSamePixels)
{
    const DecodeCase& c = GetParam();
    const Bytes bytes = c.make();
    const cv::Mat expected = openCvRead(bytes);
    const cv::Mat image = decodeImage(bytes, c.format);
    // Either both readers refuse the bytes or both produce an image.
    ASSERT_EQ(image.empty(), expected.empty());
    if (expected.empty())
        return;
    // The decoder always yields 8-bit B, G, R, whatever the file held.
    ASSERT_EQ(image.type(), CV_8UC3);
    ASSERT_EQ(image.size(), expected.size());
    EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeAsOpenCv, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The orientations really turn the picture: a reader that ignored them would
// pass the table above only if OpenCV ignored them too.
TEST(DecodeAsOpenCv, OrientationsTurnThePicture)
{
    // The source crop is 23×14, so orientation 1 must keep that size. Orientation 6 swaps width
    // and height, and orientation 2 mirrors left to right.
    const cv::Mat upright = decodeImage(jpegWithOrientation(1, false), "JPEG");
    EXPECT_EQ(upright.size(), cv::Size(23, 14));
    EXPECT_EQ(decodeImage(jpegWithOrientation(6, false), "JPEG").size(), cv::Size(14, 23));
    cv::Mat flipped;
    cv::flip(upright, flipped, 1);
    EXPECT_EQ(cv::norm(decodeImage(jpegWithOrientation(2, false), "JPEG"), flipped, cv::NORM_INF), 0.0);
}

// ---- Encoders --------------------------------------------------------------------

struct EncodeCase {
    const char* extension;
    int type;
};

std::ostream& operator<<(std::ostream& out, const EncodeCase& c)
{
    // gtest prints this when a case fails.
    return out << c.extension << (c.type == CV_8UC1 ? " grey" : " colour");
}

class EncodeAsOpenCv : public ::testing::TestWithParam<EncodeCase> {};

// Byte for byte, or both refuse in the same words: outputs of quenza-smooth stay
// what they were. Odd sizes, so that rows need padding.
TEST_P(EncodeAsOpenCv, WritesTheSameBytes)
{
    const EncodeCase& c = GetParam();
    // Widths of 37 and 301 give rows such as 37·3 = 111 bytes, which are not multiples of 4, so
    // formats that pad rows must pad them.
    for (const cv::Size size : {cv::Size(37, 23), cv::Size(301, 7)}) {
        const cv::Mat image = photo(size.width, size.height, c.type);
        std::vector<uchar> expected;
        std::string expectedProblem;
        // OpenCV can refuse in two ways, by returning false or by throwing. Each is mapped to the
        // exact text encodeImage must return, and an empty text means success.
        try {
            if (!cv::imencode(c.extension, image, expected))
                expectedProblem = "the image encoder could not encode the image";
        } catch (const cv::Exception& e) {
            expectedProblem = "the image encoder failed: " + e.err;
        }
        std::vector<unsigned char> bytes;
        EXPECT_TRUE(canEncode(c.extension));
        EXPECT_EQ(encodeImage(c.extension, image, bytes), expectedProblem) << size;
        if (expectedProblem.empty()) {
            // Exact equality of the byte vectors; the sizes are printed to help diagnosis.
            EXPECT_TRUE(bytes == expected) << size << ": " << bytes.size() << " bytes, not "
                                           << expected.size();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncodeAsOpenCv,
    ::testing::Values(EncodeCase{".png", CV_8UC3}, EncodeCase{".png", CV_8UC1},
                      EncodeCase{".jpg", CV_8UC3}, EncodeCase{".JPEG", CV_8UC1},
                      EncodeCase{".jpe", CV_8UC3}, EncodeCase{".tif", CV_8UC3},
                      EncodeCase{".TIFF", CV_8UC1}, EncodeCase{".webp", CV_8UC3},
                      EncodeCase{".webp", CV_8UC1}, EncodeCase{".bmp", CV_8UC3},
                      EncodeCase{".dib", CV_8UC1}, EncodeCase{".ppm", CV_8UC3},
                      EncodeCase{".ppm", CV_8UC1}, EncodeCase{".pnm", CV_8UC1},
                      EncodeCase{".pgm", CV_8UC1}, EncodeCase{".pgm", CV_8UC3},
                      EncodeCase{".pbm", CV_8UC3}, EncodeCase{".pam", CV_8UC3}),
    [](const auto& info) {
        // The leading dot is dropped because gtest test names may contain only letters, digits and
        // underscores.
        std::string name = std::string(info.param.extension).substr(1);
        return name + (info.param.type == CV_8UC1 ? "Grey" : "Colour");
    });

TEST(EncodeAsOpenCv, UnknownExtensionsAreRefused)
{
    std::vector<unsigned char> bytes;
    // Includes an empty extension and formats that OpenCV names but this encoder table does not
    // accept.
    for (const char* extension : {".xyz", ".pxm", "", ".gif"}) {
        EXPECT_FALSE(canEncode(extension)) << extension;
        EXPECT_NE(encodeImage(extension, photo(5, 5), bytes), "") << extension;
    }
}

// ---- Quiet ------------------------------------------------------------------------

// Whatever reaches standard output and standard error meanwhile.
class CapturedStreams {
public:
    CapturedStreams()
    {
        // Flushing first keeps output already buffered from being captured.
        std::fflush(nullptr);
        for (int i = 0; i < 2; ++i) {
            m_files[i] = std::tmpfile();
            // The original standard output and standard error descriptors are saved, then both are
            // pointed at the temporary files.
            m_saved[i] = ::dup(i + 1);
            ::dup2(::fileno(m_files[i]), i + 1);
        }
    }
    ~CapturedStreams()
    {
        // The descriptors are restored before the files are closed.
        restore();
        for (std::FILE* file : m_files)
            std::fclose(file);
    }
    CapturedStreams(const CapturedStreams&) = delete;
    CapturedStreams& operator=(const CapturedStreams&) = delete;

    std::string text()
    {
        // Restoring first flushes pending output into the files and stops capturing. Calling it
        // again later does nothing, because saved descriptors are reset to −1.
        restore();
        std::string all;
        for (std::FILE* file : m_files) {
            std::rewind(file);
            char buffer[4096];
            // Standard output's text comes first, then standard error's, all concatenated.
            for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
                all.append(buffer, got);
        }
        return all;
    }

private:
    void restore()
    {
        std::fflush(nullptr);
        std::cout.flush();
        std::cerr.flush();
        for (int i = 0; i < 2; ++i) {
            // −1 marks a descriptor that has already been put back.
            if (m_saved[i] >= 0) {
                ::dup2(m_saved[i], i + 1);
                ::close(m_saved[i]);
                m_saved[i] = -1;
            }
        }
    }

    std::FILE* m_files[2] = {};
    int m_saved[2] = {-1, -1};
};

Bytes flipped(Bytes b, size_t from, unsigned seed)
{
    // Bytes before `from` stay intact so the file still reaches its decoder. After that, bytes are
    // XORed at steps of 7 to 19: with seed 1 the first byte gets 0x5b and the next is 8 bytes
    // later.
    for (size_t i = from; i < b.size(); i += 7 + (seed++ % 13))
        b[i] ^= uint8_t(0x5a + seed);
    return b;
}

// Damaged files of every format, whole in structure so that they reach their
// decoder: each decoder refuses them or reads them, and prints nothing.
TEST(Quiet, DecodersPrintNothing)
{
    const cv::Mat image = photo(40, 30);
    cv::Mat floats;
    image.convertTo(floats, CV_32FC3, 1.0 / 255);
    const struct {
        const char* format;
        Bytes bytes;
    } files[] = {
        {"PNG", flipped(encoded(".png", image), 60, 1)},
        {"PNG", fileBytes(test::samplePath("coffee.png"))}, // a colour profile libpng warns about
        {"JPEG", flipped(encoded(".jpg", image), 700, 2)},
        {"JPEG", tiffFile(1, 1, 1, 8, [](TIFF*) {})}, // no JPEG at all
        {"TIFF", flipped(encoded(".tif", image), 16, 3)},
        {"TIFF", flipped(tiffFile(32, 16, 3, 8, [](TIFF* t) {
                             // JPEG compression inside TIFF, so the damaged bytes land in the JPEG
                             // data the TIFF reader passes on.
                             TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
                             TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
                         }), 400, 4)},
        {"WebP", flipped(encoded(".webp", image), 40, 5)},
        {"BMP", flipped(encoded(".bmp", image), 54, 6)},
        {"PPM", text("P3\n2 1\n255\n1 2 x\n")},
        {"OpenEXR", flipped(encoded(".exr", floats), 340, 7)},
        {"Radiance HDR", flipped(encoded(".hdr", floats), 70, 8)},
        {"JPEG 2000", flipped(encoded(".jp2", photo(70, 50)), 200, 9)},
        {"PFM", text("PF\n2 2\n-1.0\nxx")},
        {"Sun raster", flipped(encoded(".ras", image), 32, 10)},
    };
    for (const auto& file : files) {
        // A fresh capture for each file, so any output is attributed to its format.
        CapturedStreams streams;
        std::string problem;
        // The decoded image and the reason for refusal are both ignored; only silence is checked.
        decodeImage(file.bytes, file.format, &problem);
        EXPECT_EQ(streams.text(), "") << file.format;
    }
}

// ---- The plugin's formats without a temporary folder -------------------------------

class Environment {
public:
    Environment(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        // Records whether the variable existed at all, so the destructor can tell an empty value
        // from an unset one.
        m_had = std::getenv(name) != nullptr;
        ::setenv(name, value.c_str(), 1);
    }
    ~Environment()
    {
        if (m_had)
            ::setenv(m_name, m_old.c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

// OpenCV's reader of these formats wants a named file; the bytes must reach it
// without one in the temporary folder, which may be full or unusable.
TEST(PluginFormats, DecodeWithNoUsableTemporaryFolder)
{
    const cv::Mat image = photo(40, 30);
    cv::Mat floats;
    image.convertTo(floats, CV_32FC3, 1.0 / 255);
    const struct {
        const char* format;
        Bytes bytes;
    } files[] = {{"Radiance HDR", encoded(".hdr", floats)},
                 {"OpenEXR", encoded(".exr", floats)},
                 {"JPEG 2000", encoded(".jp2", photo(70, 50))},
                 {"BMP", bmpRle8()}}; // run lengths: through the plugin too
    std::vector<cv::Mat> expected;
    // The reference images are read before the temporary folder is made unusable.
    for (const auto& file : files)
        expected.push_back(openCvRead(file.bytes));
    const test::TempDir dir;
    // The temporary path points beneath a regular file, so no directory can ever be created there.
    putFile(dir.file("a-file"), {1});
    const std::string unusable = dir.file("a-file") + "/tmp";
    const Environment tmp("TMPDIR", unusable);
    // Both the system's and OpenCV's temporary-folder variables point at the unusable path for the
    // rest of the test.
    const Environment openCvTmp("OPENCV_TEMP_PATH", unusable);
    for (size_t i = 0; i < std::size(files); ++i) {
        std::string problem;
        const cv::Mat decoded = decodeImage(files[i].bytes, files[i].format, &problem);
        // An empty problem means the decoder succeeded without a temporary file.
        EXPECT_EQ(problem, "") << files[i].format;
        ASSERT_EQ(decoded.size(), expected[i].size()) << files[i].format;
        EXPECT_EQ(cv::norm(decoded, expected[i], cv::NORM_INF), 0.0) << files[i].format;
    }
}

} // namespace
} // namespace quenza
