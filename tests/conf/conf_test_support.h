// Scratch files for the configuration store tests.
#ifndef KOVAUTILS_TESTS_CONF_SUPPORT_H
#define KOVAUTILS_TESTS_CONF_SUPPORT_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace conftest {

// A fresh directory under TMPDIR (or /tmp), removed with its files.
class ScratchDir {
public:
    ScratchDir() {
        const char* base = getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the directory would be created at the file
        // system root.
        std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/kova-conf-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer
        // ending in NUL, not the result of c_str().
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) {
            // A constructor cannot use the ASSERT macros, which return from the function, so the
            // failure is recorded and construction goes on.
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = buffer.data();
    }
    ~ScratchDir() {
        // Permissions are restored first because rm cannot empty a directory that a test has made
        // unreadable or unwritable.
        const std::string command = "chmod -R u+rwx '" + path_ + "' && rm -rf '" + path_ + "'";
        if (system(command.c_str()) != 0) {
            ADD_FAILURE() << "cannot remove " << path_;
        }
    }
    // Two copies would share one directory, and the first destroyed would delete it under the
    // other.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Names in the directory, sorted, without "." and "..".
    std::vector<std::string> list() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(path_.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    names.push_back(name);
                }
            }
            closedir(dir);
        }
        // readdir promises no order, so the names are sorted to let tests compare the whole list.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators keep whitespace and NUL bytes. A file that cannot be opened gives an
    // empty string, just as an empty file does.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace conftest

#endif
