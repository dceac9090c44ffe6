// Header and structure walks for every format the image reader decodes. Each walk
// trusts nothing it reads: every length is checked against the bytes that are
// really there before it is followed, and sizes are multiplied with saturation so
// that a header claiming 2³¹ × 2³¹ pixels simply fails to fit in the file.
#include "engine/common/image_probe.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quenza {
namespace {

// nullptr when the walk found nothing wrong.
using Problem = const char*;

const Problem kNotAnImage = "not an image in a format this program reads";
const Problem kEndsEarly = "the file ends before its image data does";
const Problem kNoSize = "the header gives no usable width and height";
const Problem kDamaged = "the file's structure is damaged";
const Problem kNoImageData = "the file holds no image data";
const Problem kUnsupported = "the image is in a variant of its format this program does not read";

constexpr uint64_t kHuge = UINT64_MAX;

uint64_t mulSat(uint64_t a, uint64_t b)
{
    return (a != 0 && b > kHuge / a) ? kHuge : a * b;
}

uint64_t addSat(uint64_t a, uint64_t b)
{
    return b > kHuge - a ? kHuge : a + b;
}

uint64_t ceilDiv(uint64_t a, uint64_t b)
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

bool setSize(ImageHeader& header, int64_t width, int64_t height)
{
    if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX)
        return false;
    header.width = int(width);
    header.height = int(height);
    return true;
}

// ---- PNG: chunks with in-file lengths from IHDR to IEND ----------------------

bool isPng(const Bytes& b)
{
    return b.matches(0, "\x89PNG\r\n\x1a\n", 8);
}

Problem probePng(const Bytes& b, ImageHeader& header)
{
    uint64_t pos = 8;
    bool sawData = false;
    for (bool first = true;; first = false) {
        if (!b.has(pos, 8))
            return kEndsEarly;
        const uint64_t length = b.be32(pos);
        if (length > 0x7fffffff)
            return kDamaged;
        for (int i = 4; i < 8; ++i) {
            const unsigned c = b.u8(pos + i);
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
                return kDamaged;
        }
        const bool isHeader = b.matches(pos + 4, "IHDR", 4);
        if (first != isHeader || (isHeader && length != 13))
            return kDamaged;
        if (isHeader) {
            if (!b.has(pos + 8, 13))
                return kEndsEarly;
            if (!setSize(header, b.be32(pos + 8), b.be32(pos + 12)))
                return kNoSize;
        }
        // Type, data and CRC must all be there.
        if (!b.has(pos + 8, length + 4))
            return kEndsEarly;
        if (b.matches(pos + 4, "IDAT", 4))
            sawData = true;
        if (b.matches(pos + 4, "IEND", 4))
            return sawData ? nullptr : kNoImageData;
        pos += 12 + length;
    }
}

// ---- JPEG: marker segments and entropy-coded scans up to EOI ------------------

bool isJpeg(const Bytes& b)
{
    return b.matches(0, "\xff\xd8\xff", 3);
}

bool isStartOfFrame(unsigned marker)
{
    // C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) share
    // the range but start no frame.
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8
           && marker != 0xcc;
}

// From just past a scan header to the marker that ends the scan's entropy-coded
// data: 0xFF 0x00 is a stuffed data byte and 0xFF D0…D7 a restart inside the scan.
// Returns the position of that marker's 0xFF, or 0 when the file ends first.
size_t endOfScan(const Bytes& b, size_t pos)
{
    while (pos < b.size()) {
        const void* ff = std::memchr(b.at(pos), 0xff, b.size() - pos);
        if (ff == nullptr)
            return 0;
        size_t next = size_t(static_cast<const unsigned char*>(ff) - b.at(0)) + 1;
        while (next < b.size() && b.u8(next) == 0xff)
            ++next;
        if (next >= b.size())
            return 0;
        const unsigned code = b.u8(next);
        if (code != 0x00 && !(code >= 0xd0 && code <= 0xd7))
            return next - 1;
        pos = next + 1;
    }
    return 0;
}

Problem probeJpeg(const Bytes& b, ImageHeader& header)
{
    size_t pos = 2;
    bool sawFrame = false;
    bool sawScan = false;
    for (;;) {
        // Stray bytes between segments are skipped, as the decoder does (with a
        // warning), and so are fill bytes before a marker.
        const void* ff = pos < b.size() ? std::memchr(b.at(pos), 0xff, b.size() - pos) : nullptr;
        if (ff == nullptr)
            return kEndsEarly;
        pos = size_t(static_cast<const unsigned char*>(ff) - b.at(0));
        while (b.has(pos, 1) && b.u8(pos) == 0xff)
            ++pos;
        if (!b.has(pos, 1))
            return kEndsEarly;
        const unsigned marker = b.u8(pos++);
        if (marker == 0xd9) // EOI
            return sawScan ? nullptr : kNoImageData;
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7))
            continue; // a stray stuffed byte, or a stand-alone marker without length
        if (marker == 0xd8)
            return kDamaged;
        if (!b.has(pos, 2))
            return kEndsEarly;
        const size_t length = b.be16(pos);
        if (length < 2)
            return kDamaged;
        if (!b.has(pos, length))
            return kEndsEarly;
        if (isStartOfFrame(marker)) {
            if (length < 8)
                return kDamaged;
            if (!sawFrame && !setSize(header, b.be16(pos + 5), b.be16(pos + 3)))
                return kNoSize; // a height of 0 (set later by DNL) is not decoded here
            sawFrame = true;
        }
        pos += length;
        if (marker == 0xda) { // SOS: the scan's data follows its header
            if (!sawFrame)
                return kDamaged;
            sawScan = true;
            pos = endOfScan(b, pos);
            if (pos == 0)
                return kEndsEarly;
        }
    }
}

// ---- BMP: header, then the rows (or the run-length stream) it implies --------

bool isBmp(const Bytes& b)
{
    return b.matches(0, "BM", 2);
}

// RLE8 and RLE4 streams end with an end-of-bitmap escape, which every writer
// puts there; without it the stream may have been cut after any row.
Problem walkBmpRunLengths(const Bytes& b, uint64_t pos, bool fourBit)
{
    for (;;) {
        if (!b.has(pos, 2))
            return kEndsEarly;
        const unsigned count = b.u8(pos);
        const unsigned code = b.u8(pos + 1);
        pos += 2;
        if (count != 0 || code == 0)
            continue; // a run of one value, or the end of a line
        if (code == 1) // end of bitmap
            return nullptr;
        if (code == 2) { // move right and down
            pos += 2;
            continue;
        }
        // `code` literal pixels, padded to a 16-bit boundary
        uint64_t bytes = fourBit ? (code + 1) / 2 : code;
        bytes += bytes & 1;
        if (!b.has(pos, bytes))
            return kEndsEarly;
        pos += bytes;
    }
}

