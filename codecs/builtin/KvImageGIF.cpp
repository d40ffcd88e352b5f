// GIF (87a and 89a; any signature starting "GIF8").
// Reads: the frame that frameIndex asks for, drawn over the frames before it by their disposal
// methods (none, background, previous) into a palette image of the screen's size; interlaced
// frames; damaged data (bad codes trigger a scan for the next image, a truncated frame keeps
// its rows); the tiled true-colour files this codec writes, put back together as 24 bits;
// with keepAllFrames, every composed frame up to the one asked for.
// Writes: GIF89a, palette images as one frame with a global table; 24-bit images as 17 x 15
// tiles, each with its own 256-entry local table, so no colour is lost; images with a frame
// list as an animation. Image data as LZW (default), literals only (option 1) or run-length
// codes (option 2).
// Refuses: streams without the signature, files without a frame that fits the screen, frames
// whose picture cannot be created, images of more than 65,535 pixels a side (writing).
// Keeps the XMP packet ("XMP DataXMP") and ICC profile ("ICCRGBG1012") application
// extensions as the image's metadata, shared by its frames.
#include "codecs/builtin/KvImageGIF.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codecs/builtin/GifLzw.h"
#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "codecs/common/MetadataBlocks.h"
#include "image/KvFile.h"
#include "image/Limits.h"

namespace {

// A block loop meets one of these three bytes where a block may start; any other byte there is
// passed over until a zero byte. The labels below follow an extension introducer and choose the
// branch in ReadExtension.
constexpr int kExtensionIntroducer = 0x21;
constexpr int kImageIntroducer = 0x2C;
constexpr int kTrailer = 0x3B;
constexpr int kLabelGraphicControl = 0xF9;
constexpr int kLabelComment = 0xFE;
constexpr int kLabelApplication = 0xFF;

// Tile size of the true-colour layout: 17 x 15 = 255 colours plus entry 0 for transparency.
constexpr uint32_t kTileWidth = 17;
constexpr uint32_t kTileHeight = 15;

// The largest side that fits the 16-bit size fields. The encoders check against it before writing,
// because the casts in WriteScreenHeader would turn a width of 65,536 into 0.
constexpr uint32_t kMaxSide = 65535;

constexpr const char* kWriteError = "Write Error in GIF file";
constexpr const char* kNoMemory = "KvImageGIF: out of memory";
constexpr const char* kNotGif = "Not a GIF";
constexpr const char* kNoFrame = "GIF holds no frame to show";

// Expects the nine bytes after the image introducer: four little-endian words and the packed byte.
// In that byte, bit 7 announces a local colour table, bit 6 interlacing, and the low three bits
// give the table's size.
KvImageGIF::ImageDescriptor ParseImageDescriptor(const uint8_t (&raw)[9])
{
    return {LoadLE16(raw), LoadLE16(raw + 2), LoadLE16(raw + 4), LoadLE16(raw + 6), raw[8]};
}

// There is no 2-bit result: a table of 4 entries gives a 4-bit image, and one of 32 gives 8 bits.
uint32_t DepthForEntries(uint32_t entries)
{
    if (entries <= 2) return 1;
    if (entries <= 16) return 4;
    return 8;
}

// CountFrames and DecodeOneFrame both use this one test. They have to agree, because
// info.frameIndex is checked against the count from the first and then matched against the index
// kept by the second. A frame that ends exactly on the screen's edge fits.
bool FitsScreen(const KvImageGIF::ImageDescriptor& frame, const KvImageGIF::ScreenDescriptor& screen)
{
    return uint32_t{frame.left} + frame.width <= screen.width && uint32_t{frame.top} + frame.height <= screen.height;
}

// Reads a colour table of 2^(k+1) entries; false when the stream ends inside it.
bool ReadColorTable(KvFile* stream, uint8_t packed, KvImageGIF::ColorTable& table)
{
    // The low three bits hold k, so 0 gives 2 entries and 7 gives 256. That bounds the read below
    // to 768 bytes.
    table.count = 2u << (packed & 7);
    return ReadExact(stream, table.rgb, table.count * 3);
}


// Application extensions that carry metadata. The XMP packet is written raw, its bytes read
// as sub-blocks (every length byte is a byte of the packet) and closed by a trailer of
// falling lengths (0x01, 0xFF down to 0x00) that brings any reader to the terminator; the profile's sub-blocks hold
// it as plain data. first: the first sub-block's length, already read. Blocks cut short by the
// end of the stream keep nothing (and end the walk, as skipping them would).
void KeepApplicationMetadata(KvImage& image, KvFile* stream, const uint8_t (&identification)[11], int first)
{
    const bool xmp = std::memcmp(identification, "XMP DataXMP", 11) == 0;
    const bool icc = std::memcmp(identification, "ICCRGBG1012", 11) == 0;
    if (!xmp && !icc) return;
    const uint64_t limit = xmp ? limits::kXmpBytes : limits::kIccBytes;
    std::vector<uint8_t> data;
    bool kept = true;
    uint8_t block[256];
    for (int count = first; count > 0; count = stream->GetC()) {
        if (!ReadExact(stream, block, static_cast<size_t>(count))) return;
        const size_t adding = static_cast<size_t>(count) + (xmp ? 1 : 0);
        if (!kept || data.size() + adding > limit) {
            kept = false;
            continue;
        }
        if (xmp) data.push_back(static_cast<uint8_t>(count));
        data.insert(data.end(), block, block + count);
    }
    if (!kept || data.empty()) return;
    if (xmp) {
        // The trailer as read: 0x01, then 0xFF down to 0x00 (the terminator follows it).
        constexpr size_t kTrailer = 257;
        bool trailer = data.size() >= kTrailer && data[data.size() - kTrailer] == 0x01;
        for (size_t i = 1; i < kTrailer && trailer; ++i) trailer = data[data.size() - kTrailer + i] == 256 - i;
        if (trailer) data.resize(data.size() - kTrailer);
    }
    if (xmp) StoreXmpPacket(image, data);
    else image.SetMetadataBlob(KvMetadata::kIcc, data.data(), data.size());
}

}  // namespace

