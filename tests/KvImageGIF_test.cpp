// GIF codec: hand-built streams for the reader's rules (screen, frames, disposal, interlace,
// damaged data), the writer's layout (headers, tiles, code streams), round trips through our
// decoder and peer decoders, and the corpus references.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codecs/builtin/KvImageGIF.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

using kvtest::Rgba;

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// Building streams

void PutWord(Bytes& out, uint16_t value)
{
    // GIF stores 16-bit values low byte first, so 300 (0x012C) goes out as 0x2C, 0x01.
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Exponent k of the packed fields for a table of 2^(k+1) entries.
uint8_t TableExponent(size_t entries)
{
    // The loop rounds up to the next power of two: 4 entries give k = 1, 16 give 3, 256 give 7. A
    // count between powers, such as 5, would give k = 2 and so announce 8 entries, so tables
    // passed in need exactly 2, 4, 8 ... 256 entries to match the bytes that follow.
    uint8_t k = 0;
    while ((2u << k) < entries) ++k;
    return k;
}

// A code stream of literals only, cleared before the code width would grow, so any reader
// must expand it to exactly these pixels. Sub-blocks of up to 255 bytes, then the terminator.
Bytes LiteralCodes(const Bytes& pixels, int minimumCodeSize, bool endCode = true, bool terminator = true)
{
    // The clear code sits just above the literals and the end code right after it. With a minimum
    // code size of 2 the literals are 0 to 3, clear is 4, end is 5, and codes are 3 bits wide.
    // Pixels therefore have to stay below the clear code, or they would be taken for control
    // codes.
    const int clear = 1 << minimumCodeSize;
    const int width = minimumCodeSize + 1;
    std::vector<uint8_t> packed;
    uint32_t accumulator = 0;
    int bits = 0;
    // Codes are packed with their lowest bit first into the lowest free bits of the accumulator.
    // Clear (4) followed by literal 1 at width 3 gives 4 | 1 << 3 = 12. At most 7 bits stay behind
    // between calls, so even a 13-bit code fits the 32-bit accumulator.
    auto emit = [&](int code) {
        accumulator |= static_cast<uint32_t>(code) << bits;
        bits += width;
        while (bits >= 8) {
            packed.push_back(static_cast<uint8_t>(accumulator & 0xFF));
            accumulator >>= 8;
            bits -= 8;
        }
    };
    emit(clear);
    int sinceClear = 0;
    for (uint8_t pixel : pixels) {
        // A reader adds one table entry per code after the first one following a clear. After
        // clear - 2 literals its next free entry is 2 * clear - 1, one short of where the width
        // would grow, so the clear has to come here and still at the old width. With code size 2
        // that means a clear after two pixels; the reasoning needs a code size of at least 2.
        if (sinceClear == clear - 2) {
            emit(clear);
            sinceClear = 0;
        }
        emit(pixel);
        ++sinceClear;
    }
    // Leaving out the end code lets a test see how the reader copes when the sub-block terminator,
    // or the end of the stream, is the first sign that the data is over.
    if (endCode) emit(clear + 1);
    // The last byte is padded with zero bits at the top. A reader that honours the end code stops
    // before it looks at them.
    if (bits > 0) packed.push_back(static_cast<uint8_t>(accumulator & 0xFF));

    Bytes out;
    // The opening clear code guarantees at least one packed byte, so there is a sub-block even for
    // an empty pixel list. 600 packed bytes would become sub-blocks of 255, 255 and 90.
    for (size_t i = 0; i < packed.size(); i += 255) {
        const size_t n = std::min<size_t>(255, packed.size() - i);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), packed.begin() + static_cast<long>(i), packed.begin() + static_cast<long>(i + n));
    }
    // A zero length closes the chain of sub-blocks. Without it, whatever follows would be read as
    // another length byte, or the stream simply ends inside the data.
    if (terminator) out.push_back(0);
    return out;
}

// Describes one image for GifBuilder. Nothing checks that the fields agree, which lets tests build
// frames that lie outside the screen, have no area or carry too few pixels.
struct FrameLayout {
    // The constructor is not explicit, so a braced list can be handed straight to Descriptor or
    // Frame. The default code size of 2 suits indices 0 to 3, the range of a four-entry table;
    // larger indices need a larger codeSize.
    FrameLayout(uint16_t left, uint16_t top, uint16_t width, uint16_t height, Bytes pixels, Bytes localTable = {},
              bool interlaced = false, int codeSize = 2)
        : left(left), top(top), width(width), height(height), pixels(std::move(pixels)),
          localTable(std::move(localTable)), interlaced(interlaced), codeSize(codeSize)
    {
    }
    uint16_t left;
    uint16_t top;
    uint16_t width;
    uint16_t height;
    // Kept in display order even for an interlaced frame; Frame reorders a copy when it writes.
    // Tests can therefore compare this field directly with what Indices returns.
    Bytes pixels;      // display order, top row first
    Bytes localTable;  // rgb triples; empty: none
    bool interlaced;
    // Written as the minimum code size byte and also passed to LiteralCodes, so the header and the
    // packed codes agree, including for sizes a decoder must reject.
    int codeSize;
};

// Appends GIF blocks to one byte vector, each call returning the builder so that a stream reads as
// a chain. Order is up to the caller: Screen comes first, a Control block applies to the image
// after it, and Trailer ends the stream. No step validates its input, so broken streams can be
// built the same way as good ones.
class GifBuilder {
public:
    // Writes the 13-byte header and then the global table if there is one. Table(4) holds 12
    // bytes, so the packed byte becomes 0x80 | 1 = 0x81.
    GifBuilder& Screen(uint16_t width, uint16_t height, const Bytes& globalTable = {}, uint8_t exponent = 0)
    {
        bytes.insert(bytes.end(), {'G', 'I', 'F', '8', '9', 'a'});
        PutWord(bytes, width);
        PutWord(bytes, height);
        // With no table, the table flag (bit 7) stays clear as long as exponent is below 0x80. The
        // size bits can still hold a value, so a test can announce a size without supplying
        // colours.
        if (globalTable.empty()) {
            bytes.push_back(exponent);
        } else {
            bytes.push_back(static_cast<uint8_t>(0x80 | TableExponent(globalTable.size() / 3)));
        }
        // The two zeros are the background colour index and the pixel aspect ratio.
        bytes.push_back(0);
        bytes.push_back(0);
        bytes.insert(bytes.end(), globalTable.begin(), globalTable.end());
        return *this;
    }
    // Bit 0 of flags turns transparency on and bits 2 to 4 hold the disposal method. The size
    // argument changes just the length byte; four payload bytes and a zero are written regardless.
    // A size of 5 thus pulls the terminator into the payload, and the next block's introducer
    // lands where a length is expected.
    GifBuilder& Control(uint8_t flags, uint8_t transparentIndex, uint16_t delay = 0, uint8_t size = 4)
    {
        bytes.insert(bytes.end(), {0x21, 0xF9, size, flags});
        PutWord(bytes, delay);
        bytes.push_back(transparentIndex);
        bytes.push_back(0);
        return *this;
    }
    // Stops after the local table, before the minimum code size byte. Tests that need unusual
    // image data call it and append the code size and sub-blocks themselves.
    GifBuilder& Descriptor(const FrameLayout& frame)
    {
        bytes.push_back(0x2C);
        PutWord(bytes, frame.left);
        PutWord(bytes, frame.top);
        PutWord(bytes, frame.width);
        PutWord(bytes, frame.height);
        // Bit 6 marks interlacing and bit 7 a local table, whose exponent occupies the low three
        // bits. An interlaced frame with 16 local colours gets 0x40 | 0x80 | 3 = 0xC3.
        uint8_t packed = frame.interlaced ? 0x40 : 0;
        if (!frame.localTable.empty()) packed |= 0x80 | TableExponent(frame.localTable.size() / 3);
        bytes.push_back(packed);
        bytes.insert(bytes.end(), frame.localTable.begin(), frame.localTable.end());
        return *this;
    }
    // Writes a complete image: descriptor, code size byte, then literal codes with their
    // terminator. For the 2 x 2 frame 1, 2, 3, 0 at code size 2 the codes are 4, 1, 2, 4, 3, 0, 5,
    // which pack into the three bytes 0x8C, 0x38, 0x14.
    GifBuilder& Frame(const FrameLayout& frame, bool endCode = true)
    {
        Descriptor(frame);
        bytes.push_back(static_cast<uint8_t>(frame.codeSize));
        Bytes ordered = frame.pixels;
        // The stream carries interlaced rows in pass order, so the display-order pixels are
        // rearranged before packing.
        if (frame.interlaced) ordered = InterlaceOrder(frame);
        const Bytes codes = LiteralCodes(ordered, frame.codeSize, endCode);
        bytes.insert(bytes.end(), codes.begin(), codes.end());
        return *this;
    }
    // Appends bytes as they stand, for extensions and code streams that the other calls cannot
    // express.
    GifBuilder& Raw(const Bytes& raw)
    {
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        return *this;
    }
    GifBuilder& Trailer()
    {
        bytes.push_back(0x3B);
        return *this;
    }

    // Collects rows in the four GIF passes: every 8th row from 0, every 8th from 4, every 4th from
    // 2, every 2nd from 1. Five rows come out as 0, 4, 2, 1, 3. The frame must hold width * height
    // pixels, because the row iterators are not checked against the end of the vector.
    static Bytes InterlaceOrder(const FrameLayout& frame)
    {
        Bytes out;
        const int starts[4] = {0, 4, 2, 1};
        const int steps[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass) {
            for (int row = starts[pass]; row < frame.height; row += steps[pass]) {
                const auto begin = frame.pixels.begin() + static_cast<long>(row) * frame.width;
                out.insert(out.end(), begin, begin + frame.width);
            }
        }
        return out;
    }

    // Public so that tests can copy the finished stream and then patch, cut or extend it.
    Bytes bytes;
};

// Red, green, blue palette entries easy to tell apart: entry i = (i * 40, 255 - i * 20, i).
Bytes Table(size_t entries)
{
    // The casts wrap at 256, so red and green repeat or jump in larger tables: entry 7 has red 280
    // - 256 = 24. Blue equals the index, which keeps all entries distinct up to 256.
    Bytes table;
    for (size_t i = 0; i < entries; ++i) {
        table.push_back(static_cast<uint8_t>(i * 40));
        table.push_back(static_cast<uint8_t>(255 - i * 20));
        table.push_back(static_cast<uint8_t>(i));
    }
    return table;
}

