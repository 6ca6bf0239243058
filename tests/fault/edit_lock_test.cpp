// SPDX-License-Identifier: Apache-2.0
// The edit lock attacked and shared: names planted where its lock file goes,
// writers with and without the right to write the directory editing at
// once, a cleanup that removes the lock file meanwhile, a killed editor, a
// reader who tries to hold it. Each edit runs in a forked child that has
// become the user it is about (root makes the scene and switches).
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fault_support.h"
#include "kovautils/conf.h"

namespace {

// Set while a test watches a lock file's name: every fchmod or fchown of
// the library on a file that already holds that name is counted. A lock
// file is settled before it has a name, and a found one is never changed.
std::string& WatchedLockFile() {
    static std::string path;
    return path;
}

int& ChangesOfNamedLockFile() {
    static int count = 0;
    return count;
}

void CountIfNamed(int fd) {
    struct stat file;
    struct stat named;
    if (!WatchedLockFile().empty() && fstat(fd, &file) == 0 &&
        lstat(WatchedLockFile().c_str(), &named) == 0 && file.st_ino == named.st_ino &&
        file.st_dev == named.st_dev) {
        ++ChangesOfNamedLockFile();
    }
}

// Set while a test plays a file system without unnamed files (O_TMPFILE).
bool& NoUnnamedFiles() {
    static bool refused = false;
    return refused;
}

// Run once, right after the library next opens a lock file (".NAME.lock").
std::function<void()>& AfterNextLockFileOpen() {
    static std::function<void()> hook;
    return hook;
}

bool IsLockFileName(const char* path) {
    const std::string name = path;
    return name.size() > 6 && name[0] == '.' && name.compare(name.size() - 5, 5, ".lock") == 0;
}

}  // namespace

