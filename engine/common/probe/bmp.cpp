// Probing BMP: header, then the rows (or the run-length stream) it implies.
#include "engine/common/probe/probe.h"

namespace quenza::probe {

namespace {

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

} // namespace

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

} // namespace quenza::probe