// Options such as the frame index, the interrupt value or keeping all frames have to be set on the
// image beforehand, since the decoder reads them from there.
bool DecodeGif(const Bytes& bytes, KvImage& image)
{
    return kvtest::DecodeFromMemory(bytes, FORMAT_GIF, image);
}

// Palette indices of the picture in display order (top row first).
Bytes Indices(const KvImage& image)
{
    // IndexAt counts rows from the bottom while a GIF stores the top row first, so the row number
    // is flipped. The result can be compared with FrameLayout::pixels without further conversion.
    Bytes out;
    for (uint32_t y = 0; y < image.Height(); ++y) {
        for (uint32_t x = 0; x < image.Width(); ++x) {
            out.push_back(image.IndexAt(static_cast<int32_t>(x), static_cast<int32_t>(image.Height() - 1 - y)));
        }
    }
    return out;
}

Bytes Repeat(size_t count, uint8_t value)
{
    // Parentheses matter here: braces would build a list of two bytes holding count and value
    // instead of count copies.
    return Bytes(count, value);
}

// ---------------------------------------------------------------------------------------------
// Reading written streams back without our decoder

struct Block {
    // One image as ParseLayout found it. The first fields are copied from the image descriptor,
    // while the control fields come from the graphic control block in front of it.
    uint16_t left = 0, top = 0, width = 0, height = 0;
    uint8_t packed = 0;
    int minimumCodeSize = 0;
    Bytes data;                  // sub-block payloads joined
    std::vector<size_t> blocks;  // sizes of the sub-blocks
    uint8_t controlFlags = 0;
    uint8_t controlIndex = 0;
    // Tells a control block whose values happen to be zero from no control block at all.
    bool hasControl = false;
};

// The outline of a written file: screen header, images in stream order and which closing or
// application blocks appeared. Pixels stay packed in each Block until TraceCodes expands them.
struct Layout {
    uint16_t width = 0, height = 0;
    uint8_t packed = 0;
    std::vector<Block> images;
    // Set when the trailer byte is also the last byte of the file, so extra bytes after it leave
    // this false.
    bool trailer = false;
    // Set for any application extension; its identification is not examined.
    bool loopBlock = false;
};

// Starts with pos on a length byte and, on success, leaves it just behind the zero terminator.
// With a null target the payload is merely skipped. It fails when the data ends before a
// terminator is met, and the target may then already hold the earlier sub-blocks.
bool ReadSubBlocks(const Bytes& file, size_t& pos, Block* into)
{
    while (pos < file.size()) {
        const uint8_t n = file[pos++];
        if (n == 0) return true;
        // Comparing against the bytes that remain avoids adding to pos, and pos never exceeds the
        // file size at this point. Without the check the copy below could run past the end.
        if (n > file.size() - pos) return false;
        if (into) {
            into->data.insert(into->data.end(), file.begin() + static_cast<long>(pos),
                              file.begin() + static_cast<long>(pos + n));
            into->blocks.push_back(n);
        }
        pos += n;
    }
    return false;
}

// Walks the file block by block and succeeds only when it reaches the trailer byte. Unknown
// introducers, cut blocks and a missing trailer all return false, though layout may then be partly
// filled. Being independent of our decoder, it can catch an error that encoder and decoder share.
bool ParseLayout(const Bytes& file, Layout& layout)
{
    // Six signature bytes plus seven bytes of screen description make the 13 that are read
    // unconditionally below. The writer's output is expected to carry the 89a signature.
    if (file.size() < 13 || std::memcmp(file.data(), "GIF89a", 6) != 0) return false;
    layout.width = static_cast<uint16_t>(file[6] | file[7] << 8);
    layout.height = static_cast<uint16_t>(file[8] | file[9] << 8);
    layout.packed = file[10];
    size_t pos = 13;
    // The low three bits give the table size: 0xB3 & 7 = 3 means 2 << 3 = 16 entries, so 48 bytes
    // are skipped.
    if (layout.packed & 0x80) pos += 3u * (2u << (layout.packed & 7));
    Block pending;
    while (pos < file.size()) {
        const uint8_t introducer = file[pos++];
        if (introducer == 0x3B) {
            layout.trailer = pos == file.size();
            return true;
        }
        if (introducer == 0x21) {
            // Both the label and the byte after it must exist, because the control test below
            // looks at file[pos] after taking the label.
            if (pos + 1 >= file.size()) return false;
            const uint8_t label = file[pos++];
            // The control fields are only peeked at: pos stays on the length byte so that
            // ReadSubBlocks can walk this extension like the others. Offset 1 holds the flags, 2
            // and 3 the delay, 4 the transparent index.
            if (label == 0xF9 && file[pos] == 4 && pos + 5 < file.size()) {
                pending.hasControl = true;
                pending.controlFlags = file[pos + 1];
                pending.controlIndex = file[pos + 4];
            }
            if (label == 0xFF) layout.loopBlock = true;
            if (!ReadSubBlocks(file, pos, nullptr)) return false;
        } else if (introducer == 0x2C) {
            // Nine descriptor bytes and the code size byte must be present before they are read.
            if (pos + 10 > file.size()) return false;
            // A control block belongs to the next image alone. Copying it into the block and then
            // resetting it keeps its flags from leaking into later images.
            Block block = pending;
            pending = Block();
            block.left = static_cast<uint16_t>(file[pos] | file[pos + 1] << 8);
            block.top = static_cast<uint16_t>(file[pos + 2] | file[pos + 3] << 8);
            block.width = static_cast<uint16_t>(file[pos + 4] | file[pos + 5] << 8);
            block.height = static_cast<uint16_t>(file[pos + 6] | file[pos + 7] << 8);
            block.packed = file[pos + 8];
            pos += 9;
            if (block.packed & 0x80) pos += 3u * (2u << (block.packed & 7));
            // Skipping a local table may have moved pos past the end, so the position is checked
            // again before the code size is read.
            if (pos >= file.size()) return false;
            block.minimumCodeSize = file[pos++];
            if (!ReadSubBlocks(file, pos, &block)) return false;
            layout.images.push_back(std::move(block));
        } else {
            return false;
        }
    }
    // The data ran out without a trailer, which counts as a malformed file even if the images
    // before it were complete.
    return false;
}

// A plain textbook LZW reader that also records where clear codes fall and how wide the
// codes after them are.
struct CodeTrace {
    Bytes pixels;
    // Turns false on a code that the table cannot contain yet, or when the data ends without an
    // end code. Pixels gathered up to that point stay in the trace.
    bool valid = true;
    // Counts each code read, including clears and the end code.
    size_t codes = 0;
    std::vector<size_t> codesBeforeClear;  // codes since the previous clear, at each clear
    std::vector<int> tableSizeAtClear;     // next free entry when each clear arrived
    // Gets an entry for each clear, the opening one too. Its size is therefore the number of clear
    // codes, whereas the two vectors above skip the first.
    std::vector<int> widthAfterClear;
};

// Expands the codes with an ordinary growing table of pixel strings. Each code after the first
// since a clear adds one entry, the previous string plus the first pixel of the current one, and
// the code width follows the table size. Codes for clear and end are dealt with first, so their
// table slots are never looked up.
CodeTrace TraceCodes(const Block& block)
{
    CodeTrace trace;
    const int clear = 1 << block.minimumCodeSize;
    const int end = clear + 1;
    int width = block.minimumCodeSize + 1;
    int next = clear + 2;
    int previous = -1;
    std::vector<Bytes> table(4096);
    // Only the literals are filled in. Entries above them need no reset at a clear, because
    // lowering next puts them out of reach until they are written again.
    for (int i = 0; i < clear; ++i) table[static_cast<size_t>(i)] = Bytes{static_cast<uint8_t>(i)};
    size_t bitPosition = 0;
    size_t sinceClear = 0;
    bool first = true;
    const size_t totalBits = block.data.size() * 8;
    while (bitPosition + static_cast<size_t>(width) <= totalBits) {
        int code = 0;
        // Bits are taken one at a time, lowest first, the same order in which LiteralCodes packs
        // them. This is slow but leaves no accumulator logic to get wrong.
        for (int b = 0; b < width; ++b, ++bitPosition) {
            code |= ((block.data[bitPosition / 8] >> (bitPosition % 8)) & 1) << b;
        }
        ++trace.codes;
        if (code == clear) {
            // The clear that opens a stream ends no run of codes, so nothing is recorded for it.
            if (!first) {
                trace.codesBeforeClear.push_back(sinceClear);
                trace.tableSizeAtClear.push_back(next);
            }
            first = false;
            width = block.minimumCodeSize + 1;
            next = clear + 2;
            previous = -1;
            sinceClear = 0;
            trace.widthAfterClear.push_back(width);
            continue;
        }
        // The end code is the one exit that leaves the trace valid; padding bits behind it are
        // ignored.
        if (code == end) return trace;
        ++sinceClear;
        Bytes entry;
        // Right after a clear there is no previous string to extend, so the code must be a literal
        // and no entry is added.
        if (previous < 0) {
            if (code >= clear) {
                trace.valid = false;
                return trace;
            }
            entry = table[static_cast<size_t>(code)];
        } else if (code < next) {
            entry = table[static_cast<size_t>(code)];
            // Once 4,096 entries exist the table is frozen and codes keep referring to it until a
            // clear arrives.
            if (next < 4096) {
                Bytes added = table[static_cast<size_t>(previous)];
                added.push_back(entry[0]);
                table[static_cast<size_t>(next++)] = added;
            }
        } else if (code == next && next < 4096) {
            // The code names the entry being built right now. That happens when a string is
            // followed by itself and its own first pixel: with clear code 256, pixels 7, 7, 7 can
            // be sent as 7 and then 258, and 258 has to mean the previous string plus its first
            // pixel, 7, 7.
            entry = table[static_cast<size_t>(previous)];
            entry.push_back(entry[0]);
            table[static_cast<size_t>(next++)] = entry;
        } else {
            trace.valid = false;
            return trace;
        }
        // The width grows as soon as the next free entry no longer fits: at width 3, reaching
        // entry 8 makes the next code 4 bits wide. It stops at 12 bits, the most the format
        // allows.
        if (next == (1 << width) && width < 12) ++width;
        trace.pixels.insert(trace.pixels.end(), entry.begin(), entry.end());
        previous = code;
    }
    trace.valid = false;  // no end code
    return trace;
}

