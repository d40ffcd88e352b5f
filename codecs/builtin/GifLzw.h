// The code streams inside GIF image blocks: the variable-width LZW reader (over a buffered
// stream reader), and the three writers (LZW with an open-addressing hash, all-literal
// "plain", and run-length codes that any LZW decoder expands). KvImageGIF drives them one
// image block at a time; nothing here knows about screens, frames or colour tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "codecs/common/ByteReader.h"

class KvFile;
class KvImage;

// Reads one frame's LZW code stream: minimum code size, sub-blocks, codes LSB first.
class GifLzwDecoder {
public:
    static constexpr int kNoData = -1;
    static constexpr int kNoMemory = -10;
    static constexpr int kBadCodeSize = -20;

    // Both read the frame's data through a buffered reader, which fetches past the end of
    // it: the caller re-positions the stream afterwards by what the reader still holds.
    //
    // Decodes into lines of lineWidth pixels (one index byte each), handed to
    // storeLine(pixels, length), which gives 0 when it stored the line and a negative value
    // to stop. Codes that point past the table are counted in badCodes and replaced. Status:
    // 0 at the end code or the end of the data, else one of the negative constants or the
    // negative result of storeLine. A lineWidth of 0 stores nothing.
    template <class StoreLine>
    int Decode(StreamReader& reader, uint32_t lineWidth, StoreLine&& storeLine, int& badCodes);

    // The same walk without producing pixels: enough to find where the frame ends and
    // whether it holds bad codes, since neither depends on the pixel values.
    int Scan(StreamReader& reader, int& badCodes);

    // Whether the last Decode or Scan met the end of the data before the frame's end (its
    // end code or zero-length sub-block).
    bool DataRanOut() const { return ranOut; }

private:
    static constexpr int kTableSize = 4096;
    static constexpr int kStackLimit = 4094;

    int Start(StreamReader& reader);
    void ResetTable();
    bool NextBlock(StreamReader& reader, int& status);

    // Next code, or a negative value when the data ends; a zero-length sub-block reads as
    // the end code.
    int NextCode(StreamReader& reader)
    {
        while (bitCount < codeSize) {
            if (blockPosition >= blockLength) {
                int status = 0;
                if (!NextBlock(reader, status)) return status;
            }
            accumulator |= static_cast<uint32_t>(block[blockPosition++]) << bitCount;
            bitCount += 8;
        }
        const int code = static_cast<int>(accumulator & ((1u << codeSize) - 1));
        accumulator >>= codeSize;
        bitCount -= codeSize;
        return code;
    }

    // New table entry: the previous string plus the first pixel of this one. When the table
    // is full, the previous code and first pixel stay as they were.
    void AddEntry(int code, int root, int& oldCode, int& firstCharacter)
    {
        if (slot < topSlot) {
            firstCharacter = root;
            suffix[slot] = static_cast<uint8_t>(root);
            prefix[slot] = static_cast<uint16_t>(oldCode);
            // Only a chain of entries made before it has a length to trust.
            length[slot] = oldCode < slot && length[oldCode] != 0 ? static_cast<uint16_t>(length[oldCode] + 1) : 0;
            ++slot;
            oldCode = code;
        }
        if (slot >= topSlot && codeSize < 12) {
            topSlot <<= 1;
            ++codeSize;
        }
    }

    uint8_t stack[kTableSize] = {};
    uint8_t suffix[kTableSize] = {};
    uint16_t prefix[kTableSize] = {};
    uint16_t length[kTableSize] = {};  // pixels of each entry's string; 0 when unknown
    int minimumCodeSize = 0;
    int codeSize = 0;
    int clearCode = 0;
    int endCode = 0;
    int firstFree = 0;
    int topSlot = 0;
    int slot = 0;

    uint32_t accumulator = 0;
    int bitCount = 0;
    uint8_t block[256] = {};
    int blockLength = 0;
    int blockPosition = 0;
    bool ended = false;
    bool ranOut = false;
};

