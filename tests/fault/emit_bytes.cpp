// Test child: writes a known pattern of N bytes to standard output and M
// bytes to standard error, interleaving the two streams in chunks of very
// different sizes so that both pipes of a capturing parent fill up.
//
//   emit_bytes <stdout-bytes> <stderr-bytes>
//
// Byte i of standard output is PatternByte(i, 1), of standard error
// PatternByte(i, 2); both patterns hold NUL bytes.
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "emit_pattern.h"

namespace {

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

struct Stream {
    int fd;
    int which;
    std::size_t total;
    std::size_t done;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    Stream streams[2] = {{1, 1, std::strtoull(argv[1], nullptr, 10), 0},
                         {2, 2, std::strtoull(argv[2], nullptr, 10), 0}};
    static const std::size_t kChunkSizes[] = {65536, 1, 131072, 4093, 262144, 17, 8191};
    std::vector<unsigned char> buffer;
    std::size_t turn = 0;
    while (streams[0].done < streams[0].total || streams[1].done < streams[1].total) {
        Stream& stream = streams[turn % 2];
        const std::size_t chunk = kChunkSizes[turn % (sizeof kChunkSizes / sizeof kChunkSizes[0])];
        ++turn;
        if (stream.done >= stream.total) {
            continue;
        }
        const std::size_t size = stream.total - stream.done < chunk ? stream.total - stream.done
                                                                    : chunk;
        buffer.resize(size);
        for (std::size_t i = 0; i < size; ++i) {
            buffer[i] = kova_fault::PatternByte(stream.done + i, stream.which);
        }
        if (!WriteAll(stream.fd, buffer.data(), size)) {
            return 3;
        }
        stream.done += size;
    }
    return 0;
}
