// The batch loop behind the Convert button: read every listed file, write it beside itself
// in the chosen format. Free of user-interface code; the caller supplies a BatchHost.
#pragma once

#include <string>
#include <vector>

enum class EntryResult {
    ReadFailed,  // no decoder accepted the file; nothing was written
    Written,     // the output file holds the converted image
    Refused,     // the output file was created but the encoder refused or failed
};

struct EntryOutcome {
    std::string source;
    std::string output;  // the name on disk; empty when nothing was written
    EntryResult result;
    std::string text;    // the codec's text for ReadFailed and Refused
};

class BatchHost {
public:
    virtual ~BatchHost() = default;
    // No target format chosen: the only message the converter ever shows.
    virtual void RequestFormatChoice() = 0;
    // Called once per entry, after it has been tried; observing only.
    virtual void EntryDone(const EntryOutcome&) {}
};

// The nineteen items of the format list, each a format name followed by one blank.
const std::vector<std::string>& FormatItems();

// Text after the last full stop of the whole path, or empty without a full stop.
std::string ExtensionOf(const std::string& path);

// path + "_Kolvex." + item, joined as they stand.
std::string OutputPathFor(const std::string& path, const std::string& item);

// The name the output gets on disk: trailing blanks of the last component removed, as file
// systems that drop them would do, so "cat.png_Kolvex.JPG " is written as "cat.png_Kolvex.JPG".
std::string OnDiskPath(const std::string& path);

void ConvertBatch(const std::vector<std::string>& entries, const std::string& item, BatchHost& host);
