#include "io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "retry.h"

namespace KOVAUtils {
namespace sys {

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t done = RetryOnInterrupt([&] { return ::write(fd, data, size); });
        if (done < 0) {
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

ssize_t ReadSome(int fd, char* buffer, size_t size) {
    return RetryOnInterrupt([&] { return ::read(fd, buffer, size); });
}

bool ReadAll(int fd, std::string& text) {
    // Read straight into the string: a regular file's size is known, so it
    // usually takes one allocation and one read beyond the end.
    struct stat info;
    size_t room = 64 * 1024;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        room = static_cast<size_t>(info.st_size) + 1;
    }
    size_t used = text.size();
    for (;;) {
        if (text.size() - used < room) {
            text.resize(used + room);
        }
        const ssize_t got = ReadSome(fd, &text[used], text.size() - used);
        if (got <= 0) {
            text.resize(used);
            return got == 0;
        }
        used += static_cast<size_t>(got);
        room = text.size() - used > 0 ? 0 : used;
    }
}

FileDescriptor OpenForReading(const char* path) {
    if (path == nullptr) {
        errno = EFAULT;
        return FileDescriptor();
    }
    FileDescriptor fd(RetryOnInterrupt([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
    if (fd.valid()) {
        posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return fd;
}

bool Sync(int fd) {
    return RetryOnInterrupt([&] { return ::fsync(fd); }) == 0;
}

}  // namespace sys
}  // namespace KOVAUtils
