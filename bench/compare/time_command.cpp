// SPDX-License-Identifier: Apache-2.0
// Times whole runs of a command-line program: starts it REPS times, one
// after the other, with its output thrown away, and prints the median time
// of one run from start to exit. Every "%i" in an argument becomes the
// number of the run, so that a changing command changes something each time.
//
// Usage: compare_time_command REPS PROGRAM [ARG...]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "monotonic_clock.h"

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s REPS PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    const int reps = std::atoi(argv[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<long long> times;
    for (int run = 0; run < reps; ++run) {
        std::vector<std::string> args(argv + 2, argv + argc);
        for (std::string& arg : args) {
            for (size_t at; (at = arg.find("%i")) != std::string::npos;)
                arg.replace(at, 2, std::to_string(run));
        }
        std::vector<char*> pointers;
        for (std::string& arg : args) pointers.push_back(&arg[0]);
        pointers.push_back(nullptr);
        const long long start = monotonicNs();
        pid_t pid;
        if (posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) {
            std::perror(pointers[0]);
            return 127;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return 127;
        times.push_back(monotonicNs() - start);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "%s exited with %d\n", pointers[0], WEXITSTATUS(status));
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("ns=%lld\n", times.empty() ? 0 : times[times.size() / 2]);
    return 0;
}
