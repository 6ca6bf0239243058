// SPDX-License-Identifier: Apache-2.0
// What a saved file carries besides its text: a POSIX ACL and extended
// attributes go over to the new file, or the save fails with the old file
// intact; and a file-size limit fails the save instead of killing the
// caller with SIGXFSZ. This program's fsetxattr stands in for the C
// library's, so that an attribute the file system refuses can be made up.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_support.h"
#include "kovautils/conf.h"
#include "posix_acl.h"

namespace {

// The attribute whose setting fails (EPERM), if any.
std::string& RefusedAttribute() {
    static std::string name;
    return name;
}

}  // namespace

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    static const auto real =
        kova_fault::Real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
    if (RefusedAttribute() == name) {
        errno = EPERM;
        return -1;
    }
    return real(fd, name, value, size, flags);
}

namespace {

using kova_fault::ReadWholeFile;
using kova_fault::RunInChild;
using kova_fault::ScratchDir;
using kova_fault::WriteWholeFile;

const char kOld[] = "[app]\nkey=old\n";
const char kAccessAcl[] = "system.posix_acl_access";

std::string Attribute(const std::string& path, const char* name) {
    char value[4096];
    const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? "(none)" : std::string(value, static_cast<size_t>(size));
}

// A file 0640 root:daemon that also grants nobody read and write by its
// ACL, with a user attribute. False when the system cannot make one.
bool MakeRichFile(const std::string& path) {
    const std::string acl = kova_test::AclGrantingUser(0640, 65534, 6);
    return WriteWholeFile(path, kOld) && chown(path.c_str(), 0, 1) == 0 &&
           chmod(path.c_str(), 0640) == 0 &&
           setxattr(path.c_str(), kAccessAcl, acl.data(), acl.size(), 0) == 0 &&
           setxattr(path.c_str(), "user.note", "kept", 4, 0) == 0;
}

bool Save(const std::string& path) {
    KOVAUtils::ConfParser store;
    store.setValue("app", "key", "new", true);
    return store.saveFile(path.c_str());
}

bool Update(const std::string& path) {
    KOVAUtils::ConfParser store;
    store.setValue("app", "key", "new", true);
    return store.updateFile(path.c_str());
}

struct Saver {
    const char* name;
    bool (*save)(const std::string& path);
};

const Saver kSavers[] = {{"saveFile", Save}, {"updateFile", Update}};

TEST(SaveAttributes, AclAndExtendedAttributesGoOverOrTheSaveFails) {
    for (const Saver& saver : kSavers) {
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        const std::string file = dir.file("app.conf");
        if (!MakeRichFile(file)) {
            GTEST_SKIP() << "ACLs or user attributes are not available here";
        }
        struct stat before;
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        const std::string acl = Attribute(file, kAccessAcl);
        ASSERT_NE(acl, "(none)");

        ASSERT_TRUE(saver.save(file)) << saver.name;
        struct stat after;
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino) << saver.name << ": not replaced";
        EXPECT_EQ(after.st_mode, before.st_mode) << saver.name;  // the group bits: the mask
        EXPECT_EQ(after.st_gid, before.st_gid) << saver.name;
        EXPECT_EQ(Attribute(file, kAccessAcl), acl) << saver.name;
        EXPECT_EQ(Attribute(file, "user.note"), "kept") << saver.name;

        // One that cannot be set: no save, the old file as it was.
        ASSERT_TRUE(WriteWholeFile(file, kOld));
        RefusedAttribute() = "user.note";
        EXPECT_FALSE(saver.save(file)) << saver.name;
        RefusedAttribute().clear();
        std::string text;
        EXPECT_TRUE(ReadWholeFile(file, text));
        EXPECT_EQ(text, kOld) << saver.name;
        EXPECT_EQ(Attribute(file, kAccessAcl), acl) << saver.name;
        EXPECT_EQ(dir.list(), std::vector<std::string>{"app.conf"}) << saver.name;
    }
}

// A file that never had an ACL gets none from its directory's default ACL
// (which the new file would inherit): it grants no more than before.
TEST(SaveAttributes, DefaultAclOfTheDirectoryIsNotInherited) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.file("app.conf");
    ASSERT_TRUE(WriteWholeFile(file, kOld));
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    const std::string acl = kova_test::AclGrantingUser(0700, 65534, 6);
    if (setxattr(dir.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "ACLs are not available here";
    }
    for (const Saver& saver : kSavers) {
        ASSERT_TRUE(saver.save(file)) << saver.name;
        EXPECT_EQ(Attribute(file, kAccessAcl), "(none)") << saver.name;
        struct stat after;
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0600u) << saver.name;
    }
}

// SIGXFSZ at its default action (which ends the process) and a file-size
// limit below the new text: the save fails, the caller lives on, the old
// file stays, and no temporary file is left.
TEST(SaveAttributes, FileSizeLimitIsAFailureNotASignal) {
    for (const Saver& saver : kSavers) {
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        const std::string file = dir.file("app.conf");
        ASSERT_TRUE(WriteWholeFile(file, kOld));
        const kova_fault::ChildOutcome outcome = RunInChild([&]() -> std::string {
            signal(SIGXFSZ, SIG_DFL);
            const struct rlimit limit = {8, 8};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                return "setrlimit failed";
            }
            KOVAUtils::ConfParser store;
            store.setValue("app", "key", std::string(4096, 'x'), true);
            const bool saved =
                saver.save == Save ? store.saveFile(file.c_str()) : store.updateFile(file.c_str());
            return saved ? "saved past the limit" : "";
        });
        EXPECT_EQ(outcome.failure, "") << saver.name;
        std::string text;
        EXPECT_TRUE(ReadWholeFile(file, text));
        EXPECT_EQ(text, kOld) << saver.name;
        EXPECT_EQ(dir.list(), std::vector<std::string>{"app.conf"}) << saver.name;
    }
}

}  // namespace