template <class StoreLine>
int GifLzwDecoder::Decode(StreamReader& reader, uint32_t lineWidth, StoreLine&& storeLine, int& badCodes)
{
    badCodes = 0;
    if (lineWidth == 0) return Scan(reader, badCodes);
    const int started = Start(reader);
    if (started < 0) return started;

    // One spare byte, as the line is handed over only when full.
    std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[static_cast<size_t>(lineWidth) + 1]);
    if (!line) return kNoMemory;
    uint8_t* out = line.get();
    uint32_t room = lineWidth;
    int oldCode = 0;
    int firstCharacter = 0;

    auto emitOne = [&](uint8_t pixel) -> int {
        *out++ = pixel;
        if (--room == 0) {
            const int stored = storeLine(line.get(), static_cast<int32_t>(lineWidth));
            if (stored < 0) return stored;
            out = line.get();
            room = lineWidth;
        }
        return 0;
    };

    for (;;) {
        int code = NextCode(reader);
        if (code < 0) return 0;
        if (code == endCode) break;
        if (code == clearCode) {
            ResetTable();
            do {
                code = NextCode(reader);
            } while (code == clearCode);
            if (code == endCode) break;
            if (code < 0) return 0;
            if (code >= slot) code = 0;
            oldCode = firstCharacter = code;
            const int stored = emitOne(static_cast<uint8_t>(code));
            if (stored < 0) return stored;
            continue;
        }

        // Common case: a string whose length is known and fits the line is written straight
        // into it, last pixel first. Strings built on a bad code have no known length and take
        // the bounded stack below.
        int known = 0;
        if (code < slot) {
            known = length[code];
        } else if (code == slot && oldCode < slot && length[oldCode] != 0) {
            known = length[oldCode] + 1;
        }
        if (known != 0 && static_cast<uint32_t>(known) <= room) {
            uint8_t* write = out + known;
            int current = code;
            if (code == slot) {
                *--write = static_cast<uint8_t>(firstCharacter);
                current = oldCode;
            }
            while (current >= firstFree && write > out) {
                *--write = suffix[current];
                current = prefix[current];
            }
            *out = static_cast<uint8_t>(current);
            AddEntry(code, current, oldCode, firstCharacter);
            out += known;
            room -= static_cast<uint32_t>(known);
            if (room == 0) {
                const int stored = storeLine(line.get(), static_cast<int32_t>(lineWidth));
                if (stored < 0) return stored;
                out = line.get();
                room = lineWidth;
            }
            continue;
        }

        int current = code;
        int depth = 0;
        if (current >= slot) {
            // A code the encoder cannot have sent yet; the one just past the table is the
            // regular "previous string plus its first character" case.
            if (current > slot) ++badCodes;
            current = oldCode;
            stack[depth++] = static_cast<uint8_t>(firstCharacter);
        }
        while (current >= firstFree && depth < kStackLimit) {
            stack[depth++] = suffix[current];
            current = prefix[current];
        }
        stack[depth++] = static_cast<uint8_t>(current);
        AddEntry(code, current, oldCode, firstCharacter);

        // The string sits reversed on the stack; move it out a line's room at a time.
        while (depth > 0) {
            const uint32_t count = static_cast<uint32_t>(depth) < room ? static_cast<uint32_t>(depth) : room;
            for (uint32_t k = 0; k < count; ++k) *out++ = stack[--depth];
            room -= count;
            if (room == 0) {
                const int stored = storeLine(line.get(), static_cast<int32_t>(lineWidth));
                if (stored < 0) return stored;
                out = line.get();
                room = lineWidth;
            }
        }
    }

    if (room < lineWidth) return storeLine(line.get(), static_cast<int32_t>(lineWidth - room));
    return 0;
}

// Pixels of one image block in the order GIF stores them: top row first, left to right.
class GifPixelWalk {
public:
    // source: a palette image (1, 4 or 8 bits) with pixels.
    void Start(const KvImage& source);