// ---------------------------------------------------------------------------------------------
// Test images

// A palette image with distinct colours and a pattern that has runs, repeats and noise.
void MakePaletteImage(KvImage& image, uint32_t width, uint32_t height, uint32_t depth, uint32_t seed = 1)
{
    // In a helper, ASSERT_TRUE leaves only the helper. The test that called it goes on, though it
    // is already marked as failed.
    ASSERT_TRUE(image.Create(width, height, depth, FORMAT_BMP));
    const uint32_t entries = image.ColorCount();
    for (uint32_t i = 0; i < entries; ++i) {
        // The second component, 255 - i, differs for each of up to 256 entries, so a wrong index
        // shows up as a wrong colour too.
        image.SetPaletteEntry(i, static_cast<uint8_t>(i * 37 + 11), static_cast<uint8_t>(255 - i),
                              static_cast<uint8_t>(i * 101 + 3));
    }
    // A fixed seed makes the noise the same on each run, so a failure can be reproduced; a
    // different seed yields a different picture.
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t value;
            // Rows cycle through the three patterns, so one picture exercises long strings, short
            // repeats and input that barely compresses. In a run row, pixels 7 to 13 all get value
            // 1.
            if (y % 5 == 0) value = x / 7;                 // runs
            else if (y % 5 == 1) value = (x * 3 + y) % 11;  // short repeats
            else value = random();                          // noise
            // The modulo keeps the index inside the palette: a 1-bit picture has two entries, so a
            // value of 9 becomes 1.
            image.PutIndex(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<uint8_t>(value % entries));
        }
    }
}

// A failed encode is reported with the image's own error text but does not stop the test; the
// caller then goes on with whatever bytes were produced.
Bytes EncodeGif(KvImage& image)
{
    Bytes bytes;
    EXPECT_TRUE(kvtest::EncodeToMemory(image, FORMAT_GIF, bytes)) << image.LastError();
    return bytes;
}

// Used as the message behind a failed comparison, where it turns the difference into readable
// text.
std::string Describe(const Rgba& actual, const Rgba& expected)
{
    return kvtest::Describe(kvtest::Compare(actual, expected));
}

// The size flag is checked as well as the count of differing pixels, so pictures of unlike
// dimensions are not taken as equal.
bool SameRgba(const Rgba& actual, const Rgba& expected)
{
    const kvtest::Difference d = kvtest::Compare(actual, expected);
    return !d.sizeMismatch && d.pixels == 0;
}