Problem probeBmp(const Bytes& b, ImageHeader& header)
{
    if (!b.has(0, 18))
        return kEndsEarly;
    const uint64_t dataOffset = b.le32(10);
    const uint64_t infoSize = b.le32(14);
    if (infoSize != 12 && (infoSize < 40 || infoSize > 4096))
        return kDamaged;
    if (!b.has(14, infoSize))
        return kEndsEarly;
    int64_t width;
    int64_t height;
    unsigned bitsPerPixel;
    uint32_t compression = 0;
    if (infoSize == 12) { // the old core header: 16-bit sizes
        width = b.le16(18);
        height = b.le16(20);
        bitsPerPixel = b.le16(24);
    } else {
        width = int32_t(b.le32(18));
        height = int32_t(b.le32(22)); // negative for rows stored top to bottom
        bitsPerPixel = b.le16(28);
        compression = b.le32(30);
    }
    const int64_t rows = height < 0 ? -height : height;
    if (!setSize(header, width, rows))
        return kNoSize;
    if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 16
        && bitsPerPixel != 24 && bitsPerPixel != 32)
        return kDamaged;
    if (dataOffset < 14 + infoSize)
        return kDamaged;
    switch (compression) {
    case 0: // uncompressed
    case 3: // uncompressed, channels given by bit masks
    case 6: {
        const uint64_t stride = (uint64_t(width) * bitsPerPixel + 31) / 32 * 4;
        return b.has(dataOffset, mulSat(stride, uint64_t(rows))) ? nullptr : kEndsEarly;
    }
    case 1: // RLE8
    case 2: // RLE4
        if (bitsPerPixel != (compression == 1 ? 8u : 4u))
            return kDamaged;
        return walkBmpRunLengths(b, dataOffset, compression == 2);
    default: // embedded JPEG or PNG, Huffman-coded and the like
        return kUnsupported;
    }
}

// ---- TIFF: the first directory, its strips or tiles inside the file ----------

bool isTiff(const Bytes& b)
{
    return b.matches(0, "II*\0", 4) || b.matches(0, "MM\0*", 4) || b.matches(0, "II+\0", 4)
           || b.matches(0, "MM\0+", 4);
}

class TiffReader {
public:
    explicit TiffReader(const Bytes& b)
        : m_b(b), m_little(b.u8(0) == 'I'), m_big(b.u8(2) == '+' || b.u8(3) == '+')
    {
    }

    bool big() const { return m_big; }
    uint64_t u16(uint64_t pos) const { return m_little ? m_b.le16(pos) : m_b.be16(pos); }
    uint64_t u32(uint64_t pos) const { return m_little ? m_b.le32(pos) : m_b.be32(pos); }
    uint64_t u64(uint64_t pos) const { return m_little ? m_b.le64(pos) : m_b.be64(pos); }
    uint64_t offset(uint64_t pos) const { return m_big ? u64(pos) : u32(pos); }

private:
    const Bytes& m_b;
    bool m_little;
    bool m_big;
};

struct TiffField {
    bool present = false;
    unsigned type = 0;
    uint64_t count = 0;
    uint64_t valuesAt = 0; // file position of the first value, known to be inside the file
};

unsigned tiffTypeSize(unsigned type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1; // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                  // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4; // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: case 16: case 17: case 18: return 8; // RATIONAL …, LONG8, IFD8
    default: return 0;
    }
}

// The index-th value of an integer field; false when the field holds no integers.
bool tiffValue(const TiffReader& r, const TiffField& field, uint64_t index, uint64_t& value)
{
    if (!field.present || index >= field.count)
        return false;
    const uint64_t pos = field.valuesAt + index * tiffTypeSize(field.type);
    switch (field.type) {
    case 3: value = r.u16(pos); return true;
    case 4: case 13: value = r.u32(pos); return true;
    case 16: case 18: value = r.u64(pos); return true;
    default: return false;
    }
}

