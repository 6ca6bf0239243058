// SPDX-License-Identifier: Apache-2.0
// Every state a crash can leave a save in, checked.
//
// This program stands in for the file-system calls of the library (open,
// write, fsync, link, rename, unlink, truncate, fallocate), passes them on,
// and records what each did to the files of one scratch directory. The
// record is then replayed, for every prefix of it, under a model of what a
// crash may lose: file data written since the file's last fsync (any later
// part of it, or all of it with the size kept and the bytes zero), and
// directory entries changed since the directory's last fsync (any later
// part of them, in order, as a journal keeps them). In every such state the
// file's name must hold the whole old text or the whole new one (a file
// that is made may also be missing), once the save returned true only the
// new one, and a later save into that state must succeed: nothing left
// there trips it up. The count of states checked is printed.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fault_support.h"
#include "kovautils/conf.h"

namespace {

using kova_fault::Real;

// One step of a save, as the crash model sees it.
struct Step {
    enum Kind { kData, kFileSync, kEntry, kDirectorySync } kind;
    ino_t inode = 0;      // kData, kFileSync; kEntry: the file a name gets
    std::string content;  // kData: the file's whole content after it
    std::string name;     // kEntry: the name changed (removed when inode is 0)
    std::string from;     // kEntry of a rename: the name that goes
};

struct Recorder {
    bool on = false;
    dev_t device = 0;
    ino_t directory = 0;
    std::map<ino_t, std::string> contents;  // the files known, as they are now
    std::vector<Step> steps;
};

Recorder& Record() {
    static Recorder recorder;
    return recorder;
}

bool InScratch(const struct stat& info) {
    return info.st_dev == Record().device;
}

// The scratch directory's descriptor (or AT_FDCWD with an absolute name
// in it is not used by the library): whether `fd` is that directory.
bool IsScratchDirectory(int fd) {
    struct stat info;
    return fd >= 0 && fstat(fd, &info) == 0 && InScratch(info) && S_ISDIR(info.st_mode) &&
           info.st_ino == Record().directory;
}

// The tracked file open as `fd`, or 0.
ino_t TrackedFile(int fd) {
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !InScratch(info) || !S_ISREG(info.st_mode) ||
        Record().contents.count(info.st_ino) == 0) {
        return 0;
    }
    return info.st_ino;
}

void AddData(ino_t inode) {
    Step step;
    step.kind = Step::kData;
    step.inode = inode;
    step.content = Record().contents[inode];
    Record().steps.push_back(step);
}

void AddEntry(const std::string& name, ino_t inode, const std::string& from = std::string()) {
    Step step;
    step.kind = Step::kEntry;
    step.inode = inode;
    step.name = name;
    step.from = from;
    Record().steps.push_back(step);
}

void Wrote(int fd, off_t offset, const char* data, ssize_t done) {
    const ino_t inode = Record().on && done > 0 ? TrackedFile(fd) : 0;
    if (inode == 0) {
        return;
    }
    std::string& content = Record().contents[inode];
    const size_t end = static_cast<size_t>(offset) + static_cast<size_t>(done);
    if (content.size() < end) {
        content.resize(end, '\0');
    }
    content.replace(static_cast<size_t>(offset), static_cast<size_t>(done), data,
                    static_cast<size_t>(done));
    AddData(inode);
}

void Opened(int directory, const char* name, int flags, int fd) {
    struct stat info;
    if (!Record().on || fd < 0 || (flags & O_PATH) != 0 || fstat(fd, &info) != 0 ||
        !InScratch(info) || !S_ISREG(info.st_mode) || !IsScratchDirectory(directory)) {
        return;
    }
    if (Record().contents.count(info.st_ino) != 0) {
        return;  // a known file opened again
    }
    Record().contents[info.st_ino] = std::string();
    if ((flags & O_TMPFILE) != O_TMPFILE) {
        AddEntry(name, info.st_ino);  // made by its name
    }
}

ino_t LinkSource(int directory, const char* path, int flags) {
    if ((flags & AT_EMPTY_PATH) != 0 && *path == '\0') {
        return TrackedFile(directory);
    }
    int fd = -1;
    if (sscanf(path, "/proc/self/fd/%d", &fd) == 1) {
        return TrackedFile(fd);
    }
    return 0;
}

}  // namespace