extern "C" int openat64(int directory, const char* path, int flags, ...) {
    static const auto real = kova_fault::Real<int (*)(int, const char*, int, ...)>("openat64");
    KOVA_OPEN_MODE(flags, mode);
    if (NoUnnamedFiles() && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int fd = real(directory, path, flags, mode);
    if (fd >= 0 && AfterNextLockFileOpen() && IsLockFileName(path)) {
        const std::function<void()> hook = std::move(AfterNextLockFileOpen());
        AfterNextLockFileOpen() = nullptr;
        hook();
    }
    return fd;
}

extern "C" int fchmod(int fd, mode_t mode) {
    static const auto real = kova_fault::Real<int (*)(int, mode_t)>("fchmod");
    CountIfNamed(fd);
    return real(fd, mode);
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) {
    static const auto real = kova_fault::Real<int (*)(int, uid_t, gid_t)>("fchown");
    CountIfNamed(fd);
    return real(fd, owner, group);
}

namespace {

using kova_fault::ReadWholeFile;
using kova_fault::RunInChild;
using kova_fault::ScratchDir;
using kova_fault::WriteWholeFile;
using KOVAUtils::ConfDiagnostic;
using KOVAUtils::ConfFileEdit;

const char kOld[] = "[app]\nkey=old\n";
const char kSecret[] = "[root]\npassword=hunter2\n";

// The users of a scene: the file's group, its owner where it is not root,
// a member of the group (a writer of the file), a third user and a reader
// (neither in the group).
constexpr gid_t kGroup = 4100;
constexpr uid_t kOwner = 4101;
constexpr uid_t kMember = 4102;
constexpr uid_t kThird = 4103;
constexpr uid_t kReader = 4105;

// Makes this (forked) process `uid`, in kGroup when that user is in it.
bool Become(uid_t uid) {
    if (uid == 0) {
        return true;
    }
    const gid_t groups[] = {kGroup};
    const bool member = uid == kOwner || uid == kMember;
    return setgroups(member ? 1 : 0, groups) == 0 && setgid(member ? kGroup : uid) == 0 &&
           setuid(uid) == 0;
}

// A directory as a root service may meet one: root's own, one that a group
// may write, and a sticky one that everyone may write (the file in it then
// belongs to kOwner). The file, app.conf, is 0664 of group kGroup.
struct DirectoryKind {
    const char* name;
    mode_t mode;
    gid_t group;
    uid_t fileOwner;
};

const DirectoryKind kRootOnly = {"root_only", 0755, 0, 0};
const DirectoryKind kGroupWritable = {"group_writable", 0775, kGroup, 0};
const DirectoryKind kSticky = {"sticky", 01777, 0, kOwner};

// A scratch directory everyone may enter, holding `dir` of a kind, and in
// it app.conf.
struct Scene {
    explicit Scene(const DirectoryKind& kind) : scratch("kova-lock") {
        dir = scratch.file(kind.name);
        file = dir + "/app.conf";
        lock = dir + "/.app.conf.lock";
        ready = scratch.ok() && chmod(scratch.path().c_str(), 0755) == 0 &&
                mkdir(dir.c_str(), 0700) == 0 && chown(dir.c_str(), 0, kind.group) == 0 &&
                chmod(dir.c_str(), kind.mode) == 0 && WriteWholeFile(file, kOld) &&
                chown(file.c_str(), kind.fileOwner, kGroup) == 0 && chmod(file.c_str(), 0664) == 0;
    }
    ScratchDir scratch;
    std::string dir;
    std::string file;
    std::string lock;
    bool ready = false;
};

std::string Text(const std::string& path) {
    std::string text;
    return ReadWholeFile(path, text) ? text : "(unreadable)";
}

double Now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One edit of `path` as `uid` in a child: set app.<key>=<key> and commit.
// What came of it: "ok", or the kind, errno and message of the failure
// ("refused:", "timeout:", "begin:", "commit:"); " (slow)" when it took
// longer than a second, " (named lock file changed)" when the watched lock
// file was changed after it had its name.
std::string EditAs(uid_t uid, const std::string& path, const std::string& key, double wait = 5) {
    return RunInChild([&]() -> std::string {
               if (!Become(uid)) {
                   return "cannot become " + std::to_string(uid);
               }
               const double start = Now();
               ConfFileEdit edit;
               ConfDiagnostic error;
               std::string outcome = "ok";
               if (!edit.begin(path.c_str(), wait, false, error)) {
                   outcome = error.kind == ConfDiagnostic::kLockRefused   ? "refused: "
                             : error.kind == ConfDiagnostic::kLockTimeout ? "timeout: "
                                                                          : "begin: ";
               } else {
                   edit.store().setValue("app", key, key, true);
                   if (!edit.commit(error)) outcome = "commit: ";
               }
               if (outcome != "ok") {
                   outcome += std::string(strerror(error.error)) + ": " + error.message;
               }
               if (Now() - start > 1) outcome += " (slow)";
               if (ChangesOfNamedLockFile() > 0) outcome += " (named lock file changed)";
               return outcome;
           })
        .failure;
}

// What is planted under the lock file's name, made by root in `scene`.
struct Plant {
    const char* name;
    bool (*make)(const Scene& scene);
    const char* described;  // in the message: what it is, its owner and mode
};

bool ThirdUsersFile(const Scene& s) {
    return WriteWholeFile(s.lock, "") && chown(s.lock.c_str(), kThird, kThird) == 0 &&
           chmod(s.lock.c_str(), 0644) == 0;
}

// A root-only secret renamed to the lock file's name (by a member of a
// writable directory's group, say).
bool RootSecret(const Scene& s) {
    const std::string secret = s.dir + "/secret";
    return WriteWholeFile(secret, kSecret) && chmod(secret.c_str(), 0600) == 0 &&
           rename(secret.c_str(), s.lock.c_str()) == 0;
}

// An empty root-only file elsewhere, which would pass for a lock file if it
// were reached under the lock file's name by a link followed or a second
// name.
bool RootFileElsewhere(const Scene& s) {
    const std::string flag = s.scratch.file("flag");
    return WriteWholeFile(flag, "") && chmod(flag.c_str(), 0600) == 0;
}

bool LinkToRootFile(const Scene& s) {
    return RootFileElsewhere(s) && symlink(s.scratch.file("flag").c_str(), s.lock.c_str()) == 0 &&
           lchown(s.lock.c_str(), kThird, kThird) == 0;
}

bool HardLinkToRootFile(const Scene& s) {
    return RootFileElsewhere(s) && link(s.scratch.file("flag").c_str(), s.lock.c_str()) == 0;
}

// A FIFO and a device (the numbers of /dev/null) that only their owners
// may open: no rule but their type keeps root from using them.
bool Fifo(const Scene& s) {
    return mkfifo(s.lock.c_str(), 0600) == 0 && chmod(s.lock.c_str(), 0600) == 0;
}

bool Device(const Scene& s) {
    return mknod(s.lock.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
           chmod(s.lock.c_str(), 0600) == 0;
}

const Plant kPlants[] = {
    {"third_users_file", ThirdUsersFile, "a file of uid 4103, gid 4103, mode 0644"},
    {"root_secret", RootSecret, "a file of uid 0, gid 0, mode 0600"},
    {"link_to_root_file", LinkToRootFile, "a symbolic link of uid 4103, gid 4103, mode 0777"},
    {"hard_link_to_root_file", HardLinkToRootFile, "a file of uid 0, gid 0, mode 0600"},
    {"fifo", Fifo, "a FIFO of uid 0, gid 0, mode 0600"},
    {"device", Device, "a character device of uid 0, gid 0, mode 0600"},
};

// Everything about a name that an edit must leave as it was.
std::string Identity(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        return "gone";
    }
    std::string identity = std::to_string(info.st_ino) + " " + std::to_string(info.st_mode) + " " +
                           std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " " +
                           std::to_string(info.st_nlink) + " " +
                           std::to_string(info.st_ctim.tv_sec) + "." +
                           std::to_string(info.st_ctim.tv_nsec);
    return S_ISREG(info.st_mode) ? identity + " " + Text(path) : identity;
}

// Whatever is planted under the lock file's name, in whatever directory:
// every writer's edit (root's and a group member's) fails at once with a
// message that names what is there, its owner and mode; the planted name,
// what a link leads to and the file stay exactly as they were.
TEST(EditLock, PlantedNamesFailAtOnceAndStayAsTheyWere) {
    if (!kova_test::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
    for (const DirectoryKind* kind : {&kRootOnly, &kGroupWritable, &kSticky}) {
        for (const Plant& plant : kPlants) {
            for (const uid_t editor : {uid_t{0}, kMember}) {
                const std::string name =
                    std::string(kind->name) + "/" + plant.name + "/" + std::to_string(editor);
                Scene scene(*kind);
                ASSERT_TRUE(scene.ready && plant.make(scene)) << name;
                const std::string planted = Identity(scene.lock);
                const std::string linked = Identity(scene.scratch.file("flag"));
                const std::string outcome = EditAs(editor, scene.file, "k");
                EXPECT_EQ(outcome.compare(0, 9, "refused: "), 0) << name << ": " << outcome;
                EXPECT_NE(outcome.find("the lock file .app.conf.lock beside the file is " +
                                       std::string(plant.described) + ", not used"),
                          std::string::npos)
                    << name << ": " << outcome;
                EXPECT_EQ(outcome.find("(slow)"), std::string::npos) << name;
                EXPECT_EQ(Identity(scene.lock), planted) << name;
                EXPECT_EQ(Identity(scene.scratch.file("flag")), linked) << name;
                EXPECT_EQ(Text(scene.file), kOld) << name;
            }
        }
    }
}

// A writer who may not write the directory and finds no lock file fails
// at once, saying how the lock file comes to exist; once a user who may
// make it has edited the file, the same writer's edit goes ahead.
TEST(EditLock, MissingLockFileIsMadeByAWriterOfTheDirectory) {
    if (!kova_test::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
    struct Case {
        const DirectoryKind* kind;
        uid_t maker;
        const char* how;
    };
    const Case cases[] = {
        {&kRootOnly, 0, "it is made by the first edit by a user who may write the directory"},
        {&kSticky, kOwner,
         "in a sticky directory it is made by the first edit by root, the file's owner or the "
         "directory's owner"},
    };
    for (const Case& c : cases) {
        Scene scene(*c.kind);
        ASSERT_TRUE(scene.ready);
        const std::string refused = EditAs(kMember, scene.file, "first");
        EXPECT_NE(refused.find("refused: Success: cannot edit: the lock file .app.conf.lock beside "
                               "the file is missing and this user may not make it; " +
                               std::string(c.how)),
                  std::string::npos)
            << c.kind->name << ": " << refused;
        EXPECT_EQ(refused.find("(slow)"), std::string::npos) << c.kind->name;
        EXPECT_EQ(access(scene.lock.c_str(), F_OK), -1) << c.kind->name;
        EXPECT_EQ(EditAs(c.maker, scene.file, "made"), "ok") << c.kind->name;
        EXPECT_EQ(EditAs(kMember, scene.file, "second"), "ok") << c.kind->name;
        EXPECT_EQ(Text(scene.file), "[app]\nkey=old\nmade=made\nsecond=second\n") << c.kind->name;
    }
}

// A user who may only read the file holds nothing while an edit of theirs
// is open (a dry run), so a writer goes ahead at once, here one who
// rewrites the file in place; the reader's commit fails, changing nothing.
// The lock file grants the reader nothing.
TEST(EditLock, ReaderHoldsNothing) {
    if (!kova_test::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
    Scene scene(kRootOnly);
    ASSERT_TRUE(scene.ready);
    ASSERT_EQ(EditAs(0, scene.file, "made"), "ok");
    int opened[2];
    int done[2];
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        ConfFileEdit edit;
        ConfDiagnostic error;
        char answer = Become(kReader) && edit.begin(scene.file.c_str(), 0, false, error) &&
                              open(scene.lock.c_str(), O_RDONLY | O_CLOEXEC) < 0
                          ? 'y'
                          : 'n';
        (void)!write(opened[1], &answer, 1);
        (void)!read(done[0], &answer, 1);
        edit.store().setValue("app", "reader", "1", true);
        _exit(!edit.commit(error) && error.kind == ConfDiagnostic::kNotSaved &&
                      error.error == EACCES
                  ? 0
                  : 1);
    }
    char answer = 0;
    ASSERT_EQ(read(opened[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y') << "the reader's edit began, and the lock file stays closed to it";
    EXPECT_EQ(EditAs(kMember, scene.file, "writer", 0), "ok");
    (void)!write(done[1], "x", 1);
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader's commit failed";
    EXPECT_EQ(Text(scene.file), "[app]\nkey=old\nmade=made\nwriter=writer\n");
    for (int fd : {opened[0], opened[1], done[0], done[1]}) close(fd);
}

// Writers with and without the right to write the directory (root, who
// replaces the file, and a group member, who rewrites it in place in
// root's directory) edit at once, each setting keys of its own, also while
// a cleanup keeps removing the lock file: no update is lost, and an edit
// whose lock file lost its name fails with ESTALE and is made again.
TEST(EditLock, MixedWritersLoseNothing) {
    if (!kova_test::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
    struct Case {
        const DirectoryKind* kind;
        bool cleanup;
    };
    constexpr int kWorkers = 4;
    constexpr int kSets = 60;
    for (const Case& c : {Case{&kRootOnly, false}, Case{&kGroupWritable, true}}) {
        Scene scene(*c.kind);
        ASSERT_TRUE(scene.ready);
        ASSERT_EQ(EditAs(0, scene.file, "made"), "ok");
        pid_t cleaner = -1;
        if (c.cleanup) {
            cleaner = fork();
            ASSERT_GE(cleaner, 0);
            if (cleaner == 0) {
                for (;;) {
                    unlink(scene.lock.c_str());
                    usleep(5000);
                }
            }
        }
        std::vector<pid_t> workers;
        for (int w = 0; w < kWorkers; ++w) {
            const pid_t worker = fork();
            ASSERT_GE(worker, 0);
            if (worker == 0) {
                if (!Become(w % 2 == 0 ? 0 : kMember)) _exit(2);
                for (int i = 0; i < kSets; ++i) {
                    const std::string key = "w" + std::to_string(w) + "k" + std::to_string(i);
                    bool done = false;
                    for (int attempt = 0; attempt < 100 && !done; ++attempt) {
                        ConfFileEdit edit;
                        ConfDiagnostic error;
                        if (!edit.begin(scene.file.c_str(), 30, false, error)) _exit(3);
                        edit.store().setValue("app", key, "1", true);
                        done = edit.commit(error);
                        if (!done && error.error != ESTALE) _exit(4);
                    }
                    if (!done) _exit(5);
                }
                _exit(0);
            }
            workers.push_back(worker);
        }
        for (const pid_t worker : workers) {
            int status = 0;
            ASSERT_EQ(waitpid(worker, &status, 0), worker);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << c.kind->name << ": status " << status;
        }
        if (cleaner > 0) {
            kill(cleaner, SIGKILL);
            waitpid(cleaner, nullptr, 0);
        }
        KOVAUtils::ConfParser after;
        ASSERT_TRUE(after.loadFromFile(scene.file.c_str())) << c.kind->name;
        EXPECT_EQ(after.enumSectionKeys("app").size(), size_t{kWorkers * kSets + 2})
            << c.kind->name;
    }
}

// A cleanup (root's) removes the lock file while an edit holds it, and
// another editor makes and takes a new one: the first edit's commit fails
// with ESTALE, whether it would replace the file (root) or rewrite it in
// place (a group member in root's directory), and the other's goes ahead.
TEST(EditLock, CommitFailsWhenTheLockFileLostItsName) {
    if (!kova_test::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
    for (const uid_t editor : {uid_t{0}, kMember}) {
        Scene scene(kRootOnly);
        ASSERT_TRUE(scene.ready);
        ASSERT_EQ(EditAs(0, scene.file, "made"), "ok");
        int began[2];
        int go[2];
        ASSERT_EQ(pipe(began), 0);
        ASSERT_EQ(pipe(go), 0);
        const pid_t first = fork();
        ASSERT_GE(first, 0);
        if (first == 0) {
            ConfFileEdit edit;
            ConfDiagnostic error;
            char answer = Become(editor) && edit.begin(scene.file.c_str(), 0, false, error);
            (void)!write(began[1], &answer, 1);
            (void)!read(go[0], &answer, 1);
            edit.store().setValue("app", "first", "1", true);
            _exit(!edit.commit(error) && error.error == ESTALE ? 0 : 1);
        }
        char answer = 0;
        ASSERT_EQ(read(began[0], &answer, 1), 1);
        EXPECT_EQ(answer, 1) << editor;
        ASSERT_EQ(unlink(scene.lock.c_str()), 0);
        ConfFileEdit second;
        ConfDiagnostic error;
        EXPECT_TRUE(second.begin(scene.file.c_str(), 0, false, error)) << error.message;
        (void)!write(go[1], "x", 1);
        int status = 0;
        ASSERT_EQ(waitpid(first, &status, 0), first);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << editor << ": the first edit's commit did not fail with ESTALE";
        second.store().setValue("app", "second", "1", true);
        EXPECT_TRUE(second.commit(error)) << error.message;
        EXPECT_EQ(Text(scene.file), "[app]\nkey=old\nmade=made\nsecond=1\n") << editor;
        for (int fd : {began[0], began[1], go[0], go[1]}) close(fd);
    }
}

// An edit that waited for a lock whose file was removed meanwhile takes the
// new lock file, so two editors never hold the lock at once.
TEST(EditLock, WaiterTakesTheLockFileThatHoldsTheName) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.file("app.conf");
    const std::string lock = dir.file(".app.conf.lock");
    ASSERT_TRUE(WriteWholeFile(file, kOld));
    ConfDiagnostic error;
    int letGo[2];
    const pid_t holder = kova_fault::HoldLockInChild(file, letGo);
    ASSERT_GT(holder, 0);
    int began[2];
    ASSERT_EQ(pipe(began), 0);
    const pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        ConfFileEdit edit;
        char answer = edit.begin(file.c_str(), 10, false, error) ? 'y' : 'n';
        (void)!write(began[1], &answer, 1);
        pause();
        _exit(0);
    }
    for (int tries = 0; tries < 5000 && !kova_test::ProcessHasOpen(waiter, lock); ++tries) {
        usleep(1000);
    }
    ASSERT_EQ(unlink(lock.c_str()), 0);
    (void)!write(letGo[1], "x", 1);
    waitpid(holder, nullptr, 0);
    char answer = 0;
    ASSERT_EQ(read(began[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    ConfFileEdit other;
    EXPECT_FALSE(other.begin(file.c_str(), 0, false, error)) << "the waiter holds the lock";
    EXPECT_EQ(error.kind, ConfDiagnostic::kLockTimeout);
    kill(waiter, SIGKILL);
    waitpid(waiter, nullptr, 0);
    for (int fd : {letGo[0], letGo[1], began[0], began[1]}) close(fd);
}

// A lock file removed just as an edit opens it (it then has no name) is
// not refused for that: the edit makes a new one and takes it.
TEST(EditLock, LockFileRemovedAsItIsOpenedIsMadeAgain) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.file("app.conf");
    const std::string lock = dir.file(".app.conf.lock");
    ASSERT_TRUE(WriteWholeFile(file, kOld));
    ConfFileEdit edit;
    ConfDiagnostic error;
    ASSERT_TRUE(edit.begin(file.c_str(), 0, false, error)) << error.message;
    edit.store().setValue("app", "made", "1", true);
    ASSERT_TRUE(edit.commit(error)) << error.message;
    AfterNextLockFileOpen() = [&] {
        unlink(lock.c_str());
    };
    EXPECT_TRUE(edit.begin(file.c_str(), 0, false, error)) << error.message;
    EXPECT_FALSE(AfterNextLockFileOpen()) << "the lock file was not opened";
    EXPECT_EQ(access(lock.c_str(), F_OK), 0);
}

// An editor killed while it holds the lock takes the lock with it: the next
// edit goes ahead at once, with nothing to clean up.
TEST(EditLock, KilledEditorsLockGoesWithIt) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.file("app.conf");
    ASSERT_TRUE(WriteWholeFile(file, kOld));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t editor = fork();
    ASSERT_GE(editor, 0);
    if (editor == 0) {
        ConfFileEdit edit;
        ConfDiagnostic error;
        const char answer = edit.begin(file.c_str(), 0, false, error) ? 'y' : 'n';
        (void)!write(ready[1], &answer, 1);
        pause();
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    ConfFileEdit next;
    ConfDiagnostic error;
    EXPECT_FALSE(next.begin(file.c_str(), 0, false, error)) << "the editor holds it";
    EXPECT_EQ(error.kind, ConfDiagnostic::kLockTimeout);
    kill(editor, SIGKILL);
    waitpid(editor, nullptr, 0);
    EXPECT_TRUE(next.begin(file.c_str(), 0, false, error)) << error.message;
    close(ready[0]);
    close(ready[1]);
}

// Two names that differ only past the length a lock file's name can keep
// have distinct locks: both are held at once.
TEST(EditLock, LongNamesHaveDistinctLocks) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string stem(250, 'n');
    ConfFileEdit edits[2];
    ConfDiagnostic error;
    for (int i = 0; i < 2; ++i) {
        const std::string file = dir.file(stem + ".con" + "fg"[i]);
        ASSERT_TRUE(WriteWholeFile(file, kOld));
        EXPECT_TRUE(edits[i].begin(file.c_str(), 0, false, error)) << i << ": " << error.message;
    }
    EXPECT_EQ(dir.list().size(), 4u);
}

// A lock file an edit makes holds its final owner, group and mode before
// it has a name, whatever the umask (no fchmod or fchown of the named
// file), granting read and write to the file's writers only, also where
// the file system has no unnamed files; one found is used as it is
// (nothing about it changes, its change time included).
TEST(EditLock, NewLockFileIsBornSettledAndAFoundOneIsLeftAsItIs) {
    if (!kova_test::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
    for (const int trial : {0, 1, 2, 3}) {
        const uid_t maker = trial % 2 == 0 ? 0 : kMember;
        SCOPED_TRACE(trial < 2 ? "unnamed new file" : "named new file");
        Scene scene(kGroupWritable);
        ASSERT_TRUE(scene.ready);
        WatchedLockFile() = scene.lock;
        NoUnnamedFiles() = trial >= 2;
        const mode_t mask = umask(077);
        EXPECT_EQ(EditAs(maker, scene.file, "made"), "ok") << maker;
        umask(mask);
        NoUnnamedFiles() = false;
        EXPECT_EQ(kova_test::WithoutLockFiles(scene.scratch.list()),
                  std::vector<std::string>{scene.dir.substr(scene.scratch.path().size() + 1)});
        struct stat lock = {};
        ASSERT_EQ(lstat(scene.lock.c_str(), &lock), 0);
        EXPECT_EQ(lock.st_mode, S_IFREG | 0660) << maker;
        EXPECT_EQ(lock.st_uid, maker);
        EXPECT_EQ(lock.st_gid, kGroup);
        const std::string found = Identity(scene.lock);
        EXPECT_EQ(EditAs(maker == 0 ? kMember : 0, scene.file, "again"), "ok");
        EXPECT_EQ(EditAs(maker, scene.file, "more"), "ok");
        WatchedLockFile().clear();
        EXPECT_EQ(Identity(scene.lock), found) << maker;
    }
}

// Where the file is rewritten in place (its directory takes no new file
// from this writer), a file with another name is refused: the rewrite would
// change both names, where a replacement keeps the other name's text.
TEST(EditLock, InPlaceRewriteRefusesAFileWithOtherNames) {
    if (!kova_test::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
    Scene scene(kRootOnly);
    ASSERT_TRUE(scene.ready);
    ASSERT_EQ(EditAs(0, scene.file, "made"), "ok");
    const std::string other = scene.scratch.file("other-name.conf");
    ASSERT_EQ(link(scene.file.c_str(), other.c_str()), 0);
    const std::string text = Text(scene.file);
    EXPECT_NE(EditAs(kMember, scene.file, "k")
                  .find("commit: Too many links: cannot save: the file "
                        "has other names (hard links)"),
              std::string::npos);
    const kova_fault::ChildOutcome saved = RunInChild([&]() -> std::string {
        KOVAUtils::ConfParser store;
        store.setValue("app", "k", "v", true);
        if (!Become(kMember)) return "cannot become the member";
        if (store.saveFile(scene.file.c_str())) return "saved in place";
        return errno == EMLINK ? "" : std::string("errno ") + strerror(errno);
    });
    EXPECT_EQ(saved.failure, "");
    EXPECT_EQ(Text(scene.file), text);
    EXPECT_EQ(Text(other), text);
}

}  // namespace
