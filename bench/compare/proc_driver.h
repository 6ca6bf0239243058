// The part that every process column shares: the command line, the timed
// loops and the line of results that bench/run reads.
//
// A column is a class with
//   int runTrue();                       // /bin/true, streams to /dev/null
//   bool capture(const char* blast, const char* bytes, size_t& outSize);
//   bool captureBoth(const char* blast, const char* bytes, size_t& outSize, size_t& errSize);
// capture* run the blast helper and keep its output in memory, in the form
// the library under test hands it to its caller.
#ifndef KOVA_BENCH_PROC_DRIVER_H
#define KOVA_BENCH_PROC_DRIVER_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "monotonic_clock.h"

// Makes the caller big: every page of `bytes` is written once, so fork has
// page tables of that size to copy.
inline char* touchMemory(size_t bytes)
{
    if (bytes == 0)
        return nullptr;
    char* block = static_cast<char*>(std::malloc(bytes));
    if (!block)
        return nullptr;
    volatile char* pages = block;
    for (size_t i = 0; i < bytes; i += 4096)
        pages[i] = 1;
    return block;
}

// Runs /bin/true until maxRuns or the time budget is reached, after one
// untimed run; the time per run, or -1 when a run failed.
template <class Column>
long long timeTrueRuns(Column& column, long maxRuns, long long budget, long& runs)
{
    if (column.runTrue() != 0) {
        std::fprintf(stderr, "/bin/true failed\n");
        return -1;
    }
    runs = 0;
    long long start = monotonicNs(), elapsed = 0;
    while (runs < maxRuns && elapsed < budget) {
        if (column.runTrue() != 0) {
            std::fprintf(stderr, "/bin/true failed\n");
            return -1;
        }
        ++runs;
        elapsed = monotonicNs() - start;
    }
    return elapsed / runs;
}

// argv: spawn MAX_RUNS BUDGET_MS TOUCH_BYTES | capture BLAST BYTES | both BLAST BYTES
template <class Column>
int runProcColumn(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s COLUMN spawn RUNS BUDGET_MS TOUCH | capture|both BLAST BYTES\n",
                     argv[0]);
        return 2;
    }
    const std::string measure = argv[1];
    Column column;
    if (measure == "spawn") {
        const long maxRuns = std::strtol(argv[2], nullptr, 10);
        const long long budget = std::strtoll(argv[3], nullptr, 10) * 1000000LL;
        const size_t touch = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
        long runs = 0;
        long long perRun = timeTrueRuns(column, maxRuns, budget, runs);
        if (perRun < 0)
            return 1;
        if (touch == 0) {
            std::printf("ns=%lld runs=%ld\n", perRun, runs);
            return 0;
        }
        // The slim figure of the same process is the fat one's reference, so
        // that the ratio does not depend on how busy the machine was between
        // two processes.
        char* fat = touchMemory(touch);
        long fatRuns = 0;
        long long fatPerRun = timeTrueRuns(column, maxRuns, budget, fatRuns);
        std::free(fat);
        if (fatPerRun < 0)
            return 1;
        std::printf("ns=%lld runs=%ld slim_ns=%lld\n", fatPerRun, fatRuns, perRun);
        return 0;
    }
    size_t outSize = 0, errSize = 0;
    long long start = monotonicNs();
    bool ok = measure == "both" ? column.captureBoth(argv[2], argv[3], outSize, errSize)
                                : column.capture(argv[2], argv[3], outSize);
    long long elapsed = monotonicNs() - start;
    if (!ok) {
        std::fprintf(stderr, "capture failed\n");
        return 1;
    }
    std::printf("ns=%lld out=%zu err=%zu\n", elapsed, outSize, errSize);
    return 0;
}

#endif
