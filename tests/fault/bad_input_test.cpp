// SPDX-License-Identifier: Apache-2.0
// Hostile configuration files: a 100 MiB line, NUL bytes, random bytes, a
// million sections, an endless stream, FIFOs. Each load runs in a child
// process that measures its own peak memory, so that a load whose memory
// grows out of proportion to the file shows as a failure, not as a slow
// machine.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "conf_reference.h"
#include "fault_support.h"
#include "kovautils/conf.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOVA_FAULT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOVA_FAULT_SANITIZED 1
#endif
#endif

namespace {

using kova_fault::RunInChild;

constexpr std::size_t kMiB = 1u << 20;

// A configuration file in memory, written in bounded chunks so that making
// it never raises the process's peak memory.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("kova-bad-input", 0)), size_(0) {}
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::size_t size() const { return size_; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

    void Append(const std::string& text) {
        if (pwrite(fd_, text.data(), text.size(), static_cast<off_t>(size_)) !=
            static_cast<ssize_t>(text.size())) {
            abort();
        }
        size_ += text.size();
    }

    // `total` bytes, produced chunk by chunk by `fill(offset, chunk)`.
    void AppendGenerated(std::size_t total,
                         const std::function<void(std::size_t, std::string&)>& fill) {
        std::string chunk;
        for (std::size_t done = 0; done < total; done += chunk.size()) {
            chunk.assign(std::min(kMiB, total - done), '\0');
            fill(done, chunk);
            Append(chunk);
        }
    }

    void AppendFrom(const MemoryFile& other) {
        std::string chunk;
        for (std::size_t done = 0; done < other.size_; done += chunk.size()) {
            chunk.assign(std::min(kMiB, other.size_ - done), '\0');
            if (pread(other.fd_, &chunk[0], chunk.size(), static_cast<off_t>(done)) !=
                static_cast<ssize_t>(chunk.size())) {
                abort();
            }
            Append(chunk);
        }
    }

    std::string ReadAll() const {
        std::string text(size_, '\0');
        if (pread(fd_, &text[0], size_, 0) != static_cast<ssize_t>(size_)) {
            abort();
        }
        return text;
    }

private:
    int fd_;
    std::size_t size_;
};

long PeakKiB() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Loads `file` into `store` and checks that the peak memory grew by at most
// `factor` times the file's size plus a fixed allowance. Sanitizer builds
// keep freed memory in quarantine and add shadow memory, so there only the
// load itself is checked.
std::string CheckGrowth(long grownKiB, std::size_t fileBytes, double factor) {
    const long allowed =
        static_cast<long>(factor * static_cast<double>(fileBytes) / 1024.0) + 32 * 1024;
    std::printf("file %zu KiB, peak grew %ld KiB (%.2f x the file), allowed %ld KiB\n",
                fileBytes / 1024, grownKiB,
                1024.0 * static_cast<double>(grownKiB) / static_cast<double>(fileBytes), allowed);
#ifndef KOVA_FAULT_SANITIZED
    if (grownKiB > allowed) {
        return "peak memory grew by " + std::to_string(grownKiB) + " KiB for a file of " +
               std::to_string(fileBytes / 1024) + " KiB";
    }
#endif
    return std::string();
}

std::string LoadWithinMemory(const MemoryFile& file, KOVAUtils::ConfParser& store, double factor,
                             bool expectLoaded) {
    const long before = PeakKiB();
    const bool loaded = store.loadFromFile(file.path().c_str());
    const long grown = PeakKiB() - before;
    if (loaded != expectLoaded) {
        return std::string("loadFromFile returned ") + (loaded ? "true" : "false");
    }
    return CheckGrowth(grown, file.size(), factor);
}

char LetterAt(std::size_t offset) {
    return static_cast<char>('a' + offset % 26);
}

TEST(BadInput, OneLineOf100MiBIsOneValue) {
    const kova_fault::ChildOutcome outcome = RunInChild([] {
        constexpr std::size_t kValueBytes = 100 * kMiB;
        MemoryFile file;
        if (!file.ok()) {
            return std::string("memfd_create failed");
        }
        file.Append("[big]\nvalue = ");
        file.AppendGenerated(kValueBytes, [](std::size_t offset, std::string& chunk) {
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                chunk[i] = LetterAt(offset + i);
            }
        });
        file.Append("\nafter=1\n");
        KOVAUtils::ConfParser store;
        // The whole line, the value cut from it and the store's copy may
        // all be alive at once.
        std::string failure = LoadWithinMemory(file, store, 4.0, true);
        if (!failure.empty()) {
            return failure;
        }
        std::string value;
        if (!store.getValue("big", "value", value) || value.size() != kValueBytes) {
            return "the long value holds " + std::to_string(value.size()) + " bytes";
        }
        for (std::size_t i = 0; i < kValueBytes; ++i) {
            if (value[i] != LetterAt(i)) {
                return "the long value differs at byte " + std::to_string(i);
            }
        }
        if (store.getString("big", "after", "") != "1" || store.enumSections().size() != 1) {
            return std::string("the line after the long one was not read as its own line");
        }
        return std::string();
    });
    EXPECT_EQ(outcome.failure, "");
}

