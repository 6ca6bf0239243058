// SPDX-License-Identifier: Apache-2.0
// Saving to targets that others prepared: links planted in a shared sticky
// directory, devices, FIFOs, sockets, directories. Each row builds its
// target in a fresh scratch directory that holds a shared directory
// (01777, like /tmp) and a private one (0700) with a victim file, saves a
// small store there and checks the result, every byte of every file of the
// scratch directory, and that no temporary file was left anywhere.
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "fault_support.h"
#include "kovautils/conf.h"

namespace {

namespace fs = std::filesystem;
using kova_fault::ReadWholeFile;
using kova_fault::ScratchDir;
using kova_fault::WriteWholeFile;

const char kVictimText[] = "[old]\nkey=value\n";
const char kStoreText[] = "[app]\nkey=new\n";

// A uid that is neither the test's nor the owner of anything it made.
constexpr uid_t kOtherUser = 4321;

// Every entry under a directory, links not followed: a file by its bytes,
// a link by its text and owner, anything else by its type.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    std::error_code ignored;
    for (fs::recursive_directory_iterator it(root, ignored), end; it != end;
         it.increment(ignored)) {
        const std::string path = it->path().string();
        const std::string name = path.substr(root.size());
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) {
            entries[name] = "gone";
        } else if (S_ISREG(info.st_mode)) {
            std::string text;
            entries[name] = ReadWholeFile(path, text) ? "file: " + text : "unreadable";
        } else if (S_ISLNK(info.st_mode)) {
            entries[name] = "link to " + fs::read_symlink(it->path(), ignored).string() +
                            " of uid " + std::to_string(info.st_uid);
        } else {
            entries[name] = "type " + std::to_string(info.st_mode & S_IFMT);
        }
    }
    return entries;
}

// A loop device over a small file of known bytes, detached again at the
// end; invalid where the system has none to give.
class LoopDevice {
public:
    LoopDevice(const std::string& backingPath, const std::string& bytes) {
        if (!WriteWholeFile(backingPath, bytes)) {
            return;
        }
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int backing = open(backingPath.c_str(), O_RDWR | O_CLOEXEC);
        // Another process may take the free device first: ask again.
        for (int attempt = 0; attempt < 8 && control >= 0 && backing >= 0 && fd_ < 0; ++attempt) {
            const int number = ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) {
                break;
            }
            path_ = "/dev/loop" + std::to_string(number);
            fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
            if (fd_ >= 0 && ioctl(fd_, LOOP_SET_FD, backing) != 0) {
                close(fd_);
                fd_ = -1;
            }
        }
        if (control >= 0) {
            close(control);
        }
        if (backing >= 0) {
            close(backing);
        }
    }
    ~LoopDevice() {
        if (fd_ >= 0) {
            ioctl(fd_, LOOP_CLR_FD, 0);
            close(fd_);
        }
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool valid() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // The device's first bytes as the device itself gives them.
    std::string head(std::size_t size) const {
        std::string bytes(size, '\0');
        const ssize_t got = pread(fd_, &bytes[0], size, 0);
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return bytes;
    }

private:
    int fd_ = -1;
    std::string path_;
};

// What a row builds: the path to save to, and what it needs to watch.
struct Scene {
    ScratchDir dir;
    std::string path;
    std::string skip;  // why the row cannot run here
    std::unique_ptr<LoopDevice> loop;
    int fifoReader = -1;

    std::string file(const std::string& name) const { return dir.file(name); }
    ~Scene() {
        if (fifoReader >= 0) {
            close(fifoReader);
        }
    }
};

void PlantLink(Scene& scene, const char* target, const char* link, uid_t owner) {
    const std::string path = scene.file(link);
    if (symlink(target, path.c_str()) != 0) {
        scene.skip = "cannot make a symbolic link here";
    } else if (owner != geteuid() && lchown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
        scene.skip = "links of another user need root (lchown failed)";
    }
}

using Build = void (*)(Scene&);

struct HostileCase {
    const char* name;
    Build build;
    bool saved;
    const char* changed;  // the file that holds the store after a save
    bool update;          // updateFile is tried as well, and must refuse too
};

