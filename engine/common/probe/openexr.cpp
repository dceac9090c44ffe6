// Probing OpenEXR: header attributes, the chunk offset table, every chunk.
#include "engine/common/probe/probe.h"

namespace quenza::probe {

namespace {

// Fields gathered from one part's header by readExrHeader. The defaults give an empty window (xMax
// below xMin), compression 0 and no tiles, and chunkCount is later either taken from the header or
// worked out in probeExr.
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

// Scanlines stored per chunk for each compression code, with any code not listed taken as 32; for
// example, a height of 1080 with code 3 gives ceilDiv(1080, 16) = 68 chunks.
unsigned exrLinesPerChunk(int compression)
{
    switch (compression) {
    case 0: case 1: case 2: return 1; // none, RLE, ZIPS
    case 3: case 5: return 16;        // ZIP, PXR24
    case 9: return 256;               // DWAB
    default: return 32;               // PIZ, B44, B44A, DWAA
    }
}

// Counts the resolution levels: floor(log2(extent)) + 1, or, with rounding mode 1, the log is
// rounded up when extent is not a power of two. For example, 100 gives 7 levels (64 ≤ 100 < 128),
// or 8 when rounding up; an extent of 0 or 1 gives 1.
unsigned exrLevels(uint64_t extent, unsigned roundingMode)
{
    unsigned log = 0;
    while ((uint64_t(1) << (log + 1)) <= extent)
        ++log;
    if (roundingMode == 1 && (uint64_t(1) << log) < extent)
        ++log;
    return log + 1;
}

// Extent at a level, halved `level` times and rounded down or up but never below 1; for example,
// 100 at level 3 is 12, or 13 when rounding up.
uint64_t exrLevelExtent(uint64_t extent, unsigned level, unsigned roundingMode)
{
    const uint64_t size = roundingMode == 1 ? (extent + (uint64_t(1) << level) - 1) >> level
                                            : extent >> level;
    return std::max<uint64_t>(size, 1);
}

// Tile count over all levels, with saturating sums. Mode 0 has one level, mode 1 pairs level l in
// both directions with the level count taken from the larger extent, and other modes take every
// pair of x and y levels. The caller has already rejected zero tile sizes. For example, 100 × 50
// in 32 × 32 tiles at one level gives 4 × 2 = 8.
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
        // A zero byte where a name would start is the empty name that ends this header; pos is
        // left just past it.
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
        // The size is read as signed, so values of 2^31 and above count as negative and are
        // rejected.
        const int32_t length = int32_t(b.le32(sizeAt));
        if (length < 0)
            return kDamaged;
        const size_t value = sizeAt + 4;
        // The whole value must be present before any field of it is read.
        if (!b.has(value, uint64_t(length)))
            return kEndsEarly;
        // Both strings stop at the zero bytes already found by memchr, so they stay inside the
        // buffer.
        const std::string name(reinterpret_cast<const char*>(b.at(pos)));
        const std::string type(reinterpret_cast<const char*>(b.at(typeStart)));
        // Only attributes with the expected name, type and size are taken; any others are skipped
        // by their length alone.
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
            // The low nibble holds the level mode and the high nibble the rounding mode.
            part.levelMode = b.u8(value + 8) & 0x0f;
            part.roundingMode = b.u8(value + 8) >> 4;
        } else if (name == "chunkCount" && length == 4) {
            part.haveChunkCount = true;
            // A negative count is held at 0.
            part.chunkCount = uint64_t(std::max<int32_t>(int32_t(b.le32(value)), 0));
        } else if (name == "type" && type == "string") {
            // Taken with its stored length, since the value need not end in a zero byte.
            part.type.assign(reinterpret_cast<const char*>(b.at(value)), size_t(length));
        }
        pos = value + size_t(length);
    }
}

} // namespace

Problem probeExr(const Bytes& b, ImageHeader& header)
{
    if (!b.has(0, 8))
        return kEndsEarly;
    const uint32_t version = b.le32(4);
    // Only format version 2 is read; the higher bits are flags.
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
            // The size comes from the first part's window; for example, xMin 0 and xMax 1919 give
            // a width of 1920.
            if (!first.haveWindow
                || !setSize(header, first.xMax - first.xMin + 1, first.yMax - first.yMin + 1))
                return kNoSize;
        }
        if (!multiPart)
            break;
        if (!b.has(pos, 1))
            return kEndsEarly;
        // A zero byte after a header ends the part list in a multi-part file; otherwise another
        // header follows.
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
            // Zero tile sizes would divide by zero in ceilDiv, and other modes have no rule in
            // exrTileChunks.
            if (!part.haveTiles || part.tileWidth == 0 || part.tileHeight == 0 || part.levelMode > 2
                || part.roundingMode > 1)
                return kDamaged;
            part.chunkCount = exrTileChunks(part, width, height);
        } else {
            part.chunkCount = ceilDiv(height, exrLinesPerChunk(part.compression));
        }
        // Each table entry is an 8-byte offset; the tables of all parts follow the headers back to
        // back, in part order.
        tableLength = addSat(tableLength, mulSat(part.chunkCount, 8));
    }
    if (!b.has(pos, tableLength))
        return kEndsEarly;

    // Every chunk the tables point at must lie after them and inside the file.
    const uint64_t dataStart = pos + tableLength;
    for (const ExrPart& part : parts) {
        const bool tiled = isTiled(part);
        const bool deep = part.type.find("deep") != std::string::npos;
        // Bytes before a chunk's size fields: 4 for the part number in a multi-part file, then 16
        // for a tile or 4 for a scanline block.
        const uint64_t prefix = (multiPart ? 4 : 0) + (tiled ? 16 : 4);
        // pos walks the tables entry by entry, in the same order that gave tableLength.
        for (uint64_t i = 0; i < part.chunkCount; ++i, pos += 8) {
            const uint64_t chunk = b.le64(pos);
            if (chunk < dataStart)
                return kDamaged;
            uint64_t dataLength;
            uint64_t lengthsSize;
            // The first two 8-byte sizes are summed and the third is skipped, which is why 24
            // bytes must be present; the saturating sum makes huge values fail has().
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
    // Every chunk lies inside the file; whether chunks overlap is not checked.
    return nullptr;
}

} // namespace quenza::probe
