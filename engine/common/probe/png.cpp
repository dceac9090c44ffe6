// Probing PNG: chunks with in-file lengths from IHDR to IEND.
#include "engine/common/probe/probe.h"

namespace quenza::probe {

// The walk starts after the 8-byte signature. IHDR must come first and only first, it must be
// followed by at least one IDAT somewhere, and the walk ends at IEND.
Problem probePng(const Bytes& b, ImageHeader& header)
{
    uint64_t pos = 8;
    bool sawData = false;
    for (bool first = true;; first = false) {
        if (!b.has(pos, 8))
            return kEndsEarly;
        const uint64_t length = b.be32(pos);
        // Lengths above 2^31 − 1 are rejected.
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
            // Width is at +8 and height at +12; setSize rejects zero.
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
        // 12 covers the length, type and CRC fields around the data.
        pos += 12 + length;
    }
}

} // namespace quenza::probe
