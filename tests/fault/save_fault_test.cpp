// SPDX-License-Identifier: Apache-2.0
// Saving when the file system says no, and when the saver dies half way.
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conf_reference.h"
#include "fault_support.h"
#include "kovautils/conf.h"

namespace {

using kova_fault::DirectoryEntries;
using kova_fault::DropPrivileges;
using kova_fault::ReadWholeFile;
using kova_fault::RunInChild;
using kova_fault::ScratchDir;
using kova_fault::WriteWholeFile;

const char kOriginal[] = "[old]\nkey=value\n";

// A store of about sections * keys * 64 bytes whose every value depends on
// `tag`, so that two stores built with different tags differ in every line.
void FillStore(KOVAUtils::ConfParser& store, int tag, int sections, int keys) {
    for (int s = 0; s < sections; ++s) {
        const std::string section = "section-" + std::to_string(s);
        for (int k = 0; k < keys; ++k) {
            std::string value = "v" + std::to_string(tag) + "-" + std::to_string(s * keys + k);
            value.resize(48, static_cast<char>('a' + tag % 26));
            store.setValue(section, "key-" + std::to_string(k), value, true);
        }
    }
}

std::string OnlyEntryProblem(const std::string& dir, const std::string& name) {
    const std::vector<std::string> entries = DirectoryEntries(dir);
    if (entries.size() == 1 && entries[0] == name) {
        return std::string();
    }
    std::string listing;
    for (const std::string& entry : entries) {
        listing += " '" + entry + "'";
    }
    return "directory holds" + listing + ", expected only '" + name + "'";
}

// What every way of running out of room must give: the save of `big`
// fails, the old file keeps its bytes, no temporary file stays, a new file
// is not left behind, the stream form reports its failed writes, and a
// store that fits still saves. `dir` holds app.conf with kOriginal.
std::string CheckSaveFailsWithoutDamage(const std::string& dir, KOVAUtils::ConfParser& big) {
    const std::string target = dir + "/app.conf";
    if (big.saveFile(target.c_str())) {
        return "saveFile(path) returned true for a save that cannot fit";
    }
    std::string text;
    if (!ReadWholeFile(target, text) || text != kOriginal) {
        return "the old file changed after a failed save: " + std::to_string(text.size()) +
               " bytes";
    }
    std::string left = OnlyEntryProblem(dir, "app.conf");
    if (!left.empty()) {
        return "after a failed save over an existing file, " + left;
    }
    if (big.saveFile((dir + "/new.conf").c_str())) {
        return "saveFile(path) returned true for a new file that cannot fit";
    }
    left = OnlyEntryProblem(dir, "app.conf");
    if (!left.empty()) {
        return "after a failed save of a new file, " + left;
    }
    const std::string streamPath = dir + "/stream.conf";
    FILE* stream = fopen(streamPath.c_str(), "w");
    if (stream == nullptr) {
        return "cannot open a stream to save into";
    }
    const bool streamSaved = big.saveFile(stream);
    fclose(stream);
    unlink(streamPath.c_str());
    if (streamSaved) {
        return "saveFile(FILE*) returned true although its writes failed";
    }
    KOVAUtils::ConfParser small;
    small.setValue("small", "key", "fits", true);
    if (!small.saveFile(target.c_str())) {
        return "a store that fits did not save";
    }
    if (!ReadWholeFile(target, text) || text != "[small]\nkey=fits\n") {
        return "a store that fits saved as '" + text + "'";
    }
    return std::string();
}

TEST(SaveFault, FileSizeLimitFailsAndKeepsTheOldFile) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(WriteWholeFile(dir.file("app.conf"), kOriginal));
    const kova_fault::ChildOutcome outcome = RunInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 4096;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return std::string("setrlimit(RLIMIT_FSIZE) failed");
        }
        KOVAUtils::ConfParser big;
        FillStore(big, 1, 64, 64);  // about 300 KiB
        return CheckSaveFailsWithoutDamage(dir.path(), big);
    });
    EXPECT_EQ(outcome.failure, "");
}

// Runs `body` in a child on a small tmpfs mounted with `options` in a
// private mount namespace: the tmpfs lives and dies with that child and is
// never seen by the rest of the machine. Skips the test where there is no
// root or no such mount.
void RunOnSmallTmpfs(const char* options,
                     const std::function<std::string(const std::string&)>& body) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "making a small tmpfs needs root";
    }
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string mountPoint = dir.file("small");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
    const kova_fault::ChildOutcome outcome = RunInChild([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("kova-fault", mountPoint.c_str(), "tmpfs", 0, options) != 0) {
            return std::string("skip");
        }
        return body(mountPoint);
    });
    rmdir(mountPoint.c_str());
    if (outcome.skipped) {
        GTEST_SKIP() << "no private mount namespace or tmpfs here";
    }
    EXPECT_EQ(outcome.failure, "");
}