extern "C" {

#define KOVA_RECORDED_OPENAT(function)                                                 \
    int function(int directory, const char* name, int flags, ...) {                    \
        static const auto real = Real<int (*)(int, const char*, int, ...)>(#function); \
        mode_t mode = 0;                                                               \
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {              \
            va_list rest;                                                              \
            va_start(rest, flags);                                                     \
            mode = static_cast<mode_t>(va_arg(rest, int));                             \
            va_end(rest);                                                              \
        }                                                                              \
        const int fd = real(directory, name, flags, mode);                             \
        Opened(directory, name, flags, fd);                                            \
        return fd;                                                                     \
    }
KOVA_RECORDED_OPENAT(openat)
KOVA_RECORDED_OPENAT(openat64)

// A fortified build opens with flags known only at run time through these.
#define KOVA_RECORDED_OPENAT_2(function)                                          \
    int function(int directory, const char* name, int flags) {                    \
        static const auto real = Real<int (*)(int, const char*, int)>(#function); \
        const int fd = real(directory, name, flags);                              \
        Opened(directory, name, flags, fd);                                       \
        return fd;                                                                \
    }
KOVA_RECORDED_OPENAT_2(__openat_2)
KOVA_RECORDED_OPENAT_2(__openat64_2)

ssize_t write(int fd, const void* data, size_t size) {
    static const auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    const ssize_t done = real(fd, data, size);
    Wrote(fd, offset, static_cast<const char*>(data), done);
    return done;
}

// A gathered write takes at most one page of its first piece while the
// save is recorded, so that a text is written in many steps, as a large
// one is.
ssize_t writev(int fd, const struct iovec* parts, int count) {
    static const auto real = Real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (!Record().on || count == 0) {
        return real(fd, parts, count);
    }
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    const struct iovec first = {parts[0].iov_base, std::min<size_t>(parts[0].iov_len, 4096)};
    const ssize_t done = real(fd, &first, 1);
    Wrote(fd, offset, static_cast<const char*>(first.iov_base), done);
    return done;
}

#define KOVA_RECORDED_PWRITE(function)                                                          \
    ssize_t function(int fd, const void* data, size_t size, off_t offset) {                     \
        static const auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>(#function); \
        const ssize_t done = real(fd, data, size, offset);                                      \
        Wrote(fd, offset, static_cast<const char*>(data), done);                                \
        return done;                                                                            \
    }
KOVA_RECORDED_PWRITE(pwrite)
KOVA_RECORDED_PWRITE(pwrite64)

#define KOVA_RECORDED_FTRUNCATE(function)                                     \
    int function(int fd, off_t size) {                                        \
        static const auto real = Real<int (*)(int, off_t)>(#function);        \
        const int result = real(fd, size);                                    \
        const ino_t inode = Record().on && result == 0 ? TrackedFile(fd) : 0; \
        if (inode != 0) {                                                     \
            Record().contents[inode].resize(static_cast<size_t>(size), '\0'); \
            AddData(inode);                                                   \
        }                                                                     \
        return result;                                                        \
    }
KOVA_RECORDED_FTRUNCATE(ftruncate)
KOVA_RECORDED_FTRUNCATE(ftruncate64)

#define KOVA_RECORDED_FALLOCATE(function)                                                  \
    int function(int fd, int mode, off_t offset, off_t length) {                           \
        static const auto real = Real<int (*)(int, int, off_t, off_t)>(#function);         \
        const int result = real(fd, mode, offset, length);                                 \
        const ino_t inode = Record().on && result == 0 && mode == 0 ? TrackedFile(fd) : 0; \
        const size_t end = static_cast<size_t>(offset + length);                           \
        if (inode != 0 && Record().contents[inode].size() < end) {                         \
            Record().contents[inode].resize(end, '\0');                                    \
            AddData(inode);                                                                \
        }                                                                                  \
        return result;                                                                     \
    }
KOVA_RECORDED_FALLOCATE(fallocate)
KOVA_RECORDED_FALLOCATE(fallocate64)

#define KOVA_RECORDED_SYNC(function)                            \
    int function(int fd) {                                      \
        static const auto real = Real<int (*)(int)>(#function); \
        const int result = real(fd);                            \
        if (Record().on && result == 0) {                       \
            Step step;                                          \
            if (IsScratchDirectory(fd)) {                       \
                step.kind = Step::kDirectorySync;               \
                Record().steps.push_back(step);                 \
            } else if ((step.inode = TrackedFile(fd)) != 0) {   \
                step.kind = Step::kFileSync;                    \
                Record().steps.push_back(step);                 \
            }                                                   \
        }                                                       \
        return result;                                          \
    }
KOVA_RECORDED_SYNC(fsync)
KOVA_RECORDED_SYNC(fdatasync)

int linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
    static const auto real = Real<int (*)(int, const char*, int, const char*, int)>("linkat");
    const ino_t inode = Record().on ? LinkSource(fromDirectory, from, flags) : 0;
    const int result = real(fromDirectory, from, toDirectory, to, flags);
    if (result == 0 && inode != 0 && IsScratchDirectory(toDirectory)) {
        AddEntry(to, inode);
    }
    return result;
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
              unsigned int flags) {
    static const auto real =
        Real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    struct stat moved;
    const bool known = Record().on && IsScratchDirectory(fromDirectory) &&
                       IsScratchDirectory(toDirectory) &&
                       fstatat(fromDirectory, from, &moved, AT_SYMLINK_NOFOLLOW) == 0;
    const int result = real(fromDirectory, from, toDirectory, to, flags);
    if (result == 0 && known) {
        AddEntry(to, moved.st_ino, from);
    }
    return result;
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
    return renameat2(fromDirectory, from, toDirectory, to, 0);
}

int unlinkat(int directory, const char* name, int flags) {
    static const auto real = Real<int (*)(int, const char*, int)>("unlinkat");
    const bool known = Record().on && IsScratchDirectory(directory);
    const int result = real(directory, name, flags);
    if (result == 0 && known) {
        AddEntry(name, 0);
    }
    return result;
}

}  // extern "C"

namespace {

using kova_fault::ReadWholeFile;
using kova_fault::ScratchDir;
using kova_fault::WriteWholeFile;

const char kName[] = "app.conf";

// The files of a state by name, with their bytes.
typedef std::map<std::string, std::string> State;

struct Replay {
    std::vector<Step> steps;
    ino_t original = 0;   // the old file's inode (0: none)
    std::string oldText;  // its text, on stable storage before the save
    std::string newText;
    bool creates = false;  // no old file: a missing name is the old state
    bool saved = false;    // the save returned true
};

// The versions of each file's data after the first `count` steps that a
// crash may leave: from its last fsync on, or all zeros at the last size.
std::vector<std::string> DataVersions(const Replay& replay, size_t count, ino_t inode) {
    std::vector<std::string> versions;
    if (inode == replay.original) {
        versions.push_back(replay.oldText);
    } else {
        versions.push_back(std::string());
    }
    for (size_t i = 0; i < count; ++i) {
        const Step& step = replay.steps[i];
        if (step.inode != inode) {
            continue;
        }
        if (step.kind == Step::kFileSync) {
            versions.erase(versions.begin(), versions.end() - 1);
        } else if (step.kind == Step::kData) {
            versions.push_back(step.content);
        }
    }
    if (versions.size() > 1) {
        versions.push_back(std::string(versions.back().size(), '\0'));
    }
    return versions;
}

// The names of the directory after the first `count` steps, when only the
// first `kept` entry changes since its last fsync reached the disk.
std::map<std::string, ino_t> Entries(const Replay& replay, size_t count, size_t kept,
                                     size_t& unsynced) {
    std::map<std::string, ino_t> names;
    if (replay.original != 0) {
        names[kName] = replay.original;
    }
    size_t lastSync = 0;
    for (size_t i = 0; i < count; ++i) {
        if (replay.steps[i].kind == Step::kDirectorySync) {
            lastSync = i + 1;
        }
    }
    unsynced = 0;
    for (size_t i = 0; i < count; ++i) {
        const Step& step = replay.steps[i];
        if (step.kind != Step::kEntry) {
            continue;
        }
        if (i >= lastSync && unsynced++ >= kept) {
            continue;
        }
        if (!step.from.empty()) {
            names.erase(step.from);
        }
        if (step.inode == 0) {
            names.erase(step.name);
        } else {
            names[step.name] = step.inode;
        }
    }
    return names;
}

// Writes a state into `dir` and makes a further save there, which must
// succeed and be all the file then holds.
std::string LaterSaveWorks(const State& state, const ScratchDir& dir) {
    for (const auto& file : state) {
        if (!WriteWholeFile(dir.file(file.first), file.second)) {
            return "cannot write the state";
        }
    }
    KOVAUtils::ConfParser later;
    later.setValue("later", "key", "value", true);
    if (!later.saveFile(dir.file(kName).c_str())) {
        return "a later save failed";
    }
    std::string text;
    if (!ReadWholeFile(dir.file(kName), text) || text != "[later]\nkey=value\n") {
        return "a later save left other bytes";
    }
    for (const std::string& name : dir.list()) {
        unlink(dir.file(name).c_str());
    }
    return "";
}

// Checks every crash state of the recorded save; returns the failures and
// counts the states.
std::vector<std::string> CheckCrashStates(const Replay& replay, size_t& states) {
    std::vector<std::string> failures;
    std::set<State> distinct;
    ScratchDir later;
    for (size_t count = 0; count <= replay.steps.size(); ++count) {
        const bool returned = count == replay.steps.size() && replay.saved;
        size_t unsynced = 0;
        Entries(replay, count, 0, unsynced);
        for (size_t kept = 0; kept <= unsynced; ++kept) {
            size_t ignored;
            const std::map<std::string, ino_t> names = Entries(replay, count, kept, ignored);
            const auto target = names.find(kName);
            std::vector<std::string> versions;
            if (target != names.end()) {
                versions = DataVersions(replay, count, target->second);
            } else {
                versions.push_back("(missing)");
            }
            for (const std::string& version : versions) {
                ++states;
                const std::string where = "after step " + std::to_string(count) + ", " +
                                          std::to_string(kept) + " of " + std::to_string(unsynced) +
                                          " unsynced entries: ";
                const bool missing = target == names.end();
                if (returned  ? (missing || version != replay.newText)
                    : missing ? !replay.creates
                              : version != replay.oldText && version != replay.newText) {
                    failures.push_back(
                        where + "the file holds " +
                        (missing ? "nothing"
                                 : std::to_string(version.size()) + " bytes of neither text"));
                }
                State state;
                for (const auto& name : names) {
                    state[name.first] = name.first == kName
                                            ? version
                                            : DataVersions(replay, count, name.second).back();
                }
                if (distinct.insert(state).second) {
                    const std::string problem = LaterSaveWorks(state, later);
                    if (!problem.empty()) {
                        failures.push_back(where + problem);
                    }
                }
            }
        }
    }
    return failures;
}

// A store large enough that its text takes several writes.
void Fill(KOVAUtils::ConfParser& store, const char* tag) {
    for (int section = 0; section < 4; ++section) {
        for (int key = 0; key < 150; ++key) {
            store.setValue("s" + std::to_string(section), "k" + std::to_string(key),
                           std::string(tag) + std::to_string(key * section), true);
        }
    }
}

struct CrashCase {
    const char* name;
    bool oldFile;
    bool (*save)(KOVAUtils::ConfParser& store, const std::string& path);
};

bool SaveWhole(KOVAUtils::ConfParser& store, const std::string& path) {
    return store.saveFile(path.c_str());
}

bool EditFile(KOVAUtils::ConfParser& store, const std::string& path) {
    return store.updateFile(path.c_str());
}

const CrashCase kCrashCases[] = {
    {"save", true, SaveWhole},
    {"edit", true, EditFile},
    {"create", false, SaveWhole},
};

TEST(CrashStates, EveryStateHoldsTheOldOrTheNewTextAndTrueMeansTheNew) {
    size_t total = 0;
    for (const CrashCase& c : kCrashCases) {
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        const std::string path = dir.file(kName);
        Replay replay;
        replay.creates = !c.oldFile;
        if (c.oldFile) {
            KOVAUtils::ConfParser old;
            Fill(old, "old");
            ASSERT_TRUE(old.saveFile(path.c_str()));
            ASSERT_TRUE(ReadWholeFile(path, replay.oldText));
        }
        struct stat info;
        ASSERT_EQ(stat(dir.path().c_str(), &info), 0);
        Recorder& recorder = Record();
        recorder = Recorder();
        recorder.device = info.st_dev;
        recorder.directory = info.st_ino;
        if (c.oldFile) {
            ASSERT_EQ(stat(path.c_str(), &info), 0);
            replay.original = info.st_ino;
            recorder.contents[info.st_ino] = replay.oldText;
        }
        KOVAUtils::ConfParser store;
        if (c.oldFile) {
            ASSERT_TRUE(store.loadFromFile(path.c_str()));
        }
        Fill(store, "new");
        store.setValue("added", "key", "value", true);
        recorder.on = true;
        replay.saved = c.save(store, path);
        recorder.on = false;
        ASSERT_TRUE(replay.saved) << c.name;
        ASSERT_TRUE(ReadWholeFile(path, replay.newText));
        replay.steps = recorder.steps;

        size_t states = 0;
        const std::vector<std::string> failures = CheckCrashStates(replay, states);
        for (const std::string& failure : failures) {
            ADD_FAILURE() << c.name << ": " << failure;
        }
        std::printf("%s: %zu steps recorded, %zu crash states checked, %zu failed\n", c.name,
                    replay.steps.size(), states, failures.size());
        EXPECT_GT(replay.steps.size(), 3u) << c.name << ": the save was not recorded";
        total += states;
    }
    std::printf("crash states checked: %zu\n", total);
    RecordProperty("crash_states", static_cast<int>(total));
}

}  // namespace
