#include "conf_internal.h"
#include "line.h"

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
    conf::TrimRange(keyBegin, keyEnd);
    if (keyBegin == keyEnd || *keyBegin == '#' || *keyBegin == ';') {
        return false;
    }
    if (*keyBegin != '[') {
        return true;
    }
    const char* valueBegin = value.data();
    const char* valueEnd = valueBegin + value.size();
    conf::TrimRange(valueBegin, valueEnd);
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
// names the file to create. False for a loop or a chain too long to follow,
// which an open would refuse too.
bool ResolveLinks(const char* path, std::string& resolved) {
    resolved = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat info;
        if (lstat(resolved.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return true;
        }
        if (hop == kMaxLinkHops) {
            break;
        }
        std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t length = readlink(resolved.c_str(), &target[0], target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
            break;
        }
        target.resize(static_cast<size_t>(length));
        resolved = target[0] == '/' ? target : DirectoryPrefix(resolved) + target;
    }
    return false;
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

// A hidden file beside the target that is closed and removed again however
// the save ends, unless it was renamed over the target.
class TempFile {
public:
    TempFile() = default;
    ~TempFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates the file empty, with `mode` masked by the umask. False, with
    // errno set, when the directory takes no new file.
    bool create(const std::string& target, mode_t mode) {
        const std::string prefix = DirectoryPrefix(target);
        // Cut a long base name so that the temporary name stays within NAME_MAX.
        const std::string base = target.substr(prefix.size(), 200);
        for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
            const std::string path = prefix + "." + base + ".tmp-" + RandomSuffix();
            fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd_ >= 0) {
                path_ = path;
                return true;
            }
            if (errno != EEXIST && errno != EINTR) {
                break;
            }
        }
        return false;
    }

    int fd() const { return fd_; }

    bool closeDescriptor() {
        const int fd = fd_;
        fd_ = -1;
        return CloseDescriptor(fd);
    }

    bool renameOver(const std::string& target) {
        if (rename(path_.c_str(), target.c_str()) != 0) {
            return false;
        }
        path_.clear();
        return true;
    }

private:
    int fd_ = -1;
    std::string path_;
};

// An open descriptor, closed however the save ends.
class OpenedFile {
public:
    explicit OpenedFile(const std::string& path) {
        do {
            fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
    }
    ~OpenedFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    int fd() const { return fd_; }

    bool closeDescriptor() {
        const int fd = fd_;
        fd_ = -1;
        return CloseDescriptor(fd);
    }

private:
    int fd_ = -1;
};

// Whether an open of the existing file for writing would be allowed, judged
// with the effective IDs as open judges it. A rename needs only the
// directory's permission, so without this a read-only or foreign file in a
// writable directory would be replaced.
bool MayWrite(const std::string& path) {
    return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// The new file takes over the old one's owner, group and permission bits.
// Changing the owner needs privileges that a service often lacks; the group
// alone may still be kept (the saver belongs to it), and a file owned by the
// saving user is the best that can be had otherwise.
bool CopyOwnershipAndMode(int fd, const struct stat& original) {
    if (fchown(fd, original.st_uid, original.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), original.st_gid) != 0) {
        // Neither is permitted: owner and group stay the saver's.
    }
    return fchmod(fd, original.st_mode & 07777) == 0;
}

// The exact length of the written layout.
off_t StoreTextSize(const SectionMap& sections) {
    off_t size = 0;
    for (const SectionMap::value_type& section : sections) {
        size += static_cast<off_t>(section.first.size() + 3);
        for (const KeyValueMap::value_type& entry : section.second) {
            size += static_cast<off_t>(entry.first.size() + entry.second.size() + 2);
        }
    }
    return size;
}

// Makes sure the file system holds room for `size` bytes before anything
// is overwritten. A file system without the call is written unreserved.
bool ReserveRoom(int fd, off_t size) {
    if (size == 0) {
        return true;
    }
    int rc;
    do {
        rc = fallocate(fd, 0, 0, size);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

// The old way, for a directory that takes no new file (forbidden, or out
// of inodes): rewrite the file itself. Not atomic, but the store is checked
// whole and the room for the new text reserved before the first byte is
// overwritten, so that a full disk or a file-size limit leaves the old file
// as it was; the old tail is cut off only after the new text is written.
bool RewriteInPlace(const SectionMap& sections, const std::string& target, bool regularFile) {
    if (!StoreReadsBack(sections)) {
        return false;
    }
    OpenedFile file(target);
    if (file.fd() < 0) {
        return false;
    }
    const off_t size = regularFile ? StoreTextSize(sections) : 0;
    if (regularFile && !ReserveRoom(file.fd(), size)) {
        return false;
    }
    if (WriteStore(sections, DescriptorSink{file.fd()}, false) != WriteResult::kWritten) {
        return false;
    }
    if (regularFile && ftruncate(file.fd(), size) != 0) {
        return false;
    }
    // Devices and pipes have nothing to sync and say so with EINVAL.
    if (!SyncDescriptor(file.fd()) && (regularFile || errno != EINVAL)) {
        return false;
    }
    return file.closeDescriptor();
}

// The rename is atomic: a reader, or the file system after a crash, sees
// the old file or the new one. The directory is not synced as well; that
// would only make the new version durable sooner, at the price of a second
// journal commit on every save.
bool ReplaceFile(const SectionMap& sections, const std::string& target) {
    struct stat original;
    const bool exists = stat(target.c_str(), &original) == 0;
    if (!exists && errno != ENOENT) {
        return false;
    }
    if (exists && !MayWrite(target)) {
        return false;
    }
    if (exists && !S_ISREG(original.st_mode)) {
        // A device or pipe cannot be replaced by renaming; write to it.
        return RewriteInPlace(sections, target, false);
    }
    TempFile temp;
    // Private until it holds the old file's owner and mode: the text may be
    // a secret that the old file kept from other users.
    if (!temp.create(target, exists ? 0600 : 0666)) {
        return exists && RewriteInPlace(sections, target, true);
    }
    if (exists && !CopyOwnershipAndMode(temp.fd(), original)) {
        return false;
    }
    if (WriteStore(sections, DescriptorSink{temp.fd()}, true) != WriteResult::kWritten ||
        !SyncDescriptor(temp.fd()) || !temp.closeDescriptor()) {
        return false;
    }
    return temp.renameOver(target);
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
    std::string target;
    if (path == nullptr || *path == '\0' || !ResolveLinks(path, target)) {
        return false;
    }
    return ReplaceFile(*sections_, target);
}

}  // namespace KOVAUtils
