#include "batch/ParallelBatch.h"

#include "batch/OutputFile.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "batch/MemoryBudget.h"
#include "image/Limits.h"

namespace {

namespace fs = std::filesystem;

bool Interrupted(const std::atomic<int32_t>* interrupt)
{
    return interrupt && interrupt->load(std::memory_order_relaxed) != 0;
}

// An entry's report with the outputs it finished, which are synced and renamed only when the
// report is delivered.
struct Finished {
    EntryReport report;
    std::unique_ptr<PendingOutputs> pending;
};

Finished Convert(size_t index, const std::string& entry, std::span<const std::string> items, const EntryOptions& shared)
{
    Finished finished{EntryReport{index, {}, 0.0}, std::make_unique<PendingOutputs>()};
    EntryOptions options = shared;
    options.pendingOutputs = finished.pending.get();
    const auto start = std::chrono::steady_clock::now();
    finished.report.outcomes = ConvertEntry(entry, items, options);
    const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
    finished.report.milliseconds = spent.count();
    return finished;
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
            // When the folder cannot be resolved, the key falls back to tidying the path's text,
            // which leaves symbolic links as they are.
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
    Scheduler(std::vector<std::vector<std::string>> keys, size_t window, const std::atomic<int32_t>* interrupt)
        : keys(std::move(keys)), window(window), interrupt(interrupt)
    {
        for (size_t i = 0; i < this->keys.size(); ++i) waiting.push_back(i);
    }

    // Blocks until an entry may start; empty when every entry has been handed out.
    std::optional<size_t> Next()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            if (waiting.empty() || Interrupted(interrupt)) return std::nullopt;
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
            // Woken by every finished entry; the timeout only bounds how late an interrupt,
            // which raises no notification, is seen.
            changed.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    void Finished(size_t index)
    {
        std::lock_guard lock(mutex);
        // Erases one copy per key, not all equal ones: an item given twice puts its key into the
        // multiset twice.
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
    const std::atomic<int32_t>* const interrupt;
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

// Reports leave only once their outputs are synced, renamed and their folders synced. Quick
// entries are held back for a moment and committed together: the writeback of all their
// outputs is started first, so one journal commit serves the group, and each folder is synced
// once for it; on a journalled file system each commit costs about as much as converting a
// small file. The commits run on a thread of their own, in the order of the entries, so the
// waiting for the disk overlaps the next conversions; done is still called on the caller's
// thread. An entry that took longer than the holding moment is handed to the commits at once,
// as its syncs are cheap beside it. The outputs held open are bounded.
class Delivery {
public:
    static constexpr std::chrono::milliseconds kHold{50};
    static constexpr size_t kMostHeld = 64;
    static constexpr size_t kMostOutputsHeld = 128;
    static constexpr size_t kMostGroupsQueued = 2;

    Delivery(const std::function<void(EntryReport&&)>& done, FolderSyncs& folders)
        : done(done), folders(folders), committer([this] { Run(); })
    {
    }

    ~Delivery()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        committer.join();
    }

    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    void Add(Finished&& finished)
    {
        if (held.empty()) firstHeld = std::chrono::steady_clock::now();
        const bool slow = finished.report.milliseconds >= static_cast<double>(kHold.count());
        outputsHeld += finished.pending->Count();
        held.push_back(std::move(finished));
        if (slow || held.size() >= kMostHeld || outputsHeld >= kMostOutputsHeld) Hand();
        Tick();
    }

    // Hands over what has been held long enough and reports what has been committed.
    void Tick()
    {
        if (!held.empty() && std::chrono::steady_clock::now() - firstHeld >= kHold) Hand();
        DeliverCommitted();
    }

    // Whether reports are still held or being committed.
    bool Waiting()
    {
        std::lock_guard lock(mutex);
        return !held.empty() || !queued.empty() || committing || !committed.empty();
    }

    // Commits and reports everything.
    void Finish()
    {
        Hand();
        WaitForCommits();
        DeliverCommitted();
    }

private:
    using Group = std::vector<Finished>;

    void Hand()
    {
        if (held.empty()) return;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return queued.size() < kMostGroupsQueued; });
        queued.push_back(std::move(held));
        held.clear();
        outputsHeld = 0;
        changed.notify_all();
    }

