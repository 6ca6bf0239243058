// SPDX-License-Identifier: Apache-2.0
// The one child program of the process tests and benchmarks: one
// sub-command per behaviour they look at, written against plain libc so
// that it depends on nothing under test.
//
//   kova-child exit CODE            exit with CODE
//   kova-child kill SIGNAL          raise SIGNAL
//   kova-child hello                "hello\n" on standard output
//   kova-child nul                  the bytes a, NUL, b in one write
//   kova-child out BYTES            the pattern of stream 1 on standard output
//   kova-child both OUT ERR         ERR pattern bytes on standard error first,
//                                   then OUT on standard output
//   kova-child mixed OUT ERR        both patterns, interleaved in chunks of
//                                   very different sizes
//   kova-child text OUT [ERR]       printable text, alternating 64 KiB writes
//                                   (for callers that want no NUL byte)
//   kova-child lines BYTES LENGTH   BYTES of printable lines of LENGTH bytes
//                                   (LF included) on standard output, in
//                                   64 KiB writes
//   kova-child echo                 standard input to both streams, chunk by
//                                   chunk, until its end
//   kova-child take BYTES CODE      read BYTES of standard input, close it,
//                                   exit with CODE
//   kova-child sleep MS             sleep, then exit with 0
//   kova-child grandchild MS        leave a grandchild holding standard output
//                                   for MS, exit with 0 at once
//   kova-child late-copy MS FILE    once input is waiting, leave a grandchild
//                                   holding standard input and exit with 0;
//                                   after MS it copies the input to FILE
//                                   (whole once FILE exists)
//   kova-child fds                  the open descriptors, "0 1 2"
//   kova-child fds-below MAX        the same, asked of each number below MAX
//                                   (for a child that has no /proc)
//   kova-child stdio                what 0, 1 and 2 are; "err" on standard error
//   kova-child stdin                "eof" or "data": what a first read gets
//   kova-child env NAME             the value of NAME, or <unset>
//   kova-child count-env PREFIX     how many variables start with PREFIX
//   kova-child cwd                  the working directory
//
// Patterns: see tests/support/child_pattern.h.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "child_pattern.h"

extern char** environ;

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool Print(const std::string& text) {
    return WriteAll(1, text.data(), text.size());
}

size_t Number(const char* text) {
    return static_cast<size_t>(strtoull(text, nullptr, 10));
}

void SleepMs(size_t ms) {
    struct timespec pause = {static_cast<time_t>(ms / 1000),
                             static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

struct Stream {
    int fd;
    size_t total;
    size_t done;
};

// Writes `size` bytes of the stream's pattern from where it stands.
bool WritePattern(Stream& stream, size_t size) {
    static std::vector<char> chunk;
    chunk.resize(size);
    for (size_t i = 0; i < size; ++i) {
        chunk[i] = static_cast<char>(kova_test::PatternByte(stream.done + i, stream.fd));
    }
    stream.done += size;
    return WriteAll(stream.fd, chunk.data(), size);
}

bool WriteWhole(Stream stream) {
    while (stream.done < stream.total) {
        const size_t left = stream.total - stream.done;
        if (!WritePattern(stream, left < 65536 ? left : 65536)) {
            return false;
        }
    }
    return true;
}

bool WriteMixed(size_t outBytes, size_t errBytes) {
    Stream streams[2] = {{1, outBytes, 0}, {2, errBytes, 0}};
    static const size_t kChunkSizes[] = {65536, 1, 131072, 4093, 262144, 17, 8191};
    for (size_t turn = 0; streams[0].done < outBytes || streams[1].done < errBytes; ++turn) {
        Stream& stream = streams[turn % 2];
        const size_t chunk = kChunkSizes[turn % (sizeof kChunkSizes / sizeof kChunkSizes[0])];
        const size_t left = stream.total - stream.done;
        if (left != 0 && !WritePattern(stream, left < chunk ? left : chunk)) {
            return false;
        }
    }
    return true;
}

bool WriteText(size_t outBytes, size_t errBytes) {
    static char chunk[64 * 1024];
    for (size_t i = 0; i < sizeof chunk; ++i) {
        chunk[i] = static_cast<char>(i % 64 == 63 ? '\n' : 'a' + i % 26);
    }
    while (outBytes > 0 || errBytes > 0) {
        size_t* left[2] = {&outBytes, &errBytes};
        for (int fd = 1; fd <= 2; ++fd) {
            size_t& bytes = *left[fd - 1];
            const size_t size = bytes < sizeof chunk ? bytes : sizeof chunk;
            if (size != 0 && !WriteAll(fd, chunk, size)) {
                return false;
            }
            bytes -= size;
        }
    }
    return true;
}

bool WriteLines(size_t bytes, size_t length) {
    if (length == 0) {
        return false;
    }
    // A whole number of lines, so that every write goes on where the last
    // one ended.
    std::vector<char> chunk((65536 / length + 1) * length);
    for (size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<char>(i % length == length - 1 ? '\n' : 'a' + i % 26);
    }
    while (bytes > 0) {
        const size_t size = bytes < chunk.size() ? bytes : chunk.size();
        if (!WriteAll(1, chunk.data(), size)) {
            return false;
        }
        bytes -= size;
    }
    return true;
}

bool Echo() {
    static char chunk[256 * 1024];
    for (;;) {
        const ssize_t got = read(0, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0;
        }
        const size_t size = static_cast<size_t>(got);
        if (!WriteAll(1, chunk, size) || !WriteAll(2, chunk, size)) {
            return false;
        }
    }
}

int Take(size_t bytes, int code) {
    char chunk[4096];
    while (bytes > 0) {
        const ssize_t got = read(0, chunk, bytes < sizeof chunk ? bytes : sizeof chunk);
        if (got <= 0) {
            break;
        }
        bytes -= static_cast<size_t>(got);
    }
    close(0);
    // A moment for the writer to find the reader gone.
    SleepMs(20);
    return code;
}

int LeaveGrandchild(size_t ms) {
    const pid_t pid = fork();
    if (pid == 0) {
        SleepMs(ms);
        _exit(0);
    }
    return pid > 0 ? 0 : 1;
}

int LeaveLateCopier(size_t ms, const char* file) {
    struct pollfd input = {0, POLLIN, 0};
    while (poll(&input, 1, -1) < 0 && errno == EINTR) {
    }
    const pid_t pid = fork();
    if (pid != 0) {
        return pid > 0 ? 0 : 1;
    }
    SleepMs(ms);
    const std::string part = std::string(file) + ".part";
    const int out = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char chunk[65536];
    ssize_t got;
    while ((got = read(0, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0 && !WriteAll(out, chunk, static_cast<size_t>(got))) {
            _exit(1);
        }
    }
    _exit(out >= 0 && close(out) == 0 && rename(part.c_str(), file) == 0 ? 0 : 1);
}

std::string OpenDescriptors() {
    std::string list;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return "?";
    }
    const int own = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) {
            continue;
        }
        list += list.empty() ? "" : " ";
        list += entry->d_name;
    }
    closedir(dir);
    return list;
}

