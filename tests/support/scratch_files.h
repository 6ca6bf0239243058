// SPDX-License-Identifier: Apache-2.0
// Scratch directories and whole-file reads and writes for the tests.
// Nothing here uses GoogleTest, so forked test children may use it too.
#ifndef KOVAUTILS_TESTS_SUPPORT_SCRATCH_FILES_H
#define KOVAUTILS_TESTS_SUPPORT_SCRATCH_FILES_H

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kova_test {

// True when this process may really give files to other users and act as
// them: root, and not under fakeroot (as in a package build), which only
// pretends that ownership and identity change.
inline bool CanActAsOtherUsers() {
    return geteuid() == 0 && getenv("FAKEROOTKEY") == nullptr;
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> DirectoryEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// `names` without the edit locks' files (".NAME.lock", which edits make
// and leave for the next edit): what a test of files left behind checks.
inline std::vector<std::string> WithoutLockFiles(std::vector<std::string> names) {
    const std::string suffix = ".lock";
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& name) {
                                   return name.size() > suffix.size() + 1 && name[0] == '.' &&
                                          name.compare(name.size() - suffix.size(), suffix.size(),
                                                       suffix) == 0;
                               }),
                names.end());
    return names;
}

// A fresh directory under TMPDIR (or /tmp), removed with everything in it,
// directories that a test made read-only included.
class ScratchDir {
public:
    explicit ScratchDir(const char* prefix = "kova-test") {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                              prefix + "-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScratchDir() {
        if (path_.empty()) {
            return;
        }
        namespace fs = std::filesystem;
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (fs::recursive_directory_iterator it(path_, ignored), end; it != end;
             it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> list() const { return DirectoryEntries(path_); }

private:
    std::string path_;
};

// False when the file cannot be opened or a read fails.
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

// The file's bytes; "" when it cannot be read.
inline std::string FileText(const std::string& path) {
    std::string text;
    return ReadWholeFile(path, text) ? text : std::string();
}

// Creates or truncates the file and writes `text`; false on any failure.
inline bool WriteWholeFile(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && written;
}

}  // namespace kova_test

#endif
