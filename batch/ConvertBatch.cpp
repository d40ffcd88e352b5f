// The batch: every entry gets its own image, read by extension then by content, and written
// under its own name plus "_Kolvex." and each chosen format name. A file that cannot be read
// is skipped with the reason; an output is only ever replaced by a complete one (OutputFile).
#include "batch/ConvertBatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "batch/FormatNames.h"
#include "batch/OutputFile.h"
#include "batch/Reduce.h"
#include "batch/Upright.h"
#include "batch/metadata/OutputMetadata.h"
#include "batch/Widen.h"
#include "image/CodecSlot.h"
#include "image/ImageFormat.h"
#include "image/KvFile.h"
#include "image/KvImage.h"

namespace {

std::string LowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// Opens a source for reading and says why when it cannot be read, from what the open and the
// file's own status tell, not from an errno left behind later.
FileHandle OpenSource(const std::string& path, std::string& reason)
{
    // Not blocking: a named pipe in the list must not hang the batch waiting for a writer.
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        reason = SystemReason(errno);
        return nullptr;
    }
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        reason = SystemReason(errno);
    } else if (S_ISDIR(status.st_mode)) {
        reason = SystemReason(EISDIR);
    } else if (!S_ISREG(status.st_mode)) {
        reason = "not a regular file";
    } else if (status.st_size == 0) {
        reason = "empty file";
    } else if (fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0) {
        reason = SystemReason(errno);
    }
    if (!reason.empty()) {
        close(descriptor);
        return nullptr;
    }
    FileHandle file(fdopen(descriptor, "rb"));
    if (!file) {
        reason = SystemReason(errno);
        close(descriptor);
    }
    return file;
}

// The slot serving format; null for 0 and for ids no codec serves.
const CodecSlot* SlotServing(uint32_t format)
{
    if (format == FORMAT_UNKNOWN) return nullptr;
    for (const CodecSlot& slot : CodecFallbackOrder())
        if (slot.Serves(format)) return &slot;
    return nullptr;
}

// The decoder the extension names first, then every decoder by content, as KvImage::Load does,
// on the stream already opened. A failed first attempt's text is kept when the fallback finds
// nothing either, since it says more than "unknown format".
bool DecodeSource(KvImage& image, FILE* file, uint32_t format)
{
    KvIOFile stream(file);
    return image.DecodeAsClaimed(&stream, format);
}

bool HasEncoder(uint32_t format)
{
    const CodecSlot* slot = SlotServing(format);
    return slot && slot->make != nullptr;
}

// Writing the output would destroy the source when the source's own directory entry is the
// output's name (the source is a link to it). A link at the output name is fine: it is
// replaced, not followed.
bool OutputReplacesSource(const std::string& source, const std::string& output)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path sourceEntry = fs::canonical(source, error);
    if (error) return false;
    const fs::path outputPath(output);
    const fs::path outputFolder = fs::weakly_canonical(outputPath.parent_path().empty() ? "." : outputPath.parent_path(), error);
    if (error) return false;
    return sourceEntry == outputFolder / outputPath.filename();
}

EntryOutcome WriteTarget(KvImage& image, const std::string& entry, const std::string& item, const EntryOptions& options)
{
    EntryOutcome outcome{entry, OutputFor(entry, item, options), EntryResult::Refused, std::string(), std::string()};
    // An item outside the table (only a caller of its own can pass one) is mapped as the
    // drop-down's items always were, by its first three letters.
    const FormatName* name = FindFormatName(item);
    const uint32_t format = name ? name->format : FormatFromExtension(item);
    if (!HasEncoder(format)) {
        outcome.text = "no encoder for " + (name ? std::string(name->name) : OnDiskPath(item));
        return outcome;
    }
    if (OutputReplacesSource(entry, outcome.output)) {
        outcome.text = "output name leads to the source file";
        return outcome;
    }
    OutputFile output;
    outcome.text = output.Create(outcome.output);
    if (!outcome.text.empty()) {
        outcome.text = "cannot create output file: " + outcome.text;
        return outcome;
    }
    // A picture the encoder would refuse as it is but takes widened without loss is widened in
    // a copy, so the other targets of the entry still get the picture as read.
    std::unique_ptr<KvImage> widened;
    KvImage* encodedImage = &image;
    const Widening widening = WideningFor(image, format);
    if (widening != Widening::None) {
        widened = std::make_unique<KvImage>(image);
        if (Widen(*widened, widening)) encodedImage = widened.get();
    }
    // A picture the target cannot hold even widened is reduced the same way, in a copy.
    ReductionChoice choice;
    choice.gifTrueColour = options.gifTrueColour;
    const Reduction reduction = options.reduce ? ReductionFor(*encodedImage, format, choice) : Reduction::None;
    if (reduction != Reduction::None) {
        if (!widened) widened = std::make_unique<KvImage>(image);
        outcome.reduced = Reduce(*widened, reduction);
        if (outcome.reduced.empty()) {
            outcome.text = widened->LastError();
            return outcome;
        }
        encodedImage = widened.get();
    }
    encodedImage->Info().lastError[0] = '\0';
    const bool encoded = encodedImage->Encode(&output.Stream(), format);
    // A write that fell short is the real reason, whatever the encoder made of it.
    outcome.text = output.WriteError();
    if (!encoded) {
        if (outcome.text.empty()) outcome.text = encodedImage->LastError();
        if (outcome.text.empty()) outcome.text = "encoder failed";
        return outcome;
    }
    // Formats whose encoders have no place for EXIF, XMP or IPTC get them once the file is
    // whole; a file that cannot take them is still written, and the outcome says what it lacks.
    std::function<std::string(const std::string&)> finish;
    const KvMetadata& carried = encodedImage->Metadata();
    if ((format == FORMAT_TIF || format == FORMAT_JP2) &&
        !(carried.Exif().empty() && carried.Xmp().empty() && carried.Iptc().empty()))
        finish = [&carried](const std::string& path) { return EmbedMetadataInFile(path, carried); };
    std::string note;
    if (outcome.text.empty()) outcome.text = output.Commit(finish, &note);
    if (outcome.text.empty() && !note.empty() && outcome.reduced.empty()) outcome.reduced = "no metadata (" + note + ")";
    if (!outcome.text.empty()) return outcome;
    if (image.IsPartial()) {
        outcome.result = EntryResult::Partial;
        outcome.text = image.Damage();
    } else {
        outcome.result = EntryResult::Converted;
    }
    return outcome;
}

