// Helpers shared by the tests: corpus access, RGBA views of images, temp dirs, peer tools.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "image/KvImage.h"

namespace kvtest {

// The shared corpus folder (env KOLVEX_CORPUS, else ../shared/corpus beside the repo), or
// empty when it is absent; tests that need it GTEST_SKIP then.
std::string CorpusDir();

// Files of CorpusDir()/folder (names only, sorted), without the reference renders.
std::vector<std::string> CorpusFiles(const std::string& folder);

struct Rgba {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // top row first, 4 bytes a pixel: red, green, blue, alpha

    const uint8_t* At(uint32_t x, uint32_t y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
};

// Palette indices, top row first (the image object stores rows bottom-up).
std::vector<std::vector<uint8_t>> TopDownIndices(const KvImage& image);

// Reads any PNG (reference renders) as 8-bit RGBA; false when it cannot.
bool ReadPngRgba(const std::string& path, Rgba& out);
bool WritePngRgba(const std::string& path, const Rgba& image);

// The picture as a viewer shows it: top row first; alpha from the alpha plane, else 0 for the
// transparent index of a palette image, else 255.
Rgba ToRgba(const KvImage& image);

struct Difference {
    size_t pixels = 0;   // pixels differing by more than the tolerance
    int largest = 0;     // largest channel difference seen
    bool sizeMismatch = false;
};

// Compares RGB where both alphas are above 0 (the colour of transparent pixels is not
// significant), and alpha zero-ness everywhere.
Difference Compare(const Rgba& actual, const Rgba& expected, int tolerance = 0);
std::string Describe(const Difference& difference);

// A fresh directory under the system temp dir, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path; }
    std::string File(const std::string& name) const { return path + "/" + name; }

private:
    std::string path;
};

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::string& path);

// Runs a shell command; gives its exit status and (optionally) its standard output.
int Run(const std::string& command, std::string* output = nullptr);
bool HaveTool(const std::string& name);
// "/usr/bin/python3" when it can import PIL, else empty.
std::string PythonWithPillow();
// Quotes a path for the shell.
std::string Quote(const std::string& text);
// A 400 x 600 upright portrait of large flat blocks: lossy coders keep them, and no turn or
// mirror maps the picture onto itself, so a wrong orientation shows.
KvImage BlockPortrait();
// The tags exiftool reads from a file (-n: values as numbers), by name, or by "GROUP:name"
// with grouped (exiftool's -G1 family: IFD0, ExifIFD, GPS, XMP-dc, ...); empty when exiftool
// is missing.
std::map<std::string, std::string> ExiftoolTags(const std::string& path, bool grouped = false);

// Decodes a file with ImageMagick / Pillow into RGBA (first frame); false when the tool
// is missing or fails.
bool ReadWithImageMagick(const std::string& path, Rgba& out);
bool ReadWithPillow(const std::string& path, Rgba& out);

// A file we wrote, as a peer reader shows it.
struct PeerPicture {
    const char* peer;  // "ImageMagick" or "Pillow"
    Rgba picture;
};

// Has every installed peer reader (ImageMagick, Pillow) read the file at path. A peer that is
// installed but cannot read the file fails the test; a missing one is left out.
std::vector<PeerPicture> ReadWithPeers(const std::string& path);

// Expects every installed peer to show the file as expected (Compare within tolerance); gives
// how many peers read it, 0 when none is installed.
size_t ExpectPeersShow(const std::string& path, const Rgba& expected, int tolerance = 0);

// Encodes an image into memory with the given format id through the dispatch.
bool EncodeToMemory(KvImage& image, uint32_t format, std::vector<uint8_t>& bytes);
bool DecodeFromMemory(const std::vector<uint8_t>& bytes, uint32_t format, KvImage& image);

// Where two 8-bit pictures differ (header, palette, pixel rows without padding, alpha plane,
// transparency, resolution, option words), or empty when they are the same picture.
std::string PictureDifference(const KvImage& actual, const KvImage& expected);

// Decodes bytes twice, as 8 bits and with deep samples kept; expects the deep decode to be
// deep (when wantDeep) and its EightBitView to be the 8-bit decode's picture. The deep image
// is left in deepOut when given.
void ExpectDeepViewMatches(const std::vector<uint8_t>& bytes, uint32_t format, bool wantDeep,
                           KvImage* deepOut = nullptr);

}  // namespace kvtest