// gif2rgb writes the screen as raw RGB triples, top row first.
bool ReadWithGiflib(const std::string& path, const kvtest::TempDir& dir, Rgba& out, uint32_t width, uint32_t height)
{
    // A missing tool, a failing run and output of unexpected length all return false, and the
    // caller then does not count giflib as a peer.
    if (!kvtest::HaveTool("gif2rgb")) return false;
    const std::string rgb = dir.File("giflib.rgb");
    if (kvtest::Run("gif2rgb -1 -o " + kvtest::Quote(rgb) + " " + kvtest::Quote(path) + " >/dev/null 2>&1") != 0) {
        return false;
    }
    const Bytes raw = kvtest::ReadFile(rgb);
    // Raw RGB carries no dimensions, so the length is the one thing that can be checked: 53 x 29
    // pixels must give 4,611 bytes.
    if (raw.size() != static_cast<size_t>(width) * height * 3) return false;
    out.width = width;
    out.height = height;
    out.pixels.clear();
    // The tool writes no alpha, so each pixel is made opaque to match the four-component pictures
    // it is compared with.
    for (size_t i = 0; i < raw.size(); i += 3) out.pixels.insert(out.pixels.end(), {raw[i], raw[i + 1], raw[i + 2], 255});
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reading: hand-built streams

TEST(GifDecode, FirstFrameOnScreenWithGlobalTable)
{
    // Six pixels at code size 2 need two extra clears, so even this smallest case crosses clear
    // codes in mid-stream.
    FrameLayout frame{0, 0, 3, 2, {0, 1, 2, 3, 2, 1}};
    GifBuilder gif;
    gif.Screen(3, 2, Table(4)).Frame(frame).Trailer();
    KvImage image;
    ASSERT_TRUE(DecodeGif(gif.bytes, image)) << image.LastError();
    EXPECT_EQ(image.Format(), FORMAT_GIF);
    EXPECT_EQ(image.Width(), 3u);
    EXPECT_EQ(image.Height(), 2u);
    // A four-entry table could do with 2 bits, but the picture is expected to come back with 4
    // bits per pixel.
    EXPECT_EQ(image.BitDepth(), 4u);
    EXPECT_EQ(image.FrameCount(), 1);
    EXPECT_EQ(Indices(image), frame.pixels);
    // From the Table formula, entry 3 is 3 * 40 = 120, 255 - 3 * 20 = 195 and 3.
    const RGBQUAD third = image.PaletteEntry(3);
    EXPECT_EQ(third.rgbRed, 120);
    EXPECT_EQ(third.rgbGreen, 195);
    EXPECT_EQ(third.rgbBlue, 3);
}

// Each case: a stream, whether Decode succeeds, and what the picture then holds.
struct ReadCase {
    const char* name;
    // A function rather than finished bytes, so the stream is built when its case runs.
    std::function<Bytes()> build;
    bool decodes;
    // Left at zero in cases that must fail, since those return before sizes are compared.
    uint32_t width = 0, height = 0;
    // An empty list skips the pixel comparison; size and damage note are still checked.
    Bytes indices = {};  // expected display-order indices, when given
    const char* damage = "";  // the damage note of a decoder that recovered
};

class GifReadCases : public ::testing::TestWithParam<ReadCase> {};

// Checks the promise shared by all cases: a failed decode gives a reason and holds no pixels,
// while a successful one has the stated size and exactly the stated damage note. Because the
// default note is empty, a case without one also proves that the decoder reported no damage.
TEST_P(GifReadCases, Decode)
{
    const ReadCase& c = GetParam();
    KvImage image;
    const bool decoded = DecodeGif(c.build(), image);
    ASSERT_EQ(decoded, c.decodes) << image.LastError();
    if (!decoded) {
        EXPECT_STRNE(image.LastError(), "");
        EXPECT_FALSE(image.HasPixels());
        return;
    }
    EXPECT_STREQ(image.Damage(), c.damage);
    EXPECT_EQ(image.Width(), c.width);
    EXPECT_EQ(image.Height(), c.height);
    if (!c.indices.empty()) {
        EXPECT_EQ(Indices(image), c.indices);
    }
}

// The standard good frame of the cases below. It fills a 2 x 2 screen, and its four different
// indices reveal swapped rows or columns.
const FrameLayout kSmall{0, 0, 2, 2, {1, 2, 3, 0}};

// count pixels cycling through the first `entries` indices in an irregular order.
Bytes Ramp(size_t count, size_t entries)
{
    // The i / 13 term shifts the pattern every 13 pixels: with 4 entries, pixel 13 is (91 + 1) % 4
    // = 0 where 91 % 4 alone would give 3. Misplaced pixels are thus less likely to go unnoticed.
    Bytes out(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((i * 7 + i / 13) % entries);
    return out;
}

// Each case takes its test name from its first field, so names must be unique and made of letters
// and digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Streams, GifReadCases,
    ::testing::Values(
        ReadCase{"HeaderThenTrailer", [] { return GifBuilder().Screen(4, 4, Table(4)).Trailer().bytes; }, false},
        ReadCase{"NotGif8", [] {
                     // Changes the signature to GIF79a, which the reader must refuse even though
                     // the rest of the stream is intact.
                     Bytes b = GifBuilder().Screen(2, 2, Table(4)).Frame(kSmall).Trailer().bytes;
                     b[3] = '7';
                     return b;
                 }, false},
        ReadCase{"Gif87aSignature", [] {
                     Bytes b = GifBuilder().Screen(2, 2, Table(4)).Frame(kSmall).Trailer().bytes;
                     // GIF87a is the other valid signature, and the same blocks must decode to the
                     // same picture.
                     b[4] = '7';
                     return b;
                 }, true, 2, 2, kSmall.pixels},
        ReadCase{"ShortHeader", [] { return Bytes{'G', 'I', 'F', '8', '9', 'a', 2, 0, 2}; }, false},
        ReadCase{"GlobalTableCut", [] {
                     Bytes b = GifBuilder().Screen(2, 2, Table(4)).bytes;
                     // Removes two of the twelve table bytes, so the last colour is incomplete and
                     // no image could follow.
                     b.erase(b.end() - 2, b.end());
                     return b;
                 }, false},
        ReadCase{"DescriptorCut", [] {
                     Bytes b = GifBuilder().Screen(2, 2, Table(4)).Descriptor(kSmall).bytes;
                     // Drops the packed byte and the height from the ten descriptor bytes.
                     b.erase(b.end() - 3, b.end());
                     return b;
                 }, false},
        ReadCase{"LocalTableCut", [] {
                     FrameLayout f = kSmall;
                     f.localTable = Table(4);
                     Bytes b = GifBuilder().Screen(2, 2).Descriptor(f).bytes;
                     // Leaves eight of the twelve local table bytes. The screen has no global
                     // table that could stand in for it.
                     b.erase(b.end() - 4, b.end());
                     return b;
                 }, false},
        // The single-frame rule keeps a small frame without global table in normal mode.
        ReadCase{"OneFrameNoGlobalTableSmallerThanScreen", [] {
                     // The frame covers columns 1 and 2 of rows 1 and 2. The expected picture has
                     // the full 4 x 3 screen, with index 0 wherever the frame does not reach.
                     FrameLayout f{1, 1, 2, 2, {1, 1, 1, 1}, Table(4)};
                     return GifBuilder().Screen(4, 3, {}, 1).Frame(f).Trailer().bytes;
                 }, true, 4, 3, Bytes{0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0}},
        ReadCase{"ZeroScreenTakesFrameSize", [] {
                     FrameLayout f{0, 0, 3, 1, {1, 2, 3}};
                     return GifBuilder().Screen(0, 0, Table(4)).Frame(f).Trailer().bytes;
                 }, true, 3, 1, Bytes{1, 2, 3}},
        ReadCase{"FrameBeyondScreenIsSkipped", [] {
                     // Left 1 plus width 2 reaches column 3 of a 2-pixel screen. The frame is
                     // passed over and the next one becomes the first.
                     FrameLayout outside{1, 0, 2, 2, {3, 3, 3, 3}};
                     return GifBuilder().Screen(2, 2, Table(4)).Frame(outside).Frame(kSmall).Trailer().bytes;
                 }, true, 2, 2, kSmall.pixels},
        ReadCase{"OnlyFrameBeyondScreen", [] {
                     // Top 1 plus height 2 passes the bottom edge, and with no other frame to show
                     // the decode must fail.
                     FrameLayout outside{0, 1, 2, 2, {3, 3, 3, 3}};
                     return GifBuilder().Screen(2, 2, Table(4)).Frame(outside).Trailer().bytes;
                 }, false},
        ReadCase{"ZeroSizeFrameFails", [] {
                     FrameLayout empty{0, 0, 0, 2, {}};
                     return GifBuilder().Screen(2, 2, Table(4)).Frame(empty).Trailer().bytes;
                 }, false},
        ReadCase{"ControlBlockSize5EndsLoopAfterFrame", [] {
                     // The first frame is complete before the malformed control block stops the
                     // walk, so it is returned without a damage note and the second one is not
                     // needed.
                     return GifBuilder().Screen(2, 2, Table(4)).Frame(kSmall).Control(0, 0, 0, 5).Frame(kSmall).Trailer().bytes;
                 }, true, 2, 2, kSmall.pixels},
        // Nothing was decoded when the broken extension ended the loop: no picture, no success.
        ReadCase{"ControlBlockSize5BeforeAnyFrame", [] {
                     return GifBuilder().Screen(2, 2, Table(4)).Control(0, 0, 0, 5).Frame(kSmall).Trailer().bytes;
                 }, false},
        ReadCase{"ApplicationBlockNot11EndsLoop", [] {
                     // The identification is declared as 10 bytes instead of 11. Its sub-blocks
                     // are otherwise well formed, so only the length can make the reader stop.
                     return GifBuilder()
                         .Screen(2, 2, Table(4))
                         .Frame(kSmall)
                         .Raw({0x21, 0xFF, 0x0A, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', 3, 1, 0, 0, 0})
                         .Trailer()
                         .bytes;
                 }, true, 2, 2, kSmall.pixels},
        // Extensions without data sub-blocks are legal and must not end the walk.
        ReadCase{"EmptyCommentAndApplicationBlocks", [] {
                     return GifBuilder()
                         .Screen(2, 2, Table(4))
                         .Raw({0x21, 0xFE, 0})
                         .Raw({0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0})
                         .Frame(kSmall)
                         .Trailer()
                         .bytes;
                 }, true, 2, 2, kSmall.pixels},
        ReadCase{"UnknownExtensionsSkipped", [] {
                     // A plain text extension with two sub-blocks and a comment: both have to be
                     // skipped up to their terminators for the image to be found.
                     return GifBuilder()
                         .Screen(2, 2, Table(4))
                         .Raw({0x21, 0x01, 3, 'a', 'b', 'c', 2, 'd', 'e', 0})
                         .Raw({0x21, 0xFE, 2, 'h', 'i', 0})
                         .Frame(kSmall)
                         .Trailer()
                         .bytes;
                 }, true, 2, 2, kSmall.pixels},
        // Endless sub-blocks of an extension: the stream's end stops the walk.
        ReadCase{"ExtensionRunsToEndOfStream", [] {
                     Bytes b = GifBuilder().Screen(2, 2, Table(4)).Raw({0x21, 0x01}).bytes;
                     for (int i = 0; i < 2000; ++i) b.insert(b.end(), {2, 'x', 'y'});
                     return b;
                 }, false},
        ReadCase{"TruncatedDataKeepsRows", [] {
                     FrameLayout f{0, 0, 4, 4, Bytes{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 1, 2, 3, 1}};
                     Bytes b = GifBuilder().Screen(4, 4, Table(4)).Frame(f).bytes;
                     // The 16 pixels take 25 codes, 75 bits or 10 bytes. The cut removes the
                     // terminator and three data bytes, leaving 56 bits: 18 whole codes, six of
                     // them clears, hence 12 pixels or three full rows.
                     b.erase(b.end() - 4, b.end());
                     return b;
                 }, true, 4, 4, {}, "GIF image data cut short"},
        // Rows and the rest of a row that the data does not reach are 0.
        ReadCase{"ShortFrameRowsAreZero", [] {
                     Bytes b = GifBuilder().Screen(4, 3, Table(4)).Descriptor({0, 0, 4, 3, {}}).bytes;
                     b.push_back(2);
                     // Six of twelve pixels, properly closed with an end code. Here the
                     // half-filled second row is kept, and the note speaks of missing rows rather
                     // than of cut data.
                     const Bytes codes = LiteralCodes(Repeat(6, 3), 2);
                     b.insert(b.end(), codes.begin(), codes.end());
                     b.push_back(0x3B);
                     return b;
                 }, true, 4, 3, Bytes{3, 3, 3, 3, 3, 3, 0, 0, 0, 0, 0, 0}, "GIF image data ends before the last row"},
        // The stream ends inside the data: the unfinished line is dropped.
        ReadCase{"DataRunsOutMidLine", [] {
                     Bytes b = GifBuilder().Screen(4, 2, Table(4)).Descriptor({0, 0, 4, 2, {}}).bytes;
                     b.push_back(2);
                     // Neither end code nor terminator is written, so the stream itself stops
                     // after five pixels. The fifth, alone in the second row, is expected to
                     // disappear.
                     const Bytes codes = LiteralCodes(Repeat(5, 2), 2, false, false);
                     b.insert(b.end(), codes.begin(), codes.end());
                     return b;
                 }, true, 4, 2, Bytes{2, 2, 2, 2, 0, 0, 0, 0}, "GIF image data cut short"},
        ReadCase{"CodeSizeTooSmallLeavesZeros", [] {
                     FrameLayout f = kSmall;
                     // Code size 1 is below the smallest the reader accepts. The frame is still
                     // produced, filled with index 0, and the damage note says why.
                     f.codeSize = 1;
                     Bytes b = GifBuilder().Screen(2, 2, Table(4)).Frame(f).Trailer().bytes;
                     return b;
                 }, true, 2, 2, Bytes{0, 0, 0, 0}, "GIF image data has an invalid code size"},
        // Code 7 after the first code of a table holding 6 entries: the decoder recovers and
        // says so. Codes (3 bits, first bit lowest): clear 4, 1, 7, end 5.
        ReadCase{"InvalidCodeIsNoted", [] {
                     return GifBuilder().Screen(2, 2, Table(4)).Descriptor(kSmall).Raw({2, 2, 0xCC, 0x0B, 0}).Trailer().bytes;
                 }, true, 2, 2, {}, "GIF image data holds invalid codes"},
        // Codes of 13 bits and more do not exist.
        ReadCase{"CodeSizeTooLargeLeavesZeros", [] {
                     FrameLayout f = kSmall;
                     // A minimum code size of 12 would make the first code 13 bits wide, past the
                     // 12-bit limit.
                     f.codeSize = 12;
                     return GifBuilder().Screen(2, 2, Table(4)).Frame(f).Trailer().bytes;
                 }, true, 2, 2, Bytes{0, 0, 0, 0}, "GIF image data has an invalid code size"},
        // Minimum code sizes 10 and 11 start with 11- and 12-bit codes; enough pixels that
        // the stream clears its table along the way.
        ReadCase{"CodeSize10Decodes", [] {
                     FrameLayout f{0, 0, 50, 30, Ramp(1500, 4)};
                     // LiteralCodes clears after 1,022 pixels at this size, so 1,500 pixels cross
                     // one clear in mid-stream.
                     f.codeSize = 10;
                     return GifBuilder().Screen(50, 30, Table(4)).Frame(f).Trailer().bytes;
                 }, true, 50, 30, Ramp(1500, 4)},
        ReadCase{"CodeSize11Decodes", [] {
                     FrameLayout f{0, 0, 50, 90, Ramp(4500, 4)};
                     // The clear interval is 2,046 pixels here, so 4,500 pixels bring two further
                     // clears after the opening one.
                     f.codeSize = 11;
                     return GifBuilder().Screen(50, 90, Table(4)).Frame(f).Trailer().bytes;
                 }, true, 50, 90, Ramp(4500, 4)},
        ReadCase{"CodeSize9Decodes", [] {
                     FrameLayout f = kSmall;
                     f.codeSize = 9;
                     return GifBuilder().Screen(2, 2, Table(4)).Frame(f).Trailer().bytes;
                 }, true, 2, 2, kSmall.pixels},
        // More pixels than the frame holds: the surplus is dropped, nothing written past it.
        ReadCase{"FrameDataLargerThanFrame", [] {
                     FrameLayout f = kSmall;
                     Bytes b = GifBuilder().Screen(2, 2, Table(4)).Descriptor(f).bytes;
                     b.push_back(2);
                     // 5,000 pixels are offered to a frame of four. The expected result carries no
                     // damage note, so surplus data alone does not count as damage.
                     const Bytes codes = LiteralCodes(Repeat(5000, 3), 2);
                     b.insert(b.end(), codes.begin(), codes.end());
                     b.push_back(0x3B);
                     return b;
                 }, true, 2, 2, Bytes{3, 3, 3, 3}},
        // Without its end code the frame ends at the zero-length sub-block.
        ReadCase{"MissingEndCode", [] {
                     return GifBuilder().Screen(2, 2, Table(4)).Frame(kSmall, false).Trailer().bytes;
                 }, true, 2, 2, kSmall.pixels},
        // A screen so large the canvas passes the memory cap.
        ReadCase{"HugeScreen", [] {
                     // The frame itself is tiny; it is the 65,535 x 65,535 screen, over 4 billion
                     // pixels, that has to be refused.
                     FrameLayout f{0, 0, 2, 2, {1, 1, 1, 1}, {}, false, 8};
                     return GifBuilder().Screen(65535, 65535, Table(256)).Frame(f).Trailer().bytes;
                 }, false}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(GifDecode, ProbeFillsSizeOnly)
{
    const Bytes bytes = GifBuilder().Screen(7, 5, Table(4)).Frame({0, 0, 2, 2, {1, 2, 3, 0}}).Trailer().bytes;
    KvImage image;
    // An interrupt value of -1 set before decoding asks for the header only, so the call succeeds
    // without creating pixels.
    image.SetInterrupt(-1);
    ASSERT_TRUE(DecodeGif(bytes, image));
    EXPECT_FALSE(image.HasPixels());
    EXPECT_EQ(image.Width(), 7u);
    EXPECT_EQ(image.Height(), 5u);
    EXPECT_EQ(image.Format(), FORMAT_GIF);
}

// A 0 x 0 screen decodes at its first frame's size; the probe must say that size, or a
// caller guarding against large pictures would let any size through.
TEST(GifDecode, ProbeOfAnEmptyScreenGivesTheFirstFramesSize)
{
    // The frame's 5 x 3 size has to come from its descriptor, as the screen states none. Both
    // decodes use the same bytes, so the probe can be compared with the real result.
    const Bytes bytes = GifBuilder().Screen(0, 0, Table(4)).Frame({0, 0, 5, 3, Bytes(15, 1)}).Trailer().bytes;
    KvImage probe;
    probe.SetInterrupt(-1);
    ASSERT_TRUE(DecodeGif(bytes, probe));
    EXPECT_FALSE(probe.HasPixels());
    KvImage decoded;
    ASSERT_TRUE(DecodeGif(bytes, decoded)) << decoded.LastError();
    EXPECT_EQ(probe.Width(), decoded.Width());
    EXPECT_EQ(probe.Height(), decoded.Height());
    EXPECT_EQ(decoded.Width(), 5u);
    EXPECT_EQ(decoded.Height(), 3u);
}

TEST(GifDecode, TransparentFrameFillsUnusedEntriesWhite)
{
    // The two streams differ only in bit 0 of the control flags, so any change in the filler
    // colour comes from transparency.
    for (const bool transparent : {true, false}) {
        const Bytes bytes =
            GifBuilder().Screen(2, 2).Control(transparent ? 1 : 0, 1).Frame({0, 0, 2, 2, {1, 2, 3, 0}, Table(4)}).Trailer().bytes;
        KvImage image;
        ASSERT_TRUE(DecodeGif(bytes, image));
        // The four-colour table expands to a 16-entry palette, which leaves entries 4 to 15
        // unused. Entry 4 is the first of those.
        ASSERT_EQ(image.ColorCount(), 16u);
        const RGBQUAD fifth = image.PaletteEntry(4);
        const uint8_t expected = transparent ? 255 : 0;
        EXPECT_EQ(fifth.rgbRed, expected) << transparent;
        EXPECT_EQ(fifth.rgbGreen, expected);
        EXPECT_EQ(fifth.rgbBlue, expected);
        EXPECT_EQ(image.TransparentIndex(), transparent ? 1 : -1);
    }
}

// Interlaced frames of these heights store every line in its own row.
class GifInterlace : public ::testing::TestWithParam<int> {};

TEST_P(GifInterlace, RowsLandInPlace)
{
    const uint16_t height = static_cast<uint16_t>(GetParam());
    // Code size 4 allows indices up to 15. The largest used is 12 + 2 = 14, in the last row of the
    // tallest frame, so height and code size have to be raised together.
    FrameLayout frame{0, 0, 3, height, {}, {}, true, 4};
    for (int row = 0; row < height; ++row) {
        // Neighbouring rows start with different values, so a line stored in the wrong row is
        // noticed.
        for (int x = 0; x < 3; ++x) frame.pixels.push_back(static_cast<uint8_t>(row + x));
    }
    const Bytes bytes = GifBuilder().Screen(3, height, Table(16)).Frame(frame).Trailer().bytes;
    KvImage image;
    ASSERT_TRUE(DecodeGif(bytes, image));
    EXPECT_EQ(Indices(image), frame.pixels);
}

// The small heights leave some passes empty: with fewer than five rows the second pass, starting
// at row 4, has nothing to deliver, and one row uses just the first. At 13 rows all four passes
// carry lines.
INSTANTIATE_TEST_SUITE_P(Heights, GifInterlace, ::testing::Values(1, 2, 3, 4, 5, 8, 13));

// Three frames over a 4 x 1 screen; the frame asked for is composed over the ones before it.
struct DisposalCase {
    const char* name;
    // Placed in bits 2 to 4 of frame 1's control flags: 1 keeps the frame, 2 clears to background,
    // 3 restores what was there before.
    uint8_t disposalOfFrame1;
    Bytes expected;  // frame 2 on the screen
};

class GifDisposal : public ::testing::TestWithParam<DisposalCase> {};

TEST_P(GifDisposal, ComposesFrameTwo)
{
    const DisposalCase& c = GetParam();
    // Frame 0 covers the screen with index 3 as transparent; frame 1 paints 1, 1 in the
    // middle; frame 2 paints 2 at the right end only.
    GifBuilder gif;
    // 0x01 | (1 << 2) is 5: transparency on and disposal 1, so frame 0 stays in place under the
    // later frames.
    gif.Screen(4, 1, Table(4))
        .Control(0x01 | (1 << 2), 3)
        .Frame({0, 0, 4, 1, {0, 3, 0, 0}})
        .Control(static_cast<uint8_t>(0x01 | (c.disposalOfFrame1 << 2)), 3)
        .Frame({1, 0, 2, 1, {1, 1}})
        .Control(0x01, 3)
        .Frame({3, 0, 1, 1, {2}})
        .Trailer();
    KvImage image;
    // The index counts from zero and has to be set before decoding, as it selects which frame is
    // composed.
    image.Info().frameIndex = 2;
    ASSERT_TRUE(DecodeGif(gif.bytes, image)) << image.LastError();
    // All three frames are counted, not just those needed for the one shown.
    EXPECT_EQ(image.FrameCount(), 3);
    EXPECT_EQ(Indices(image), c.expected);
    EXPECT_EQ(image.TransparentIndex(), 3);
}

// Frame 0 leaves 0, 3, 0, 0 and frame 1 turns it into 0, 1, 1, 0. Disposal 1 keeps that and
// disposal 3 goes back to 0, 3, 0, 0; under disposal 2 the whole line becomes 3. Frame 2 then
// writes its 2 in the last column in each case.
INSTANTIATE_TEST_SUITE_P(
    Methods, GifDisposal,
    ::testing::Values(DisposalCase{"None", 1, {0, 1, 1, 2}},
                      // Cleared wholly to frame 0's transparent index before frame 2.
                      DisposalCase{"Background", 2, {3, 3, 3, 2}},
                      // Back to the screen as it was after frame 0.
                      DisposalCase{"Previous", 3, {0, 3, 0, 2}}),
    [](const ::testing::TestParamInfo<DisposalCase>& info) { return std::string(info.param.name); });

TEST(GifDecode, FrameIndexOutOfRangeFailsWithCount)
{
    const Bytes bytes = GifBuilder().Screen(2, 2, Table(4)).Frame(kSmall).Frame(kSmall).Trailer().bytes;
    KvImage image;
    // With two frames the valid indices are 0 and 1. The failed call still reports how many there
    // are, so a caller can pick a valid one.
    image.Info().frameIndex = 2;
    EXPECT_FALSE(DecodeGif(bytes, image));
    EXPECT_EQ(image.FrameCount(), 2);
}

TEST(GifDecode, KeepAllFramesHoldsEveryComposedFrame)
{
    const Bytes bytes = GifBuilder()
                            .Screen(2, 1, Table(4))
                            .Control(0x00, 0, 7)
                            .Frame({0, 0, 2, 1, {1, 1}})
                            .Control(0x00, 0, 9)
                            .Frame({1, 0, 1, 1, {2}})
                            .Trailer()
                            .bytes;
    KvImage image;
    // The selected frame decides which delay the image reports, hence 9 and not 7 below.
    image.Info().frameIndex = 1;
    image.SetKeepAllFrames(true);
    ASSERT_TRUE(DecodeGif(bytes, image));
    ASSERT_EQ(image.FrameCount(), 2);
    ASSERT_NE(image.Frames(), nullptr);
    EXPECT_EQ(Indices(*image.Frames()[0]), (Bytes{1, 1}));
    // Frame 1 holds a single pixel, but its kept picture is the whole screen with the 1 of frame 0
    // still on the left.
    EXPECT_EQ(Indices(*image.Frames()[1]), (Bytes{1, 2}));
    EXPECT_EQ(image.Info().frameDelay, 9u);

    // Written back as an animation and read again frame by frame.
    const Bytes written = EncodeGif(image);
    Layout layout;
    ASSERT_TRUE(ParseLayout(written, layout));
    EXPECT_TRUE(layout.loopBlock);
    ASSERT_EQ(layout.images.size(), 2u);
    KvImage second;
    second.Info().frameIndex = 1;
    ASSERT_TRUE(DecodeGif(written, second));
    EXPECT_EQ(Indices(second), (Bytes{1, 2}));
}

// Bad codes send the reader looking for the next image; the damaged frame keeps what it got.
TEST(GifDecode, BadCodesResynchroniseAtNextImage)
{
    GifBuilder gif;
    gif.Screen(2, 2, Table(4)).Descriptor(kSmall);
    // Code size 2, 3-bit codes: clear (4), literal 1, then 7, past the table (6 is the next slot).
    gif.Raw({2, 2, 0xCC, 0x01, 0x00});
    gif.Raw({0x21, 0xFE, 1, 'x', 0});  // lost to the scan, harmless
    gif.Frame({0, 0, 2, 2, {3, 2, 1, 0}});
    gif.Trailer();
    KvImage image;
    // Asking for the second image proves two things at once: the scan found it, and the damaged
    // one before it still counts as a frame.
    image.Info().frameIndex = 1;
    ASSERT_TRUE(DecodeGif(gif.bytes, image)) << image.LastError();
    EXPECT_EQ(image.FrameCount(), 2);
    EXPECT_EQ(Indices(image), (Bytes{3, 2, 1, 0}));
}

// ---------------------------------------------------------------------------------------------
// Writing: layout

struct HeaderCase {
    uint32_t depth;
    // Expected packed byte of the screen. Bit 7 announces the global table and the low three bits
    // its size: 0xB3 gives 2 << 3 = 16 and 0xF7 gives 2 << 7 = 256.
    uint8_t packed;
    size_t tableEntries;
    // Equals the depth except for 1-bit pictures, where GIF demands at least 2.
    int minimumCodeSize;
};

class GifHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(GifHeaders, ScreenAndImageBlock)
{
    const HeaderCase& c = GetParam();
    KvImage image;
    MakePaletteImage(image, 9, 4, c.depth);
    const Bytes bytes = EncodeGif(image);
    Layout layout;
    ASSERT_TRUE(ParseLayout(bytes, layout));
    EXPECT_EQ(layout.packed, c.packed);
    EXPECT_EQ(2u << (layout.packed & 7), c.tableEntries);
    ASSERT_EQ(layout.images.size(), 1u);
    EXPECT_EQ(layout.images[0].minimumCodeSize, c.minimumCodeSize);
    // Zero means no local table and no interlacing, so the colours come from the global table
    // alone.
    EXPECT_EQ(layout.images[0].packed, 0);
    EXPECT_TRUE(layout.trailer);
}

INSTANTIATE_TEST_SUITE_P(Depths, GifHeaders,
                         ::testing::Values(HeaderCase{1, 0x80, 2, 2}, HeaderCase{4, 0xB3, 16, 4},
                                           HeaderCase{8, 0xF7, 256, 8}));

TEST(GifEncode, ControlBlockCarriesTransparency)
{
    // One picture with a transparent index and one without. The control block is expected in both;
    // without transparency its flag is clear and the index byte holds 255.
    for (const int32_t index : {5, -1}) {
        KvImage image;
        MakePaletteImage(image, 4, 4, 8);
        image.SetTransparentIndex(index);
        Layout layout;
        ASSERT_TRUE(ParseLayout(EncodeGif(image), layout));
        ASSERT_EQ(layout.images.size(), 1u);
        ASSERT_TRUE(layout.images[0].hasControl);
        EXPECT_EQ(layout.images[0].controlFlags & 1, index >= 0 ? 1 : 0);
        EXPECT_EQ(layout.images[0].controlIndex, index >= 0 ? 5 : 255);
    }
}

TEST(GifEncode, RefusesWithoutStreamOrPixels)
{
    KvImageGIF codec;
    // The missing stream is reported ahead of the missing pixels, although this codec object lacks
    // both.
    EXPECT_FALSE(codec.Encode(nullptr));
    EXPECT_STREQ(codec.LastError(), "null file handler");
    KvMemFile out;
    ASSERT_TRUE(out.OpenGrowable());
    EXPECT_FALSE(codec.Encode(&out));
    EXPECT_STREQ(codec.LastError(), "null image!!!");
}

TEST(GifEncode, FramesEncoderRefusesTrueColourFrameBeforeWriting)
{
    KvImage palette;
    MakePaletteImage(palette, 4, 4, 8);
    KvImage trueColour(4, 4, 24, FORMAT_BMP);
    // The unsuitable frame comes second on purpose: a writer that checked frames one by one as it
    // wrote would already have put the first into the stream.
    KvImage* list[2] = {&palette, &trueColour};
    KvImageGIF codec;
    KvMemFile out;
    ASSERT_TRUE(out.OpenGrowable());
    EXPECT_FALSE(codec.Encode(&out, list, 2));
    EXPECT_STREQ(codec.LastError(),
                 "KvImageGIF::Encode cannot create animated GIFs with a true color frame. Use DecreaseBpp before");
    // All frames are checked before the first byte goes out, so a refused list leaves the stream
    // empty.
    EXPECT_EQ(out.Size(), 0);

    EXPECT_FALSE(codec.Encode(&out, list, 0));
    EXPECT_STREQ(codec.LastError(), "multipage GIF, no images!");
    // A null entry and, further down, an image without pixels each have their own message, apart
    // from an empty list or a missing stream.
    KvImage* holes[2] = {&palette, nullptr};
    EXPECT_FALSE(codec.Encode(&out, holes, 2));
    EXPECT_STREQ(codec.LastError(), "Bad image pointer");
    KvImage empty;
    KvImage* empties[1] = {&empty};
    EXPECT_FALSE(codec.Encode(&out, empties, 1));
    EXPECT_STREQ(codec.LastError(), "Empty image");
    EXPECT_FALSE(codec.Encode(nullptr, list, 1));
    EXPECT_STREQ(codec.LastError(), "invalid file pointer");
}

// A 24-bit picture whose every pixel has its own colour.
void MakeTrueColourImage(KvImage& image, uint32_t width, uint32_t height)
{
    ASSERT_TRUE(image.Create(width, height, 24, FORMAT_BMP));
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.RowPointer(y);
        for (uint32_t x = 0; x < width; ++x) {
            // The pixel number is split over the components: its low byte in the first, and (n >>
            // 8) * 7 in the second. Multiplying by 7 modulo 256 maps no two values to one, so
            // colours are unique for up to 65,536 pixels; larger pictures would repeat them.
            const uint32_t n = y * width + x;
            row[3 * x] = static_cast<uint8_t>(n & 0xFF);
            row[3 * x + 1] = static_cast<uint8_t>((n >> 8) * 7);
            row[3 * x + 2] = static_cast<uint8_t>(255 - (n & 0xFF));
        }
    }
}

// Tiles are listed in the order they are expected in the file, left to right and then top to
// bottom.
struct TileCase {
    uint32_t width, height;
    std::vector<std::array<uint16_t, 4>> tiles;  // left, top, width, height
};

class GifTiles : public ::testing::TestWithParam<TileCase> {};

// A 24-bit picture is written as tiles of at most 17 x 15 = 255 pixels, each with its own colour
// table, so even all-different colours survive. The test checks the tile geometry first and then
// that our decoder joins the tiles into the same 24-bit picture.
TEST_P(GifTiles, LayoutAndExactReadBack)
{
    const TileCase& c = GetParam();
    KvImage image;
    MakeTrueColourImage(image, c.width, c.height);
    const Bytes bytes = EncodeGif(image);
    Layout layout;
    ASSERT_TRUE(ParseLayout(bytes, layout));
    // Bit 7 is clear: the screen has no global table because each tile brings its own.
    EXPECT_EQ(layout.packed, 0x11);
    ASSERT_EQ(layout.images.size(), c.tiles.size());
    for (size_t i = 0; i < c.tiles.size(); ++i) {
        const Block& tile = layout.images[i];
        EXPECT_EQ(tile.left, c.tiles[i][0]) << i;
        EXPECT_EQ(tile.top, c.tiles[i][1]) << i;
        EXPECT_EQ(tile.width, c.tiles[i][2]) << i;
        EXPECT_EQ(tile.height, c.tiles[i][3]) << i;
        // 0x80 announces the local table and 7 its size, 256 entries.
        EXPECT_EQ(tile.packed, 0x87);
        EXPECT_EQ(tile.minimumCodeSize, 8);
        EXPECT_EQ(tile.controlFlags & 1, 0);
        EXPECT_EQ(tile.controlIndex, 255);
    }

    KvImage decoded;
    ASSERT_TRUE(DecodeGif(bytes, decoded));
    EXPECT_EQ(decoded.BitDepth(), 24u);
    EXPECT_TRUE(SameRgba(kvtest::ToRgba(decoded), kvtest::ToRgba(image)))
        << Describe(kvtest::ToRgba(decoded), kvtest::ToRgba(image));
}

// 34 x 30 divides into four full tiles. 20 x 16 leaves a column 3 pixels wide and a row 1 pixel
// high, which covers the cut-off tiles at the right and bottom edges.
INSTANTIATE_TEST_SUITE_P(Sizes, GifTiles,
                         ::testing::Values(TileCase{34, 30, {{0, 0, 17, 15}, {17, 0, 17, 15}, {0, 15, 17, 15}, {17, 15, 17, 15}}},
                                           TileCase{20, 16, {{0, 0, 17, 15}, {17, 0, 3, 15}, {0, 15, 17, 1}, {17, 15, 3, 1}}}));

// A larger picture with all colours different: exact through our reader, and the same
// picture in ImageMagick (which composes the tiles itself).
TEST(GifEncode, TrueColourAllDifferentRoundTrips)
{
    KvImage image;
    // 101 is five tiles of 17 plus 16 pixels and 47 is three of 15 plus 2, so the picture takes 6
    // x 4 = 24 tiles.
    MakeTrueColourImage(image, 101, 47);
    const Bytes bytes = EncodeGif(image);
    KvImage decoded;
    ASSERT_TRUE(DecodeGif(bytes, decoded));
    const Rgba expected = kvtest::ToRgba(image);
    EXPECT_TRUE(SameRgba(kvtest::ToRgba(decoded), expected)) << Describe(kvtest::ToRgba(decoded), expected);

    kvtest::TempDir dir;
    const std::string path = dir.File("tiles.gif");
    ASSERT_TRUE(kvtest::WriteFile(path, bytes));
    Rgba magick;
    const std::string flat = dir.File("flat.png");
    // Our own round trip has been checked by now, so the skip drops just the comparison with
    // ImageMagick.
    if (!kvtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
    // Coalescing turns each frame into the full screen as shown at that moment. Deleting all but
    // the last keeps the one that holds every tile.
    ASSERT_EQ(kvtest::Run("convert " + kvtest::Quote(path) + " -coalesce -delete 0--2 " + kvtest::Quote(flat)), 0);
    ASSERT_TRUE(kvtest::ReadPngRgba(flat, magick));
    EXPECT_TRUE(SameRgba(magick, expected)) << Describe(magick, expected);
}

// A tiled picture only 17 pixels wide reads back as its first tile on a filled screen.
TEST(GifEncode, NarrowTrueColourReadsAsFirstTile)
{
    KvImage image;
    MakeTrueColourImage(image, 17, 20);
    const Bytes bytes = EncodeGif(image);
    KvImage decoded;
    ASSERT_TRUE(DecodeGif(bytes, decoded));
    EXPECT_EQ(decoded.BitDepth(), 8u);
    // Twenty rows make one tile of 15 and one of 5, and the decoder counts them as two ordinary
    // frames of an 8-bit picture.
    EXPECT_EQ(decoded.FrameCount(), 2);
    // Rows below the first tile hold the control block's index, 255.
    EXPECT_EQ(decoded.IndexAt(0, 0), 255);
    // Row 19 is the top one, since IndexAt counts from the bottom. The tile's entries run upwards
    // from its bottom row beginning at 1, so its top left pixel has 14 rows of 17 beneath it: 1 +
    // 238 = 239.
    EXPECT_EQ(decoded.IndexAt(0, 19), 1 + 17 * 14);
}

// ---------------------------------------------------------------------------------------------
// Writing: code streams

// Noise fills the 4,096-entry table many times: a clear must follow each time, and the codes
// after it start again at the initial width.
TEST(GifEncode, LzwTableFullClears)
{
    KvImage image;
    ASSERT_TRUE(image.Create(300, 200, 8, FORMAT_BMP));
    // Random values hardly repeat as strings, so nearly each code adds a table entry and 60,000
    // pixels fill the table again and again.
    std::mt19937 random(7);
    for (uint32_t y = 0; y < 200; ++y) {
        for (uint32_t x = 0; x < 300; ++x) image.RowPointer(y)[x] = static_cast<uint8_t>(random() % 200);
    }
    const Bytes bytes = EncodeGif(image);
    Layout layout;
    ASSERT_TRUE(ParseLayout(bytes, layout));
    ASSERT_EQ(layout.images.size(), 1u);
    for (size_t size : layout.images[0].blocks) EXPECT_LE(size, 254u);
    const CodeTrace trace = TraceCodes(layout.images[0]);
    ASSERT_TRUE(trace.valid);
    EXPECT_EQ(trace.pixels, Indices(image));
    // Guards the loops below: without recorded clears they would have nothing to check and pass.
    ASSERT_GE(trace.tableSizeAtClear.size(), 2u);
    // The table must be full when a clear arrives; clearing earlier would throw away strings that
    // could still shorten the data.
    for (int size : trace.tableSizeAtClear) EXPECT_EQ(size, 4096);
    // With a minimum code size of 8 the initial width is 9 bits.
    for (int width : trace.widthAfterClear) EXPECT_EQ(width, 9);

    KvImage decoded;
    ASSERT_TRUE(DecodeGif(bytes, decoded));
    EXPECT_EQ(Indices(decoded), Indices(image));
}

TEST(GifEncode, PlainCodesAreAllLiterals)
{
    KvImage image;
    MakePaletteImage(image, 80, 70, 8);
    // Option 1 selects the writer's literals-only code stream, which the code count below
    // confirms.
    image.SetOptionFor(1, FORMAT_GIF);
    Layout layout;
    ASSERT_TRUE(ParseLayout(EncodeGif(image), layout));
    const CodeTrace trace = TraceCodes(layout.images[0]);
    ASSERT_TRUE(trace.valid);
    EXPECT_EQ(trace.pixels, Indices(image));
    // One code per pixel, plus the clears and the end code.
    EXPECT_EQ(trace.codes, 80u * 70 + trace.widthAfterClear.size() + 1);
}

struct RunCase {
    const char* name;
    uint32_t depth;
    uint32_t width, height;
    // Gives the palette index for a position; the value must fit the depth of the case.
    std::function<uint8_t(uint32_t x, uint32_t y)> pixel;
    // May be null, in which case only the restored pixels are compared.
    std::function<void(const CodeTrace&)> check;
};

class GifRunLength : public ::testing::TestWithParam<RunCase> {};

// Option 2 selects the run-length code stream. It is read twice, by the plain tracer and by our
// decoder, so that codes only our own reader understands would be caught.
TEST_P(GifRunLength, StandardReaderRestoresPixels)
{
    const RunCase& c = GetParam();
    KvImage image;
    ASSERT_TRUE(image.Create(c.width, c.height, c.depth, FORMAT_BMP));
    // The first component equals the index, which gives each entry a colour of its own.
    for (uint32_t i = 0; i < image.ColorCount(); ++i) image.SetPaletteEntry(i, static_cast<uint8_t>(i), 0, 0);
    for (uint32_t y = 0; y < c.height; ++y) {
        for (uint32_t x = 0; x < c.width; ++x) image.PutIndex(static_cast<int32_t>(x), static_cast<int32_t>(y), c.pixel(x, y));
    }
    image.SetOptionFor(2, FORMAT_GIF);
    const Bytes bytes = EncodeGif(image);
    Layout layout;
    ASSERT_TRUE(ParseLayout(bytes, layout));
    ASSERT_EQ(layout.images.size(), 1u);
    for (size_t size : layout.images[0].blocks) EXPECT_LE(size, 255u);
    const CodeTrace trace = TraceCodes(layout.images[0]);
    ASSERT_TRUE(trace.valid);
    // Pixels are stored with PutIndex and compared through Indices on both sides, so the vertical
    // direction cannot matter here.
    EXPECT_EQ(trace.pixels, Indices(image));
    if (c.check) c.check(trace);

    KvImage decoded;
    ASSERT_TRUE(DecodeGif(bytes, decoded));
    EXPECT_EQ(Indices(decoded), Indices(image));
}

// In a run of one colour each code can cover one pixel more than the one before: 13 codes reach 91
// pixels and a 14th covers the other 9 of 100. With clear and end code that is 16, below the limit
// of 20.
INSTANTIATE_TEST_SUITE_P(
    Pictures, GifRunLength,
    ::testing::Values(
        // 1+2+...+k codes: a 100 x 1 run needs only a handful of codes.
        RunCase{"OneColour", 8, 100, 1, [](uint32_t, uint32_t) -> uint8_t { return 7; },
                [](const CodeTrace& t) { EXPECT_LT(t.codes, 20u); }},
        RunCase{"OneColourLarge", 8, 640, 480, [](uint32_t, uint32_t) -> uint8_t { return 200; },
                [](const CodeTrace& t) { EXPECT_LT(t.codes, 2000u); }},
        // Alternating pixels: one literal per pixel, a clear every 254 codes (clear code - 2).
        RunCase{"Alternating", 8, 1000, 1, [](uint32_t x, uint32_t) -> uint8_t { return static_cast<uint8_t>(x & 1); },
                [](const CodeTrace& t) {
                    // An empty list would let the loop below pass without checking anything, so at
                    // least one later clear is required.
                    ASSERT_FALSE(t.codesBeforeClear.empty());
                    for (size_t n : t.codesBeforeClear) EXPECT_EQ(n, 254u);
                }},
        // Initial width 3: the clear limit is 9 codes.
        RunCase{"AlternatingOneBit", 1, 100, 1, [](uint32_t x, uint32_t) -> uint8_t { return static_cast<uint8_t>(x & 1); },
                [](const CodeTrace& t) {
                    ASSERT_FALSE(t.codesBeforeClear.empty());
                    for (size_t n : t.codesBeforeClear) EXPECT_EQ(n, 9u);
                }},
        RunCase{"MixedRunsFourBit", 4, 301, 17,
                [](uint32_t x, uint32_t y) -> uint8_t { return static_cast<uint8_t>(((x / (1 + y % 9)) + y) % 3 == 0 ? 5 : (x * y) % 16); },
                nullptr},
        RunCase{"LongRunsEightBit", 8, 4000, 3,
                [](uint32_t x, uint32_t y) -> uint8_t { return static_cast<uint8_t>((x / 997 + y) % 4); }, nullptr}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Round trips through our reader and the peers

struct RoundTripCase {
    uint32_t depth;
    // Selects the code stream: 1 is literals only, 2 is run-length, and 0 leaves the default LZW
    // writer.
    uint32_t option;
};

class GifRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(GifRoundTrip, OursAndPeersReadBackIdentically)
{
    const RoundTripCase& c = GetParam();
    KvImage image;
    // Depth and option feed the seed, so most combinations get different noise.
    MakePaletteImage(image, 53, 29, c.depth, c.depth + c.option);
    image.SetOptionFor(c.option, FORMAT_GIF);
    const Bytes bytes = EncodeGif(image);
    const Rgba expected = kvtest::ToRgba(image);

    KvImage decoded;
    ASSERT_TRUE(DecodeGif(bytes, decoded));
    EXPECT_EQ(decoded.BitDepth(), c.depth);
    EXPECT_EQ(Indices(decoded), Indices(image));
    EXPECT_TRUE(SameRgba(kvtest::ToRgba(decoded), expected));

    kvtest::TempDir dir;
    const std::string path = dir.File("round.gif");
    ASSERT_TRUE(kvtest::WriteFile(path, bytes));
    // Counts the readers that produced a picture. Any one of them is enough; the test is reported
    // as skipped only when none did, after our own round trip has been checked.
    int peers = 0;
    Rgba giflib;
    if (ReadWithGiflib(path, dir, giflib, 53, 29)) {
        ++peers;
        EXPECT_TRUE(SameRgba(giflib, expected)) << "giflib: " << Describe(giflib, expected);
    }
    for (const kvtest::PeerPicture& theirs : kvtest::ReadWithPeers(path)) {
        ++peers;
        EXPECT_TRUE(SameRgba(theirs.picture, expected)) << theirs.peer << ": " << Describe(theirs.picture, expected);
    }
    if (peers == 0) GTEST_SKIP() << "no peer GIF reader installed";
}

// Crosses the three palette depths with the three code streams, and names each case after both
// values.
INSTANTIATE_TEST_SUITE_P(DepthsAndCodeStreams, GifRoundTrip,
                         ::testing::Values(RoundTripCase{1, 0}, RoundTripCase{4, 0}, RoundTripCase{8, 0},
                                           RoundTripCase{1, 1}, RoundTripCase{4, 1}, RoundTripCase{8, 1},
                                           RoundTripCase{1, 2}, RoundTripCase{4, 2}, RoundTripCase{8, 2}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                             return "Depth" + std::to_string(info.param.depth) + "Option" + std::to_string(info.param.option);
                         });

// Our GIF under a wrong extension still loads through the content fallback.
TEST(GifDispatch, WrongExtensionFallsBackToGif)
{
    KvImage image;
    MakePaletteImage(image, 12, 9, 8);
    const Bytes bytes = EncodeGif(image);
    kvtest::TempDir dir;
    const std::string path = dir.File("picture.bmp");
    ASSERT_TRUE(kvtest::WriteFile(path, bytes));
    KvImage loaded;
    // Both the file extension and the format passed in say BMP, so only the content can lead to
    // the GIF decoder.
    ASSERT_TRUE(loaded.Load(path.c_str(), FORMAT_BMP));
    EXPECT_EQ(loaded.Format(), FORMAT_GIF);
    EXPECT_EQ(Indices(loaded), Indices(image));
}

// ---------------------------------------------------------------------------------------------
// Corpus

TEST(GifCorpus, FirstFrameMatchesReferences)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "corpus absent";
    // Frames that do not fit the screen are skipped and not counted, so this file's first
    // frame (entirely off screen) is passed over and its second one is shown.
    const std::vector<std::string> offScreenFirst = {"animated_transparent_loop_frames_out_of_bounds.gif"};
    size_t compared = 0, matched = 0;
    for (const std::string& name : kvtest::CorpusFiles("gif")) {
        const std::string path = corpus + "/gif/" + name;
        Rgba reference;
        const bool hasReference = kvtest::ReadPngRgba(path + ".ref.png", reference);
        KvImage image;
        const bool decoded = DecodeGif(kvtest::ReadFile(path), image);
        // Files without a reference are still decoded above, so a crash would show, but no
        // particular outcome is demanded of them.
        if (!hasReference) continue;
        // Only success is asked of such files, because their reference does not show the frame
        // that our reader picks.
        if (std::find(offScreenFirst.begin(), offScreenFirst.end(), name) != offScreenFirst.end()) {
            EXPECT_TRUE(decoded) << name;
            continue;
        }
        ++compared;
        EXPECT_TRUE(decoded) << name << ": " << image.LastError();
        if (!decoded) continue;
        const Rgba actual = kvtest::ToRgba(image);
        const kvtest::Difference difference = kvtest::Compare(actual, reference);
        const bool same = !difference.sizeMismatch && difference.pixels == 0;
        EXPECT_TRUE(same) << name << ": " << kvtest::Describe(difference);
        if (same) ++matched;
    }
    // The totals make it visible when references are missing, since an empty comparison would not
    // fail the test.
    std::printf("GIF corpus: %zu of %zu references matched\n", matched, compared);
}

// A clean outcome for a damaged or cut stream: a failure says why and leaves no picture; a
// decoder that recovered says what it recovered from, unless the picture is the whole one.
void ExpectCleanOutcome(const Bytes& bytes, int32_t index, const KvImage* whole, const std::string& what)
{
    KvImage image;
    image.Info().frameIndex = index;
    if (!DecodeGif(bytes, image)) {
        EXPECT_STRNE(image.LastError(), "") << what;
        EXPECT_FALSE(image.HasPixels()) << what;
        return;
    }
    ASSERT_TRUE(image.HasPixels()) << what;
    // A partial picture has already said that something is missing, so its pixels are not
    // compared. The same goes when there is no whole picture to compare with.
    if (image.IsPartial() || !whole) return;
    // Reached when the decoder reports no damage. A cut that only loses bytes behind the needed
    // frame is fine, but then the picture must equal the complete one.
    EXPECT_EQ(Indices(image), Indices(*whole)) << what << ": differs from the whole file without a damage note";
    EXPECT_TRUE(SameRgba(kvtest::ToRgba(image), kvtest::ToRgba(*whole))) << what;
}

// Damaged files anywhere in the corpus that claim to be GIF, whole and cut at every byte.
TEST(GifCorpus, DamagedFilesFailOrRecoverCleanly)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "corpus absent";
    size_t files = 0;
    for (const std::string& name : kvtest::CorpusFiles("damaged")) {
        const Bytes bytes = kvtest::ReadFile(corpus + "/damaged/" + name);
        // The length test comes first so that the comparison does not read past a file shorter
        // than four bytes. Damaged files of other formats are passed over.
        if (bytes.size() < 4 || std::memcmp(bytes.data(), "GIF8", 4) != 0) continue;
        ++files;
        KvImage whole;
        const bool decoded = DecodeGif(bytes, whole);
        ExpectCleanOutcome(bytes, 0, nullptr, name);
        // The prefixes run from the empty stream to one byte short of the file. The work grows
        // with the square of the file size, so these files should stay small.
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            ExpectCleanOutcome(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut)), 0,
                               decoded ? &whole : nullptr, name + " cut at " + std::to_string(cut));
        }
    }
    // Keeps the test from passing silently when the folder holds no GIF at all.
    EXPECT_GT(files, 0u);
}

// Every prefix of a small animated file decodes or fails cleanly.
TEST(GifDecode, EveryTruncationIsClean)
{
    // One small stream joins a loop block, control blocks, an interlaced frame and a frame with a
    // local table, so the cuts fall inside each kind of block. Flags 0x05 keep the first frame and
    // 0x09 ask for the second to be cleared.
    GifBuilder gif;
    gif.Screen(4, 3, Table(4))
        .Raw({0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0})
        .Control(0x05, 2)
        .Frame({0, 0, 4, 3, {0, 1, 2, 3, 3, 2, 1, 0, 1, 1, 1, 1}, {}, true})
        .Control(0x09, 2)
        .Frame({1, 1, 2, 2, {3, 3, 3, 3}, Table(16), false, 4})
        .Trailer();
    // A cut behind the first frame must leave frame 0 usable while frame 1 may fail, so the cuts
    // are repeated for both.
    for (int32_t index : {0, 1}) {
        KvImage whole;
        whole.Info().frameIndex = index;
        ASSERT_TRUE(DecodeGif(gif.bytes, whole)) << whole.LastError();
        // The uncut stream has to decode without a note, or it could not serve as the reference
        // for the cuts.
        EXPECT_FALSE(whole.IsPartial()) << whole.Damage();
        for (size_t cut = 0; cut < gif.bytes.size(); ++cut) {
            ExpectCleanOutcome(Bytes(gif.bytes.begin(), gif.bytes.begin() + static_cast<long>(cut)), index, &whole,
                               "frame " + std::to_string(index) + " cut at " + std::to_string(cut));
        }
    }
}

// --- metadata ---

// An application extension: identification, then the payload cut into sub-blocks of up to
// 255 bytes, or (raw) the payload as it stands followed by the XMP trailer.
Bytes ApplicationExtension(const char* identification, const Bytes& payload, bool raw)
{
    Bytes out = {0x21, 0xFF, 11};
    // Exactly 11 bytes are copied, without the string's terminating zero, so the argument must be
    // at least that long.
    out.insert(out.end(), identification, identification + 11);
    if (raw) {
        out.insert(out.end(), payload.begin(), payload.end());
        out.push_back(0x01);
        // The bytes fall from 0xFF to 0, so a reader that mistakes the raw payload for sub-blocks
        // still gets out. Wherever a length v in this run is hit, skipping v bytes lands on the
        // zero that follows the run, and that ends the extension.
        for (int v = 0xFF; v >= 0; --v) out.push_back(static_cast<uint8_t>(v));
        out.push_back(0);
        return out;
    }
    // The 600-byte profile becomes sub-blocks of 255, 255 and 90, so the reader has to join three
    // pieces.
    for (size_t at = 0; at < payload.size(); at += 255) {
        const size_t n = std::min<size_t>(255, payload.size() - at);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + n));
    }
    out.push_back(0);
    return out;
}

