// SPDX-License-Identifier: Apache-2.0
#include "path_search.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>

namespace KOVAUtils {
namespace process {

namespace {

// The PATH the child will see: the first in its environment, as its
// getenv would find it.
const char* SearchList(char* const* envp) {
    constexpr size_t kPrefix = sizeof("PATH=") - 1;
    for (; envp != nullptr && *envp != nullptr; ++envp) {
        if (std::strncmp(*envp, "PATH=", kPrefix) == 0) {
            return *envp + kPrefix;
        }
    }
    return kDefaultSearchPath;
}

}  // namespace

ProgramCandidates::~ProgramCandidates() {
    std::free(block_);
}

bool ProgramCandidates::build(const std::string& program, bool search, char* const* envp) {
    const bool searched = search && !program.empty() && program.find('/') == std::string::npos;
    const char* path = searched ? SearchList(envp) : "";
    // Each entry gives at most its own bytes, a '/', the name and a NUL.
    size_t entries = 1;
    for (const char* c = path; *c != '\0'; ++c) {
        entries += *c == ':';
    }
    const size_t textBytes = std::strlen(path) + entries * (program.size() + 2);
    block_ = std::malloc((entries + 1) * sizeof(char*) + textBytes);
    if (block_ == nullptr) {
        errno = ENOMEM;
        return false;
    }
    list_ = static_cast<char**>(block_);
    char* cursor = reinterpret_cast<char*>(list_ + entries + 1);
    if (!searched) {
        list_[0] = cursor;
        std::memcpy(cursor, program.c_str(), program.size() + 1);
        list_[1] = nullptr;
        return true;
    }
    size_t count = 0;
    for (const char* entry = path;; ++entry) {
        const char* end = std::strchr(entry, ':');
        if (end == nullptr) {
            end = entry + std::strlen(entry);
        }
        const size_t length = static_cast<size_t>(end - entry);
        list_[count++] = cursor;
        std::memcpy(cursor, entry, length);
        cursor += length;
        if (length != 0) {
            *cursor++ = '/';
        }
        std::memcpy(cursor, program.c_str(), program.size() + 1);
        cursor += program.size() + 1;
        if (*end == '\0') {
            break;
        }
        entry = end;
    }
    list_[count] = nullptr;
    return true;
}

}  // namespace process
}  // namespace KOVAUtils
