// GIF code streams: variable-width LZW reading, and writing as LZW, as literals only, or as
// run-length codes. See GifLzw.h for how KvImageGIF uses them.
#include "codecs/builtin/GifLzw.h"

#include <cstring>

#include "image/KvFile.h"
#include "image/KvImage.h"

// ---------------------------------------------------------------------------------------------
// Reading

int GifLzwDecoder::Start(StreamReader& reader)
{
    ranOut = false;
    // The first byte of the image data is the literal width in bits. A missing byte sets ranOut
    // and returns Byte's negative value; a width out of range returns kBadCodeSize with ranOut
    // still false, so the two can be told apart.
    const int size = reader.Byte();
    if (size < 0) {
        ranOut = true;
        return size;
    }
    // Up to 11: the first codes are then 12 bits wide, the widest there are.
    if (size < 2 || size > 11) return kBadCodeSize;
    minimumCodeSize = size;
    // A size of 2 gives literals 0 to 3, clear code 4, end code 5 and first free code 6; a size of
    // 8 gives 256, 257 and 258.
    clearCode = 1 << size;
    endCode = clearCode + 1;
    firstFree = clearCode + 2;
    for (int code = 0; code < firstFree; ++code) length[code] = 1;
    ResetTable();
    accumulator = 0;
    bitCount = 0;
    blockLength = 0;
    blockPosition = 0;
    ended = false;
    return 0;
}

// Goes back to the first code width and the first free slot, as after a clear code. With a minimum
// size of 2 that is 3 bits, slot 6 and a topSlot of 8. The entries themselves are not erased here.
void GifLzwDecoder::ResetTable()
{
    codeSize = minimumCodeSize + 1;
    topSlot = 1 << codeSize;
    slot = firstFree;
}

// True when block holds a new sub-block to read from its start. Otherwise status gets the end code
// or a negative value, to be passed on in place of a code.
bool GifLzwDecoder::NextBlock(StreamReader& reader, int& status)
{
    // Once the terminator was seen nothing more is read, so bytes after the image stay in the
    // reader for whatever follows.
    if (ended) {
        status = endCode;
        return false;
    }
    const int length = reader.Byte();
    if (length < 0) {
        ranOut = true;
        status = length;
        return false;
    }
    if (length == 0) {
        // A zero-length sub-block ends the image, whether or not the end code came.
        ended = true;
        status = endCode;
        return false;
    }
    // A sub-block that arrives incomplete is dropped whole: blockLength is not updated to cover
    // its bytes.
    if (!reader.ReadExact(block, static_cast<size_t>(length))) {
        ranOut = true;
        status = kNoData;
        return false;
    }
    blockLength = length;
    blockPosition = 0;
    return true;
}

