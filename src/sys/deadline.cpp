// SPDX-License-Identifier: Apache-2.0
#include "deadline.h"

#include <time.h>

#include <cerrno>
#include <climits>

namespace KOVAUtils {
namespace sys {

namespace {

// Keeps a wait as an absolute end in nanoseconds on the monotonic clock, so a loop that retries
// measures what is left afresh and setting the wall clock does not stretch it. Without a limit the
// stored end is ignored. PollUntil asks for the remaining time before each poll; PauseBefore cuts
// a single sleep to it.
int64_t NowNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace

Deadline Deadline::after(unsigned int milliseconds) {
    Deadline deadline;
    if (milliseconds != 0) {
        deadline.limited_ = true;
        deadline.endNs_ = NowNs() + int64_t{milliseconds} * 1000000;
    }
    return deadline;
}

Deadline Deadline::expired() {
    Deadline deadline;
    deadline.limited_ = true;
    deadline.endNs_ = NowNs();
    return deadline;
}

bool Deadline::passed() const {
    return limited_ && NowNs() >= endNs_;
}

int Deadline::pollTimeout() const {
    if (!limited_) {
        return -1;
    }
    // With 1,500,000 ns left, (1500000 + 999999) / 1000000 gives 2 ms; rounding down near the end
    // would give 0 and make PollUntil spin.
    const int64_t left = endNs_ - NowNs();
    if (left <= 0) {
        return 0;
    }
    // poll takes an int: a longer wait is made of several polls.
    const int64_t ms = (left + 999999) / 1000000;
    return ms < INT_MAX ? static_cast<int>(ms) : INT_MAX;
}

void PauseBefore(const Deadline& deadline, unsigned int microseconds) {
    int64_t pauseNs = int64_t{microseconds} * 1000;
    if (deadline.limited_) {
        const int64_t left = deadline.endNs_ - NowNs();
        // Past the end `left` is negative, and the check below then skips the sleep.
        pauseNs = left < pauseNs ? left : pauseNs;
    }
    if (pauseNs > 0) {
        const struct timespec pause = {static_cast<time_t>(pauseNs / 1000000000),
                                       static_cast<long>(pauseNs % 1000000000)};
        nanosleep(&pause, nullptr);
    }
}

int PollUntil(struct pollfd* fds, nfds_t count, const Deadline& deadline) {
    for (;;) {
        const int timeout = deadline.pollTimeout();
        const int ready = ::poll(fds, count, timeout);
        // A 0 from a wait cut to INT_MAX is not the end, so the clock decides.
        if (ready > 0 || (ready == 0 && deadline.passed())) {
            return ready;
        }
        // Interrupted, or woken a little early: try again with what is left.
        if (ready < 0 && errno != EINTR) {
            return -1;
        }
    }
}

}  // namespace sys
}  // namespace KOVAUtils
