// SPDX-License-Identifier: Apache-2.0
// The private record behind a ProcessRunner: what the caller set (the
// settings, read by a run and never written by it), what the last finished
// run produced (the results), and what the runner keeps from run to run.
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

// Where the captured bytes of a run go instead of the texts: as they
// arrive, or a line at a time.
using OutputHandler = std::function<void(int stream, const char* data, size_t size)>;

// The identity the child takes before exec.
struct Credentials {
    bool set = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// What the caller set.
struct RunSettings {
    // The command and its environment.
    std::string programPath;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    bool inheritEnvironment = true;
    std::set<std::string, std::less<>> removedEnvironment;
    bool searchPath = false;
    std::string workingDirectory;
    Credentials credentials;
    bool newProcessGroup = false;
    // The streams. The input is never changed once made, only replaced, so
    // copies of a runner share it; null when empty.
    std::shared_ptr<const sys::FrozenBytes> input;
    int outputFd = -1;
    int errorFd = -1;
    bool mergeErrorIntoOutput = false;
    size_t captureLimit = 0;
    OutputHandler outputHandler;
    bool handlerTakesLines = false;
    // The limits of a waiting run.
    unsigned int timeoutMs = 0;
    unsigned int graceMs = 0;
};

// What a run found out about its child.
struct RunOutcome {
    pid_t pid = -1;
    int execError = 0;
    int termSignal = 0;
    bool timedOut = false;
    bool truncated = false;
    int exitCode = -1;
    int exitStatus = -1;
};

// What a run produced.
struct RunResults {
    CapturedText capturedOutput;
    CapturedText capturedOutputErr;
    RunOutcome outcome;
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
    process::RunSettings settings;
    // Of the last finished run: what a copy takes.
    process::RunResults results;
    // Kept from run to run; a copy starts without them.
    process::ChildStack childStack;
    process::AsyncRun async;
};

namespace process {

// The record of a runner; one that a move left empty (null) gets a fresh
// one here, when it is set or run again.
ProcessRunnerData& OwnData(ProcessRunnerData*& data);

// What the runner's accessors tell: the unfinished asynchronous run's
// results so far, else the last finished run's.
const RunResults& ShownResults(const ProcessRunnerData& data);

}  // namespace process
}  // namespace KOVAUtils

#endif
