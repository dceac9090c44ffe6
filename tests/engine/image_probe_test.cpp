// Reading an image file's size and completeness from its bytes alone.
#include "engine/common/image_probe.h"
#include "quenza/image_file.h"

#include "engine/common/image_formats.h"
#include "quenza/image_file.h"

#include "tests/engine/allocation_counter.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace quenza {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kEndsEarly = "the file ends before its image data does";
const std::string kNotAnImage = "not an image in a format this program reads";
const std::string kNoSize = "the header gives no usable width and height";
const std::string kDamaged = "the file's structure is damaged";
const std::string kDataDamaged = "the image data is damaged";
const std::string kDicom = "medical (DICOM) images are not read";

// Passes the buffer's start with a length that may be shorter than the vector, so a cut file is
// probed without copying; every caller here passes at most bytes.size().
ImageProbe probe(const Bytes& bytes, size_t size)
{
    return probeImage(bytes.data(), size);
}

// Probes the whole buffer.
ImageProbe probe(const Bytes& bytes)
{
    return probe(bytes, bytes.size());
}

// Appends numbers and text in either byte order.
class Writer {
public:
    explicit Writer(bool bigEndian = false) : m_big(bigEndian) {}

    // Keeps only the low eight bits, so u8(10 * y) for y = 4 writes 40 and u8(i * 7) wraps past
    // 255.
    Writer& u8(unsigned v) { m_bytes.push_back(uint8_t(v)); return *this; }
    // Takes a 32-bit argument but writes only its low two bytes, so u16(0xff00 | 0xc0) in a
    // big-endian writer gives ff c0.
    Writer& u16(uint32_t v) { return number(v, 2); }
    Writer& u32(uint32_t v) { return number(v, 4); }
    Writer& u64(uint64_t v) { return number(v, 8); }
    // Copies the float's bit pattern with memcpy and writes it as a 32-bit number, so the float
    // lands in the writer's byte order like any other word.
    Writer& f32(float v)
    {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    Writer& text(const std::string& s)
    {
        m_bytes.insert(m_bytes.end(), s.begin(), s.end());
        return *this;
    }
    // Text followed by a zero byte: the form OpenEXR attribute names and type names take.
    Writer& zstring(const std::string& s) { return text(s).u8(0); }
    Writer& raw(const Bytes& b)
    {
        m_bytes.insert(m_bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Appends count copies of one byte, used both for padding and for filler data.
    Writer& fill(size_t count, unsigned v)
    {
        m_bytes.insert(m_bytes.end(), count, uint8_t(v));
        return *this;
    }
    // The current length, read by callers to work out offsets before the bytes that follow are
    // written.
    size_t size() const { return m_bytes.size(); }
    const Bytes& bytes() const { return m_bytes; }

private:
    // Writes the low `bytes` bytes of v: byte i of a little-endian number holds bits 8i to 8i+7,
    // and a big-endian number takes them in reverse, so number(0x1234, 2) gives 34 12 or 12 34.
    Writer& number(uint64_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            m_bytes.push_back(uint8_t(v >> 8 * (m_big ? bytes - 1 - i : i)));
        return *this;
    }

    // Chosen at construction and never changed.
    bool m_big;
    Bytes m_bytes;
};

// The extension picks OpenCV's encoder and params are its flag/value pairs; a failed encode is
// recorded as a test failure but the (then empty) buffer is still returned.
Bytes encode(const char* extension, const cv::Mat& image, const std::vector<int>& params = {})
{
    std::vector<uchar> buffer;
    EXPECT_TRUE(cv::imencode(extension, image, buffer, params)) << extension;
    return Bytes(buffer.begin(), buffer.end());
}

// What the program's own reader makes of the bytes as a file (decoding from
// memory takes other paths in some decoders).
cv::Mat decode(const Bytes& bytes)
{
    // The temporary directory holds the one file the reader is given; readImageFile gets a path,
    // not bytes.
    const test::TempDir dir;
    const std::string path = dir.file("image");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                std::streamsize(bytes.size()));
    return readImageFile(path).image; // empty when refused
}

// The pixels OpenCV's reader gives for the bytes as a file: what this program
// read before it had codecs of its own.
void expectOpenCvPixels(const cv::Mat& decoded, const Bytes& bytes)
{
    const test::TempDir dir;
    const std::string path = dir.file("image");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                std::streamsize(bytes.size()));
    // IMREAD_COLOR gives three 8-bit channels, and cv::norm of two arrays needs them to share a
    // type, so the program's reader must return that type too.
    const cv::Mat expected = cv::imread(path, cv::IMREAD_COLOR);
    // ASSERT in a void helper returns from the helper on failure, so the pixel comparison never
    // runs on images of different sizes.
    ASSERT_EQ(decoded.size(), expected.size());
    if (!expected.empty()) {
        // NORM_INF is the largest absolute difference of any sample, so 0 means every sample is
        // identical.
        EXPECT_EQ(cv::norm(decoded, expected, cv::NORM_INF), 0.0);
    }
}

// Mild noise, in the value range of the image's depth.
cv::Mat testImage(cv::Size size, int type)
{
    // The upper bound is 255 for 8-bit, 65535 for 16-bit and 1.0 for anything else (the float
    // types here); the seed type + 7 makes each type's image reproducible, so the same type always
    // gives the same pixels.
    const int depth = CV_MAT_DEPTH(type);
    const double high = depth == CV_8U ? 255.0 : depth == CV_16U ? 65535.0 : 1.0;
    return test::randomImage(size.height, size.width, type, 0.0, high, uint64_t(type) + 7);
}

// ---- Files written by the encoders this program's reader also decodes --------

struct EncodedCase {
    const char* name;
    const char* extension;
    int type;
    std::vector<int> params;
    // The exact format name the probe must give in header.format.
    const char* format;
    size_t headerCut; // a length that ends inside the header
    // 37 × 23 unless a row gives its own size, as the narrow-row HDR (5 × 9) and JPEG 2000 rows
    // (70 × 50) do.
    cv::Size size = {37, 23};
};

std::ostream& operator<<(std::ostream& out, const EncodedCase& c) { return out << c.name; }

// Rows with params set encoder flags such as progressive JPEG, restart intervals, lossless WebP
// (quality 101), uncompressed TIFF or text PNM; every headerCut must stay below half the encoded
// file, which the cut test asserts.
const EncodedCase kEncoded[] = {
    {"PngColour", ".png", CV_8UC3, {}, "PNG", 20},
    {"PngGrey16", ".png", CV_16UC1, {}, "PNG", 30},
    {"JpegBaseline", ".jpg", CV_8UC3, {}, "JPEG", 100},
    {"JpegProgressive", ".jpg", CV_8UC3, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}, "JPEG", 160},
    {"JpegRestarts", ".jpg", CV_8UC3, {cv::IMWRITE_JPEG_RST_INTERVAL, 1}, "JPEG", 40},
    {"JpegGrey", ".jpg", CV_8UC1, {}, "JPEG", 12},
    {"BmpColour", ".bmp", CV_8UC3, {}, "BMP", 30},
    {"BmpPalette", ".bmp", CV_8UC1, {}, "BMP", 300},
    {"BmpAlpha", ".bmp", CV_8UC4, {}, "BMP", 16},
    {"TiffLzw", ".tif", CV_8UC3, {}, "TIFF", 6},
    {"TiffPlain16", ".tif", CV_16UC3, {cv::IMWRITE_TIFF_COMPRESSION, 1}, "TIFF", 6},
    {"TiffGrey", ".tif", CV_8UC1, {}, "TIFF", 7},
    {"WebpLossy", ".webp", CV_8UC3, {cv::IMWRITE_WEBP_QUALITY, 75}, "WebP", 20},
    {"WebpLossless", ".webp", CV_8UC3, {cv::IMWRITE_WEBP_QUALITY, 101}, "WebP", 22},
    {"WebpAlpha", ".webp", CV_8UC4, {cv::IMWRITE_WEBP_QUALITY, 80}, "WebP", 25},
    {"Pbm", ".pbm", CV_8UC1, {}, "PBM", 5},
    {"Pgm16", ".pgm", CV_16UC1, {}, "PGM", 7},
    {"Ppm", ".ppm", CV_8UC3, {}, "PPM", 4},
    {"PbmText", ".pbm", CV_8UC1, {cv::IMWRITE_PXM_BINARY, 0}, "PBM", 5},
    {"PgmText", ".pgm", CV_8UC1, {cv::IMWRITE_PXM_BINARY, 0}, "PGM", 8},
    {"PpmText", ".ppm", CV_16UC3, {cv::IMWRITE_PXM_BINARY, 0}, "PPM", 9},
    {"Pam", ".pam", CV_8UC3, {}, "PAM", 20},
    {"PfmColour", ".pfm", CV_32FC3, {}, "PFM", 6},
    {"PfmGrey", ".pfm", CV_32FC1, {}, "PFM", 9},
    {"HdrRunLengths", ".hdr", CV_32FC3, {}, "Radiance HDR", 30},
    {"HdrNarrowRows", ".hdr", CV_32FC3, {}, "Radiance HDR", 50, {5, 9}},
    {"SunRasterColour", ".ras", CV_8UC3, {}, "Sun raster", 20},
    {"SunRasterGrey", ".ras", CV_8UC1, {}, "Sun raster", 100},
    {"Jpeg2000Colour", ".jp2", CV_8UC3, {}, "JPEG 2000", 60, {70, 50}},
    {"Jpeg2000Grey16", ".jp2", CV_16UC1, {}, "JPEG 2000", 100, {70, 50}},
    {"ExrZip", ".exr", CV_32FC3, {}, "OpenEXR", 100},
    {"ExrPizHalf", ".exr", CV_32FC3,
     {cv::IMWRITE_EXR_COMPRESSION, cv::IMWRITE_EXR_COMPRESSION_PIZ, cv::IMWRITE_EXR_TYPE,
      cv::IMWRITE_EXR_TYPE_HALF},
     "OpenEXR", 200},
    {"ExrPlainGrey", ".exr", CV_32FC1,
     {cv::IMWRITE_EXR_COMPRESSION, cv::IMWRITE_EXR_COMPRESSION_NO}, "OpenEXR", 330},
};

Bytes encodedFile(const EncodedCase& c)
{
    // The image depends only on size and type, so the same row always yields the same bytes.
    cv::Mat image = testImage(c.size, c.type);
    // Comparing with 128 gives a 0/255 mask, an image with just two values for the one-bit PBM
    // writer.
    if (std::string(c.extension) == ".pbm")
        image = image > 128;
    return encode(c.extension, image, c.params);
}

