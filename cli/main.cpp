// kolvex-convert: the batch converter for scripts. Converts each FILE beside itself as
// FILE_Kolvex.FORMAT, exactly as the window's Convert button does, and says what happened.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/ConvertBatch.h"

namespace {

constexpr const char* kUsage =
    "usage: kolvex-convert -t FORMAT FILE...\n"
    "Writes each FILE beside itself as FILE_Kolvex.FORMAT.\n"
    "FORMAT: BMP GIF JPG PNG MNG ICO TIF TGA PCX WBMP WMF JBG JP2 JPC PGX PNM RAS SKA RAW (any case)\n"
    "Exit status: 0 every file converted, 1 some file skipped or refused, 2 usage error.\n";

std::string UpperAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The drop-down item for a format name, or empty when the name is not one of the nineteen.
std::string ItemFor(const std::string& name)
{
    const std::string wanted = UpperAscii(name) + " ";
    for (const std::string& item : FormatItems())
        if (item == wanted) return item;
    return std::string();
}

class ReportingHost : public BatchHost {
public:
    void RequestFormatChoice() override { std::fprintf(stderr, "kolvex-convert: no target format chosen\n"); }

    void EntryDone(const EntryOutcome& outcome) override
    {
        switch (outcome.result) {
        case EntryResult::Written:
            ++converted;
            std::fprintf(stderr, "%s -> %s\n", outcome.source.c_str(), outcome.output.c_str());
            break;
        case EntryResult::ReadFailed:
            ++skipped;
            std::fprintf(stderr, "%s: skipped: %s\n", outcome.source.c_str(),
                         outcome.text.empty() ? "unreadable" : outcome.text.c_str());
            break;
        case EntryResult::Refused:
            ++refused;
            if (outcome.output.empty())
                std::fprintf(stderr, "%s: not written: %s\n", outcome.source.c_str(), outcome.text.c_str());
            else
                std::fprintf(stderr, "%s -> %s: written empty or incomplete: %s\n", outcome.source.c_str(),
                             outcome.output.c_str(), outcome.text.empty() ? "encoder failed" : outcome.text.c_str());
            break;
        }
    }

    int converted = 0;
    int skipped = 0;
    int refused = 0;
};

int UsageError(const char* message)
{
    std::fprintf(stderr, "kolvex-convert: %s (see --help)\n", message);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string format;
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
            format = argv[++i];
        } else if (!optionsEnded && argument.rfind("-t", 0) == 0 && argument.size() > 2) {
            format = argument.substr(2);
        } else if (!optionsEnded && argument.size() > 1 && argument[0] == '-') {
            return UsageError(("unknown option " + argument).c_str());
        } else {
            files.push_back(argument);
        }
    }
    if (format.empty()) return UsageError("no target format given (-t FORMAT)");
    const std::string item = ItemFor(format);
    if (item.empty()) return UsageError(("unknown format " + format).c_str());
    if (files.empty()) return UsageError("no files given");

    ReportingHost host;
    ConvertBatch(files, item, host);
    std::fprintf(stderr, "%d converted, %d skipped, %d not written or written empty\n", host.converted,
                 host.skipped, host.refused);
    return host.skipped == 0 && host.refused == 0 ? 0 : 1;
}
