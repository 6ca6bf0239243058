// SPDX-License-Identifier: Apache-2.0
// Process runner speed: starts of /bin/true from a slim caller and from one
// that has touched 4 GiB, and captures of large outputs, each next to the
// most direct posix_spawn code that does the same job; and a line handler
// next to the byte handler it is built on.
//
// The writing child is the tests' kova-child ("text" mode): it writes from
// one prepared buffer so that the reading side is what is measured.
#include <kovautils/process.h>

#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Measures ProcessRunner against hand-written posix_spawn loops, in pairs that start the same
// program and move the same amount of data. RunTrue, RawSpawnTrue and HandOnLines hold the shared
// loops, and the BM_ functions choose the caller's memory size or the handler. Captures are
// checked for their full length, so a run that lost data is reported as an error instead of as a
// fast result. Order matters: the benchmarks that enlarge the process are registered last, because
// the memory stays in use until the program ends.
extern char** environ;

namespace {

using KOVAUtils::ProcessRunner;

// Braced size_t operands make the shifts happen in that type; 4 << 30 would not fit in an int.
constexpr size_t kFatBytes = size_t{4} << 30;
constexpr size_t kCaptureBytes = size_t{256} << 20;
constexpr size_t kEachStreamBytes = size_t{64} << 20;

// The macro has to come from the build as a string literal, since it initialises an array.
const char kWriter[] = KOVA_CHILD_PATH;

// Touched once and kept for the rest of the program: every later start has
// 4 GiB of page tables that a fork would have to copy.
void BecomeFat() {
    static char* memory = nullptr;
    if (memory == nullptr) {
        memory = static_cast<char*>(malloc(kFatBytes));
        if (memory == nullptr) {
            abort();
        }
        // malloc alone only reserves addresses; writing to all of the block makes the system
        // supply the pages. The value is not zero because a compiler may turn malloc followed by
        // zeroing into calloc, which can leave the pages untouched.
        memset(memory, 1, kFatBytes);
    }
    benchmark::DoNotOptimize(memory);
}

// ------------------------------------------------------------ starting

void RunTrue(benchmark::State& state) {
    // One runner serves all iterations, so its construction is not measured here, unlike in the
    // capture benchmarks.
    ProcessRunner runner("/bin/true", "true");
    for (auto _ : state) {
        if (runner.run(true, false) != 0) {
            state.SkipWithError("run failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void RawSpawnTrue(benchmark::State& state) {
    char* argv[] = {const_cast<char*>("true"), nullptr};
    for (auto _ : state) {
        pid_t pid;
        int status;
        // The null arguments mean no file actions and no attributes, so the child inherits the
        // streams as they are. Waiting in each iteration makes the time cover the child's whole
        // life and leaves no zombies behind.
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid) {
            state.SkipWithError("spawn failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Run_True_Slim(benchmark::State& state) {
    RunTrue(state);
}
void BM_RawPosixSpawn_True_Slim(benchmark::State& state) {
    RawSpawnTrue(state);
}
void BM_Run_True_Fat4GiB(benchmark::State& state) {
    // Runs before the timed loop, so filling the memory is not part of the result. A second call
    // finds the block already there and does not fill it again.
    BecomeFat();
    RunTrue(state);
}
void BM_RawPosixSpawn_True_Fat4GiB(benchmark::State& state) {
    BecomeFat();
    RawSpawnTrue(state);
}

// ------------------------------------------------------------ capturing

std::string Bytes(size_t n) {
    return std::to_string(n);
}

void BM_Run_Capture256MiB(benchmark::State& state) {
    for (auto _ : state) {
        // The two numbers are the bytes the child writes to standard output and to standard error;
        // here the second stream stays empty.
        ProcessRunner runner(kWriter, "kova-child", "text", Bytes(kCaptureBytes).c_str(), "0");
        if (runner.run(true, true) != 0) {
            state.SkipWithError("run failed");
            break;
        }
        std::string text = runner.getCapturedOutput();
        if (text.size() != kCaptureBytes) {
            state.SkipWithError("short capture");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCaptureBytes));
}

void BM_Run_Capture64MiBBoth(benchmark::State& state) {
    for (auto _ : state) {
        ProcessRunner runner(kWriter, "kova-child", "text", Bytes(kEachStreamBytes).c_str(),
                             Bytes(kEachStreamBytes).c_str());
        // The third argument asks for standard error as well, which getCapturedOutputErr then
        // returns.
        if (runner.run(true, true, true) != 0) {
            state.SkipWithError("run failed");
            break;
        }
        std::string out = runner.getCapturedOutput();
        std::string err = runner.getCapturedOutputErr();
        if (out.size() != kEachStreamBytes || err.size() != kEachStreamBytes) {
            state.SkipWithError("short capture");
            break;
        }
    }
    // Both streams count, so the rate is for 128 MiB per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kEachStreamBytes));
}

// 256 MiB of 80-byte lines handed to a handler: as they arrive, or a line
// at a time. The handlers do next to nothing, so that the handing on is
// what is measured.
constexpr size_t kLineBytes = 80;

template <class SetHandler>
void HandOnLines(benchmark::State& state, SetHandler setHandler) {
    for (auto _ : state) {
        ProcessRunner runner(kWriter, "kova-child", "lines", Bytes(kCaptureBytes).c_str(),
                             Bytes(kLineBytes).c_str());
        size_t bytes = 0;
        size_t calls = 0;
        // The handler must be set before the run. It keeps references to `bytes` and `calls`,
        // which live for one iteration, as does the runner.
        setHandler(runner, bytes, calls);
        if (runner.run(true, true) != 0 || bytes == 0) {
            state.SkipWithError("run failed");
            break;
        }
        benchmark::DoNotOptimize(calls);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCaptureBytes));
}

void BM_Run_ByteHandler256MiB(benchmark::State& state) {
    HandOnLines(state, [](ProcessRunner& runner, size_t& bytes, size_t& calls) {
        runner.setOutputHandler([&bytes, &calls](int, const char*, size_t size) {
            bytes += size;
            ++calls;
        });
    });
}

void BM_Run_LineHandler256MiB(benchmark::State& state) {
    HandOnLines(state, [](ProcessRunner& runner, size_t& bytes, size_t& calls) {
        runner.setLineHandler([&bytes, &calls](int, const char*, size_t size) {
            // The size handed over does not include the newline, so one is added to count the
            // bytes of the stream. With 80-byte lines this handler is called about 3.4 million
            // times per run.
            bytes += size + 1;
            ++calls;
        });
    });
}

// The floor: posix_spawn with the streams on pipes, 64 KiB reads appended
// to std::string, poll when both streams are read.
struct RawCapture {
    std::string out;
    std::string err;
};

// Starts the child with a pipe on each output stream, reads both until they end and then collects
// the exit status. True means that the child exited normally with 0; the callers compare the
// lengths themselves.
bool RawSpawnCapture(size_t outBytes, size_t errBytes, RawCapture& got) {
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the child. The copies that adddup2 makes
    // as descriptors 1 and 2 do not carry the flag, so they stay open there.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    const std::string outArg = Bytes(outBytes);
    const std::string errArg = Bytes(errBytes);
    char* argv[] = {const_cast<char*>("kova-child"), const_cast<char*>("text"),
                    const_cast<char*>(outArg.c_str()), const_cast<char*>(errArg.c_str()), nullptr};
    pid_t pid;
    const int spawned = posix_spawn(&pid, kWriter, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends: a pipe reports its end only when no writer is left,
    // and the loop below would otherwise wait forever.
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        return false;
    }
    char chunk[65536];
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* texts[2] = {&got.out, &got.err};
    for (int open = 2; open > 0;) {
        // Waiting on both pipes at once keeps the child from blocking on a full one while the
        // parent waits for the other. A failed poll, such as one interrupted by a signal, is tried
        // again.
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                texts[i]->append(chunk, static_cast<size_t>(n));
            } else {
                // poll skips entries with a negative descriptor, so a finished stream no longer
                // wakes the loop. The descriptor itself is still held in outPipe or errPipe and is
                // closed after the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    close(outPipe[0]);
    close(errPipe[0]);
    int status;
    // Only after both streams have been read to the end: a child still blocked on a full pipe
    // would not exit.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_RawPosixSpawn_Capture256MiB(benchmark::State& state) {
    for (auto _ : state) {
        RawCapture got;
        if (!RawSpawnCapture(kCaptureBytes, 0, got) || got.out.size() != kCaptureBytes) {
            state.SkipWithError("capture failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCaptureBytes));
}

void BM_RawPosixSpawn_Capture64MiBBoth(benchmark::State& state) {
    for (auto _ : state) {
        RawCapture got;
        if (!RawSpawnCapture(kEachStreamBytes, kEachStreamBytes, got) ||
            got.out.size() != kEachStreamBytes || got.err.size() != kEachStreamBytes) {
            state.SkipWithError("capture failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kEachStreamBytes));
}

}  // namespace

// Much of the work happens in the child, whose processor time is not counted for this process.
// Wall-clock time therefore decides the rates and the number of iterations.
BENCHMARK(BM_Run_True_Slim)->UseRealTime();
BENCHMARK(BM_RawPosixSpawn_True_Slim)->UseRealTime();
BENCHMARK(BM_Run_Capture256MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPosixSpawn_Capture256MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run_Capture64MiBBoth)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPosixSpawn_Capture64MiBBoth)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run_ByteHandler256MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run_LineHandler256MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
// Last: once fat, the program stays fat.
BENCHMARK(BM_Run_True_Fat4GiB)->UseRealTime();
BENCHMARK(BM_RawPosixSpawn_True_Fat4GiB)->UseRealTime();

int main(int argc, char** argv) {
    // Initialize takes the flags it knows out of argv, so whatever is left for the next check is a
    // mistake on the command line.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
