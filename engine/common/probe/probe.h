// What the per-format walks of the image probe share (image_probe.cpp holds the
// table of signatures that picks one). Each walk trusts nothing it reads: every
// length is checked against the bytes that are really there before it is
// followed, and sizes are multiplied with saturation so that a header claiming
// 2³¹ × 2³¹ pixels simply fails to fit in the file.
#pragma once

#include "engine/common/image_probe.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quenza::probe {

// What a walk found wrong, as a short lower-case clause; nullptr when nothing.
using Problem = const char*;

inline constexpr Problem kNotAnImage = "not an image in a format this program reads";
inline constexpr Problem kEndsEarly = "the file ends before its image data does";
inline constexpr Problem kNoSize = "the header gives no usable width and height";
inline constexpr Problem kDamaged = "the file's structure is damaged";
inline constexpr Problem kNoImageData = "the file holds no image data";
inline constexpr Problem kUnsupported =
    "the image is in a variant of its format this program does not read";
// The data is all there as far as its structure goes, but far too little of it
// to fill the picture the header promises: in the same words as data a decoder
// finds short.
inline constexpr Problem kTooLittleData = "the image data is damaged";

inline constexpr uint64_t kHuge = UINT64_MAX;

inline uint64_t mulSat(uint64_t a, uint64_t b)
{
    return (a != 0 && b > kHuge / a) ? kHuge : a * b;
}

inline uint64_t addSat(uint64_t a, uint64_t b)
{
    return b > kHuge - a ? kHuge : a + b;
}

inline uint64_t ceilDiv(uint64_t a, uint64_t b)
{
    return a / b + (a % b != 0);
}

class Bytes {
public:
    Bytes(const unsigned char* data, size_t size) : m_data(data), m_size(size) {}

    size_t size() const { return m_size; }
    const unsigned char* at(size_t pos) const { return m_data + pos; }

    // Whether `length` bytes starting at `pos` are inside the file.
    bool has(uint64_t pos, uint64_t length) const
    {
        return pos <= m_size && length <= m_size - pos;
    }

    bool matches(size_t pos, const char* text, size_t length) const
    {
        return has(pos, length) && std::memcmp(m_data + pos, text, length) == 0;
    }

    // The readers below expect the caller to have checked has().
    unsigned u8(size_t pos) const { return m_data[pos]; }
    uint32_t be16(size_t pos) const { return uint32_t(m_data[pos]) << 8 | m_data[pos + 1]; }
    uint32_t le16(size_t pos) const { return uint32_t(m_data[pos + 1]) << 8 | m_data[pos]; }
    uint32_t be32(size_t pos) const { return be16(pos) << 16 | be16(pos + 2); }
    uint32_t le32(size_t pos) const { return le16(pos + 2) << 16 | le16(pos); }
    uint64_t be64(size_t pos) const { return uint64_t(be32(pos)) << 32 | be32(pos + 4); }
    uint64_t le64(size_t pos) const { return uint64_t(le32(pos + 4)) << 32 | le32(pos); }
    uint32_t le24(size_t pos) const { return uint32_t(m_data[pos + 2]) << 16 | le16(pos); }

private:
    const unsigned char* m_data;
    size_t m_size;
};

inline bool setSize(ImageHeader& header, int64_t width, int64_t height)
{
    if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX)
        return false;
    header.width = int(width);
    header.height = int(height);
    return true;
}

inline bool isSpace(unsigned c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline bool isDigit(unsigned c)
{
    return c >= '0' && c <= '9';
}

// The walks, one file each. Each is called on a file whose signature matched
// and fills in `header` as far as it gets.
Problem probePng(const Bytes& b, ImageHeader& header);
Problem probeJpeg(const Bytes& b, ImageHeader& header);
Problem probeBmp(const Bytes& b, ImageHeader& header);
Problem probeTiff(const Bytes& b, ImageHeader& header);
Problem probeWebp(const Bytes& b, ImageHeader& header);
Problem probePnm(const Bytes& b, ImageHeader& header); // names PBM, PGM or PPM
Problem probePam(const Bytes& b, ImageHeader& header);
Problem probePfm(const Bytes& b, ImageHeader& header);
Problem probeHdr(const Bytes& b, ImageHeader& header);
Problem probeSunRaster(const Bytes& b, ImageHeader& header);
Problem probeJp2(const Bytes& b, ImageHeader& header);
Problem probeJ2k(const Bytes& b, ImageHeader& header);
Problem probeExr(const Bytes& b, ImageHeader& header);

} // namespace quenza::probe
