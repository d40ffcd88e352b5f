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
#include <string_view>
#include <optional>

#include "batch/Colour.h"
#include "batch/FormatNames.h"
#include "batch/MemoryBudget.h"
#include "batch/OutputFile.h"
#include "batch/Reduce.h"
#include "batch/Transcode.h"
#include "batch/Verify.h"
#include "batch/Upright.h"
#include "batch/metadata/OutputMetadata.h"
#include "batch/Widen.h"
#include "image/CodecHeader.h"
#include "image/CodecSlot.h"
#include "image/EncoderAccepts.h"
#include "image/ImageFormat.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "image/Limits.h"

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

std::optional<CodecHeader> HeaderOf(FILE* file, uint32_t format)
{
    KvIOFile stream(file);
    CodecHeader found;
    if (!KvImage::ReadHeaderAsClaimed(&stream, format, found)) return std::nullopt;
    return found;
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

std::string NormalFolder(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = fs::path(path);
    absolute = absolute.lexically_normal();
    std::string text = absolute.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The folder of entry below base ("" for base itself), or nothing when entry is not inside base.
std::optional<std::string> TreeFolder(const std::string& entry, const std::string& base)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(NormalFolder(entry)).parent_path();
    const fs::path root = fs::path(NormalFolder(base.empty() ? "." : base));
    const fs::path relative = folder.lexically_relative(root);
    if (relative.empty()) return std::nullopt;
    // Lexically normal absolute paths: a relative path that climbs is one outside base, and
    // nothing below base can lead out of the output folder.
    for (const fs::path& part : relative)
        if (part == "..") return std::nullopt;
    return relative == "." ? std::string() : relative.string();
}

bool Raised(const std::atomic<int32_t>* signal)
{
    return signal && signal->load(std::memory_order_relaxed) != 0;
}

bool Interrupted(const EntryOptions& options)
{
    return Raised(options.interrupt) || Raised(options.stop);
}

bool Stopped(const EntryOptions& options)
{
    return Raised(options.stop);
}

// A target keeps a deep picture's samples when it writes deep samples in all of its channels.
bool TakesDeep(const EncoderAccepts& accepts, uint32_t channels)
{
    const bool withAlpha = channels == 2 || channels == 4;
    const bool colour = channels >= 3;
    return accepts.deepSamples && (!withAlpha || accepts.alpha) && (!colour || accepts.colour);
}

bool AnyTakesDeep(std::span<const std::string> items)
{
    for (const std::string& item : items) {
        const FormatName* name = FindFormatName(item);
        if (EncoderAcceptsFor(name ? name->format : FormatFromExtension(item)).deepSamples) return true;
    }
    return false;
}

bool CarriedByAny(uint32_t sourceFormat, std::span<const std::string> items)
{
    for (const std::string& item : items) {
        const FormatName* name = FindFormatName(item);
        if (CarriesCoding(sourceFormat, name ? name->format : FormatFromExtension(item))) return true;
    }
    return false;
}

// source: the picture as read. A target that takes 8-bit samples gets the 8-bit form of a deep
// one, made once for all such targets of the entry (eightBit) and exactly what an 8-bit decode
// of the file gives. deepSource: the same file decoded with its samples of more than 8 bits
// kept, or null; a conversion to sRGB starts from it, as its 8-bit picture would lose the
// shadows' steps. coding: the source's coded bytes when the picture goes out as it was read,
// or null; a target that can carry them over takes them instead of the pixels.
EntryOutcome WriteTarget(KvImage& source, std::unique_ptr<KvImage>& eightBit, const KvImage* deepSource,
                         const SourceCoding* coding, const std::string& entry, const std::string& item,
                         const EntryOptions& options)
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
    KvImage* picture = &source;
    if (source.IsDeep() && !TakesDeep(EncoderAcceptsFor(format), source.DeepChannels())) {
        if (!eightBit) {
            eightBit = std::make_unique<KvImage>(FORMAT_UNKNOWN);
            if (!source.EightBitView(*eightBit)) {
                outcome.text = eightBit->LastError();
                eightBit.reset();
                return outcome;
            }
        }
        picture = eightBit.get();
    }
    KvImage& image = *picture;
    if (options.claims) {
        const std::string earlier = options.claims->EarlierWriter(outcome.output, entry);
        if (!earlier.empty()) {
            outcome.text = "would replace the output of " + earlier;
            return outcome;
        }
    }
    if (!options.outputDir.empty()) {
        outcome.text = MakeFolders(FolderOf(outcome.output));
        if (!outcome.text.empty()) {
            outcome.text = "cannot create the output folder: " + outcome.text;
            return outcome;
        }
    }
    auto output = std::make_unique<OutputFile>();
    outcome.text = output->Create(outcome.output);
    if (!outcome.text.empty()) {
        outcome.text = "cannot create output file: " + outcome.text;
        return outcome;
    }
    // A picture the encoder would refuse as it is but takes widened without loss is widened in
    // a copy, so the other targets of the entry still get the picture as read.
    // A deep picture reaches only targets that hold it as it is.
    std::unique_ptr<KvImage> widened;
    KvImage* encodedImage = &image;
    // Colours a target cannot describe by the file's profile are taken to sRGB in the copy.
    if (NeedsSrgb(image, format, options.colour)) {
        widened = std::make_unique<KvImage>(deepSource ? *deepSource : source.IsDeep() ? source : image);
        bool converted = ConvertToSrgb(*widened);
        // A deep target keeps the converted samples deep; the others take their 8-bit form.
        if (converted && widened->IsDeep() && !TakesDeep(EncoderAcceptsFor(format), widened->DeepChannels())) {
            auto view = std::make_unique<KvImage>(FORMAT_UNKNOWN);
            converted = widened->EightBitView(*view);
            if (converted) widened = std::move(view);
        }
        if (!converted) {
            outcome.text = widened->LastError();
            if (outcome.text.empty()) outcome.text = "out of memory";
            return outcome;
        }
        encodedImage = widened.get();
    }
    const Widening widening = encodedImage->IsDeep() ? Widening::None : WideningFor(*encodedImage, format);
    if (widening != Widening::None) {
        if (!widened) widened = std::make_unique<KvImage>(image);
        if (Widen(*widened, widening)) encodedImage = widened.get();
    }
    // A picture the target cannot hold even widened is reduced the same way, in a copy.
    ReductionChoice choice;
    choice.gifTrueColour = options.gifTrueColour;
    const Reduction reduction = options.reduce && !image.IsDeep() ? ReductionFor(*encodedImage, format, choice)
                                                                  : Reduction::None;
    if (reduction != Reduction::None) {
        if (!widened) widened = std::make_unique<KvImage>(image);
        outcome.reduced = Reduce(*widened, reduction);
        if (outcome.reduced.empty()) {
            outcome.text = widened->LastError();
            return outcome;
        }
        encodedImage = widened.get();
    }
    // An XMP packet longer than a JPEG segment goes split, in a view that shares the pixels.
    KvImage jpegView(FORMAT_UNKNOWN);
    if (format == FORMAT_JPG) {
        std::shared_ptr<const KvMetadata> split = MetadataForJpeg(encodedImage->MetadataRecord());
        if (split != encodedImage->MetadataRecord()) {
            jpegView.BorrowFrom(encodedImage);
            jpegView.ShareMetadata(std::move(split));
            encodedImage = &jpegView;
        }
    }
    encodedImage->Info().lastError[0] = '\0';
    bool encoded = false;
    std::vector<uint8_t> coded;
    if (coding && encodedImage == &source && Transcode(*coding, format, coded)) {
        encoded = output->Stream().Write(coded.data(), 1, static_cast<uint32_t>(coded.size())) == coded.size();
        if (!encoded) encodedImage->SetLastError("cannot write the file");
    } else {
        encoded = encodedImage->Encode(&output->Stream(), format);
    }
    // A write that fell short is the real reason, whatever the encoder made of it.
    outcome.text = output->WriteError();
    if (Stopped(options)) {
        outcome.text = "interrupted";
        outcome.interrupted = true;
        return outcome;
    }
    if (!encoded) {
        if (outcome.text.empty()) outcome.text = encodedImage->LastError();
        if (outcome.text.empty()) outcome.text = "encoder failed";
        return outcome;
    }
    if (outcome.text.empty() && options.verify) {
        output->Stream().Flush();
        outcome.text = output->WriteError();
        if (outcome.text.empty()) {
            const Verification verification = VerifyOutput(*encodedImage, output->Stream(), format);
            outcome.psnr = verification.psnr;
            outcome.text = verification.text;
            outcome.verified = verification.matched;
        }
    }
    // Formats whose encoders have no place for EXIF, XMP or IPTC get them once the file is
    // whole; a file that cannot take them is still written, and the outcome says what it lacks.
    const KvMetadata& carried = encodedImage->Metadata();
    if (outcome.text.empty() && (format == FORMAT_TIF || format == FORMAT_JP2) &&
        !(carried.Exif().empty() && carried.Xmp().empty() && carried.Iptc().empty())) {
        std::string note;
        outcome.text = output->Edit([&carried](const std::string& path) { return EmbedMetadataInFile(path, carried); }, note);
        if (outcome.text.empty() && !note.empty() && outcome.reduced.empty()) outcome.reduced = "no metadata (" + note + ")";
    }
    // The last moment to give up: past the rename the output is there to stay.
    if (outcome.text.empty() && Stopped(options)) {
        outcome.text = "interrupted";
        outcome.interrupted = true;
        return outcome;
    }
    if (outcome.text.empty() && options.pendingOutputs) {
        outcome.text = output->Finish();
        if (outcome.text.empty()) options.pendingOutputs->Add(std::move(output));
    } else if (outcome.text.empty()) {
        outcome.text = output->Commit(options.folderSyncs);
    }
    if (!outcome.text.empty()) {
        outcome.verified = false;
        return outcome;
    }
    if (options.claims) options.claims->Wrote(outcome.output, entry);
    if (image.IsPartial()) {
        outcome.result = EntryResult::Partial;
        outcome.text = image.Damage();
    } else {
        outcome.result = EntryResult::Converted;
    }
    return outcome;
}

