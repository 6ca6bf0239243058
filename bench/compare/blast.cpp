// Child of the capture measures: writes BYTES to standard output and,
// when asked, as many to standard error, alternating 64 KiB writes so that
// a caller must drain both pipes together. The bytes are printable (one
// peer hands its capture out as a NUL-terminated string).
//
// Usage: blast OUT_BYTES [ERR_BYTES]

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

char chunk[64 * 1024];

bool writeSome(int fd, size_t& left)
{
    size_t want = left < sizeof chunk ? left : sizeof chunk;
    ssize_t done = write(fd, chunk, want);
    if (done < 0)
        return errno == EINTR;
    left -= static_cast<size_t>(done);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    for (size_t i = 0; i < sizeof chunk; ++i)
        chunk[i] = static_cast<char>(i % 64 == 63 ? '\n' : 'a' + i % 26);
    size_t out = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
    size_t err = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    while (out > 0 || err > 0) {
        if (out > 0 && !writeSome(1, out))
            return 1;
        if (err > 0 && !writeSome(2, err))
            return 1;
    }
    return 0;
}
