// The batch loop: every entry gets its own image, loaded by extension then by content, and
// saved under its own name plus "_Kolvex." and the chosen format name. A file that cannot be
// read is skipped; an encoder's refusal leaves an empty output file.
#include "app/ConvertBatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image/ImageFormat.h"
#include "image/KvImage.h"

namespace {

std::string LowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// An output name can only meet its source through a link; writing it would truncate the source.
bool IsSameFile(const std::string& a, const std::string& b)
{
    struct stat first, second;
    if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

const std::vector<std::string>& FormatItems()
{
    static const std::vector<std::string> items = {
        "BMP ", "GIF ", "JPG ", "PNG ", "MNG ", "ICO ", "TIF ", "TGA ", "PCX ", "WBMP ",
        "WMF ", "JBG ", "JP2 ", "JPC ", "PGX ", "PNM ", "RAS ", "SKA ", "RAW ",
    };
    return items;
}

std::string ExtensionOf(const std::string& path)
{
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string OutputPathFor(const std::string& path, const std::string& item)
{
    return path + "_Kolvex." + item;
}

std::string OnDiskPath(const std::string& path)
{
    size_t end = path.size();
    while (end > 0 && path[end - 1] == ' ') --end;
    return path.substr(0, end);
}

void ConvertBatch(const std::vector<std::string>& entries, const std::string& item, BatchHost& host)
{
    if (item.empty()) {
        host.RequestFormatChoice();
        return;
    }
    const uint32_t targetFormat = FormatFromExtension(item);
    for (const std::string& entry : entries) {
        EntryOutcome outcome{entry, std::string(), EntryResult::ReadFailed, std::string()};
        const uint32_t sourceFormat = FormatFromExtension(LowerAscii(ExtensionOf(entry)));
        KvImage image(FORMAT_UNKNOWN);
        if (!image.Load(entry.c_str(), sourceFormat)) {
            outcome.text = image.LastError();
            if (outcome.text.empty() && access(entry.c_str(), R_OK) != 0) outcome.text = std::strerror(errno);
            host.EntryDone(outcome);
            continue;
        }
        const std::string output = OnDiskPath(OutputPathFor(entry, item));
        if (IsSameFile(entry, output)) {
            outcome.result = EntryResult::Refused;
            outcome.text = "output name leads to the source file";
            host.EntryDone(outcome);
            continue;
        }
        image.Info().lastError[0] = '\0';
        outcome.output = output;
        if (image.Save(output.c_str(), targetFormat)) {
            outcome.result = EntryResult::Written;
        } else {
            outcome.result = EntryResult::Refused;
            outcome.text = image.LastError();
            if (outcome.text.empty()) {
                outcome.text = std::string("cannot create output file: ") + std::strerror(errno);
                outcome.output.clear();
            }
        }
        host.EntryDone(outcome);
    }
}
