// Inputs quenza-smooth must refuse: files that are no image, cut short, claim a
// size far beyond the limit, or are no regular file at all. Each refusal is one
// line, and no run can hang on them.
#include "tests/cli/photo_files.h"
#include "tests/cli/tool_process.h"
#include "tests/engine/fixtures.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace quenza::test {
namespace {

namespace fs = std::filesystem;

void appendBigEndian(std::string& bytes, std::uint32_t value, int size)
{
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
        bytes += char((value >> shift) & 0xff);
}

std::uint32_t crc32(const std::string& bytes)
{
    std::uint32_t crc = 0xffffffffu;
    for (const char c : bytes) {
        crc ^= std::uint8_t(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
}

void appendPngChunk(std::string& png, const std::string& type, const std::string& data)
{
    appendBigEndian(png, std::uint32_t(data.size()), 4);
    png += type + data;
    appendBigEndian(png, crc32(type + data), 4);
}

// A PNG whose header announces `width` × `height` 8-bit RGB pixels, followed by
// a short but well-formed compressed stream and the end chunk: cheap to store,
// ruinous to decode.
std::string pngClaiming(int width, int height)
{
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    appendBigEndian(header, std::uint32_t(width), 4);
    appendBigEndian(header, std::uint32_t(height), 4);
    header += std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB, deflate, no interlace
    appendPngChunk(png, "IHDR", header);
    // zlib of 64 zero bytes: the filter byte and the first pixels of row one.
    appendPngChunk(png, "IDAT",
                   std::string("\x78\x9c\x63\x60\xa0\x0c\x00\x00\x00\x40\x00\x01", 12));
    appendPngChunk(png, "IEND", "");
    return png;
}

void appendJpegSegment(std::string& jpeg, unsigned char marker, const std::string& data)
{
    jpeg += '\xff';
    jpeg += char(marker);
    appendBigEndian(jpeg, std::uint32_t(data.size() + 2), 2);
    jpeg += data;
}

// A baseline JPEG whose frame header announces `width` × `height` pixels in
// three components, with its tables, a scan of two bytes and the end marker.
std::string jpegClaiming(int width, int height)
{
    std::string jpeg("\xff\xd8", 2);
    appendJpegSegment(jpeg, 0xdb, std::string(1, '\0') + std::string(64, '\x01'));
    std::string frame("\x08", 1);
    appendBigEndian(frame, std::uint32_t(height), 2);
    appendBigEndian(frame, std::uint32_t(width), 2);
    frame += std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
    appendJpegSegment(jpeg, 0xc0, frame);
    // One code of length 1 for symbol 0, as a DC and as an AC table.
    const std::string counts = std::string("\x01", 1) + std::string(15, '\0') + std::string(1, '\0');
    appendJpegSegment(jpeg, 0xc4, std::string(1, '\x00') + counts);
    appendJpegSegment(jpeg, 0xc4, std::string(1, '\x10') + counts);
    appendJpegSegment(jpeg, 0xda, std::string("\x03\x01\x00\x02\x00\x03\x00\x00\x3f\x00", 10));
    jpeg += std::string("\x00\x00\xff\xd9", 4);
    return jpeg;
}

std::string encodedPhoto(const std::string& extension, const std::vector<int>& params = {})
{
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(extension, samplePhoto("coffee.png")(cv::Rect(0, 0, 200, 150)), bytes,
                             params));
    return std::string(bytes.begin(), bytes.end());
}

// A real photo's JPEG whose frame header claims `width` × `height`: its scans end
// long before such a frame is filled.
std::string jpegPromising(int width, int height, bool progressive)
{
    std::string jpeg = encodedPhoto(".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0});
    size_t at = 2;
    while (at + 9 < jpeg.size() && jpeg[at + 1] != '\xc0' && jpeg[at + 1] != '\xc2')
        at += 2 + (size_t(std::uint8_t(jpeg[at + 2])) << 8 | std::uint8_t(jpeg[at + 3]));
    jpeg[at + 5] = char(height >> 8);
    jpeg[at + 6] = char(height);
    jpeg[at + 7] = char(width >> 8);
    jpeg[at + 8] = char(width);
    return jpeg;
}

// An LZW TIFF in one strip whose byte count is halved: the file is whole, its
// compressed data ends early.
std::string tiffWithShortStrip()
{
    constexpr int kRowsPerStrip = 278; // the encoder takes the tag's number
    std::string tiff = encodedPhoto(".tif", {kRowsPerStrip, 150});
    const auto u32 = [&](size_t at) {
        return std::uint32_t(std::uint8_t(tiff[at])) | std::uint32_t(std::uint8_t(tiff[at + 1])) << 8
               | std::uint32_t(std::uint8_t(tiff[at + 2])) << 16
               | std::uint32_t(std::uint8_t(tiff[at + 3])) << 24;
    };
    const size_t directory = u32(4);
    const unsigned entries = std::uint8_t(tiff[directory]) | unsigned(std::uint8_t(tiff[directory + 1])) << 8;
    for (unsigned i = 0; i < entries; ++i) {
        const size_t entry = directory + 2 + 12 * i;
        if (std::uint8_t(tiff[entry]) == (279 & 0xff) && std::uint8_t(tiff[entry + 1]) == (279 >> 8)) {
            const std::uint32_t half = u32(entry + 8) / 2;
            for (int k = 0; k < 4; ++k)
                tiff[entry + 8 + size_t(k)] = char(half >> (8 * k));
        }
    }
    return tiff;
}

// An OpenEXR file (read through OpenCV's codecs) with its pixel data flipped.
std::string damagedExr()
{
    cv::Mat floats;
    samplePhoto("coffee.png")(cv::Rect(0, 0, 64, 48)).convertTo(floats, CV_32FC3, 1.0 / 255);
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(".exr", floats, bytes));
    for (size_t i = 400; i < bytes.size(); i += 5)
        bytes[i] ^= 0x5a;
    return std::string(bytes.begin(), bytes.end());
}

struct BadInputCase {
    const char* name;
    const char* file;                                    // the input's name in the test's folder
    std::function<void(const std::string& path)> make;   // makes it; nothing for a missing file
    const char* mentions;                                // besides the file's name
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public ::testing::TestWithParam<BadInputCase> {
protected:
    TempDir dir;
};

// Under `timeout`, so that a tool that opened a FIFO and waited for a writer
// fails the test instead of hanging it.
TEST_P(BadInput, ExitsOneWithOneLineNamingTheFile)
{
    const BadInputCase& c = GetParam();
    const std::string input = dir.file(c.file);
    if (c.make)
        c.make(input);
    const auto names = listing(dir.path());
    ToolSettings bounded;
    bounded.prefix = {"timeout", "-k", "5", "120"};
    const ToolResult r = runTool({input, dir.file("out.png")}, bounded);
    ASSERT_NE(r.status, 124) << "the tool hung";
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_EQ(r.errorLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    EXPECT_EQ(listing(dir.path()), names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    ::testing::Values(
        BadInputCase{"missing", "missing.png", nullptr, "No such file"},
        BadInputCase{"text", "bad.png", [](const std::string& p) { writeBytes(p, "not an image\n"); }, ""},
        BadInputCase{"empty", "empty.png", [](const std::string& p) { writeBytes(p, ""); }, ""},
        BadInputCase{"folder", "folder.png", [](const std::string& p) { fs::create_directory(p); },
                     "directory"},
        BadInputCase{"fifo", "fifo.png",
                     [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                     "not a regular file"},
        BadInputCase{"truncatedPng", "cut.png",
                     [](const std::string& p) {
                         const std::string png = encodedPhoto(".png");
                         writeBytes(p, png.substr(0, png.size() / 2));
                     },
                     ""},
        BadInputCase{"truncatedJpeg", "cut.jpg",
                     [](const std::string& p) {
                         const std::string jpeg = encodedPhoto(".jpg");
                         writeBytes(p, jpeg.substr(0, jpeg.size() / 2));
                     },
                     ""},
        BadInputCase{"pngBomb", "bomb.png",
                     [](const std::string& p) { writeBytes(p, pngClaiming(30000, 30000)); },
                     "30000 × 30000"},
        BadInputCase{"jpegBomb", "bomb.jpg",
                     [](const std::string& p) { writeBytes(p, jpegClaiming(30000, 30000)); },
                     "30000 × 30000"},
        // Scans far too short for the frame: refused before anything is allocated.
        BadInputCase{"jpegPromising4000x3000", "short.jpg",
                     [](const std::string& p) { writeBytes(p, jpegPromising(4000, 3000, false)); },
                     "the image data is damaged"},
        BadInputCase{"progressiveJpegPromising9999x9999", "short.jpg",
                     [](const std::string& p) { writeBytes(p, jpegPromising(9999, 9999, true)); },
                     "the image data is damaged"},
        // A little short: the decoder notices, and says so in the same words.
        BadInputCase{"jpegPromisingABitMore", "short.jpg",
                     [](const std::string& p) { writeBytes(p, jpegPromising(240, 180, false)); },
                     "the image data is damaged"},
        BadInputCase{"progressiveJpegPromisingABitMore", "short.jpg",
                     [](const std::string& p) { writeBytes(p, jpegPromising(240, 180, true)); },
                     "the image data is damaged"},
        // Decoders that used to print before the tool's own line.
        BadInputCase{"tiffWithAShortStrip", "short.tif",
                     [](const std::string& p) { writeBytes(p, tiffWithShortStrip()); },
                     "the image data is damaged"},
        BadInputCase{"damagedExr", "damaged.exr",
                     [](const std::string& p) { writeBytes(p, damagedExr()); }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The crafted files are well formed: small claims of the same make decode to
// the size they claim, so the refusals above are about the size alone.
TEST(CraftedHeaders, DecodeToTheSizeTheyClaimWhenItIsSmall)
{
    EXPECT_EQ(crc32("IEND"), 0xae426082u);
    // 16 rows of one pixel: a filter byte and three samples each, the 64 zero bytes.
    const std::string png = pngClaiming(1, 16);
    const cv::Mat fromPng = cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_COLOR);
    ASSERT_EQ(fromPng.size(), cv::Size(1, 16));
    EXPECT_EQ(cv::countNonZero(fromPng.reshape(1)), 0);
    // The two-bit blocks of the scan run out early; the reader fills the rest.
    const std::string jpeg = jpegClaiming(300, 200);
    const cv::Mat fromJpeg = cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
    EXPECT_EQ(fromJpeg.size(), cv::Size(300, 200));
}

struct PixelLimitCase {
    const char* limit;
    int status;
};

void PrintTo(const PixelLimitCase& c, std::ostream* os) { *os << c.limit; }

class PixelLimit : public ::testing::TestWithParam<PixelLimitCase> {
protected:
    TempDir dir;
};

// 120 × 80 is 9600 pixels.
TEST_P(PixelLimit, RefusesAboveAndAcceptsUpToIt)
{
    const PixelLimitCase c = GetParam();
    const std::string input = dir.file("in.png");
    writePhoto(input, 120, 80);
    const std::string output = dir.file("out.png");
    const ToolResult r = runTool({"--max-pixels", c.limit, input, output});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(largestDifference(decoded(output), singleRunResult(input)), 0.0);
    } else {
        ASSERT_EQ(r.errorLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find("in.png"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("120 × 80"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(output));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PixelLimit,
                         ::testing::Values(PixelLimitCase{"9599", 1}, PixelLimitCase{"9600", 0},
                                           PixelLimitCase{"1", 1}, PixelLimitCase{"1e6", 0}),
                         [](const auto& info) { return "limit" + std::string(info.param.limit); });

// ---- Radiance HDR input and the temporary folder -----------------------------------

// OpenCV's reader of these files wants a named file, and used to get one in the
// temporary folder: a full or unusable folder failed the run as "damaged" and
// left an empty file behind.
struct TemporaryFolderCase {
    const char* name;
    bool usable;         // the folder named in TMPDIR exists and takes files
    long long fileLimit; // RLIMIT_FSIZE, or -1: a folder that fills up at once
    int status;
};

void PrintTo(const TemporaryFolderCase& c, std::ostream* os) { *os << c.name; }

class HdrInput : public ::testing::TestWithParam<TemporaryFolderCase> {
protected:
    TempDir dir;
};

TEST_P(HdrInput, NeedsNoTemporaryFolderAndLeavesNothingThere)
{
    const TemporaryFolderCase& c = GetParam();
    cv::Mat floats;
    samplePhoto("coffee.png")(cv::Rect(0, 0, 96, 64)).convertTo(floats, CV_32FC3, 1.2 / 255);
    std::vector<uchar> hdr;
    ASSERT_TRUE(cv::imencode(".hdr", floats, hdr));
    const std::string input = dir.file("in.hdr");
    writeBytes(input, std::string(hdr.begin(), hdr.end()));
    const fs::path inputs = dir.path();
    const TempDir temporary;
    std::string folder = temporary.file("tmp");
    if (c.usable)
        fs::create_directory(folder);
    else
        writeBytes(folder, "a file where the folder should be");
    const TempDir outputs;
    const std::string output = outputs.file("out.png");
    ToolSettings settings;
    settings.prefix = {"env", "TMPDIR=" + folder, "OPENCV_TEMP_PATH=" + folder};
    settings.fileSizeLimit = c.fileLimit;
    const ToolResult r = runTool({input, output}, settings);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(largestDifference(decoded(output), singleRunResult(input)), 0.0);
    } else {
        ASSERT_EQ(r.errorLines().size(), 1u) << r.err;
        // It names the folder it could not use.
        EXPECT_NE(r.err.find(folder), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(output));
    }
    if (c.usable) {
        EXPECT_EQ(listing(folder), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HdrInput,
    ::testing::Values(TemporaryFolderCase{"usableFolder", true, -1, 0},
                      TemporaryFolderCase{"noFolderAtAll", false, -1, 0},
                      // Files may grow to 8 KB: neither a memory file nor one in the
                      // folder can take the 20 KB input.
                      TemporaryFolderCase{"filesLimitedTo8KB", true, 8192, 1}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quenza::test