// A picture converted to sRGB for some target is read again keeping samples wider than 8
// bits, when the file has them: only such files pay for a second decode.
std::unique_ptr<KvImage> DeepSourceFor(const KvImage& image, const std::string& entry, std::span<const std::string> items,
                                       const EntryOptions& options)
{
    bool converting = false;
    for (const std::string& item : items) {
        const FormatName* name = FindFormatName(item);
        converting = converting || NeedsSrgb(image, name ? name->format : FormatFromExtension(item), options.colour);
    }
    if (!converting || image.IsPartial()) return nullptr;
    const CodecSlot* slot = SlotServing(image.Format());
    if (!slot || !slot->make) return nullptr;
    std::string reason;
    const FileHandle file = OpenSource(entry, reason);
    if (!file) return nullptr;
    {
        // The header says whether the samples are wider than 8 bits, before any pixel is read.
        const std::unique_ptr<KvImage> codec = slot->make();
        KvIOFile stream(file.get());
        CodecHeader found;
        if (!codec || !slot->header(*codec, &stream, image.Format(), found) || found.bitsPerSample <= 8) return nullptr;
        if (std::fseek(file.get(), 0, SEEK_SET) != 0) return nullptr;
    }
    auto deep = std::make_unique<KvImage>(FORMAT_UNKNOWN);
    deep->SetInterruptSignal(options.interrupt);
    deep->Info().keepDeepSamples = true;
    if (options.quality > 0) deep->SetQuality(static_cast<float>(std::min(options.quality, 100)));
    if (!DecodeSource(*deep, file.get(), image.Format()) || !deep->IsDeep() || deep->Width() != image.Width() ||
        deep->Height() != image.Height())
        return nullptr;
    return deep;
}

