// A batch run off the interface thread. The window that started it stays blocked, as it is
// while the loop runs on its own thread, but keeps repainting; a progress dialog with the
// file name, "n of m" and Cancel appears once the batch has taken about half a second.
#pragma once

#include <string>
#include <vector>

#include "batch/ConvertBatch.h"

class QWidget;

struct BatchRunResult {
    std::vector<EntryOutcome> outcomes;  // of the entries tried, in list order
    bool cancelled = false;              // Cancel stopped the batch before its last entry
};

// Time a batch runs before the progress dialog shows.
inline constexpr int kProgressDelayMs = 500;

// Converts every entry to item and returns once the batch has ended. Cancel stops it after
// the file in progress; a file still being decoded stops at once and is not written.
BatchRunResult RunBatchWithProgress(QWidget* window, const std::vector<std::string>& entries,
                                    const std::string& item);
