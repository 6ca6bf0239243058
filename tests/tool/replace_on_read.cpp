// SPDX-License-Identifier: Apache-2.0
// Preloaded into kova-conf by its tests: at the first read of the process,
// another program's edit is made to happen, exactly between the tool's read
// of its file and its save: KOVA_RENAME_FROM is renamed to KOVA_RENAME_TO,
// as an editor that takes no lock replaces a file.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    static bool done = false;
    static const auto real =
        reinterpret_cast<ssize_t (*)(int, void*, size_t)>(dlsym(RTLD_NEXT, "read"));
    const char* from = std::getenv("KOVA_RENAME_FROM");
    const char* to = std::getenv("KOVA_RENAME_TO");
    const ssize_t got = real(fd, buffer, size);
    if (!done && from != nullptr && to != nullptr) {
        done = true;
        std::rename(from, to);
    }
    return got;
}