// The state of the block loop of one Decode call.
struct KvImageGIF::FrameLoop {
    ScreenDescriptor screen = {};
    ColorTable global = {};
    // Tells whether global.rgb was read from the file. The count in global is set either way,
    // since it also decides the depth of frames without a table.
    bool hasGlobal = false;
    // One vote comes from a missing global table, the other from a first frame that is smaller
    // than the screen in both directions. A file with a single frame has its first vote taken back
    // and so cannot reach two.
    int votes = 0;  // two select the tiled true-colour layout
    // Counts only frames that fit the screen, so it runs in step with CountFrames and can be
    // compared with info.frameIndex.
    int32_t index = 0;
    // The disposal method of the frame decoded last. It takes effect late: BuildBackground reads
    // it when the next frame needs a canvas.
    int previousDisposal = 0;
    // The transparent index in force at the first frame, or -1 for none. Later frames may bring
    // their own index, but the composed picture keeps this one.
    int32_t backgroundTransparent = -1;
    std::unique_ptr<KvImage> previous;   // the canvas that disposal method 3 restores
    std::unique_ptr<KvImage> trueColor;  // the canvas of the tiled layout
    // Points to a string literal, so nothing has to free it. Once set it is not replaced, so a
    // later damaged frame does not hide the first one.
    const char* damage = nullptr;        // what the first damaged frame's data lacked
    bool Tiled() const { return votes >= 2; }
};

// One decode: the block walk, the frames composed up to the one asked for, and the state of
// the frame whose rows are arriving.
struct KvImageGIF::Reader {
    KvImageGIF& image;
    // How the rows of the frame being decoded arrive.
    struct InterlaceState {
        bool interlaced;
        // The display row, counted from the top of the frame, that the next line belongs to.
        // StoreLine moves it on by step and picks the next pass when it runs past height.
        int32_t row;
        int32_t step;
        int32_t height;
        int32_t pass;
    };
    InterlaceState interlace = {};
    int32_t storeRow = 0;       // display row (0 = top) the next non-interlaced line goes to
    uint64_t pixelsStored = 0;  // of the frame being decoded, to tell a frame cut short
    // Shared by both walks over the file: CountFrames scans with it, then DecodeOneFrame decodes
    // with it.
    std::unique_ptr<GifLzwDecoder> decoder = std::make_unique<GifLzwDecoder>();

    const char* DecodeScreen(KvFile* stream);
    bool ReadExtension(KvFile* stream);
    int CountFrames(KvFile* stream, const ColorTable& table, ScreenDescriptor& screen);
    const char* ProbeAnswer(const ScreenDescriptor& screen);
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
};

// One encode: a still picture, the tiles of a true-colour one, or an animation.
struct KvImageGIF::Writer {
    KvImageGIF& image;
    std::unique_ptr<GifCodeWriter> writer = std::make_unique<GifCodeWriter>();
    // Stays set once a write has come up short. The header and block writers can therefore return
    // nothing, and FinishWriting reports the failure at the end.
    bool writeFailed = false;

    bool EncodeStill(KvFile* stream);
    bool EncodeTrueColor(KvFile* stream);
    bool EncodeAnimation(KvFile* stream, KvImage** images, int32_t count, bool localColorTables, bool localDisposal);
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
};

KvImageGIF::KvImageGIF() : KvImage(FORMAT_GIF) {}

KvImageGIF::~KvImageGIF() = default;

// ---------------------------------------------------------------------------------------------
// Reading

bool KvImageGIF::HasSignature(const uint8_t* head, uint32_t size)
{
    return size >= 4 && std::memcmp(head, "GIF8", 4) == 0;
}

bool KvImageGIF::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
}

bool KvImageGIF::Decode(KvFile* stream)
{
    // The Reader is a temporary, so row positions and interlace state start afresh with each call.
    return RunCodecStep(*this, kNoMemory, [&] { return Reader{*this}.DecodeScreen(stream); });
}

const char* KvImageGIF::Reader::DecodeScreen(KvFile* stream)
{
    if (!stream) return "null file handler";
    uint8_t raw[13];
    if (!ReadExact(stream, raw, sizeof raw)) return kNotGif;
    if (std::memcmp(raw, "GIF8", 4) != 0) return kNotGif;
    FrameLoop loop;
    std::memcpy(loop.screen.signature, raw, 6);
    loop.screen.width = LoadLE16(raw + 6);
    loop.screen.height = LoadLE16(raw + 8);
    loop.screen.packed = raw[10];
    loop.screen.background = raw[11];
    loop.screen.aspect = raw[12];

    // The header step answers with the screen size; a 0 x 0 screen takes the first frame's size
    // when decoded, so the step reads on to the frames to give the size the decode would.
    const bool probe = static_cast<bool>(image.headerOnly);
    const bool screenKnown = loop.screen.width != 0 || loop.screen.height != 0;
    if (probe && screenKnown) {
        // The frames are counted for the header alone: a damaged table or frame list still
        // answers with the screen, and the image's frame count stays the caller's.
        ColorTable table;
        table.count = 2u << (loop.screen.packed & 7);
        if (!(loop.screen.packed & 0x80) || ReadColorTable(stream, loop.screen.packed, table))
            image.headerOnly->frameCount = CountFrames(stream, table, loop.screen);
        return ProbeAnswer(loop.screen);
    }

    // Frames without a local table take their entry count from here even when the
    // global table is absent.
    loop.hasGlobal = (loop.screen.packed & 0x80) != 0;
    if (loop.hasGlobal) {
        if (!ReadColorTable(stream, loop.screen.packed, loop.global)) return "GIF colour table is cut short";
    } else {
        loop.global.count = 2u << (loop.screen.packed & 7);
        ++loop.votes;
    }

    image.info.frameCount = CountFrames(stream, loop.global, loop.screen);
    if (probe) {
        image.headerOnly->frameCount = image.info.frameCount;
        return ProbeAnswer(loop.screen);
    }
    if (image.info.frameCount == 0) return kNoFrame;
    if (image.info.frameIndex < 0 || image.info.frameIndex >= image.info.frameCount) return "GIF frame index out of range";
    if (image.info.frameCount == 1) loop.votes = 0;

    bool afterTerminator = true;
    for (;;) {
        const int byte = stream->GetC();
        if (byte < 0) break;
        if (image.Interrupt() > 0) return "Cancelled";
        // Bytes of sub-blocks that no block consumed are passed over up to a terminator.
        if (!afterTerminator && byte != 0) continue;
        if (byte == kExtensionIntroducer) {
            if (!ReadExtension(stream)) break;
        } else if (byte == kImageIntroducer) {
            bool more = true;
            if (const char* failure = DecodeOneFrame(stream, loop, more)) return failure;
            if (!more) break;
        } else if (byte == kTrailer) {
            break;
        } else {
            afterTerminator = byte == 0;
        }
    }

    if (loop.trueColor) {
        if (image.control.flags & 1) {
            loop.trueColor->SetTransparentColor(image.PaletteEntry(static_cast<uint8_t>(image.info.transparentIndex)));
            loop.trueColor->SetTransparentIndex(0);
        }
        const std::shared_ptr<const KvMetadata> metadata = image.MetadataRecord();
        image.TakeOver(*loop.trueColor, true);
        image.ShareMetadata(metadata);
    }
    // A loop that ended before any frame (a broken extension ahead of it) leaves nothing
    // to show; that is a failed read, not an empty picture.
    if (!image.HasPixels()) return kNoFrame;
    if (loop.damage) image.NoteDamage(loop.damage);
    return nullptr;
}

