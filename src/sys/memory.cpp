// SPDX-License-Identifier: Apache-2.0
#include "memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace KOVAUtils {
namespace sys {

void PopulateForWrite(void* start, size_t length) {
    // The whole pages inside [start, start + length), found as offsets from
    // start so that the address stays a pointer throughout.
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(start);
    const uintptr_t begin = (first + page - 1) / page * page - first;
    const uintptr_t end = (first + length) / page * page - first;
    if (end > begin && end <= length) {
        madvise(static_cast<char*>(start) + begin, end - begin, MADV_POPULATE_WRITE);
    }
}

}  // namespace sys
}  // namespace KOVAUtils
