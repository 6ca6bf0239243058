// SPDX-License-Identifier: Apache-2.0
// Faulting memory in ahead of its first writes.
#ifndef KOVAUTILS_SRC_SYS_MEMORY_H
#define KOVAUTILS_SRC_SYS_MEMORY_H

#include <cstddef>

namespace KOVAUtils {
namespace sys {

// Faults in the whole pages inside [start, start + length) with one call
// instead of one trap per page (MADV_POPULATE_WRITE, Linux 5.14). Only a
// hint: where the kernel lacks it, or memory is short, the pages fault in
// as they are first written, which works the same. Asks for no huge pages.
void PopulateForWrite(void* start, size_t length);

}  // namespace sys
}  // namespace KOVAUtils

#endif
