// Probing JPEG 2000: boxes of a JP2 file, tile-parts of the codestream to EOC.
#include "engine/common/probe/probe.h"

namespace quenza::probe {

namespace {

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

} // namespace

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

} // namespace quenza::probe
