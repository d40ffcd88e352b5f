// The batch on several threads. Each thread converts one entry at a time, so at most `jobs`
// decoded images are alive, and together they stay within limits::BatchBytes (an entry whose
// header says it would overrun waits for others to finish); results are handed back in the order of the entries, whatever
// order they finish in; entries whose outputs share a name run one after the other, in their
// order, as one thread would: the same file listed twice is written twice, the later last,
// and of two different files the first one listed writes and the later one is refused
// (OutputClaims). An outcome is handed back only once its output's folder is synced.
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

// Converts every entry with ConvertEntry on `jobs` threads (1: one entry after another, in
// order) and calls done on the calling thread once per entry, in entry order. When
// options.interrupt is raised no further entry starts; the entries that had started are
// still reported (their unfinished outcomes marked interrupted), the others are not.
void ConvertEntries(const std::vector<std::string>& entries, std::span<const std::string> items,
                    const EntryOptions& options, unsigned jobs, const std::function<void(EntryReport&&)>& done);