// clang-format off
const HostileCase kCases[] = {
    {"planted_link_to_a_private_file",
     [](Scene& s) {
         PlantLink(s, "../private/victim.conf", "shared/app.conf", kOtherUser);
         s.path = s.file("shared/app.conf");
     },
     false, nullptr, true},
    {"planted_dangling_link_into_a_private_directory",
     [](Scene& s) {
         PlantLink(s, "../private/new.conf", "shared/app.conf", kOtherUser);
         s.path = s.file("shared/app.conf");
     },
     false, nullptr, true},
    {"planted_link_to_a_directory_on_the_way",
     [](Scene& s) {
         PlantLink(s, "../private", "shared/sub", kOtherUser);
         s.path = s.file("shared/sub/victim.conf");
     },
     false, nullptr, true},
    {"planted_link_chained_behind_the_callers_link",
     [](Scene& s) {
         PlantLink(s, "../private/victim.conf", "shared/planted", kOtherUser);
         PlantLink(s, "planted", "shared/app.conf", geteuid());
         s.path = s.file("shared/app.conf");
     },
     false, nullptr, true},
    {"callers_own_link_in_the_shared_directory",
     [](Scene& s) {
         PlantLink(s, "../private/victim.conf", "shared/app.conf", geteuid());
         s.path = s.file("shared/app.conf");
     },
     true, "/private/victim.conf", false},
    {"link_of_the_shared_directorys_owner",
     [](Scene& s) {
         PlantLink(s, "../private/victim.conf", "shared/app.conf", kOtherUser);
         if (chown(s.file("shared").c_str(), kOtherUser, static_cast<gid_t>(-1)) != 0) {
             s.skip = "a directory of another user needs root (chown failed)";
         }
         s.path = s.file("shared/app.conf");
     },
     true, "/private/victim.conf", false},
    {"other_users_link_in_a_sticky_directory_only_a_group_writes",
     [](Scene& s) {
         chmod(s.file("shared").c_str(), 01770);
         PlantLink(s, "../private/victim.conf", "shared/app.conf", kOtherUser);
         s.path = s.file("shared/app.conf");
     },
     true, "/private/victim.conf", false},
    {"link_to_a_block_device",
     [](Scene& s) {
         s.loop.reset(new LoopDevice(s.file("private/disk.img"), std::string(64 * 1024, 'd')));
         if (!s.loop->valid()) {
             s.skip = "no loop device to attach here";
             return;
         }
         PlantLink(s, s.loop->path().c_str(), "disk", geteuid());
         s.path = s.file("disk");
     },
     false, nullptr, true},
    {"socket",
     [](Scene& s) {
         s.path = s.file("shared/app.sock");
         const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         struct sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         if (server < 0 || s.path.size() >= sizeof address.sun_path) {
             s.skip = "no unix socket of that name here";
         } else {
             memcpy(address.sun_path, s.path.c_str(), s.path.size() + 1);
             if (bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                 listen(server, 1) != 0) {
                 s.skip = "cannot bind a unix socket here";
             }
         }
         if (server >= 0) {
             close(server);
         }
     },
     false, nullptr, true},
    {"directory",
     [](Scene& s) { s.path = s.file("private"); },
     false, nullptr, true},
    {"file_named_as_a_directory",
     [](Scene& s) { s.path = s.file("private/victim.conf/"); },
     false, nullptr, true},
    {"fifo_without_a_reader",
     [](Scene& s) {
         mkfifo(s.file("shared/app.fifo").c_str(), 0666);
         s.path = s.file("shared/app.fifo");
     },
     false, nullptr, false},
    {"fifo_with_a_reader",
     [](Scene& s) {
         mkfifo(s.file("shared/app.fifo").c_str(), 0666);
         s.path = s.file("shared/app.fifo");
         s.fifoReader = open(s.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
     },
     true, nullptr, false},
    {"null_device",
     [](Scene& s) { s.path = "/dev/null"; },
     true, nullptr, false},
};
// clang-format on

// Names the row in test output, in place of its bytes.
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

class HostileSave : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileSave, WritesOnlyWhereTheCallerCould) {
    const HostileCase& c = GetParam();
    Scene scene;
    ASSERT_TRUE(scene.dir.ok());
    ASSERT_EQ(mkdir(scene.file("shared").c_str(), 0777), 0);
    ASSERT_EQ(chmod(scene.file("shared").c_str(), 01777), 0);
    ASSERT_EQ(mkdir(scene.file("private").c_str(), 0700), 0);
    ASSERT_TRUE(WriteWholeFile(scene.file("private/victim.conf"), kVictimText));
    c.build(scene);
    if (!scene.skip.empty()) {
        GTEST_SKIP() << scene.skip;
    }
    ASSERT_FALSE(scene.path.empty());

