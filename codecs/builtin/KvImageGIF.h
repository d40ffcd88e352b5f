// GIF codec: reads the frame asked for (composed over the frames before it), reassembles the
// tiled true-colour pictures it writes itself, and writes GIF89a.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/builtin/GifLzw.h"
#include "image/KvImage.h"

class KvImageGIF : public KvImage {
public:
    KvImageGIF();
    ~KvImageGIF() override;

    bool Decode(KvFile* stream);
    bool Encode(KvFile* stream);
    // Animation: every image a palette image; the first one sets the screen and global table.
    bool Encode(KvFile* stream, KvImage** images, int32_t count, bool localColorTables = false,
                bool localDisposal = false);

    void SetLoopCount(int32_t count) { loopCount = count; }
    int32_t LoopCount() const { return loopCount; }
    const char* Comment() const { return comment; }

    struct ScreenDescriptor {
        uint8_t signature[6];
        uint16_t width;
        uint16_t height;
        uint8_t packed;
        uint8_t background;
        uint8_t aspect;
    };
    struct ImageDescriptor {
        uint16_t left;
        uint16_t top;
        uint16_t width;
        uint16_t height;
        uint8_t packed;
    };
    struct ColorTable {
        uint8_t rgb[256 * 3];
        uint32_t count;
    };

private:
    // What the file's last graphic control extension said, in the file's order.
    struct GraphicControl {
        uint8_t flags;
        uint16_t delay;
        uint8_t transparentIndex;
    };

    // How the rows of the frame being decoded arrive.
    struct InterlaceState {
        bool interlaced;
        int32_t row;
        int32_t step;
        int32_t height;
        int32_t pass;
    };

    struct FrameLoop;

    // Reading
    const char* DecodeScreen(KvFile* stream);
    bool ReadExtension(KvFile* stream);
    int CountFrames(KvFile* stream, const ColorTable& table, ScreenDescriptor& screen);
    int16_t DecodeFrameData(StreamReader& data, bool toRows, uint32_t lineWidth, int& badCodes);
    int StoreLine(uint8_t* pixels, int32_t length);
    void ClearRowsFrom(int32_t displayRow);
    void ComposeFrame(KvImage& canvas, const KvImage& frame, const ImageDescriptor& descriptor);
    int32_t SkipToNextImage(KvFile* stream, int32_t position);
    const char* DecodeOneFrame(KvFile* stream, FrameLoop& loop, bool& more);
    bool BuildBackground(FrameLoop& loop, KvImage& canvas, uint32_t depth);
    bool PaintTile(FrameLoop& loop, const ImageDescriptor& frame);
    void KeepFrame(int32_t index);
    void StartFrameRows(const ImageDescriptor& frame);
    void RepositionAfterFrame(KvFile* stream, const StreamReader& data, int badCodes, int32_t dataStart);

    // Writing
    bool EncodeTrueColor(KvFile* stream);
    void WriteScreenHeader(KvFile* stream, const KvImage& source);
    void WriteColorTable(KvFile* stream, const KvImage& source);
    void WriteControlBlock(KvFile* stream, const KvImage& source, uint8_t disposal);
    void WriteLoopBlock(KvFile* stream, int32_t count);
    void WriteCommentBlock(KvFile* stream);
    bool WriteImageBlock(KvFile* stream, const KvImage& source, bool localTable);
    bool FinishWriting(KvFile* stream);
    void Put(KvFile* stream, const void* bytes, size_t count);
    void PutByte(KvFile* stream, uint8_t value) { Put(stream, &value, 1); }
    void PutWord(KvFile* stream, uint16_t value);

    GraphicControl control = {};
    char comment[256] = {};
    int32_t loopCount = 0;

    InterlaceState interlace = {};
    int32_t storeRow = 0;  // display row (0 = top) the next non-interlaced line goes to
    uint64_t pixelsStored = 0;  // of the frame being decoded, to tell a frame cut short

    std::unique_ptr<GifLzwDecoder> decoder;
    std::unique_ptr<GifCodeWriter> writer;
    bool writeFailed = false;
};