Problem probeTiff(const Bytes& b, ImageHeader& header)
{
    if (!b.has(0, 8))
        return kEndsEarly;
    const TiffReader r(b);
    uint64_t directory;
    if (r.big()) {
        if (!b.has(0, 16))
            return kEndsEarly;
        if (r.u16(4) != 8 || r.u16(6) != 0)
            return kDamaged;
        directory = r.u64(8);
    } else {
        directory = r.u32(4);
    }
    const uint64_t countSize = r.big() ? 8 : 2;
    const uint64_t entrySize = r.big() ? 20 : 12;
    const uint64_t inlineSize = r.big() ? 8 : 4;
    if (directory < (r.big() ? 16u : 8u))
        return kDamaged;
    if (!b.has(directory, countSize))
        return kEndsEarly;
    const uint64_t entries = r.big() ? r.u64(directory) : r.u16(directory);
    if (entries == 0)
        return kDamaged;
    if (!b.has(directory + countSize, mulSat(entries, entrySize)))
        return kEndsEarly;

    enum { Width, Height, Bits, Compression, StripOffsets, Samples, RowsPerStrip,
           StripByteCounts, Planar, TileWidth, TileLength, TileOffsets, TileByteCounts, Count };
    TiffField fields[Count];
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t entry = directory + countSize + i * entrySize;
        TiffField field;
        field.type = r.u16(entry + 2);
        field.count = r.big() ? r.u64(entry + 4) : r.u32(entry + 4);
        const unsigned typeSize = tiffTypeSize(field.type);
        if (typeSize == 0)
            continue; // a type from a later revision: readers skip the field
        // Every field's values must be there, not only the ones read here: the
        // decoder reads them all, and writers often put them last in the file.
        const uint64_t bytes = mulSat(field.count, typeSize);
        const uint64_t valueField = entry + 4 + (r.big() ? 8 : 4);
        field.valuesAt = bytes <= inlineSize ? valueField : r.offset(valueField);
        if (!b.has(field.valuesAt, bytes))
            return kEndsEarly;
        field.present = true;
        int which;
        switch (r.u16(entry)) {
        case 256: which = Width; break;
        case 257: which = Height; break;
        case 258: which = Bits; break;
        case 259: which = Compression; break;
        case 273: which = StripOffsets; break;
        case 277: which = Samples; break;
        case 278: which = RowsPerStrip; break;
        case 279: which = StripByteCounts; break;
        case 284: which = Planar; break;
        case 322: which = TileWidth; break;
        case 323: which = TileLength; break;
        case 324: which = TileOffsets; break;
        case 325: which = TileByteCounts; break;
        default: continue;
        }
        if (field.count == 0)
            return kDamaged;
        fields[which] = field;
    }
    // The next directory's offset closes this one.
    if (!b.has(directory + countSize + entries * entrySize, r.big() ? 8 : 4))
        return kEndsEarly;

    uint64_t width = 0;
    uint64_t height = 0;
    if (!tiffValue(r, fields[Width], 0, width) || !tiffValue(r, fields[Height], 0, height))
        return kNoSize;
    if (!setSize(header, int64_t(std::min<uint64_t>(width, INT64_MAX)),
                 int64_t(std::min<uint64_t>(height, INT64_MAX))))
        return kNoSize;

    uint64_t samples = 1;
    uint64_t planar = 1;
    uint64_t bits = 1;
    uint64_t compression = 1;
    if (fields[Samples].present && !tiffValue(r, fields[Samples], 0, samples))
        return kDamaged;
    if (fields[Planar].present && !tiffValue(r, fields[Planar], 0, planar))
        return kDamaged;
    if (fields[Bits].present && !tiffValue(r, fields[Bits], 0, bits))
        return kDamaged;
    if (fields[Compression].present && !tiffValue(r, fields[Compression], 0, compression))
        return kDamaged;
    if (samples == 0 || bits == 0)
        return kDamaged;
    const uint64_t planes = planar == 2 ? samples : 1;

    uint64_t blocks;
    uint64_t rowsPerBlock;
    const TiffField* offsets;
    const TiffField* byteCounts;
    if (fields[TileOffsets].present || fields[TileWidth].present) {
        uint64_t tileWidth = 0;
        uint64_t tileLength = 0;
        if (!tiffValue(r, fields[TileWidth], 0, tileWidth)
            || !tiffValue(r, fields[TileLength], 0, tileLength) || tileWidth == 0
            || tileLength == 0)
            return kDamaged;
        blocks = mulSat(mulSat(ceilDiv(width, tileWidth), ceilDiv(height, tileLength)), planes);
        rowsPerBlock = tileLength;
        offsets = &fields[TileOffsets];
        byteCounts = &fields[TileByteCounts];
    } else {
        rowsPerBlock = height;
        if (fields[RowsPerStrip].present && !tiffValue(r, fields[RowsPerStrip], 0, rowsPerBlock))
            return kDamaged;
        rowsPerBlock = std::min(std::max<uint64_t>(rowsPerBlock, 1), height);
        blocks = mulSat(ceilDiv(height, rowsPerBlock), planes);
        offsets = &fields[StripOffsets];
        byteCounts = &fields[StripByteCounts];
    }
    if (!offsets->present)
        return kNoImageData;
    if (offsets->count < blocks || (byteCounts->present && byteCounts->count < blocks))
        return kDamaged;
    // Without byte counts only uncompressed blocks have a known length.
    if (!byteCounts->present && compression != 1)
        return kDamaged;
    const uint64_t rowBytes =
        ceilDiv(mulSat(mulSat(width, planar == 2 ? 1 : samples), bits), 8);
    const bool tiled = offsets == &fields[TileOffsets];
    for (uint64_t i = 0; i < blocks; ++i) {
        uint64_t offset = 0;
        uint64_t length = 0;
        if (!tiffValue(r, *offsets, i, offset))
            return kDamaged;
        if (byteCounts->present) {
            if (!tiffValue(r, *byteCounts, i, length))
                return kDamaged;
        } else if (tiled) {
            return kDamaged;
        } else {
            const uint64_t firstRow = (i % ceilDiv(height, rowsPerBlock)) * rowsPerBlock;
            length = mulSat(rowBytes, std::min(rowsPerBlock, height - firstRow));
        }
        if (!b.has(offset, length))
            return kEndsEarly;
    }
    return nullptr;
}

// ---- WebP: the RIFF container's size and its chunks ---------------------------

bool isWebp(const Bytes& b)
{
    return b.matches(0, "RIFF", 4) && b.matches(8, "WEBP", 4);
}

Problem probeWebp(const Bytes& b, ImageHeader& header)
{
    const uint64_t end = 8 + uint64_t(b.le32(4));
    if (end < 20)
        return kDamaged;
    bool sawCanvas = false;
    bool sawImage = false;
    uint64_t pos = 12;
    // Read the chunks that are there even when the RIFF size runs past the end of
    // the file, so that a cut-short file still tells its size.
    const uint64_t limit = std::min<uint64_t>(end, b.size());
    while (pos + 8 <= limit) {
        const uint64_t length = b.le32(pos + 4);
        const uint64_t data = pos + 8;
        const bool whole = data + length <= limit;
        if (b.matches(pos, "VP8X", 4)) {
            if (length < 10)
                return kDamaged;
            if (!whole)
                break;
            if (!setSize(header, int64_t(b.le24(data + 4)) + 1, int64_t(b.le24(data + 7)) + 1))
                return kNoSize;
            sawCanvas = true;
        } else if (b.matches(pos, "VP8 ", 4)) {
            if (length < 10)
                return kDamaged;
            if (!b.has(data, 10))
                break;
            if (!b.matches(data + 3, "\x9d\x01\x2a", 3))
                return kDamaged;
            if (!sawCanvas
                && !setSize(header, b.le16(data + 6) & 0x3fff, b.le16(data + 8) & 0x3fff))
                return kNoSize;
            sawImage = true;
        } else if (b.matches(pos, "VP8L", 4)) {
            if (length < 5)
                return kDamaged;
            if (!b.has(data, 5))
                break;
            if (b.u8(data) != 0x2f)
                return kDamaged;
            const uint32_t sizes = b.le32(data + 1);
            if (!sawCanvas
                && !setSize(header, int64_t(sizes & 0x3fff) + 1,
                            int64_t((sizes >> 14) & 0x3fff) + 1))
                return kNoSize;
            sawImage = true;
        }
        if (!whole)
            break;
        pos = data + length + (length & 1);
    }
    if (end > b.size())
        return kEndsEarly;
    if (pos < end)
        return pos + 8 > end ? kDamaged : kEndsEarly;
    return sawImage ? nullptr : kNoImageData;
}

// ---- Netpbm family: text headers, then binary or text samples ----------------

