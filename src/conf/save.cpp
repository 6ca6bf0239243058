#include "conf_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace KOVAUtils {
namespace {

// The text is assembled in blocks of this size, so that a large store goes
// out in a few large writes.
constexpr size_t kWriteBlock = 1024 * 1024;

// Symbolic links followed before giving up, as the kernel does.
constexpr int kMaxLinkHops = 40;

// Tries at a fresh temporary name when another process holds the last one.
constexpr int kTempNameTries = 64;

// Bytes that would end a written line early (and, in a key, split it).
// One pass over each text: the check runs for every entry of every save.
inline bool HoldsAnyOf(const std::string& text, bool alsoEquals) {
    for (const char c : text) {
        if (c == '\n' || c == '\0' || (alsoEquals && c == '=')) {
            return true;
        }
    }
    return false;
}

inline bool SectionReadsBack(const std::string& name) {
    return !name.empty() && !HoldsAnyOf(name, false);
}

// Whether the line "key=value" reads back as exactly this entry, apart from
// the blanks at the ends of key and value, which reading trims by design.
bool EntryReadsBack(const std::string& key, const std::string& value) {
    if (HoldsAnyOf(key, true) || HoldsAnyOf(value, false)) {
        return false;
    }
    const char* keyBegin = key.data();
    const char* keyEnd = keyBegin + key.size();
    TrimRange(keyBegin, keyEnd);
    if (keyBegin == keyEnd || IsCommentStart(*keyBegin)) {
        return false;
    }
    if (*keyBegin != '[') {
        return true;
    }
    const char* valueBegin = value.data();
    const char* valueEnd = valueBegin + value.size();
    TrimRange(valueBegin, valueEnd);
    // "[k=v]" would be taken for a section header.
    return !(valueBegin != valueEnd && valueEnd[-1] == ']');
}

bool StoreReadsBack(const SectionMap& sections) {
    for (const SectionMap::value_type& section : sections) {
        if (!SectionReadsBack(section.first)) {
            return false;
        }
        for (const KeyValueMap::value_type& entry : section.second) {
            if (!EntryReadsBack(entry.first, entry.second)) {
                return false;
            }
        }
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t done = write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (done == 0) {
            errno = ENOSPC;
            return false;
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

struct DescriptorSink {
    int fd;
    bool operator()(const char* data, size_t size) const { return WriteAll(fd, data, size); }
};

struct StreamSink {
    FILE* stream;
    bool operator()(const char* data, size_t size) const {
        return fwrite(data, 1, size, stream) == size;
    }
};

// Collects the text in one block and hands it to the sink when it is full;
// the first failed hand-over sticks.
template <class Sink>
class BlockWriter {
public:
    explicit BlockWriter(Sink sink) : sink_(sink), block_(new char[kWriteBlock]) {}

    void append(const char* data, size_t size) {
        if (size > kWriteBlock - used_) {
            flush();
            if (size > kWriteBlock) {
                ok_ = ok_ && sink_(data, size);
                return;
            }
        }
        memcpy(block_.get() + used_, data, size);
        used_ += size;
    }
    void append(const std::string& text) { append(text.data(), text.size()); }
    void append(char c) {
        if (used_ == kWriteBlock) {
            flush();
        }
        block_[used_++] = c;
    }

    // True when every byte reached the sink.
    bool finish() {
        flush();
        return ok_;
    }

private:
    void flush() {
        if (used_ > 0) {
            ok_ = ok_ && sink_(block_.get(), used_);
            used_ = 0;
        }
    }

    Sink sink_;
    std::unique_ptr<char[]> block_;
    size_t used_ = 0;
    bool ok_ = true;
};

enum class WriteResult { kWritten, kRefused, kFailed };

// Writes the store in its layout. With checkEntries every section and
// entry is checked as it is written, which saves a second walk over the
// whole store; a refusal stops the writing at once, so only a caller that
// can throw the output away (a temporary file) may use it.
template <class Sink>
WriteResult WriteStore(const SectionMap& sections, Sink sink, bool checkEntries) {
    BlockWriter<Sink> out(sink);
    for (const SectionMap::value_type& section : sections) {
        if (checkEntries && !SectionReadsBack(section.first)) {
            return WriteResult::kRefused;
        }
        out.append('[');
        out.append(section.first);
        out.append("]\n", 2);
        for (const KeyValueMap::value_type& entry : section.second) {
            if (checkEntries && !EntryReadsBack(entry.first, entry.second)) {
                return WriteResult::kRefused;
            }
            out.append(entry.first);
            out.append('=');
            out.append(entry.second);
            out.append('\n');
        }
    }
    return out.finish() ? WriteResult::kWritten : WriteResult::kFailed;
}

bool SyncDescriptor(int fd) {
    int rc;
    do {
        rc = fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// On Linux the descriptor is gone after close even when it reports EINTR,
// so that report is no failure; any other one (a deferred write error) is.
bool CloseDescriptor(int fd) {
    return close(fd) == 0 || errno == EINTR;
}

std::string DirectoryPrefix(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file that a write through `path` ends up in: symbolic links are
// followed so that the link itself survives the rename. A dangling link
// names the file to create.
std::string ResolveLinks(const char* path) {
    std::string current(path);
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat info;
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            break;
        }
        std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t length = readlink(current.c_str(), &target[0], target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
            break;
        }
        target.resize(static_cast<size_t>(length));
        current = target[0] == '/' ? target : DirectoryPrefix(current) + target;
    }
    return current;
}

std::string RandomSuffix() {
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                                  (static_cast<unsigned long>(getpid()) << 20);
        memcpy(bytes, &mix, sizeof bytes);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string suffix;
    for (unsigned char b : bytes) {
        suffix += kHex[b >> 4];
        suffix += kHex[b & 15];
    }
    return suffix;
}

// Creates a new, empty file beside `target` under a hidden unique name;
// -1 when the directory takes no new file.
int CreateTempFile(const std::string& target, std::string& tempPath) {
    const std::string prefix = DirectoryPrefix(target);
    // Cut a long base name so that the temporary name stays within NAME_MAX.
    const std::string base = target.substr(prefix.size(), 200);
    for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
        tempPath = prefix + "." + base + ".tmp-" + RandomSuffix();
        const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EEXIST && errno != EINTR) {
            break;
        }
    }
    return -1;
}

// The new file takes over the old one's owner, group and permission bits.
// Changing the owner needs privileges that a service often lacks; a file
// owned by the saving user is the best that can be had then.
bool CopyOwnershipAndMode(int fd, const struct stat& original) {
    if (fchown(fd, original.st_uid, original.st_gid) != 0) {
        // Not permitted: the file stays owned by the saving process.
    }
    return fchmod(fd, original.st_mode & 07777) == 0;
}

// Fills the temporary file, checking the store on the way.
bool WriteSyncClose(const SectionMap& sections, int fd) {
    const bool written = WriteStore(sections, DescriptorSink{fd}, true) == WriteResult::kWritten;
    const bool synced = written && SyncDescriptor(fd);
    const bool closed = CloseDescriptor(fd);
    return synced && closed;
}

// The old way, for a directory that takes no new file: truncate and
// rewrite. Not atomic, but every step is checked, and the store is checked
// whole before the file is touched.
bool RewriteInPlace(const SectionMap& sections, const std::string& target, bool regularFile) {
    if (!StoreReadsBack(sections)) {
        return false;
    }
    int fd;
    do {
        fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    const bool written = WriteStore(sections, DescriptorSink{fd}, false) == WriteResult::kWritten;
    // Devices and pipes have nothing to sync and say so with EINVAL.
    const bool synced = written && (SyncDescriptor(fd) || (!regularFile && errno == EINVAL));
    const bool closed = CloseDescriptor(fd);
    return synced && closed;
}

// The rename is atomic: a reader, or the file system after a crash, sees
// the old file or the new one. The directory is not synced as well; that
// would only make the new version durable sooner, at the price of a second
// journal commit on every save.
bool ReplaceFile(const SectionMap& sections, const std::string& target) {
    struct stat original;
    const bool exists = stat(target.c_str(), &original) == 0;
    if (exists && !S_ISREG(original.st_mode)) {
        // A device or pipe cannot be replaced by renaming; write to it.
        return RewriteInPlace(sections, target, false);
    }
    std::string tempPath;
    const int fd = CreateTempFile(target, tempPath);
    if (fd < 0) {
        return exists && RewriteInPlace(sections, target, true);
    }
    bool ok = !exists || CopyOwnershipAndMode(fd, original);
    if (ok) {
        ok = WriteSyncClose(sections, fd);
    } else {
        close(fd);
    }
    if (ok) {
        ok = rename(tempPath.c_str(), target.c_str()) == 0;
    }
    if (!ok) {
        unlink(tempPath.c_str());
    }
    return ok;
}

}  // namespace

bool ConfParser::saveFile(FILE* stream) {
    // A stream cannot take back what it was given: check first.
    if (stream == nullptr || !StoreReadsBack(*sections_)) {
        return false;
    }
    return WriteStore(*sections_, StreamSink{stream}, false) == WriteResult::kWritten;
}

bool ConfParser::saveFile(const char* path) {
    if (path == nullptr || *path == '\0') {
        return false;
    }
    return ReplaceFile(*sections_, ResolveLinks(path));
}

}  // namespace KOVAUtils
