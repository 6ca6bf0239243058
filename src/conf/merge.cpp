// SPDX-License-Identifier: Apache-2.0
// Layering configuration: a file, or a directory of drop-in files, over
// the store.
#include "conf_internal.h"
#include "diagnose.h"
#include "parse.h"

#include "sys/fd.h"
#include "sys/retry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace KOVAUtils {
namespace {

// Moves the content of `from` into `into`: new sections and keys as they
// are (their nodes move, nothing is copied), and the values of keys that
// `into` has already. `from` is left with husks.
void MergeStore(SectionMap& into, SectionMap& from) {
    if (into.empty()) {
        into.swap(from);
        return;
    }
    into.merge(from);
    for (SectionMap::value_type& section : from) {
        KeyValueMap& keys = into.find(section.first)->second;
        keys.merge(section.second);
        for (KeyValueMap::value_type& entry : section.second) {
            keys.find(entry.first)->second.swap(entry.second);
        }
    }
}

// Parses the open file into `store`, which is empty.
bool ParseFile(int fd, SectionMap& store, ConfDiagnostic& error) {
    conf::ParseOutcome outcome;
    if (conf::ParseDescriptor(fd, store, outcome, conf::IgnoredLineObserver(), true)) {
        return true;
    }
    error = conf::LoadFailure(outcome, errno);
    return false;
}

bool IsDropInName(const char* name) {
    const size_t length = strlen(name);
    return name[0] != '.' && length > 5 && memcmp(name + length - 5, ".conf", 5) == 0;
}

// The drop-in names of an open directory, ascending byte order. False
// with errno set when the directory cannot be listed.
bool DropInNames(int directory, std::vector<std::string>& names) {
    // fdopendir takes the descriptor it is given: it gets its own.
    const int listed = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    DIR* const stream = listed >= 0 ? fdopendir(listed) : nullptr;
    if (stream == nullptr) {
        if (listed >= 0) {
            close(listed);
        }
        return false;
    }
    errno = 0;
    while (const struct dirent* entry = readdir(stream)) {
        if (IsDropInName(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
        errno = 0;
    }
    const int failure = errno;
    closedir(stream);
    errno = failure;
    std::sort(names.begin(), names.end());
    return failure == 0;
}

// Opens and parses one drop-in of the directory into `store`; a name that
// is no regular file (links followed) is skipped, never opened, and gives
// true with `store` empty.
bool LoadDropIn(int directory, const std::string& name, SectionMap& store, ConfDiagnostic& error) {
    struct stat info;
    if (fstatat(directory, name.c_str(), &info, 0) != 0) {
        // Gone since the listing, or a dangling link: nothing to merge.
        if (errno == ENOENT) {
            return true;
        }
        error = conf::CannotRead(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        return true;
    }
    const sys::FileDescriptor file(sys::RetryOnInterrupt([&] {
        return openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }));
    if (!file.valid() || fstat(file.get(), &info) != 0) {
        error = conf::CannotRead(errno);
        return false;
    }
    // Replaced by something else since it was looked at: skipped as well.
    if (!S_ISREG(info.st_mode)) {
        return true;
    }
    return ParseFile(file.get(), store, error);
}

}  // namespace

bool ConfParser::mergeFromFile(const char* path, ConfDiagnostic& error) {
    ConfParser loaded;
    if (!loaded.loadFromFile(path, error)) {
        return false;
    }
    MergeStore(*sections_, *loaded.sections_);
    return true;
}

bool ConfParser::mergeDirectory(const char* directory, ConfDiagnostic& error) {
    if (directory == nullptr) {
        error = conf::CannotRead(EFAULT);
        return false;
    }
    const sys::FileDescriptor opened(sys::RetryOnInterrupt([&] {
        return open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    }));
    std::vector<std::string> names;
    if (!opened.valid() || !DropInNames(opened.get(), names)) {
        if (errno == ENOENT) {
            return true;
        }
        error = conf::CannotRead(errno);
        return false;
    }
    // Merged aside first, so that a failing drop-in leaves the store as it
    // was.
    SectionMap layered;
    for (const std::string& name : names) {
        SectionMap dropIn;
        if (!LoadDropIn(opened.get(), name, dropIn, error)) {
            error.message = name + ": " + error.message;
            return false;
        }
        MergeStore(layered, dropIn);
    }
    MergeStore(*sections_, layered);
    return true;
}

}  // namespace KOVAUtils
