// The image object: a packed device-independent bitmap (header copy, palette, bottom-up rows
// padded to 4 bytes) in one heap block, an optional alpha plane, optional frames and the
// settings record that codecs read and write.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "image/ImageFormat.h"
#include "image/Limits.h"

class KvFile;
struct CodecHeader;

#pragma pack(push, 1)
struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};

struct RGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
};
#pragma pack(pop)

static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(sizeof(RGBQUAD) == 4);

inline bool operator==(const RGBQUAD& a, const RGBQUAD& b)
{
    return a.rgbBlue == b.rgbBlue && a.rgbGreen == b.rgbGreen && a.rgbRed == b.rgbRed &&
           a.rgbReserved == b.rgbReserved;
}

// KvImage::Create refuses pixel bits above limits::ImageBytes(), with "KVIMAGE_MAX_MEMORY
// exceeded".

class KvImage;

struct ImageInfo {
    uint32_t rowStride;
    uint8_t* pixels;
    KvImage* borrowedFrom;
    uint32_t format;
    char lastError[256];
    int32_t interrupt;
    int32_t transparentIndex;
    RGBQUAD transparentColor;
    float quality;
    uint8_t jpegScale;
    int32_t frameIndex;
    int32_t frameCount;
    uint32_t frameDelay;
    int32_t dpiX;
    int32_t dpiY;
    uint8_t alphaMax;
    bool paletteAlpha;
    int32_t offsetX;
    int32_t offsetY;
    uint32_t codecOptions[kFormatSlots];
    RGBQUAD nearestCacheColor;
    uint8_t nearestCacheIndex;
    bool nearestCacheValid;
    uint8_t frameDisposal;
    bool keepAllFrames;
    bool littleEndianHost;
    // Set by a decoder that recovered from damage (premature end, corrupt data): the picture
    // is usable but not whole. Empty when the file decoded cleanly.
    char damage[256];
    // Set by a caller that may stop a decode from another thread (a batch's Cancel): a
    // non-zero value there counts as a non-zero interrupt, read while the decode runs.
    const std::atomic<int32_t>* interruptSignal;
    // Set by a caller that wants samples wider than 8 bits kept (see KvImage::IsDeep); the
    // decoders that meet such samples then store them instead of an 8-bit picture.
    bool keepDeepSamples;
};

// What a file says about its picture besides the pixels, kept as the file stored it so that a
// writer can carry it on: the EXIF block in TIFF structure (byte-order mark first, as a JPEG
// APP1 segment holds it after "Exif\0\0"), the XMP packet, the IPTC-IIM records (without
// the Photoshop resource wrapping) and the ICC profile. The record is never changed once an
// image holds it; images and frames of one file share it.
struct KvMetadata {
    // kXmpExtension: the extended part of a JPEG file's XMP (a serialized XMP of its own), read
    // beside the main packet that names it by its MD5 (xmpNote:HasExtendedXMP).
    enum Kind { kExif, kXmp, kIptc, kIcc, kXmpExtension, kKinds };
    std::vector<uint8_t> blobs[kKinds];
    // EXIF orientation 1 to 8 as the file states it (0: none stated), and whether the decoder
    // has already turned the pixels upright by it.
    uint16_t orientation = 0;
    bool orientationApplied = false;
    // Whether the decoder has already converted the pixels from the ICC profile to sRGB; the
    // profile is still the file's, but no longer the pixels'.
    bool iccApplied = false;

    const std::vector<uint8_t>& Exif() const { return blobs[kExif]; }
    const std::vector<uint8_t>& Xmp() const { return blobs[kXmp]; }
    const std::vector<uint8_t>& Iptc() const { return blobs[kIptc]; }
    const std::vector<uint8_t>& Icc() const { return blobs[kIcc]; }
    const std::vector<uint8_t>& XmpExtension() const { return blobs[kXmpExtension]; }
    bool Empty() const;
};

// How the 8-bit view of a deep picture reduces each sample: the rule of the 8-bit decode of
// the same file, so that the view is that decode's picture bit for bit.
enum class DeepReduction : uint8_t {
    kHighByte,   // value >> 8
    kShift,      // value >> parameter (a precision above 8 bits brought down to 8)
    kRound257,   // (value + 128) / 257: nearest 8-bit level
    kMaxval,     // (value x 255 + parameter / 2) / parameter: a maximum other than 65535
};

