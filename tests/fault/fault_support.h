// Helpers for the fault tests: isolating a test body in a child process,
// counting descriptors and children, scratch directories.
#ifndef KOVAUTILS_TESTS_FAULT_SUPPORT_H
#define KOVAUTILS_TESTS_FAULT_SUPPORT_H

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace kova_fault {

// Exit status of a child body that found its test does not apply here.
constexpr int kSkipStatus = 77;

struct ChildOutcome {
    bool skipped = false;
    std::string failure;  // empty when the body passed
};

// Runs `body` in a forked child, so that limits, signal dispositions and
// mount namespaces it sets up never reach the test process. The body
// returns an empty string when every check held, or what went wrong.
inline ChildOutcome RunInChild(const std::function<std::string()>& body) {
    ChildOutcome outcome;
    int report[2];
    if (pipe(report) != 0) {
        outcome.failure = "pipe for the child's report failed";
        return outcome;
    }
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        outcome.failure = "fork failed";
        return outcome;
    }
    if (child == 0) {
        close(report[0]);
        const std::string failure = body();
        fflush(nullptr);
        if (failure == "skip") {
            _exit(kSkipStatus);
        }
        const char* data = failure.data();
        std::size_t left = failure.size();
        while (left > 0) {
            const ssize_t put = write(report[1], data, left);
            if (put <= 0) {
                break;
            }
            data += put;
            left -= static_cast<std::size_t>(put);
        }
        _exit(failure.empty() ? 0 : 1);
    }
    close(report[1]);
    char chunk[4096];
    ssize_t got;
    while ((got = read(report[0], chunk, sizeof chunk)) != 0) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        outcome.failure.append(chunk, static_cast<std::size_t>(got));
    }
    close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipStatus) {
        outcome.skipped = true;
    } else if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && outcome.failure.empty())) {
        outcome.failure = "child ended abnormally, status " + std::to_string(status);
    }
    return outcome;
}

inline std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    const int own = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int fd = atoi(entry->d_name);
        if (fd != own) {
            fds.push_back(fd);
        }
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

inline std::size_t CountOpenDescriptors() {
    return OpenDescriptors().size();
}

// True when the calling process has no child at all, reaped or not.
inline bool HasNoChild() {
    int status;
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

inline std::vector<std::string> DirectoryEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    return names;
}

class ScratchDir {
public:
    ScratchDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") +
                              "/kova-fault-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) {
            path_ = buffer.data();
        }
    }
    ~ScratchDir() {
        for (const std::string& name : Entries()) {
            unlink((path_ + "/" + name).c_str());
        }
        rmdir(path_.c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    std::vector<std::string> Entries() const { return DirectoryEntries(path_); }

private:
    std::string path_;
};

inline bool ReadWholeFile(const std::string& path, std::string& text) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    text.clear();
    char chunk[65536];
    std::size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, got);
    }
    const bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

inline bool WriteWholeFile(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && written;
}

}  // namespace kova_fault

#endif
