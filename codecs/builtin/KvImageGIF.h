// GIF codec: reads the frame asked for (composed over the frames before it), reassembles the
// tiled true-colour pictures it writes itself, and writes GIF89a.
#pragma once

#include <cstdint>

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;

class KvImageGIF : public KvImage {
public:
    KvImageGIF();
    ~KvImageGIF() override;

    // Steps before the pixels (image/CodecSlot.h): the signature over the first bytes and the
    // header step, which reads what Decode would up to the pixels and fills found.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Strong;
    static bool HasSignature(const uint8_t* head, uint32_t size);
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // Every palette depth; 24 bits as tiles with local tables, so no colour is lost. An alpha
    // plane beside a palette (an icon's mask) goes the true-colour way, where the reduction
    // reserves the transparent index.
    static constexpr EncoderAccepts kAccepts{.paletteDepths = kAnyPalette, .grey = true, .colour = true,
                                             .paletteWithAlpha = false, .greyWithAlpha = false, .largestSide = 65535};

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
    HeaderStep headerOnly;
    // Each direction's steps and working state, defined in the source.
    struct Reader;
    struct Writer;
    struct FrameLoop;

    // What the file's last graphic control extension said, in the file's order; the writer
    // keeps the last one it wrote here too.
    struct GraphicControl {
        uint8_t flags;
        uint16_t delay;
        uint8_t transparentIndex;
    };

    GraphicControl control = {};
    char comment[256] = {};
    int32_t loopCount = 0;
};