// Only the exact flag pair {IMWRITE_PXM_BINARY, 0} marks a text raster, which holds for the
// PbmText, PgmText and PpmText rows.
bool isText(const EncodedCase& c)
{
    return c.params == std::vector<int>{cv::IMWRITE_PXM_BINARY, 0};
}

// Text rasters may end with white space after their last sample; cutting that
// away loses nothing.
size_t lastDataByte(const Bytes& bytes, bool text)
{
    // Trailing blanks are skipped only for text files; binary files end on their real last byte.
    size_t end = bytes.size();
    while (text && end > 0 && std::strchr(" \t\r\n", bytes[end - 1]) != nullptr)
        --end;
    // Returns an index, not a length: for a text file of 10 bytes ending in one newline, end
    // becomes 9 and the result is 8, the last digit.
    return end - 1;
}

class EncodedFile : public ::testing::TestWithParam<EncodedCase> {};

// The probe must accept the whole file with no problem text, name its format and give the
// encoder's size.
TEST_P(EncodedFile, ProbesOkWithItsFormatAndSize)
{
    const EncodedCase& c = GetParam();
    const Bytes bytes = encodedFile(c);
    const ImageProbe p = probe(bytes);
    EXPECT_TRUE(p.ok) << p.problem;
    EXPECT_EQ(p.problem, "");
    EXPECT_EQ(p.header.format, c.format);
    EXPECT_EQ(p.header.width, c.size.width);
    EXPECT_EQ(p.header.height, c.size.height);
    // The decoder agrees that the file is whole, so the probe refuses nothing it
    // reads; and it gives the pixels OpenCV's reader gives.
    const cv::Mat decoded = decode(bytes);
    // The program's own reader must read the file at the same size, so a file the probe passes is
    // also one the reader decodes.
    EXPECT_EQ(decoded.size(), c.size);
    expectOpenCvPixels(decoded, bytes);
}

TEST_P(EncodedFile, CutInTheHeaderTheDataOrJustBeforeTheEndIsRefused)
{
    const EncodedCase& c = GetParam();
    const Bytes bytes = encodedFile(c);
    // Ensures the header cut is the shortest of the four cuts below.
    ASSERT_LT(c.headerCut, bytes.size() / 2);
    // Cutting at lastDataByte keeps every byte before that one and drops it, so the probe must
    // notice a single missing data byte; with text files the trailing blanks are already gone too.
    for (const size_t cut : {c.headerCut, bytes.size() / 2, bytes.size() * 3 / 4,
                             lastDataByte(bytes, isText(c))}) {
        const ImageProbe p = probe(bytes, cut);
        EXPECT_FALSE(p.ok) << cut << " of " << bytes.size() << " bytes";
        EXPECT_EQ(p.problem, kEndsEarly) << cut << " of " << bytes.size() << " bytes";
        // Even a cut file must still be named by its format, since each cut keeps the signature.
        EXPECT_EQ(p.header.format, c.format) << cut;
    }
}

TEST_P(EncodedFile, NoShorterPrefixIsAccepted)
{
    const Bytes bytes = encodedFile(GetParam());
    // Samples about 300 prefixes across the file; for a 9000-byte file the step is 30.
    const size_t step = std::max<size_t>(1, bytes.size() / 300);
    const size_t end = lastDataByte(bytes, isText(GetParam())) + 1;
    // Within 24 bytes of the last data byte the step drops to 1, so every one of the final
    // prefixes is probed, where an off-by-one check would show.
    for (size_t cut = 0; cut < end; cut += cut + 24 >= end ? 1 : step)
        ASSERT_FALSE(probe(bytes, cut).ok) << cut << " of " << bytes.size() << " bytes";
}

