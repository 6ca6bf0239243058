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
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        text.reserve(text.size() + static_cast<size_t>(info.st_size) + 1);
    }
    char block[64 * 1024];
    for (;;) {
        const ssize_t got = ReadSome(fd, block, sizeof block);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        text.append(block, static_cast<size_t>(got));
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