// Turns the picture upright where its orientation asks and the user did not say otherwise,
// and hands the outputs the metadata they are to carry, edited to match.
void PrepareOutputPicture(KvImage& image, const EntryOptions& options)
{
    const KvMetadata& metadata = image.Metadata();
    const uint16_t orientation = metadata.orientation;
    // A decoder that already turned the picture (TIFF) leaves it upright whatever the option:
    // its stored pixels are no longer at hand.
    bool upright = metadata.orientationApplied && orientation > 1;
    if (!options.keepOrientation && !metadata.orientationApplied && orientation > 1 && orientation <= 8)
        upright = TurnUpright(image, orientation);
    MetadataEdit edit{options.strip, upright, image.Width(), image.Height()};
    std::shared_ptr<const KvMetadata> record = MetadataForOutput(image.MetadataRecord(), edit);
    if (record != image.MetadataRecord()) image.ShareMetadata(std::move(record));
}

}  // namespace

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

std::string OutputFor(const std::string& entry, const std::string& item, const EntryOptions& options)
{
    const std::string beside = OnDiskPath(OutputPathFor(entry, item));
    if (options.outputDir.empty()) return beside;
    const size_t slash = beside.rfind('/');
    const std::string name = slash == std::string::npos ? beside : beside.substr(slash + 1);
    return options.outputDir.back() == '/' ? options.outputDir + name : options.outputDir + '/' + name;
}

std::vector<EntryOutcome> ConvertEntry(const std::string& entry, std::span<const std::string> items,
                                       const EntryOptions& options)
{
    if (options.interrupt && options.interrupt->load(std::memory_order_relaxed) != 0)
        return {EntryOutcome{entry, std::string(), EntryResult::Skipped, "Cancelled"}};
    if (options.started) options.started(entry);
    struct EndReport {
        const EntryOptions& options;
        const std::string& entry;
        ~EndReport()
        {
            if (options.ended) options.ended(entry);
        }
    } endReport{options, entry};
    std::string reason;
    KvImage image(FORMAT_UNKNOWN);
    image.SetInterruptSignal(options.interrupt);
    {
        const FileHandle file = OpenSource(entry, reason);
        if (file && !DecodeSource(image, file.get(), FormatFromExtension(LowerAscii(ExtensionOf(entry))))) {
            reason = image.LastError();
            if (reason.empty()) reason = "cannot be read";
        }
    }
    if (!reason.empty()) return {EntryOutcome{entry, std::string(), EntryResult::Skipped, reason, std::string()}};
    if (options.quality > 0) image.SetQuality(static_cast<float>(std::min(options.quality, 100)));
    PrepareOutputPicture(image, options);
    std::vector<EntryOutcome> outcomes;
    for (const std::string& item : items) outcomes.push_back(WriteTarget(image, entry, item, options));
    return outcomes;
}

void ConvertBatch(const std::vector<std::string>& entries, std::span<const std::string> items, BatchHost& host)
{
    bool chosen = !items.empty();
    for (const std::string& item : items) chosen = chosen && !item.empty();
    if (!chosen) {
        host.RequestFormatChoice();
        return;
    }
    for (const std::string& entry : entries)
        for (const EntryOutcome& outcome : ConvertEntry(entry, items)) host.EntryDone(outcome);
}

void ConvertBatch(const std::vector<std::string>& entries, const std::string& item, BatchHost& host)
{
    ConvertBatch(entries, std::span<const std::string>(&item, 1), host);
}