bool KvImageGIF::Reader::ReadExtension(KvFile* stream)
{
    const int label = stream->GetC();
    if (label < 0) return false;

    if (label == kLabelGraphicControl) {
        const int count = stream->GetC();
        uint8_t bytes[4] = {};
        const size_t got = stream->Read(bytes, 1, 4);
        image.control.flags = bytes[0];
        image.control.delay = LoadLE16(bytes + 1);
        image.control.transparentIndex = bytes[3];
        if (count < 0 || static_cast<size_t>(count) != got) return false;
        image.info.transparentIndex = (image.control.flags & 1) ? image.control.transparentIndex : -1;
        image.info.frameDelay = image.control.delay;
        image.info.frameDisposal = static_cast<uint8_t>((image.control.flags >> 2) & 7);
    } else if (label == kLabelComment) {
        const int count = stream->GetC();
        if (count < 0) return false;
        // A image.comment without sub-blocks is legal: its count byte is the terminator.
        if (count == 0) {
            image.comment[0] = 0;
            return true;
        }
        const size_t got = stream->Read(image.comment, 1, static_cast<size_t>(count));
        image.comment[got] = 0;
        if (got != static_cast<size_t>(count)) return false;
    } else if (label == kLabelApplication) {
        if (stream->GetC() != 11) return false;
        uint8_t identification[11];
        if (!ReadExact(stream, identification, sizeof identification)) return false;
        const int count = stream->GetC();
        if (count < 0) return false;
        if (count == 0) return true;  // identification only, already terminated
        uint8_t data[256];
        const int32_t dataStart = stream->Tell();
        if (!ReadExact(stream, data, static_cast<size_t>(count))) return false;
        // The looping count has always been taken from the first bytes of any application
        // block; kept so, since written animations repeat it.
        if (count > 2) image.loopCount = data[1] + 256 * data[2];
        if (std::memcmp(identification, "XMP DataXMP", 11) == 0 || std::memcmp(identification, "ICCRGBG1012", 11) == 0) {
            // Read again from the first block, through the terminator.
            stream->Seek(dataStart, 0);
            try {
                KeepApplicationMetadata(image, stream, identification, count);
                return true;
            } catch (const std::bad_alloc&) {
                // Without memory for the metadata the frames still decode: skip as any block.
                stream->Seek(dataStart + count, 0);
            }
        }
    }

    for (;;) {
        const int count = stream->GetC();
        if (count <= 0) break;
        stream->Seek(count, 1);
    }
    return true;
}

const char* KvImageGIF::Reader::ProbeAnswer(const ScreenDescriptor& screen)
{
    image.headerOnly->Describe(FORMAT_GIF, screen.width, screen.height, 1, 8, true);
    return nullptr;
}

// Counts the frames that fit the screen by scanning through their data, without storing rows, and
// puts the stream back where it was. A 0 x 0 screen is changed for the caller too, since screen
// refers to the one DecodeScreen goes on using.
int KvImageGIF::Reader::CountFrames(KvFile* stream, const ColorTable& table, ScreenDescriptor& screen)
{
    const int32_t start = stream->Tell();
    // Only a place to read local tables into, so that the stream moves past them. Their colours
    // play no part in counting.
    ColorTable local = table;
    int count = 0;
    bool afterTerminator = true;
    for (;;) {
        const int byte = stream->GetC();
        if (byte < 0) break;
        if (!afterTerminator && byte != 0) continue;
        if (byte == kExtensionIntroducer) {
            ReadExtension(stream);
        } else if (byte == kImageIntroducer) {
            uint8_t raw[9];
            if (!ReadExact(stream, raw, sizeof raw)) break;
            const ImageDescriptor frame = ParseImageDescriptor(raw);
            // The first image descriptor supplies the missing screen size, whatever its offset.
            // The fit test below then runs against that size, so such a frame passes only at
            // offset 0, 0.
            if (screen.width == 0 && screen.height == 0) {
                screen.width = frame.width;
                screen.height = frame.height;
            }
            if (!FitsScreen(frame, screen)) continue;
            // A table cut short by the end of the stream leaves no data to count a frame by.
            if ((frame.packed & 0x80) && !ReadColorTable(stream, frame.packed, local)) break;
            // Counted before its data is looked at, so a frame with damaged data keeps its number.
            // DecodeOneFrame does the same and shows what could be read.
            ++count;
            StartFrameRows(frame);
            const int32_t dataStart = stream->Tell();
            StreamReader data(stream);
            int badCodes = 0;
            // Scanning is needed to find where the data ends and whether it holds bad codes, which
            // decides how the stream is repositioned.
            DecodeFrameData(data, false, frame.width, badCodes);
            RepositionAfterFrame(stream, data, badCodes, dataStart);
        } else if (byte == kTrailer) {
            break;
        } else {
            afterTerminator = byte == 0;
        }
    }
    stream->Seek(start, 0);
    return count;
}

