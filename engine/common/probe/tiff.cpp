// Probing TIFF: the first directory, its strips or tiles inside the file.
#include "engine/common/probe/probe.h"

namespace quenza::probe {

namespace {

class TiffReader {
public:
    // The byte order comes from byte 0 alone: 'I' selects little-endian, anything else big-endian.
    // A '+' in byte 2 or 3 selects the wide layout, with 8-byte counts and offsets.
    explicit TiffReader(const Bytes& b)
        : m_b(b), m_little(b.u8(0) == 'I'), m_big(b.u8(2) == '+' || b.u8(3) == '+')
    {
    }

    bool big() const { return m_big; }
    uint64_t u16(uint64_t pos) const { return m_little ? m_b.le16(pos) : m_b.be16(pos); }
    uint64_t u32(uint64_t pos) const { return m_little ? m_b.le32(pos) : m_b.be32(pos); }
    uint64_t u64(uint64_t pos) const { return m_little ? m_b.le64(pos) : m_b.be64(pos); }
    // A file offset is 8 bytes wide in the wide layout and 4 bytes otherwise.
    uint64_t offset(uint64_t pos) const { return m_big ? u64(pos) : u32(pos); }

private:
    // Held by reference, so the reader must not outlive the Bytes it reads.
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

// Returns the byte size of one value of a field type. It returns 0 for unknown types, which the
// directory scan skips.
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
    // This position stays inside the file because the whole field, count × size bytes, was checked
    // when the directory was read, and index < count.
    const uint64_t pos = field.valuesAt + index * tiffTypeSize(field.type);
    switch (field.type) {
    // Only SHORT, LONG, IFD, LONG8 and IFD8 yield integers. A RATIONAL or ASCII width, for
    // example, returns false.
    case 3: value = r.u16(pos); return true;
    case 4: case 13: value = r.u32(pos); return true;
    case 16: case 18: value = r.u64(pos); return true;
    default: return false;
    }
}

} // namespace

Problem probeTiff(const Bytes& b, ImageHeader& header)
{
    // The byte order and the first directory offset need 8 bytes. The wide layout needs 16,
    // checked below.
    if (!b.has(0, 8))
        return kEndsEarly;
    const TiffReader r(b);
    uint64_t directory;
    if (r.big()) {
        if (!b.has(0, 16))
            return kEndsEarly;
        // In the wide layout, bytes 4–5 must hold an offset size of 8 and bytes 6–7 must be zero.
        if (r.u16(4) != 8 || r.u16(6) != 0)
            return kDamaged;
        directory = r.u64(8);
    } else {
        directory = r.u32(4);
    }
    const uint64_t countSize = r.big() ? 8 : 2;
    const uint64_t entrySize = r.big() ? 20 : 12;
    const uint64_t inlineSize = r.big() ? 8 : 4;
    // A directory offset inside the header is damage.
    if (directory < (r.big() ? 16u : 8u))
        return kDamaged;
    if (!b.has(directory, countSize))
        return kEndsEarly;
    const uint64_t entries = r.big() ? r.u64(directory) : r.u16(directory);
    if (entries == 0)
        return kDamaged;
    // The count and all entries must be in the file before any entry is read.
    if (!b.has(directory + countSize, mulSat(entries, entrySize)))
        return kEndsEarly;

    enum { Width, Height, Bits, Compression, StripOffsets, Samples, RowsPerStrip,
           StripByteCounts, Planar, TileWidth, TileLength, TileOffsets, TileByteCounts, Count };
    // Indexed by the enum. Tags that do not appear keep present == false, which tiffValue reports
    // as false.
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
        // Values that fit in the entry's value field are stored there, and otherwise that field
        // holds their offset. For example, two SHORTs (4 bytes) sit inline in the classic layout,
        // while three SHORTs (6 bytes) are read through an offset.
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
        // Tags not used here are skipped, but only after their values were checked above.
        default: continue;
        }
        // An empty field is damage only for the tags this probe reads.
        if (field.count == 0)
            return kDamaged;
        // If a tag appears twice, the later entry replaces the earlier one.
        fields[which] = field;
    }
    // The next directory's offset closes this one.
    if (!b.has(directory + countSize + entries * entrySize, r.big() ? 8 : 4))
        return kEndsEarly;

    uint64_t width = 0;
    uint64_t height = 0;
    if (!tiffValue(r, fields[Width], 0, width) || !tiffValue(r, fields[Height], 0, height))
        return kNoSize;
    // Width and height are clamped to INT64_MAX before the signed conversion.
    if (!setSize(header, int64_t(std::min<uint64_t>(width, INT64_MAX)),
                 int64_t(std::min<uint64_t>(height, INT64_MAX))))
        return kNoSize;

    // Defaults for absent tags: one sample, interleaved samples, 1 bit, no compression.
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
    // Planar configuration 2 stores each sample in its own blocks, so the block count is
    // multiplied by the sample count.
    const uint64_t planes = planar == 2 ? samples : 1;

    uint64_t blocks;
    uint64_t rowsPerBlock;
    const TiffField* offsets;
    const TiffField* byteCounts;
    // The presence of either tile tag selects the tile layout.
    if (fields[TileOffsets].present || fields[TileWidth].present) {
        uint64_t tileWidth = 0;
        uint64_t tileLength = 0;
        if (!tiffValue(r, fields[TileWidth], 0, tileWidth)
            || !tiffValue(r, fields[TileLength], 0, tileLength) || tileWidth == 0
            || tileLength == 0)
            return kDamaged;
        // Example: a 1000 × 600 image with 256 × 256 tiles has 4 × 3 = 12 tiles. With planar 2 and
        // 3 samples that becomes 36.
        blocks = mulSat(mulSat(ceilDiv(width, tileWidth), ceilDiv(height, tileLength)), planes);
        rowsPerBlock = tileLength;
        offsets = &fields[TileOffsets];
        byteCounts = &fields[TileByteCounts];
    } else {
        rowsPerBlock = height;
        if (fields[RowsPerStrip].present && !tiffValue(r, fields[RowsPerStrip], 0, rowsPerBlock))
            return kDamaged;
        // RowsPerStrip is kept within 1…height. For height 100, a value of 0 becomes 1 and a value
        // of 10⁹ becomes 100.
        rowsPerBlock = std::min(std::max<uint64_t>(rowsPerBlock, 1), height);
        blocks = mulSat(ceilDiv(height, rowsPerBlock), planes);
        offsets = &fields[StripOffsets];
        byteCounts = &fields[StripByteCounts];
    }
    if (!offsets->present)
        return kNoImageData;
    // More offsets than blocks are accepted. Fewer is damage.
    if (offsets->count < blocks || (byteCounts->present && byteCounts->count < blocks))
        return kDamaged;
    // Without byte counts only uncompressed blocks have a known length.
    if (!byteCounts->present && compression != 1)
        return kDamaged;
    // Bytes per row, rounded up from bits. Example: width 10 with 3 interleaved 8-bit samples
    // gives 30. With planar 2 only one sample counts, giving 10.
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
            // The strip's position within its plane gives its first row, and the last strip may be
            // shorter. Example: height 100 with 32 rows per strip gives strip 3 rows 96…99, so 4
            // rows.
            const uint64_t firstRow = (i % ceilDiv(height, rowsPerBlock)) * rowsPerBlock;
            length = mulSat(rowBytes, std::min(rowsPerBlock, height - firstRow));
        }
        // Every block's bytes must lie inside the file.
        if (!b.has(offset, length))
            return kEndsEarly;
    }
    // A null Problem means the file passed every check.
    return nullptr;
}

} // namespace quenza::probe
