// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the fuzz targets.
#ifndef KOVAUTILS_FUZZ_COMMON_H
#define KOVAUTILS_FUZZ_COMMON_H

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "scratch_files.h"

namespace kova_fuzz {

// Where failure messages go. libFuzzer's -close_fd_mask=2 silences the
// library's own diagnostics on descriptor 2, so the targets keep a copy of
// the real standard error taken before that happens.
inline int& ReportDescriptor() {
    static int fd = 2;
    return fd;
}

inline void KeepReportDescriptor() {
    const int copy = dup(2);
    if (copy >= 0) {
        ReportDescriptor() = copy;
    }
}

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
    std::string message =
        std::string(file) + ":" + std::to_string(line) + ": check failed: " + what + "\n";
    ssize_t ignored = write(ReportDescriptor(), message.data(), message.size());
    (void)ignored;
    abort();
}

}  // namespace kova_fuzz

#define KOVA_CHECK(condition)                                \
    do {                                                     \
        if (!(condition)) {                                  \
            kova_fuzz::Fail(#condition, __FILE__, __LINE__); \
        }                                                    \
    } while (0)

namespace kova_fuzz {

// The whole file's bytes; a file that cannot be read fails the run.
inline std::string ReadFileOrFail(const std::string& path) {
    std::string text;
    KOVA_CHECK(kova_test::ReadWholeFile(path, text));
    return text;
}

// Creates or truncates the file with `text`; any failure fails the run.
inline void WriteFileOrFail(const std::string& path, const std::string& text) {
    KOVA_CHECK(kova_test::WriteWholeFile(path, text));
}

}  // namespace kova_fuzz

#endif