    int NextPixel()
    {
        if (left == 0) return -1;
        --left;
        int pixel;
        if (depth == 8) {
            pixel = row[column];
        } else if (depth == 4) {
            pixel = (row[column >> 1] >> ((column & 1) ? 0 : 4)) & 15;
        } else {
            pixel = (row[column >> 3] >> (7 - (column & 7))) & 1;
        }
        if (++column == width) {
            column = 0;
            NextRow();
        }
        return pixel;
    }

private:
    void NextRow()
    {
        --storedRow;
        row = storedRow >= 0 ? RowOf(*image, static_cast<uint32_t>(storedRow)) : nullptr;
        if (!row) left = 0;
    }
    static const uint8_t* RowOf(const KvImage& image, uint32_t storedRow);

    const KvImage* image = nullptr;
    const uint8_t* row = nullptr;
    uint32_t width = 0;
    uint32_t depth = 8;
    uint32_t column = 0;
    int64_t storedRow = 0;
    uint64_t left = 0;
};

// Packs codes least significant bit first into bytes, and gathers the bytes into data
// sub-blocks of at most `limit` bytes, one write per block.
class GifBlockWriter {
public:
    void Start(KvFile* output, int blockLimit)
    {
        stream = output;
        limit = blockLimit;
        count = 0;
        accumulator = 0;
        bitCount = 0;
    }
    void PutCode(int code, int codeBits)
    {
        accumulator &= (1u << bitCount) - 1;
        accumulator |= static_cast<uint32_t>(code) << bitCount;
        bitCount += codeBits;
        while (bitCount >= 8) {
            Put(static_cast<uint8_t>(accumulator & 0xFF));
            accumulator >>= 8;
            bitCount -= 8;
        }
    }
    // The last partial byte, then the last sub-block.
    void FinishCodes()
    {
        if (bitCount > 0) Put(static_cast<uint8_t>(accumulator & 0xFF));
        accumulator = 0;
        bitCount = 0;
        Flush();
    }
    void Flush();
    bool Failed() const { return failed; }
    void ClearFailure() { failed = false; }

private:
    void Put(uint8_t byte)
    {
        packet[1 + count++] = byte;
        if (count >= limit) Flush();
    }

    KvFile* stream = nullptr;
    uint8_t packet[257] = {};
    int count = 0;
    int limit = 254;
    bool failed = false;
    uint32_t accumulator = 0;
    int bitCount = 0;
};

// The three code-stream writers. Each writes the data sub-blocks of one image block (not the
// minimum code size before them nor the terminator after) and gives false on a write error.
class GifCodeWriter {
public:
    bool CompressLzw(int initialWidth, GifPixelWalk& pixels, KvFile* stream);
    bool CompressPlain(int initialWidth, GifPixelWalk& pixels, KvFile* stream);
    bool CompressRunLength(int initialWidth, GifPixelWalk& pixels, KvFile* stream);

private:
    static constexpr int kHashSize = 5003;
    static constexpr int kMaxCode = 4096;

    void StartCodes(int initialWidth, KvFile* stream);
    // Packs one code; at the end code drains the bits and checks the stream.
    bool EmitCode(int code)
    {
        blocks.PutCode(code, codeBits);
        // The decoder widens its codes one code after the table passes a power of two.
        if (nextFree > largestCode || clearFlag) AdjustWidth();
        return code == endCode ? Finish() : true;
    }
    void AdjustWidth();
    bool Finish();
    void ClearHash();

    KvFile* output = nullptr;
    GifBlockWriter blocks;
    int initialBits = 0;
    int codeBits = 0;
    int largestCode = 0;
    int nextFree = 0;
    bool clearFlag = false;
    int clearCode = 0;
    int endCode = 0;
    int32_t hash[kHashSize] = {};
    uint16_t codes[kHashSize] = {};
};