class KvImage {
public:
    // --- construction and lifetime ---
    explicit KvImage(uint32_t format = 0);
    KvImage(uint32_t width, uint32_t height, uint32_t bitsPerPixel, uint32_t format);
    KvImage(const KvImage& source, bool withPixels = true, bool withAlpha = true);
    KvImage& operator=(const KvImage&) = delete;
    virtual ~KvImage();

    void InitDefaults(uint32_t format);
    uint8_t* Create(uint32_t width, uint32_t height, uint32_t bitsPerPixel, uint32_t format);
    bool Release();
    bool ReleaseFrames();
    // Metadata travels with the picture: CopyFrom and BorrowFrom share the source's record,
    // TakeOver moves it, CopySettings leaves it (settings are the caller's, metadata the
    // file's), and the frames of a multi-frame decoder share their file's.
    void CopyFrom(const KvImage& source, bool withPixels = true, bool withAlpha = true);
    void CopySettings(const KvImage& source);
    bool TakeOver(KvImage& source, bool takeFrames);
    void BorrowFrom(KvImage* source);
    void Fill(uint8_t value);

    // --- metadata (shared with the frames of the same file; never null) ---
    const KvMetadata& Metadata() const;
    std::shared_ptr<const KvMetadata> MetadataRecord() const { return metadata; }
    void ShareMetadata(std::shared_ptr<const KvMetadata> record);
    // Stores a blob; false (nothing stored) when it exceeds its limit or memory runs out.
    bool SetMetadataBlob(KvMetadata::Kind kind, const uint8_t* data, size_t size);
    void SetOrientation(uint16_t orientation, bool applied);
    void ClearMetadata() { metadata.reset(); }

    // --- deep pictures: samples of 16 bits ---
    // A deep picture has no DIB: its pixels are one buffer of 16-bit samples, rows top-down
    // (the first row is the top of the picture, unlike the DIB), width x channels samples a row
    // without padding, channels interleaved: 1 grey, 2 grey + alpha, 3 red, green, blue,
    // 4 red, green, blue, alpha. Width, height, resolution and settings read as for any image;
    // header.biBitCount is the depth of the 8-bit view. Encoders that take 8 bits work on
    // EightBitView.
    bool IsDeep() const { return deep != nullptr; }
    uint16_t* DeepSamples() const { return deep; }
    uint32_t DeepChannels() const { return deepChannels; }
    uint16_t* DeepRow(uint32_t topRow) const;
    // Replaces the picture by a deep one (its DIB and alpha plane are released); null with the
    // texts of Create when the image cannot hold it.
    uint16_t* CreateDeep(uint32_t width, uint32_t height, uint32_t channels, uint32_t format);
    // maximum: the largest value a sample can hold (a PNM maxval, 2^precision - 1); samples
    // are kept as the file gives them, not stretched to 65535.
    void SetDeepReduction(DeepReduction rule, uint32_t parameter = 0, uint32_t maximum = 65535);
    uint32_t DeepMaximum() const { return deepMaximum; }
    // The 8-bit picture of a deep one, as the file's 8-bit decode gives it, into a fresh owning
    // image with this image's settings and metadata; an 8-bit image gives a copy of itself.
    bool EightBitView(KvImage& view) const;
    // Says, in lastError, that an operation needs 8-bit samples; true when it does (deep).
    bool RefuseDeep(const char* operation);

