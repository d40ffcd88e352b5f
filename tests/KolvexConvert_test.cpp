/*
 * Runs the converter as a separate process through a shell command line and judges it by its exit
 * status, its printed lines, its JSON records and the files it leaves. A test builds its pictures
 * in its own temporary folder, runs the program and then reads the outputs back with the project's
 * decoder or, where they are installed, with other tools. Convert merges both output streams;
 * tests that need the JSON records apart from the messages build their own command and redirect
 * standard error. The statuses expected are 0 for full success, 1 when some source or target
 * failed, 2 for a usage error, and 128 plus the signal number after a stop signal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using kvtest::Quote;
using kvtest::TempDir;

// The arguments are pasted into a shell command, so callers must quote paths themselves and may
// add redirections such as "< /dev/null". Standard error is folded into standard output, which
// lets one string catch the report lines and the usage errors alike.
int Convert(const std::string& arguments, std::string* messages = nullptr)
{
    return kvtest::Run(std::string(KOLVEX_CONVERT_PATH) + " " + arguments + " 2>&1", messages);
}

// Writes a 3 x 2 picture of 24 bits filled with one value, enough where only names, statuses and
// messages matter. The name may hold a subfolder, which must exist already. A failed save is
// recorded as a test failure, but the path is returned all the same.
std::string WriteBmp(const TempDir& dir, const std::string& name)
{
    KvImage image(3, 2, 24, 0);
    image.Fill(0x40);
    const std::string path = dir.File(name);
    EXPECT_TRUE(image.Save(path.c_str(), FORMAT_BMP));
    return path;
}

TEST(KolvexConvert, UsageErrorsExitWithTwo)
{
    std::string messages;
    EXPECT_EQ(Convert("", &messages), 2);
    EXPECT_EQ(Convert("-t XYZ a.bmp", &messages), 2);
    EXPECT_NE(messages.find("XYZ"), std::string::npos);
    EXPECT_EQ(Convert("-t png"), 2);
    // Covers an empty item in the middle, at the end and at the start, an unknown format beside a
    // known one, and the same format twice in different case. One bad item refuses the whole list.
    for (const char* targets : {"PNG,,TIF", "PNG,", ",PNG", "PNG,XYZ", "PNG,png"}) {
        messages.clear();
        EXPECT_EQ(Convert(std::string("-t ") + targets + " a.bmp", &messages), 2) << targets;
        EXPECT_NE(messages.find("(see --help)"), std::string::npos) << targets;
    }
    EXPECT_EQ(Convert("--help"), 0);
    std::string version;
    EXPECT_EQ(Convert("--version", &version), 0);
    // Compares the entire text, so with both streams merged a stray line on either of them fails
    // here.
    EXPECT_EQ(version, "kolvex-convert " KOLVEX_VERSION "\n");
}

// -t may be repeated, and a list may have blanks around its commas, as people type it.
TEST(KolvexConvert, TargetsRepeatedOrListedWithBlanks)
{
    TempDir dir;
    const std::string good = WriteBmp(dir, "good.bmp");
    std::string messages;
    // The inner quotes are for the shell: they keep the blanks inside one argument, so that the
    // converter has to trim them. Lower-case names still give upper-case suffixes.
    EXPECT_EQ(Convert("-t PNG -t 'bmp, TIF' --target ' gif ' " + Quote(good), &messages), 0) << messages;
    for (const char* suffix : {"_Kolvex.PNG", "_Kolvex.BMP", "_Kolvex.TIF", "_Kolvex.GIF"})
        EXPECT_TRUE(std::filesystem::exists(good + suffix)) << suffix;
    // A FILE after -t is a file, not a second format.
    messages.clear();
    EXPECT_EQ(Convert("-t JPG " + Quote(good) + " -t PCX", &messages), 0) << messages;
    EXPECT_TRUE(std::filesystem::exists(good + "_Kolvex.JPG"));
    EXPECT_TRUE(std::filesystem::exists(good + "_Kolvex.PCX"));
    // In turn: a duplicate spread over two options, an empty value, a blank item inside a list,
    // and a bare -t. The last one takes the file name that follows as its format, so it fails as
    // well.
    for (const char* targets : {"-t PNG -t png", "-t PNG -t ''", "-t 'PNG, ,TIF'", "-t"}) {
        messages.clear();
        EXPECT_EQ(Convert(std::string(targets) + " " + Quote(good), &messages), 2) << targets << ": " << messages;
    }
}

TEST(KolvexConvert, ConvertsReportsAndSetsTheExitStatus)
{
    TempDir dir;
    // The blank, the parentheses and the non-ASCII character show that a name passes through the
    // shell and the converter unchanged.
    const std::string good = WriteBmp(dir, "good (1) 猫.bmp");
    std::string messages;
    EXPECT_EQ(Convert("-t bmp " + Quote(good), &messages), 0) << messages;
    KvImage back;
    EXPECT_TRUE(back.Load((good + "_Kolvex.BMP").c_str(), FORMAT_BMP));
    EXPECT_NE(messages.find("1 converted"), std::string::npos) << messages;

    messages.clear();
    const std::string missing = dir.File("missing.bmp");
    // One missing source is enough for status 1, even though the other source on the line can be
    // converted.
    EXPECT_EQ(Convert("-t BMP " + Quote(good) + " " + Quote(missing), &messages), 1);
    EXPECT_NE(messages.find("missing.bmp: skipped"), std::string::npos) << messages;

    messages.clear();
    // Without reduction a 24-bit picture has no way into JBIG, so the target is refused with its
    // reason instead of being dithered.
    EXPECT_EQ(Convert("-t jbg --no-reduce " + Quote(good), &messages), 1);
    EXPECT_NE(messages.find("not written: JBIG holds only black-and-white and grey pictures"), std::string::npos)
        << messages;
}

// Several targets, a damaged source and an unreadable one in one call: each outcome on its
// own line, all of them in the summary, and a status that does not claim success.
TEST(KolvexConvert, ReportsEveryOutcomeOfSeveralTargets)
{
    TempDir dir;
    const std::string good = WriteBmp(dir, "good.bmp");
    KvImage busy(48, 48, 24, 0);
    for (uint32_t y = 0; y < 48; ++y)
        for (uint32_t x = 0; x < 48 * 3; ++x) busy.RowPointer(y)[x] = static_cast<uint8_t>(x * 5 + y * 11);
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(kvtest::EncodeToMemory(busy, FORMAT_JPG, jpeg));
    // Keeping the first three quarters leaves the JPEG header whole and cuts into the picture
    // data, so the decoder gets some of the picture and the result is partial rather than refused.
    jpeg.resize(jpeg.size() * 3 / 4);
    const std::string cut = dir.File("cut.jpg");
    ASSERT_TRUE(kvtest::WriteFile(cut, jpeg));
    // A directory with a picture's suffix: it has to be skipped for what it is, whatever its name
    // says.
    const std::string folder = dir.File("folder.png");
    std::filesystem::create_directory(folder);

    std::string messages;
    EXPECT_EQ(Convert("-t png,BMP " + Quote(good) + " " + Quote(cut) + " " + Quote(folder), &messages), 1);
    // Two targets over three sources: the good file gives 2 converted, the cut one 2 partial, and
    // the folder counts once as skipped, not once per target, because it fails before any target
    // is tried on it.
    for (const std::string& line : {good + " -> " + good + "_Kolvex.PNG\n", good + " -> " + good + "_Kolvex.BMP\n",
                                    cut + " -> " + cut + "_Kolvex.PNG: partial: ", folder + ": skipped: is a directory\n",
                                    std::string("2 converted, 2 partial, 1 skipped, 0 not written\n")})
        EXPECT_NE(messages.find(line), std::string::npos) << line << "\nin:\n" << messages;

    messages.clear();
    // The same two targets with the good source alone give 0, so the 1 above came from the cut
    // file and the folder.
    EXPECT_EQ(Convert("-t PNG,BMP " + Quote(good), &messages), 0) << messages;
}

// Peers disagree on what the fourth byte of a 32-bit bitmap means; colours must agree.
kvtest::Rgba Opaque(kvtest::Rgba image)
{
    // A pixel takes four bytes with alpha last, so setting bytes 3, 7, 11 and so on to 255 leaves
    // only the colours to differ.
    for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    return image;
}

// The source is decoded here by the project's own reader, converted to BMP by the program, and
// that output is then read by the peers. Agreement means the written file shows others the same
// colours the project saw in the source.
TEST(KolvexConvert, CorpusBitmapsWrittenAsBmpReadTheSameInPeerDecoders)
{
    const std::vector<std::string> files = kvtest::CorpusFiles("bmp");
    if (files.empty()) GTEST_SKIP() << "corpus not available";
    const bool magick = kvtest::HaveTool("convert");
    const bool pillow = !kvtest::PythonWithPillow().empty();
    if (!magick && !pillow) GTEST_SKIP() << "no peer decoder installed";
    TempDir dir;
    int compared = 0;
    for (const std::string& name : files) {
        // Only corpus files that come with a reference picture take part; the reference itself is
        // not compared here.
        if (!std::filesystem::exists(kvtest::CorpusDir() + "/bmp/" + name + ".ref.png")) continue;
        const std::string source = dir.File(name);
        std::filesystem::copy_file(kvtest::CorpusDir() + "/bmp/" + name, source);
        KvImage decoded;
        if (!decoded.Load(source.c_str(), FORMAT_BMP)) continue;  // refused files have no output to check
        std::string messages;
        ASSERT_EQ(Convert("-t BMP " + Quote(source), &messages), 0) << messages;
        const std::string output = source + "_Kolvex.BMP";
        const kvtest::Rgba ours = Opaque(kvtest::ToRgba(decoded));
        for (const kvtest::PeerPicture& theirs : kvtest::ReadWithPeers(output)) {
            // Compares the descriptions rather than a count, so a failure prints what differs. An
            // empty difference gives the text expected of equal pictures.
            EXPECT_EQ(kvtest::Describe(kvtest::Compare(Opaque(theirs.picture), ours)), kvtest::Describe({}))
                << name << " (" << theirs.peer << ")";
        }
        ++compared;
    }
    // Without this the test would pass if the loop had skipped every file.
    EXPECT_GT(compared, 0);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Splits the text at line feeds and parses each piece. For "{}\n{}\n" the pieces start at 0 and 3,
// and start then reaches 6, the size, so the final line feed adds no empty record. An empty text
// gives no records. An empty or malformed line makes parse throw, which fails the calling test.
std::vector<nlohmann::json> JsonLines(const std::string& text)
{
    std::vector<nlohmann::json> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Without a final line feed, end is npos and the count becomes huge; substr cuts it to the
        // rest of the text.
        lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

TEST(KolvexConvert, NamesFromAListIntoAnOutputFolderWithAJsonReport)
{
    TempDir sources, outputs;
    // The second name holds a line feed, so only a list separated by zero bytes can carry it. The
    // third is no picture and has to be skipped without disturbing its neighbours.
    const std::vector<std::string> names = {WriteBmp(sources, "two words.bmp"), WriteBmp(sources, "line\nbreak.bmp"),
                                            sources.File("broken.txt"), WriteBmp(sources, "last.bmp")};
    ASSERT_TRUE(kvtest::WriteFile(names[2], {'x'}));
    std::vector<uint8_t> list;
    for (const std::string& name : names) {
        list.insert(list.end(), name.begin(), name.end());
        // Each name is ended by a zero byte, the last one too, as find -print0 writes them.
        list.push_back(0);
    }
    ASSERT_TRUE(kvtest::WriteFile(sources.File("list0"), list));

    std::string report;
    // The list arrives on standard input, named by "-". Standard error is thrown away, so that the
    // report string holds nothing but JSON lines.
    const std::string command = std::string(KOLVEX_CONVERT_PATH) + " -t png,BMP -j 2 --files-from - -0 --output-dir " +
                                Quote(outputs.Path()) + " --report jsonl < " + Quote(sources.File("list0")) +
                                " 2>/dev/null";
    EXPECT_EQ(kvtest::Run(command, &report), 1) << report;
    const std::vector<nlohmann::json> lines = JsonLines(report);
    // Three good sources with two targets give 6 records, and the skipped one gives a single
    // record: 7.
    ASSERT_EQ(lines.size(), 7u) << report;
    struct Expected {
        size_t name;
        const char* result;
        const char* suffix;
    };
    // The records must follow the order of the list, and within a source the order of the targets,
    // although two jobs run at once and may finish in another order. An empty suffix marks the
    // source that has no output.
    const Expected expected[] = {{0, "converted", "_Kolvex.PNG"}, {0, "converted", "_Kolvex.BMP"},
                                 {1, "converted", "_Kolvex.PNG"}, {1, "converted", "_Kolvex.BMP"},
                                 {2, "skipped", ""},              {3, "converted", "_Kolvex.PNG"},
                                 {3, "converted", "_Kolvex.BMP"}};
    for (size_t i = 0; i < lines.size(); ++i) {
        const nlohmann::json& line = lines[i];
        SCOPED_TRACE(line.dump());
        EXPECT_EQ(line.at("source"), names[expected[i].name]);
        EXPECT_EQ(line.at("result"), expected[i].result);
        EXPECT_GE(line.at("milliseconds").get<double>(), 0.0);
        if (*expected[i].suffix) {
            const std::string output = line.at("output");
            // The output takes just the file name of the source, so sources from elsewhere land
            // directly in the output folder.
            EXPECT_EQ(output, outputs.File(fs::path(names[expected[i].name]).filename().string() + expected[i].suffix));
            EXPECT_TRUE(fs::exists(output));
            EXPECT_EQ(line.at("text"), "");
        } else {
            EXPECT_NE(line.at("text"), "");
        }
    }
    EXPECT_FALSE(fs::exists(names[0] + "_Kolvex.PNG")) << "written beside the source";

    // One name a line from a file; --quiet keeps only what went wrong.
    const std::string lineList = names[0] + "\n" + names[2] + "\n";
    // This list has one name a line, so it leaves out the name with the line feed.
    ASSERT_TRUE(kvtest::WriteFile(sources.File("list"), std::vector<uint8_t>(lineList.begin(), lineList.end())));
    std::string messages;
    // With no output folder given, the GIF goes beside its source. Being quiet hides the successes
    // and the summary but changes neither the skipped line nor the status 1.
    EXPECT_EQ(Convert("-t GIF --quiet --files-from " + Quote(sources.File("list")), &messages), 1);
    EXPECT_TRUE(fs::exists(names[0] + "_Kolvex.GIF"));
    EXPECT_EQ(messages.find("->"), std::string::npos) << messages;
    EXPECT_EQ(messages.find("converted,"), std::string::npos) << messages;
    EXPECT_NE(messages.find("broken.txt: skipped"), std::string::npos) << messages;
}

TEST(KolvexConvert, NewOptionsRefuseWhatTheyCannotUseAndHelpListsThem)
{
    TempDir dir;
    const std::string good = WriteBmp(dir, "good.bmp");
    // Each line is wrong in one way: a job count of zero or no number, an unknown report format,
    // -0 without a list, an output folder that is an existing file, --keep-tree without an output
    // folder, --base without --keep-tree, a list that does not exist, and an unknown option.
    for (const std::string& arguments :
         {"-t PNG -j 0 " + Quote(good), "-t PNG -j x " + Quote(good), "-t PNG --report xml " + Quote(good),
          "-t PNG -0 " + Quote(good), "-t PNG --output-dir " + Quote(good) + " " + Quote(good),
          "-t PNG --keep-tree " + Quote(good), "-t PNG --output-dir " + Quote(dir.File("o")) + " --base / " + Quote(good),
          "-t PNG --files-from " + Quote(dir.File("none")), "-t PNG --bogus " + Quote(good)}) {
        std::string messages;
        EXPECT_EQ(Convert(arguments, &messages), 2) << arguments << ": " << messages;
        EXPECT_NE(messages.find("(see --help)"), std::string::npos) << arguments << ": " << messages;
    }
    // The good source was named in nearly all of those calls, so a missing output shows that usage
    // errors are found before any conversion starts.
    EXPECT_FALSE(fs::exists(good + "_Kolvex.PNG"));
    std::string help;
    EXPECT_EQ(Convert("--help", &help), 0);
    // The blank at the end of many of these texts makes the match stop where the option's heading
    // stops, so an annotation added directly after it would break the match.
    for (const char* option : {"Usage: kolvex-convert -t FORMAT", "-t, --target FORMAT[,FORMAT...]", "-j, --jobs N ",
                               "--files-from LIST ", "-0, --null ", "--output-dir DIR ", "--report jsonl ",
                               "-q, --quiet ", "-h, --help ", "--version ", "Exit status"})
        EXPECT_NE(help.find(option), std::string::npos) << option << " in:\n" << help;
    // The parser's own annotations are not for people.
    for (const char* annotation : {":DIR", ":UINT", "[1 - 4096]", "{jsonl}", "TEXT", "REQUIRED", "Positionals"})
        EXPECT_EQ(help.find(annotation), std::string::npos) << annotation << " in:\n" << help;
    // Walks the help line by line and keeps each within 80 columns. Lengths are counted in bytes,
    // so a non-ASCII character would count more than once.
    size_t start = 0;
    while (start < help.size()) {
        const size_t end = help.find('\n', start);
        EXPECT_LE((end == std::string::npos ? help.size() : end) - start, 80u) << help.substr(start, end - start);
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

// Quality, TIFF compression and the memory limit: refused when malformed, and they reach the
// outputs and the refusals when given.
TEST(KolvexConvert, PictureOptionsReachTheOutputs)
{
    TempDir dir;
    const std::string source = WriteBmp(dir, "colour.bmp");
    // Quality is tried just outside both ends of 1 to 100. The memory limits are zero, a number
    // with an unknown unit, and 99999999999999999999G, whose digits alone already exceed 64 bits
    // (about 1.8e19) and so must be refused rather than wrapped round to a small limit.
    for (const std::string& arguments :
         {"-t JPG --quality 0 " + Quote(source), "-t JPG --quality 101 " + Quote(source),
          "-t TIF --tiff-compression zip " + Quote(source), "-t PNG --memory-limit 0 " + Quote(source),
          "-t PNG --memory-limit 12Q " + Quote(source), "-t PNG --memory-limit 99999999999999999999G " + Quote(source)}) {
        std::string messages;
        EXPECT_EQ(Convert(arguments, &messages), 2) << arguments << ": " << messages;
    }
    // Converts with the given option and returns what tiffinfo prints. Each call writes the same
    // output path, so the text has to be taken before the next call replaces the file.
    const auto compression = [&](const std::string& option) {
        EXPECT_EQ(Convert("-q -t TIF " + option + " " + Quote(source)), 0) << option;
        std::string info;
        kvtest::Run("tiffinfo " + Quote(source + "_Kolvex.TIF") + " 2>/dev/null", &info);
        return info;
    };
    if (kvtest::HaveTool("tiffinfo")) {
        EXPECT_NE(compression("").find("AdobeDeflate"), std::string::npos) << "a lossless source stays lossless";
        EXPECT_NE(compression("--tiff-compression LZW").find("LZW"), std::string::npos);
        EXPECT_NE(compression("--tiff-compression jpeg").find("JPEG"), std::string::npos);
        EXPECT_NE(compression("--tiff-compression none").find("None"), std::string::npos);
    }
    // Every lossy target takes the quality: a low one gives a smaller file of a textured picture.
    KvImage texture(96, 64, 24, 0);
    // The product x * y and the remainder by 251 give a picture with detail all over. A flat one
    // could shrink to nearly the same size at both qualities and prove nothing.
    for (uint32_t y = 0; y < texture.Height(); ++y) {
        uint8_t* row = texture.RowPointer(y);
        for (uint32_t x = 0; x < texture.Width() * 3; ++x) row[x] = static_cast<uint8_t>((x * 37 + y * 91 + x * y) % 251);
    }
    const std::string textured = dir.File("textured.bmp");
    ASSERT_TRUE(texture.Save(textured.c_str(), FORMAT_BMP));
    for (const std::string target : {"JPG", "WEBP", "AVIF", "HEIC", "JXL"}) {
        // Index 0 holds the file written at quality 10, index 1 the one at 95. Both runs write the
        // same name, so the bytes are read straight after each run.
        std::vector<uint8_t> sizes[2];
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(Convert("-q -t " + target + " --quality " + std::string(i == 0 ? "10" : "95") + " " + Quote(textured)), 0);
            sizes[i] = kvtest::ReadFile(textured + "_Kolvex." + target);
        }
        EXPECT_LT(sizes[0].size(), sizes[1].size()) << target;
    }

    // 1024 x 1024 x 3 bytes against a 1 MiB limit.
    KvImage big(1024, 1024, 24, 0);
    big.Fill(0);
    const std::string large = dir.File("large.bmp");
    ASSERT_TRUE(big.Save(large.c_str(), FORMAT_BMP));
    std::string messages;
    // The message must give the dimensions, the need and the limit, and name the option that
    // raises it. 1024 x 1024 x 3 is 3145728 bytes, which is the 3 MB shown.
    EXPECT_EQ(Convert("-t PNG --memory-limit 1M " + Quote(large), &messages), 1);
    EXPECT_NE(messages.find("skipped: too large: 1024 \u00d7 1024 needs 3 MB, the limit is 1 MB; see --memory-limit"),
              std::string::npos)
        << messages;
    // A limit of 4 MiB, 4194304 bytes, is enough for the same picture, and the unit may be lower
    // case.
    EXPECT_EQ(Convert("-q -t PNG --memory-limit 4m " + Quote(large)), 0);
}

// find may find nothing: an empty list is an empty batch, not a usage error.
TEST(KolvexConvert, EmptyListConvertsNothingAndSucceeds)
{
    TempDir dir;
    ASSERT_TRUE(kvtest::WriteFile(dir.File("empty"), {}));
    // Two line feeds make two empty lines, which must not be taken for names.
    ASSERT_TRUE(kvtest::WriteFile(dir.File("blank"), {'\n', '\n'}));
    for (const std::string& arguments : std::vector<std::string>{
             "-t PNG --files-from " + Quote(dir.File("empty")), "-t PNG --files-from " + Quote(dir.File("blank")),
             "-t PNG -0 --files-from - < /dev/null", "-t PNG --quiet --report jsonl --files-from - < /dev/null"}) {
        std::string messages;
        EXPECT_EQ(Convert(arguments, &messages), 0) << arguments << ": " << messages;
        // The usual run still prints its summary of zeros; with --quiet and the JSON report
        // nothing at all is printed.
        if (arguments.find("--quiet") == std::string::npos)
            EXPECT_EQ(messages, "0 converted, 0 partial, 0 skipped, 0 not written\n") << arguments;
        else
            EXPECT_EQ(messages, "") << arguments;
    }
    // Only the two list files are in the folder, so no run has left anything behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

// Collects six bits per character and hands out a byte whenever eight are there. For "TWFu" the
// values are 19, 22, 5 and 46: after two characters there are 12 bits, 1238, and shifting right by
// 4 gives 77, "M"; the 4 bits left over go on into "a", and the last character completes "n".
std::string FromBase64(const std::string& text)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const size_t value = alphabet.find(c);
        // A character outside the alphabet gives a text that matches no expected path, so the
        // comparison fails instead of passing on a shortened result.
        if (value == std::string::npos) return "(not base64)";
        // Old bits are never cleared. They run off the top of the unsigned value or are masked
        // away below, and fewer than eight are still wanted when the next character comes.
        bits = bits << 6 | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return bytes;
}

// A name may hold line breaks, terminal escapes and bytes that are not UTF-8. The report line
// stays one inert line; the JSON record stays valid and carries the exact bytes in base64.
TEST(KolvexConvert, AnyNameGivesOneSafeReportLineAndValidJson)
{
    TempDir dir;
    // name holds the bytes of the name on disk, and utf8 says whether they are valid UTF-8, which
    // decides if the record needs its base64 fields.
    struct Case {
        std::string name;
        std::string shown;  // on the report line
        bool utf8;
    };
    const std::vector<Case> cases = {
        {"line\nbreak\tand\rreturn.bmp", "line\\nbreak\\tand\\rreturn.bmp", true},
        {"red\x1b[31mbell\x07" "del\x7f.bmp", "red\\x1b[31mbell\\x07del\\x7f.bmp", true},
        {"c1\xc2\x9b" "2J.bmp", "c1\\u009b2J.bmp", true},
        {"latin1 caf\xe9.bmp", "latin1 caf\\xe9.bmp", false},
        {"cut \xe7\x8c.bmp", "cut \\xe7\\x8c.bmp", false},
        {"overlong \xc0\xaf surrogate \xed\xa0\x80.bmp",
         "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80.bmp", false},
        {"猫 ok.bmp", "猫 ok.bmp", true},
    };
    std::string arguments = "-t PNG --report jsonl";
    for (const Case& c : cases) arguments.append(" ").append(Quote(WriteBmp(dir, c.name)));
    // The records stay on standard output and the report lines go to a file, so each can be
    // checked alone.
    const std::string command =
        std::string(KOLVEX_CONVERT_PATH) + " " + arguments + " 2>" + Quote(dir.File("stderr"));
    std::string report;
    EXPECT_EQ(kvtest::Run(command, &report), 0) << report;
    const std::vector<uint8_t> bytes = kvtest::ReadFile(dir.File("stderr"));
    const std::string messages(bytes.begin(), bytes.end());
    for (const Case& c : cases) {
        const std::string line = dir.Path() + "/" + c.shown + " -> " + dir.Path() + "/" + c.shown + "_Kolvex.PNG\n";
        EXPECT_NE(messages.find(line), std::string::npos) << line << "in:\n" << messages;
    }
    // Seven names give seven lines and the summary makes eight. A line feed printed raw from a
    // name would raise the count.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), static_cast<long>(cases.size()) + 1) << messages;
    EXPECT_EQ(messages.find('\x1b'), std::string::npos);

    // Any parser of strict JSON takes each record; python's json module is one besides ours.
    const std::vector<nlohmann::json> lines = JsonLines(report);
    ASSERT_EQ(lines.size(), cases.size()) << report;
    for (size_t i = 0; i < cases.size(); ++i) {
        const nlohmann::json& line = lines[i];
        // The last argument makes the dump escape everything beyond ASCII, so the trace stays
        // readable for the odd names too.
        SCOPED_TRACE(line.dump(-1, ' ', true));
        const std::string source = dir.File(cases[i].name);
        if (cases[i].utf8) {
            EXPECT_EQ(line.at("source"), source);
            EXPECT_FALSE(line.contains("source_b64"));
            EXPECT_FALSE(line.contains("output_b64"));
        } else {
            // JSON text cannot hold the invalid bytes, so the source field must show the
            // replacement character U+FFFD, whose UTF-8 form is ef bf bd. The exact path then has
            // to come from the base64 field.
            EXPECT_NE(line.at("source").get<std::string>().find("\xef\xbf\xbd"), std::string::npos);
            EXPECT_EQ(FromBase64(line.at("source_b64")), source);
            EXPECT_EQ(FromBase64(line.at("output_b64")), source + "_Kolvex.PNG");
            // The decoded bytes must open the real file, which is what a reader of the record
            // needs them for.
            EXPECT_TRUE(fs::exists(FromBase64(line.at("output_b64"))));
        }
    }
    if (kvtest::HaveTool("python3")) {
        ASSERT_TRUE(kvtest::WriteFile(dir.File("report"), std::vector<uint8_t>(report.begin(), report.end())));
        // The line feed in the script is needed, since Python does not accept a for statement
        // after a semicolon. A record that json.loads refuses raises an exception and so gives a
        // status other than 0.
        EXPECT_EQ(kvtest::Run("python3 -c 'import json,sys\nfor l in open(sys.argv[1], encoding=\"utf-8\"): json.loads(l)' " +
                              Quote(dir.File("report"))),
                  0);
    }
}

// --lossless reaches the encoders: a WebP written with it has every pixel, one without it
// is lossy; the help names the option and the new targets.
TEST(KolvexConvert, LosslessWritesWebpWithEveryPixel)
{
    TempDir dir;
    const std::string source = dir.File("ramp.bmp");
    KvImage picture(23, 17, 24, 0);
    for (uint32_t y = 0; y < 17; ++y)
        for (uint32_t x = 0; x < 23 * 3; ++x) picture.RowPointer(y)[x] = static_cast<uint8_t>(x * 41 + y * 13);
    ASSERT_TRUE(picture.Save(source.c_str(), FORMAT_BMP));
    // Both runs write the same output, so each is loaded and compared before the next one replaces
    // it.
    for (const bool lossless : {true, false}) {
        std::string messages;
        ASSERT_EQ(Convert(std::string(lossless ? "--lossless " : "") + "-t webp " + Quote(source), &messages), 0) << messages;
        KvImage back;
        ASSERT_TRUE(back.Load((source + "_Kolvex.WEBP").c_str(), FORMAT_WEBP)) << back.LastError();
        const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(back), kvtest::ToRgba(picture));
        // Tests both directions: with the option no pixel may differ, and without it at least one
        // must, or the option would not be shown to matter.
        EXPECT_EQ(difference.pixels == 0, lossless) << kvtest::Describe(difference);
    }
    std::string help;
    EXPECT_EQ(Convert("--help", &help), 0);
    for (const char* text : {"--lossless", "AVIF", "HEIC", "JXL", "WEBP"}) EXPECT_NE(help.find(text), std::string::npos) << text;
}

// The recipe for many machines: GNU parallel hands each slot a share of the names, and the
// JSON lines of every slot form one report. The "remote" slots run here through a stand-in
// for ssh. parallel starts a remote job through the remote $SHELL and, without one (cron, CI
// runners), runs nothing at all and still exits 0, so the shell is named here.
TEST(KolvexConvert, GnuParallelSlotsConvertEveryFileExactlyOnce)
{
    if (!kvtest::HaveTool("parallel")) GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel)";
    TempDir dir;
    fs::create_directory(dir.File("pictures"));
    std::set<std::string> sources;
    for (int i = 0; i < 40; ++i) sources.insert(WriteBmp(dir, "pictures/p" + std::to_string(i) + ".bmp"));
    const std::string ssh = dir.File("ssh");
    // Drops the arguments up to and including "--", then joins the rest and runs them in a local
    // shell. The host names slotA and slotB are thus never looked up.
    const std::string script = "#!/bin/sh\nwhile [ $# -gt 0 ] && [ \"$1\" != \"--\" ]; do shift; done\nshift\nexec sh -c \"$*\"\n";
    ASSERT_TRUE(kvtest::WriteFile(ssh, std::vector<uint8_t>(script.begin(), script.end())));
    // parallel starts this script as a program, so it needs the execute permission.
    fs::permissions(ssh, fs::perms::owner_all);

    std::string report;
    // Names are handed out at most 7 to a job, so 40 files need at least 6 jobs, with two at a
    // time on each host. The -j 1 after the converter's path belongs to the converter, not to
    // parallel, and --quiet leaves standard error to the failures.
    const std::string command = "find " + Quote(dir.File("pictures")) + " -type f -print0 | PARALLEL_SHELL=/bin/sh parallel --will-cite -0 -X -n 7 --ssh " +
                                Quote(ssh) + " --sshlogin 2/slotA,2/slotB " + KOLVEX_CONVERT_PATH +
                                " -j 1 -t PNG --quiet --report jsonl 2>" + Quote(dir.File("stderr"));
    EXPECT_EQ(kvtest::Run(command, &report), 0) << report;
    const std::vector<uint8_t> messages = kvtest::ReadFile(dir.File("stderr"));
    SCOPED_TRACE("parallel said: " + std::string(messages.begin(), messages.end()));
    std::map<std::string, int> seen;
    for (const nlohmann::json& line : JsonLines(report)) {
        EXPECT_EQ(line.at("result"), "converted") << line.dump();
        ++seen[line.at("source").get<std::string>()];
    }
    // Must come before the loop below, because seen[source] adds an entry for a name that is
    // absent. Together they show that no file was lost, converted twice or reported under a
    // strange name: a lost one reads as 0, a repeated one as 2.
    EXPECT_EQ(seen.size(), sources.size());
    for (const std::string& source : sources) {
        EXPECT_EQ(seen[source], 1) << source;
        EXPECT_TRUE(fs::exists(source + "_Kolvex.PNG")) << source;
    }
}

}  // namespace

namespace {

// A true-colour photo to the targets that cannot hold it: each writes a file that the
// format's other readers show as one picture close to the photo, and the report says what
// was reduced; --no-reduce refuses instead.
TEST(KolvexConvert, TargetsThatCannotHoldColourGetItReducedAndSaySo)
{
    TempDir dir;
    const uint32_t width = 64, height = 48;
    KvImage photo(width, height, 24, 0);
    // The factors keep each channel within a byte: 63 * 4 is 252, 47 * 5 is 235 and (63 + 47) * 2
    // is 220. The ramps are therefore smooth, with no jump where a value would wrap.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            photo.PutColor(static_cast<int32_t>(x), static_cast<int32_t>(y),
                           RGBQUAD{uint8_t(x * 4), uint8_t(y * 5), uint8_t((x + y) * 2), 0});
    const std::string source = dir.File("photo.bmp");
    ASSERT_TRUE(photo.Save(source.c_str(), FORMAT_BMP));
    const kvtest::Rgba original = kvtest::ToRgba(photo);

    std::string report;
    ASSERT_EQ(kvtest::Run(std::string(KOLVEX_CONVERT_PATH) + " -q -t GIF,WBMP,SKA,PGX,JBG --report jsonl " +
                              Quote(source),
                          &report),
              0);
    // For each target, a piece of text its "reduced" field must contain. The keys are matched with
    // the output's suffix, so "photo.bmp_Kolvex.GIF" looks up "GIF".
    const std::map<std::string, std::string> expected = {{"GIF", "colours"}, {"WBMP", "1 bit, dithered"},
                                                         {"SKA", "colours"}, {"PGX", "grey"},
                                                         {"JBG", "1 bit, dithered"}};
    const std::vector<nlohmann::json> lines = JsonLines(report);
    ASSERT_EQ(lines.size(), expected.size());
    for (const nlohmann::json& line : lines) {
        const std::string output = line["output"];
        const std::string target = output.substr(output.rfind('.') + 1);
        EXPECT_EQ(line["result"], "converted") << target;
        ASSERT_TRUE(line.contains("reduced")) << target;
        EXPECT_NE(line["reduced"].get<std::string>().find(expected.at(target)), std::string::npos) << target;
    }

    // GIF: one frame, as every viewer shows it at once, close to the photo.
    const std::string gif = source + "_Kolvex.GIF";
    for (const kvtest::PeerPicture& peer : kvtest::ReadWithPeers(gif)) {
        const kvtest::Difference difference = kvtest::Compare(peer.picture, original, 24);
        // The picture has 64 x 48 = 3072 pixels, and a twentieth of that is 153, so fewer than 153
        // pixels may lie beyond the tolerance of 24.
        EXPECT_LT(difference.pixels, original.pixels.size() / 4 / 20) << peer.peer << ": " << kvtest::Describe(difference);
    }
    const std::string python = kvtest::PythonWithPillow();
    if (!python.empty()) {
        std::string frames;
        ASSERT_EQ(kvtest::Run(python + " -c 'import sys; from PIL import Image; print(Image.open(sys.argv[1]).n_frames)' " +
                                  Quote(gif),
                              &frames),
                  0);
        EXPECT_EQ(frames, "1\n");
    }
    // WBMP: black and white dots whose density follows the brightness.
    kvtest::Rgba dots;
    if (kvtest::ReadWithImageMagick(source + "_Kolvex.WBMP", dots)) {
        double shown = 0, wanted = 0;
        for (size_t i = 0; i < original.pixels.size(); i += 4) {
            // The dots are black or white, so one channel is enough for their brightness; the
            // photo needs the usual weights for red, green and blue.
            shown += dots.pixels[i];
            wanted += 0.299 * original.pixels[i] + 0.587 * original.pixels[i + 1] + 0.114 * original.pixels[i + 2];
        }
        // Single pixels cannot match after dithering, so the sums over the whole picture are
        // compared, within 5 percent.
        EXPECT_NEAR(shown / wanted, 1.0, 0.05);
    }

    std::string messages;
    EXPECT_EQ(Convert("--no-reduce -t WBMP " + Quote(source), &messages), 1);
    EXPECT_NE(messages.find("not written"), std::string::npos) << messages;
}

namespace fs = std::filesystem;

// Lists what is left in a folder, at any depth, under a name containing "kolvex-". Finished
// outputs do not match, since their suffix is "_Kolvex." with a capital and a dot.
std::vector<std::string> Hidden(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().find("kolvex-") != std::string::npos) names.push_back(entry.path().string());
    return names;
}

// Ctrl-C, kill and a closed terminal: the batch stops, removes what it had in flight, keeps
// what it finished, says how much was not done and exits as a shell reports the signal.
TEST(KolvexConvert, StopSignalsEndTheBatchCleanly)
{
    TempDir dir;
    fs::create_directory(dir.File("in"));
    KvImage picture(320, 240, 24, 0);
    for (uint32_t y = 0; y < 240; ++y)
        for (uint32_t x = 0; x < 320 * 3; ++x) picture.RowPointer(y)[x] = static_cast<uint8_t>(x * 3 + y * 5);
    std::vector<uint8_t> bmp;
    ASSERT_TRUE(kvtest::EncodeToMemory(picture, FORMAT_BMP, bmp));
    // All sources are copies of one encoding, which the end of the test uses to show that none was
    // touched. Counting from 1000 gives the names one length, so the shell's sorted list is also
    // the numeric order.
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(kvtest::WriteFile(dir.File("in/p" + std::to_string(1000 + i) + ".bmp"), bmp));
    // The statuses are 128 plus the signal number: 2 for INT, 15 for TERM and 1 for HUP.
    const struct {
        const char* name;
        int status;
    } signals[] = {{"INT", 130}, {"TERM", 143}, {"HUP", 129}};
    for (const auto& signal : signals) {
        SCOPED_TRACE(signal.name);
        // Each signal gets its own folder; outputs of an earlier round would end the wait in the
        // script at once.
        const std::string out = dir.File(std::string("out-") + signal.name);
        // Stopped as soon as the first output is there, so most of the batch is still to come.
        const std::string script = std::string(KOLVEX_CONVERT_PATH) + " -j 2 -t PNG,TIF --output-dir " + Quote(out) + " " +
                                   Quote(dir.File("in")) + "/*.bmp 2>" + Quote(dir.File("log")) + " & p=$!; " +
                                   "until ls " + Quote(out) + " | grep -q _Kolvex; do sleep 0.01; done; kill -" +
                                   signal.name + " $p; wait $p; echo $?";
        std::string status;
        kvtest::Run("bash -c " + Quote(script), &status);
        EXPECT_EQ(std::atoi(status.c_str()), signal.status) << status;
        const std::vector<uint8_t> log = kvtest::ReadFile(dir.File("log"));
        const std::string messages(log.begin(), log.end());
        EXPECT_NE(messages.find(std::string("stopped by SIG") + signal.name + ": "), std::string::npos) << messages;
        EXPECT_NE(messages.find(" of 150 files not done\n"), std::string::npos) << messages;
        EXPECT_EQ(Hidden(out), std::vector<std::string>{});
        size_t finished = 0;
        // Whatever stands under a final name must load and be whole: a file cut off by the signal
        // may not be left there.
        for (const auto& entry : fs::directory_iterator(out)) {
            KvImage back;
            EXPECT_TRUE(back.Load(entry.path().c_str(), FORMAT_UNKNOWN)) << entry.path();
            EXPECT_FALSE(back.IsPartial()) << entry.path();
            ++finished;
        }
        EXPECT_GT(finished, 0u);
        // 150 sources with two targets would make 300 outputs, so fewer shows that the batch
        // really stopped early.
        EXPECT_LT(finished, 300u);
    }
    for (const auto& entry : fs::directory_iterator(dir.File("in")))
        EXPECT_EQ(kvtest::ReadFile(entry.path().string()), bmp) << entry.path();
}

// The manual's recipe run twice over one folder: the second run converts no output of the
// first, and says so without failing.
TEST(KolvexConvert, ASecondRunOverAFolderLeavesTheFirstRunsOutputsAlone)
{
    TempDir dir;
    fs::create_directory(dir.File("photos"));
    WriteBmp(dir, "photos/a.bmp");
    WriteBmp(dir, "photos/b.bmp");
    // find lists every file in the folder, so the second run is also given the two PNG files the
    // first run wrote.
    const std::string recipe = "find " + Quote(dir.File("photos")) + " -type f -print0 | " + KOLVEX_CONVERT_PATH +
                               " -t PNG --files-from - -0";
    std::string messages;
    EXPECT_EQ(kvtest::Run(recipe + " 2>&1", &messages), 0) << messages;
    messages.clear();
    EXPECT_EQ(kvtest::Run(recipe + " 2>&1", &messages), 0) << messages;
    EXPECT_NE(messages.find("a.bmp_Kolvex.PNG: skipped: is an output of an earlier run\n"), std::string::npos) << messages;
    // The two bitmaps are converted again over their old outputs. The outputs left alone have a
    // count of their own and are not among the skipped, which is why the status stays 0.
    EXPECT_NE(messages.find("2 converted, 0 partial, 0 skipped, 0 not written, 2 outputs of an earlier run left alone\n"),
              std::string::npos)
        << messages;
    EXPECT_FALSE(fs::exists(dir.File("photos/a.bmp_Kolvex.PNG_Kolvex.PNG")));
    // The option lifts the rule, and the suffix is then added a second time.
    EXPECT_EQ(Convert("-t PNG --include-outputs " + Quote(dir.File("photos/a.bmp_Kolvex.PNG"))), 0);
    EXPECT_TRUE(fs::exists(dir.File("photos/a.bmp_Kolvex.PNG_Kolvex.PNG")));
}

TEST(KolvexConvert, OneOutputFolderForSourcesOfTheSameName)
{
    TempDir dir;
    fs::create_directories(dir.File("x"));
    fs::create_directories(dir.File("y"));
    const std::string x = WriteBmp(dir, "x/p.bmp");
    const std::string y = WriteBmp(dir, "y/p.bmp");
    // None of these three folders exists yet, so the converter has to create the whole path.
    const std::string flat = dir.File("out/new/flat");
    std::string messages;
    // Both sources would become p.bmp_Kolvex.PNG in the flat folder. The first keeps the name, and
    // the second is refused with the source it clashes with, rather than silently replacing it.
    EXPECT_EQ(Convert("-t PNG --output-dir " + Quote(flat) + " " + Quote(x) + " " + Quote(y), &messages), 1);
    EXPECT_NE(messages.find(y + " -> " + flat + "/p.bmp_Kolvex.PNG: not written: would replace the output of " + x + "\n"),
              std::string::npos)
        << messages;
    const std::string tree = dir.File("out/tree");
    // Without --base the tree starts at the folder the sources share, so x/p.bmp and y/p.bmp keep
    // just their x and y below the output folder.
    EXPECT_EQ(Convert("-t PNG --output-dir " + Quote(tree) + " --keep-tree " + Quote(x) + " " + Quote(y), &messages), 0)
        << messages;
    EXPECT_TRUE(fs::exists(tree + "/x/p.bmp_Kolvex.PNG"));
    EXPECT_TRUE(fs::exists(tree + "/y/p.bmp_Kolvex.PNG"));
    messages.clear();
    // With x as the base, y/p.bmp has no place in the tree and is skipped; that alone makes the
    // status 1.
    EXPECT_EQ(Convert("-t PNG --output-dir " + Quote(tree) + " --keep-tree --base " + Quote(dir.File("x")) + " " + Quote(x) +
                          " " + Quote(y),
                      &messages),
              1);
    EXPECT_NE(messages.find(y + ": skipped: is outside the base folder " + dir.File("x") + "\n"), std::string::npos) << messages;
}

TEST(KolvexConvert, VerifiedOutputsSaySoInTheLineAndTheRecord)
{
    TempDir dir;
    const std::string good = WriteBmp(dir, "good.bmp");
    std::string report;
    EXPECT_EQ(kvtest::Run(std::string(KOLVEX_CONVERT_PATH) + " -t PNG,JPG --verify --report jsonl " + Quote(good) + " 2>" +
                              Quote(dir.File("log")),
                          &report),
              0);
    const std::vector<nlohmann::json> lines = JsonLines(report);
    ASSERT_EQ(lines.size(), 2u) << report;
    // The records follow the order of the targets, PNG and then JPG. The lossless PNG carries no
    // psnr, while the lossy JPG must say how close it came.
    EXPECT_EQ(lines[0].at("verified"), true);
    EXPECT_FALSE(lines[0].contains("psnr"));
    EXPECT_EQ(lines[1].at("verified"), true);
    ASSERT_TRUE(lines[1].contains("psnr")) << lines[1].dump();
    const std::vector<uint8_t> log = kvtest::ReadFile(dir.File("log"));
    const std::string messages(log.begin(), log.end());
    // The line feed directly after "verified" shows that the PNG line has no figure; the JPG line
    // goes on after a comma.
    EXPECT_NE(messages.find(good + " -> " + good + "_Kolvex.PNG: verified\n"), std::string::npos) << messages;
    EXPECT_NE(messages.find(good + " -> " + good + "_Kolvex.JPG: verified, "), std::string::npos) << messages;
}

}  // namespace