TEST(BadInput, NulBytesEndTheTextOfTheirLine) {
    const kova_fault::ChildOutcome outcome = RunInChild([] {
        MemoryFile onlyNuls;
        onlyNuls.AppendGenerated(32 * kMiB, [](std::size_t, std::string&) {});
        KOVAUtils::ConfParser store;
        store.setValue("earlier", "key", "value", true);
        std::string failure = LoadWithinMemory(onlyNuls, store, 2.0, true);
        if (!failure.empty()) {
            return failure;
        }
        if (!store.enumSections().empty()) {
            return std::string("a file of NUL bytes left sections in the store");
        }

        MemoryFile mixed;
        mixed.Append("[s]\nkey=kept");
        mixed.AppendGenerated(32 * kMiB, [](std::size_t offset, std::string& chunk) {
            // NUL first, then text that must never reach the store.
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                chunk[i] = offset + i == 0 ? '\0' : (i % 3 == 0 ? '=' : '[');
            }
        });
        mixed.Append("\nnext=line\n");
        failure = LoadWithinMemory(mixed, store, 4.0, true);
        if (!failure.empty()) {
            return failure;
        }
        const kova_reference::Store expected = {{"s", {{"key", "kept"}, {"next", "line"}}}};
        if (kova_reference::Snapshot(store) != expected) {
            return std::string("the text after a NUL byte reached the store");
        }
        return std::string();
    });
    EXPECT_EQ(outcome.failure, "");
}

TEST(BadInput, RandomBytesLoadAsTheFormatSays) {
    struct Case {
        const char* name;
        std::string alphabet;  // empty: every byte value
        std::size_t size;
    };
    const Case cases[] = {
        {"uniform bytes", "", 32 * kMiB},
        {"format bytes", std::string("[]=#; \t\r\n\n\n\0abAB", 16), 16 * kMiB},
        {"format bytes, few line breaks", std::string("[]=#; \t\rabcdefgh\0", 17), 16 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kova_fault::ChildOutcome outcome = RunInChild([&c] {
            MemoryFile file;
            std::mt19937_64 random(0x6b6f7661u + c.size);
            file.AppendGenerated(c.size, [&](std::size_t, std::string& chunk) {
                for (char& byte : chunk) {
                    const unsigned long draw = random();
                    byte = c.alphabet.empty() ? static_cast<char>(draw & 0xff)
                                              : c.alphabet[draw % c.alphabet.size()];
                }
            });
            // Random text rarely gets far before a key/value line without a
            // section ends the load, so also try it behind a header.
            for (const bool behindHeader : {false, true}) {
                MemoryFile variant;
                if (behindHeader) {
                    variant.Append("[start]\n");
                }
                variant.AppendFrom(file);
                KOVAUtils::ConfParser store;
                const long before = PeakKiB();
                const bool loaded = store.loadFromFile(variant.path().c_str());
                const long grown = PeakKiB() - before;
                kova_reference::Store expected;
                const bool expectLoaded =
                    kova_reference::ParseConfigText(variant.ReadAll(), expected);
                std::string failure;
                if (loaded != expectLoaded) {
                    failure = std::string("loadFromFile returned ") + (loaded ? "true" : "false");
                } else if (kova_reference::Snapshot(store) != expected) {
                    failure = "the store differs from what the format gives";
                } else {
                    failure = CheckGrowth(grown, variant.size(), 4.0);
                }
                if (!failure.empty()) {
                    return failure + (behindHeader ? " (behind a header)" : "");
                }
            }
            return std::string();
        });
        EXPECT_EQ(outcome.failure, "");
    }
}

TEST(BadInput, AMillionSectionsLoad) {
    const kova_fault::ChildOutcome outcome = RunInChild([] {
        constexpr int kSections = 1000000;
        MemoryFile file;
        std::string chunk;
        for (int s = 0; s < kSections; ++s) {
            chunk += "[section-" + std::to_string(s) + "]\nkey=" + std::to_string(s) + "\n";
            if (chunk.size() > kMiB) {
                file.Append(chunk);
                chunk.clear();
            }
        }
        file.Append(chunk);
        KOVAUtils::ConfParser store;
        // Every section costs two map nodes and their strings, some 250
        // bytes whatever its text, against 25 bytes of file.
        std::string failure = LoadWithinMemory(file, store, 16.0, true);
        if (!failure.empty()) {
            return failure;
        }
        const std::vector<std::string> sections = store.enumSections();
        if (sections.size() != static_cast<std::size_t>(kSections)) {
            return "loaded " + std::to_string(sections.size()) + " sections";
        }
        for (int s : {0, 1, 4711, 999999}) {
            if (store.getInt("section-" + std::to_string(s), "key", -1) != s) {
                return "section " + std::to_string(s) + " lost its key";
            }
        }
        return std::string();
    });
    EXPECT_EQ(outcome.failure, "");
}

// A writer process on the write end `fd`: `body` writes, then it exits.
// The caller's copy of `fd` is closed, so the reader sees the end when the
// writer is done.
pid_t StartWriter(int fd, const std::function<void(int)>& body) {
    const pid_t writer = fork();
    if (writer == 0) {
        body(fd);
        _exit(0);
    }
    close(fd);
    return writer;
}

void WriteOrDie(int fd, const std::string& text) {
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        _exit(1);
    }
}

