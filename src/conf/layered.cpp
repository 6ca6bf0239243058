// SPDX-License-Identifier: Apache-2.0
// Layered configuration: a main file and drop-ins found over several roots
// (a vendor's defaults under /usr/lib, an administrator's overrides under
// /etc), masking included.
#include "layers.h"

#include "diagnose.h"

#include "kovautils/strutil.h"
#include "sys/directory.h"
#include "sys/fd.h"
#include "sys/retry.h"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace KOVAUtils {
namespace conf {
namespace {

// The roots that the one-argument loadLayered searches, highest first.
const char* const kDefaultRoots[] = {"/etc", "/run", "/usr/local/lib", "/usr/lib"};

std::string JoinPath(const std::string& root, const std::string& name) {
    if (root.empty() || root.back() == '/') {
        return root + name;
    }
    return root + "/" + name;
}

// One file a layered load reads: its name in an open directory, and the
// path messages and origins name it by.
struct LayeredFile {
    int directory;
    std::string name;
    bool regular;  // a regular file itself when looked at, no link
    std::string path;
};

// The files of a layered configuration, in the order they are read, with
// the directories they are found in held open.
struct LayeredPlan {
    std::vector<sys::FileDescriptor> directories;
    std::vector<LayeredFile> files;

    int hold(sys::FileDescriptor directory) {
        directories.push_back(std::move(directory));
        return directories.back().get();
    }
};

// A failure to look at or list `path`, errno as the call left it.
bool LookFailed(const std::string& path, ConfDiagnostic& error) {
    error = CannotRead(errno);
    NameFile(error, path);
    return false;
}

bool Missing(int failure) {
    return failure == ENOENT || failure == ENOTDIR;
}

// The drop-in taken for one file name so far: the highest root's.
struct DropIn {
    int directory;
    std::string path;
    bool live;  // false when it masks the name
    bool regular;
};

// Adds the drop-ins of the open drop-in directory `path` that no higher
// root gave already.
bool ListDropIns(int directory, const std::string& path, std::map<std::string, DropIn>& found,
                 ConfDiagnostic& error) {
    std::vector<sys::DirectoryEntry> entries;
    if (!sys::ListDirectory(directory, entries)) {
        return LookFailed(path, error);
    }
    for (const sys::DirectoryEntry& entry : entries) {
        const std::string& name = entry.name;
        if (!IsDropInName(name) || found.count(name) != 0) {
            continue;
        }
        sys::EntryKind kind;
        bool regular;
        const std::string filePath = JoinPath(path, name);
        if (!sys::LookAt(directory, name.c_str(), kind, regular)) {
            return LookFailed(filePath, error);
        }
        if (kind == sys::EntryKind::kRegular || kind == sys::EntryKind::kEmptyFile ||
            kind == sys::EntryKind::kNullDevice) {
            found.emplace(name,
                          DropIn{directory, filePath, kind == sys::EntryKind::kRegular, regular});
        }
    }
    return true;
}

// Finds the files of `name` over `roots`, as loadLayered says.
bool PlanLayers(const std::string& name, const std::vector<std::string>& roots, LayeredPlan& plan,
                ConfDiagnostic& error) {
    error = ConfDiagnostic();
    if (name.empty() || name[0] == '/') {
        error = CannotRead(EINVAL);
        error.message = "a layered configuration is named by a relative path: \"" +
                        EscapeControlBytes(name) + "\"";
        return false;
    }
    const bool dropInsOnly = name.size() > 2 && name.compare(name.size() - 2, 2, ".d") == 0;
    const std::string dropInDirectory = dropInsOnly ? name : name + ".d";
    // The main file is settled once a root has it or masks it.
    bool mainSettled = dropInsOnly;
    std::map<std::string, DropIn> dropIns;
    for (const std::string& root : roots) {
        sys::FileDescriptor top(sys::RetryOnInterrupt([&] {
            return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }));
        if (!top.valid()) {
            if (Missing(errno)) {
                continue;
            }
            return LookFailed(root, error);
        }
        const int rootDirectory = plan.hold(std::move(top));
        if (!mainSettled) {
            sys::EntryKind kind;
            bool regular;
            const std::string path = JoinPath(root, name);
            if (!sys::LookAt(rootDirectory, name.c_str(), kind, regular)) {
                return LookFailed(path, error);
            }
            if (kind == sys::EntryKind::kRegular) {
                plan.files.push_back(LayeredFile{rootDirectory, name, regular, path});
            }
            mainSettled = kind == sys::EntryKind::kRegular || kind == sys::EntryKind::kEmptyFile ||
                          kind == sys::EntryKind::kNullDevice;
        }
        const std::string path = JoinPath(root, dropInDirectory);
        sys::FileDescriptor listed = sys::OpenDirectory(rootDirectory, dropInDirectory.c_str());
        if (!listed.valid()) {
            if (Missing(errno)) {
                continue;
            }
            return LookFailed(path, error);
        }
        if (!ListDropIns(plan.hold(std::move(listed)), path, dropIns, error)) {
            return false;
        }
    }
    // Byte order of the file names, whatever their roots.
    for (std::pair<const std::string, DropIn>& dropIn : dropIns) {
        if (dropIn.second.live) {
            plan.files.push_back(LayeredFile{dropIn.second.directory, dropIn.first,
                                             dropIn.second.regular, std::move(dropIn.second.path)});
        }
    }
    return true;
}

bool LoadLayered(StoreState& store, const std::string& name, const std::vector<std::string>& roots,
                 ConfDiagnostic& error, std::vector<ConfDiagnostic>* warnings) {
    if (warnings != nullptr) {
        warnings->clear();
    }
    LayeredPlan plan;
    if (!PlanLayers(name, roots, plan, error)) {
        return false;
    }
    Layers layers;
    for (const LayeredFile& file : plan.files) {
        if (!ReadLayer(file.directory, file.name.c_str(), file.regular, file.path, store, layers,
                       error, warnings)) {
            NameFile(error, file.path);
            return false;
        }
    }
    store.swap(layers.sections);
    store.origins.swap(layers.origins);
    return true;
}

}  // namespace
}  // namespace conf

bool ConfParser::loadLayered(const std::string& name, ConfDiagnostic& error,
                             std::vector<ConfDiagnostic>* warnings) {
    return loadLayered(name, DefaultLayeredRoots(), error, warnings);
}

bool ConfParser::loadLayered(const std::string& name, const std::vector<std::string>& roots,
                             ConfDiagnostic& error, std::vector<ConfDiagnostic>* warnings) {
    return conf::LoadLayered(conf::State(sections_), name, roots, error, warnings);
}

std::vector<std::string> DefaultLayeredRoots() {
    return std::vector<std::string>(std::begin(conf::kDefaultRoots), std::end(conf::kDefaultRoots));
}

bool ListLayeredFiles(const std::string& name, const std::vector<std::string>& roots,
                      std::vector<std::string>& files, ConfDiagnostic& error) {
    files.clear();
    conf::LayeredPlan plan;
    if (!conf::PlanLayers(name, roots, plan, error)) {
        return false;
    }
    for (conf::LayeredFile& file : plan.files) {
        files.push_back(std::move(file.path));
    }
    return true;
}

}  // namespace KOVAUtils