TEST(SaveFault, FullFileSystemFailsAndKeepsTheOldFile) {
    RunOnSmallTmpfs("size=64k", [](const std::string& mountPoint) {
        if (!WriteWholeFile(mountPoint + "/app.conf", kOriginal)) {
            return std::string("cannot write the old file into the small tmpfs");
        }
        KOVAUtils::ConfParser big;
        FillStore(big, 2, 64, 64);  // about 300 KiB into 64 KiB
        return CheckSaveFailsWithoutDamage(mountPoint, big);
    });
}

// A file system with neither a free inode nor room for the new text: no
// temporary file can be made, so the save falls back to rewriting the file
// in place, which must still fail before touching it. A store that fits is
// then written in place.
TEST(SaveFault, NoInodeAndNoRoomFailsBeforeRewritingInPlace) {
    // Three inodes: the root, a filler and the configuration file.
    RunOnSmallTmpfs("size=256k,nr_inodes=3", [](const std::string& mountPoint) {
        const std::string target = mountPoint + "/app.conf";
        if (!WriteWholeFile(mountPoint + "/filler", std::string(200 * 1024, 'f')) ||
            !WriteWholeFile(target, kOriginal)) {
            return std::string("cannot fill the small tmpfs");
        }
        KOVAUtils::ConfParser big;
        FillStore(big, 3, 64, 64);  // about 300 KiB
        if (big.saveFile(target.c_str())) {
            return std::string("a save that cannot fit returned true");
        }
        std::string text;
        if (!ReadWholeFile(target, text) || text != kOriginal) {
            return "the failed in-place save changed the file to " + std::to_string(text.size()) +
                   " bytes";
        }
        KOVAUtils::ConfParser small;
        FillStore(small, 4, 4, 4);
        if (!small.saveFile(target.c_str())) {
            return std::string("a store that fits was not rewritten in place");
        }
        KOVAUtils::ConfParser reread(target.c_str());
        if (reread.getString("section-3", "key-3", "") !=
            small.getString("section-3", "key-3", "")) {
            return std::string("the in-place rewrite does not read back");
        }
        return std::string();
    });
}

// Whether a save may go ahead is what an open for writing would say, never
// just what the directory allows a rename to do. Run unprivileged, so that
// permissions hold for root too.
TEST(SaveFault, PermissionsDecideAsForAnOpenForWriting) {
    const kova_fault::ChildOutcome outcome = RunInChild([] {
        if (!DropPrivileges({})) {
            return std::string("cannot drop privileges");
        }
        ScratchDir dir;
        if (!dir.ok()) {
            return std::string("no scratch directory");
        }
        struct Case {
            const char* name;
            mode_t directoryMode;
            mode_t fileMode;  // 0: no such file before the save
            bool saved;
        };
        const Case cases[] = {
            {"read-only file, writable directory", 0755, 0444, false},
            {"writable file, read-only directory", 0555, 0644, true},
            {"read-only file, read-only directory", 0555, 0444, false},
            {"new file, read-only directory", 0555, 0, false},
        };
        KOVAUtils::ConfParser store;
        FillStore(store, 5, 2, 2);
        std::string expected;
        for (const Case& c : cases) {
            const std::string target = dir.file("app.conf");
            chmod(dir.path().c_str(), 0755);
            unlink(target.c_str());
            if (c.fileMode != 0 &&
                (!WriteWholeFile(target, kOriginal) || chmod(target.c_str(), c.fileMode) != 0)) {
                return std::string("cannot set up: ") + c.name;
            }
            chmod(dir.path().c_str(), c.directoryMode);
            const bool saved = store.saveFile(target.c_str());
            chmod(dir.path().c_str(), 0755);
            if (saved != c.saved) {
                return std::string(c.name) + ": saveFile returned " + (saved ? "true" : "false");
            }
            std::string text;
            const bool present = ReadWholeFile(target, text);
            if (c.fileMode == 0 ? present : (text == kOriginal) == saved) {
                return std::string(c.name) + ": the file is not as the result says";
            }
            const std::vector<std::string> entries = dir.list();
            if (entries.size() != (c.fileMode == 0 ? 0u : 1u)) {
                return std::string(c.name) + ": a temporary file was left";
            }
        }
        return std::string();
    });
    EXPECT_EQ(outcome.failure, "");
}