    void WaitForCommits()
    {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return queued.empty() && !committing; });
        }
        DeliverCommitted();
    }

    void DeliverCommitted()
    {
        std::deque<Group> ready;
        {
            std::lock_guard lock(mutex);
            ready.swap(committed);
        }
        for (Group& group : ready)
            for (Finished& finished : group) done(std::move(finished.report));
    }

    void Run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || !queued.empty(); });
            if (queued.empty()) return;
            Group group = std::move(queued.front());
            queued.pop_front();
            committing = true;
            changed.notify_all();
            lock.unlock();
            Commit(group);
            lock.lock();
            committed.push_back(std::move(group));
            committing = false;
            changed.notify_all();
        }
    }

    void Commit(Group& group)
    {
        for (Finished& finished : group) finished.pending->StartSyncs();
        for (Finished& finished : group)
            for (const auto& [output, reason] : finished.pending->CommitAll(folders))
                for (EntryOutcome& outcome : finished.report.outcomes)
                    if (outcome.output == output && Written(outcome)) Fail(outcome, reason);
        const std::string reason = folders.SyncAll();
        if (!reason.empty())
            for (Finished& finished : group)
                for (EntryOutcome& outcome : finished.report.outcomes)
                    if (Written(outcome)) Fail(outcome, "cannot sync the output folder: " + reason);
    }

    static bool Written(const EntryOutcome& outcome)
    {
        return outcome.result == EntryResult::Converted || outcome.result == EntryResult::Partial;
    }

    static void Fail(EntryOutcome& outcome, const std::string& reason)
    {
        outcome.result = EntryResult::Refused;
        outcome.text = reason;
        outcome.verified = false;
    }

    const std::function<void(EntryReport&&)>& done;
    FolderSyncs& folders;
    // The caller's side.
    Group held;
    size_t outputsHeld = 0;
    std::chrono::steady_clock::time_point firstHeld;
    // Shared with the committer.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Group> queued;
    std::deque<Group> committed;
    bool committing = false;
    bool stopping = false;
    std::thread committer;
};

void ConvertEntries(const std::vector<std::string>& entries, std::span<const std::string> items,
                    const EntryOptions& given, unsigned jobs, const std::function<void(EntryReport&&)>& done)
{
    EntryOptions options = given;
    OutputClaims claims;
    if (!options.claims) options.claims = &claims;
    if (options.keepTree && options.base.empty()) options.base = CommonParent(entries);
    FolderSyncs folders;
    if (!options.folderSyncs) options.folderSyncs = &folders;
    Delivery delivery(done, *options.folderSyncs);

    // One job too converts on a thread of its own, so that this thread can report each entry
    // as soon as its commit is through while the next one converts.
    jobs = static_cast<unsigned>(std::min<size_t>(std::max(1u, jobs), std::max<size_t>(1, entries.size())));
    // The processors left over when fewer files than processors convert at once go to the
    // encoders that can use them: one HEIC photo alone is encoded on every core.
    limits::SetEncoderThreads(std::max(1u, DefaultJobs() / jobs));

    std::vector<std::vector<std::string>> keys(entries.size());
    OutputKeys outputKeys;
    for (size_t i = 0; i < entries.size(); ++i)
        for (const std::string& item : items) keys[i].push_back(outputKeys.KeyFor(OutputFor(entries[i], item, options)));
    Scheduler scheduler(std::move(keys), std::max<size_t>(64, 8 * static_cast<size_t>(jobs)),
                        options.stop ? options.stop : options.interrupt);
    // The decoded pictures of the entries in flight share one budget, so that many threads on
    // large files do not take more memory than one picture's cap twice over.
    MemoryBudget budget(limits::BatchBytes());
    EntryOptions shared = options;
    shared.memoryBudget = &budget;

    std::mutex mutex;
    std::condition_variable arrived;
    std::map<size_t, Finished> finished;
    unsigned running = jobs;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs; ++t) {
        threads.emplace_back([&] {
            while (const std::optional<size_t> index = scheduler.Next()) {
                Finished report = Convert(*index, entries[*index], items, shared);
                scheduler.Finished(*index);
                std::lock_guard lock(mutex);
                finished.emplace(*index, std::move(report));
                arrived.notify_one();
            }
            std::lock_guard lock(mutex);
            --running;
            arrived.notify_one();
        });
    }
    size_t next = 0;
    while (next < entries.size()) {
        std::unique_lock lock(mutex);
        const auto due = [&] { return finished.count(next) != 0 || running == 0; };
        // While reports are held or committed, look in now and then to send them on.
        if (delivery.Waiting()) {
            if (!arrived.wait_for(lock, std::chrono::milliseconds(5), due)) {
                lock.unlock();
                delivery.Tick();
                continue;
            }
        } else {
            arrived.wait(lock, due);
        }
        if (finished.count(next) == 0) break;  // interrupted: the rest never started or is out of order
        std::vector<Finished> ready;
        while (finished.count(next) != 0) {
            ready.push_back(std::move(finished.at(next)));
            finished.erase(next++);
        }
        lock.unlock();
        scheduler.Reported(next);
        for (Finished& report : ready) delivery.Add(std::move(report));
    }
    for (std::thread& thread : threads) thread.join();
    // Entries that finished behind one the interrupt kept from starting: still in order.
    for (auto& [index, report] : finished) delivery.Add(std::move(report));
    delivery.Finish();
}