    // --- geometry and header ---
    uint32_t Width() const { return static_cast<uint32_t>(header.biWidth); }
    uint32_t Height() const { return static_cast<uint32_t>(header.biHeight); }
    uint32_t BitDepth() const { return header.biBitCount; }
    uint32_t RowStride() const { return info.rowStride; }
    uint32_t ColorCount() const { return header.biClrUsed; }
    uint32_t ImportantColors() const { return header.biClrImportant; }
    uint32_t Format() const { return info.format; }
    uint8_t* DibBlock() const { return dib; }
    bool HasPixels() const { return dib != nullptr; }
    bool HasPalette() const { return header.biClrUsed != 0; }
    uint32_t PaletteBytes() const { return header.biClrUsed * 4; }
    uint64_t DibSize() const { return 40ull + PaletteBytes() + header.biSizeImage; }
    uint32_t ImageSize() const { return header.biSizeImage; }
    bool Contains(int32_t x, int32_t y) const
    {
        return x >= 0 && y >= 0 && static_cast<uint32_t>(x) < Width() && static_cast<uint32_t>(y) < Height();
    }
    const char* LastError() const { return info.lastError; }
    void SetLastError(const char* text);   // cut to 255 characters; empty text leaves it as it was
    // A decoder that filled in for missing or corrupt data says why; the first reason stays.
    void NoteDamage(const char* text);
    bool IsPartial() const { return info.damage[0] != 0; }
    const char* Damage() const { return info.damage; }
    uint8_t* RowPointer(uint32_t row) const;
    void SetImportantColors(uint32_t count);
    bool SetFormat(uint32_t format);
    const BITMAPINFOHEADER& Header() const { return header; }
    ImageInfo& Info() { return info; }
    const ImageInfo& Info() const { return info; }
    bool IsBorrowed() const { return info.borrowedFrom != nullptr; }
    KvImage** Frames() const { return frames; }

    // --- settings ---
    int32_t TransparentIndex() const { return info.transparentIndex; }
    bool HasTransparentIndex() const { return info.transparentIndex >= 0; }
    void SetTransparentIndex(int32_t index);
    void SetTransparentColor(RGBQUAD color);
    RGBQUAD TransparentColor() const;
    int32_t ResolutionX() const { return info.dpiX; }
    int32_t ResolutionY() const { return info.dpiY; }
    void SetResolutionX(int32_t dpi);
    void SetResolutionY(int32_t dpi);
    uint32_t OptionFor(uint32_t format) const;
    bool SetOptionFor(uint32_t value, uint32_t format);
    int32_t QualityPercent() const { return static_cast<int32_t>(info.quality + 0.5f); }
    void SetQuality(float quality) { info.quality = quality; }
    uint8_t JpegScale() const { return info.jpegScale; }
    void SetJpegScale(uint8_t scale) { info.jpegScale = scale; }
    void SetInterrupt(int32_t value) { info.interrupt = value; }
    // The interrupt setting, or when that is 0 the value of the signal another thread raises.
    int32_t Interrupt() const
    {
        if (info.interrupt != 0 || !info.interruptSignal) return info.interrupt;
        return info.interruptSignal->load(std::memory_order_relaxed);
    }
    void SetInterruptSignal(const std::atomic<int32_t>* signal) { info.interruptSignal = signal; }
    void SetFrameIndex(int32_t index) { info.frameIndex = index; }
    int32_t FrameIndex() const { return info.frameIndex; }
    int32_t FrameCount() const { return info.frameCount; }
    void SetFrameOffset(int32_t x, int32_t y) { info.offsetX = x; info.offsetY = y; }
    void SetFrameDisposal(uint8_t method) { info.frameDisposal = method; }
    uint8_t FrameDisposal() const { return info.frameDisposal; }
    void SetKeepAllFrames(bool keep) { info.keepAllFrames = keep; }
    // takesDeep: the encoder writes deep pictures itself, so one without a DIB is no refusal.
    bool EncodeBlocked(KvFile* stream, bool takesDeep = false);

    // --- palette ---
    RGBQUAD* Palette() const;
    RGBQUAD PaletteEntry(uint32_t index) const;
    bool PaletteEntryRgb(uint32_t index, uint8_t* red, uint8_t* green, uint8_t* blue) const;
    void SetPaletteEntry(uint32_t index, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha = 0);
    void SetPaletteEntry(uint32_t index, RGBQUAD color);
    void SetPaletteChannels(uint32_t count, const uint8_t* red, const uint8_t* green = nullptr,
                            const uint8_t* blue = nullptr);
    void SetPaletteRgb(const uint8_t* triples, uint32_t count);
    void SetPaletteEntries(const RGBQUAD* entries, uint32_t count);

