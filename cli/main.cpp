// kolvex-convert: the batch converter for scripts. Converts each FILE beside itself as
// FILE_Kolvex.FORMAT for every FORMAT asked for, reading each FILE once, as the window's
// Convert button does, and says what happened to each.
#include <cstdio>
#include <string>
#include <vector>

#include "batch/ConvertBatch.h"
#include "batch/FormatNames.h"

namespace {

constexpr const char* kUsage =
    "usage: kolvex-convert -t FORMAT[,FORMAT...] FILE...\n"
    "Writes each FILE beside itself as FILE_Kolvex.FORMAT, for every FORMAT given; each FILE\n"
    "is read once. An output appears only when complete: a refused or failed one leaves no\n"
    "file and an earlier output of the same name untouched.\n"
    "FORMAT: BMP GIF JPG PNG MNG ICO TIF TGA PCX WBMP WMF JBG JP2 JPC PGX PNM RAS SKA RAW (any case)\n"
    "Each outcome is reported on standard error:\n"
    "  FILE -> OUTPUT                    converted\n"
    "  FILE -> OUTPUT: partial: REASON   written from a damaged FILE, as much as could be read\n"
    "  FILE: skipped: REASON             FILE could not be read; nothing written\n"
    "  FILE -> OUTPUT: not written: REASON\n"
    "Exit status: 0 every output converted, 1 some file partial, skipped or not written,\n"
    "2 usage error.\n";

class ReportingHost : public BatchHost {
public:
    void RequestFormatChoice() override { std::fprintf(stderr, "kolvex-convert: no target format chosen\n"); }

    void EntryDone(const EntryOutcome& outcome) override
    {
        const char* source = outcome.source.c_str();
        const char* output = outcome.output.c_str();
        const char* text = outcome.text.c_str();
        switch (outcome.result) {
        case EntryResult::Converted:
            ++converted;
            std::fprintf(stderr, "%s -> %s\n", source, output);
            break;
        case EntryResult::Partial:
            ++partial;
            std::fprintf(stderr, "%s -> %s: partial: %s\n", source, output, text);
            break;
        case EntryResult::Skipped:
            ++skipped;
            std::fprintf(stderr, "%s: skipped: %s\n", source, text);
            break;
        case EntryResult::Refused:
            ++refused;
            std::fprintf(stderr, "%s -> %s: not written: %s\n", source, output, text);
            break;
        }
    }

    bool AllConverted() const { return partial == 0 && skipped == 0 && refused == 0; }

    int converted = 0;
    int partial = 0;
    int skipped = 0;
    int refused = 0;
};

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "kolvex-convert: %s (see --help)\n", message.c_str());
    return 2;
}

// "PNG,tif,JPG" -> the items "PNG ", "TIF ", "JPG "; false with a message for an unknown or
// repeated name, since a repeat would only write the same output twice.
bool ParseTargets(const std::string& list, std::vector<std::string>& items, std::string& message)
{
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const FormatName* format = name.empty() ? nullptr : FindFormatName(name);
        if (!format) {
            message = name.empty() ? "empty format name in " + list : "unknown format " + name;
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

}  // namespace

int main(int argc, char** argv)
{
    std::string targets;
    std::vector<std::string> files;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (argument == "--help" || argument == "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!optionsEnded && argument == "--version") {
            std::puts("kolvex-convert 1.0");
            return 0;
        } else if (!optionsEnded && argument == "-t") {
            if (i + 1 >= argc) return UsageError("-t needs a format name");
            targets = argv[++i];
        } else if (!optionsEnded && argument.rfind("-t", 0) == 0 && argument.size() > 2) {
            targets = argument.substr(2);
        } else if (!optionsEnded && argument.size() > 1 && argument[0] == '-') {
            return UsageError("unknown option " + argument);
        } else {
            files.push_back(argument);
        }
    }
    if (targets.empty()) return UsageError("no target format given (-t FORMAT)");
    std::vector<std::string> items;
    std::string message;
    if (!ParseTargets(targets, items, message)) return UsageError(message);
    if (files.empty()) return UsageError("no files given");

    ReportingHost host;
    ConvertBatch(files, items, host);
    std::fprintf(stderr, "%d converted, %d partial, %d skipped, %d not written\n", host.converted, host.partial,
                 host.skipped, host.refused);
    return host.AllConverted() ? 0 : 1;
}
