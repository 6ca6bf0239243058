// SPDX-License-Identifier: Apache-2.0
// The part that every process column shares: the command line, the timed
// loops and the line of results that bench/run reads.
//
// A column is a class with
//   int runTrue();                       // /bin/true, streams to /dev/null
//   bool capture(const char* writer, const char* bytes, size_t& outSize);
//   bool captureBoth(const char* writer, const char* bytes, size_t& outSize, size_t& errSize);
// capture* run the writer (the tests' kova-child, as "kova-child text BYTES
// [BYTES]") and keep its output in memory, in the form the library under
// test hands it to its caller. A column may also have
//   bool pipeThrough(const char* program, const std::string& input, size_t& outSize);
//   int runTrueWithEnv(size_t variables);  // /bin/true with that many added
//   bool captureMany(int children, const char* size, size_t& totalSize);
//                                        // CHILDREN x head -c SIZE /dev/zero at once
//   bool captureCapped(const char* writer, const char* bytes, size_t limit, size_t& outSize);
// and is "unsupported" for the measures of those it lacks.
#ifndef KOVA_BENCH_PROC_DRIVER_H
#define KOVA_BENCH_PROC_DRIVER_H

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "monotonic_clock.h"
#include "seccomp_filter.h"

// Makes the caller big: every page of `bytes` is written once, so fork has
// page tables of that size to copy.
inline char* touchMemory(size_t bytes) {
    if (bytes == 0) return nullptr;
    char* block = static_cast<char*>(std::malloc(bytes));
    if (!block) return nullptr;
    volatile char* pages = block;
    for (size_t i = 0; i < bytes; i += 4096) pages[i] = 1;
    return block;
}

// Runs /bin/true until maxRuns or the time budget is reached, after one
// untimed run; the time per run, or -1 when a run failed.
template <class Column>
long long timeTrueRuns(Column& column, long maxRuns, long long budget, long& runs) {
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

template <class C, class = void>
struct HasPipeThrough : std::false_type {};
template <class C>
struct HasPipeThrough<C, std::void_t<decltype(&C::pipeThrough)>> : std::true_type {};
template <class C, class = void>
struct HasCaptureMany : std::false_type {};
template <class C>
struct HasCaptureMany<C, std::void_t<decltype(&C::captureMany)>> : std::true_type {};
template <class C, class = void>
struct HasCaptureCapped : std::false_type {};
template <class C>
struct HasCaptureCapped<C, std::void_t<decltype(&C::captureCapped)>> : std::true_type {};
template <class C, class = void>
struct HasRunWithEnv : std::false_type {};
template <class C>
struct HasRunWithEnv<C, std::void_t<decltype(&C::runTrueWithEnv)>> : std::true_type {};

// THREADS threads, each with a column of its own, run /bin/true RUNS times
// at once: the wall time of all of them.
template <class Column>
int timeThreadedRuns(int threads, long runs) {
    std::vector<std::thread> workers;
    std::vector<int> failed(static_cast<size_t>(threads), 0);
    long long start = monotonicNs();
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t, runs, &failed] {
            Column column;
            for (long i = 0; i < runs; ++i) failed[static_cast<size_t>(t)] |= column.runTrue() != 0;
        });
    for (std::thread& worker : workers) worker.join();
    long long elapsed = monotonicNs() - start;
    for (int bad : failed)
        if (bad) {
            std::fprintf(stderr, "/bin/true failed\n");
            return 1;
        }
    std::printf("ns=%lld runs=%ld\n", elapsed, threads * runs);
    return 0;
}

// 64 KiB pieces of text, the input of the pipe-through measure.
inline std::string makeInput(size_t bytes) {
    std::string input(bytes, 'a');
    for (size_t i = 63; i < bytes; i += 64) input[i] = '\n';
    return input;
}

