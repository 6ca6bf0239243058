// SPDX-License-Identifier: Apache-2.0
#include "child_wait_flag.h"

#include <signal.h>
#include <sys/wait.h>

#include <mutex>

namespace KOVAUtils {
namespace process {

namespace {

// The process-wide state of the hold: the SIGCHLD action is process-wide.
struct FlagState {
    std::mutex lock;
    int waitingRuns = 0;
    bool cleared = false;
    // Meaningful only while cleared is true; the destructor compares the current action with it.
    struct sigaction installed;
};

FlagState& State() {
    static FlagState state;
    return state;
}

bool SameAction(const struct sigaction& a, const struct sigaction& b) {
    return a.sa_handler == b.sa_handler && a.sa_flags == b.sa_flags;
}

}  // namespace

void ChildWaitFlagHold::take() {
    if (active_) {
        return;
    }
    active_ = true;
    FlagState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Counted before the early returns below, so the destructor's decrement always has its match.
    // With two overlapping holds the count goes 0, 1, 2, and only the step from 0 looks at the
    // action.
    if (state.waitingRuns++ != 0) {
        return;
    }
    struct sigaction action;
    if (sigaction(SIGCHLD, nullptr, &action) != 0 || (action.sa_flags & SA_NOCLDWAIT) == 0) {
        return;
    }
    action.sa_flags &= ~SA_NOCLDWAIT;
    if (sigaction(SIGCHLD, &action, nullptr) == 0) {
        state.cleared = true;
        state.installed = action;
    }
}

ChildWaitFlagHold::~ChildWaitFlagHold() {
    if (!active_) {
        return;
    }
    FlagState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (--state.waitingRuns != 0 || !state.cleared) {
        return;
    }
    state.cleared = false;
    struct sigaction action;
    // An action the host installed meanwhile is the host's to keep.
    if (sigaction(SIGCHLD, nullptr, &action) != 0 || !SameAction(action, state.installed)) {
        return;
    }
    // Set before the loop: with the flag back, the system reaps a child that ends from here on,
    // and the loop takes those that ended earlier.
    action.sa_flags |= SA_NOCLDWAIT;
    sigaction(SIGCHLD, &action, nullptr);
    // Stops at 0, when the remaining children still run, and at -1, when none are left; WNOHANG
    // keeps it from blocking under the lock.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace process
}  // namespace KOVAUtils