// "0:/dev/null 1:pipe 2:/dev/null": what each standard descriptor is.
std::string StandardStreams() {
    std::string text;
    for (int fd = 0; fd < 3; ++fd) {
        char link[64];
        char target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        std::string kind = n < 0 ? "closed" : std::string(target, static_cast<size_t>(n));
        if (kind.compare(0, 5, "pipe:") == 0) {
            kind = "pipe";
        }
        text += (fd ? " " : "") + std::to_string(fd) + ":" + kind;
    }
    return text;
}

size_t CountVariables(const char* prefix) {
    size_t count = 0;
    const size_t length = strlen(prefix);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        count += strncmp(*entry, prefix, length) == 0;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 100;
    }
    const std::string command = argv[1];
    const char* operand = argc > 2 ? argv[2] : "0";
    const char* second = argc > 3 ? argv[3] : "0";
    if (command == "exit") {
        return atoi(operand);
    }
    if (command == "kill") {
        raise(atoi(operand));
        return 101;
    }
    if (command == "hello") {
        return Print("hello\n") ? 0 : 1;
    }
    if (command == "nul") {
        return WriteAll(1, "a\0b", 3) ? 0 : 1;
    }
    if (command == "out") {
        return WriteWhole({1, Number(operand), 0}) ? 0 : 1;
    }
    if (command == "both") {
        // Standard error first: a drain that waits on standard output alone
        // would leave this child blocked on a full pipe.
        return WriteWhole({2, Number(second), 0}) && WriteWhole({1, Number(operand), 0}) ? 0 : 1;
    }
    if (command == "mixed") {
        return WriteMixed(Number(operand), Number(second)) ? 0 : 1;
    }
    if (command == "text") {
        return WriteText(Number(operand), Number(second)) ? 0 : 1;
    }
    if (command == "lines") {
        return WriteLines(Number(operand), Number(second)) ? 0 : 1;
    }
    if (command == "echo") {
        return Echo() ? 0 : 1;
    }
    if (command == "take") {
        return Take(Number(operand), atoi(second));
    }
    if (command == "sleep") {
        SleepMs(Number(operand));
        return 0;
    }
    if (command == "grandchild") {
        return LeaveGrandchild(Number(operand));
    }
    if (command == "late-copy") {
        return argc > 3 ? LeaveLateCopier(Number(operand), second) : 102;
    }
    if (command == "env") {
        const char* value = getenv(operand);
        return Print(value ? value : "<unset>") ? 0 : 1;
    }
    if (command == "count-env") {
        return Print(std::to_string(CountVariables(operand))) ? 0 : 1;
    }
    if (command == "cwd") {
        char path[4096];
        return getcwd(path, sizeof path) != nullptr && Print(path) ? 0 : 1;
    }
    if (command == "fds") {
        return Print(OpenDescriptors()) ? 0 : 1;
    }
    if (command == "fds-below") {
        std::string list;
        for (size_t fd = 0; fd < Number(operand); ++fd) {
            if (fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
                list += (list.empty() ? "" : " ") + std::to_string(fd);
            }
        }
        return Print(list) ? 0 : 1;
    }
    if (command == "stdio") {
        return Print(StandardStreams()) && WriteAll(2, "err", 3) ? 0 : 1;
    }
    if (command == "stdin") {
        char c;
        return Print(read(0, &c, 1) == 0 ? "eof" : "data") ? 0 : 1;
    }
    return 102;
}