// Turns the picture upright where its orientation asks and the user did not say otherwise,
// and hands the outputs the metadata they are to carry, edited to match. With asRead: whether
// the picture goes out as it was read, the batch having neither turned nor converted it nor
// left any metadata out. Restating what the decoder's own turn or a stale size changed in
// the EXIF does not count: the file said it all already.
void PrepareOutputPicture(KvImage& image, const EntryOptions& options, bool* asRead = nullptr)
{
    const KvMetadata& metadata = image.Metadata();
    const uint16_t orientation = metadata.orientation;
    // A decoder that already turned the picture (TIFF) leaves it upright whatever the option:
    // its stored pixels are no longer at hand.
    bool upright = metadata.orientationApplied && orientation > 1;
    bool turned = false;
    if (!options.keepOrientation && !metadata.orientationApplied && orientation > 1 && orientation <= 8)
        upright = turned = TurnUpright(image, orientation);
    // Without any metadata, not even the profile, the colours go to sRGB first so that they
    // still look the same.
    bool converted = false;
    if (options.strip == MetadataStrip::kAll && !metadata.Icc().empty() && !metadata.iccApplied) {
        ConvertToSrgb(image);
        converted = true;
    }
    const std::shared_ptr<const KvMetadata> read = image.MetadataRecord();
    MetadataEdit edit{options.strip, upright, image.Width(), image.Height()};
    std::shared_ptr<const KvMetadata> record = MetadataForOutput(read, edit);
    if (asRead) *asRead = !turned && !converted && MetadataForOutput(read, MetadataEdit{options.strip}) == read;
    if (record != read) image.ShareMetadata(std::move(record));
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
    std::string folder = options.outputDir.back() == '/' ? options.outputDir : options.outputDir + '/';
    if (options.keepTree) {
        const std::optional<std::string> below = TreeFolder(entry, options.base);
        if (below && !below->empty()) folder += *below + '/';
    }
    return folder + name;
}

