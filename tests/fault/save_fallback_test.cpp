// SPDX-License-Identifier: Apache-2.0
// A save that fails late leaves no temporary file behind, whichever kind
// it made: an unnamed one linked in under a hidden name, or a named one
// where the file system refuses O_TMPFILE (EOPNOTSUPP, or EISDIR from an
// older kernel). This program's openat refuses O_TMPFILE, and its fsync
// and rename fail with EIO, when a case asks for it.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_support.h"
#include "kovautils/conf.h"

namespace {

using kova_fault::Real;

struct Refusals {
    int tmpfile = 0;  // errno for an open with O_TMPFILE; 0: none refused
    bool fsync = false;
    bool rename = false;
};

Refusals& Refuse() {
    static Refusals refusals;
    return refusals;
}

}  // namespace

extern "C" {

#define KOVA_REFUSING_OPENAT(function)                                                 \
    int function(int directory, const char* name, int flags, ...) {                    \
        static const auto real = Real<int (*)(int, const char*, int, ...)>(#function); \
        KOVA_OPEN_MODE(flags, mode);                                                   \
        if (Refuse().tmpfile != 0 && (flags & O_TMPFILE) == O_TMPFILE) {               \
            errno = Refuse().tmpfile;                                                  \
            return -1;                                                                 \
        }                                                                              \
        return real(directory, name, flags, mode);                                     \
    }
KOVA_REFUSING_OPENAT(openat)
KOVA_REFUSING_OPENAT(openat64)

int fsync(int fd) {
    static const auto real = Real<int (*)(int)>("fsync");
    if (Refuse().fsync) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
              unsigned int flags) {
    static const auto real =
        Real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    if (Refuse().rename) {
        errno = EIO;
        return -1;
    }
    return real(fromDirectory, from, toDirectory, to, flags);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
    return renameat2(fromDirectory, from, toDirectory, to, 0);
}

}  // extern "C"

namespace {

using kova_fault::ReadWholeFile;
using kova_fault::ScratchDir;
using kova_fault::WriteWholeFile;

const char kOld[] = "[app]\nkey=old\n";

struct FallbackCase {
    const char* name;
    bool oldFile;
    Refusals refuse;
};

const FallbackCase kCases[] = {
    {"unnamed, the rename fails", true, {0, false, true}},
    {"named (EOPNOTSUPP), the rename fails", true, {EOPNOTSUPP, false, true}},
    {"named (EISDIR), the fsync fails", true, {EISDIR, true, false}},
    {"named (EOPNOTSUPP), a new file, the rename fails", false, {EOPNOTSUPP, false, true}},
    {"named (EOPNOTSUPP), a new file, the fsync fails", false, {EOPNOTSUPP, true, false}},
};

TEST(SaveFallback, FailedSaveLeavesNoTemporaryFile) {
    for (const FallbackCase& c : kCases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        const std::string path = dir.file("app.conf");
        if (c.oldFile) {
            ASSERT_TRUE(WriteWholeFile(path, kOld));
        }
        for (const bool update : {false, true}) {
            KOVAUtils::ConfParser store;
            store.setValue("app", "key", "new", true);
            Refuse() = c.refuse;
            const bool saved =
                update ? store.updateFile(path.c_str()) : store.saveFile(path.c_str());
            Refuse() = Refusals();
            EXPECT_FALSE(saved) << (update ? "updateFile" : "saveFile");
            EXPECT_EQ(dir.list(),
                      c.oldFile ? std::vector<std::string>{"app.conf"} : std::vector<std::string>{})
                << (update ? "updateFile" : "saveFile");
            std::string text;
            EXPECT_TRUE(!c.oldFile || (ReadWholeFile(path, text) && text == kOld));
        }
    }
}

// Where O_TMPFILE is refused, the named temporary file is what the save
// puts in place: the file holds the new text and nothing else is left.
TEST(SaveFallback, SaveWithoutTmpfileLeavesOnlyTheFile) {
    for (const int refusal : {EOPNOTSUPP, EISDIR}) {
        for (const bool oldFile : {true, false}) {
            ScratchDir dir;
            ASSERT_TRUE(dir.ok());
            const std::string path = dir.file("app.conf");
            if (oldFile) {
                ASSERT_TRUE(WriteWholeFile(path, kOld));
            }
            KOVAUtils::ConfParser store;
            store.setValue("app", "key", "new", true);
            Refuse().tmpfile = refusal;
            const bool saved = store.saveFile(path.c_str());
            Refuse() = Refusals();
            EXPECT_TRUE(saved) << refusal << " " << oldFile;
            EXPECT_EQ(dir.list(), std::vector<std::string>{"app.conf"})
                << refusal << " " << oldFile;
            std::string text;
            EXPECT_TRUE(ReadWholeFile(path, text) && text == "[app]\nkey=new\n");
        }
    }
}

}  // namespace