const char* KvImageGIF::Reader::DecodeOneFrame(KvFile* stream, FrameLoop& loop, bool& more)
{
    more = true;
    uint8_t raw[9];
    if (!ReadExact(stream, raw, sizeof raw)) {
        more = false;
        return nullptr;
    }
    const ImageDescriptor frame = ParseImageDescriptor(raw);
    // Not decoded and not counted; its data is passed over by the block loop.
    if (!FitsScreen(frame, loop.screen)) return nullptr;

    if (loop.index == 0 && frame.width != loop.screen.width && frame.height != loop.screen.height) ++loop.votes;

    const bool hasLocal = (frame.packed & 0x80) != 0;
    ColorTable local;
    if (hasLocal && !ReadColorTable(stream, frame.packed, local)) {
        more = false;
        return nullptr;
    }
    const ColorTable& table = hasLocal ? local : loop.global;
    const bool hasTable = hasLocal || loop.hasGlobal;
    const uint32_t depth = DepthForEntries(table.count);

    // A first frame that covers the screen, shown on its own, would be painted over every
    // pixel of the background (its transparent pixels over a background of that same index):
    // the composed screen is the frame itself, so it is decoded in place.
    const bool wholeScreen = !loop.Tiled() && loop.index == 0 && image.info.frameIndex == 0 && frame.left == 0 &&
                             frame.top == 0 && frame.width == loop.screen.width &&
                             frame.height == loop.screen.height &&
                             (image.info.transparentIndex < 0 || image.info.transparentIndex == image.control.transparentIndex);

    // The tiled layout paints every tile onto its own canvas; the palette canvas is unused.
    KvImage canvas(FORMAT_GIF);
    if (wholeScreen) {
        loop.backgroundTransparent = image.info.transparentIndex;
    } else if (!loop.Tiled() && !BuildBackground(loop, canvas, depth)) {
        return "";
    }

    if (!image.Create(frame.width, frame.height, depth, FORMAT_GIF)) return "";
    // Rows a short frame never reaches are 0. Sequential rows are cleared after decoding, from
    // where the data stopped; interlaced ones could be missed anywhere.
    const bool interlaced = (frame.packed & 0x40) != 0;
    if (interlaced) image.Fill(0);

    if (hasTable) {
        uint8_t red[256], green[256], blue[256];
        for (uint32_t i = 0; i < table.count; ++i) {
            red[i] = table.rgb[3 * i];
            green[i] = table.rgb[3 * i + 1];
            blue[i] = table.rgb[3 * i + 2];
        }
        uint32_t entries = table.count;
        if (image.info.transparentIndex >= 0) {
            for (uint32_t i = table.count; i < 256; ++i) red[i] = green[i] = blue[i] = 255;
            entries = 256;
        }
        image.SetPaletteChannels(entries, red, green, blue);
    }

    StartFrameRows(frame);
    const int32_t dataStart = stream->Tell();
    StreamReader data(stream);
    int badCodes = 0;
    const int16_t status = DecodeFrameData(data, true, frame.width, badCodes);
    if (!interlaced) ClearRowsFrom(storeRow);
    if (image.Interrupt() != 0) return "Cancelled";
    // The picture is kept whatever happened to its data, but not as if it were whole. The
    // note waits for the end: composing moves a canvas, settings and all, into this image.
    if (!loop.damage) {
        if (badCodes > 0) loop.damage = "GIF image data holds invalid codes";
        else if (status == GifLzwDecoder::kBadCodeSize) loop.damage = "GIF image data has an invalid code size";
        else if (decoder->DataRanOut()) loop.damage = "GIF image data cut short";
        else if (pixelsStored < uint64_t{frame.width} * frame.height) loop.damage = "GIF image data ends before the last row";
    }

    if (wholeScreen) {
        image.SetTransparentIndex(loop.backgroundTransparent);
    } else if (!loop.Tiled()) {
        ComposeFrame(canvas, image, frame);
        canvas.SetTransparentIndex(loop.backgroundTransparent);
        canvas.SetPaletteEntries(image.Palette(), image.ColorCount());
        // The file's metadata, found by the extensions read so far, stays with the picture.
        const std::shared_ptr<const KvMetadata> metadata = image.MetadataRecord();
        image.TakeOver(canvas, false);
        image.ShareMetadata(metadata);
    } else if (!PaintTile(loop, frame)) {
        return "";
    }

    const int disposal = (image.control.flags >> 2) & 7;
    loop.previousDisposal = disposal;
    RepositionAfterFrame(stream, data, badCodes, dataStart);

    if (image.info.keepAllFrames && !loop.trueColor) KeepFrame(loop.index);

    const bool last = loop.index == image.info.frameIndex;
    // Only a later frame can restore this one.
    if (!loop.Tiled() && !last && (disposal == 0 || disposal == 1)) {
        loop.previous = std::make_unique<KvImage>(image);
        loop.previous->SetKeepAllFrames(false);
    }
    if (last) {
        more = false;
    } else {
        ++loop.index;
    }
    return nullptr;
}

// Prepares what the next frame is drawn on, according to the disposal method of the frame before.
// It reads the composed picture from the image, so it must run before the image is re-created for
// the new frame. On failure the reason is in the image's last error.
bool KvImageGIF::Reader::BuildBackground(FrameLoop& loop, KvImage& canvas, uint32_t depth)
{
    if (loop.index == 0) {
        canvas.CopySettings(image);
        if (!canvas.Create(loop.screen.width, loop.screen.height, depth, FORMAT_GIF)) {
            image.SetLastError(canvas.LastError());
            return false;
        }
        loop.backgroundTransparent = image.info.transparentIndex;
        canvas.Fill(image.control.transparentIndex);
        // A first frame with disposal 3 has to give way to the empty background, so that is saved
        // before anything is drawn. When only frame 0 is wanted there is no later frame to need
        // it.
        if (image.info.frameIndex > 0) {
            loop.previous = std::make_unique<KvImage>(canvas);
            loop.previous->SetKeepAllFrames(false);
        }
        return true;
    }

    if (loop.previousDisposal == 2) {
        canvas.CopyFrom(image, false);
        canvas.Fill(static_cast<uint8_t>(loop.backgroundTransparent));
    } else if (loop.previousDisposal == 3 && loop.previous && loop.previous->HasPixels()) {
        const KvImage& previous = *loop.previous;
        canvas.CopyFrom(image, false);
        // Creating the canvas with the saved picture's size and depth gives both the same block
        // layout, which is what allows the copy of the whole block below.
        if (canvas.Create(previous.Width(), previous.Height(), previous.BitDepth(), FORMAT_GIF)) {
            std::memcpy(canvas.DibBlock(), previous.DibBlock(), static_cast<size_t>(previous.DibSize()));
            canvas.CopyAlphaFrom(previous);
        }
    } else {
        // Disposal 0 and 1 end up here, as do methods above 3 and a method 3 with nothing saved.
        // In each case the next frame goes on top of the picture as it stands.
        canvas.CopyFrom(image, true, true);
    }
    // One check for all three ways of filling the canvas, since none of the copies above is tested
    // on its own.
    if (!canvas.HasPixels()) {
        image.SetLastError(canvas.LastError());
        return false;
    }
    return true;
}

