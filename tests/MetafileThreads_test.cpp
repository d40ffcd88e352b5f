// Metafiles with text rendered on several threads at once, as the batch converts them: every
// render must equal the one made alone. The fixture asks for more typefaces than the font
// engine keeps open at a time, so faces are opened and closed while other renders use theirs.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "image/KvImage.h"
#include "MetafileFixtures.h"
#include "support/TestSupport.h"

namespace {

using kvtest::Bytes;
using kvtest::EmfFile;
using kvtest::EmfRecord;

enum : uint32_t { kEmfSelectObject = 37, kEmfDeleteObject = 40, kEmfSetBkMode = 18, kEmfExtCreateFont = 82, kEmfExtTextOutW = 84 };

Bytes Utf16(const std::u16string& text)
{
    Bytes out;
    for (char16_t c : text) kvtest::Put16(out, c);
    if (out.size() % 4) kvtest::Put16(out, 0);
    return out;
}

Bytes CreateFont(uint32_t slot, int32_t height, uint32_t weight, bool italic, const std::u16string& face)
{
    Bytes font;
    kvtest::Put32(font, kEmfExtCreateFont);
    kvtest::Put32(font, 12 + 92);
    kvtest::Put32(font, slot);
    kvtest::Put32(font, static_cast<uint32_t>(height));
    for (int i = 0; i < 3; ++i) kvtest::Put32(font, 0);  // width, escapement, orientation
    kvtest::Put32(font, weight);
    kvtest::Put32(font, italic ? 1 : 0);  // italic, underline, strike-out, character set
    kvtest::Put32(font, 0);
    const Bytes name = Utf16(face);
    font.insert(font.end(), name.begin(), name.end());
    font.resize(12 + 92, 0);
    return font;
}

Bytes TextOut(int32_t x, int32_t y, const std::u16string& line)
{
    const Bytes text = Utf16(line);
    Bytes record;
    kvtest::Put32(record, kEmfExtTextOutW);
    kvtest::Put32(record, static_cast<uint32_t>(76 + text.size()));
    for (int i = 0; i < 4; ++i) kvtest::Put32(record, 0);  // bounds
    kvtest::Put32(record, 1);                               // graphics mode
    kvtest::Put32(record, 0);
    kvtest::Put32(record, 0);
    kvtest::Put32(record, static_cast<uint32_t>(x));
    kvtest::Put32(record, static_cast<uint32_t>(y));
    kvtest::Put32(record, static_cast<uint32_t>(line.size()));
    kvtest::Put32(record, 76);  // string offset
    kvtest::Put32(record, 0);   // options
    for (int i = 0; i < 4; ++i) kvtest::Put32(record, 0);  // rectangle
    kvtest::Put32(record, 0);  // no advances: the font's own
    record.insert(record.end(), text.begin(), text.end());
    return record;
}

// One line in each of many typefaces, regular, bold and italic, at sizes of its own and with
// characters of its own, so each render loads glyphs afresh; `variant` also rotates the list
// so that renders open and drop the faces in different orders.
Bytes ManyFaces(size_t variant)
{
    static const char16_t* const kFaces[] = {
        u"Arial", u"Times New Roman", u"Courier New", u"DejaVu Sans", u"DejaVu Serif", u"DejaVu Sans Mono",
        u"Nimbus Sans", u"Nimbus Roman", u"Nimbus Mono PS", u"C059", u"P052", u"URW Bookman", u"URW Gothic",
        u"Liberation Sans Narrow", u"Noto Sans CJK SC",
    };
    constexpr size_t kCount = std::size(kFaces);
    std::vector<Bytes> records{EmfRecord(kEmfSetBkMode, {1})};
    int32_t y = 2;
    for (size_t i = 0; i < kCount; ++i) {
        const char16_t* face = kFaces[(variant + i) % kCount];
        for (int style = 0; style < 3; ++style) {
            // Characters the face lacks would send the whole line to a fallback face; only the
            // CJK face gets CJK text.
            std::u16string line = face[0] == u'N' && face[1] == u'o' ? u"\u6F22\u5B57 " : u"Kolvex ";
            for (int k = 0; k < 12; ++k) line += static_cast<char16_t>(0x21 + (variant * 37 + i * 12 + k) % 0x5E);
            for (int k = 0; k < 4; ++k) line += static_cast<char16_t>(0xC0 + (variant * 7 + i * 4 + k) % 0x40);
            records.push_back(CreateFont(1, -10 - static_cast<int32_t>((variant + i + style) % 7), style == 1 ? 700 : 400,
                                         style == 2, face));
            records.push_back(EmfRecord(kEmfSelectObject, {1}));
            records.push_back(TextOut(2 + 200 * style, y, line));
            records.push_back(EmfRecord(kEmfDeleteObject, {1}));
        }
        y += 16;
    }
    return EmfFile({0, 0, 600, y + 2}, {0, 0, 15875, (y + 2) * 2646 / 100}, records);
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Render(const Bytes& file)
{
    KvImage image;
    if (!kvtest::DecodeFromMemory(file, FORMAT_WMF, image)) return std::string("failed: ") + image.LastError();
    const kvtest::Rgba rgba = kvtest::ToRgba(image);
    return std::to_string(rgba.width) + "x" + std::to_string(rgba.height) + ":" +
           std::string(rgba.pixels.begin(), rgba.pixels.end());
}

// Each file rendered alone first, then by eight threads at once, each pass over the files in its
// own order; a render that differs is counted by file.
void ExpectSameOnEveryThread(const std::vector<Bytes>& files, const std::vector<std::string>& names, int passes)
{
    std::vector<std::string> alone;
    for (const Bytes& file : files) alone.push_back(Render(file));
    for (size_t i = 0; i < files.size(); ++i) ASSERT_NE(alone[i].rfind("failed", 0), 0u) << names[i] << ": " << alone[i];

    constexpr int kThreads = 8;
    std::vector<std::atomic<int>> wrong(files.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int pass = 0; pass < passes; ++pass)
                for (size_t k = 0; k < files.size(); ++k) {
                    const size_t i = (k * (2 * t + 1) + static_cast<size_t>(pass + t)) % files.size();
                    if (Render(files[i]) != alone[i]) ++wrong[i];
                }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(wrong[i].load(), 0) << names[i] << " differed on " << wrong[i].load() << " of " << kThreads * passes
                                      << " threaded renders";
}

TEST(MetafileThreads, TextInManyFacesRendersAsAloneOnEightThreads)
{
    std::vector<Bytes> files;
    std::vector<std::string> names;
    for (size_t variant = 0; variant < 24; ++variant) {
        files.push_back(ManyFaces(variant));
        names.push_back("faces, variant " + std::to_string(variant));
    }
    ExpectSameOnEveryThread(files, names, 4);
}

TEST(MetafileThreads, CorpusMetafilesRenderAsAloneOnEightThreads)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "corpus absent";
    std::vector<Bytes> files;
    std::vector<std::string> names;
    for (const std::string folder : {"wmf", "wmf-real", "emf", "emf-real"}) {
        for (const std::string& name : kvtest::CorpusFiles(folder)) {
            const std::string kind = name.size() > 4 ? name.substr(name.size() - 4) : "";
            if (kind != ".wmf" && kind != ".emf" && kind != ".WMF" && kind != ".EMF") continue;
            Bytes bytes = ReadFile(corpus + "/" + folder + "/" + name);
            if (bytes.empty() || bytes.size() > (2u << 20)) continue;
            files.push_back(std::move(bytes));
            names.push_back(folder + "/" + name);
        }
    }
    if (files.empty()) GTEST_SKIP() << "no metafiles in the corpus";
    ExpectSameOnEveryThread(files, names, 2);
}

}  // namespace
