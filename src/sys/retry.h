// SPDX-License-Identifier: Apache-2.0
// The one place where an interrupted system call is tried again.
#ifndef KOVAUTILS_SRC_SYS_RETRY_H
#define KOVAUTILS_SRC_SYS_RETRY_H

#include <cerrno>

namespace KOVAUtils {
namespace sys {

// Calls `call` until it returns something other than -1 with errno EINTR,
// and returns that result (errno is left as the last call set it).
//   ssize_t got = RetryOnInterrupt([&] { return read(fd, buffer, size); });
template <class Call>
auto RetryOnInterrupt(Call call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) {
            return result;
        }
    }
}

}  // namespace sys
}  // namespace KOVAUtils

#endif