// A profile (600 bytes, three sub-blocks) in front of the frame and an XMP packet behind it:
// both kept, for a frame filling the screen, one composed onto a larger screen, and the tiles
// of a 24-bit picture; the frame list of keepAllFrames shares them.
TEST(GifMetadata, ApplicationExtensionsBecomeBlobs)
{
    Bytes profile(600);
    for (size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<uint8_t>(i * 13);
    // The packet has spaces around the equals sign and states orientation 3, which must be found
    // and reported while the picture stays as it is.
    const std::string packet =
        "<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:Description tiff:Orientation = \"3\"/>"
        "</x:xmpmeta><?xpacket end='w'?>";
    const Bytes xmp(packet.begin(), packet.end());
    struct Case {
        const char* name;
        uint32_t depth;
        bool widerScreen;
    };
    for (const Case& c : {Case{"whole_screen", 8, false}, Case{"composed", 8, true}, Case{"tiled_24_bit", 24, false}}) {
        SCOPED_TRACE(c.name);
        KvImage picture(3, 2, c.depth, FORMAT_GIF);
        // On a grey ramp index 9 is also colour 9, so the colour check further down holds for the
        // palette and the 24-bit cases alike.
        if (c.depth == 8) picture.MakeGreyRamp();
        picture.Fill(9);
        Bytes gif;
        ASSERT_TRUE(kvtest::EncodeToMemory(picture, FORMAT_GIF, gif));
        // Byte 6 is the low byte of the screen width. Raising it from 3 to 5 leaves the image
        // untouched but makes the decoder compose it onto a wider screen.
        if (c.widerScreen) gif[6] = 5;
        // Finds the end of the global table so that the profile goes in front of the first block:
        // 256 entries give 3 << 8 = 768 bytes, and a tiled file without a global table gives 0.
        const size_t table = (gif[10] & 0x80) ? 3u << ((gif[10] & 7) + 1) : 0;
        const Bytes icc = ApplicationExtension("ICCRGBG1012", profile, false);
        gif.insert(gif.begin() + static_cast<long>(13 + table), icc.begin(), icc.end());
        const Bytes tail = ApplicationExtension("XMP DataXMP", xmp, true);
        // The packet is inserted just before the last byte, which is right only if that byte is
        // the trailer.
        ASSERT_EQ(gif.back(), 0x3B);
        gif.insert(gif.end() - 1, tail.begin(), tail.end());

        KvImage image;
        image.SetKeepAllFrames(true);
        ASSERT_TRUE(kvtest::DecodeFromMemory(gif, FORMAT_GIF, image)) << image.LastError();
        EXPECT_TRUE(image.Metadata().Icc() == profile);
        EXPECT_TRUE(image.Metadata().Xmp() == xmp);
        EXPECT_EQ(image.Metadata().orientation, 3);  // stated by the packet, not applied
        EXPECT_FALSE(image.Metadata().orientationApplied);
        EXPECT_EQ(image.ColorAt(1, 1).rgbRed, 9);
        for (int32_t i = 0; i < image.FrameCount(); ++i) {
            // A case may yield no frame list or gaps in it; the frames that do exist must carry
            // the profile.
            if (image.Frames() == nullptr || image.Frames()[i] == nullptr) continue;
            EXPECT_TRUE(image.Frames()[i]->Metadata().Icc() == profile) << i;
        }
    }
}

}  // namespace
