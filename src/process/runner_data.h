// SPDX-License-Identifier: Apache-2.0
// The private record behind a ProcessRunner, shared by the description
// (runner.cpp) and the execution (run.cpp) of a command.
#ifndef KOVAUTILS_SRC_PROCESS_RUNNER_DATA_H
#define KOVAUTILS_SRC_PROCESS_RUNNER_DATA_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "captured_text.h"
#include "child.h"
#include "sys/frozen_bytes.h"

namespace KOVAUtils {

// What the last run found out about its child.
struct RunOutcome {
    pid_t pid = -1;
    int execError = 0;
    int termSignal = 0;
    bool timedOut = false;
};

struct ProcessRunnerData {
    std::string programPath;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    CapturedText capturedOutput;
    CapturedText capturedOutputErr;
    // Settings of a waiting run. The input is never changed once made,
    // only replaced, so copies of a runner share it; null when empty.
    std::shared_ptr<const sys::FrozenBytes> input;
    unsigned int timeoutMs = 0;
    std::string workingDirectory;
    RunOutcome outcome;
    ChildStack childStack;
};

}  // namespace KOVAUtils

#endif