bool isSpace(unsigned c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(unsigned c)
{
    return c >= '0' && c <= '9';
}

// Skips white space and #-comments (which run to the end of their line).
size_t skipBlanks(const Bytes& b, size_t pos)
{
    while (pos < b.size()) {
        const unsigned c = b.u8(pos);
        if (isSpace(c)) {
            ++pos;
        } else if (c == '#') {
            while (pos < b.size() && b.u8(pos) != '\n' && b.u8(pos) != '\r')
                ++pos;
        } else {
            break;
        }
    }
    return pos;
}

enum class TextNumber { Read, Missing, EndOfFile };

// A decimal number after blanks; values beyond 2^40 are held at 2^40, which no
// size or maximum sample value accepts.
TextNumber readNumber(const Bytes& b, size_t& pos, uint64_t& value)
{
    pos = skipBlanks(b, pos);
    if (pos >= b.size())
        return TextNumber::EndOfFile;
    if (!isDigit(b.u8(pos)))
        return TextNumber::Missing;
    value = 0;
    while (pos < b.size() && isDigit(b.u8(pos))) {
        value = std::min<uint64_t>(value * 10 + (b.u8(pos) - '0'), uint64_t(1) << 40);
        ++pos;
    }
    return TextNumber::Read;
}

Problem readHeaderNumber(const Bytes& b, size_t& pos, uint64_t& value)
{
    switch (readNumber(b, pos, value)) {
    case TextNumber::Read: return nullptr;
    case TextNumber::EndOfFile: return kEndsEarly;
    default: return kDamaged;
    }
}

// The width and height that open the netpbm and PFM headers, as text numbers.
Problem readHeaderSize(const Bytes& b, size_t& pos, ImageHeader& header, uint64_t& width,
                       uint64_t& height)
{
    if (Problem p = readHeaderNumber(b, pos, width))
        return p;
    if (Problem p = readHeaderNumber(b, pos, height))
        return p;
    return setSize(header, int64_t(width), int64_t(height)) ? nullptr : kNoSize;
}

// After the last header field comes exactly one white-space byte, then the raster.
Problem startOfRaster(const Bytes& b, size_t& pos)
{
    if (pos >= b.size())
        return kEndsEarly;
    if (!isSpace(b.u8(pos)))
        return kDamaged;
    ++pos;
    return nullptr;
}

bool isPnm(const Bytes& b)
{
    return b.has(0, 3) && b.u8(0) == 'P' && b.u8(1) >= '1' && b.u8(1) <= '6'
           && (isSpace(b.u8(2)) || b.u8(2) == '#');
}

// Text samples: each must be complete, so a number running into the end of the
// file (which could be a cut-off longer one) does not count.
Problem countTextSamples(const Bytes& b, size_t pos, uint64_t samples, bool bitmap)
{
    for (uint64_t seen = 0; seen < samples; ++seen) {
        pos = skipBlanks(b, pos);
        if (pos >= b.size())
            return kEndsEarly;
        if (!isDigit(b.u8(pos)))
            return kDamaged;
        if (bitmap) { // one digit a pixel, blanks optional
            if (b.u8(pos) > '1')
                return kDamaged;
            ++pos;
            continue;
        }
        while (pos < b.size() && isDigit(b.u8(pos)))
            ++pos;
        if (pos >= b.size())
            return kEndsEarly;
    }
    return nullptr;
}

Problem probePnm(const Bytes& b, ImageHeader& header)
{
    const unsigned kind = b.u8(1) - '0';
    const bool bitmap = kind == 1 || kind == 4;
    const uint64_t channels = (kind == 3 || kind == 6) ? 3 : 1;
    header.format = bitmap ? "PBM" : channels == 3 ? "PPM" : "PGM";
    size_t pos = 2;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t maxValue = 1;
    if (Problem p = readHeaderSize(b, pos, header, width, height))
        return p;
    if (!bitmap) {
        if (Problem p = readHeaderNumber(b, pos, maxValue))
            return p;
        if (maxValue == 0 || maxValue > 65535)
            return kDamaged;
    }
    if (Problem p = startOfRaster(b, pos))
        return p;
    if (kind <= 3)
        return countTextSamples(b, pos, mulSat(mulSat(width, height), channels), bitmap);
    const uint64_t rowBytes = bitmap ? ceilDiv(width, 8)
                                     : mulSat(mulSat(width, channels), maxValue > 255 ? 2 : 1);
    return b.has(pos, mulSat(rowBytes, height)) ? nullptr : kEndsEarly;
}

bool isPam(const Bytes& b)
{
    return b.matches(0, "P7", 2) && b.has(2, 1) && isSpace(b.u8(2));
}

Problem probePam(const Bytes& b, ImageHeader& header)
{
    size_t pos = 3;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t depth = 0;
    uint64_t maxValue = 0;
    for (;;) {
        pos = skipBlanks(b, pos);
        size_t end = pos;
        while (end < b.size() && !isSpace(b.u8(end)))
            ++end;
        if (end >= b.size())
            return kEndsEarly;
        const std::string keyword(reinterpret_cast<const char*>(b.at(pos)), end - pos);
        pos = end;
        if (keyword == "ENDHDR") {
            // The header line ends right here; the raster starts on the next byte.
            while (pos < b.size() && b.u8(pos) != '\n') {
                if (!isSpace(b.u8(pos)))
                    return kDamaged;
                ++pos;
            }
            if (pos >= b.size())
                return kEndsEarly;
            ++pos;
            break;
        }
        if (keyword == "TUPLTYPE") {
            while (pos < b.size() && b.u8(pos) != '\n')
                ++pos;
            continue;
        }
        uint64_t* target = keyword == "WIDTH"    ? &width
                           : keyword == "HEIGHT" ? &height
                           : keyword == "DEPTH"  ? &depth
                           : keyword == "MAXVAL" ? &maxValue
                                                 : nullptr;
        if (target == nullptr)
            return kDamaged;
        if (Problem p = readHeaderNumber(b, pos, *target))
            return p;
    }
    if (!setSize(header, int64_t(width), int64_t(height)))
        return kNoSize;
    if (depth == 0 || depth > 4 || maxValue == 0 || maxValue > 65535)
        return kDamaged;
    const uint64_t pixelBytes = depth * (maxValue > 255 ? 2 : 1);
    return b.has(pos, mulSat(mulSat(width, height), pixelBytes)) ? nullptr : kEndsEarly;
}

bool isPfm(const Bytes& b)
{
    return b.has(0, 3) && b.u8(0) == 'P' && (b.u8(1) == 'F' || b.u8(1) == 'f')
           && isSpace(b.u8(2));
}

Problem probePfm(const Bytes& b, ImageHeader& header)
{
    const uint64_t channels = b.u8(1) == 'F' ? 3 : 1;
    size_t pos = 2;
    uint64_t width = 0;
    uint64_t height = 0;
    if (Problem p = readHeaderSize(b, pos, header, width, height))
        return p;
    // The scale, whose sign gives the byte order: a decimal number of any form.
    pos = skipBlanks(b, pos);
    const size_t scaleStart = pos;
    while (pos < b.size() && !isSpace(b.u8(pos))) {
        if (!std::strchr("+-.0123456789eE", int(b.u8(pos))))
            return kDamaged;
        ++pos;
    }
    if (pos >= b.size())
        return kEndsEarly;
    if (pos == scaleStart)
        return kDamaged;
    if (Problem p = startOfRaster(b, pos))
        return p;
    return b.has(pos, mulSat(mulSat(width, height), channels * 4)) ? nullptr : kEndsEarly;
}

// ---- Radiance HDR: header lines, the size line, then run-length scanlines ----

bool isHdr(const Bytes& b)
{
    return b.matches(0, "#?RADIANCE", 10) || b.matches(0, "#?RGBE", 6);
}

// The size line, e.g. "-Y 480 +X 640": each axis with a direction, the first one
// running slowest.
bool readHdrSize(const char* line, size_t length, int64_t& width, int64_t& height)
{
    char axes[2] = {0, 0};
    uint64_t sizes[2] = {0, 0};
    size_t pos = 0;
    for (int i = 0; i < 2; ++i) {
        while (pos < length && line[pos] == ' ')
            ++pos;
        if (pos + 2 > length || (line[pos] != '-' && line[pos] != '+')
            || (line[pos + 1] != 'X' && line[pos + 1] != 'Y'))
            return false;
        axes[i] = line[pos + 1];
        pos += 2;
        while (pos < length && line[pos] == ' ')
            ++pos;
        if (pos >= length || !isDigit(unsigned(line[pos])))
            return false;
        while (pos < length && isDigit(unsigned(line[pos])))
            sizes[i] = std::min<uint64_t>(sizes[i] * 10 + unsigned(line[pos++] - '0'),
                                          uint64_t(1) << 40);
    }
    while (pos < length && (line[pos] == ' ' || line[pos] == '\r'))
        ++pos;
    if (pos != length || axes[0] == axes[1])
        return false;
    height = int64_t(axes[0] == 'Y' ? sizes[0] : sizes[1]);
    width = int64_t(axes[0] == 'Y' ? sizes[1] : sizes[0]);
    return true;
}

Problem probeHdr(const Bytes& b, ImageHeader& header)
{
    size_t pos = 0;
    for (;;) { // header lines up to the blank one
        const void* newline = std::memchr(b.at(pos), '\n', b.size() - pos);
        if (newline == nullptr)
            return kEndsEarly;
        const size_t end = size_t(static_cast<const unsigned char*>(newline) - b.at(0));
        const bool blank = end == pos;
        pos = end + 1;
        if (blank)
            break;
    }
    const void* newline = pos < b.size() ? std::memchr(b.at(pos), '\n', b.size() - pos) : nullptr;
    if (newline == nullptr)
        return kEndsEarly;
    const size_t lineEnd = size_t(static_cast<const unsigned char*>(newline) - b.at(0));
    int64_t width = 0;
    int64_t height = 0;
    if (!readHdrSize(reinterpret_cast<const char*>(b.at(pos)), lineEnd - pos, width, height))
        return kDamaged;
    if (!setSize(header, width, height))
        return kNoSize;
    pos = lineEnd + 1;

    const uint64_t flatLine = uint64_t(width) * 4;
    for (int64_t y = 0; y < height; ++y) {
        // Scanlines too short or too long for run lengths, and a file whose next
        // scanline does not start with the run-length mark, hold plain pixels
        // from here to the end.
        const bool runLength = width >= 8 && width <= 0x7fff && b.has(pos, 4) && b.u8(pos) == 2
                               && b.u8(pos + 1) == 2 && (b.u8(pos + 2) & 0x80) == 0;
        if (!runLength)
            return b.has(pos, mulSat(flatLine, uint64_t(height - y))) ? nullptr : kEndsEarly;
        if (int64_t(b.be16(pos + 2)) != width)
            return kDamaged;
        pos += 4;
        for (int component = 0; component < 4; ++component) {
            for (int64_t x = 0; x < width;) {
                if (!b.has(pos, 1))
                    return kEndsEarly;
                unsigned count = b.u8(pos++);
                if (count > 128) { // a run: one byte repeated
                    count -= 128;
                    if (!b.has(pos, 1))
                        return kEndsEarly;
                    ++pos;
                } else { // `count` bytes as they are
                    if (count == 0)
                        return kDamaged;
                    if (!b.has(pos, count))
                        return kEndsEarly;
                    pos += count;
                }
                x += count;
                if (x > width)
                    return kDamaged;
            }
        }
    }
    return nullptr;
}

// ---- Sun raster: fixed header, colour map, then rows or byte runs ------------

bool isSunRaster(const Bytes& b)
{
    return b.matches(0, "\x59\xa6\x6a\x95", 4);
}

Problem probeSunRaster(const Bytes& b, ImageHeader& header)
{
    if (!b.has(0, 32))
        return kEndsEarly;
    const uint64_t width = b.be32(4);
    const uint64_t height = b.be32(8);
    const uint64_t depth = b.be32(12);
    const uint32_t type = b.be32(20);
    const uint64_t mapLength = b.be32(28);
    if (!setSize(header, int64_t(width), int64_t(height)))
        return kNoSize;
    if (depth != 1 && depth != 8 && depth != 24 && depth != 32)
        return kDamaged;
    const uint64_t start = 32 + mapLength;
    if (!b.has(0, start))
        return kEndsEarly;
    // Rows are padded to 16 bits.
    const uint64_t needed = mulSat((width * depth + 15) / 16 * 2, height);
    switch (type) {
    case 0: // old
    case 1: // standard
    case 3: // RGB order
        return b.has(start, needed) ? nullptr : kEndsEarly;
    case 2: { // byte runs: 0x80 n v repeats v n+1 times, 0x80 0 is a literal 0x80
        uint64_t produced = 0;
        uint64_t pos = start;
        while (produced < needed) {
            if (!b.has(pos, 1))
                return kEndsEarly;
            if (b.u8(pos++) != 0x80) {
                ++produced;
                continue;
            }
            if (!b.has(pos, 1))
                return kEndsEarly;
            const unsigned count = b.u8(pos++);
            if (count == 0) {
                ++produced;
                continue;
            }
            if (!b.has(pos, 1))
                return kEndsEarly;
            ++pos;
            produced += count + 1;
        }
        return nullptr;
    }
    default:
        return kUnsupported;
    }
}

// ---- JPEG 2000: boxes of a JP2 file, tile-parts of the codestream to EOC -----

bool isJ2kCodestream(const Bytes& b)
{
    return b.matches(0, "\xff\x4f\xff\x51", 4);
}

bool isJp2(const Bytes& b)
{
    return b.matches(0, "\0\0\0\x0cjP  \r\n\x87\n", 12);
}

// The codestream in [start, end): SIZ gives the size, then every tile-part's
// length is followed to the end-of-codestream marker.
Problem walkCodestream(const Bytes& b, uint64_t start, uint64_t end, ImageHeader& header)
{
    const auto inside = [&](uint64_t pos, uint64_t length) {
        return pos <= end && length <= end - pos;
    };
    if (!inside(start, 8))
        return kEndsEarly;
    if (!b.matches(start, "\xff\x4f\xff\x51", 4))
        return kDamaged;
    const uint64_t sizLength = b.be16(start + 4);
    if (sizLength < 41)
        return kDamaged;
    if (!inside(start + 4, sizLength))
        return kEndsEarly;
    const uint64_t xEnd = b.be32(start + 8);
    const uint64_t yEnd = b.be32(start + 12);
    const uint64_t xOrigin = b.be32(start + 16);
    const uint64_t yOrigin = b.be32(start + 20);
    if (xOrigin >= xEnd || yOrigin >= yEnd
        || !setSize(header, int64_t(xEnd - xOrigin), int64_t(yEnd - yOrigin)))
        return kNoSize;
    uint64_t pos = start + 4 + sizLength;
    for (;;) { // the rest of the main header
        if (!inside(pos, 4))
            return kEndsEarly;
        const uint32_t marker = b.be16(pos);
        if (marker == 0xff90) // first tile-part
            break;
        if ((marker >> 8) != 0xff || marker == 0xffd9)
            return kDamaged;
        const uint64_t length = b.be16(pos + 2);
        if (length < 2)
            return kDamaged;
        if (!inside(pos + 2, length))
            return kEndsEarly;
        pos += 2 + length;
    }
    for (;;) {
        if (!inside(pos, 2))
            return kEndsEarly;
        const uint32_t marker = b.be16(pos);
        if (marker == 0xffd9)
            return nullptr;
        if (marker != 0xff90)
            return kDamaged;
        if (!inside(pos, 12))
            return kEndsEarly;
        if (b.be16(pos + 2) != 10)
            return kDamaged;
        const uint64_t length = b.be32(pos + 6); // the whole tile-part, from SOT on
        if (length == 0) // the last tile-part, running to the end marker
            return end - pos >= 14 && b.be16(end - 2) == 0xffd9 ? nullptr : kEndsEarly;
        if (length < 14)
            return kDamaged;
        if (!inside(pos, length))
            return kEndsEarly;
        pos += length;
    }
}

// Top-level boxes; a box's size of 0 means "to the end of the file".
Problem probeJp2(const Bytes& b, ImageHeader& header)
{
    uint64_t pos = 0;
    while (pos < b.size()) {
        if (!b.has(pos, 8))
            return kEndsEarly;
        uint64_t length = b.be32(pos);
        uint64_t headerLength = 8;
        if (length == 1) {
            if (!b.has(pos, 16))
                return kEndsEarly;
            length = b.be64(pos + 8);
            headerLength = 16;
        } else if (length == 0) {
            length = b.size() - pos;
        }
        if (length < headerLength)
            return kDamaged;
        const bool whole = b.has(pos, length);
        if (b.matches(pos + 4, "jp2h", 4)) {
            // The image header box inside gives the size even when the codestream
            // is missing.
            const uint64_t end = whole ? pos + length : b.size();
            uint64_t inner = pos + headerLength;
            while (inner + 8 <= end) {
                const uint64_t innerLength = b.be32(inner);
                if (b.matches(inner + 4, "ihdr", 4) && inner + 16 <= end) {
                    if (!setSize(header, int64_t(b.be32(inner + 12)), int64_t(b.be32(inner + 8))))
                        return kNoSize;
                    break;
                }
                if (innerLength < 8)
                    break;
                inner += innerLength;
            }
        }
        if (!whole)
            return kEndsEarly;
        if (b.matches(pos + 4, "jp2c", 4))
            return walkCodestream(b, pos + headerLength, pos + length, header);
        pos += length;
    }
    return kEndsEarly;
}

Problem probeJ2k(const Bytes& b, ImageHeader& header)
{
    return walkCodestream(b, 0, b.size(), header);
}

// ---- OpenEXR: header attributes, the chunk offset table, every chunk ---------

bool isExr(const Bytes& b)
{
    return b.matches(0, "\x76\x2f\x31\x01", 4);
}

struct ExrPart {
    bool haveWindow = false;
    int64_t xMin = 0, yMin = 0, xMax = -1, yMax = -1;
    int compression = 0;
    bool haveTiles = false;
    uint64_t tileWidth = 0, tileHeight = 0;
    unsigned levelMode = 0, roundingMode = 0;
    bool haveChunkCount = false;
    uint64_t chunkCount = 0;
    std::string type;
};

unsigned exrLinesPerChunk(int compression)
{
    switch (compression) {
    case 0: case 1: case 2: return 1; // none, RLE, ZIPS
    case 3: case 5: return 16;        // ZIP, PXR24
    case 9: return 256;               // DWAB
    default: return 32;               // PIZ, B44, B44A, DWAA
    }
}

unsigned exrLevels(uint64_t extent, unsigned roundingMode)
{
    unsigned log = 0;
    while ((uint64_t(1) << (log + 1)) <= extent)
        ++log;
    if (roundingMode == 1 && (uint64_t(1) << log) < extent)
        ++log;
    return log + 1;
}

uint64_t exrLevelExtent(uint64_t extent, unsigned level, unsigned roundingMode)
{
    const uint64_t size = roundingMode == 1 ? (extent + (uint64_t(1) << level) - 1) >> level
                                            : extent >> level;
    return std::max<uint64_t>(size, 1);
}

uint64_t exrTileChunks(const ExrPart& part, uint64_t width, uint64_t height)
{
    const auto tiles = [&](unsigned levelX, unsigned levelY) {
        return mulSat(ceilDiv(exrLevelExtent(width, levelX, part.roundingMode), part.tileWidth),
                      ceilDiv(exrLevelExtent(height, levelY, part.roundingMode), part.tileHeight));
    };
    uint64_t total = 0;
    if (part.levelMode == 0) {
        total = tiles(0, 0);
    } else if (part.levelMode == 1) {
        const unsigned levels = exrLevels(std::max(width, height), part.roundingMode);
        for (unsigned l = 0; l < levels; ++l)
            total = addSat(total, tiles(l, l));
    } else {
        const unsigned levelsX = exrLevels(width, part.roundingMode);
        const unsigned levelsY = exrLevels(height, part.roundingMode);
        for (unsigned ly = 0; ly < levelsY; ++ly)
            for (unsigned lx = 0; lx < levelsX; ++lx)
                total = addSat(total, tiles(lx, ly));
    }
    return total;
}

// One header: attributes "name\0type\0" size value, ending at an empty name.
Problem readExrHeader(const Bytes& b, size_t& pos, ExrPart& part)
{
    for (;;) {
        if (!b.has(pos, 1))
            return kEndsEarly;
        if (b.u8(pos) == 0) {
            ++pos;
            return nullptr;
        }
        const void* nameEnd = std::memchr(b.at(pos), 0, b.size() - pos);
        if (nameEnd == nullptr)
            return kEndsEarly;
        const size_t typeStart = size_t(static_cast<const unsigned char*>(nameEnd) - b.at(0)) + 1;
        const void* typeEnd =
            typeStart < b.size() ? std::memchr(b.at(typeStart), 0, b.size() - typeStart) : nullptr;
        if (typeEnd == nullptr)
            return kEndsEarly;
        const size_t sizeAt = size_t(static_cast<const unsigned char*>(typeEnd) - b.at(0)) + 1;
        if (!b.has(sizeAt, 4))
            return kEndsEarly;
        const int32_t length = int32_t(b.le32(sizeAt));
        if (length < 0)
            return kDamaged;
        const size_t value = sizeAt + 4;
        if (!b.has(value, uint64_t(length)))
            return kEndsEarly;
        const std::string name(reinterpret_cast<const char*>(b.at(pos)));
        const std::string type(reinterpret_cast<const char*>(b.at(typeStart)));
        if (name == "dataWindow" && type == "box2i" && length == 16) {
            part.haveWindow = true;
            part.xMin = int32_t(b.le32(value));
            part.yMin = int32_t(b.le32(value + 4));
            part.xMax = int32_t(b.le32(value + 8));
            part.yMax = int32_t(b.le32(value + 12));
        } else if (name == "compression" && length == 1) {
            part.compression = int(b.u8(value));
        } else if (name == "tiles" && type == "tiledesc" && length == 9) {
            part.haveTiles = true;
            part.tileWidth = b.le32(value);
            part.tileHeight = b.le32(value + 4);
            part.levelMode = b.u8(value + 8) & 0x0f;
            part.roundingMode = b.u8(value + 8) >> 4;
        } else if (name == "chunkCount" && length == 4) {
            part.haveChunkCount = true;
            part.chunkCount = uint64_t(std::max<int32_t>(int32_t(b.le32(value)), 0));
        } else if (name == "type" && type == "string") {
            part.type.assign(reinterpret_cast<const char*>(b.at(value)), size_t(length));
        }
        pos = value + size_t(length);
    }
}

Problem probeExr(const Bytes& b, ImageHeader& header)
{
    if (!b.has(0, 8))
        return kEndsEarly;
    const uint32_t version = b.le32(4);
    if ((version & 0xff) != 2)
        return kUnsupported;
    const bool singleTiled = version & 0x200;
    const bool multiPart = version & 0x1000;
    // The type attribute, where there is one, says how a part is laid out.
    const auto isTiled = [&](const ExrPart& part) {
        return part.type.empty() ? singleTiled : part.type.find("tile") != std::string::npos;
    };

    // The parts' headers; a lone zero byte ends the list of a multi-part file.
    // Each part needs a few hundred bytes of header, so the file's size bounds the
    // count, and the list grows one small entry per header read.
    std::vector<ExrPart> parts;
    size_t pos = 8;
    for (;;) {
        parts.emplace_back();
        if (Problem p = readExrHeader(b, pos, parts.back()))
            return p;
        if (parts.size() == 1) {
            const ExrPart& first = parts.front();
            if (!first.haveWindow
                || !setSize(header, first.xMax - first.xMin + 1, first.yMax - first.yMin + 1))
                return kNoSize;
        }
        if (!multiPart)
            break;
        if (!b.has(pos, 1))
            return kEndsEarly;
        if (b.u8(pos) == 0) {
            ++pos;
            break;
        }
    }

    // How many chunks each part has: given outright in a multi-part file, worked
    // out from the data window and the tiling otherwise.
    uint64_t tableLength = 0;
    for (ExrPart& part : parts) {
        if (!part.haveWindow || part.xMax < part.xMin || part.yMax < part.yMin)
            return kNoSize;
        const uint64_t width = uint64_t(part.xMax - part.xMin + 1);
        const uint64_t height = uint64_t(part.yMax - part.yMin + 1);
        const bool tiled = isTiled(part);
        if (multiPart) {
            if (!part.haveChunkCount)
                return kDamaged;
        } else if (tiled) {
            if (!part.haveTiles || part.tileWidth == 0 || part.tileHeight == 0 || part.levelMode > 2
                || part.roundingMode > 1)
                return kDamaged;
            part.chunkCount = exrTileChunks(part, width, height);
        } else {
            part.chunkCount = ceilDiv(height, exrLinesPerChunk(part.compression));
        }
        tableLength = addSat(tableLength, mulSat(part.chunkCount, 8));
    }
    if (!b.has(pos, tableLength))
        return kEndsEarly;

    // Every chunk the tables point at must lie after them and inside the file.
    const uint64_t dataStart = pos + tableLength;
    for (const ExrPart& part : parts) {
        const bool tiled = isTiled(part);
        const bool deep = part.type.find("deep") != std::string::npos;
        const uint64_t prefix = (multiPart ? 4 : 0) + (tiled ? 16 : 4);
        for (uint64_t i = 0; i < part.chunkCount; ++i, pos += 8) {
            const uint64_t chunk = b.le64(pos);
            if (chunk < dataStart)
                return kDamaged;
            uint64_t dataLength;
            uint64_t lengthsSize;
            if (deep) { // sizes of the offset table and the samples, then the unpacked size
                lengthsSize = 24;
                if (!b.has(chunk, prefix + lengthsSize))
                    return kEndsEarly;
                dataLength = addSat(b.le64(chunk + prefix), b.le64(chunk + prefix + 8));
            } else {
                lengthsSize = 4;
                if (!b.has(chunk, prefix + lengthsSize))
                    return kEndsEarly;
                dataLength = b.le32(chunk + prefix);
            }
            if (!b.has(chunk + prefix + lengthsSize, dataLength))
                return kEndsEarly;
        }
    }
    return nullptr;
}

// ---- DICOM: every data element up to the end of the file ---------------------

bool isDicom(const Bytes& b)
{
    return b.matches(128, "DICM", 4);
}

struct DicomSyntax {
    bool explicitVr = true;
    bool bigEndian = false;
};

struct DicomImage {
    uint64_t rows = 0, columns = 0, samples = 1, bitsAllocated = 0, frames = 1;
    bool havePixels = false;
};

class DicomWalker {
public:
    DicomWalker(const Bytes& b, ImageHeader& header) : m_b(b), m_header(header) {}

    Problem walk();

private:
    struct Element {
        uint32_t tag = 0;
        char vr[2] = {0, 0};
        uint64_t length = 0;
        uint64_t value = 0; // where the value starts
    };
    static constexpr uint64_t kUndefined = 0xffffffff;

    uint32_t u16(uint64_t pos) const { return m_syntax.bigEndian ? m_b.be16(pos) : m_b.le16(pos); }
    uint32_t u32(uint64_t pos) const { return m_syntax.bigEndian ? m_b.be32(pos) : m_b.le32(pos); }
    Problem readElement(uint64_t pos, Element& element) const;
    Problem skipItems(uint64_t& pos, int depth);
    Problem skipNested(uint64_t& pos, int depth);
    void note(const Element& element);

    const Bytes& m_b;
    ImageHeader& m_header;
    DicomSyntax m_syntax;
    DicomImage m_image;
};

Problem DicomWalker::readElement(uint64_t pos, Element& element) const
{
    if (!m_b.has(pos, 8))
        return kEndsEarly;
    element.tag = u16(pos) << 16 | u16(pos + 2);
    const bool item = (element.tag >> 16) == 0xfffe; // items and delimiters have no VR
    if (m_syntax.explicitVr && !item) {
        element.vr[0] = char(m_b.u8(pos + 4));
        element.vr[1] = char(m_b.u8(pos + 5));
        static const char* const longForms[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                                "SV", "UC", "UN", "UR", "UT", "UV"};
        bool longForm = false;
        for (const char* vr : longForms)
            longForm = longForm || (vr[0] == element.vr[0] && vr[1] == element.vr[1]);
        if (longForm) {
            if (!m_b.has(pos, 12))
                return kEndsEarly;
            element.length = u32(pos + 8);
            element.value = pos + 12;
        } else {
            element.length = u16(pos + 6);
            element.value = pos + 8;
        }
    } else {
        element.vr[0] = element.vr[1] = 0;
        element.length = u32(pos + 4);
        element.value = pos + 8;
    }
    if (element.length != kUndefined && !m_b.has(element.value, element.length))
        return kEndsEarly;
    return nullptr;
}

// Items of a sequence (or fragments of encapsulated pixel data) up to the
// sequence delimiter; pos starts at the first item and ends past the delimiter.
Problem DicomWalker::skipItems(uint64_t& pos, int depth)
{
    if (depth > 16)
        return kDamaged;
    for (;;) {
        Element item;
        if (Problem p = readElement(pos, item))
            return p;
        if (item.tag == 0xfffee0dd) { // sequence delimiter
            pos = item.value;
            return nullptr;
        }
        if (item.tag != 0xfffee000)
            return kDamaged;
        pos = item.value;
        if (item.length != kUndefined) {
            pos += item.length;
        } else if (Problem p = skipNested(pos, depth + 1)) {
            return p;
        }
    }
}

// Elements of an item of undefined length, up to and past its delimiter.
Problem DicomWalker::skipNested(uint64_t& pos, int depth)
{
    for (;;) {
        Element element;
        if (Problem p = readElement(pos, element))
            return p;
        pos = element.value;
        if (element.tag == 0xfffee00d) // item delimiter
            return nullptr;
        if (element.length != kUndefined) {
            pos += element.length;
        } else if (Problem p = skipItems(pos, depth + 1)) {
            return p;
        }
    }
}

void DicomWalker::note(const Element& element)
{
    const auto us = [&]() { return element.length >= 2 ? uint64_t(u16(element.value)) : 0; };
    switch (element.tag) {
    case 0x00280002: m_image.samples = us(); break;
    case 0x00280010: m_image.rows = us(); break;
    case 0x00280011: m_image.columns = us(); break;
    case 0x00280100: m_image.bitsAllocated = us(); break;
    case 0x00280008: { // number of frames, as text
        uint64_t frames = 0;
        bool any = false;
        for (uint64_t i = 0; i < element.length; ++i) {
            const unsigned c = m_b.u8(element.value + i);
            if (isDigit(c)) {
                frames = std::min<uint64_t>(frames * 10 + (c - '0'), uint64_t(1) << 40);
                any = true;
            }
        }
        if (any)
            m_image.frames = frames;
        break;
    }
    default: break;
    }
    if (m_image.rows != 0 && m_image.columns != 0)
        setSize(m_header, int64_t(m_image.columns), int64_t(m_image.rows));
}

Problem DicomWalker::walk()
{
    // The file meta group is always explicit little-endian; its transfer syntax
    // says how the rest is written.
    uint64_t pos = 132;
    std::string transferSyntax;
    for (;;) {
        if (!m_b.has(pos, 2))
            return kEndsEarly;
        if (m_b.le16(pos) != 0x0002)
            break;
        Element element;
        if (Problem p = readElement(pos, element))
            return p;
        if (element.length == kUndefined)
            return kDamaged;
        if (element.tag == 0x00020010)
            transferSyntax.assign(reinterpret_cast<const char*>(m_b.at(element.value)),
                                  size_t(element.length));
        pos = element.value + element.length;
    }
    while (!transferSyntax.empty()
           && (transferSyntax.back() == '\0' || transferSyntax.back() == ' '))
        transferSyntax.pop_back();
    if (transferSyntax == "1.2.840.10008.1.2")
        m_syntax = DicomSyntax{false, false};
    else if (transferSyntax == "1.2.840.10008.1.2.2")
        m_syntax = DicomSyntax{true, true};
    else if (transferSyntax == "1.2.840.10008.1.2.1.99")
        return kUnsupported; // the whole data set deflated: nothing to walk without inflating it

    while (pos < m_b.size()) {
        Element element;
        if (Problem p = readElement(pos, element))
            return p;
        pos = element.value;
        if (element.tag == 0x7fe00010) { // pixel data
            if (m_image.rows == 0 || m_image.columns == 0)
                return kNoSize;
            if (element.length == kUndefined) { // compressed frames in fragments
                if (Problem p = skipItems(pos, 0))
                    return p;
            } else {
                const uint64_t bits = mulSat(mulSat(mulSat(m_image.rows, m_image.columns),
                                                    mulSat(m_image.samples, m_image.bitsAllocated)),
                                             m_image.frames);
                if (element.length < ceilDiv(bits, 8))
                    return kDamaged;
                pos += element.length;
            }
            m_image.havePixels = true;
            continue;
        }
        if (element.length == kUndefined) {
            if (Problem p = skipItems(pos, 0))
                return p;
            continue;
        }
        note(element);
        pos += element.length;
    }
    if (m_image.rows == 0 || m_image.columns == 0)
        return kNoSize;
    return m_image.havePixels ? nullptr : kNoImageData;
}

Problem probeDicom(const Bytes& b, ImageHeader& header)
{
    return DicomWalker(b, header).walk();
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
    {"DICOM", isDicom, probeDicom},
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