// Test names come from each row's name, which uses only letters and digits as gtest requires.
INSTANTIATE_TEST_SUITE_P(Table, EncodedFile, ::testing::ValuesIn(kEncoded),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Files made by hand: the variants the encoders above do not write --------

Bytes bmpFileHeader(uint32_t fileSize, uint32_t dataOffset)
{
    // The 14-byte BMP file header: signature, file size, a reserved zero word and the offset of
    // the pixel data.
    return Writer().text("BM").u32(fileSize).u32(0).u32(dataOffset).bytes();
}

// 8- or 4-bit grey palette image, rows coded as runs and literal groups.
Bytes bmpRunLengths(bool fourBit)
{
    // Every row is 12 pixels: three literal pixels plus a run of nine for 8-bit, five literal
    // pixels plus a run of seven for 4-bit.
    const int width = 12, height = 5, colours = fourBit ? 16 : 256;
    Writer runs;
    for (int y = 0; y < height; ++y) {
        if (fourBit) // five literal pixels in three bytes, padded to four, then a run of seven
            runs.u8(0).u8(5).u8(0x12).u8(0x34).u8(0x50).u8(0).u8(7).u8(0x9a);
        else // three literal pixels, padded, then a run of nine
            runs.u8(0).u8(3).u8(10 * y).u8(20).u8(30).u8(0).u8(9).u8(200);
        runs.u8(0).u8(0); // end of line
    }
    runs.u8(0).u8(1); // end of bitmap
    // File header, 40-byte info header, then four bytes per palette entry: 14 + 40 + 1024 = 1078
    // for 8-bit and 14 + 40 + 64 = 118 for 4-bit.
    const uint32_t offset = 14 + 40 + 4 * colours;
    Writer w;
    w.raw(bmpFileHeader(uint32_t(offset + runs.size()), offset));
    // The compression field is 1 for the 8-bit runs and 2 for the 4-bit runs; the header gives a
    // positive height, so the rows are bottom to top.
    w.u32(40).u32(width).u32(height).u16(1).u16(fourBit ? 4 : 8).u32(fourBit ? 2 : 1);
    // The image size field holds the length of the coded runs; the palette count is given
    // explicitly.
    w.u32(uint32_t(runs.size())).u32(2835).u32(2835).u32(colours).u32(0);
    // A grey ramp in blue, green, red, reserved order: with 16 colours entry 1 is 17 and entry 15
    // is 255.
    for (int i = 0; i < colours; ++i)
        w.u8(i * 255 / (colours - 1)).u8(i * 255 / (colours - 1)).u8(i * 255 / (colours - 1)).u8(0);
    return w.raw(runs.bytes()).bytes();
}

// The old 12-byte header with 16-bit sizes, 24 bits a pixel.
Bytes bmpCoreHeader()
{
    // A 24-bit row of 5 pixels is 15 bytes, padded to the next multiple of four, 16.
    const int width = 5, height = 3, stride = 16;
    Writer w;
    // The data begins at 26, the 14-byte file header plus the 12-byte core header, and the file is
    // 26 + 48 = 74 bytes.
    w.raw(bmpFileHeader(26 + stride * height, 26));
    w.u32(12).u16(width).u16(height).u16(1).u16(24);
    for (int i = 0; i < stride * height; ++i)
        w.u8(i * 7);
    return w.bytes();
}

// Rows stored top to bottom (a negative height), 32 bits a pixel.
Bytes bmpTopDown()
{
    const int width = 6, height = 4;
    Writer w;
    w.raw(bmpFileHeader(54 + 4 * width * height, 54));
    // uint32_t(-4) stores the negative height as 0xfffffffc; 32-bit rows are 24 bytes and need no
    // padding, so the data is 96 bytes and the file 150.
    w.u32(40).u32(width).u32(uint32_t(-height)).u16(1).u16(32).u32(0).u32(4 * width * height);
    w.u32(2835).u32(2835).u32(0).u32(0);
    for (int i = 0; i < 4 * width * height; ++i)
        w.u8(i * 3);
    return w.bytes();
}

// One directory field: its tag, its value type and all of its values, each written at the size the
// type gives.
struct TiffEntry {
    uint16_t tag;
    uint16_t type; // 3 SHORT, 4 LONG, 16 LONG8
    std::vector<uint64_t> values;
};

// A one-directory TIFF: header, directory, the values too long to sit in it, then
// the blocks, whose offsets and lengths go into the fields offsetsTag and
// lengthsTag.
Bytes makeTiff(bool bigEndian, bool bigTiff, std::vector<TiffEntry> entries,
               const std::vector<Bytes>& blocks, uint16_t offsetsTag, uint16_t lengthsTag)
{
    // Block offsets and lengths are LONG in classic TIFF and LONG8 in BigTIFF.
    const uint16_t blockType = bigTiff ? 16 : 4;
    // The offsets start as zeros and are filled in below, once the blocks' position is known.
    entries.push_back({offsetsTag, blockType, std::vector<uint64_t>(blocks.size())});
    entries.push_back({lengthsTag, blockType, {}});
    for (const Bytes& block : blocks)
        entries.back().values.push_back(block.size());
    // Fields are written in ascending tag order, as TIFF requires of a directory.
    std::sort(entries.begin(), entries.end(),
              [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
    const auto typeSize = [](uint16_t type) { return type == 3 ? 2u : type == 4 ? 4u : 8u; };
    // A field whose values fit in 4 bytes (8 in BigTIFF) is stored inside its directory entry;
    // larger ones go after the directory.
    const size_t inlineSize = bigTiff ? 8 : 4;
    const size_t headerSize = bigTiff ? 16 : 8;
    // Count word, entries of 12 (or 20) bytes, then the next-directory offset: with 11 classic
    // entries that is 2 + 132 + 4 = 138 bytes.
    const size_t directorySize =
        (bigTiff ? 8 : 2) + entries.size() * (bigTiff ? 20 : 12) + (bigTiff ? 8 : 4);
    // Uses the same size test as the writing loop below, so this total equals the length of the
    // out-of-line values written later.
    size_t outOfLine = 0;
    for (const TiffEntry& e : entries) {
        const size_t bytes = e.values.size() * typeSize(e.type);
        if (bytes > inlineSize)
            outOfLine += bytes;
    }
    // Blocks follow header, directory and out-of-line values: in tiffTiled 8 + 138 + 32 = 178, the
    // 32 being four LONG offsets and four LONG lengths.
    uint64_t blockAt = headerSize + directorySize + outOfLine;
    for (TiffEntry& e : entries) {
        if (e.tag == offsetsTag) {
            for (size_t i = 0; i < blocks.size(); ++i) {
                e.values[i] = blockAt;
                blockAt += blocks[i].size();
            }
        }
    }

    Writer w(bigEndian);
    // The byte-order mark; every later number follows the writer's order.
    w.text(bigEndian ? "MM" : "II");
    if (bigTiff)
        w.u16(43).u16(8).u16(0).u64(headerSize);
    else
        w.u16(42).u32(uint32_t(headerSize));
    Writer values(bigEndian);
    // Out-of-line values start right after the directory, and each entry points at the length the
    // values writer has reached, which matches because both walk the entries in the same order.
    const size_t valuesAt = headerSize + directorySize;
    const auto put = [](Writer& to, uint16_t type, uint64_t v) {
        if (type == 3)
            to.u16(uint32_t(v));
        else if (type == 4)
            to.u32(uint32_t(v));
        else
            to.u64(v);
    };
    if (bigTiff)
        w.u64(entries.size());
    else
        w.u16(uint32_t(entries.size()));
    for (const TiffEntry& e : entries) {
        w.u16(e.tag).u16(e.type);
        if (bigTiff)
            w.u64(e.values.size());
        else
            w.u32(uint32_t(e.values.size()));
        const size_t bytes = e.values.size() * typeSize(e.type);
        if (bytes > inlineSize) {
            if (bigTiff)
                w.u64(valuesAt + values.size());
            else
                w.u32(uint32_t(valuesAt + values.size()));
            for (const uint64_t v : e.values)
                put(values, e.type, v);
        } else {
            Writer field(bigEndian);
            for (const uint64_t v : e.values)
                put(field, e.type, v);
            // Inline values are left-aligned and zero-padded to the field's width: one big-endian
            // SHORT 20 in classic TIFF becomes 00 14 00 00.
            field.fill(inlineSize - field.size(), 0);
            w.raw(field.bytes());
        }
    }
    // A zero next-directory offset ends the chain after this one directory.
    if (bigTiff)
        w.u64(0);
    else
        w.u32(0);
    w.raw(values.bytes());
    for (const Bytes& block : blocks)
        w.raw(block);
    return w.bytes();
}

Bytes greyBlock(size_t size, unsigned seed)
{
    // Byte i is seed * 31 + i * 7 modulo 256, so seed 1 starts 31, 38, 45, and each seed gives
    // distinct data.
    Bytes block(size);
    for (size_t i = 0; i < size; ++i)
        block[i] = uint8_t(seed * 31 + i * 7);
    return block;
}

// Big-endian, grey, in 16 × 16 tiles, the right and bottom ones partly outside.
Bytes tiffTiled()
{
    // 20 × 18 in 16 × 16 tiles needs 2 × 2 tiles of 256 bytes; tags 322 and 323 give the tile size
    // and 324/325 take the tile offsets and byte counts.
    const std::vector<Bytes> tiles = {greyBlock(256, 1), greyBlock(256, 2), greyBlock(256, 3),
                                      greyBlock(256, 4)};
    return makeTiff(true, false,
                    {{256, 3, {20}}, {257, 3, {18}}, {258, 3, {8}}, {259, 3, {1}}, {262, 3, {1}},
                     {277, 3, {1}}, {284, 3, {1}}, {322, 3, {16}}, {323, 3, {16}}},
                    tiles, 324, 325);
}

// Colour with each channel in its own plane of strips.
Bytes tiffPlanar()
{
    // With 9 pixels a row and 4 rows a strip, each plane has a strip of 4 rows (36 bytes) and one
    // of 3 rows (27 bytes); the six strips go plane by plane.
    std::vector<Bytes> strips;
    for (unsigned plane = 0; plane < 3; ++plane)
        for (unsigned strip = 0; strip < 2; ++strip)
            strips.push_back(greyBlock(strip == 0 ? 9 * 4 : 9 * 3, plane * 2 + strip));
    return makeTiff(false, false,
                    {{256, 3, {9}}, {257, 3, {7}}, {258, 3, {8, 8, 8}}, {259, 3, {1}},
                     {262, 3, {2}}, {277, 3, {3}}, {278, 3, {4}}, {284, 3, {2}}},
                    strips, 273, 279);
}

// 64-bit offsets.
Bytes tiffBig()
{
    // 11 × 6 grey with 3 rows a strip gives two strips of 33 bytes, their offsets and lengths
    // stored as LONG8.
    return makeTiff(false, true,
                    {{256, 3, {11}}, {257, 3, {6}}, {258, 3, {8}}, {259, 3, {1}}, {262, 3, {1}},
                     {277, 3, {1}}, {278, 3, {3}}},
                    {greyBlock(33, 5), greyBlock(33, 6)}, 273, 279);
}

Bytes sunRasterHeader(uint32_t width, uint32_t height, uint32_t depth, uint32_t length,
                      uint32_t type)
{
    // Eight big-endian words: magic, width, height, depth, data length, type, then colour-map type
    // and colour-map length, both zero.
    return Writer(true).u32(0x59a66a95).u32(width).u32(height).u32(depth).u32(length).u32(type)
        .u32(0).u32(0).bytes();
}

// 8-bit grey, byte runs: 0x80 n v is n + 1 copies of v, 0x80 0 a literal 0x80.
Bytes sunRasterRuns()
{
    Writer data;
    data.u8(0x80).u8(9).u8(40);                               // row 0: ten times 40
    // 0x80 0 stands for one literal 0x80, and 0x80 5 7 for six 7s: four values plus six make the
    // ten of the row.
    data.u8(1).u8(2).u8(0x80).u8(0).u8(4).u8(0x80).u8(5).u8(7); // row 1: 1 2 0x80 4, six 7s
    // Twenty 90s, one run spanning the last two rows of ten.
    data.u8(0x80).u8(19).u8(90);                               // rows 2 and 3
    Writer w;
    // Type 2 marks the byte-run coding; the length field is the 14 bytes of coded data.
    w.raw(sunRasterHeader(10, 4, 8, uint32_t(data.size()), 2));
    return w.raw(data.bytes()).bytes();
}

// The bare codestream inside an encoded JP2 file.
Bytes jpeg2000Codestream()
{
    const Bytes jp2 = encode(".jp2", testImage({70, 50}, CV_8UC3));
    size_t pos = 0;
    // Each JP2 box starts with a 4-byte big-endian length that counts its own 8-byte header, then
    // a 4-byte type.
    while (pos + 8 <= jp2.size()) {
        const size_t length = size_t(jp2[pos]) << 24 | size_t(jp2[pos + 1]) << 16
                              | size_t(jp2[pos + 2]) << 8 | jp2[pos + 3];
        // A length of 0 means the box runs to the end of the file.
        if (std::memcmp(&jp2[pos + 4], "jp2c", 4) == 0)
            return Bytes(jp2.begin() + long(pos + 8),
                         length == 0 ? jp2.end() : jp2.begin() + long(pos + length));
        pos += length;
    }
    ADD_FAILURE() << "no codestream box";
    return {};
}

// An uncompressed single-channel float image in 8 × 8 tiles (one level), or in a
// mipmap of them.
// The attributes every OpenEXR header needs, for one uncompressed float channel;
// the display window is the data window unless given.
void exrRequiredAttributes(Writer& header, int width, int height, cv::Size display = {})
{
    // An empty size means the display window is the data window.
    if (display.empty())
        display = {width, height};
    Writer channels;
    // One channel list entry: name, pixel type 2, a linear flag and three reserved bytes, x and y
    // sampling of 1, then the zero ending the list.
    channels.zstring("Y").u32(2).u8(0).fill(3, 0).u32(1).u32(1).u8(0);
    header.zstring("channels").zstring("chlist").u32(uint32_t(channels.size()));
    header.raw(channels.bytes());
    header.zstring("compression").zstring("compression").u32(1).u8(0);
    // box2i holds inclusive xMin, yMin, xMax, yMax, so a 19 × 10 image gives 0, 0, 18, 9.
    header.zstring("dataWindow").zstring("box2i").u32(16).u32(0).u32(0).u32(width - 1)
        .u32(height - 1);
    header.zstring("displayWindow").zstring("box2i").u32(16).u32(0).u32(0)
        .u32(display.width - 1).u32(display.height - 1);
    header.zstring("lineOrder").zstring("lineOrder").u32(1).u8(0);
    header.zstring("pixelAspectRatio").zstring("float").u32(4).f32(1.0f);
    header.zstring("screenWindowCenter").zstring("v2f").u32(8).f32(0.0f).f32(0.0f);
    header.zstring("screenWindowWidth").zstring("float").u32(4).f32(1.0f);
}

Bytes exrTiled(bool mipmap)
{
    const int width = 19, height = 10, tile = 8;
    Writer header;
    // Version 2 with the flag bit for a single tiled part; the signature is copied as it stands.
    header.text("\x76\x2f\x31\x01").u32(2 | 0x200);
    exrRequiredAttributes(header, width, height);
    // tiledesc is 9 bytes: tile width, tile height, then one mode byte, 0 for one level or 1 for a
    // mipmap.
    header.zstring("tiles").zstring("tiledesc").u32(9).u32(tile).u32(tile).u8(mipmap ? 1 : 0);
    // A zero byte ends the header; the offset table follows.
    header.u8(0);

    struct Tile { int x, y, level, w, h; };
    std::vector<Tile> tiles;
    // Levels halve with rounding down and never below 1: 19 × 10, 9 × 5, 4 × 2, 2 × 1, 1 × 1,
    // which gives 6 + 2 + 1 + 1 + 1 = 11 tiles, or 6 without a mipmap.
    for (int level = 0, w = width, h = height;; ++level) {
        for (int ty = 0; ty * tile < h; ++ty)
            for (int tx = 0; tx * tile < w; ++tx)
                tiles.push_back({tx, ty, level, std::min(tile, w - tx * tile),
                                 std::min(tile, h - ty * tile)});
        if (!mipmap || (w == 1 && h == 1))
            break;
        w = std::max(w / 2, 1);
        h = std::max(h / 2, 1);
    }
    Writer chunks;
    std::vector<uint64_t> offsets;
    // Chunks follow the header and the table of one 8-byte offset per tile.
    const size_t chunksAt = header.size() + 8 * tiles.size();
    for (const Tile& t : tiles) {
        offsets.push_back(chunksAt + chunks.size());
        // Each chunk starts with tile x, tile y, level x and level y (equal for a mipmap), then
        // the data's byte count.
        chunks.u32(uint32_t(t.x)).u32(uint32_t(t.y)).u32(uint32_t(t.level)).u32(uint32_t(t.level));
        chunks.u32(uint32_t(4 * t.w * t.h));
        for (int i = 0; i < t.w * t.h; ++i)
            chunks.f32(float(i % 5) / 4.0f);
    }
    Writer w;
    w.raw(header.bytes());
    for (const uint64_t offset : offsets)
        w.u64(offset);
    return w.raw(chunks.bytes()).bytes();
}

// Two scanline parts, one line a chunk, each chunk led by its part's number. The
// parts must share their display window.
Bytes exrMultiPart()
{
    // The first part is 7 × 5 and the second 3 × 2; both use the 7 × 5 display window, and the
    // probe reports 7 × 5.
    const int sizes[2][2] = {{7, 5}, {3, 2}};
    Writer headers;
    // Version 2 with the multi-part flag bit set.
    headers.text("\x76\x2f\x31\x01").u32(2 | 0x1000);
    for (int part = 0; part < 2; ++part) {
        exrRequiredAttributes(headers, sizes[part][0], sizes[part][1], {7, 5});
        // Both names are five letters, so the fixed size 5 fits either.
        headers.zstring("name").zstring("string").u32(5).text(part == 0 ? "first" : "other");
        headers.zstring("type").zstring("string").u32(13).text("scanlineimage");
        headers.zstring("chunkCount").zstring("int").u32(4).u32(uint32_t(sizes[part][1]));
        headers.u8(0);
    }
    // After the last part's header, one more zero byte ends the list of headers.
    headers.u8(0); // no more parts
    Writer chunks;
    std::vector<uint64_t> offsets;
    // One table of offsets for all the parts, part by part: 5 + 2 = 7 entries of 8 bytes.
    const size_t chunksAt = headers.size() + 8 * (sizes[0][1] + sizes[1][1]);
    for (int part = 0; part < 2; ++part) {
        for (int y = 0; y < sizes[part][1]; ++y) {
            offsets.push_back(chunksAt + chunks.size());
            // Chunk layout here: part number, row, byte count, then that row's floats.
            chunks.u32(uint32_t(part)).u32(uint32_t(y)).u32(uint32_t(4 * sizes[part][0]));
            for (int x = 0; x < sizes[part][0]; ++x)
                chunks.f32(float((x + y + part) % 3) / 2.0f);
        }
    }
    Writer w;
    w.raw(headers.bytes());
    for (const uint64_t offset : offsets)
        w.u64(offset);
    return w.raw(chunks.bytes()).bytes();
}

// DICOM data elements.
class DicomWriter {
public:
    // Explicit VR writes each element's two-letter type; implicit writes only tag and length.
    DicomWriter(bool explicitVr) : m_explicit(explicitVr) {}

    DicomWriter& element(uint16_t group, uint16_t number, const char* vr, Bytes value)
    {
        // Values are padded to an even length, with a zero byte for UI and OB and a space for the
        // other types.
        if (value.size() % 2)
            value.push_back(std::strcmp(vr, "UI") == 0 || std::strcmp(vr, "OB") == 0 ? 0 : ' ');
        m_w.u16(group).u16(number);
        // These four types take two reserved bytes and a 32-bit length; the rest take a 16-bit
        // length.
        const bool longForm = std::strcmp(vr, "OB") == 0 || std::strcmp(vr, "OW") == 0
                              || std::strcmp(vr, "SQ") == 0 || std::strcmp(vr, "UN") == 0;
        if (!m_explicit)
            m_w.u32(uint32_t(value.size()));
        else if (longForm)
            m_w.text(vr).u16(0).u32(uint32_t(value.size()));
        else
            m_w.text(vr).u16(uint32_t(value.size()));
        m_w.raw(value);
        return *this;
    }
    DicomWriter& text(uint16_t group, uint16_t number, const char* vr, const std::string& s)
    {
        return element(group, number, vr, Bytes(s.begin(), s.end()));
    }
    DicomWriter& us(uint16_t group, uint16_t number, uint16_t v)
    {
        return element(group, number, "US", Writer().u16(v).bytes());
    }
    // Opens an element of undefined length (a sequence, or encapsulated pixel data).
    DicomWriter& open(uint16_t group, uint16_t number, const char* vr)
    {
        m_w.u16(group).u16(number);
        if (m_explicit)
            m_w.text(vr).u16(0);
        // 0xffffffff is the undefined length, ended by close().
        m_w.u32(0xffffffff);
        return *this;
    }
    DicomWriter& item(const Bytes& content)
    {
        // An item tag and the content's length, then the content.
        m_w.u16(0xfffe).u16(0xe000).u32(uint32_t(content.size())).raw(content);
        return *this;
    }
    DicomWriter& close() // the sequence delimiter
    {
        m_w.u16(0xfffe).u16(0xe0dd).u32(0);
        return *this;
    }
    const Bytes& bytes() const { return m_w.bytes(); }

private:
    bool m_explicit;
    Writer m_w;
};

enum class DicomKind { ExplicitGrey, ImplicitWithSequence, EncapsulatedJpeg };

Bytes dicomFile(DicomKind kind)
{
    const int width = 24, height = 16;
    // The transfer syntax written into the meta group matches the kind of data set built below.
    const char* syntax = kind == DicomKind::ImplicitWithSequence ? "1.2.840.10008.1.2"
                         : kind == DicomKind::EncapsulatedJpeg   ? "1.2.840.10008.1.2.4.50"
                                                                 : "1.2.840.10008.1.2.1";
    // The meta group is always written with explicit VR, whatever the data set uses.
    DicomWriter meta(true);
    meta.element(0x0002, 0x0001, "OB", {0, 1});
    meta.text(0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.7");
    meta.text(0x0002, 0x0003, "UI", "1.2.3.4");
    meta.text(0x0002, 0x0010, "UI", syntax);
    // Only the implicit kind writes its data set without VR.
    DicomWriter data(kind != DicomKind::ImplicitWithSequence);
    data.text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
    data.text(0x0008, 0x0018, "UI", "1.2.3.4");
    if (kind == DicomKind::ImplicitWithSequence) {
        // A sequence of undefined length whose item holds its own (smaller) image size.
        DicomWriter inner(false);
        // The nested item claims 3 × 3, while the top-level rows and columns below give 16 × 24.
        inner.us(0x0028, 0x0010, 3).us(0x0028, 0x0011, 3);
        data.open(0x0008, 0x1115, "SQ").item(inner.bytes()).close();
    }
    data.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
    data.us(0x0028, 0x0010, height).us(0x0028, 0x0011, width);
    data.us(0x0028, 0x0100, 8).us(0x0028, 0x0101, 8).us(0x0028, 0x0102, 7).us(0x0028, 0x0103, 0);
    if (kind == DicomKind::EncapsulatedJpeg) {
        Bytes jpeg = encode(".jpg", testImage({width, height}, CV_8UC1));
        // Fragments are padded to an even length, as elements are.
        if (jpeg.size() % 2)
            jpeg.push_back(0);
        // An empty first item (the offset table), then one fragment holding the whole JPEG, then
        // the delimiter.
        data.open(0x7fe0, 0x0010, "OB").item({}).item(jpeg).close();
    } else {
        data.element(0x7fe0, 0x0010, "OW", greyBlock(width * height, 9));
    }
    Writer w;
    // A 128-byte preamble of zeros, then the four-letter signature the probe refuses.
    w.fill(128, 0).text("DICM");
    DicomWriter group(true);
    // The meta group's length element counts the bytes of the meta elements after it.
    group.element(0x0002, 0x0000, "UL", Writer().u32(uint32_t(meta.bytes().size())).bytes());
    return w.raw(group.bytes()).raw(meta.bytes()).raw(data.bytes()).bytes();
}

// Bytes that belong to no segment, between the first two; the decoder skips
// them with a warning.
Bytes jpegWithStrayBytes()
{
    Bytes b = encode(".jpg", testImage({21, 13}, CV_8UC3));
    // The first segment after the 2-byte start marker begins at 2 and its length field at 4 counts
    // itself but not the marker, so the next segment starts at 4 + length: 20 for a 16-byte first
    // segment.
    const size_t next = 4 + (size_t(b[4]) << 8 | b[5]);
    // Three bytes that begin with no 0xff, so they cannot be read as a marker.
    b.insert(b.begin() + long(next), {0x00, 0x42, 0x13});
    return b;
}

Bytes textFile(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Comments between the header fields, binary samples.
Bytes pgmWithComments()
{
    // Comments may sit before and after header fields; the single blank after 255 leads straight
    // into the six sample bytes of a 3 × 2 image.
    return Writer().text("P5\n# made by hand\n3 2 # width, height\n# and then\n255\n")
        .u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).bytes();
}

// One digit a pixel, with and without blanks between them.
Bytes pbmDigits()
{
    // P1 digits need no separators, so 10101, 0 1 0 1 0 and 11 100 each give a row of five; the
    // final newline is trailing white space, so the text flag is set for this case.
    return textFile("P1\n5 3\n10101\n0 1 0 1 0\n11 100\n");
}

// One row per hand-built file with the size the probe must report.
struct CraftedCase {
    const char* name;
    std::function<Bytes()> make;
    const char* format;
    int width;
    int height;
    bool decodable; // whether the program's reader decodes it too, or refuses it
    // Set only for the digit PBM, so lastDataByte can ignore its closing blank.
    bool text = false;
};

std::ostream& operator<<(std::ostream& out, const CraftedCase& c) { return out << c.name; }

// Each make function builds the same bytes every time it is called.
const CraftedCase kCrafted[] = {
    {"BmpRle8", [] { return bmpRunLengths(false); }, "BMP", 12, 5, true},
    {"BmpRle4", [] { return bmpRunLengths(true); }, "BMP", 12, 5, true},
    {"BmpCoreHeader", bmpCoreHeader, "BMP", 5, 3, true},
    {"BmpTopDown", bmpTopDown, "BMP", 6, 4, true},
    {"JpegStrayBytes", jpegWithStrayBytes, "JPEG", 21, 13, true},
    {"TiffTiledBigEndian", tiffTiled, "TIFF", 20, 18, true},
    {"TiffPlanar", tiffPlanar, "TIFF", 9, 7, true},
    {"BigTiff", tiffBig, "TIFF", 11, 6, true},
    // The reader turns down byte-run Sun rasters of every depth.
    {"SunRasterRuns", sunRasterRuns, "Sun raster", 10, 4, false},
    {"Jpeg2000Codestream", jpeg2000Codestream, "JPEG 2000", 70, 50, true},
    {"ExrTiled", [] { return exrTiled(false); }, "OpenEXR", 19, 10, true},
    {"ExrMipmap", [] { return exrTiled(true); }, "OpenEXR", 19, 10, true},
    {"ExrMultiPart", exrMultiPart, "OpenEXR", 7, 5, true},
    {"PgmComments", pgmWithComments, "PGM", 3, 2, true},
    {"PbmDigits", pbmDigits, "PBM", 5, 3, true, true},
};

class CraftedFile : public ::testing::TestWithParam<CraftedCase> {};

TEST_P(CraftedFile, ProbesOkWithItsFormatAndSize)
{
    const CraftedCase& c = GetParam();
    const Bytes bytes = c.make();
    const ImageProbe p = probe(bytes);
    EXPECT_TRUE(p.ok) << p.problem;
    EXPECT_EQ(p.header.format, c.format);
    EXPECT_EQ(p.header.width, c.width);
    EXPECT_EQ(p.header.height, c.height);
    const cv::Mat decoded = decode(bytes);
    // An undecodable case must be refused by the reader, and expectOpenCvPixels then also needs
    // OpenCV to return an empty image.
    if (c.decodable)
        EXPECT_EQ(decoded.size(), cv::Size(c.width, c.height));
    else
        EXPECT_TRUE(decoded.empty());
    expectOpenCvPixels(decoded, bytes);
}

TEST_P(CraftedFile, EveryShorterPrefixIsRefused)
{
    const Bytes bytes = GetParam().make();
    const size_t end = lastDataByte(bytes, GetParam().text) + 1;
    // Crafted files are small, so every prefix up to the last data byte is probed, one byte at a
    // time.
    for (size_t cut = 0; cut < end; ++cut)
        ASSERT_FALSE(probe(bytes, cut).ok) << cut << " of " << bytes.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Table, CraftedFile, ::testing::ValuesIn(kCrafted),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Headers that promise huge images -----------------------------------------

Bytes pngChunk(const char* type, const Bytes& data)
{
    // Length, type, data, then the CRC written as zero; the Png and PngLargestSide bomb cases
    // expect such files to be reported ok.
    return Writer(true).u32(uint32_t(data.size())).text(type).raw(data).u32(0).bytes();
}

Bytes pngFile(uint32_t width, uint32_t height, bool withData = true)
{
    Writer w;
    w.text("\x89PNG\r\n\x1a\n");
    // IHDR's 13 bytes: width, height, bit depth 8, colour type 2, then zero compression, filter
    // and interlace; the whole chunk ends at byte 33.
    const Bytes header = Writer(true).u32(width).u32(height).u8(8).u8(2).u8(0).u8(0).u8(0).bytes();
    w.raw(pngChunk("IHDR", header));
    if (withData)
        w.raw(pngChunk("IDAT", {0x78, 0x9c, 0x63, 0x60, 0x18, 0x05, 0x00, 0x00}));
    return w.raw(pngChunk("IEND", {})).bytes();
}

Bytes jpegFile(uint16_t width, uint16_t height, uint16_t frameMarker = 0xc0)
{
    Writer w(true);
    w.u16(0xffd8);
    // The frame segment: length 17 = 2 + precision + height + width + count + 3 components of 3
    // bytes; frameMarker 0xc0 writes a baseline frame and 0xc2 a progressive one.
    w.u16(0xff00 | frameMarker).u16(17).u8(8).u16(height).u16(width).u8(3);
    // The first component has 2 × 2 sampling and the other two 1 × 1.
    w.u8(1).u8(0x22).u8(0).u8(2).u8(0x11).u8(1).u8(3).u8(0x11).u8(1);
    // The scan header: length 12 = 2 + count + 3 × 2 + 3, spectral range 0 to 63, no
    // approximation.
    w.u16(0xffda).u16(12).u8(3).u8(1).u8(0x00).u8(2).u8(0x11).u8(3).u8(0x11).u8(0).u8(63).u8(0);
    w.u8(0x12).u8(0xff).u8(0x00).u8(0x34).u8(0xff).u8(0xd0).u8(0x56); // a stuffed byte, a restart
    return w.u16(0xffd9).bytes();
}

Bytes webpCanvas(uint32_t width, uint32_t height)
{
    Writer w;
    w.text("RIFF").u32(4 + 18 + 14).text("WEBP");
    // The canvas size is stored less one, as 24 bits little-endian: a low byte then two bytes, so
    // 16383 becomes fe 3f 00.
    w.text("VP8X").u32(10).u32(0).u8((width - 1) & 0xff).u16((width - 1) >> 8);
    w.u8((height - 1) & 0xff).u16((height - 1) >> 8);
    // The VP8L signature byte followed by zero size bits, which stand for 1 × 1.
    w.text("VP8L").u32(6).u8(0x2f).u32(0).u8(0); // a 1 × 1 bitstream header
    return w.bytes();
}

Bytes bmpHeader(int32_t width, int32_t height, uint32_t dataOffset = 54)
{
    Writer w;
    // The file size field says 118 bytes whatever the image, and 64 bytes of data follow the
    // 54-byte headers.
    w.raw(bmpFileHeader(54 + 64, dataOffset));
    w.u32(40).u32(uint32_t(width)).u32(uint32_t(height)).u16(1).u16(24).u32(0).u32(0);
    w.u32(2835).u32(2835).u32(0).u32(0).fill(64, 0x55);
    return w.bytes();
}

// One deflated strip of a few bytes standing for the whole image.
Bytes tiffOneStrip(uint32_t width, uint32_t height)
{
    // Width and height as LONG, compression 8, and rows per strip equal to the height, so a single
    // 16-byte strip covers the whole claimed image.
    return makeTiff(false, false,
                    {{256, 4, {width}}, {257, 4, {height}}, {258, 3, {8}}, {259, 3, {8}},
                     {262, 3, {1}}, {277, 3, {1}}, {278, 4, {height}}},
                    {greyBlock(16, 3)}, 273, 279);
}

Bytes exrHeaderOnly(int32_t xMin, int32_t yMin, int32_t xMax, int32_t yMax)
{
    Writer w;
    // Version 2 with no flags: one scanline part.
    w.text("\x76\x2f\x31\x01").u32(2);
    w.zstring("compression").zstring("compression").u32(1).u8(3);
    // The window is stored as signed values; the probe takes width as xMax - xMin + 1, so 0 to
    // 29999 gives 30000, 10 to 9 gives 0 and the span of four billion fits no int.
    w.zstring("dataWindow").zstring("box2i").u32(16).u32(uint32_t(xMin)).u32(uint32_t(yMin))
        .u32(uint32_t(xMax)).u32(uint32_t(yMax));
    // The zero ends the header; 64 zero bytes follow in place of the offset table and data.
    return w.u8(0).fill(64, 0).bytes();
}

Bytes hdrFile(const std::string& sizeLine, const Bytes& data)
{
    // Header lines, a blank line ending the header, then the size line, with -Y giving the height
    // and +X the width.
    return Writer()
        .text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n" + sizeLine + "\n")
        .raw(data)
        .bytes();
}

// SOC, SIZ for one 8-bit component, one tile-part of four bytes, EOC.
Bytes j2kCodestream(uint32_t width, uint32_t height, uint32_t xOrigin = 0)
{
    Writer w(true);
    // SOC, then SIZ of length 41: capabilities, image size, image origin, then the tile size; the
    // image width is the size less the origin, so an origin of 100 with a width of 100 leaves 0.
    w.u16(0xff4f).u16(0xff51).u16(41).u16(0).u32(width).u32(height).u32(xOrigin).u32(0);
    // One tile covering the image; the component is 8-bit unsigned (7 means 8 bits), sampled 1 ×
    // 1.
    w.u32(width).u32(height).u32(0).u32(0).u16(1).u8(7).u8(1).u8(1);
    // SOT of length 10: tile 0, tile-part length 18 (12 SOT bytes + 2 SOD bytes + 4 data bytes),
    // part 0 of 1; then SOD and the data.
    w.u16(0xff90).u16(10).u16(0).u32(12 + 2 + 4).u8(0).u8(1).u16(0xff93).u32(0x01020304);
    return w.u16(0xffd9).bytes();
}

Bytes dicomBomb()
{
    DicomWriter meta(true);
    meta.text(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
    DicomWriter data(true);
    // Claims 30000 × 30000 over only 100 bytes of pixel data, and lacks the meta group's length
    // element.
    data.us(0x0028, 0x0002, 1).us(0x0028, 0x0010, 30000).us(0x0028, 0x0011, 30000);
    data.us(0x0028, 0x0100, 8).element(0x7fe0, 0x0010, "OW", greyBlock(100, 1));
    return Writer().fill(128, 0).text("DICM").raw(meta.bytes()).raw(data.bytes()).bytes();
}

struct BombCase {
    const char* name;
    std::function<Bytes()> make;
    const char* format;
    int width;
    int height;
    // When empty the probe must answer ok, since a claimed size alone is no damage.
    std::string problem; // empty: the structure is whole, only the size is absurd
};

std::ostream& operator<<(std::ostream& out, const BombCase& c) { return out << c.name; }

const BombCase kBombs[] = {
    {"Png", [] { return pngFile(30000, 30000); }, "PNG", 30000, 30000, ""},
    {"PngLargestSide", [] { return pngFile(0x7fffffff, 1); }, "PNG", 0x7fffffff, 1, ""},
    // Two bytes of scan data cannot hold the DC coefficients of 14 million blocks.
    {"Jpeg", [] { return jpegFile(30000, 30000); }, "JPEG", 30000, 30000, kDataDamaged},
    {"JpegProgressive", [] { return jpegFile(30000, 30000, 0xc2); }, "JPEG", 30000, 30000,
     kDataDamaged},
    {"WebpCanvas", [] { return webpCanvas(16383, 16383); }, "WebP", 16383, 16383, ""},
    {"Tiff", [] { return tiffOneStrip(65000, 65000); }, "TIFF", 65000, 65000, ""},
    {"Jpeg2000", [] { return j2kCodestream(30000, 30000); }, "JPEG 2000", 30000, 30000, ""},
    {"Bmp", [] { return bmpHeader(30000, 30000); }, "BMP", 30000, 30000, kEndsEarly},
    {"Ppm", [] { return textFile("P6\n30000 30000\n255\n" + std::string(100, 'x')); }, "PPM",
     30000, 30000, kEndsEarly},
    {"PgmText", [] { return textFile("P2 30000 30000 255 1 2 3 "); }, "PGM", 30000, 30000,
     kEndsEarly},
    {"Exr", [] { return exrHeaderOnly(0, 0, 29999, 29999); }, "OpenEXR", 30000, 30000, kEndsEarly},
    {"ExrFarFromTheOrigin", [] { return exrHeaderOnly(-2000000000, 0, 2000000000, 9); }, "OpenEXR",
     0, 0, kNoSize},
    {"Hdr", [] { return hdrFile("-Y 30000 +X 30000", {2, 2, 0x75, 0x30, 0x80 + 100, 7}); },
     "Radiance HDR", 30000, 30000, kEndsEarly},
    {"SunRaster",
     [] { return Writer().raw(sunRasterHeader(30000, 30000, 24, 0, 1)).fill(50, 1).bytes(); },
     "Sun raster", 30000, 30000, kEndsEarly},
};

class Bomb : public ::testing::TestWithParam<BombCase> {};

TEST_P(Bomb, GivesTheClaimedSizeWithoutAllocatingForIt)
{
    const BombCase& c = GetParam();
    const Bytes bytes = c.make();
    // Every bomb file is tiny, so memory in proportion to the claimed size could only come from
    // the header.
    ASSERT_LT(bytes.size(), 2000u);
    ImageProbe p;
    {
        // Counts heap use only while this object lives, around the one probe call;
        // allocationsCounted() is false in builds that cannot count, and then only the answers are
        // checked.
        const test::AllocationCounter allocations;
        p = probe(bytes);
        // A few short strings at most, however large the claimed image.
        if (test::allocationsCounted()) {
            EXPECT_LE(allocations.bytes(), 4096u);
        }
    }
    // ok must be true exactly when no problem is expected, and the size must be reported even when
    // the file is refused.
    EXPECT_EQ(p.ok, c.problem.empty()) << p.problem;
    EXPECT_EQ(p.problem, c.problem);
    EXPECT_EQ(p.header.format, c.format);
    EXPECT_EQ(p.header.width, c.width);
    EXPECT_EQ(p.header.height, c.height);
}

INSTANTIATE_TEST_SUITE_P(Table, Bomb, ::testing::ValuesIn(kBombs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Headers that contradict themselves or the file -----------------------------

struct DamagedCase {
    const char* name;
    std::function<Bytes()> make;
    std::string problem;
};

std::ostream& operator<<(std::ostream& out, const DamagedCase& c) { return out << c.name; }

Bytes withPngChunkAfterHeader(const char* type, uint32_t claimedLength)
{
    // IHDR ends at byte 33, so the new chunk becomes the first after the header.
    Bytes file = pngFile(4, 4, false);
    // Only the chunk's length, type and eight zero bytes: 0x7ffffff0 reaches past the file's end,
    // while 0x80000000 is above the largest length a PNG chunk may have.
    const Bytes chunk = Writer(true).u32(claimedLength).text(type).fill(8, 0).bytes();
    file.insert(file.begin() + 33, chunk.begin(), chunk.end());
    return file;
}

// Each row names the one problem text the probe must give; rows not using the shared constants
// carry their own wording.
const DamagedCase kDamagedCases[] = {
    {"PngZeroWidth", [] { return pngFile(0, 10); }, kNoSize},
    {"PngWidthBeyondInt", [] { return pngFile(0x80000000u, 1); }, kNoSize},
    {"PngChunkLengthPastTheEnd", [] { return withPngChunkAfterHeader("IDAT", 0x7ffffff0); },
     kEndsEarly},
    {"PngChunkLengthNegative", [] { return withPngChunkAfterHeader("IDAT", 0x80000000u); },
     kDamaged},
    {"PngChunkTypeNotLetters", [] { return withPngChunkAfterHeader("ID\x01T", 0); }, kDamaged},
    {"PngWithoutHeaderChunk",
     [] { return Writer().text("\x89PNG\r\n\x1a\n").raw(pngChunk("IEND", {})).bytes(); }, kDamaged},
    {"PngWithoutData", [] { return pngFile(4, 4, false); }, "the file holds no image data"},
    {"JpegZeroHeight", [] { return jpegFile(10, 0); }, kNoSize},
    {"JpegSegmentPastTheEnd",
     [] { return Writer(true).u16(0xffd8).u16(0xffe0).u16(0xfff0).fill(40, 0).bytes(); },
     kEndsEarly},
    {"JpegSegmentLengthBelowTwo",
     [] { return Writer(true).u16(0xffd8).u16(0xffe0).u16(1).fill(40, 0).bytes(); }, kDamaged},
    {"JpegScanBeforeFrame",
     [] {
         Bytes b = jpegFile(8, 8);
         // The frame segment is 19 bytes: its 2-byte marker plus the length of 17.
         b.erase(b.begin() + 2, b.begin() + 2 + 19); // drop the SOF segment
         return b;
     },
     kDamaged},
    {"JpegWithoutScan",
     [] {
         Bytes b = jpegFile(8, 8);
         // Keeps the start marker and the frame segment, then ends the file at once.
         b.resize(2 + 19);
         return Writer().raw(b).u8(0xff).u8(0xd9).bytes();
     },
     "the file holds no image data"},
    {"BmpNegativeWidth", [] { return bmpHeader(-5, 5); }, kNoSize},
    {"BmpZeroHeight", [] { return bmpHeader(5, 0); }, kNoSize},
    {"BmpHeightOfMinusTwoToThe31", [] { return bmpHeader(5, INT32_MIN); }, kNoSize},
    {"BmpDataInsideTheHeader", [] { return bmpHeader(2, 2, 20); }, kDamaged},
    {"BmpUnknownHeaderSize",
     [] {
         Bytes b = bmpHeader(2, 2);
         // The low byte of the info header's size field; 20 is not a header size the probe knows.
         b[14] = 20;
         return b;
     },
     kDamaged},
    {"BmpEmbeddedPng",
     [] {
         Bytes b = bmpHeader(2, 2);
         // The low byte of the compression field at offset 30, 14 + 16.
         b[30] = 5;
         return b;
     },
     "the image is in a variant of its format this program does not read"},
    {"TiffDirectoryPastTheEnd",
     [] { return Writer().text("II*").u8(0).u32(0x7fffff00).fill(16, 0).bytes(); }, kEndsEarly},
    {"TiffDirectoryInTheHeader",
     [] { return Writer().text("II*").u8(0).u32(4).fill(16, 0).bytes(); },
     kDamaged},
    {"TiffZeroWidth", [] { return tiffOneStrip(0, 10); }, kNoSize},
    {"TiffTooFewStrips",
     [] {
         // Ten rows at two a strip need five strips, but the directory lists one.
         return makeTiff(false, false,
                         {{256, 3, {10}}, {257, 3, {10}}, {258, 3, {8}}, {259, 3, {1}},
                          {277, 3, {1}}, {278, 3, {2}}},
                         {greyBlock(20, 1)}, 273, 279);
     },
     kDamaged},
    {"TiffStripPastTheEnd",
     [] {
         Bytes b = tiffOneStrip(4, 4);
         // Drops the strip's last byte, the file's last.
         b.resize(b.size() - 1);
         return b;
     },
     kEndsEarly},
    {"WebpWithoutImageChunk",
     [] {
         // The RIFF size covers only the VP8X chunk, so no image chunk exists.
         return Writer().text("RIFF").u32(4 + 18).text("WEBP").text("VP8X").u32(10).fill(10, 0)
             .bytes();
     },
     "the file holds no image data"},
    {"WebpRiffPastTheEnd",
     [] {
         Bytes b = webpCanvas(10, 10);
         // The low byte of the RIFF size: 36 becomes 38, two bytes beyond the 44-byte file.
         b[4] += 2;
         return b;
     },
     kEndsEarly},
    {"WebpBrokenStartCode",
     [] {
         // Ten zero bytes stand where the lossy frame's start code belongs.
         return Writer().text("RIFF").u32(4 + 18).text("WEBP").text("VP8 ").u32(10).fill(10, 0)
             .bytes();
     },
     kDamaged},
    {"PpmZeroWidth", [] { return textFile("P6\n0 5\n255\n"); }, kNoSize},
    {"PgmMaximumAbove16Bits", [] { return textFile("P5\n2 2\n70000\n12345678"); }, kDamaged},
    {"PgmLetterAmongTextSamples", [] { return textFile("P2\n2 1\n255\n1 x\n"); }, kDamaged},
    {"PgmNoBlankBeforeRaster", [] { return textFile("P5\n2 1\n255x12"); }, kDamaged},
    {"PamUnknownField",
     [] { return textFile("P7\nWIDTH 2\nHEIGHT 1\nDEPTHS 1\nMAXVAL 255\nENDHDR\nab"); }, kDamaged},
    {"PamWithoutDepth", [] { return textFile("P7\nWIDTH 2\nHEIGHT 1\nMAXVAL 255\nENDHDR\nab"); },
     kDamaged},
    {"PfmScaleNotANumber", [] { return textFile("Pf\n1 1\nscale\n1234"); }, kDamaged},
    {"HdrZeroHeight", [] { return hdrFile("-Y 0 +X 10", Bytes(40, 1)); }, kNoSize},
    {"HdrSameAxisTwice", [] { return hdrFile("-Y 1 +Y 10", Bytes(40, 1)); }, kDamaged},
    {"HdrRunBeyondTheRow", [] { return hdrFile("-Y 1 +X 8", {2, 2, 0, 8, 0x80 + 100, 7}); },
     kDamaged},
    {"HdrEmptyLiteral", [] { return hdrFile("-Y 1 +X 8", {2, 2, 0, 8, 0, 7}); }, kDamaged},
    {"HdrRowWidthDisagrees", [] { return hdrFile("-Y 1 +X 8", {2, 2, 0, 9, 0x88, 7}); }, kDamaged},
    {"SunRasterDepthSeven",
     [] { return Writer().raw(sunRasterHeader(2, 2, 7, 0, 1)).fill(16, 1).bytes(); }, kDamaged},
    {"SunRasterColourMapPastTheEnd",
     [] {
         Bytes b = Writer().raw(sunRasterHeader(2, 2, 8, 0, 1)).fill(16, 1).bytes();
         b[31] = 200; // colour map length
         return b;
     },
     kEndsEarly},
    {"Jpeg2000OriginPastTheEnd", [] { return j2kCodestream(100, 100, 100); }, kNoSize},
    {"Jpeg2000TilePartPastTheEnd",
     [] {
         Bytes b = j2kCodestream(16, 16);
         b[b.size() - 12] = 0x40; // the tile-part's length
         return b;
     },
     kEndsEarly},
    {"Jpeg2000WithoutEndMarker",
     [] {
         Bytes b = j2kCodestream(16, 16);
         // The last byte of the end-of-codestream marker, so the file no longer ends with one.
         b[b.size() - 1] = 0x00;
         return b;
     },
     kDamaged},
    {"ExrInvertedWindow", [] { return exrHeaderOnly(10, 0, 9, 9); }, kNoSize},
    {"ExrWithoutWindow",
     [] { return Writer().text("\x76\x2f\x31\x01").u32(2).u8(0).fill(16, 0).bytes(); }, kNoSize},
    {"ExrAttributeSizeNegative",
     [] {
         // 0xfffffff0 taken as a signed size is negative.
         return Writer().text("\x76\x2f\x31\x01").u32(2).zstring("x").zstring("int").u32(0xfffffff0)
             .fill(16, 0).bytes();
     },
     kDamaged},
    {"ExrChunkInsideTheTable",
     [] {
         Bytes b = exrTiled(false);
         // The offset table follows the header's last attribute and its closing zero.
         const char last[] = "tiledesc";
         // The search includes the terminating zero, so it finds the type string tiledesc\0, which
         // follows the name tiles\0; then 9 bytes past the type, the 4-byte size, the 9-byte value
         // and the header's closing zero.
         const size_t table = size_t(std::search(b.begin(), b.end(), last, last + 9) - b.begin())
                              + 9 + 4 + 9 + 1;
         // The first table entry becomes offset 0, which points inside the header rather than past
         // the table.
         std::fill(b.begin() + long(table), b.begin() + long(table) + 8, 0);
         return b;
     },
     kDamaged},
};

class DamagedHeader : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedHeader, IsRefusedWithItsProblem)
{
    const DamagedCase& c = GetParam();
    const ImageProbe p = probe(c.make());
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.problem, c.problem);
    // Even a refused file must be named by its format, since each keeps its signature.
    EXPECT_NE(p.header.format, "");
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedHeader, ::testing::ValuesIn(kDamagedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Medical images: refused by their signature, whatever follows ---------------

struct DicomCase {
    const char* name;
    std::function<Bytes()> make;
};

std::ostream& operator<<(std::ostream& out, const DicomCase& c) { return out << c.name; }

const DicomCase kDicomCases[] = {
    {"Explicit", [] { return dicomFile(DicomKind::ExplicitGrey); }},
    {"ImplicitWithSequence", [] { return dicomFile(DicomKind::ImplicitWithSequence); }},
    {"JpegFragments", [] { return dicomFile(DicomKind::EncapsulatedJpeg); }},
    {"ClaimingAHugeImage", dicomBomb},
    {"CutShort",
     [] {
         Bytes b = dicomFile(DicomKind::ExplicitGrey);
         b.resize(b.size() / 2);
         return b;
     }},
    {"ItemOutsideASequence",
     [] {
         Bytes b = dicomFile(DicomKind::EncapsulatedJpeg);
         // The delimiter's tag is stored little-endian, fe ff dd e0, so this byte is the low byte
         // of its element number.
         b[b.size() - 6] = 0x10; // the sequence delimiter becomes an unknown item tag
         return b;
     }},
    {"SignatureAlone", [] { return Writer().fill(128, 0).text("DICM").bytes(); }},
};

class DicomFile : public ::testing::TestWithParam<DicomCase> {};

TEST_P(DicomFile, IsRefusedByItsSignatureAlone)
{
    const Bytes bytes = GetParam().make();
    ImageProbe p;
    {
        // Nothing past the signature is read, so nothing grows with the file.
        const test::AllocationCounter allocations;
        p = probe(bytes);
        if (test::allocationsCounted()) {
            // 256 bytes is well under any copy of the larger files here, so reading past the
            // signature would show.
            EXPECT_LE(allocations.bytes(), 256u);
        }
    }
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.header.format, "DICOM");
    EXPECT_EQ(p.problem, kDicom);
    // The size stays 0 × 0 even for files whose header gives one.
    EXPECT_EQ(p.header.width, 0);
    EXPECT_EQ(p.header.height, 0);
    // The program's reader must refuse DICOM files too.
    EXPECT_TRUE(decode(bytes).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, DicomFile, ::testing::ValuesIn(kDicomCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Headers that promise more pixels than the data holds -----------------------

// What the program's reader says about the bytes as a file: empty when it reads them.
std::string readProblem(const Bytes& bytes)
{
    const test::TempDir dir;
    const std::string path = dir.file("image");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                std::streamsize(bytes.size()));
    const ImageFileRead read = readImageFile(path);
    // Success and a non-empty image must go together, so the problem text alone tells the outcome.
    EXPECT_EQ(read.ok(), !read.image.empty());
    return read.ok() ? std::string() : read.problem;
}

// A crop of a real photo, so that the compressed data is as dense as a photo's.
cv::Mat photo64x48(int type = CV_8UC3)
{
    // clone() gives the crop its own contiguous buffer, detached from the whole photo.
    cv::Mat crop = test::samplePhoto("coffee.png")(cv::Rect(200, 100, 64, 48)).clone();
    // The grey version is channel 1 of the BGR crop.
    if (type == CV_8UC1)
        cv::extractChannel(crop, crop, 1);
    return crop;
}

uint32_t crc32(const uint8_t* data, size_t size)
{
    // The bitwise CRC-32 used for PNG chunks: start and final XOR of all ones.
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
}

void putBigEndian(Bytes& b, size_t at, uint32_t value, int size)
{
    // Writes the low `size` bytes of value, the most significant first: (0x0102, at, 2) gives 01
    // 02; at + size must lie within b.
    for (int i = 0; i < size; ++i)
        b[at + size_t(i)] = uint8_t(value >> (8 * (size - 1 - i)));
}

// The JPEG with its frame header (SOF0 or SOF2) claiming another size.
Bytes jpegClaiming(const std::vector<int>& params, int type, int width, int height)
{
    Bytes b = encode(".jpg", photo64x48(type), params);
    size_t at = 2;
    // `at` is always at a segment's 0xff; segments are skipped by their length until SOF0 or SOF2,
    // for example from 2 to 20 past a 16-byte first segment.
    while (at + 4 < b.size() && !(b[at + 1] == 0xc0 || b[at + 1] == 0xc2))
        at += 2 + (size_t(b[at + 2]) << 8 | b[at + 3]);
    EXPECT_LT(at + 9, b.size()) << "no frame header";
    // In the frame segment, marker and length take 4 bytes and precision 1, so the height is at at
    // + 5 and the width at at + 7.
    putBigEndian(b, at + 5, uint32_t(height), 2);
    putBigEndian(b, at + 7, uint32_t(width), 2);
    return b;
}

// The PNG with its header claiming another size (its CRC made right again).
Bytes pngClaiming(int width, int height)
{
    Bytes b = encode(".png", photo64x48());
    // IHDR's data starts at 16, after the 8-byte signature and the chunk's length and type.
    putBigEndian(b, 16, uint32_t(width), 4);
    putBigEndian(b, 20, uint32_t(height), 4);
    // The CRC covers the chunk type and its 13 data bytes (17 bytes from offset 12) and sits right
    // after them at 29.
    putBigEndian(b, 29, crc32(&b[12], 17), 4);
    return b;
}

// The PNG with its compressed stream cut in the middle, inside a well-formed chunk.
Bytes pngWithShortStream()
{
    const Bytes whole = encode(".png", photo64x48());
    const char data[] = "IDAT";
    // The chunk starts 4 bytes before the type, at its length field.
    const size_t chunk = size_t(std::search(whole.begin(), whole.end(), data, data + 4)
                                - whole.begin()) - 4;
    const uint32_t length = uint32_t(whole[chunk]) << 24 | uint32_t(whole[chunk + 1]) << 16
                            | uint32_t(whole[chunk + 2]) << 8 | whole[chunk + 3];
    const uint32_t kept = length / 2;
    // Keeps everything up to the first IDAT's header and half of its data, dropping any later IDAT
    // chunks along with the old end.
    Bytes b(whole.begin(), whole.begin() + long(chunk + 8 + kept));
    putBigEndian(b, chunk, kept, 4);
    b.resize(b.size() + 4);
    // The new CRC covers the type and the kept data, so the chunk is whole and only the compressed
    // stream ends early.
    putBigEndian(b, chunk + 8 + kept, crc32(&b[chunk + 4], kept + 4), 4);
    const Bytes end = pngChunk("IEND", {});
    b.insert(b.end(), end.begin(), end.end());
    // pngChunk leaves a zero CRC, which the last four bytes replace.
    putBigEndian(b, b.size() - 4, 0xae426082u, 4); // IEND's own CRC
    return b;
}

// The lossless WebP with its bitstream header claiming another size.
Bytes webpClaiming(int width, int height, int quality)
{
    Bytes b = encode(".webp", photo64x48(), {cv::IMWRITE_WEBP_QUALITY, quality});
    // Byte 15 is the last letter of the first chunk's type: L for VP8L, a space for VP8.
    if (b[15] == 'L') { // VP8L: 14 bits each, less one, after the signature byte
        // Width and height less one, 14 bits each: 80 × 64 gives 79 | 63 << 14, spread over bytes
        // 21 to 24.
        const uint32_t sizes = uint32_t(width - 1) | uint32_t(height - 1) << 14;
        for (int i = 0; i < 4; ++i)
            b[21 + size_t(i)] = uint8_t((b[21 + size_t(i)] & (i == 3 ? 0xf0 : 0)) | (sizes >> (8 * i)));
    } else { // VP8: after the frame tag and start code, 14 bits each
        // Width and height are 16-bit little-endian; their top two bits are scale fields, left at
        // zero for sizes this small.
        b[26] = uint8_t(width);
        b[27] = uint8_t(width >> 8);
        b[28] = uint8_t(height);
        b[29] = uint8_t(height >> 8);
    }
    return b;
}

// One strip for the whole photo (the encoder takes the tag's number for it).
Bytes tiffOneStrip(int compression)
{
    constexpr int kRowsPerStrip = 278;
    // Rows per strip of 48, the photo's height, make one strip for the whole image.
    return encode(".tif", photo64x48(), {cv::IMWRITE_TIFF_COMPRESSION, compression, kRowsPerStrip, 48});
}

// The TIFF with its one strip's byte count halved: the structure is whole, the
// compressed data ends early.
Bytes tiffWithShortStrip(int compression)
{
    Bytes b = tiffOneStrip(compression);
    // The TIFF is read as little-endian classic TIFF: the first directory's offset, then its entry
    // count, then 12-byte entries.
    const uint32_t directory = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16
                               | uint32_t(b[7]) << 24;
    const unsigned entries = b[directory] | unsigned(b[directory + 1]) << 8;
    for (unsigned i = 0; i < entries; ++i) {
        uint8_t* entry = &b[directory + 2 + 12 * i];
        // The single count sits in the entry's value field, bytes 8 to 11.
        if ((entry[0] | entry[1] << 8) == 279) { // StripByteCounts, one LONG in the entry
            const uint32_t count = uint32_t(entry[8]) | uint32_t(entry[9]) << 8
                                   | uint32_t(entry[10]) << 16 | uint32_t(entry[11]) << 24;
            // The strip's offset stays the same, so the rest of the data still lies in the file
            // but is no longer counted.
            const uint32_t half = count / 2;
            for (int k = 0; k < 4; ++k)
                entry[8 + k] = uint8_t(half >> (8 * k));
        }
    }
    return b;
}

struct ShortDataCase {
    const char* name;
    std::function<Bytes()> make;
    std::string probeProblem; // empty: the structure is whole, only a decoder can tell
};

std::ostream& operator<<(std::ostream& out, const ShortDataCase& c) { return out << c.name; }

const std::vector<int> kBaseline = {};
const std::vector<int> kProgressive = {cv::IMWRITE_JPEG_PROGRESSIVE, 1};

// Compression 5, 8 and 32773 are LZW, deflate and PackBits; the JPEG rows claim sizes far beyond
// the data, or only slightly beyond it.
const ShortDataCase kShortDataCases[] = {
    // Far too few bytes for the frame: refused before any decoder runs.
    {"JpegBaseline4000x3000", [] { return jpegClaiming(kBaseline, CV_8UC3, 4000, 3000); },
     kDataDamaged},
    {"JpegProgressive4000x3000", [] { return jpegClaiming(kProgressive, CV_8UC3, 4000, 3000); },
     kDataDamaged},
    {"JpegBaseline9999x9999", [] { return jpegClaiming(kBaseline, CV_8UC3, 9999, 9999); },
     kDataDamaged},
    {"JpegProgressive9999x9999", [] { return jpegClaiming(kProgressive, CV_8UC3, 9999, 9999); },
     kDataDamaged},
    {"JpegGrey4000x3000", [] { return jpegClaiming(kBaseline, CV_8UC1, 4000, 3000); },
     kDataDamaged},
    // A little more than the data holds: only the decoder notices.
    {"JpegBaselineSlightlyLarger", [] { return jpegClaiming(kBaseline, CV_8UC3, 80, 64); }, ""},
    {"JpegProgressiveSlightlyLarger", [] { return jpegClaiming(kProgressive, CV_8UC3, 80, 64); },
     ""},
    {"JpegGreySlightlyTaller", [] { return jpegClaiming(kBaseline, CV_8UC1, 64, 60); }, ""},
    {"PngTaller", [] { return pngClaiming(64, 96); }, ""},
    {"PngShortStream", pngWithShortStream, ""},
    {"WebpLosslessLarger", [] { return webpClaiming(80, 64, 101); }, ""},
    {"WebpLossyLarger", [] { return webpClaiming(80, 64, 80); }, ""},
    {"TiffShortLzwStrip", [] { return tiffWithShortStrip(5); }, ""},
    {"TiffShortDeflateStrip", [] { return tiffWithShortStrip(8); }, ""},
    {"TiffShortPackBitsStrip", [] { return tiffWithShortStrip(32773); }, ""},
    // (A plain strip whose count is too small is no such case: libtiff takes the
    // count for a slip and reads the rows that are there, all of them.)
};

class ShortData : public ::testing::TestWithParam<ShortDataCase> {};

// Refused in the words of any damaged file; the decoders must not fill in what
// is missing (they would, with grey or black, and a small file could claim a
// photo of a hundred megapixels).
TEST_P(ShortData, IsRefusedAsDamaged)
{
    const ShortDataCase& c = GetParam();
    const Bytes bytes = c.make();
    const ImageProbe p = probe(bytes);
    // Some lies only a decoder can find, so the probe's answer is checked separately from the
    // reader's.
    EXPECT_EQ(p.problem, c.probeProblem);
    // Whatever the probe says, the reader must refuse with the damaged-data text.
    EXPECT_EQ(readProblem(bytes), kDataDamaged);
}

INSTANTIATE_TEST_SUITE_P(Table, ShortData, ::testing::ValuesIn(kShortDataCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same files, unaltered, read: the refusals above are about the lie alone.
TEST(ShortData, TheUnalteredFilesAreRead)
{
    // Each helper with the photo's real 64 × 48 size, so only the size claim differs from the
    // refused cases.
    for (const std::vector<int>& params : {kBaseline, kProgressive})
        EXPECT_EQ(readProblem(jpegClaiming(params, CV_8UC3, 64, 48)), "");
    EXPECT_EQ(readProblem(jpegClaiming(kBaseline, CV_8UC1, 64, 48)), "");
    EXPECT_EQ(readProblem(pngClaiming(64, 48)), "");
    EXPECT_EQ(readProblem(webpClaiming(64, 48, 101)), "");
    EXPECT_EQ(readProblem(webpClaiming(64, 48, 80)), "");
    // Compression 1 (none) is read too.
    for (const int compression : {5, 8, 32773, 1})
        EXPECT_EQ(readProblem(tiffOneStrip(compression)), "") << compression;
}

// ---- Not images, or nothing past the signature -----------------------------------

struct ShortCase {
    const char* name;
    Bytes bytes;
    std::string format; // empty: not recognised
};

std::ostream& operator<<(std::ostream& out, const ShortCase& c) { return out << c.name; }

Bytes randomBytes(size_t size, unsigned seed)
{
    // A fixed seed gives the same 4096 bytes on each run.
    std::mt19937 random(seed);
    Bytes b(size);
    // Takes bits 7 to 14 of each 32-bit output.
    for (uint8_t& byte : b)
        byte = uint8_t(random() >> 7);
    b[0] = 0; // no signature starts with a zero byte followed by these
    b[1] = 0x42;
    return b;
}

// A recognised signature with nothing after it must end early under its format; the rest, GIF
// included, are not images in a format the probe reads.
const ShortCase kShortCases[] = {
    {"Empty", {}, ""},
    {"OneByte", {0x89}, ""},
    {"PngSignatureCutShort", textFile("\x89PNG\r\n"), ""},
    {"Gif", textFile("GIF89a\x01\x00\x01\x00\x00\x00\x00;"), ""},
    {"Text", textFile("Quenza smoothing notes\n"), ""},
    {"RandomBytes", randomBytes(4096, 5), ""},
    {"Zeros", Bytes(300, 0), ""},
    {"PngSignature", textFile("\x89PNG\r\n\x1a\n"), "PNG"},
    {"JpegSignature", textFile("\xff\xd8\xff"), "JPEG"},
    {"BmpSignature", textFile("BM"), "BMP"},
    {"TiffSignature", textFile(std::string("II*\0", 4)), "TIFF"},
    {"BigTiffSignature", textFile(std::string("MM\0+", 4)), "TIFF"},
    {"WebpSignature", textFile(std::string("RIFF\x30\0\0\0WEBP", 12)), "WebP"},
    {"PpmSignature", textFile("P6\n"), "PPM"},
    {"PamSignature", textFile("P7\n"), "PAM"},
    {"PfmSignature", textFile("PF\n"), "PFM"},
    {"HdrSignature", textFile("#?RADIANCE\n"), "Radiance HDR"},
    {"SunRasterSignature", textFile("\x59\xa6\x6a\x95"), "Sun raster"},
    {"Jp2Signature", textFile(std::string("\0\0\0\x0cjP  \r\n\x87\n", 12)), "JPEG 2000"},
    {"J2kSignature", textFile("\xff\x4f\xff\x51"), "JPEG 2000"},
    {"ExrSignature", textFile("\x76\x2f\x31\x01"), "OpenEXR"},
};

class ShortInput : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortInput, IsRefused)
{
    const ShortCase& c = GetParam();
    const ImageProbe p = probe(c.bytes);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.header.format, c.format);
    // The problem follows from whether the format was recognised.
    EXPECT_EQ(p.problem, c.format.empty() ? kNotAnImage : kEndsEarly);
    EXPECT_EQ(p.header.width, 0);
    EXPECT_EQ(p.header.height, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ShortInput, ::testing::ValuesIn(kShortCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShortInput, NoBytesAtAllIsRefused)
{
    // A null pointer with a non-zero size must be treated as no image, not read.
    const ImageProbe p = probeImage(nullptr, 100);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.problem, kNotAnImage);
}

// ---- Random damage -----------------------------------------------------------------

// Flipped bytes, lengths turned huge or zero, pieces cut out or repeated, cut-off
// ends: the probe answers every one (the sanitizer builds check it reads nothing
// outside the bytes it was given), and an answer is always consistent.
TEST(RandomDamage, EveryFileGetsAConsistentAnswer)
{
    std::vector<Bytes> originals;
    // Only the small encoded files (851 or 45 pixels here) join, which leaves out the two 70 × 50
    // JPEG 2000 files: 31 encoded, 15 crafted and 3 more make 49.
    for (const EncodedCase& c : kEncoded)
        if (c.size.area() < 2000)
            originals.push_back(encodedFile(c));
    for (const CraftedCase& c : kCrafted)
        originals.push_back(c.make());
    originals.push_back(dicomBomb());
    originals.push_back(jpegFile(20, 20));
    originals.push_back(webpCanvas(20, 20));
    ASSERT_GE(originals.size(), 40u);

    // A fixed seed makes every run damage the files the same way.
    std::mt19937 random(20260417);
    // A number below n, or 0 when n is 0.
    const auto below = [&](size_t n) { return size_t(random() % std::max<size_t>(n, 1)); };
    int probes = 0;
    int refused = 0;
    for (const Bytes& original : originals) {
        for (int round = 0; round < 12; ++round) {
            Bytes b = original;
            // Each of the six kinds of damage is applied twice to every file.
            switch (round % 6) {
            case 0: // a few flipped bytes
                // XOR with 1 to 255 always changes the byte.
                for (int i = 0; i < 1 + int(below(6)); ++i)
                    b[below(b.size())] ^= uint8_t(1 + below(255));
                break;
            case 1: { // a word set to an extreme
                // The four-byte word must lie within the file, which every original is long enough
                // for.
                const size_t at = below(b.size() - 4);
                const uint8_t value = std::array<uint8_t, 3>{0xff, 0x7f, 0x00}[below(3)];
                std::fill(b.begin() + long(at), b.begin() + long(at) + 4, value);
                break;
            }
            case 2: // cut short
                // below(size) is less than size, so the file always loses at least its last byte,
                // possibly all of them.
                b.resize(below(b.size()));
                break;
            case 3: { // a piece cut out
                const size_t at = below(b.size());
                const size_t end = std::min(b.size(), at + 1 + below(64));
                b.erase(b.begin() + long(at), b.begin() + long(end));
                break;
            }
            case 4: { // a piece repeated
                const size_t at = below(b.size());
                const size_t end = std::min(b.size(), at + 1 + below(64));
                const Bytes piece(b.begin() + long(at), b.begin() + long(end));
                b.insert(b.begin() + long(below(b.size())), piece.begin(), piece.end());
                break;
            }
            default: // flipped bytes in the first hundred, where the headers are
                for (int i = 0; i < 3; ++i)
                    b[below(std::min<size_t>(b.size(), 100))] ^= uint8_t(1 + below(255));
                break;
            }
            const ImageProbe p = probe(b);
            ++probes;
            // An ok answer must carry a size and a format and no problem; a refusal must say why.
            if (p.ok) {
                EXPECT_EQ(p.problem, "");
                EXPECT_GT(p.header.width, 0);
                EXPECT_GT(p.header.height, 0);
                EXPECT_NE(p.header.format, "");
            } else {
                ++refused;
                EXPECT_NE(p.problem, "");
            }
        }
    }
    // 49 files × 12 rounds give 588 probes, above the 480 floor; two rounds in every twelve cut
    // the file short, one sixth of the probes.
    EXPECT_GE(probes, 480);
    // Every cut-short file is among the refused ones.
    EXPECT_GE(refused, probes / 6);
}

} // namespace
} // namespace quenza