    // --- pixels: checked forms fall back quietly, unchecked forms assume valid input ---
    uint8_t IndexAt(int32_t x, int32_t y) const;
    uint8_t IndexAtUnchecked(int32_t x, int32_t y) const;
    RGBQUAD ColorAt(int32_t x, int32_t y, bool withAlpha = true) const;
    RGBQUAD ColorAtUnchecked(int32_t x, int32_t y, bool withAlpha = true) const;
    void PutIndex(int32_t x, int32_t y, uint8_t index);
    void PutIndexUnchecked(int32_t x, int32_t y, uint8_t index);
    void PutColor(int32_t x, int32_t y, RGBQUAD color, bool withAlpha = false);
    void PutColorUnchecked(int32_t x, int32_t y, RGBQUAD color, bool withAlpha = false);
    void PutColorRef(int32_t x, int32_t y, uint32_t colorRef);
    uint8_t* PixelPointer24(int32_t x, int32_t y) const;

    // --- alpha plane (width x height bytes, bottom-up, 255 opaque) ---
    bool HasAlpha() const { return alpha != nullptr; }
    uint8_t* AlphaPlane() const { return alpha; }
    bool CreateAlpha();
    void DropAlpha();
    void PutAlpha(int32_t x, int32_t y, uint8_t value);
    uint8_t AlphaAt(int32_t x, int32_t y) const;
    uint8_t* AlphaPointer(int32_t x, int32_t y) const;
    uint8_t AlphaAtUnchecked(int32_t x, int32_t y) const
    {
        return alpha[static_cast<size_t>(y) * Width() + static_cast<uint32_t>(x)];
    }

    // --- pixel-format conversions (KvImagePixels.cpp) ---
    uint8_t NearestPaletteIndex(RGBQUAD color);
    void MakeGreyRamp();
    bool IsGreyRamp() const;
    void ExchangeIndices(uint8_t a, uint8_t b);
    bool PaletteHasAlpha() const;
    static int CompareLuminance(const RGBQUAD* a, const RGBQUAD* b);
    void SwapRedBlue(uint8_t* buffer, uint32_t length);
    void SwapRedBlueAll();
    static RGBQUAD ColorRefToEntry(uint32_t colorRef);
    void InvertAlpha();
    bool CopyAlphaFrom(const KvImage& source);
    bool AlphaFromGrey(const KvImage& source);
    bool FlipAlphaRows();
    bool MirrorAlphaRows();
    bool FlipVertical();
    bool MirrorHorizontal();
    bool RotateCounterClockwise(KvImage* target = nullptr);
    bool RotateClockwise(KvImage* target = nullptr);
    bool InvertColors();
    bool ExpandBpp(uint32_t bits);

    // --- entry points (Dispatch.cpp) ---
    bool Load(const char* path, uint32_t format);
    bool Save(const char* path, uint32_t format);
    bool Decode(FILE* stream, uint32_t format);
    bool Encode(FILE* stream, uint32_t format);
    bool Decode(KvFile* stream, uint32_t format);
    bool Encode(KvFile* stream, uint32_t format);
    // The decoder format names, then every decoder by content from where the stream stood (the
    // first attempt's text stays when neither reads it): Load's road on an open stream.
    bool DecodeAsClaimed(KvFile* stream, uint32_t format);
    // The header step of the decoder DecodeAsClaimed would use, without decoding or allocating
    // the picture: the claimed format's, else the first by content that reads the header. The
    // stream is put back where it was.
    static bool ReadHeaderAsClaimed(KvFile* stream, uint32_t format, CodecHeader& found);
    // A probe's answer from a codec's header step: size and format, no pixels.
    void AnswerProbe(const CodecHeader& found);

protected:
    // Frame list management for multi-frame decoders: takes ownership of the array and images.
    void AdoptFrames(KvImage** list, int32_t count)
    {
        frames = list;
        info.frameCount = count;
        ShareMetadata(metadata);
    }

    uint8_t* dib;
    BITMAPINFOHEADER header;
    ImageInfo info;
    uint8_t* alpha;
    KvImage** frames;
    std::shared_ptr<const KvMetadata> metadata;
    uint16_t* deep = nullptr;
    uint32_t deepChannels = 0;
    DeepReduction deepRule = DeepReduction::kHighByte;
    uint32_t deepParameter = 0;
    uint32_t deepMaximum = 65535;
};
