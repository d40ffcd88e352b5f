#include "batch/ParallelBatch.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "batch/MemoryBudget.h"
#include "image/Limits.h"

namespace {

namespace fs = std::filesystem;

EntryReport Convert(size_t index, const std::string& entry, std::span<const std::string> items,
                    const EntryOptions& options)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<EntryOutcome> outcomes = ConvertEntry(entry, items, options);
    const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
    return EntryReport{index, std::move(outcomes), spent.count()};
}

// One name per file on disk an output could be: the folder as the file system resolves it
// (so "./a.png" and "a.png" meet) and the file name as written.
class OutputKeys {
public:
    std::string KeyFor(const std::string& output)
    {
        const fs::path path(output);
        const std::string folder = path.parent_path().empty() ? std::string(".") : path.parent_path().string();
        auto found = folders.find(folder);
        if (found == folders.end()) {
            std::error_code error;
            fs::path resolved = fs::weakly_canonical(folder, error);
            if (error) resolved = fs::absolute(folder, error).lexically_normal();
            found = folders.emplace(folder, resolved.string()).first;
        }
        return found->second + '/' + path.filename().string();
    }

private:
    std::map<std::string, std::string> folders;
};

// Hands out entries to the threads: the first waiting entry none of whose outputs is being
// written or waits for an earlier entry. It looks only a window ahead of the oldest waiting
// entry, which bounds both the search and the results held back for in-order delivery.
class Scheduler {
public:
    Scheduler(std::vector<std::vector<std::string>> keys, size_t window) : keys(std::move(keys)), window(window)
    {
        for (size_t i = 0; i < this->keys.size(); ++i) waiting.push_back(i);
    }

    // Blocks until an entry may start; empty when every entry has been handed out.
    std::optional<size_t> Next()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            if (waiting.empty()) return std::nullopt;
            std::set<std::string> blocked(busy.begin(), busy.end());
            const size_t limit = std::min(waiting.size(), window);
            for (size_t position = 0; position < limit; ++position) {
                const size_t index = waiting[position];
                const bool free = std::none_of(keys[index].begin(), keys[index].end(),
                                               [&](const std::string& key) { return blocked.count(key) != 0; });
                if (free && index < nextReported + window) {
                    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(position));
                    busy.insert(keys[index].begin(), keys[index].end());
                    return index;
                }
                blocked.insert(keys[index].begin(), keys[index].end());
            }
            changed.wait(lock);
        }
    }

    void Finished(size_t index)
    {
        std::lock_guard lock(mutex);
        for (const std::string& key : keys[index]) busy.erase(busy.find(key));
        changed.notify_all();
    }

    void Reported(size_t next)
    {
        std::lock_guard lock(mutex);
        nextReported = next;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    const std::vector<std::vector<std::string>> keys;
    const size_t window;
    std::deque<size_t> waiting;
    std::multiset<std::string> busy;
    size_t nextReported = 0;
};

}  // namespace

unsigned DefaultJobs()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void ConvertEntries(const std::vector<std::string>& entries, std::span<const std::string> items,
                    const EntryOptions& options, unsigned jobs, const std::function<void(EntryReport&&)>& done)
{
    jobs = static_cast<unsigned>(std::min<size_t>(std::max(1u, jobs), std::max<size_t>(1, entries.size())));
    if (jobs == 1) {
        for (size_t i = 0; i < entries.size(); ++i) done(Convert(i, entries[i], items, options));
        return;
    }

    std::vector<std::vector<std::string>> keys(entries.size());
    OutputKeys outputKeys;
    for (size_t i = 0; i < entries.size(); ++i)
        for (const std::string& item : items) keys[i].push_back(outputKeys.KeyFor(OutputFor(entries[i], item, options)));
    Scheduler scheduler(std::move(keys), std::max<size_t>(64, 8 * static_cast<size_t>(jobs)));
    // The decoded pictures of the entries in flight share one budget, so that many threads on
    // large files do not take more memory than one picture's cap twice over.
    MemoryBudget budget(limits::BatchBytes());
    EntryOptions shared = options;
    shared.memoryBudget = &budget;

    std::mutex mutex;
    std::condition_variable arrived;
    std::map<size_t, EntryReport> finished;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs; ++t) {
        threads.emplace_back([&] {
            while (const std::optional<size_t> index = scheduler.Next()) {
                EntryReport report = Convert(*index, entries[*index], items, shared);
                scheduler.Finished(*index);
                std::lock_guard lock(mutex);
                finished.emplace(*index, std::move(report));
                arrived.notify_one();
            }
        });
    }
    for (size_t next = 0; next < entries.size(); ++next) {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return finished.count(next) != 0; });
        EntryReport report = std::move(finished.at(next));
        finished.erase(next);
        lock.unlock();
        scheduler.Reported(next + 1);
        done(std::move(report));
    }
    for (std::thread& thread : threads) thread.join();
}
