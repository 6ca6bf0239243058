// SPDX-License-Identifier: Apache-2.0
// The private record behind a ProcessRunner, shared by the description
// (runner.cpp) and the execution (run.cpp, run_session.cpp) of a command.
#ifndef KOVAUTILS_SRC_PROCESS_RUNNER_DATA_H
#define KOVAUTILS_SRC_PROCESS_RUNNER_DATA_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "captured_text.h"
#include "child.h"
#include "sys/frozen_bytes.h"

namespace KOVAUtils {
namespace process {

class RunSession;

// What the last run found out about its child.
struct RunOutcome {
    pid_t pid = -1;
    int execError = 0;
    int termSignal = 0;
    bool timedOut = false;
    bool truncated = false;
    int exitCode = -1;
};

// Where the captured bytes of a run go instead of the texts.
using OutputHandler = std::function<void(int stream, const char* data, size_t size)>;

// The identity the child takes before exec.
struct Credentials {
    bool set = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The unfinished asynchronous run of a runner. A copy starts with none;
// ending it (reset, destruction, assignment) kills and reaps its child.
class AsyncRun {
public:
    AsyncRun() = default;
    AsyncRun(const AsyncRun&) {}
    AsyncRun& operator=(const AsyncRun& other) {
        if (this != &other) {
            reset();
        }
        return *this;
    }
    ~AsyncRun() { reset(); }

    RunSession* get() const { return session_; }
    void adopt(RunSession* session) {
        reset();
        session_ = session;
    }
    void reset();

private:
    RunSession* session_ = nullptr;
};

}  // namespace process

struct ProcessRunnerData {
    std::string programPath;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    process::CapturedText capturedOutput;
    process::CapturedText capturedOutputErr;
    // Settings of a waiting run. The input is never changed once made,
    // only replaced, so copies of a runner share it; null when empty.
    std::shared_ptr<const sys::FrozenBytes> input;
    unsigned int timeoutMs = 0;
    unsigned int graceMs = 0;
    std::string workingDirectory;
    bool newProcessGroup = false;
    bool mergeErrorIntoOutput = false;
    size_t captureLimit = 0;
    process::OutputHandler outputHandler;
    bool inheritEnvironment = true;
    std::set<std::string, std::less<>> removedEnvironment;
    bool searchPath = false;
    int outputFd = -1;
    int errorFd = -1;
    process::Credentials credentials;
    process::RunOutcome outcome;
    process::ChildStack childStack;
    // Last, so that it goes first: its run writes into the texts above.
    process::AsyncRun async;
};

}  // namespace KOVAUtils

#endif