// Root keeps both owner and group; a saver that may not give the file back
// to its owner still keeps its group when it belongs to it.
TEST(SaveFault, KeepsOwnerAndGroupWherePermitted) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "files of other owners need root";
    }
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const gid_t group = 4242;
    const std::string byRoot = dir.file("by-root.conf");
    const std::string byMember = dir.file("by-member.conf");
    ASSERT_TRUE(WriteWholeFile(byRoot, kOriginal));
    ASSERT_TRUE(WriteWholeFile(byMember, kOriginal));
    ASSERT_EQ(chown(byRoot.c_str(), 1234, group), 0);
    ASSERT_EQ(chmod(byRoot.c_str(), 0640), 0);
    ASSERT_EQ(chown(byMember.c_str(), 0, group), 0);
    ASSERT_EQ(chmod(byMember.c_str(), 0666), 0);

    KOVAUtils::ConfParser store;
    FillStore(store, 6, 2, 2);
    ASSERT_TRUE(store.saveFile(byRoot.c_str()));
    const kova_fault::ChildOutcome outcome = RunInChild([&] {
        if (!DropPrivileges({group})) {
            return std::string("cannot drop privileges");
        }
        return store.saveFile(byMember.c_str()) ? std::string() : std::string("save failed");
    });
    EXPECT_EQ(outcome.failure, "");

    struct stat info;
    ASSERT_EQ(stat(byRoot.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    ASSERT_EQ(stat(byMember.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
}

// A saver killed at random moments: whenever it dies, the file on disk is
// one of the stores it was writing, whole, never a mix or a cut-off text.
TEST(SaveFault, KilledSaverLeavesOneWholeStore) {
    constexpr int kStores = 3;
    constexpr int kKills = 100;
    // Sanitizer builds save many times slower; the budget keeps the test
    // bounded there, at the price of fewer kills.
    constexpr auto kBudget = std::chrono::seconds(20);
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string target = dir.file("app.conf");

    KOVAUtils::ConfParser stores[kStores];
    std::string texts[kStores];
    kova_reference::Store snapshots[kStores];
    for (int i = 0; i < kStores; ++i) {
        FillStore(stores[i], i, 64, 128);  // about 512 KiB each
        ASSERT_TRUE(kova_reference::SaveToString(stores[i], texts[i]));
        snapshots[i] = kova_reference::Snapshot(stores[i]);
    }

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stores[0].saveFile(target.c_str()));
    const auto oneSave = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    std::mt19937 random(20240611);
    std::uniform_int_distribution<long> delay(0, 3 * oneSave + 1000);

    int found[kStores] = {0, 0, 0};
    int leftovers = 0;
    int kills = 0;
    const auto deadline = std::chrono::steady_clock::now() + kBudget;
    for (int kill_index = 0; kill_index < kKills && std::chrono::steady_clock::now() < deadline;
         ++kill_index) {
        ++kills;
        const pid_t saver = fork();
        ASSERT_GE(saver, 0);
        if (saver == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (int round = 0;; ++round) {
                stores[(round + 1) % kStores].saveFile(target.c_str());
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        kill(saver, SIGKILL);
        int status;
        ASSERT_EQ(waitpid(saver, &status, 0), saver);

        std::string text;
        ASSERT_TRUE(ReadWholeFile(target, text)) << "after kill " << kill_index;
        int which = -1;
        for (int i = 0; i < kStores; ++i) {
            if (text == texts[i]) {
                which = i;
            }
        }
        ASSERT_NE(which, -1) << "after kill " << kill_index << " the file holds " << text.size()
                             << " bytes matching no store";
        ++found[which];
        KOVAUtils::ConfParser loaded;
        ASSERT_TRUE(loaded.loadFromFile(target.c_str()));
        ASSERT_TRUE(kova_reference::Snapshot(loaded) == snapshots[which]);

        // A saver killed between creating and renaming its temporary file
        // cannot remove it; clear such files so that each round starts clean.
        for (const std::string& name : dir.list()) {
            if (name != "app.conf") {
                ++leftovers;
                unlink(dir.file(name).c_str());
            }
        }
    }
    EXPECT_GE(kills, 10);
    RecordProperty("kills", kills);
    RecordProperty("found_store_0", found[0]);
    RecordProperty("found_store_1", found[1]);
    RecordProperty("found_store_2", found[2]);
    RecordProperty("temporary_files_left_by_killed_savers", leftovers);
    std::printf(
        "kills %d: store0 %d, store1 %d, store2 %d, leftover temporaries %d, one save %ld us\n",
        kills, found[0], found[1], found[2], leftovers, static_cast<long>(oneSave));
}

}  // namespace
