// SPDX-License-Identifier: Apache-2.0
// Every state a crash can leave a save in, checked, on every way a save
// can go.
//
// This program stands in for the file-system calls of the library (open,
// with O_TRUNC; write, truncate, fallocate; fsync; the owner, mode and
// extended-attribute calls; link, rename, unlink), passes them on, and
// records what each did to the files of one scratch directory. The record
// is then replayed, for every prefix of it, under a model of what a crash
// may lose or tear:
//   - a file's data changed since its last fsync: any later part of it is
//     lost, and the last write kept may have reached only a prefix of its
//     4 KiB blocks, the rest of it zeros or the bytes that were there; or
//     the whole file is zeros at its last size;
//   - a file's owner, mode and attributes changed since its last fsync:
//     any later part of them is lost, whatever became of its data;
//   - the directory's entries changed since its last fsync: any of them
//     may be lost, a later one kept while an earlier one is not (a journal
//     may hold a rename and not the create before it).
// In every such state the file's name must hold the old file (its text,
// mode, owner and attributes) or the new one, complete; a file that is
// made may also be missing, but is never there empty (a locked edit's
// create too makes the file only at its commit); once the save returned
// true only the new one. A file rewritten in place
// is not replaced atomically (the library says so): there the name must
// keep the old file with its own rights throughout, and hold the new text
// once the save returned. A file the save leaves beside the target (the
// edit lock's) has its final rights whenever it has its name. A later
// save into each state must succeed: nothing left there trips it up.
//
// Each way through a save is run: the unnamed temporary file, the named
// one where the file system refuses O_TMPFILE, the rewrite in place where
// the directory takes no new file or refuses the rename (another user's
// file in a sticky directory), and a locked edit's commit and create. The
// number of distinct states checked is printed for each.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "case_name.h"
#include "fault_support.h"
#include "kovautils/conf.h"
#include "posix_acl.h"

namespace {

using kova_fault::Real;

const char kName[] = "app.conf";
constexpr size_t kBlock = 4096;

// A file's rights, as a crash may find them.
struct Rights {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    std::map<std::string, std::string> attributes;

    bool operator==(const Rights& other) const {
        return mode == other.mode && owner == other.owner && group == other.group &&
               attributes == other.attributes;
    }
    bool operator!=(const Rights& other) const { return !(*this == other); }

    std::string describe() const {
        char text[64];
        snprintf(text, sizeof text, "%04o %u:%u", static_cast<unsigned>(mode & 07777),
                 static_cast<unsigned>(owner), static_cast<unsigned>(group));
        std::string described = text;
        for (const auto& attribute : attributes) {
            described += " " + attribute.first;
        }
        return described;
    }

    // All of it, as text.
    std::string key() const {
        std::string all = describe();
        for (const auto& attribute : attributes) {
            all += ";" + attribute.first + "=" + attribute.second;
        }
        return all;
    }
};

Rights RightsOf(int fd) {
    Rights rights;
    struct stat info;
    if (fstat(fd, &info) == 0) {
        rights.mode = info.st_mode;
        rights.owner = info.st_uid;
        rights.group = info.st_gid;
    }
    char names[4096];
    const ssize_t size = flistxattr(fd, names, sizeof names);
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t got = fgetxattr(fd, names + at, value, sizeof value);
        if (got >= 0) {
            rights.attributes[names + at] = std::string(value, static_cast<size_t>(got));
        }
    }
    return rights;
}

// One step of a save, as the crash model sees it.
struct Step {
    enum Kind { kData, kRights, kFileSync, kDataSync, kEntry, kDirectorySync } kind;
    ino_t inode = 0;      // kData, kRights, kFileSync, kDataSync; kEntry: the file a name gets
    std::string content;  // kData: the file's whole content after it
    size_t offset = 0;    // kData of a write: where it wrote
    size_t length = 0;    // and how much (0: no write, never torn)
    Rights rights;        // kRights: the file's rights after it
    std::string name;     // kEntry: the name changed (removed when inode is 0)
    std::string from;     // kEntry of a rename: the name that goes
};

// What the stand-ins refuse while a save is recorded, as the errno given
// (0: nothing refused).
struct Refusals {
    int tmpfile = 0;  // an open with O_TMPFILE
    int rename = 0;   // a rename over the target
};

