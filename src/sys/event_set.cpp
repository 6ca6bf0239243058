// SPDX-License-Identifier: Apache-2.0
#include "event_set.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <utility>

namespace KOVAUtils {
namespace sys {

// Puts a timer inside an epoll instance, so that one descriptor reports both ready descriptors and
// a due time. open() has to succeed before the other calls can work. It builds both descriptors in
// locals and moves them into the members last, so a failed call leaves the members as they were.
bool EventSet::open() {
    FileDescriptor epoll(epoll_create1(EPOLL_CLOEXEC));
    FileDescriptor timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!epoll.valid() || !timer.valid()) {
        return false;
    }
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = timer.get();
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, timer.get(), &event) != 0) {
        return false;
    }
    epoll_ = std::move(epoll);
    timer_ = std::move(timer);
    return true;
}

bool EventSet::watch(int fd, bool forWriting) {
    struct epoll_event event = {};
    event.events = forWriting ? EPOLLOUT : EPOLLIN;
    event.data.fd = fd;
    // Adding a descriptor already in the set fails with EEXIST: unwatch it before changing
    // direction.
    return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void EventSet::unwatch(int fd) {
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void EventSet::wakeAt(const Deadline& deadline) {
    // Left all zero, this disarms the timer.
    struct itimerspec when = {};
    if (deadline.limited()) {
        const int ms = deadline.pollTimeout();
        when.it_value.tv_sec = ms / 1000;
        // A deadline due now still needs a value that arms the timer.
        when.it_value.tv_nsec = ms % 1000 * 1000000L + (ms == 0 ? 1 : 0);
    }
    timerfd_settime(timer_.get(), 0, &when, nullptr);
}

}  // namespace sys
}  // namespace KOVAUtils