std::string CommonParent(const std::vector<std::string>& entries)
{
    namespace fs = std::filesystem;
    std::optional<fs::path> common;
    for (const std::string& entry : entries) {
        const fs::path folder = fs::path(NormalFolder(entry)).parent_path();
        if (!common) {
            common = folder;
            continue;
        }
        fs::path shared;
        for (auto a = common->begin(), b = folder.begin(); a != common->end() && b != folder.end() && *a == *b; ++a, ++b)
            shared /= *a;
        common = shared;
    }
    if (!common || common->empty()) return entries.empty() ? NormalFolder(".") : std::string("/");
    return common->string();
}

bool IsEarlierOutputName(const std::string& path)
{
    constexpr std::string_view kSuffix = "_Kolvex.";
    const size_t at = path.rfind(kSuffix);
    if (at == std::string::npos || path.find('/', at) != std::string::npos) return false;
    const std::string_view name = std::string_view(path).substr(at + kSuffix.size());
    for (const FormatName& format : kFormatNames)
        if (name == format.name) return true;
    return false;
}

std::string OutputClaims::Key(const std::string& path)
{
    namespace fs = std::filesystem;
    const std::string folder = FolderOf(path);
    auto found = folders.find(folder);
    if (found == folders.end()) {
        std::error_code error;
        fs::path resolved = fs::weakly_canonical(folder, error);
        if (error) resolved = fs::absolute(folder, error).lexically_normal();
        found = folders.emplace(folder, resolved.string()).first;
    }
    return found->second + '/' + fs::path(path).filename().string();
}

std::string OutputClaims::EarlierWriter(const std::string& output, const std::string& source)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const std::string resolved = fs::weakly_canonical(source, error).string();
    std::lock_guard lock(mutex);
    const auto found = writers.find(Key(output));
    if (found == writers.end() || (!error && found->second.second == resolved)) return std::string();
    return found->second.first;
}

void OutputClaims::Wrote(const std::string& output, const std::string& source)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const std::string resolved = fs::weakly_canonical(source, error).string();
    std::lock_guard lock(mutex);
    writers.emplace(Key(output), std::make_pair(source, error ? source : resolved));
}

