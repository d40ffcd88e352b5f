// Small helpers shared by the in-process benchmarks: best-of-N timing, scratch files and one
// result line per measurement, so every codec's bench reads and prints the same way.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace bench {

// User + system CPU seconds of this process (RUSAGE_SELF), its finished children or the calling
// thread: on a shared machine the wall time mostly measures the queue, the CPU time what each
// side costs.
inline double CpuSeconds(int who = RUSAGE_SELF)
{
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs from the environment (KOLVEX_BENCH_RUNS), at least 1; the best run is reported
// because the machines are shared and noise only ever adds time.
inline int Runs(int fallback = 5)
{
    const char* text = std::getenv("KOLVEX_BENCH_RUNS");
    const int runs = text ? std::atoi(text) : fallback;
    return std::max(runs, 1);
}

// Best wall time in seconds of `runs` calls of work(); work returns false on failure,
// which ends the benchmark with a message rather than timing a broken path.
template <class Work>
double BestSeconds(const char* label, int runs, Work&& work)
{
    double best = 1e300;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = work();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (!ok) {
            std::fprintf(stderr, "%s: failed\n", label);
            std::exit(1);
        }
        best = std::min(best, elapsed.count());
    }
    return best;
}

// One line per measurement: name, best time, throughput in megapixels and megabytes per second.
inline void Report(const char* label, double seconds, uint64_t pixels, uint64_t bytes)
{
    std::printf("%-34s %9.4f s  %8.1f MP/s  %8.1f MB/s\n", label, seconds, pixels / seconds / 1e6,
                bytes / seconds / 1e6);
}

inline void ReportRatio(const char* label, double ours, double baseline)
{
    std::printf("%-34s %9.2f x\n", label, ours / baseline);
}

// A scratch file in $TMPDIR (default /tmp), removed when the object goes.
class ScratchFile {
public:
    explicit ScratchFile(const char* suffix)
    {
        const char* directory = std::getenv("TMPDIR");
        path = std::string(directory && *directory ? directory : "/tmp") + "/kolvex-bench-" +
               std::to_string(getpid()) + suffix;
    }
    ~ScratchFile() { std::remove(path.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const char* Path() const { return path.c_str(); }

private:
    std::string path;
};

}  // namespace bench
