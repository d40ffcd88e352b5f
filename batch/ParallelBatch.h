// The batch on several threads. Each thread converts one entry at a time, so at most `jobs`
// decoded images are alive, and together they stay within limits::BatchBytes (an entry whose
// header says it would overrun waits for others to finish); results are handed back in the order of the entries, whatever
// order they finish in; entries whose outputs share a name run one after the other, in their
// order, so the last one listed writes the output, as one thread would.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "batch/ConvertBatch.h"

struct EntryReport {
    size_t index;                        // of the entry in the list
    std::vector<EntryOutcome> outcomes;  // as ConvertEntry gives them
    double milliseconds;                 // reading and writing the entry
};

// The number of threads that suits this machine: one per processor the process may run on.
unsigned DefaultJobs();

// Converts every entry with ConvertEntry on `jobs` threads (1: on the calling thread, in
// order) and calls done on the calling thread once per entry, in entry order.
void ConvertEntries(const std::vector<std::string>& entries, std::span<const std::string> items,
                    const EntryOptions& options, unsigned jobs, const std::function<void(EntryReport&&)>& done);