std::vector<EntryOutcome> ConvertEntry(const std::string& entry, std::span<const std::string> items,
                                       const EntryOptions& options)
{
    if (options.skipEarlierOutputs && IsEarlierOutputName(entry)) {
        EntryOutcome outcome{entry, std::string(), EntryResult::Skipped, "is an output of an earlier run"};
        outcome.earlierOutput = true;
        return {outcome};
    }
    if (options.keepTree && !options.outputDir.empty() && !TreeFolder(entry, options.base))
        return {EntryOutcome{entry, std::string(), EntryResult::Skipped,
                             "is outside the base folder " + NormalFolder(options.base.empty() ? "." : options.base)}};
    if (Interrupted(options)) {
        EntryOutcome outcome{entry, std::string(), EntryResult::Skipped, "interrupted"};
        outcome.interrupted = true;
        return {outcome};
    }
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
    const bool keepDeep = AnyTakesDeep(items);
    // The header first, when memory is shared with other entries: the entry waits until its
    // pictures fit beside theirs.
    std::optional<CodecHeader> found;
    struct Reservation {
        MemoryBudget* budget = nullptr;
        uint64_t bytes = 0;
        ~Reservation()
        {
            if (budget) budget->Return(bytes);
        }
    } reservation;
    const uint32_t claimed = FormatFromExtension(LowerAscii(ExtensionOf(entry)));
    KvImage image(FORMAT_UNKNOWN);
    SourceCoding coding;
    image.SetInterruptSignal(options.stop ? options.stop : options.interrupt);
    // Samples wider than 8 bits are kept only when a target writes them; 8-bit targets alone
    // get the file's 8-bit decode directly.
    image.Info().keepDeepSamples = keepDeep;
    {
        const FileHandle file = OpenSource(entry, reason);
        if (file && options.memoryBudget) {
            found = HeaderOf(file.get(), claimed);
            if (found) {
                reservation.budget = options.memoryBudget;
                reservation.bytes = PictureBytesEstimate(*found, keepDeep);
                options.memoryBudget->Reserve(reservation.bytes);
            }
        }
        const bool decoded = file && DecodeSource(image, file.get(), claimed);
        // A JPEG or JPEG XL source with a target that can carry its coded data over keeps its
        // bytes, read from the same open file as the pixels.
        if (decoded && !image.IsPartial() && CarriedByAny(image.Format(), items)) KeepCoding(file.get(), image.Format(), coding);
        if (file && !decoded) {
            reason = image.LastError();
            if (reason.empty()) reason = "cannot be read";
            // The cap's own text names a constant; the header says what was asked for.
            if (reason == "KVIMAGE_MAX_MEMORY exceeded" || reason == "KvImageRAW: image too large") {
                std::rewind(file.get());
                if (!found) found = HeaderOf(file.get(), claimed);
                if (found) reason = TooLargeText(*found, limits::ImageBytes());
            }
        }
    }
    // A decode the interrupt stopped says nothing about the file.
    if (Interrupted(options)) {
        EntryOutcome outcome{entry, std::string(), EntryResult::Skipped, "interrupted"};
        outcome.interrupted = true;
        return {outcome};
    }
    if (!reason.empty()) return {EntryOutcome{entry, std::string(), EntryResult::Skipped, reason}};
    if (options.quality > 0) image.SetQuality(static_cast<float>(std::min(options.quality, 100)));
    if (options.lossless)
        for (const uint32_t format : {FORMAT_AVIF, FORMAT_JXL, FORMAT_WEBP})
            image.SetOptionFor(image.OptionFor(format) | kLosslessOption, format);
    if (options.tiffCompression != 0) image.SetOptionFor(options.tiffCompression, FORMAT_TIF);
    bool asRead = false;
    PrepareOutputPicture(image, options, coding.format != 0 ? &asRead : nullptr);
    // A picture kept deep for its deep targets is its own deep source; a second decode for
    // the colour conversion is turned and edited the same way.
    const std::unique_ptr<KvImage> deepSource = image.IsDeep() ? nullptr : DeepSourceFor(image, entry, items, options);
    if (deepSource) PrepareOutputPicture(*deepSource, options);
    std::unique_ptr<KvImage> eightBit;
    std::vector<EntryOutcome> outcomes;
    for (const std::string& item : items) {
        outcomes.push_back(WriteTarget(image, eightBit, deepSource.get(), asRead ? &coding : nullptr, entry,
                                       item, options));
        if (outcomes.back().interrupted) break;
    }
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
    OutputClaims claims;
    EntryOptions options;
    options.claims = &claims;
    for (const std::string& entry : entries)
        for (const EntryOutcome& outcome : ConvertEntry(entry, items, options)) host.EntryDone(outcome);
}

void ConvertBatch(const std::vector<std::string>& entries, const std::string& item, BatchHost& host)
{
    ConvertBatch(entries, std::span<const std::string>(&item, 1), host);
}
