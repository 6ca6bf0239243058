// A child for the process runner tests: one sub-command per behaviour the
// tests look at, written against plain libc so that it depends on nothing
// under test.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// The byte at position i of a generated stream; every value occurs, NUL
// included, and the two streams differ.
unsigned char PatternByte(size_t i, unsigned seed) {
    return static_cast<unsigned char>((i + seed) % 251);
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool WritePattern(int fd, size_t count, unsigned seed) {
    static char chunk[32768];
    for (size_t done = 0; done < count;) {
        size_t n = count - done < sizeof chunk ? count - done : sizeof chunk;
        for (size_t i = 0; i < n; ++i) {
            chunk[i] = static_cast<char>(PatternByte(done + i, seed));
        }
        if (!WriteAll(fd, chunk, n)) {
            return false;
        }
        done += n;
    }
    return true;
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
        ssize_t n = readlink(link, target, sizeof target - 1);
        std::string kind = n < 0 ? "closed" : std::string(target, static_cast<size_t>(n));
        if (kind.compare(0, 5, "pipe:") == 0) {
            kind = "pipe";
        }
        text += (fd ? " " : "") + std::to_string(fd) + ":" + kind;
    }
    return text;
}

bool Print(const std::string& text) {
    return WriteAll(1, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 100;
    }
    const std::string command = argv[1];
    const char* operand = argc > 2 ? argv[2] : "0";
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
        return WritePattern(1, strtoul(operand, nullptr, 10), 0) ? 0 : 1;
    }
    if (command == "both") {
        // Standard error first: a drain that waits on standard output alone
        // would leave this child blocked on a full pipe.
        const size_t errBytes = argc > 3 ? strtoul(argv[3], nullptr, 10) : 0;
        return WritePattern(2, errBytes, 7) && WritePattern(1, strtoul(operand, nullptr, 10), 0)
                   ? 0
                   : 1;
    }
    if (command == "env") {
        const char* value = getenv(operand);
        return Print(value ? value : "<unset>") ? 0 : 1;
    }
    if (command == "fds") {
        return Print(OpenDescriptors()) ? 0 : 1;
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