    KOVAUtils::ConfParser store;
    store.setValue("app", "key", "new", true);
    std::map<std::string, std::string> expected = Snapshot(scene.dir.path());
    if (c.changed != nullptr) {
        expected[c.changed] = std::string("file: ") + kStoreText;
    }
    const std::string deviceBefore = scene.loop ? scene.loop->head(4096) : std::string();

    // A save that blocks is a fault: the alarm ends the test instead.
    alarm(1);
    const bool saved = store.saveFile(scene.path.c_str());
    const bool updated = c.update && store.updateFile(scene.path.c_str());
    alarm(0);

    EXPECT_EQ(saved, c.saved);
    EXPECT_FALSE(updated) << "updateFile wrote to the target";
    EXPECT_EQ(Snapshot(scene.dir.path()), expected);
    if (scene.loop) {
        EXPECT_EQ(scene.loop->head(4096), deviceBefore) << "the device's first bytes changed";
    }
    if (scene.fifoReader >= 0) {
        char bytes[256];
        const ssize_t got = read(scene.fifoReader, bytes, sizeof bytes);
        EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<std::size_t>(got) : 0), kStoreText);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, HostileSave, ::testing::ValuesIn(kCases), kova_test::CaseName());

// Another user swaps, as fast as it can, a directory of its own on the way
// to the file with a link of its own to the private directory. A save that
// checked the path and then wrote by name would now and then land in the
// private directory; one that works from the directories it checked lands
// in the user's directory or is refused, never anywhere else.
TEST(HostileSaveRace, SwappedDirectoryOnTheWayNeverRedirectsTheSave) {
    constexpr int kSaves = 2000;
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(dir.file("private").c_str(), 0700), 0);
    ASSERT_TRUE(WriteWholeFile(dir.file("private/victim.conf"), kVictimText));
    ASSERT_EQ(mkdir(dir.file("shared/sub").c_str(), 0777), 0);
    ASSERT_TRUE(WriteWholeFile(dir.file("shared/sub/victim.conf"), kVictimText));
    ASSERT_EQ(symlink("../private", dir.file("shared/swap").c_str()), 0);
    if (lchown(dir.file("shared/swap").c_str(), kOtherUser, static_cast<gid_t>(-1)) != 0 ||
        chown(dir.file("shared/sub").c_str(), kOtherUser, static_cast<gid_t>(-1)) != 0) {
        GTEST_SKIP() << "files of another user need root";
    }
    const std::map<std::string, std::string> privateBefore = Snapshot(dir.file("private"));

    std::atomic<bool> stop(false);
    std::atomic<long> swaps(0);
    std::thread swapper([&] {
        const std::string a = dir.file("shared/sub");
        const std::string b = dir.file("shared/swap");
        while (!stop.load()) {
            if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
                break;
            }
            ++swaps;
        }
    });
    KOVAUtils::ConfParser store;
    store.setValue("app", "key", "new", true);
    const std::string target = dir.file("shared/sub/victim.conf");
    int saved = 0;
    for (int i = 0; i < kSaves; ++i) {
        saved += store.saveFile(target.c_str()) ? 1 : 0;
    }
    stop = true;
    swapper.join();

    EXPECT_EQ(Snapshot(dir.file("private")), privateBefore);
    for (const char* name : {"shared/sub", "shared/swap"}) {
        EXPECT_EQ(kova_fault::DirectoryEntries(dir.file(name)),
                  std::vector<std::string>{"victim.conf"})
            << "a temporary file was left in " << name;
    }
    EXPECT_GT(swaps.load(), 0) << "renameat2(RENAME_EXCHANGE) is not available";
    RecordProperty("saves_done", saved);
    RecordProperty("saves_refused", kSaves - saved);
    std::printf("%d saves: %d done, %d refused, %ld swaps\n", kSaves, saved, kSaves - saved,
                swaps.load());
}

}  // namespace

// A reader that goes away while a save is writing into its FIFO fails the
// save; the broken pipe never reaches the saving process as a signal (the
// default action would end it).
TEST(HostileSaveFifo, ReaderLeavingHalfWayFailsTheSaveWithoutASignal) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string fifo = dir.file("app.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Far more than a pipe holds, so that the save is still writing when
    // the reader leaves.
    KOVAUtils::ConfParser store;
    for (int i = 0; i < 20000; ++i) {
        store.setValue("app", "key" + std::to_string(i), std::string(40, 'v'), true);
    }
    std::thread leaver([reader] {
        usleep(50 * 1000);
        close(reader);
    });
    alarm(5);
    const bool saved = store.saveFile(fifo.c_str());
    alarm(0);
    leaver.join();
    EXPECT_FALSE(saved);
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}
