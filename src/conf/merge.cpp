// SPDX-License-Identifier: Apache-2.0
// Layering configuration: a file, or a directory of drop-in files, over
// the store.
#include "layers.h"

#include "conf_internal.h"
#include "diagnose.h"
#include "parse.h"

#include "sys/directory.h"
#include "sys/fd.h"
#include "sys/io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace KOVAUtils {
namespace conf {
namespace {

// Parses the open file over `layers`, as ReadLayer says.
bool ParseLayer(int fd, const std::string& path, const StoreState& store, Layers& layers,
                ConfDiagnostic& error, std::vector<ConfDiagnostic>* warnings) {
    std::vector<ConfDiagnostic> found;
    // Warnings gather in `found` first, so that the path is added to this file's alone and not to
    // those of files read before it. When the caller wants none, `found` stays empty and the loop
    // below never touches the null `warnings`.
    WarningList list(warnings != nullptr ? &found : nullptr);
    ParseOutcome outcome;
    const bool parsed = ParseDescriptorOver(fd, layers.sections, outcome, list.observer(),
                                            store.sinkFor(layers.origins, path.c_str()));
    // Saved at once, as the calls that follow may change errno before LoadFailure gets it.
    const int readError = errno;
    list.finish(outcome);
    for (ConfDiagnostic& warning : found) {
        NameFile(warning, path);
        warnings->push_back(std::move(warning));
    }
    if (!parsed) {
        error = LoadFailure(outcome, readError);
    }
    return parsed;
}

}  // namespace

// The size test leaves out a bare ".conf" and the dot test hidden files: "a.conf" has 6 characters
// and matches from index 1, while ".a.conf" is refused.
bool IsDropInName(std::string_view name) {
    return name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".conf") == 0;
}

// Also true, with `layers` as it was, when the name is no regular file or is gone; MergeDirectory
// then goes on to its next entry.
bool ReadLayer(int directory, const char* name, bool regular, const std::string& path,
               const StoreState& store, Layers& layers, ConfDiagnostic& error,
               std::vector<ConfDiagnostic>* warnings) {
    sys::FileDescriptor file;
    struct stat info;
    switch (sys::OpenRegularAt(directory, name, regular, file, info)) {
    case sys::RegularOpen::kNotRegular:
        return true;
    case sys::RegularOpen::kFailed:
        // An entry can vanish between the listing and this open; it then counts as never having
        // been there.
        if (errno == ENOENT) {
            return true;
        }
        error = CannotRead(errno);
        return false;
    case sys::RegularOpen::kOpened:
        break;
    }
    return ParseLayer(file.get(), path, store, layers, error, warnings);
}

void MergeLayers(StoreState& into, Layers& from) {
    // Swapping whole maps leaves their nodes in place, so the addresses in the origin records
    // still hold.
    if (into.empty()) {
        into.swap(from.sections);
        into.origins.take(from.origins);
        return;
    }
    // Only sections that `into` lacks move. With [a] x=1, y=2 here and [a] y=5, z=3 plus [b] in
    // `from`, b moves now, z moves in the loop, and y stays behind to swap its 5 for the 2.
    into.merge(from.sections);
    // What stays in `from` is the sections both hold.
    for (SectionMap::value_type& section : from.sections) {
        // The find cannot miss: a section is left in `from` only because `into` has one of that
        // name.
        KeyValueMap& keys = into.find(section.first)->second;
        keys.merge(section.second);
        for (KeyValueMap::value_type& newer : section.second) {
            std::string& value = keys.find(newer.first)->second;
            value.swap(newer.second);
            // The origin follows the value into the node that stays.
            if (from.origins.empty()) {
                // This layer recorded no lines, so the old origin would name a place that no
                // longer sets the value.
                into.origins.forget(value);
            } else if (const OriginRecord* origin = from.origins.find(&newer.second)) {
                // This must come before the forget, which nulls `file` in the very record `origin`
                // points to. The name it points to belongs to `from` until the final take moves it
                // over.
                into.origins.record(&value, origin->file, origin->line);
                from.origins.forget(newer.second);
            }
        }
    }
    into.origins.take(from.origins);
}

namespace {

// The merges, with or without naming their files in their messages.
bool MergeFile(StoreState& store, const char* path, ConfDiagnostic& error,
               std::vector<ConfDiagnostic>* warnings, bool named) {
    error = ConfDiagnostic();
    if (warnings != nullptr) {
        warnings->clear();
    }
    const std::string name = path != nullptr ? path : "(null)";
    const sys::FileDescriptor file = sys::OpenForReading(path);
    // The file is parsed into layers of its own, so a failure halfway leaves the store's sections
    // unchanged.
    Layers layers;
    if (!file.valid()) {
        error = CannotRead(errno);
    } else if (ParseLayer(file.get(), name, store, layers, error, warnings)) {
        MergeLayers(store, layers);
        return true;
    }
    if (named) {
        NameFile(error, name);
    }
    return false;
}

// The drop-ins pile up in one Layers in listing order, a later file's value replacing an earlier
// one's, and reach the store in a single merge once all have parsed. One that fails leaves them
// all unmerged, though warnings already gathered stay in the list.
bool MergeDirectory(StoreState& store, const char* directory, ConfDiagnostic& error,
                    std::vector<ConfDiagnostic>* warnings, bool named) {
    error = ConfDiagnostic();
    if (warnings != nullptr) {
        warnings->clear();
    }
    if (directory == nullptr) {
        error = CannotRead(EFAULT);
        return false;
    }
    const sys::FileDescriptor opened = sys::OpenDirectory(AT_FDCWD, directory);
    std::vector<sys::DirectoryEntry> entries;
    if (!opened.valid() || !sys::ListDirectory(opened.get(), entries)) {
        // A missing directory counts as one without drop-ins.
        if (errno == ENOENT) {
            return true;
        }
        error = CannotRead(errno);
        if (named) {
            NameFile(error, directory);
        }
        return false;
    }
    const std::string prefix = std::string(directory) + "/";
    Layers layers;
    for (const sys::DirectoryEntry& entry : entries) {
        const std::string& name = entry.name;
        if (!IsDropInName(name)) {
            continue;
        }
        const std::string path = prefix + name;
        if (!ReadLayer(opened.get(), name.c_str(), entry.regular, path, store, layers, error,
                       warnings)) {
            // Even the unnamed form gives the bare file name, since the directory alone would not
            // tell which entry failed.
            NameFile(error, named ? path : name);
            return false;
        }
    }
    MergeLayers(store, layers);
    return true;
}

}  // namespace
}  // namespace conf

bool ConfParser::mergeFromFile(const char* path, ConfDiagnostic& error) {
    return conf::MergeFile(conf::State(sections_), path, error, nullptr, false);
}

bool ConfParser::mergeFromFile(const char* path, ConfDiagnostic& error,
                               std::vector<ConfDiagnostic>* warnings) {
    return conf::MergeFile(conf::State(sections_), path, error, warnings, true);
}

bool ConfParser::mergeDirectory(const char* directory, ConfDiagnostic& error) {
    return conf::MergeDirectory(conf::State(sections_), directory, error, nullptr, false);
}

bool ConfParser::mergeDirectory(const char* directory, ConfDiagnostic& error,
                                std::vector<ConfDiagnostic>* warnings) {
    return conf::MergeDirectory(conf::State(sections_), directory, error, warnings, true);
}

}  // namespace KOVAUtils
