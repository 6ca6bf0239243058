// SPDX-License-Identifier: Apache-2.0
#include "io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>

#include "retry.h"

namespace KOVAUtils {
namespace sys {

bool WriteAllParts(int fd, struct iovec* parts, size_t count) {
    while (count > 0) {
        const int batch = static_cast<int>(count < IOV_MAX ? count : IOV_MAX);
        const ssize_t done = RetryOnInterrupt([&] {
            return ::writev(fd, parts, batch);
        });
        if (done < 0) {
            return false;
        }
        if (done == 0) {
            errno = ENOSPC;
            return false;
        }
        // Skip what went out; a part written in half is advanced.
        size_t left = static_cast<size_t>(done);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (left > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
    // writev only reads the parts' bytes.
    struct iovec part = {const_cast<char*>(data), size};
    return WriteAllParts(fd, &part, 1);
}

ssize_t ReadSome(int fd, char* buffer, size_t size) {
    return RetryOnInterrupt([&] {
        return ::read(fd, buffer, size);
    });
}

namespace {

// What a text read whole can take at most: the physical memory, and what a
// string can hold. A larger file (a sparse one, say) is never tried.
unsigned long long MemoryLimit(size_t stringLimit) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return stringLimit;
    }
    const unsigned long long memory =
        static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
    return memory < stringLimit ? memory : stringLimit;
}

}  // namespace

bool ReadAll(int fd, std::string& text) {
    // Read straight into the string: a regular file's size is known, so it
    // usually takes one allocation and one read beyond the end.
    struct stat info;
    size_t room = size_t{64} * 1024;
    const size_t used0 = text.size();
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        if (static_cast<unsigned long long>(info.st_size) >= MemoryLimit(text.max_size() - used0)) {
            errno = EFBIG;
            return false;
        }
        room = static_cast<size_t>(info.st_size) + 1;
    }
    size_t used = used0;
    try {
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
    } catch (const std::bad_alloc&) {
        // More than memory holds: a failure like any other, not an abort.
        text.resize(used0);
        text.shrink_to_fit();
        errno = EFBIG;
        return false;
    }
}

namespace {

// Whether a FIFO opened for reading without blocking has a writer, or data
// left by one: tee of one byte into a scratch pipe looks without taking
// anything. It gives 0 at the end (no writer, nothing left), EAGAIN while a
// writer has written nothing yet, and 1 while data waits. A system that
// refuses the look is taken to have a writer, as a blocking open would.
bool FifoHasWriter(int fd) {
    int scratch[2];
    if (pipe2(scratch, O_CLOEXEC | O_NONBLOCK) != 0) {
        return true;
    }
    const FileDescriptor readEnd(scratch[0]);
    const FileDescriptor writeEnd(scratch[1]);
    const ssize_t looked = RetryOnInterrupt([&] {
        return tee(fd, writeEnd.get(), 1, SPLICE_F_NONBLOCK);
    });
    return looked != 0;
}

}  // namespace

FileDescriptor OpenForReading(const char* path, struct stat* status) {
    if (path == nullptr) {
        errno = EFAULT;
        return FileDescriptor();
    }
    return OpenForReadingAt(AT_FDCWD, path, 0, status);
}

FileDescriptor OpenForReadingAt(int directory, const char* name, int flags, struct stat* status) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if
    // none comes. Opened without it, a FIFO that has no writer fails here at
    // once; any descriptor is made blocking again before it is read. A
    // terminal never becomes the caller's controlling terminal.
    FileDescriptor fd(RetryOnInterrupt([&] {
        return ::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
    }));
    if (!fd.valid()) {
        return fd;
    }
    struct stat info;
    if (fstat(fd.get(), &info) != 0) {
        return FileDescriptor();
    }
    if (status != nullptr) {
        *status = info;
    }
    if (S_ISFIFO(info.st_mode) && !FifoHasWriter(fd.get())) {
        errno = ENXIO;
        return FileDescriptor();
    }
    if (!S_ISREG(info.st_mode)) {
        if (!SetNonBlocking(fd.get(), false)) {
            return FileDescriptor();
        }
    } else {
        posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return fd;
}

bool SetNonBlocking(int fd, bool nonBlocking) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 &&
           fcntl(fd, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

bool Sync(int fd) {
    return RetryOnInterrupt([&] {
               return ::fsync(fd);
           }) == 0;
}

}  // namespace sys
}  // namespace KOVAUtils