// Takes the tile just decoded into the image and copies its colours to its place on a 24-bit
// canvas the size of the screen. Going through the palette here is what lets tiles with different
// local tables share one picture.
bool KvImageGIF::Reader::PaintTile(FrameLoop& loop, const ImageDescriptor& frame)
{
    // Every tile is decoded, whatever frame was asked for.
    image.info.frameIndex = image.info.frameCount - 1;
    // The canvas is made with the first tile and kept in the loop state for the others. It starts
    // as zeros, so areas that no tile covers are black.
    if (!loop.trueColor) {
        auto canvas = std::make_unique<KvImage>(FORMAT_GIF);
        if (!canvas->Create(loop.screen.width, loop.screen.height, 24, FORMAT_GIF)) {
            image.SetLastError(canvas->LastError());
            return false;
        }
        canvas->Fill(0);
        loop.trueColor = std::move(canvas);
    }
    KvImage& canvas = *loop.trueColor;
    const RGBQUAD* palette = image.Palette();
    const uint32_t entries = image.ColorCount();
    const uint32_t depth = image.BitDepth();
    for (uint32_t y = 0; y < frame.height; ++y) {
        // Rows are stored bottom up, so display row y is at height - 1 - y. The tile and the
        // canvas are each turned round with their own height.
        const uint8_t* source = image.RowPointer(frame.height - 1 - y);
        uint8_t* target = canvas.RowPointer(canvas.Height() - 1 - (frame.top + y));
        if (!source || !target) continue;
        target += 3 * static_cast<size_t>(frame.left);
        for (uint32_t x = 0; x < frame.width; ++x) {
            uint32_t index;
            if (depth == 8) {
                index = source[x];
            } else if (depth == 4) {
                // The left pixel of a pair is in the high half of the byte: x = 5 reads the low
                // half of byte 2. For 1 bit the leftmost pixel is the top bit, so x = 10 reads
                // byte 1 shifted right by 5.
                index = (source[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
            } else {
                index = (source[x >> 3] >> (7 - (x & 7))) & 1;
            }
            // An index beyond the palette is painted black instead of reading past its end.
            const RGBQUAD color = index < entries ? palette[index] : RGBQUAD{};
            *target++ = color.rgbBlue;
            *target++ = color.rgbGreen;
            *target++ = color.rgbRed;
        }
    }
    return true;
}

// Stores a copy of the composed picture under its index. Frame 0 sets up the list, so it has to
// come first; without a list later calls do nothing.
void KvImageGIF::Reader::KeepFrame(int32_t index)
{
    if (index == 0) {
        const int32_t count = image.info.frameCount;
        image.ReleaseFrames();
        // One slot for each counted frame, all null from calloc. The delete below therefore does
        // nothing on a slot that has not been filled.
        auto** list = static_cast<KvImage**>(std::calloc(static_cast<size_t>(count), sizeof(KvImage*)));
        if (!list) throw std::bad_alloc();
        image.AdoptFrames(list, count);
    }
    if (!image.frames || index < 0 || index >= image.info.frameCount) return;
    delete image.frames[index];
    image.frames[index] = new KvImage(image);
    image.frames[index]->SetKeepAllFrames(false);
}

// Has to run before each decode, because StoreLine carries its position from one line to the next
// in these fields. The first interlace pass starts at row 0 with a step of 8.
void KvImageGIF::Reader::StartFrameRows(const ImageDescriptor& frame)
{
    interlace = InterlaceState{(frame.packed & 0x40) != 0, 0, 8, frame.height, 0};
    storeRow = 0;
    pixelsStored = 0;
}

int16_t KvImageGIF::Reader::DecodeFrameData(StreamReader& data, bool toRows, uint32_t lineWidth, int& badCodes)
{
    int status;
    if (toRows) {
        // The decoder hands over one line at a time, one byte per pixel, and StoreLine packs it to
        // the image's depth. The Scan branch goes through the same data without producing rows.
        status = decoder->Decode(
            data, lineWidth, [this](uint8_t* pixels, int32_t length) { return StoreLine(pixels, length); },
            badCodes);
    } else {
        status = decoder->Scan(data, badCodes);
    }
    return static_cast<int16_t>(status);
}

// Writes one decoded line into the image, overwriting the decoder's line buffer as it packs.
// Returns 0 when the line was taken and -1 when there is no image or no row left for it. A
// negative length stands for a full line, and a length above the width is cut to it.
int KvImageGIF::Reader::StoreLine(uint8_t* pixels, int32_t length)
{
    if (!pixels || !image.HasPixels()) return -1;
    const uint32_t width = image.Width();
    const uint32_t depth = image.BitDepth();
    const uint32_t count = length < 0 ? width : std::min(static_cast<uint32_t>(length), width);

    // Pack in place: the packed form never overtakes the pixels still to be read.
    if (depth == 4) {
        for (uint32_t x = 0; x < count; x += 2) {
            const uint8_t high = static_cast<uint8_t>((pixels[x] & 15) << 4);
            // Pixels 3 and 10 become the byte 0x3A. With an odd count the last byte has no
            // right-hand pixel, and its low half is 0.
            const uint8_t low = x + 1 < count ? (pixels[x + 1] & 15) : 0;
            pixels[x >> 1] = high | low;
        }
    } else if (depth == 1) {
        for (uint32_t x = 0; x < count; x += 8) {
            uint8_t byte = 0;
            // The first pixel goes to the top bit, so 1, 0, 1 packs to 0xA0.
            for (uint32_t bit = 0; bit < 8 && x + bit < count; ++bit) byte |= (pixels[x + bit] & 1) << (7 - bit);
            pixels[x >> 3] = byte;
        }
    }
    // Rounded up to whole bytes: 3 pixels of 4 bits are 12 bits and take 2 bytes.
    const size_t bytes = (static_cast<size_t>(count) * depth + 7) / 8;
    const int32_t height = static_cast<int32_t>(image.Height());

    if (interlace.interlaced) {
        const int32_t stored = interlace.height - interlace.row - 1;
        if (stored >= 0 && stored < height) {
            std::memcpy(image.RowPointer(static_cast<uint32_t>(stored)), pixels, bytes);
            pixelsStored += count;
        }
        // For a height of 10 the lines go to rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9. The
        // step stays 8 for the second pass and is halved from the third on. It has to be a loop,
        // because a low frame can lack whole passes: with a height of 3 there is no row 4, and the
        // walk goes on to row 2 at once.
        interlace.row += interlace.step;
        // Passes start at rows 0, 4, 2, 1 with steps 8, 8, 4, 2; surplus lines go to row 0.
        while (interlace.row >= interlace.height) {
            ++interlace.pass;
            if (interlace.pass > 1) interlace.step /= 2;
            interlace.row = interlace.step / 2;
        }
        return 0;
    }

    // Sequential data may hold more lines than the frame has rows. The surplus is refused here,
    // before it could be written outside the image.
    if (storeRow < 0 || storeRow >= height) return -1;
    uint8_t* row = image.RowPointer(static_cast<uint32_t>(height - 1 - storeRow));
    std::memcpy(row, pixels, bytes);
    pixelsStored += count;
    // The rest of a short last line reads as 0, like the rows never reached.
    if (count < width) std::memset(row + bytes, 0, image.RowStride() - bytes);
    ++storeRow;
    return 0;
}

void KvImageGIF::Reader::ClearRowsFrom(int32_t displayRow)
{
    const int32_t height = static_cast<int32_t>(image.Height());
    for (int32_t y = std::max(displayRow, 0); y < height; ++y) {
        std::memset(image.RowPointer(static_cast<uint32_t>(height - 1 - y)), 0, image.RowStride());
    }
}

// Draws the frame onto the canvas at its offset and leaves the canvas untouched where the frame is
// transparent. Both pictures are stored bottom up, so each display row is converted separately for
// the two.
void KvImageGIF::Reader::ComposeFrame(KvImage& canvas, const KvImage& frame, const ImageDescriptor& descriptor)
{
    const int32_t transparent = frame.TransparentIndex();
    // Clips the frame to the canvas, so the row copies below stay inside it. The rows are limited
    // the same way by the break in the loop.
    const uint32_t right = std::min<uint32_t>(uint32_t{descriptor.left} + descriptor.width, canvas.Width());
    if (descriptor.left >= right) return;
    const uint32_t columns = right - descriptor.left;
    // When both sides use a byte per pixel, whole rows can be handled through pointers. Other
    // depths go through the index accessors further down.
    const bool bytes = canvas.BitDepth() == 8 && frame.BitDepth() == 8;

    for (uint32_t y = 0; y < descriptor.height; ++y) {
        const uint32_t canvasDisplayRow = uint32_t{descriptor.top} + y;
        if (canvasDisplayRow >= canvas.Height() || y >= frame.Height()) break;
        const int32_t canvasRow = static_cast<int32_t>(canvas.Height() - 1 - canvasDisplayRow);
        const int32_t frameRow = static_cast<int32_t>(frame.Height() - 1 - y);
        if (bytes) {
            const uint8_t* source = frame.RowPointer(static_cast<uint32_t>(frameRow));
            uint8_t* target = canvas.RowPointer(static_cast<uint32_t>(canvasRow)) + descriptor.left;
            if (transparent < 0) {
                std::memcpy(target, source, columns);
            } else {
                for (uint32_t x = 0; x < columns; ++x) {
                    if (source[x] != transparent) target[x] = source[x];
                }
            }
            continue;
        }
        for (uint32_t x = 0; x < columns && x < frame.Width(); ++x) {
            // The unchecked accessors rely on the bounds already applied to x and to both rows.
            // Without transparency the value is -1, which no index equals, so each pixel is
            // copied.
            const uint8_t index = frame.IndexAtUnchecked(static_cast<int32_t>(x), frameRow);
            if (index != transparent) {
                canvas.PutIndexUnchecked(static_cast<int32_t>(descriptor.left + x), canvasRow, index);
            }
        }
    }
}

// Recovers after bad codes by searching for an image introducer that directly follows a zero byte,
// as it would after a block terminator. It then steps back one byte so that the block loop reads
// the introducer itself. If none is found the result is -1 and the stream is at its end, which
// ends the block loop as well.
int32_t KvImageGIF::Reader::SkipToNextImage(KvFile* stream, int32_t position)
{
    if (!stream->Seek(position, 0)) return -1;
    // A value no byte can have, so an introducer at the very start of the search is not accepted
    // without a zero before it.
    int previous = -1;
    for (;;) {
        const int byte = stream->GetC();
        if (byte < 0) return -1;
        if (byte == kImageIntroducer && previous == 0) {
            stream->Seek(-1, 1);
            return stream->Tell();
        }
        previous = byte;
    }
}

void KvImageGIF::Reader::RepositionAfterFrame(KvFile* stream, const StreamReader& data, int badCodes, int32_t dataStart)
{
    if (badCodes == 0) {
        // One byte past the first byte fetched but not consumed: for a well-formed frame
        // that steps over its terminating count byte.
        stream->Seek(1 - static_cast<int32_t>(data.Buffered()), 1);
    } else {
        SkipToNextImage(stream, dataStart);
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

bool KvImageGIF::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream)) return false;
    // Depth is tested before the frame list, so an image of more than 8 bits is written as tiles
    // even when it has frames. EncodeTrueColor checks the size limit itself.
    if (BitDepth() > 8) return RunCodecStep(*this, kNoMemory, [&] { return Writer{*this}.EncodeTrueColor(stream); });
    // The frames then share the global table from the first one and take their disposal from this
    // image, not from their own settings.
    if (info.frameCount > 1 && frames) return Encode(stream, frames, info.frameCount, false, false);
    if (Width() > kMaxSide || Height() > kMaxSide) {
        SetLastError("GIF images are at most 65535 pixels wide and high");
        return false;
    }
    return RunCodecStep(*this, kNoMemory, [&] { return Writer{*this}.EncodeStill(stream); });
}

// The order is fixed by the format: the header with the global table comes first, the control
// block ahead of the image it applies to, and the trailer last.
bool KvImageGIF::Writer::EncodeStill(KvFile* stream)
{
    writeFailed = false;
    WriteScreenHeader(stream, image);
    WriteControlBlock(stream, image, image.info.frameDisposal);
    WriteCommentBlock(stream);
    if (!WriteImageBlock(stream, image, false)) return false;
    PutByte(stream, kTrailer);
    return FinishWriting(stream);
}

bool KvImageGIF::Encode(KvFile* stream, KvImage** images, int32_t count, bool localColorTables, bool localDisposal)
{
    if (!stream) {
        SetLastError("invalid file pointer");
        return false;
    }
    if (!images || count <= 0 || !images[0]) {
        SetLastError("multipage GIF, no images!");
        return false;
    }
    // All frames are checked before the first byte is written, so an unsuitable one does not leave
    // half a file in the stream.
    for (int32_t i = 0; i < count; ++i) {
        if (!images[i]) {
            SetLastError("Bad image pointer");
            return false;
        }
        if (!images[i]->HasPixels()) {
            SetLastError("Empty image");
            return false;
        }
        if (!images[i]->HasPalette()) {
            SetLastError(
                "KvImageGIF::Encode cannot create animated GIFs with a true color frame. Use DecreaseBpp before");
            return false;
        }
        if (images[i]->Width() > kMaxSide || images[i]->Height() > kMaxSide) {
            SetLastError("GIF images are at most 65535 pixels wide and high");
            return false;
        }
    }
    return RunCodecStep(*this, kNoMemory, [&] {
        return Writer{*this}.EncodeAnimation(stream, images, count, localColorTables, localDisposal);
    });
}

bool KvImageGIF::Writer::EncodeAnimation(KvFile* stream, KvImage** images, int32_t count, bool localColorTables,
                                         bool localDisposal)
{
    writeFailed = false;
    // The first frame supplies the screen size and, through its palette, the global table.
    WriteScreenHeader(stream, *images[0]);
    // The block stores repeats after the first showing. A loopCount of 1 needs no block, 5 writes
    // 4, and 0 is held at 0, which players take as endless.
    if (image.loopCount != 1) WriteLoopBlock(stream, std::max(image.loopCount - 1, 0));
    for (int32_t i = 0; i < count; ++i) {
        KvImage& frame = *images[i];
        WriteControlBlock(stream, frame, localDisposal ? frame.FrameDisposal() : image.info.frameDisposal);
        if (i == 0) WriteCommentBlock(stream);
        // Frame 0 does not get a local table, because the global one was written from its own
        // palette.
        if (!WriteImageBlock(stream, frame, i > 0 && localColorTables)) return false;
    }
    PutByte(stream, kTrailer);
    return FinishWriting(stream);
}

// Cuts the image into tiles small enough that each pixel can have a palette entry of its own, and
// writes each tile as a frame with a local table. The tiles go out in rows from the top left,
// placed by their frame offset.
bool KvImageGIF::Writer::EncodeTrueColor(KvFile* stream)
{
    const uint32_t width = image.Width();
    const uint32_t height = image.Height();
    if (width > kMaxSide || height > kMaxSide) {
        image.SetLastError("GIF images are at most 65535 pixels wide and high");
        return false;
    }
    writeFailed = false;
    // Without a palette the header announces no global table, and the decoder relies on that to
    // recognise the layout.
    WriteScreenHeader(stream, image);
    WriteCommentBlock(stream);

    KvImage tile(FORMAT_GIF);
    uint32_t tileWidth = 0;
    uint32_t tileHeight = 0;
    const bool transparent = image.HasTransparentIndex();
    const RGBQUAD transparentColor = image.TransparentColor();
    for (uint32_t band = 0; band < height; band += kTileHeight) {
        for (uint32_t column = 0; column < width; column += kTileWidth) {
            const uint32_t w = std::min(kTileWidth, width - column);
            const uint32_t h = std::min(kTileHeight, height - band);
            // The tile is re-created only when its size changes, at the right and bottom edges. An
            // image of 35 x 20 gives widths of 17, 17 and 1 and heights of 15 and 5.
            if (w != tileWidth || h != tileHeight) {
                if (!tile.Create(w, h, 8, FORMAT_GIF)) {
                    image.SetLastError(tile.LastError());
                    return false;
                }
                tileWidth = w;
                tileHeight = h;
            }
            if (transparent) {
                // Entry 0 is kept for the transparent colour. A pixel of that colour finds entry 0
                // first and so comes out transparent.
                tile.SetTransparentIndex(0);
                tile.SetPaletteEntry(0, transparentColor);
            }
            // Entry 1 + k + 17 j holds the colour of tile pixel (k, j), j counted from the
            // bottom stored row; a colour met before reuses the lower entry.
            for (uint32_t j = 0; j < h; ++j) {
                // Bands count from the top but rows from the bottom. With a height of 20, the band
                // at 0 covers stored rows 5 to 19 and the band at 15 covers rows 0 to 4.
                const int32_t imageRow = static_cast<int32_t>(height - band - h + j);
                uint8_t* target = tile.RowPointer(j);
                for (uint32_t k = 0; k < w; ++k) {
                    const RGBQUAD color = image.ColorAt(static_cast<int32_t>(column + k), imageRow, true);
                    // The entry is set before the search, so an exact match exists at or below
                    // this number. Entries above it may still hold colours of the previous tile.
                    // The last pixel of a full tile uses 1 + 16 + 17 * 14 = 255.
                    tile.SetPaletteEntry(1 + k + kTileWidth * j, color);
                    target[k] = tile.NearestPaletteIndex(color);
                }
            }
            tile.SetFrameOffset(static_cast<int32_t>(column), static_cast<int32_t>(band));
            WriteControlBlock(stream, tile, tile.FrameDisposal());
            if (!WriteImageBlock(stream, tile, true)) return false;
        }
    }
    PutByte(stream, kTrailer);
    return FinishWriting(stream);
}

// Flushing first lets errors on buffered data show up in Error(). Together with writeFailed this
// covers the writes whose results were not looked at when they were made.
bool KvImageGIF::Writer::FinishWriting(KvFile* stream)
{
    stream->Flush();
    if (writeFailed || stream->Error() != 0) {
        image.SetLastError(kWriteError);
        return false;
    }
    return true;
}

void KvImageGIF::Writer::WriteScreenHeader(KvFile* stream, const KvImage& source)
{
    Put(stream, "GIF89a", 6);
    PutWord(stream, static_cast<uint16_t>(source.Width()));
    PutWord(stream, static_cast<uint16_t>(source.Height()));
    const uint32_t depth = source.BitDepth();
    if (source.HasPalette()) {
        // Bit 7 announces the global table, and depth - 1 goes into both the colour resolution and
        // the table size field: 8 bits give 0xF7, 4 bits 0xB3, 1 bit 0x80.
        PutByte(stream, static_cast<uint8_t>(0x80 + ((depth - 1) << 4) + (depth - 1)));
    } else {
        PutByte(stream, 0x11);
    }
    PutByte(stream, 0);
    PutByte(stream, 0);
    // The decoder expects the table directly after the 13 header bytes, so nothing may be written
    // in between.
    if (source.HasPalette()) WriteColorTable(stream, source);
}

// Shared by the global and the local table. The file wants red, green, blue, while the palette
// entries are addressed by name, so their order in memory does not matter. The count is held to
// 256, the size of the buffer.
void KvImageGIF::Writer::WriteColorTable(KvFile* stream, const KvImage& source)
{
    const RGBQUAD* palette = source.Palette();
    const uint32_t entries = source.ColorCount();
    uint8_t rgb[256 * 3];
    for (uint32_t i = 0; i < entries && i < 256; ++i) {
        rgb[3 * i] = palette[i].rgbRed;
        rgb[3 * i + 1] = palette[i].rgbGreen;
        rgb[3 * i + 2] = palette[i].rgbBlue;
    }
    Put(stream, rgb, 3 * static_cast<size_t>(std::min(entries, 256u)));
}

void KvImageGIF::Writer::WriteControlBlock(KvFile* stream, const KvImage& source, uint8_t disposal)
{
    // Only a non-negative index means transparency; other negative values are "none" too.
    const bool transparent = source.HasTransparentIndex();
    // The control fields of the image being encoded serve as working storage, even when source is
    // a tile or another frame. Disposal 2 with transparency gives 0x09, the layout ReadExtension
    // takes apart.
    image.control.flags = static_cast<uint8_t>((transparent ? 1 : 0) | ((disposal & 7) << 2));
    image.control.delay = static_cast<uint16_t>(source.Info().frameDelay & 0xFFFF);
    image.control.transparentIndex = transparent ? static_cast<uint8_t>(source.TransparentIndex()) : 255;
    const uint8_t bytes[8] = {kExtensionIntroducer,
                              kLabelGraphicControl,
                              4,
                              image.control.flags,
                              static_cast<uint8_t>(image.control.delay & 0xFF),
                              static_cast<uint8_t>(image.control.delay >> 8),
                              image.control.transparentIndex,
                              0};
    Put(stream, bytes, sizeof bytes);
}

void KvImageGIF::Writer::WriteLoopBlock(KvFile* stream, int32_t count)
{
    const uint8_t head[3] = {kExtensionIntroducer, kLabelApplication, 11};
    Put(stream, head, sizeof head);
    Put(stream, "NETSCAPE2.0", 11);
    // A sub-block of 3 bytes: the id 1, then the count with its low byte first, followed by the
    // terminator. ReadExtension takes the count from the same two places.
    const uint8_t data[5] = {3, 1, static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>((count >> 8) & 0xFF), 0};
    Put(stream, data, sizeof data);
}

void KvImageGIF::Writer::WriteCommentBlock(KvFile* stream)
{
    // 255 is the most a single sub-block can hold, so a longer comment is cut there. An empty
    // comment writes no block at all.
    const size_t length = strnlen(image.comment, 255);
    if (length == 0) return;
    const uint8_t head[3] = {kExtensionIntroducer, kLabelComment, static_cast<uint8_t>(length)};
    Put(stream, head, sizeof head);
    Put(stream, image.comment, length);
    PutByte(stream, 0);
}

// Writes one frame: descriptor, optional local table, code size, compressed data and terminator.
// The placement comes from the source's frame offset, which EncodeTrueColor sets for each tile. A
// failed compression returns false at once, while short writes elsewhere are left to
// FinishWriting.
bool KvImageGIF::Writer::WriteImageBlock(KvFile* stream, const KvImage& source, bool localTable)
{
    const uint32_t depth = source.BitDepth();
    uint8_t descriptor[10] = {kImageIntroducer};
    const int32_t left = source.Info().offsetX;
    const int32_t top = source.Info().offsetY;
    descriptor[1] = static_cast<uint8_t>(left & 0xFF);
    descriptor[2] = static_cast<uint8_t>((left >> 8) & 0xFF);
    descriptor[3] = static_cast<uint8_t>(top & 0xFF);
    descriptor[4] = static_cast<uint8_t>((top >> 8) & 0xFF);
    descriptor[5] = static_cast<uint8_t>(source.Width() & 0xFF);
    descriptor[6] = static_cast<uint8_t>((source.Width() >> 8) & 0xFF);
    descriptor[7] = static_cast<uint8_t>(source.Height() & 0xFF);
    descriptor[8] = static_cast<uint8_t>((source.Height() >> 8) & 0xFF);
    // An 8-bit source with a local table gives 0x87. Zero means the global table applies; the
    // interlace bit is clear in both cases.
    descriptor[9] = localTable ? static_cast<uint8_t>(0x80 + (depth - 1)) : 0;
    Put(stream, descriptor, sizeof descriptor);
    if (localTable) WriteColorTable(stream, source);

    // GIF does not allow a minimum code size of 1, so 1-bit images use 2. The compressors get one
    // bit more, because the clear and end codes lie just above the pixel values: 8-bit data starts
    // with 9-bit codes.
    const int minimumCodeSize = depth == 1 ? 2 : static_cast<int>(depth);
    PutByte(stream, static_cast<uint8_t>(minimumCodeSize));

    GifPixelWalk pixels;
    pixels.Start(source);
    bool written;
    switch (source.OptionFor(FORMAT_GIF)) {
    case 1:
        written = writer->CompressPlain(minimumCodeSize + 1, pixels, stream);
        break;
    case 2:
        written = writer->CompressRunLength(minimumCodeSize + 1, pixels, stream);
        break;
    default:
        written = writer->CompressLzw(minimumCodeSize + 1, pixels, stream);
        break;
    }
    if (!written) {
        image.SetLastError(kWriteError);
        return false;
    }
    // A zero count byte closes the chain of data sub-blocks. The decoder's repositioning steps
    // over exactly this byte.
    PutByte(stream, 0);
    return true;
}

void KvImageGIF::Writer::Put(KvFile* stream, const void* bytes, size_t count)
{
    if (stream->Write(bytes, 1, count) != count) writeFailed = true;
}

void KvImageGIF::Writer::PutWord(KvFile* stream, uint16_t value)
{
    // Split by hand so that the low byte comes first on any machine: 300 is written as 2C 01.
    const uint8_t bytes[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
    Put(stream, bytes, sizeof bytes);
}
