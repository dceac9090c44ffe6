// Probing Sun raster: fixed header, colour map, then rows or byte runs.
#include "engine/common/probe/probe.h"

namespace quenza::probe {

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

} // namespace quenza::probe