// Makes the FIFO `dir`/fifo and opens its write end, which returns at once
// because a read end is held open too (and never read). -1 on failure.
int FifoWithWriteEnd(const std::string& dir, std::string& path) {
    path = dir + "/fifo";
    if (mkfifo(path.c_str(), 0600) != 0 || open(path.c_str(), O_RDONLY | O_NONBLOCK) < 0) {
        return -1;
    }
    return open(path.c_str(), O_WRONLY);
}

// Inputs that never end or have nobody writing to them. Each case runs in
// a child that an alarm ends should a load hang. A load either loads, or
// fails leaving the store as it was.
TEST(BadInput, EndlessAndBlockingInputsNeitherGrowNorHang) {
    struct Case {
        const char* name;
        // Returns the path to load and may start a writer; "" on failure.
        std::function<std::string(const std::string& dir)> prepare;
        bool loads;
        kova_reference::Store expected;  // when it loads
    };
    const std::string kText = "[fifo]\nkey = value\n";
    // clang-format off
    const Case cases[] = {
        {"512 MiB of NUL bytes without LF through a pipe",
         [](const std::string&) {
             int ends[2];
             if (pipe(ends) != 0) {
                 return std::string();
             }
             StartWriter(ends[1], [&ends](int fd) {
                 close(ends[0]);
                 const std::string zeros(kMiB, '\0');
                 for (int i = 0; i < 512; ++i) {
                     WriteOrDie(fd, zeros);
                 }
             });
             return "/proc/self/fd/" + std::to_string(ends[0]);
         },
         true, {}},
        {"FIFO without a writer",
         [](const std::string& dir) {
             const std::string path = dir + "/fifo";
             return mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
         },
         false, {}},
        {"FIFO whose writer writes late",
         [&kText](const std::string& dir) {
             std::string path;
             const int writeEnd = FifoWithWriteEnd(dir, path);
             if (writeEnd < 0) {
                 return std::string();
             }
             StartWriter(writeEnd, [&kText](int fd) {
                 usleep(100 * 1000);
                 WriteOrDie(fd, kText.substr(0, 9));
                 usleep(50 * 1000);
                 WriteOrDie(fd, kText.substr(9));
             });
             return path;
         },
         true, {{"fifo", {{"key", "value"}}}}},
        {"FIFO whose writer left its text and went",
         [&kText](const std::string& dir) {
             std::string path;
             const int writeEnd = FifoWithWriteEnd(dir, path);
             if (writeEnd < 0) {
                 return std::string();
             }
             WriteOrDie(writeEnd, kText);
             close(writeEnd);
             return path;
         },
         true, {{"fifo", {{"key", "value"}}}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kova_fault::ChildOutcome outcome = RunInChild([&c] {
            kova_fault::ScratchDir dir;
            const std::string path = dir.ok() ? c.prepare(dir.path()) : std::string();
            if (path.empty()) {
                return std::string("preparing the input failed");
            }
            // The guard of a load that would wait for ever; none of these
            // loads has a reason to take long.
            alarm(c.loads ? 30 : 1);
            KOVAUtils::ConfParser store;
            store.setValue("earlier", "key", "value", true);
            const bool loaded = store.loadFromFile(path.c_str());
            alarm(0);
            const long peakMiB = PeakKiB() / 1024;
            std::printf("loaded %d, peak %ld MiB\n", loaded ? 1 : 0, peakMiB);
            if (loaded != c.loads) {
                return std::string("loadFromFile returned ") + (loaded ? "true" : "false");
            }
            const kova_reference::Store untouched = {{"earlier", {{"key", "value"}}}};
            if (kova_reference::Snapshot(store) != (c.loads ? c.expected : untouched)) {
                return std::string("the store holds the wrong content");
            }
#ifndef KOVA_FAULT_SANITIZED
            if (peakMiB >= 64) {
                return "peak memory reached " + std::to_string(peakMiB) + " MiB";
            }
#endif
            while (wait(nullptr) > 0) {
            }
            return std::string();
        });
        EXPECT_EQ(outcome.failure, "");
    }
}

}  // namespace