// /bin/true runs where close_range is refused (as older kernels and some
// container profiles do) and 65536 descriptors are allowed (or as many as
// the hard limit allows, where it is lower and cannot be raised), and the
// same runs of this process before the refusal, as the reference.
template <class Column>
int timeConfinedRuns(Column& column, long maxRuns, long long budget) {
    struct rlimit limit = {65536, 65536};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    }
    long openRuns = 0;
    const long long open = timeTrueRuns(column, maxRuns, budget, openRuns);
    if (open < 0) return 1;
    if (!kova_test::RefuseSystemCalls(kova_test::kRefuseCloseRange)) {
        std::fprintf(stderr, "no seccomp filter\n");
        return 1;
    }
    long runs = 0;
    const long long confined = timeTrueRuns(column, maxRuns, budget, runs);
    if (confined < 0) return 1;
    std::printf("ns=%lld runs=%ld open_ns=%lld limit=%llu\n", confined, runs, open,
                static_cast<unsigned long long>(limit.rlim_cur));
    return 0;
}

// Times one call that reports the size of its output and prints both; 1
// (after `failure`) when the call failed.
template <class Call>
int timeSizedCall(const char* failure, Call call) {
    size_t outSize = 0;
    long long start = monotonicNs();
    bool ok = call(outSize);
    long long elapsed = monotonicNs() - start;
    if (!ok) {
        std::fprintf(stderr, "%s\n", failure);
        return 1;
    }
    std::printf("ns=%lld out=%zu\n", elapsed, outSize);
    return 0;
}

// argv: spawn MAX_RUNS BUDGET_MS TOUCH_BYTES | capture WRITER BYTES | both WRITER BYTES
//     | confined MAX_RUNS BUDGET_MS | many CHILDREN SIZE | capped WRITER BYTES LIMIT
//     | threads THREADS RUNS | cat PROGRAM BYTES | env VARIABLES RUNS
//     | idle PAUSE_MS WRITER BYTES (a capture after the process slept)
template <class Column>
int runProcColumn(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s COLUMN spawn RUNS BUDGET_MS TOUCH | capture|both BLAST BYTES\n",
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
        if (perRun < 0) return 1;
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
        if (fatPerRun < 0) return 1;
        std::printf("ns=%lld runs=%ld slim_ns=%lld\n", fatPerRun, fatRuns, perRun);
        return 0;
    }
    if (measure == "confined")
        return timeConfinedRuns(column, std::strtol(argv[2], nullptr, 10),
                                std::strtoll(argv[3], nullptr, 10) * 1000000LL);
    if (measure == "many") {
        if constexpr (HasCaptureMany<Column>::value) {
            return timeSizedCall("concurrent captures failed", [&](size_t& total) {
                return column.captureMany(std::atoi(argv[2]), argv[3], total);
            });
        } else {
            std::printf("unsupported\n");
        }
        return 0;
    }
    if (measure == "capped") {
        if constexpr (HasCaptureCapped<Column>::value) {
            return timeSizedCall("capped capture failed", [&](size_t& outSize) {
                return column.captureCapped(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10),
                                            outSize);
            });
        } else {
            std::printf("unsupported\n");
        }
        return 0;
    }
    if (measure == "threads")
        return timeThreadedRuns<Column>(std::atoi(argv[2]), std::strtol(argv[3], nullptr, 10));
    if (measure == "cat") {
        if constexpr (HasPipeThrough<Column>::value) {
            const std::string input = makeInput(std::strtoull(argv[3], nullptr, 10));
            return timeSizedCall("pipe through failed", [&](size_t& outSize) {
                return column.pipeThrough(argv[2], input, outSize);
            });
        } else {
            std::printf("unsupported\n");
        }
        return 0;
    }
    if (measure == "env") {
        if constexpr (HasRunWithEnv<Column>::value) {
            const size_t variables = std::strtoull(argv[2], nullptr, 10);
            const long runs = std::strtol(argv[3], nullptr, 10);
            long long start = monotonicNs();
            for (long i = 0; i < runs; ++i)
                if (column.runTrueWithEnv(variables) != 0) {
                    std::fprintf(stderr, "run with variables failed\n");
                    return 1;
                }
            std::printf("ns=%lld\n", (monotonicNs() - start) / runs);
        } else {
            std::printf("unsupported\n");
        }
        return 0;
    }
    if (measure == "idle") {
        const long long pause = std::strtoll(argv[2], nullptr, 10) * 1000000LL;
        const struct timespec sleep = {static_cast<time_t>(pause / 1000000000LL),
                                       static_cast<long>(pause % 1000000000LL)};
        nanosleep(&sleep, nullptr);
        ++argv;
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
