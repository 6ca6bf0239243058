// SPDX-License-Identifier: Apache-2.0
// A point in time on the monotonic clock, and poll and pauses bounded by it.
#ifndef KOVAUTILS_SRC_SYS_DEADLINE_H
#define KOVAUTILS_SRC_SYS_DEADLINE_H

#include <poll.h>

#include <cstdint>

namespace KOVAUtils {
namespace sys {

class Deadline {
public:
    // No limit.
    Deadline() = default;
    // `milliseconds` from now; 0 is no limit.
    static Deadline after(unsigned int milliseconds);
    // A limit that has passed already: one try, no wait.
    static Deadline expired();

    // The earlier of two deadlines (no limit is the latest).
    static Deadline earlier(const Deadline& a, const Deadline& b) {
        if (!a.limited_) {
            return b;
        }
        return !b.limited_ || a.endNs_ <= b.endNs_ ? a : b;
    }
    bool limited() const { return limited_; }
    bool passed() const;
    // What poll() takes: -1 without a limit, else the milliseconds left,
    // rounded up so that a wake-up never comes just before the end, and at
    // most INT_MAX (a longer wait ends with a poll that returns early).
    int pollTimeout() const;

private:
    friend void PauseBefore(const Deadline& deadline, unsigned int microseconds);

    bool limited_ = false;
    int64_t endNs_ = 0;
};

// Sleeps `microseconds`, or less when the deadline comes first: the one
// pause of the loops that try again until something changes.
void PauseBefore(const Deadline& deadline, unsigned int microseconds);

// poll() until something is ready or the deadline passes, started again
// with the time that is left when a signal interrupts it. The count of
// ready descriptors, 0 when the deadline passed, -1 on failure (errno).
int PollUntil(struct pollfd* fds, nfds_t count, const Deadline& deadline);

}  // namespace sys
}  // namespace KOVAUtils

#endif
