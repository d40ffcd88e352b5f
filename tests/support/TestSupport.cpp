/*
 * Gives tests a common ground for comparing pictures: KvImage objects, PNG files and the output of
 * outside tools are all brought to top-down 8-bit RGBA, which Compare then judges pixel by pixel.
 * Outside tools are reached through Run, with paths passed through Quote, and their raw output
 * goes through ParseSizedRgba. In-memory encode and decode helpers feed the stricter
 * PictureDifference, which compares the stored image state instead of the visible colours. Helpers
 * mostly report failure through their return value; the peer and deep-view checks record
 * GoogleTest failures themselves.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "image/KvFile.h"

namespace kvtest {

namespace fs = std::filesystem;

std::string CorpusDir()
{
    std::string dir;
    // An empty variable counts as unset. A configured folder that does not exist gives an empty
    // result below, not the default folder.
    if (const char* configured = std::getenv("KOLVEX_CORPUS"); configured && *configured) dir = configured;
    else dir = KOLVEX_CORPUS_DEFAULT;
    std::error_code error;
    return fs::is_directory(dir, error) ? dir : std::string();
}

std::vector<std::string> CorpusFiles(const std::string& folder)
{
    std::vector<std::string> names;
    const std::string root = CorpusDir();
    if (root.empty()) return names;
    std::error_code error;
    // With the error_code overload a folder that cannot be opened gives an end iterator, so the
    // list is just empty.
    for (const auto& entry : fs::directory_iterator(root + "/" + folder, error)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        if (name.find(".ref.png") != std::string::npos || name.find(".alt-") != std::string::npos) continue;
        names.push_back(name);
    }
    // Directory order is unspecified; sorting keeps test order the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

bool ReadPngRgba(const std::string& path, Rgba& out)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    // PNG_IMAGE_SIZE depends on the format, so the format has to be set before this. If the read
    // below fails, out already has its new size and may hold partial pixels, so callers must check
    // the result.
    out.pixels.assign(PNG_IMAGE_SIZE(image), 0);
    const bool ok = png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

// The pixel buffer must hold width * height * 4 bytes: libpng goes by the declared size and a row
// stride of 0, meaning tightly packed rows.
bool WritePngRgba(const std::string& path, const Rgba& picture)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width;
    image.height = picture.height;
    image.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&image, path.c_str(), 0, picture.pixels.data(), 0, nullptr) != 0;
}

std::vector<std::vector<uint8_t>> TopDownIndices(const KvImage& image)
{
    std::vector<std::vector<uint8_t>> rows;
    // The counter is signed so that the loop can end at -1; an unsigned one would wrap round. A
    // height of 0 starts at -1 and gives no rows.
    for (int32_t y = static_cast<int32_t>(image.Height()) - 1; y >= 0; --y) {
        std::vector<uint8_t> row;
        for (int32_t x = 0; x < static_cast<int32_t>(image.Width()); ++x) row.push_back(image.IndexAt(x, y));
        rows.push_back(row);
    }
    return rows;
}

Rgba ToRgba(const KvImage& image)
{
    Rgba out;
    if (!image.HasPixels()) return out;
    out.width = image.Width();
    out.height = image.Height();
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
    const bool palette = image.HasPalette();
    for (uint32_t y = 0; y < out.height; ++y) {
        // Rows are stored bottom-up, so with a height of 600 output row 0 reads stored row 599.
        const int32_t row = static_cast<int32_t>(out.height - 1 - y);
        for (uint32_t x = 0; x < out.width; ++x) {
            const RGBQUAD c = image.ColorAtUnchecked(static_cast<int32_t>(x), row, false);
            uint8_t a = 255;
            // An alpha plane takes precedence: when there is one, the transparent index is not
            // looked at.
            if (image.HasAlpha()) a = image.AlphaAtUnchecked(static_cast<int32_t>(x), row);
            else if (palette && image.HasTransparentIndex() &&
                     image.IndexAtUnchecked(static_cast<int32_t>(x), row) == image.TransparentIndex())
                a = 0;
            uint8_t* p = &out.pixels[(static_cast<size_t>(y) * out.width + x) * 4];
            p[0] = c.rgbRed;
            p[1] = c.rgbGreen;
            p[2] = c.rgbBlue;
            p[3] = a;
        }
    }
    return out;
}

Difference Compare(const Rgba& actual, const Rgba& expected, int tolerance)
{
    Difference result;
    if (actual.width != expected.width || actual.height != expected.height) {
        result.sizeMismatch = true;
        return result;
    }
    // Only the dimensions were checked, so both buffers are taken to hold width * height * 4
    // bytes; expected is indexed by the size of actual.
    for (size_t i = 0; i + 3 < actual.pixels.size(); i += 4) {
        const uint8_t* a = &actual.pixels[i];
        const uint8_t* e = &expected.pixels[i];
        int worst = 0;
        // Visible against invisible counts as the full 255, whatever the colours. When both are
        // invisible, worst stays 0.
        if ((a[3] == 0) != (e[3] == 0)) {
            worst = 255;
        } else if (e[3] != 0) {
            // Alpha is compared by value here too. For (10, 20, 30, 255) against (12, 20, 30, 250)
            // worst is 5, which counts at tolerance 4 but not at 5.
            for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(int(a[c]) - int(e[c])));
        }
        // Recorded even when within the tolerance, so largest can be above 0 while pixels is 0.
        result.largest = std::max(result.largest, worst);
        if (worst > tolerance) ++result.pixels;
    }
    return result;
}

std::string Describe(const Difference& difference)
{
    if (difference.sizeMismatch) return "size differs";
    std::ostringstream text;
    text << difference.pixels << " pixels differ, largest difference " << difference.largest;
    return text.str();
}

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "kolvex-test-XXXXXX").string();
    // mkdtemp replaces the X's in place. On failure path stays empty, which tells the destructor
    // that there is nothing to remove.
    if (mkdtemp(pattern.data())) path = pattern;
}

TempDir::~TempDir()
{
    std::error_code error;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    if (!path.empty()) fs::remove_all(path, error);
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    // An empty vector may have no data pointer, which fwrite must not be given.
    return file && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size());
}

// A file that cannot be opened and an empty file both give an empty vector.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return bytes;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    return bytes;
}

// Gives -1 when the pipe cannot be opened or the command did not exit normally, for example when a
// signal ended it. Output is appended, so text already in the string stays.
int Run(const std::string& command, std::string* output)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char chunk[65536];
    size_t got;
    // The pipe is drained even when no output is wanted; otherwise a command that writes a lot
    // could block or be killed by the closed pipe.
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        if (output) output->append(chunk, got);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTool(const std::string& name)
{
    return Run("command -v " + Quote(name) + " >/dev/null 2>&1") == 0;
}

std::string PythonWithPillow()
{
    // Being static, the probe starts Python once per process and later calls reuse the answer.
    static const std::string python =
        Run("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0 ? "/usr/bin/python3" : "";
    return python;
}

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

KvImage BlockPortrait()
{
    KvImage upright(400, 600, 24, FORMAT_JPG);
    for (uint32_t row = 0; row < 600; ++row) {
        uint8_t* pixel = upright.RowPointer(row);
        // Turns the stored bottom-up row into a row counted from the top.
        const uint32_t y = 599 - row;
        for (uint32_t x = 0; x < 400; ++x, pixel += 3) {
            // Numbers the 4 x 4 blocks of 100 x 150 pixels from 0 to 15. At row 0, x = 250, y is
            // 599 and block is 2 + 4 * 3 = 14, giving the bytes 224, 87 and 240. Block 15 gives
            // 240 and 75 in the first two, so no byte wraps.
            const uint32_t block = (x / 100) + 4 * (y / 150);
            pixel[0] = static_cast<uint8_t>(block * 16);
            pixel[1] = static_cast<uint8_t>(255 - block * 12);
            pixel[2] = static_cast<uint8_t>((block % 3) * 120);
        }
    }
    return upright;
}

std::map<std::string, std::string> ExiftoolTags(const std::string& path, bool grouped)
{
    std::string out;
    // The exit status is ignored: without output no line is parsed and the map stays empty.
    Run(std::string("exiftool -q -q -s -n -a ") + (grouped ? "-G1 " : "") + Quote(path) + " 2>/dev/null", &out);
    std::map<std::string, std::string> tags;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // "Make                            : Cameracorp", or with -G1 "[IFD0]          Make   : Cameracorp"
        std::string group;
        size_t start = 0;
        if (grouped) {
            const size_t close = line.find(']');
            if (line.empty() || line[0] != '[' || close == std::string::npos) continue;
            group = line.substr(1, close - 1) + ":";
            start = close + 1;
        }
        // The first colon after the group ends the name, so colons within a value, as in times,
        // stay in the value.
        const size_t colon = line.find(':', start);
        if (colon == std::string::npos) continue;
        std::string name = line.substr(start, colon - start);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        // Skips the colon and the space after it; the size check keeps substr from throwing on a
        // line that ends at the colon. With -a a tag can appear more than once, and emplace keeps
        // the first.
        tags.emplace(group + name, colon + 2 <= line.size() ? line.substr(colon + 2) : std::string());
    }
    return tags;
}

namespace {

// Parses "width height\n" followed by width*height*4 bytes.
bool ParseSizedRgba(const std::string& data, Rgba& out)
{
    const size_t newline = data.find('\n');
    if (newline == std::string::npos) return false;
    std::istringstream header(data.substr(0, newline));
    uint32_t width = 0, height = 0;
    if (!(header >> width >> height) || width == 0 || height == 0) return false;
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    // The byte count must match exactly, so cut-off output or stray extra bytes are refused; 2 x 1
    // needs 8 bytes. out is untouched on failure.
    if (data.size() - newline - 1 != bytes) return false;
    out.width = width;
    out.height = height;
    out.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(newline + 1), data.end());
    return true;
}

}  // namespace

bool ReadWithImageMagick(const std::string& path, Rgba& out)
{
    if (!HaveTool("convert")) return false;
    std::string size, pixels;
    // The [0] selects the first frame and is quoted with the path, so the shell does not take it
    // for a pattern.
    if (Run("identify -format '%w %h' " + Quote(path + "[0]") + " 2>/dev/null", &size) != 0) return false;
    if (Run("convert " + Quote(path + "[0]") + " -depth 8 rgba:- 2>/dev/null", &pixels) != 0) return false;
    // Joins the results of the two commands into the layout the parser expects; the space identify
    // leaves after the height does no harm.
    return ParseSizedRgba(size + "\n" + pixels, out);
}

bool ReadWithPillow(const std::string& path, Rgba& out)
{
    const std::string python = PythonWithPillow();
    if (python.empty()) return false;
    // The size goes through the text layer and the pixels through the byte buffer below it.
    // Without the flush between them, the pixels could come out ahead of the header.
    const std::string script =
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]); im.seek(0)\n"
        "im = im.convert('RGBA')\nsys.stdout.write('%d %d\\n' % im.size); sys.stdout.flush()\n"
        "sys.stdout.buffer.write(im.tobytes())\n";
    std::string data;
    if (Run(python + " -c " + Quote(script) + " " + Quote(path) + " 2>/dev/null", &data) != 0) return false;
    return ParseSizedRgba(data, out);
}

std::vector<PeerPicture> ReadWithPeers(const std::string& path)
{
    struct Peer {
        const char* name;
        bool installed;
        bool (*read)(const std::string&, Rgba&);
    };
    const Peer peers[] = {
        {"ImageMagick", HaveTool("convert"), ReadWithImageMagick},
        {"Pillow", !PythonWithPillow().empty(), ReadWithPillow},
    };
    std::vector<PeerPicture> pictures;
    for (const Peer& peer : peers) {
        if (!peer.installed) continue;
        PeerPicture read{peer.name, {}};
        // ADD_FAILURE does not end the test, so one peer's failure still lets the next one read.
        if (peer.read(path, read.picture)) pictures.push_back(std::move(read));
        else ADD_FAILURE() << peer.name << " cannot read " << path;
    }
    return pictures;
}

size_t ExpectPeersShow(const std::string& path, const Rgba& expected, int tolerance)
{
    const std::vector<PeerPicture> pictures = ReadWithPeers(path);
    for (const PeerPicture& read : pictures) {
        const Difference difference = Compare(read.picture, expected, tolerance);
        // EXPECT lets the loop go on, so each peer's mismatch is reported. Peers that disagree
        // still count in the returned number.
        EXPECT_TRUE(difference.pixels == 0 && !difference.sizeMismatch) << read.peer << ": " << Describe(difference);
    }
    return pictures.size();
}

bool EncodeToMemory(KvImage& image, uint32_t format, std::vector<uint8_t>& bytes)
{
    KvMemFile stream;
    if (!stream.OpenGrowable()) return false;
    const bool ok = image.Encode(&stream, format);
    const uint8_t* data = stream.Buffer();
    // Filled whatever Encode returned, so the bytes mean something only when the result is true.
    bytes.assign(data, data + stream.Size());
    return ok;
}

bool DecodeFromMemory(const std::vector<uint8_t>& bytes, uint32_t format, KvImage& image)
{
    // The size is narrowed to int32_t, so the input must stay below 2 GiB.
    KvMemFile stream(const_cast<uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
    return image.Decode(&stream, format);
}

// Names the first difference found. The order matters: size, depth and colour count are settled
// before the memcmp calls, which take their lengths from actual alone. A deep picture on either
// side gives a non-empty answer, so it never passes as equal.
std::string PictureDifference(const KvImage& actual, const KvImage& expected)
{
    if (actual.IsDeep() || expected.IsDeep()) return "a deep picture";
    if (actual.HasPixels() != expected.HasPixels()) return "pixels on one side only";
    if (actual.Width() != expected.Width() || actual.Height() != expected.Height()) return "size";
    if (actual.BitDepth() != expected.BitDepth()) return "depth";
    if (actual.ColorCount() != expected.ColorCount()) return "colour count";
    if (actual.ImportantColors() != expected.ImportantColors()) return "important colours";
    if (actual.PaletteBytes() != 0 && std::memcmp(actual.Palette(), expected.Palette(), actual.PaletteBytes()) != 0)
        return "palette";
    // Row bytes rounded up, without the padding. Five pixels of 4 bits are 20 bits, so 3 bytes are
    // compared, including the 4 unused bits of the last one.
    const size_t used = (static_cast<size_t>(actual.Width()) * actual.BitDepth() + 7) / 8;
    for (uint32_t y = 0; y < actual.Height(); ++y)
        if (std::memcmp(actual.RowPointer(y), expected.RowPointer(y), used) != 0) return "pixel row " + std::to_string(y);
    if (actual.HasAlpha() != expected.HasAlpha()) return "alpha plane on one side only";
    if (actual.HasAlpha() &&
        std::memcmp(actual.AlphaPlane(), expected.AlphaPlane(), static_cast<size_t>(actual.Width()) * actual.Height()) != 0)
        return "alpha plane";
    const ImageInfo& a = actual.Info();
    const ImageInfo& e = expected.Info();
    if (a.transparentIndex != e.transparentIndex || !(a.transparentColor == e.transparentColor)) return "transparency";
    if (a.paletteAlpha != e.paletteAlpha) return "palette alpha";
    if (a.dpiX != e.dpiX || a.dpiY != e.dpiY) return "resolution";
    if (actual.Header().biXPelsPerMeter != expected.Header().biXPelsPerMeter ||
        actual.Header().biYPelsPerMeter != expected.Header().biYPelsPerMeter)
        return "header resolution";
    if (std::memcmp(a.codecOptions, e.codecOptions, sizeof a.codecOptions) != 0) return "option words";
    if (a.format != e.format) return "format";
    return "";
}

// Returns void because the ASSERT macros need it. A failed one leaves only this function, so the
// caller runs on and deepOut may be unfilled.
void ExpectDeepViewMatches(const std::vector<uint8_t>& bytes, uint32_t format, bool wantDeep, KvImage* deepOut)
{
    KvImage eight;
    ASSERT_TRUE(DecodeFromMemory(bytes, format, eight)) << eight.LastError();
    ASSERT_FALSE(eight.IsDeep());
    KvImage deepLocal;
    KvImage& deep = deepOut ? *deepOut : deepLocal;
    // Set before decoding, since it asks the decoder to keep the deep samples. It stays set on the
    // caller's image when deepOut is given.
    deep.Info().keepDeepSamples = true;
    ASSERT_TRUE(DecodeFromMemory(bytes, format, deep)) << deep.LastError();
    ASSERT_EQ(deep.IsDeep(), wantDeep);
    KvImage view;
    // Runs for wantDeep false as well, so the view must also work on a picture that is already
    // 8-bit.
    ASSERT_TRUE(deep.EightBitView(view)) << view.LastError();
    EXPECT_EQ(PictureDifference(view, eight), "");
    // Written out, the view and the 8-bit decode give the same bytes.
    std::vector<uint8_t> fromView;
    std::vector<uint8_t> fromEight;
    ASSERT_TRUE(EncodeToMemory(view, FORMAT_PNG, fromView));
    ASSERT_TRUE(EncodeToMemory(eight, FORMAT_PNG, fromEight));
    EXPECT_TRUE(fromView == fromEight);
}

}  // namespace kvtest
