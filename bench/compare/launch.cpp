// SPDX-License-Identifier: Apache-2.0
// Runs one column program and prints its peak resident memory, taken from
// wait4, after the program's own output.
//
// A child's peak also counts the memory of the process it was started from
// (the kernel carries the old address space's peak over exec), so the
// columns are started from this small program rather than from the Python
// driver, whose own memory would otherwise show in every small figure.
//
// Usage: compare_launch PROGRAM [ARG...]

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    std::fflush(stdout);
    pid_t pid;
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
        std::perror(argv[1]);
        return 127;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return 127;
    std::printf("rss_kb=%ld\n", usage.ru_maxrss);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
