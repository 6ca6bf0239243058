// SPDX-License-Identifier: Apache-2.0
// One descriptor that a host's poll or epoll loop can watch for a set of
// others: an epoll instance holding them, and a timer for a point in time.
// It is readable while any watched descriptor is ready or the timer has
// fallen due.
#ifndef KOVAUTILS_SRC_SYS_EVENT_SET_H
#define KOVAUTILS_SRC_SYS_EVENT_SET_H

#include "deadline.h"
#include "fd.h"

namespace KOVAUtils {
namespace sys {

class EventSet {
public:
    // Makes the epoll instance and its timer (close-on-exec); false with
    // errno set, nothing left open then.
    bool open();
    bool isOpen() const { return epoll_.valid(); }
    int descriptor() const { return epoll_.get(); }

    // Watches `fd` for input, or with `forWriting` for room to write.
    // A descriptor that is closed leaves the set by itself.
    bool watch(int fd, bool forWriting);
    void unwatch(int fd);
    // The timer falls due at `deadline` (no limit: never); setting it
    // again takes back a fall that was not seen yet.
    void wakeAt(const Deadline& deadline);

private:
    FileDescriptor epoll_;
    FileDescriptor timer_;
};

}  // namespace sys
}  // namespace KOVAUtils

#endif
