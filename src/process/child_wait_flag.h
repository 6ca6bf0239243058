// SPDX-License-Identifier: Apache-2.0
// SA_NOCLDWAIT for the kernels where a run waits by process id: while any
// waiting run of the process lasts, the flag is off (the system would
// otherwise reap the runs' children before they are waited for). The
// first run to start takes it off where the host had set it; the last one
// to end sets it again, unless the host installed another action
// meanwhile, and then reaps the host's children that ended while it was
// off, as the system would have.
#ifndef KOVAUTILS_SRC_PROCESS_CHILD_WAIT_FLAG_H
#define KOVAUTILS_SRC_PROCESS_CHILD_WAIT_FLAG_H

namespace KOVAUtils {
namespace process {

class ChildWaitFlagHold {
public:
    // Holds nothing until take().
    ChildWaitFlagHold() = default;
    ChildWaitFlagHold(const ChildWaitFlagHold&) = delete;
    ChildWaitFlagHold& operator=(const ChildWaitFlagHold&) = delete;
    ~ChildWaitFlagHold();

    // Holds the flag off until this object goes; once at most.
    void take();

private:
    bool active_ = false;
};

}  // namespace process
}  // namespace KOVAUtils

#endif