// Walks the codes without making pixels, keeping just the table's growth, and counts codes that
// could not have been defined yet. The result is negative only when Start fails; a stream that
// breaks off later still gives 0, with the count so far.
int GifLzwDecoder::Scan(StreamReader& reader, int& badCodes)
{
    badCodes = 0;
    const int started = Start(reader);
    if (started < 0) return started;
    for (;;) {
        int code = NextCode(reader);
        if (code < 0) return 0;
        if (code == endCode) return 0;
        if (code == clearCode) {
            ResetTable();
            // Repeated clear codes act as one. The first code after them has no predecessor to
            // form a string with, so it adds no entry and the loop continues without advancing
            // slot.
            do {
                code = NextCode(reader);
            } while (code == clearCode);
            if (code == endCode || code < 0) return 0;
            continue;
        }
        // A code equal to slot is valid: it names the very entry this code completes, the previous
        // string followed by its own first pixel.
        if (code > slot) ++badCodes;
        if (slot < topSlot) ++slot;
        // With a minimum size of 2, two codes after the first one move slot from 6 to 8, and codes
        // become 4 bits wide. At 12 bits slot stops at 4096 and the width stays until a clear
        // code.
        if (slot >= topSlot && codeSize < 12) {
            topSlot <<= 1;
            ++codeSize;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

void GifPixelWalk::Start(const KvImage& source)
{
    image = &source;
    width = source.Width();
    depth = source.BitDepth();
    column = 0;
    left = static_cast<uint64_t>(width) * source.Height();
    // Rows are stored bottom-up but GIF sends the top row first, so the walk starts at the highest
    // stored row. An empty image makes this -1, which is why left is tested before the row is
    // asked for.
    storedRow = static_cast<int64_t>(source.Height()) - 1;
    row = left ? source.RowPointer(static_cast<uint32_t>(storedRow)) : nullptr;
    if (!row) left = 0;
}

const uint8_t* GifPixelWalk::RowOf(const KvImage& image, uint32_t storedRow)
{
    return image.RowPointer(storedRow);
}

// Sends one sub-block, its length byte in front. An empty one is not sent, since a zero length
// would end the image for the decoder. A short write is only remembered in failed, so coding runs
// on and the failure is reported at the finish.
void GifBlockWriter::Flush()
{
    if (count == 0) return;
    packet[0] = static_cast<uint8_t>(count);
    const size_t bytes = static_cast<size_t>(count) + 1;
    if (stream->Write(packet, 1, bytes) != bytes) failed = true;
    count = 0;
}

// A width of 9 gives clear code 256, end code 257, first free code 258 and a largest code of 511.
// Must run before the first code, as the Compress methods here do.
void GifCodeWriter::StartCodes(int initialWidth, KvFile* stream)
{
    output = stream;
    blocks.Start(stream, 254);
    initialBits = initialWidth;
    codeBits = initialWidth;
    largestCode = (1 << codeBits) - 1;
    clearCode = 1 << (initialWidth - 1);
    endCode = clearCode + 1;
    nextFree = clearCode + 2;
    clearFlag = false;
}

// Free slots are marked -1 because 0 is a real key: pixel 0 after prefix code 0.
void GifCodeWriter::ClearHash()
{
    for (int32_t& entry : hash) entry = -1;
}

// clearFlag, set just before a clear code is sent, brings the width back to its initial value;
// otherwise it grows by one bit. At 12 bits the limit is kMaxCode, which nextFree does not pass in
// CompressLzw and CompressPlain, so no 13th bit is asked for.
void GifCodeWriter::AdjustWidth()
{
    if (clearFlag) {
        codeBits = initialBits;
        largestCode = (1 << codeBits) - 1;
        clearFlag = false;
    } else {
        ++codeBits;
        largestCode = codeBits == 12 ? kMaxCode : (1 << codeBits) - 1;
    }
}

bool GifCodeWriter::Finish()
{
    // The remaining bits must go out before the stream is flushed and its error state read. The
    // result is taken before ClearFailure, which would otherwise erase it.
    blocks.FinishCodes();
    output->Flush();
    const bool failed = blocks.Failed() || output->Error() != 0;
    blocks.ClearFailure();
    return !failed;
}

// Extends the current string, held as prefixCode, for as long as the table knows it with the next
// pixel added. When it does not, the string's code is sent, the longer string gets the next free
// code, and the pixel starts a new string.
bool GifCodeWriter::CompressLzw(int initialWidth, GifPixelWalk& walk, KvFile* stream)
{
    // A local copy, so the walk's state can live in registers across the output stores.
    GifPixelWalk pixels = walk;
    StartCodes(initialWidth, stream);
    // Number of doublings that take the table size to 65,536 or more, from 8.
    int hashShift = 0;
    // A table of 4096 to 8191 slots takes four doublings, so the shift is 4: a pixel of 255 then
    // moves to 4080, and the XOR with a 12-bit prefix stays below 4096.
    for (long size = kHashSize; size < 65536; size *= 2) ++hashShift;
    hashShift = 8 - hashShift;

    ClearHash();
    EmitCode(clearCode);

    int prefixCode = pixels.NextPixel();
    // An image without pixels is sent as one pixel of value 0, so a code stands between clear and
    // end.
    if (prefixCode < 0) prefixCode = 0;
    for (int pixel = pixels.NextPixel(); pixel >= 0; pixel = pixels.NextPixel()) {
        // The prefix is a code of at most 12 bits, so pixel and prefix never overlap: pixel 3
        // after code 258 gives 12288 + 258 = 12546.
        const int32_t key = (static_cast<int32_t>(pixel) << 12) + prefixCode;
        int slot = (pixel << hashShift) ^ prefixCode;
        if (hash[slot] == key) {
            prefixCode = codes[slot];
            continue;
        }
        if (hash[slot] >= 0) {
            // On a collision the probe steps back by a distance that depends on the slot, wrapping
            // at the start. Slot 0 needs its own distance, since a step of kHashSize would wrap
            // straight back to it.
            const int displacement = slot == 0 ? 1 : kHashSize - slot;
            bool found = false;
            do {
                slot -= displacement;
                if (slot < 0) slot += kHashSize;
                if (hash[slot] == key) {
                    found = true;
                    break;
                }
            } while (hash[slot] > 0);
            if (found) {
                prefixCode = codes[slot];
                continue;
            }
        }
        EmitCode(prefixCode);
        if (nextFree < kMaxCode) {
            codes[slot] = static_cast<uint16_t>(nextFree++);
            hash[slot] = key;
        } else {
            // The table is full, so encoder and decoder both start afresh. The new string is not
            // stored, but its last pixel still becomes the next prefix below and is not lost.
            ClearHash();
            nextFree = clearCode + 2;
            clearFlag = true;
            EmitCode(clearCode);
        }
        prefixCode = pixel;
    }
    EmitCode(prefixCode);
    return EmitCode(endCode);
}

// Sends each pixel as its own literal code without a search. nextFree still advances, because the
// decoder adds entries all the same and widens its codes by their number.
bool GifCodeWriter::CompressPlain(int initialWidth, GifPixelWalk& walk, KvFile* stream)
{
    GifPixelWalk pixels = walk;
    StartCodes(initialWidth, stream);
    EmitCode(clearCode);
    for (int pixel = pixels.NextPixel(); pixel >= 0; pixel = pixels.NextPixel()) {
        EmitCode(pixel);
        if (nextFree < kMaxCode) {
            ++nextFree;
        } else {
            nextFree = clearCode + 2;
            clearFlag = true;
            EmitCode(clearCode);
        }
    }
    return EmitCode(endCode);
}

// ---------------------------------------------------------------------------------------------
// Run-length code stream: literals, except that a run of one colour is sent with codes that
// the decoder's own table, grown by that run's codes, expands to several pixels. No string
// search; the table only ever holds runs of the colour it was last cleared for.

namespace {

class RunLengthWriter {
public:
    RunLengthWriter(int initialWidth, KvFile* stream)
    {
        blocks.Start(stream, 255);
        initialCodeBits = initialWidth;
        clearCode = 1 << (initialWidth - 1);
        endCode = clearCode + 1;
        runBase = clearCode + 2;
        // The first code after a clear adds no entry. With clear code 4 the first free code is 6,
        // so after 3 codes it is 8 and the width must grow from 3 to 4 bits.
        initialBump = clearCode - 1;
        // At width 9 the limit is 254 codes, one short of the bump at 255, so literals keep to 9
        // bits. At width 3 the same formula would clear after 2 codes.
        initialClearLimit = initialWidth <= 3 ? 9 : clearCode - 2;
        // With clear code 256 this is 3837 codes, after which the decoder's next free code is
        // 4094, still within 12 bits.
        largestBetweenClears = 4093 - clearCode;
        Reset();
    }

    bool Write(GifPixelWalk& pixels, KvFile* stream)
    {
        EmitBits(clearCode);
        for (;;) {
            const int pixel = pixels.NextPixel();
            // The end of the walk is a negative pixel, which differs from the run's colour and so
            // flushes the last run before the loop ends.
            if (runCount > 0 && pixel != runPixel) FlushRun(runCount);
            if (pixel < 0) break;
            if (runCount > 0) {
                ++runCount;
            } else {
                runPixel = pixel;
                runCount = 1;
            }
        }
        EmitBits(endCode);
        blocks.FinishCodes();
        stream->Flush();
        return !blocks.Failed() && stream->Error() == 0;
    }

private:
    void Reset()
    {
        codeBits = initialCodeBits;
        bump = initialBump;
        clearLimit = initialClearLimit;
        codesEmitted = 0;
        tableLength = 0;
        justCleared = true;
    }

    void EmitBits(int code) { blocks.PutCode(code, codeBits); }

    void EmitClear()
    {
        // The clear code goes out in the old width, as the decoder narrows its codes only after
        // reading it; Reset must therefore come second.
        EmitBits(clearCode);
        Reset();
    }

    void EmitPlain(int code)
    {
        justCleared = false;
        EmitBits(code);
        ++codesEmitted;
        // Starting at 3 bits, the width grows after 3 codes and next after 3 + 8 = 11.
        if (codesEmitted == bump) {
            ++codeBits;
            bump += 1 << (codeBits - 1);
        }
        // This can clear the table inside a caller's loop, so callers look at codesEmitted or
        // justCleared afterwards.
        if (codesEmitted >= clearLimit) EmitClear();
    }

    void FlushRun(int count)
    {
        if (count == 1) {
            EmitPlain(runPixel);
        } else if (justCleared) {
            FlushFromClear(count);
        } else if (tableLength < 2 || tablePixel != runPixel) {
            FlushByClearOrRepeat(count);
        } else {
            FlushWithTable(count);
        }
        runCount = 0;
    }

    // In a fresh table each next code can stand for one pixel more than the last, using the entry
    // the decoder is just adding. A run of 10 takes 4 codes (1 + 2 + 3 + 4); a run of 8 sends 1, 2
    // and 3 pixels, then the code for the 2 left over.
    void FlushFromClear(int count)
    {
        clearLimit = largestBetweenClears;
        tablePixel = runPixel;
        int length = 1;
        while (count > 0) {
            if (length == 1) {
                tableLength = 1;
                EmitPlain(runPixel);
                count -= 1;
            } else if (count >= length) {
                tableLength = length;
                EmitPlain(runBase + length - 2);
                count -= length;
            } else if (count == 1) {
                ++tableLength;
                EmitPlain(runPixel);
                count = 0;
            } else {
                ++tableLength;
                EmitPlain(runBase + count - 2);
                count = 0;
            }
            // Zero means that EmitPlain cleared the table at its limit, so the lengths must start
            // at 1 again.
            length = codesEmitted == 0 ? 1 : length + 1;
        }
        RestoreClearLimit();
    }

    void RestoreClearLimit()
    {
        clearLimit = initialClearLimit;
        if (codesEmitted >= clearLimit) EmitClear();
    }

    void FlushWithTable(int count)
    {
        // With runs of up to 4 in the table, 11 pixels take two codes for 4 and one for 3. For 100
        // pixels that way takes 25 codes, while a clear and 14 codes from a fresh table do it in
        // 15, so the table is cleared.
        int repeats = count / tableLength;
        int leftover = count % tableLength;
        int extra = leftover > 0 ? 1 : 0;
        if (codesEmitted + repeats + extra > largestBetweenClears) {
            repeats = largestBetweenClears - codesEmitted;
            leftover = count - repeats * tableLength;
            extra = 1 + static_cast<int>(Cost(static_cast<uint32_t>(leftover)));
        }
        if (1 + Cost(static_cast<uint32_t>(count)) < static_cast<uint32_t>(repeats + extra)) {
            EmitClear();
            FlushFromClear(count);
            return;
        }
        clearLimit = largestBetweenClears;
        for (int k = 0; k < repeats; ++k) EmitPlain(runBase + tableLength - 2);
        if (leftover > 0) {
            // Repeats cut down above fill the table to its limit, where EmitPlain clears it; the
            // run codes are then gone and the leftover must build new ones.
            if (justCleared) {
                FlushFromClear(leftover);
            } else if (leftover == 1) {
                EmitPlain(runPixel);
            } else {
                EmitPlain(runBase + leftover - 2);
            }
        }
        RestoreClearLimit();
    }

    void FlushByClearOrRepeat(int count)
    {
        // A run of 4 costs a clear and 3 codes, no fewer than 4 literals, so literals are sent; a
        // run of 5 costs the same 4 codes and is worth the clear.
        if (1 + Cost(static_cast<uint32_t>(count)) < static_cast<uint32_t>(count)) {
            EmitClear();
            FlushFromClear(count);
            return;
        }
        for (int k = 0; k < count; ++k) EmitPlain(runPixel);
    }

    // Codes needed to send a run of n from a fresh table: runs of 1, 2, 3, ... pixels.
    uint32_t Cost(uint32_t count) const
    {
        const uint32_t largest = static_cast<uint32_t>(largestBetweenClears);
        const uint32_t full = largest * (largest + 1) / 2;
        uint32_t cost = 0;
        while (count >= full) {
            cost += largest;
            count -= full;
        }
        if (count > 0) {
            // Finds the smallest k with 1 + 2 + ... + k at least count, moving from the square
            // root. For 10 the root is 3, and 3 x 4 = 12 is below 20, so k becomes 4.
            uint32_t k = SquareRoot(count);
            while (k * (k + 1) >= 2 * count) --k;
            while (k * (k + 1) < 2 * count) ++k;
            cost += k;
        }
        return cost;
    }

    static uint32_t SquareRoot(uint32_t x)
    {
        // Newton's method on integers, rounding down. Zero must leave here, as the loop would come
        // to divide by it. For 8 the values go 4, 3, 2 and would then return to 3; the test for
        // root + 1 stops that swing.
        if (x < 2) return x;
        uint32_t root = 1;
        for (uint32_t v = x; v != 0; v >>= 2) root <<= 1;
        for (;;) {
            const uint32_t next = (x / root + root) / 2;
            if (next == root || next == root + 1) return root;
            root = next;
        }
    }

    GifBlockWriter blocks;
    int runPixel = 0;
    int runCount = 0;
    int tablePixel = 0;
    // Longest run of tablePixel that the decoder's table can expand; 0 after a clear.
    int tableLength = 0;
    bool justCleared = true;
    int codeBits = 0;
    int initialCodeBits = 0;
    int codesEmitted = 0;
    int bump = 0;
    int initialBump = 0;
    int clearLimit = 0;
    int initialClearLimit = 0;
    int largestBetweenClears = 0;
    int clearCode = 0;
    int endCode = 0;
    int runBase = 0;
};

}  // namespace

// Works with a writer of its own, leaving this object's code state alone, and advances the
// caller's walk itself where the other two methods advance a copy.
bool GifCodeWriter::CompressRunLength(int initialWidth, GifPixelWalk& pixels, KvFile* stream)
{
    RunLengthWriter writer(initialWidth, stream);
    return writer.Write(pixels, stream);
}
