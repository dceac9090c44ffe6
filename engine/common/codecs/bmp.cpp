// BMP by hand: uncompressed rows of 1, 4, 8 (through the palette), 16 (5-5-5,
// or 5-6-5 by its bit masks), 24 and 32 bits (the fourth byte dropped), bottom-up
// or top-down, after the 12-byte core header or a longer one. Run-length coded
// files are left to OpenCV's codecs. The rules are those of the reader this
// program has always used: the palette right after the header (its entries
// counted by the header, unused ones black), the bit masks of 16-bit files there
// too, 32-bit files taken as B, G, R, A whatever their masks say, and no other
// variant. Writing: 24 bits, bottom-up, rows padded to four bytes.
#include "engine/common/codecs/codec.h"

#include <cstdint>
#include <cstring>

namespace quenza::codecs {

namespace {

enum Compression : uint32_t { Rgb = 0, Rle8 = 1, Rle4 = 2, BitFields = 3 };

struct Header {
    int64_t width = 0;
    int64_t height = 0; // negative: rows stored top to bottom
    int bits = 0;       // 15 for 5-5-5 samples
    uint32_t compression = Rgb;
    uint64_t dataOffset = 0;
    unsigned char palette[256][3] = {}; // B, G, R
};

uint32_t le16(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8;
}

uint32_t le32(const Bytes& b, size_t at)
{
    return le16(b, at) | le16(b, at + 2) << 16;
}

bool has(const Bytes& b, uint64_t at, uint64_t length)
{
    return at <= b.size() && length <= b.size() - at;
}

// False for files the reader does not take, or whose header runs past the end.
bool readHeader(const Bytes& b, Header& h)
{
    if (!has(b, 0, 18))
        return false;
    h.dataOffset = le32(b, 10);
    const uint32_t size = le32(b, 14);
    if (size == 12) {
        if (!has(b, 14, 12))
            return false;
        h.width = le16(b, 18);
        h.height = le16(b, 20);
        h.bits = int(le16(b, 24));
        if (h.width == 0 || h.height == 0
            || (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 24 && h.bits != 32))
            return false;
        if (h.bits <= 8) { // three bytes an entry, all of them there
            const uint64_t entries = uint64_t(1) << h.bits;
            if (!has(b, 26, entries * 3))
                return false;
            for (uint64_t i = 0; i < entries; ++i)
                std::memcpy(h.palette[i], &b[26 + 3 * i], 3);
        }
        return true;
    }
    if (size < 36 || size > 0x7fffffff || !has(b, 14, 36))
        return false;
    h.width = int32_t(le32(b, 18));
    h.height = int32_t(le32(b, 22));
    h.bits = int(le16(b, 28));
    h.compression = le32(b, 30);
    const uint32_t coloursUsed = le32(b, 46);
    if (h.compression > BitFields || h.width <= 0 || h.height == 0)
        return false;
    const bool plain = h.compression == Rgb
                       && (h.bits == 1 || h.bits == 4 || h.bits == 8 || h.bits == 24 || h.bits == 32);
    const bool masked = (h.bits == 16 || h.bits == 32) && (h.compression == Rgb || h.compression == BitFields);
    const bool runs = (h.bits == 4 && h.compression == Rle4) || (h.bits == 8 && h.compression == Rle8);
    if (!plain && !masked && !runs)
        return false;
    const uint64_t after = 14 + uint64_t(size);
    if (h.bits <= 8) {
        if (coloursUsed > 256)
            return false;
        const uint64_t entries = coloursUsed == 0 ? uint64_t(1) << h.bits : coloursUsed;
        if (!has(b, after, entries * 4))
            return false;
        for (uint64_t i = 0; i < entries; ++i)
            std::memcpy(h.palette[i], &b[after + 4 * i], 3);
    } else if (h.bits == 16 && h.compression == BitFields) {
        if (!has(b, after, 12))
            return false;
        const uint32_t red = le32(b, after);
        const uint32_t green = le32(b, after + 4);
        const uint32_t blue = le32(b, after + 8);
        if (blue == 0x1f && green == 0x3e0 && red == 0x7c00)
            h.bits = 15;
        else if (!(blue == 0x1f && green == 0x7e0 && red == 0xf800))
            return false;
    } else if (h.bits == 16) {
        h.bits = 15;
    }
    return true;
}

void paletteRow(const unsigned char* indices, int bits, int width, const Header& h,
                unsigned char* bgr)
{
    const int perByte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    for (int x = 0; x < width; ++x, bgr += 3) {
        const int shift = 8 - bits * (x % perByte + 1);
        const unsigned index = (indices[x / perByte] >> shift) & mask;
        std::memcpy(bgr, h.palette[index], 3);
    }
}

void sixteenBitRow(const unsigned char* src, bool fiveSixFive, int width, unsigned char* bgr)
{
    for (int x = 0; x < width; ++x, bgr += 3) {
        const unsigned t = unsigned(src[2 * x]) | unsigned(src[2 * x + 1]) << 8;
        bgr[0] = (unsigned char)((t << 3) & 0xf8);
        if (fiveSixFive) {
            bgr[1] = (unsigned char)((t >> 3) & 0xfc);
            bgr[2] = (unsigned char)((t >> 8) & 0xf8);
        } else {
            bgr[1] = (unsigned char)((t >> 2) & 0xf8);
            bgr[2] = (unsigned char)((t >> 7) & 0xf8);
        }
    }
}

} // namespace

Decoded decodeBmp(const Bytes& bytes)
{
    Decoded result;
    Header h;
    if (!readHeader(bytes, h))
        return result;
    if (h.compression == Rle4 || h.compression == Rle8)
        return declined();
    const int64_t rows = h.height < 0 ? -h.height : h.height;
    if (!sizeAccepted(int(std::min<int64_t>(h.width, 1 << 30)), int(std::min<int64_t>(rows, 1 << 30))))
        return result;
    const int width = int(h.width);
    const uint64_t stride = ((uint64_t(width) * uint64_t(h.bits == 15 ? 16 : h.bits) + 7) / 8 + 3) & ~uint64_t(3);
    if (!has(bytes, h.dataOffset, stride * uint64_t(rows)))
        return result;
    cv::Mat image(int(rows), width, CV_8UC3);
    for (int64_t i = 0; i < rows; ++i) {
        const unsigned char* src = bytes.data() + h.dataOffset + stride * uint64_t(i);
        unsigned char* bgr = image.ptr(int(h.height > 0 ? rows - 1 - i : i));
        switch (h.bits) {
        case 1: case 4: case 8: paletteRow(src, h.bits, width, h, bgr); break;
        case 15: sixteenBitRow(src, false, width, bgr); break;
        case 16: sixteenBitRow(src, true, width, bgr); break;
        case 24: std::memcpy(bgr, src, size_t(width) * 3); break;
        case 32:
            for (int x = 0; x < width; ++x)
                std::memcpy(bgr + 3 * x, src + 4 * x, 3);
            break;
        default: return result;
        }
    }
    result.image = image;
    return result;
}

std::string encodeBmp(const cv::Mat& image, Bytes& bytes)
{
    const int channels = image.channels();
    const uint64_t rowBytes = uint64_t(image.cols) * uint64_t(channels);
    const uint64_t stride = (rowBytes + 3) & ~uint64_t(3);
    const uint64_t paletteSize = channels > 1 ? 0 : 1024;
    const uint64_t headerSize = 14 + 40 + paletteSize;
    const uint64_t fileSize = stride * uint64_t(image.rows) + headerSize;
    if (fileSize > 0x7fffffff)
        return "the image is too large for a BMP file";
    bytes.assign(size_t(fileSize), 0);
    unsigned char* at = bytes.data();
    const auto put = [&at](uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            *at++ = (unsigned char)(value >> (8 * i));
    };
    *at++ = 'B';
    *at++ = 'M';
    put(uint32_t(fileSize), 4);
    put(0, 4);
    put(uint32_t(headerSize), 4);
    put(40, 4); // the information header: size, width, height (bottom-up), planes, bits
    put(uint32_t(image.cols), 4);
    put(uint32_t(image.rows), 4);
    put(1, 2);
    put(uint32_t(channels * 8), 2);
    at += 24; // no compression, and the rest of the header zero
    if (channels == 1) {
        for (unsigned i = 0; i < 256; ++i) {
            *at++ = (unsigned char)i;
            *at++ = (unsigned char)i;
            *at++ = (unsigned char)i;
            *at++ = 0;
        }
    }
    for (int y = image.rows - 1; y >= 0; --y, at += stride)
        std::memcpy(at, image.ptr(y), size_t(rowBytes));
    return {};
}

} // namespace quenza::codecs
