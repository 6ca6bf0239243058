// SPDX-License-Identifier: Apache-2.0
// Layering configuration: a file, or a directory of drop-in files, over
// the store.
#include "conf_internal.h"
#include "diagnose.h"
#include "parse.h"

#include "sys/fd.h"
#include "sys/io.h"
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

// Moves the sections and keys of `from` into `into`: a section or key that
// `into` lacks moves over as its node (nothing is copied), a key it has
// takes the newer value. `from` is left with husks.
void MergeStore(SectionMap& into, SectionMap& from) {
    if (into.empty()) {
        into.swap(from);
        return;
    }
    into.merge(from);
    // What stays in `from` is the sections both hold.
    for (SectionMap::value_type& section : from) {
        KeyValueMap& keys = into.find(section.first)->second;
        keys.merge(section.second);
        for (KeyValueMap::value_type& newer : section.second) {
            keys.find(newer.first)->second.swap(newer.second);
        }
    }
}

// Parses the open file over `store`, which holds the drop-ins before it.
bool ParseFile(int fd, SectionMap& store, ConfDiagnostic& error) {
    conf::ParseOutcome outcome;
    if (conf::ParseDescriptorOver(fd, store, outcome)) {
        return true;
    }
    error = conf::LoadFailure(outcome, errno);
    return false;
}

bool IsDropInName(const char* name) {
    const size_t length = strlen(name);
    return name[0] != '.' && length > 5 && memcmp(name + length - 5, ".conf", 5) == 0;
}

// A drop-in's name, and whether the listing said it is a regular file.
struct DropIn {
    std::string name;
    bool regular;
    bool operator<(const DropIn& other) const { return name < other.name; }
};

// The drop-ins of an open directory, ascending byte order of names. False
// with errno set when the directory cannot be listed.
bool ListDropIns(int directory, std::vector<DropIn>& names) {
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
            names.push_back(DropIn{entry->d_name, entry->d_type == DT_REG});
        }
        errno = 0;
    }
    const int failure = errno;
    closedir(stream);
    errno = failure;
    std::sort(names.begin(), names.end());
    return failure == 0;
}

// Opens and parses one drop-in of the directory over `store`; a name that
// is no regular file (links followed) is skipped, never opened, and gives
// true with `store` unchanged.
bool LoadDropIn(int directory, const DropIn& dropIn, SectionMap& store, ConfDiagnostic& error) {
    const char* const name = dropIn.name.c_str();
    struct stat info;
    // A link, or a name the listing did not type, is looked at first: a
    // device is never opened.
    if (!dropIn.regular) {
        if (fstatat(directory, name, &info, 0) != 0) {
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
    }
    const sys::FileDescriptor file = sys::OpenForReadingAt(directory, name, 0, &info);
    if (!file.valid()) {
        // Gone, or become a FIFO without a writer, since it was looked at.
        if (errno == ENOENT || errno == ENXIO) {
            return true;
        }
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
    std::vector<DropIn> dropIns;
    if (!opened.valid() || !ListDropIns(opened.get(), dropIns)) {
        if (errno == ENOENT) {
            return true;
        }
        error = conf::CannotRead(errno);
        return false;
    }
    // Every drop-in is parsed over the ones before it, aside, so that a
    // failing one leaves the store as it was; then merged in one walk.
    SectionMap layered;
    for (const DropIn& dropIn : dropIns) {
        if (!LoadDropIn(opened.get(), dropIn, layered, error)) {
            error.message = dropIn.name + ": " + error.message;
            return false;
        }
    }
    MergeStore(*sections_, layered);
    return true;
}

}  // namespace KOVAUtils