struct Recorder {
    bool on = false;
    dev_t device = 0;
    ino_t directory = 0;
    Refusals refuse;
    std::map<ino_t, std::string> contents;  // the files known, as they are now
    std::map<ino_t, Rights> made;           // the rights each file made had at first
    std::vector<Step> steps;
};

Recorder& Record() {
    static Recorder recorder;
    return recorder;
}

bool InScratch(const struct stat& info) {
    return info.st_dev == Record().device;
}

// Whether `fd` is the scratch directory.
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

void AddData(ino_t inode, size_t offset, size_t length) {
    Step step;
    step.kind = Step::kData;
    step.inode = inode;
    step.content = Record().contents[inode];
    step.offset = offset;
    step.length = length;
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
    AddData(inode, static_cast<size_t>(offset), static_cast<size_t>(done));
}

void RightsChanged(int fd, int result) {
    const ino_t inode = Record().on && result == 0 ? TrackedFile(fd) : 0;
    if (inode != 0) {
        Step step;
        step.kind = Step::kRights;
        step.inode = inode;
        step.rights = RightsOf(fd);
        Record().steps.push_back(step);
    }
}

void Opened(int directory, const char* name, int flags, int fd) {
    struct stat info;
    if (!Record().on || fd < 0 || (flags & O_PATH) != 0 || fstat(fd, &info) != 0 ||
        !InScratch(info) || !S_ISREG(info.st_mode)) {
        return;
    }
    if (Record().contents.count(info.st_ino) != 0) {
        std::string& content = Record().contents[info.st_ino];
        if ((flags & O_TRUNC) != 0 && !content.empty()) {
            content.clear();
            AddData(info.st_ino, 0, 0);
        }
        return;  // a known file opened again
    }
    if (!IsScratchDirectory(directory)) {
        return;
    }
    Record().contents[info.st_ino] = std::string();
    Record().made[info.st_ino] = RightsOf(fd);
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

bool RefusedTmpfile(int flags) {
    if (Record().on && Record().refuse.tmpfile != 0 && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = Record().refuse.tmpfile;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

#define KOVA_RECORDED_OPENAT(function)                                                 \
    int function(int directory, const char* name, int flags, ...) {                    \
        static const auto real = Real<int (*)(int, const char*, int, ...)>(#function); \
        KOVA_OPEN_MODE(flags, mode);                                                   \
        if (RefusedTmpfile(flags)) {                                                   \
            return -1;                                                                 \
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

// A gathered write is recorded as one write of what it wrote.
ssize_t writev(int fd, const struct iovec* parts, int count) {
    static const auto real = Real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    const off_t offset = Record().on ? lseek(fd, 0, SEEK_CUR) : 0;
    const ssize_t done = real(fd, parts, count);
    if (Record().on && done > 0) {
        std::string joined;
        for (int i = 0; i < count && joined.size() < static_cast<size_t>(done); ++i) {
            joined.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
        }
        Wrote(fd, offset, joined.data(), done);
    }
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
            AddData(inode, 0, 0);                                             \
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
            AddData(inode, 0, 0);                                                          \
        }                                                                                  \
        return result;                                                                     \
    }
KOVA_RECORDED_FALLOCATE(fallocate)
KOVA_RECORDED_FALLOCATE(fallocate64)

// fsync makes a file's data and rights durable, fdatasync its data only.
#define KOVA_RECORDED_SYNC(function, fileKind)                  \
    int function(int fd) {                                      \
        static const auto real = Real<int (*)(int)>(#function); \
        const int result = real(fd);                            \
        if (Record().on && result == 0) {                       \
            Step step;                                          \
            if (IsScratchDirectory(fd)) {                       \
                step.kind = Step::kDirectorySync;               \
                Record().steps.push_back(step);                 \
            } else if ((step.inode = TrackedFile(fd)) != 0) {   \
                step.kind = fileKind;                           \
                Record().steps.push_back(step);                 \
            }                                                   \
        }                                                       \
        return result;                                          \
    }
KOVA_RECORDED_SYNC(fsync, Step::kFileSync)
KOVA_RECORDED_SYNC(fdatasync, Step::kDataSync)

int fchmod(int fd, mode_t mode) {
    static const auto real = Real<int (*)(int, mode_t)>("fchmod");
    const int result = real(fd, mode);
    RightsChanged(fd, result);
    return result;
}

int fchown(int fd, uid_t owner, gid_t group) {
    static const auto real = Real<int (*)(int, uid_t, gid_t)>("fchown");
    const int result = real(fd, owner, group);
    RightsChanged(fd, result);
    return result;
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    static const auto real = Real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
    const int result = real(fd, name, value, size, flags);
    RightsChanged(fd, result);
    return result;
}

int fremovexattr(int fd, const char* name) {
    static const auto real = Real<int (*)(int, const char*)>("fremovexattr");
    const int result = real(fd, name);
    RightsChanged(fd, result);
    return result;
}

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
    const bool known =
        Record().on && IsScratchDirectory(fromDirectory) && IsScratchDirectory(toDirectory);
    if (known && Record().refuse.rename != 0 && flags == 0 && strcmp(to, kName) == 0) {
        errno = Record().refuse.rename;
        return -1;
    }
    struct stat moved;
    const bool found = known && fstatat(fromDirectory, from, &moved, AT_SYMLINK_NOFOLLOW) == 0;
    const int result = real(fromDirectory, from, toDirectory, to, flags);
    if (result == 0 && found) {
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

// A file as a crash left it.
struct Version {
    std::string data;
    Rights rights;
};

// What a crash may leave of a recorded save, and what it must leave.
struct Replay {
    std::vector<Step> steps;
    std::map<ino_t, Rights> made;
    ino_t original = 0;    // the old file's inode (0: none)
    Version before;        // the old file, on stable storage before the save
    Version after;         // the file the save left
    bool creates = false;  // no old file: a missing name is the old state
    bool inPlace = false;  // the old file is rewritten, not replaced
    bool saved = false;    // the save returned true
    // The files the save leaves beside the target (the edit lock's), by
    // name: their inode and rights.
    std::map<std::string, std::pair<ino_t, Rights>> beside;
};

// The last write kept, torn: only its first `kept` blocks reached the disk,
// the rest of it holds the bytes that were there (zeros past the old end)
// or zeros.
void AddTornWrites(const std::string& before, const Step& write, std::vector<std::string>& out) {
    const size_t end = write.offset + write.length;
    const size_t blocks = (end - 1) / kBlock - write.offset / kBlock + 1;
    for (size_t kept = 0; kept < blocks; ++kept) {
        const size_t cut =
            std::max(write.offset, std::min(end, (write.offset / kBlock + kept) * kBlock));
        std::string old = before;
        old.resize(write.content.size(), '\0');
        old.replace(write.offset, cut - write.offset, write.content, write.offset,
                    cut - write.offset);
        std::string zeros = old;
        zeros.replace(cut, end - cut, end - cut, '\0');
        out.push_back(old);
        out.push_back(zeros);
    }
}

void Dedupe(std::vector<std::string>& versions) {
    std::sort(versions.begin(), versions.end());
    versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
}

// The versions of a file's data after the first `count` steps that a crash
// may leave.
std::vector<std::string> DataVersions(const Replay& replay, size_t count, ino_t inode) {
    std::string current = inode == replay.original ? replay.before.data : std::string();
    std::vector<std::string> versions{current};
    for (size_t i = 0; i < count; ++i) {
        const Step& step = replay.steps[i];
        if (step.inode != inode) {
            continue;
        }
        if (step.kind == Step::kFileSync || step.kind == Step::kDataSync) {
            versions.assign(1, current);
        } else if (step.kind == Step::kData) {
            if (step.length > 0) {
                AddTornWrites(current, step, versions);
            }
            current = step.content;
            versions.push_back(current);
        }
    }
    if (versions.size() > 1) {
        versions.push_back(std::string(current.size(), '\0'));
    }
    Dedupe(versions);
    return versions;
}

// The file's data as it is after the first `count` steps.
std::string LatestData(const Replay& replay, size_t count, ino_t inode) {
    std::string current = inode == replay.original ? replay.before.data : std::string();
    for (size_t i = 0; i < count; ++i) {
        if (replay.steps[i].inode == inode && replay.steps[i].kind == Step::kData) {
            current = replay.steps[i].content;
        }
    }
    return current;
}

// The versions of a file's rights after the first `count` steps that a
// crash may leave.
std::vector<Rights> RightsVersions(const Replay& replay, size_t count, ino_t inode) {
    Rights current;
    if (inode == replay.original) {
        current = replay.before.rights;
    } else if (replay.made.count(inode) != 0) {
        current = replay.made.at(inode);
    }
    std::vector<Rights> versions{current};
    for (size_t i = 0; i < count; ++i) {
        const Step& step = replay.steps[i];
        if (step.inode != inode) {
            continue;
        }
        if (step.kind == Step::kFileSync) {
            versions.assign(1, current);
        } else if (step.kind == Step::kRights && step.rights != current) {
            current = step.rights;
            versions.push_back(current);
        }
    }
    return versions;
}

// The entry changes among the first `count` steps since the directory's
// last fsync.
std::vector<size_t> UnsyncedEntries(const Replay& replay, size_t count) {
    std::vector<size_t> unsynced;
    for (size_t i = 0; i < count; ++i) {
        if (replay.steps[i].kind == Step::kDirectorySync) {
            unsynced.clear();
        } else if (replay.steps[i].kind == Step::kEntry) {
            unsynced.push_back(i);
        }
    }
    return unsynced;
}

// The names of the directory after the first `count` steps, when of the
// unsynced entry changes only those in `kept` (a bit for each) reached the
// disk.
std::map<std::string, ino_t> Names(const Replay& replay, size_t count,
                                   const std::vector<size_t>& unsynced, unsigned kept) {
    std::map<std::string, ino_t> names;
    if (replay.original != 0) {
        names[kName] = replay.original;
    }
    for (size_t i = 0; i < count; ++i) {
        const Step& step = replay.steps[i];
        if (step.kind != Step::kEntry) {
            continue;
        }
        const auto at = std::find(unsynced.begin(), unsynced.end(), i);
        if (at != unsynced.end() && (kept & (1u << (at - unsynced.begin()))) == 0) {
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

// Writes a state's files into `dir` and makes a further save there, which
// must succeed and be all the file then holds.
std::string LaterSaveWorks(const std::map<std::string, std::string>& files, const ScratchDir& dir) {
    for (const auto& file : files) {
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

// What is wrong with the target holding `found` (null: missing), or "".
std::string Judge(const Replay& replay, bool returned, ino_t inode, const Version* found) {
    const auto is = [&](const Version& v) {
        return found != nullptr && found->data == v.data && found->rights == v.rights;
    };
    if (found == nullptr) {
        return replay.creates && !returned ? "" : "the file is missing";
    }
    std::string problem;
    if (returned) {
        if (!is(replay.after)) {
            problem = "the save returned true but the file is not the new one";
        }
    } else if (replay.inPlace) {
        if (inode != replay.original || found->rights != replay.before.rights) {
            problem = "the file rewritten in place is not the old file with its rights";
        }
    } else if (!is(replay.after) && !(is(replay.before) && !replay.creates)) {
        problem = "the file is neither the old one nor the new one";
    }
    if (!problem.empty()) {
        problem +=
            " (" + std::to_string(found->data.size()) + " bytes, " + found->rights.describe() + ")";
    }
    return problem;
}

// A file that the save leaves beside the target has its final rights
// whenever it has its name: what is wrong with `name` otherwise, or "".
std::string BesideProblem(const Replay& replay, size_t count,
                          const std::pair<const std::string, ino_t>& name) {
    const auto left = replay.beside.find(name.first);
    if (left == replay.beside.end() || left->second.first != name.second) {
        return "";
    }
    for (const Rights& rights : RightsVersions(replay, count, name.second)) {
        if (rights != left->second.second) {
            return name.first + " has its name with " + rights.describe() + " before its " +
                   left->second.second.describe();
        }
    }
    return "";
}

struct Outcome {
    size_t enumerated = 0;  // states the model gave
    size_t states = 0;      // distinct ones among them, each checked
    std::vector<std::string> failures;
};

// The target's versions (data and rights, each lost or kept on its own)
// that a crash after the first `count` steps may leave.
std::vector<Version> TargetVersions(const Replay& replay, size_t count, ino_t inode) {
    std::vector<Version> versions;
    for (const std::string& data : DataVersions(replay, count, inode)) {
        for (const Rights& rights : RightsVersions(replay, count, inode)) {
            versions.push_back(Version{data, rights});
        }
    }
    return versions;
}

void AddOnce(std::vector<std::string>& failures, const std::string& failure) {
    if (!failure.empty() &&
        std::find(failures.begin(), failures.end(), failure) == failures.end()) {
        failures.push_back(failure);
    }
}

// Checks every crash state of the recorded save.
Outcome CheckCrashStates(const Replay& replay) {
    Outcome outcome;
    std::set<size_t> seen;   // the states checked
    std::set<size_t> tried;  // the states' files a later save was tried on
    const std::hash<std::string> hash;
    ScratchDir later;
    for (size_t count = 0; count <= replay.steps.size(); ++count) {
        const bool returned = count == replay.steps.size() && replay.saved;
        const std::string where = "after step " + std::to_string(count) + " of " +
                                  std::to_string(replay.steps.size()) + ": ";
        const std::vector<size_t> unsynced = UnsyncedEntries(replay, count);
        if (unsynced.size() > 12) {
            outcome.failures.push_back(where + "too many unsynced entries to try every order");
            return outcome;
        }
        for (unsigned kept = 0; kept < (1u << unsynced.size()); ++kept) {
            const std::map<std::string, ino_t> names = Names(replay, count, unsynced, kept);
            std::map<std::string, std::string> files;
            for (const auto& name : names) {
                files[name.first] = LatestData(replay, count, name.second);
                AddOnce(outcome.failures, BesideProblem(replay, count, name));
            }
            const auto target = names.find(kName);
            const ino_t inode = target == names.end() ? 0 : target->second;
            std::vector<Version> versions = TargetVersions(replay, count, inode);
            if (inode == 0) {
                versions.assign(1, Version());  // stands for the missing file
            }
            for (const Version& version : versions) {
                const Version* found = inode == 0 ? nullptr : &version;
                if (found != nullptr) {
                    files[kName] = found->data;
                }
                std::string filesKey;
                for (const auto& file : files) {
                    filesKey += file.first + "=" + std::to_string(hash(file.second)) + ";";
                }
                const std::string key = filesKey + std::to_string(inode) +
                                        (returned ? " returned " : " ") +
                                        (found != nullptr ? found->rights.key() : "");
                ++outcome.enumerated;
                if (!seen.insert(hash(key)).second) {
                    continue;
                }
                ++outcome.states;
                const std::string problem = Judge(replay, returned, inode, found);
                if (!problem.empty()) {
                    outcome.failures.push_back(where + problem);
                }
                if (tried.insert(hash(filesKey)).second) {
                    const std::string laterProblem = LaterSaveWorks(files, later);
                    if (!laterProblem.empty()) {
                        outcome.failures.push_back(where + laterProblem);
                    }
                }
            }
        }
    }
    return outcome;
}

// A store whose text takes several blocks (about 20 KiB).
void Fill(KOVAUtils::ConfParser& store, const char* tag) {
    for (int section = 0; section < 8; ++section) {
        for (int key = 0; key < 200; ++key) {
            store.setValue("s" + std::to_string(section), "k" + std::to_string(key),
                           std::string(tag) + std::to_string(key * section), true);
        }
    }
    if (std::string(tag) == "new") {
        store.setValue("added", "key", "value", true);
    }
}

bool SaveWhole(const std::string& path) {
    KOVAUtils::ConfParser store;
    Fill(store, "new");
    return store.saveFile(path.c_str());
}

bool EditFile(const std::string& path) {
    KOVAUtils::ConfParser store;
    store.loadFromFile(path.c_str());
    Fill(store, "new");
    return store.updateFile(path.c_str());
}

bool EditLocked(const std::string& path) {
    KOVAUtils::ConfFileEdit edit;
    KOVAUtils::ConfDiagnostic error;
    if (!edit.begin(path.c_str(), 0, true, error)) {
        return false;
    }
    Fill(edit.store(), "new");
    return edit.commit(error);
}

// The old file: its text, longer than the new one (so that a rewrite in
// place has a tail to cut), and rights that a save must carry over (an
// owner and group not the writer's, a mode, an ACL and a user attribute
// where the file system takes them).
bool MakeOldFile(const std::string& path) {
    KOVAUtils::ConfParser old;
    Fill(old, "older");
    if (!old.saveFile(path.c_str()) || chown(path.c_str(), 1, 2) != 0 ||
        chmod(path.c_str(), 0640) != 0) {
        return false;
    }
    const std::string acl = kova_test::AclGrantingUser(0640, 65534, 6);
    setxattr(path.c_str(), "user.note", "kept", 4, 0);
    setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
    return true;
}

bool ReadVersion(const std::string& path, Version& version, ino_t* inode = nullptr) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info;
    fstat(fd, &info);
    if (inode != nullptr) {
        *inode = info.st_ino;
    }
    version.rights = RightsOf(fd);
    close(fd);
    return ReadWholeFile(path, version.data);
}

struct CrashCase {
    const char* name;
    bool oldFile;
    Refusals refuse;
    bool inPlace;
    bool (*save)(const std::string& path);
};

const CrashCase kCrashCases[] = {
    {"Save", true, {}, false, SaveWhole},
    {"Update", true, {}, false, EditFile},
    {"Create", false, {}, false, SaveWhole},
    {"SaveByNamedTemporary", true, {EOPNOTSUPP, 0}, false, SaveWhole},
    {"CreateByNamedTemporary", false, {EISDIR, 0}, false, SaveWhole},
    {"SaveInPlaceWhereTheDirectoryTakesNoFile", true, {EACCES, 0}, true, SaveWhole},
    {"UpdateInPlaceWhereTheRenameIsRefused", true, {0, EPERM}, true, EditFile},
    {"LockedEdit", true, {}, false, EditLocked},
    {"LockedEditThatCreates", false, {}, false, EditLocked},
};

void PrintTo(const CrashCase& c, std::ostream* out) {
    *out << c.name;
}

class CrashStates : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashStates, OldOrNewFileInEveryState) {
    const CrashCase& c = GetParam();
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file(kName);
    Replay replay;
    replay.creates = !c.oldFile;
    replay.inPlace = c.inPlace;
    if (c.oldFile) {
        ASSERT_TRUE(MakeOldFile(path));
        ASSERT_TRUE(ReadVersion(path, replay.before, &replay.original));
    }
    struct stat info;
    ASSERT_EQ(stat(dir.path().c_str(), &info), 0);
    Recorder& recorder = Record();
    recorder = Recorder();
    recorder.device = info.st_dev;
    recorder.directory = info.st_ino;
    recorder.refuse = c.refuse;
    if (c.oldFile) {
        recorder.contents[replay.original] = replay.before.data;
    }
    recorder.on = true;
    replay.saved = c.save(path);
    recorder.on = false;
    ASSERT_TRUE(replay.saved);
    ASSERT_TRUE(ReadVersion(path, replay.after));
    if (c.oldFile) {
        EXPECT_EQ(replay.after.rights, replay.before.rights)
            << "the new file has " << replay.after.rights.describe() << ", the old one had "
            << replay.before.rights.describe();
    }
    for (const std::string& name : dir.list()) {
        Version left;
        ino_t inode = 0;
        if (name != kName && ReadVersion(dir.file(name), left, &inode)) {
            replay.beside[name] = std::make_pair(inode, left.rights);
        }
    }
    replay.steps = recorder.steps;
    replay.made = recorder.made;
    EXPECT_GT(replay.steps.size(), 2u) << "the save was not recorded";

    const Outcome outcome = CheckCrashStates(replay);
    for (size_t i = 0; i < outcome.failures.size() && i < 10; ++i) {
        ADD_FAILURE() << outcome.failures[i];
    }
    std::printf("%s: %zu steps recorded, %zu crash states (%zu distinct) checked, %zu failed\n",
                c.name, replay.steps.size(), outcome.enumerated, outcome.states,
                outcome.failures.size());
    RecordProperty("crash_states", static_cast<int>(outcome.states));
}

INSTANTIATE_TEST_SUITE_P(crash, CrashStates, ::testing::ValuesIn(kCrashCases),
                         kova_test::CaseName());

}  // namespace
