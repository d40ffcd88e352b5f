// The batch behind the Convert button and kolvex-convert: read every listed file once and
// write it beside itself in each chosen format. Free of user-interface code; the caller
// supplies a BatchHost. ConvertEntry touches nothing but its own entry, so entries may be
// converted on several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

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

struct EntryOptions {
    // Where the outputs go, under their usual names; empty: beside each source.
    std::string outputDir;
    // Raised from another thread to stop a decode in progress (the entry is then Skipped).
    // An entry that starts once it is raised is skipped without being opened.
    const std::atomic<int32_t>* interrupt = nullptr;
    // A target that cannot hold the picture gets it reduced (fewer colours, one bit, grey);
    // false refuses it instead, with the encoder's text.
    bool reduce = true;
    // GIF keeps true-colour pictures whole, as many tiles of up to 256 colours each.
    bool gifTrueColour = false;
    // Encoder quality in percent, for the encoders that take one (JPEG, JPEG 2000); 0 leaves
    // the image's own (90).
    int quality = 0;
    // A picture whose EXIF orientation says it is shown turned or mirrored is written upright
    // (its carried EXIF then says orientation 1); true keeps the stored pixels and the tag.
    bool keepOrientation = false;
    // What of the source's EXIF, XMP, IPTC and ICC profile the outputs leave out.
    MetadataStrip strip = MetadataStrip::kNone;
    // Called on the converting thread as each entry starts and as it ends (after its last
    // output); observing only. An entry skipped for the interrupt calls neither.
    std::function<void(const std::string& entry)> started;
    std::function<void(const std::string& entry)> ended;
};

// The output's name on disk for entry and item: beside the entry, or in options.outputDir.
std::string OutputFor(const std::string& entry, const std::string& item, const EntryOptions& options);

// Reads one entry once and writes it in every item's format, in the items' order: one
// outcome per item, or a single Skipped outcome when the entry cannot be read.
std::vector<EntryOutcome> ConvertEntry(const std::string& entry, std::span<const std::string> items,
                                       const EntryOptions& options = {});

// Every entry in order through ConvertEntry. No items, or one empty item, asks the host for a
// format choice and converts nothing.
void ConvertBatch(const std::vector<std::string>& entries, std::span<const std::string> items, BatchHost& host);
void ConvertBatch(const std::vector<std::string>& entries, const std::string& item, BatchHost& host);
