// kolvex-convert: the batch converter for scripts. Converts each FILE beside itself (or into
// --output-dir) as FILE_Kolvex.FORMAT for every FORMAT asked for, reading each FILE once, as
// the window's Convert button does, on as many threads as asked, and says what happened to
// each file in the order they were given.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "batch/ConvertBatch.h"
#include "batch/FormatNames.h"
#include "batch/OutputFile.h"
#include "batch/ParallelBatch.h"
#include "cli/PlainHelp.h"
#include "cli/ReportText.h"
#include "image/Limits.h"

namespace {

constexpr const char* kDescription =
    "Writes each FILE beside itself as FILE_Kolvex.FORMAT, for every FORMAT given;\n"
    "each FILE is read once. An output appears only when complete: a refused or\n"
    "failed one leaves no file and an earlier output of the same name untouched.";

constexpr const char* kFooter =
    "FORMAT is one of AVIF BMP GIF HEIC ICO JBG JP2 JPC JPG JXL MNG PCX PGX PNG PNM\n"
    "RAS RAW SKA TGA TIF WBMP WEBP WMF, in any case; several are separated by commas\n"
    "(-t \"PNG, TIF\") or given by repeating -t.\n"
    "\n"
    "Each outcome is reported on standard error, in the order the files were given:\n"
    "  FILE -> OUTPUT                    converted\n"
    "  FILE -> OUTPUT: converted, reduced to WHAT\n"
    "                                    the target could not hold the picture as\n"
    "                                    it is (256 colours, 1 bit, grey)\n"
    "  FILE -> OUTPUT: partial: REASON   what could be read of a damaged FILE\n"
    "  FILE: skipped: REASON             FILE could not be read; nothing written\n"
    "  FILE -> OUTPUT: not written: REASON\n"
    "Control characters in names are shown escaped (\\n, \\x1b).\n"
    "With --report jsonl each outcome is also one JSON object on standard output,\n"
    "with \"source\", \"output\", \"result\" (converted, partial, skipped, not written),\n"
    "\"text\" and \"milliseconds\"; for a name that is not UTF-8 also its exact bytes\n"
    "in base64, \"source_b64\" and \"output_b64\"; \"reduced\" says what a reduced\n"
    "picture lost (\"256 colours\", \"1 bit, dithered\", \"2 colours\", \"grey\").\n"
    "\n"
    "With --verify also \"verified\", and \"psnr\" for lossy targets.\n"
    "\n"
    "Exit status: 0 every output converted (or nothing to convert), 1 some file\n"
    "partial, skipped or not written, 2 usage error, 129/130/143 stopped by\n"
    "SIGHUP/SIGINT/SIGTERM.";

constexpr const char* kVersionLine = "kolvex-convert " KOLVEX_VERSION;

// These strings are the "result" values that kFooter promises to readers of the JSON lines, so a
// change here needs the same change there. The switch has no default, which lets a compiler that
// checks enumerations point out an enumerator without a name; a value outside them gives an empty
// string.
const char* ResultName(EntryResult result)
{
    switch (result) {
    case EntryResult::Converted: return "converted";
    case EntryResult::Partial: return "partial";
    case EntryResult::Skipped: return "skipped";
    case EntryResult::Refused: return "not written";
    }
    return "";
}

// Gives exit status 2, so main can print the message and leave in one return statement. main calls
// it only before ConvertEntries starts, so a usage error never follows a converted file.
int UsageError(const std::string& message)
{
    std::fprintf(stderr, "kolvex-convert: %s (see --help)\n", message.c_str());
    return 2;
}

// --- Stopping: SIGINT, SIGTERM and SIGHUP end the batch cleanly ---
// The handler only raises the batch's interrupt signal, which the workers and the decoders
// read: they remove what they have not finished and start nothing new. A second signal of
// the same kind ends the program at once (the next run removes what that leaves behind).
std::atomic<int32_t> stopSignal{0};
static_assert(std::atomic<int32_t>::is_always_lock_free, "raised from a signal handler");

extern "C" void OnStopSignal(int number)
{
    stopSignal.store(number, std::memory_order_relaxed);
}

void CatchStopSignals()
{
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
}
// --- end of stopping ---


std::string TrimBlanks(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "PNG, tif,JPG" -> the items "PNG ", "TIF ", "JPG " (blanks around the commas are allowed);
// false with a message for an unknown or repeated name, since a repeat would only write the
// same output twice.
bool ParseTargets(const std::string& list, std::vector<std::string>& items, std::string& message)
{
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        const std::string name =
            TrimBlanks(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        const FormatName* format = name.empty() ? nullptr : FindFormatName(name);
        if (!format) {
            message = EscapeForTerminal(name.empty() ? "empty format name in " + list : "unknown format " + name);
            return false;
        }
        const std::string item = ItemText(*format);
        for (const std::string& earlier : items)
            if (earlier == item) {
                message = "format " + std::string(format->name) + " given twice";
                return false;
            }
        items.push_back(item);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Names from a list file, one per line or NUL-separated; empty names are left out. False when
// the list cannot be read.
bool ReadNameList(const std::string& from, bool nulSeparated, std::vector<std::string>& files)
{
    std::ifstream file;
    std::istream* in = &std::cin;
    if (from != "-") {
        file.open(from, std::ios::binary);
        if (!file) return false;
        in = &file;
    }
    std::string name;
    while (std::getline(*in, name, nulSeparated ? '\0' : '\n')) {
        // In a list with CRLF line ends the carriage return would otherwise become part of the
        // file name. With NUL separators the bytes are kept as they are, since a carriage return
        // there belongs to the name.
        if (!nulSeparated && !name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) files.push_back(name);
    }
    // Reaching the end sets the stream's eof and fail bits but not bad, which stands for a real
    // read error. getline still delivers a last name that lacks its terminator.
    return !in->bad();
}

class Reporter {
public:
    Reporter(size_t total, bool quiet, bool jsonLines, bool verify = false)
        : total(total), quiet(quiet), jsonLines(jsonLines), verify(verify), progress(!quiet && isatty(STDERR_FILENO)),
          start(std::chrono::steady_clock::now())
    {
    }

    void Entry(EntryReport&& report)
    {
        ClearProgress();
        bool finished = true;
        for (const EntryOutcome& outcome : report.outcomes) {
            // What the stop kept from finishing is counted as not done, not as a failure.
            if (outcome.interrupted) {
                finished = false;
                continue;
            }
            Count(outcome);
            Say(outcome);
            if (jsonLines) {
                // Names are bytes, not always UTF-8. The record stays valid JSON: bytes that are
                // not UTF-8 show as U+FFFD, and such a name comes along exactly in base64.
                nlohmann::ordered_json line;
                line["source"] = outcome.source;
                if (!IsValidUtf8(outcome.source)) line["source_b64"] = Base64(outcome.source);
                line["output"] = outcome.output;
                if (!IsValidUtf8(outcome.output)) line["output_b64"] = Base64(outcome.output);
                line["result"] = ResultName(outcome.result);
                line["text"] = outcome.text;
                line["milliseconds"] = report.milliseconds;
                if (!outcome.reduced.empty()) line["reduced"] = outcome.reduced;
                if (verify) AddVerification(line, outcome);
                std::cout << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
            }
        }
        if (jsonLines) std::cout.flush();
        ++done;
        if (finished) ++finishedFiles;
        ShowProgress();
    }

    void Summary(int stoppedBy = 0)
    {
        ClearProgress();
        if (quiet && stoppedBy == 0) return;
        std::string line = std::to_string(converted) + " converted, " + std::to_string(partial) + " partial, " +
                           std::to_string(skipped) + " skipped, " + std::to_string(refused) + " not written";
        if (earlierOutputs) line += ", " + std::to_string(earlierOutputs) + " outputs of an earlier run left alone";
        if (stoppedBy != 0)
            line = std::string("stopped by SIG") + sigabbrev_np(stoppedBy) + ": " + line + ", " +
                   std::to_string(total - finishedFiles) + " of " + std::to_string(total) + " files not done";
        std::fprintf(stderr, "%s\n", line.c_str());
    }

    // Chooses between exit status 0 and 1. A partial output counts against success although a file
    // was written.
    bool AllConverted() const { return partial == 0 && skipped == 0 && refused == 0; }

private:
    // --verify: whether the output read back as written, and for a lossy target how close.
    static void AddVerification(nlohmann::ordered_json& line, const EntryOutcome& outcome)
    {
        if (outcome.result != EntryResult::Converted && outcome.result != EntryResult::Partial) return;
        line["verified"] = outcome.verified;
        if (outcome.psnr) line["psnr"] = std::isinf(*outcome.psnr) ? nlohmann::ordered_json() : nlohmann::ordered_json(*outcome.psnr);
    }

    static std::string VerificationNote(const EntryOutcome& outcome)
    {
        if (!outcome.verified) return std::string();
        if (!outcome.psnr) return ": verified";
        if (std::isinf(*outcome.psnr)) return ": verified, identical";
        char text[64];
        std::snprintf(text, sizeof text, ": verified, PSNR %.2f dB", *outcome.psnr);
        return text;
    }

    void Count(const EntryOutcome& outcome)
    {
        if (outcome.earlierOutput) {
            ++earlierOutputs;
            return;
        }
        switch (outcome.result) {
        case EntryResult::Converted: ++converted; break;
        case EntryResult::Partial: ++partial; break;
        case EntryResult::Skipped: ++skipped; break;
        case EntryResult::Refused: ++refused; break;
        }
    }

    void Say(const EntryOutcome& outcome) const
    {
        // A name may hold a line break or a terminal escape; each report stays one plain line.
        const std::string sourceText = EscapeForTerminal(outcome.source);
        const std::string outputText = EscapeForTerminal(outcome.output);
        const std::string reasonText = EscapeForTerminal(outcome.text);
        const char* source = sourceText.c_str();
        const char* output = outputText.c_str();
        const char* text = reasonText.c_str();
        switch (outcome.result) {
        case EntryResult::Converted:
            if (quiet) break;
            if (outcome.reduced.empty())
                std::fprintf(stderr, "%s -> %s%s\n", source, output, VerificationNote(outcome).c_str());
            else
                std::fprintf(stderr, "%s -> %s: converted, reduced to %s%s\n", source, output, outcome.reduced.c_str(),
                             VerificationNote(outcome).c_str());
            break;
        case EntryResult::Partial:
            if (outcome.reduced.empty()) std::fprintf(stderr, "%s -> %s: partial: %s\n", source, output, text);
            else std::fprintf(stderr, "%s -> %s: partial: %s; reduced to %s\n", source, output, text, outcome.reduced.c_str());
            break;
        case EntryResult::Skipped:
            if (!quiet || !outcome.earlierOutput) std::fprintf(stderr, "%s: skipped: %s\n", source, text);
            break;
        case EntryResult::Refused:
            std::fprintf(stderr, "%s -> %s: not written: %s\n", source, output, text);
            break;
        }
    }

    // On a terminal, one line kept at the bottom: files done of total, rate, time left.
    void ShowProgress()
    {
        if (!progress) return;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        // With 30 of 90 files done after 60 seconds the rate is 0.5 files/s, the 60 remaining
        // files need 120 seconds, and the line ends in "2:00 left". Adding 0.5 rounds to the
        // nearest second, and the two tests for zero avoid a division by it.
        const double rate = elapsed.count() > 0 ? static_cast<double>(done) / elapsed.count() : 0.0;
        const long left = rate > 0 ? static_cast<long>(static_cast<double>(total - done) / rate + 0.5) : 0;
        std::fprintf(stderr, "%zu of %zu files, %.1f files/s, %ld:%02ld left", done, total, rate, left / 60, left % 60);
        std::fflush(stderr);
        shown = true;
    }

    void ClearProgress()
    {
        // Without a line on screen nothing is sent, so the escape sequence below reaches only a
        // terminal.
        if (!shown) return;
        // Returns to the first column and erases to the end of the line, so a shorter line printed
        // next leaves no remains of this one.
        std::fputs("\r\033[K", stderr);
        shown = false;
    }

    const size_t total;
    const bool quiet;
    const bool jsonLines;
    const bool verify;
    const bool progress;
    const std::chrono::steady_clock::time_point start;
    bool shown = false;
    size_t done = 0;
    size_t finishedFiles = 0;
    int earlierOutputs = 0;
    int converted = 0;
    int partial = 0;
    int skipped = 0;
    int refused = 0;
};

// A byte count with an optional K, M or G (powers of 1024, any case, an optional B after it);
// false for anything else, zero and sizes beyond 64 bits.
bool ParseSize(const std::string& text, uint64_t& bytes)
{
    size_t end = 0;
    uint64_t value = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        if (value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + static_cast<uint64_t>(text[end++] - '0');
    }
    if (end == 0 || value == 0) return false;
    std::string unit = text.substr(end);
    for (char& c : unit)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (unit.size() == 2 && unit[1] == 'B') unit.pop_back();
    int shift = 0;
    if (unit == "K") shift = 10;
    else if (unit == "M") shift = 20;
    else if (unit == "G") shift = 30;
    else if (!unit.empty() && unit != "B") return false;
    if (shift != 0 && value > (UINT64_MAX >> shift)) return false;
    bytes = value << shift;
    return true;
}

// The TIFF Compression value a --tiff-compression name stands for; 0 for none given.
uint16_t TiffCompressionCode(std::string name)
{
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name == "none") return 1;
    if (name == "lzw") return 5;
    if (name == "jpeg") return 7;
    if (name == "deflate") return 8;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app(kDescription, "kolvex-convert");
    app.formatter(std::make_shared<PlainHelp>("-t FORMAT[,FORMAT...] [OPTIONS] [FILE...]"));
    app.footer(kFooter);
    app.get_formatter()->column_width(24);
    app.get_formatter()->label("Positionals", "Files");

    std::vector<std::string> targets;
    unsigned jobs = DefaultJobs();
    std::string filesFrom;
    bool nulSeparated = false;
    EntryOptions options;
    std::string report;
    bool quiet = false;
    std::vector<std::string> files;
    // Each -t takes one value (a FILE after it is a file); -t may be repeated.
    app.add_option("-t,--target", targets, "target format; several separated by commas or -t repeated")
        ->type_name("FORMAT[,FORMAT...]")
        ->allow_extra_args(false);
    app.add_option("-j,--jobs", jobs, "files converted at once (default: one per processor; 1 converts in order)")
        ->type_name("N")
        ->check(CLI::Range(1u, 4096u));
    app.add_option("--files-from", filesFrom, "read the FILEs from LIST, one per line (- for standard input)")
        ->type_name("LIST");
    app.add_flag("-0,--null", nulSeparated, "names in --files-from end with NUL, as find -print0 writes them");
    app.add_option("--output-dir", options.outputDir, "write the outputs into DIR instead of beside their sources")
        ->type_name("DIR");
    app.add_option("--report", report, "also report each outcome on standard output as JSON lines")
        ->type_name("jsonl")
        ->check(CLI::IsMember({"jsonl"}));
    app.add_flag("-q,--quiet", quiet, "report only what was not converted; no progress, no summary");
    bool noReduce = false;
    app.add_flag("--no-reduce", noReduce,
                 "refuse a picture the target cannot hold instead of reducing it (to 256 colours, 1 bit or grey)");
    app.add_flag("--gif-truecolour", options.gifTrueColour,
                 "GIF keeps true-colour pictures whole, as tiles of 256 colours (lossless, many frames)");
    app.add_flag("--lossless", options.lossless, "write AVIF, JXL and WEBP targets losslessly");
    // --- Where outputs may go, what is a source, and reading outputs back ---
    std::string base;
    bool includeOutputs = false;
    app.add_flag("--keep-tree", options.keepTree,
                 "with --output-dir, recreate each FILE's folders below DIR, relative to --base");
    app.add_option("--base", base, "with --keep-tree, the folder the tree starts from (default: the common parent of the FILEs)")
        ->type_name("BASE");
    app.add_flag("--include-outputs", includeOutputs, "also convert files named like our outputs (NAME_Kolvex.FORMAT)");
    app.add_flag("--verify", options.verify, "read each output back before it replaces anything, compare with the picture");
    // --- end ---
    // Colour: profiles carried where the target holds one, or everything in sRGB.
    std::string colour;
    app.add_option("--colour", colour, "convert every output to sRGB and write no colour profile")
        ->type_name("srgb")
        ->check(CLI::IsMember({"srgb"}));
    // How the pictures are written and how much memory they may take.
    app.add_option("--quality", options.quality, "quality of lossy outputs (JPG, JP2, JPC, WEBP, AVIF, HEIC, JXL), 1 to 100 (default 90; 100: lossless JPEG 2000)")
        ->type_name("N")
        ->check(CLI::Range(1, 100));
    std::string tiffCompression;
    app.add_option("--tiff-compression", tiffCompression,
                   "TIFF compression (default: as read, else lossless, JPEG only for JPEG sources)")
        ->type_name("none|deflate|lzw|jpeg")
        ->check(CLI::IsMember({"none", "deflate", "lzw", "jpeg"}, CLI::ignore_case));
    std::string memoryLimit;
    app.add_option("--memory-limit", memoryLimit,
                   "largest picture one file may decode to, e.g. 512M, 2G (default: a quarter of the memory, at most 4G)")
        ->type_name("SIZE");
    // What the outputs carry of their sources' metadata, and which way up they are.
    app.add_flag("--keep-orientation", options.keepOrientation,
                 "keep the stored pixels of photos that EXIF says to turn, and carry the tag unchanged");
    std::string strip;
    app.add_option("--strip", strip, "leave out the location (gps) or all metadata (all); default: keep everything")
        ->type_name("gps|all")
        ->check(CLI::IsMember({"gps", "all"}));
    app.add_option("FILE", files, "image files to convert, in the order given");
    // Set last so that they come last in the help.
    app.set_help_flag("-h,--help", "show this help and exit");
    app.set_version_flag("--version", kVersionLine, "show the version and exit");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::puts(kVersionLine);
        return 0;
    } catch (const CLI::ParseError& error) {
        return UsageError(EscapeForTerminal(error.what()));
    }

    if (targets.empty()) return UsageError("no target format given (-t FORMAT)");
    std::vector<std::string> items;
    std::string message;
    for (const std::string& list : targets)
        if (!ParseTargets(list, items, message)) return UsageError(message);
    if (nulSeparated && filesFrom.empty()) return UsageError("-0 needs --files-from");
    if (!filesFrom.empty() && !ReadNameList(filesFrom, nulSeparated, files))
        return UsageError("cannot read the list " + EscapeForTerminal(filesFrom));
    // A list that names nothing (find found no file) is nothing to do, not a mistake.
    if (files.empty() && filesFrom.empty()) return UsageError("no files given");
    // --- Output folder, tree and sources ---
    if (options.keepTree && options.outputDir.empty()) return UsageError("--keep-tree needs --output-dir");
    if (!base.empty() && !options.keepTree) return UsageError("--base needs --keep-tree");
    options.base = base;
    options.skipEarlierOutputs = !includeOutputs;
    if (!options.outputDir.empty()) {
        const std::string reason = MakeFolders(options.outputDir);
        if (!reason.empty())
            return UsageError("cannot create the output folder " + EscapeForTerminal(options.outputDir) + ": " + reason);
    }
    CatchStopSignals();
    options.interrupt = &stopSignal;
    options.stop = &stopSignal;
    // --- end ---

    uint64_t pictureBytes = limits::MachineImageBytes();
    if (!memoryLimit.empty() && !ParseSize(memoryLimit, pictureBytes))
        return UsageError("--memory-limit: not a size: " + EscapeForTerminal(memoryLimit) + " (write 512M, 2G)");
    limits::SetImageBytes(pictureBytes);
    options.reduce = !noReduce;
    if (colour == "srgb") options.colour = ColourOutput::kSrgb;
    options.tiffCompression = TiffCompressionCode(tiffCompression);
    options.strip = strip == "all" ? MetadataStrip::kAll : strip == "gps" ? MetadataStrip::kGps : MetadataStrip::kNone;
    Reporter reporter(files.size(), quiet, report == "jsonl", options.verify);
    ConvertEntries(files, items, options, jobs, [&](EntryReport&& entry) { reporter.Entry(std::move(entry)); });
    // --- Stopped by a signal: 128 + its number, as a shell reports it ---
    if (const int stoppedBy = stopSignal.load(std::memory_order_relaxed); stoppedBy != 0) {
        reporter.Summary(stoppedBy);
        return 128 + stoppedBy;
    }
    // --- end ---
    reporter.Summary();
    return reporter.AllConverted() ? 0 : 1;
}
