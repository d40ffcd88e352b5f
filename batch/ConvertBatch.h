// The batch behind the Convert button and kolvex-convert: read every listed file once and
// write it beside itself in each chosen format. Free of user-interface code; the caller
// supplies a BatchHost. ConvertEntry touches nothing but its own entry, so entries may be
// converted on several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batch/Colour.h"
#include "batch/metadata/OutputMetadata.h"

enum class EntryResult {
    Converted,  // the output holds the converted image
    Partial,    // the source was damaged; the output holds what could be recovered of it
    Skipped,    // the source could not be read; nothing was written
    Refused,    // the encoder refused or the output could not be written; no file was left
                // behind and an earlier output of that name is untouched
};

struct EntryOutcome {
    std::string source;
    std::string output;  // the name on disk (for Refused the name that was not written); empty for Skipped
    EntryResult result;
    std::string text;    // why it was skipped or refused, or what was damaged in a partial source
    std::string reduced = {};  // what the target could not hold and was reduced ("256 colours"); empty when nothing
    // The batch was interrupted before this output was finished (Refused, nothing written) or
    // before the source was read (Skipped).
    bool interrupted = false;
    // Skipped because the source is named like an output of ours ("a.png_Kolvex.PNG").
    bool earlierOutput = false;
    // With EntryOptions::verify: the output was decoded again and matched what was written.
    bool verified = false;
    // For a verified output of a lossy target, its PSNR in dB against the picture written;
    // infinity when identical.
    std::optional<double> psnr = std::nullopt;
};

class BatchHost {
public:
    virtual ~BatchHost() = default;
    // No target format chosen: the request to choose one.
    virtual void RequestFormatChoice() = 0;
    // Called once per outcome, in the order of the entries; observing only.
    virtual void EntryDone(const EntryOutcome&) {}
};

// Text after the last full stop of the whole path, or empty without a full stop.
std::string ExtensionOf(const std::string& path);

// path + "_Kolvex." + item, joined as they stand.
std::string OutputPathFor(const std::string& path, const std::string& item);

// The name the output gets on disk: trailing blanks of the last component removed, as file
// systems that drop them would do, so "cat.png_Kolvex.JPG " is written as "cat.png_Kolvex.JPG".
std::string OnDiskPath(const std::string& path);

class FolderSyncs;
class PendingOutputs;

// Which source wrote which output in one batch, so that a second source whose output would
// land on the same file (two "p.bmp" of different folders sent to one output folder) is
// refused instead of silently replacing the first one's. Thread-safe.
class OutputClaims {
public:
    // The entry that already wrote output when that is another file than source; else empty.
    std::string EarlierWriter(const std::string& output, const std::string& source);
    void Wrote(const std::string& output, const std::string& source);

private:
    std::string Key(const std::string& path);
    std::mutex mutex;
    std::map<std::string, std::string> folders;                         // as given -> resolved
    std::map<std::string, std::pair<std::string, std::string>> writers;  // output -> (entry, resolved)
};
class MemoryBudget;

struct EntryOptions {
    // Where the outputs go, under their usual names; empty: beside each source. Created, with
    // its parents, when missing.
    std::string outputDir;
    // With outputDir: each source's folder is recreated below it, relative to base (empty:
    // the folder the entries have in common, see CommonParent). Sources outside base are
    // skipped.
    bool keepTree = false;
    std::string base;
    // Sources named like our own outputs ("a.png_Kolvex.PNG") are skipped instead of being
    // converted again.
    bool skipEarlierOutputs = false;
    // Each output is decoded again by our own reader before it replaces anything and compared
    // with the picture written: exactly for lossless targets, by PSNR for lossy ones.
    bool verify = false;
    // Raised from another thread to stop the batch after the file in progress: a decode in
    // progress stops (the entry is then Skipped, marked interrupted), no further entry starts.
    const std::atomic<int32_t>* interrupt = nullptr;
    // Raised (from a signal handler too) to stop at once: besides what interrupt does, an
    // output not yet renamed is discarded (Refused, marked interrupted) and no further output
    // of the entry is started.
    const std::atomic<int32_t>* stop = nullptr;
    // When set, outputs leave their folder sync to whoever reports them (FolderSyncs::SyncAll
    // before the outcome is made known); null: each output syncs its folder itself.
    FolderSyncs* folderSyncs = nullptr;
    // When set, shared by every entry of a batch to refuse colliding outputs.
    OutputClaims* claims = nullptr;
    // When set, finished outputs are handed over here instead of being synced and renamed at
    // once (their outcomes say Converted ahead of it); whoever reports them commits them first
    // and turns the outcome of any that fails into Refused.
    PendingOutputs* pendingOutputs = nullptr;
    // A target that cannot hold the picture gets it reduced (fewer colours, one bit, grey);
    // false refuses it instead, with the encoder's text.
    bool reduce = true;
    // GIF keeps true-colour pictures whole, as many tiles of up to 256 colours each.
    bool gifTrueColour = false;
    // Encoder quality in percent, for the encoders that take one (JPEG, JPEG 2000); 0 leaves
    // the image's own (90).
    int quality = 0;
    // Profiles written where the target holds one (the picture converted to sRGB where it
    // cannot), or every output converted to sRGB without a profile.
    ColourOutput colour = ColourOutput::kKeepProfile;
    // TIFF compression code for every TIFF output (1 none, 5 LZW, 7 JPEG, 8 Deflate); 0 keeps
    // the compression the source was read with, or chooses by depth (lossless unless the
    // source was a JPEG file). JPEG applies to 8-bit grey and colour only; other pictures
    // get the lossless choice.
    uint16_t tiffCompression = 0;
    // Shared by the entries converted at once: each reserves its pictures' memory in it before
    // decoding (ConvertEntries sets it when it runs several threads).
    MemoryBudget* memoryBudget = nullptr;
    // A picture whose EXIF orientation says it is shown turned or mirrored is written upright
    // (its carried EXIF then says orientation 1); true keeps the stored pixels and the tag.
    bool keepOrientation = false;
    // What of the source's EXIF, XMP, IPTC and ICC profile the outputs leave out.
    MetadataStrip strip = MetadataStrip::kNone;
    // Called on the converting thread as each entry starts and as it ends (after its last
    // output); observing only. An entry skipped for the interrupt calls neither.
    std::function<void(const std::string& entry)> started;
    std::function<void(const std::string& entry)> ended;
    // AVIF, JPEG XL and WebP targets are written losslessly (otherwise only a file that was
    // lossless in that same format stays so).
    bool lossless = false;
};

// The deepest folder that holds every entry (absolute and lexically normal; "/" at worst).
std::string CommonParent(const std::vector<std::string>& entries);

// True for a file name that ends in "_Kolvex." and one of our target names as we write it.
bool IsEarlierOutputName(const std::string& path);

// The output's name on disk for entry and item: beside the entry, or in options.outputDir
// (below the entry's folder relative to options.base with keepTree).
std::string OutputFor(const std::string& entry, const std::string& item, const EntryOptions& options);

// Reads one entry once and writes it in every item's format, in the items' order: one
// outcome per item, or a single Skipped outcome when the entry cannot be read.
std::vector<EntryOutcome> ConvertEntry(const std::string& entry, std::span<const std::string> items,
                                       const EntryOptions& options = {});

// Every entry in order through ConvertEntry, with one OutputClaims for the whole batch. No
// items, or one empty item, asks the host for a format choice and converts nothing.
void ConvertBatch(const std::vector<std::string>& entries, std::span<const std::string> items, BatchHost& host);
void ConvertBatch(const std::vector<std::string>& entries, const std::string& item, BatchHost& host);
