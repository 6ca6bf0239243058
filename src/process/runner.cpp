// SPDX-License-Identifier: Apache-2.0
#include "kovautils/process.h"

#include "runner_data.h"

namespace KOVAUtils {

namespace {

// Appends the strings of a null-terminated list; the first null pointer
// ends it, so anything after a gap is ignored.
void AppendArgumentArray(std::vector<std::string>& arguments, const char* const* list) {
    for (; *list != nullptr; ++list) {
        arguments.emplace_back(*list);
    }
}

// A null path is an empty one: the run then fails to start with ENOENT.
std::string PathOf(const char* programPath) {
    return programPath != nullptr ? std::string(programPath) : std::string();
}

}  // namespace

ProcessRunner::ProcessRunner(const char* programPath, const char* a0, const char* a1,
                             const char* a2, const char* a3, const char* a4, const char* a5,
                             const char* a6, const char* a7, const char* a8)
    : data_(new ProcessRunnerData) {
    data_->programPath = PathOf(programPath);
    // The closing nullptr ends the list when all nine arguments are given; "a", nullptr, "b" keeps
    // only "a".
    const char* const list[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, nullptr};
    AppendArgumentArray(data_->arguments, list);
}

// argv must not be null itself and must end in a null pointer. Its strings are copied, so the
// caller's array is not needed afterwards.
ProcessRunner::ProcessRunner(const char* programPath, const char** argv)
    : data_(new ProcessRunnerData) {
    data_->programPath = PathOf(programPath);
    AppendArgumentArray(data_->arguments, argv);
}

ProcessRunner::ProcessRunner(const std::string& programPath, const std::vector<std::string>& argv)
    : data_(new ProcessRunnerData) {
    data_->programPath = programPath;
    data_->arguments = argv;
}

// The new runner gets its own record with the settings and the last outcome, but no unfinished
// run.
ProcessRunner::ProcessRunner(const ProcessRunner& other)
    : data_(new ProcessRunnerData(*other.data_)) {}

ProcessRunner& ProcessRunner::operator=(const ProcessRunner& other) {
    // Without this test, assigning a runner to itself would kill its own unfinished run.
    if (this != &other) {
        // An unfinished run ends before the texts it writes are replaced.
        data_->async.reset();
        *data_ = *other.data_;
    }
    return *this;
}

ProcessRunner::~ProcessRunner() {
    delete data_;
}

void ProcessRunner::addArguments(const char* a0, const char* a1, const char* a2, const char* a3,
                                 const char* a4, const char* a5, const char* a6, const char* a7,
                                 const char* a8) {
    const char* const list[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, nullptr};
    AppendArgumentArray(data_->arguments, list);
}

void ProcessRunner::addEnv(const std::string& name, const std::string& value) {
    data_->environment[name] = value;
}

// Acts on both sources of the child's environment: a value from addEnv is dropped here, and the
// name is kept for RunSession::start to pass to the image build.
void ProcessRunner::removeEnv(const std::string& name) {
    data_->environment.erase(name);
    data_->removedEnvironment.insert(name);
}

void ProcessRunner::setInheritEnvironment(bool inherit) {
    data_->inheritEnvironment = inherit;
}

void ProcessRunner::setInput(const std::string& input) {
    // A null input makes start() open no input pipe, and the child reads the null device instead.
    if (input.empty()) {
        data_->input.reset();
    } else {
        // A new object is made because copies of this runner, or a run under way, may still hold
        // the old one.
        data_->input = std::make_shared<const sys::FrozenBytes>(input.data(), input.size());
    }
}

void ProcessRunner::setTimeout(unsigned int milliseconds) {
    setTimeout(milliseconds, 0);
}

// Both values are read when a run starts, so a run under way keeps its own. With 5000 and 2000 a
// child still running gets SIGTERM after five seconds and SIGKILL two seconds later; with a grace
// of 0 it gets SIGKILL at once.
void ProcessRunner::setTimeout(unsigned int milliseconds, unsigned int graceMilliseconds) {
    data_->timeoutMs = milliseconds;
    data_->graceMs = graceMilliseconds;
}

void ProcessRunner::setNewProcessGroup(bool own) {
    data_->newProcessGroup = own;
}

// Merging overrides a separate capture of the error stream: no error pipe is opened, and the
// child's error stream goes wherever its output goes.
void ProcessRunner::setMergeErrorIntoOutput(bool merge) {
    data_->mergeErrorIntoOutput = merge;
}

void ProcessRunner::setCaptureLimit(size_t bytes) {
    data_->captureLimit = bytes;
}

bool ProcessRunner::outputTruncated() const {
    return data_->outcome.truncated;
}

// An empty function turns the handler off, since the run then hands a null pointer to the stream
// server.
void ProcessRunner::setOutputHandler(
    std::function<void(int stream, const char* data, size_t size)> handler) {
    data_->outputHandler = std::move(handler);
}

// The search is made only for a non-empty program path without '/', and over the PATH of the
// child's environment, not the parent's.
void ProcessRunner::setSearchPath(bool search) {
    data_->searchPath = search;
}

// A negative descriptor sends that stream to the null device. A captured stream ignores its
// descriptor, and a merged error stream ignores errorFd. The others are duplicated at the start of
// a run, so they must still be open then.
void ProcessRunner::setStreamDescriptors(int outputFd, int errorFd) {
    data_->outputFd = outputFd;
    data_->errorFd = errorFd;
}

void ProcessRunner::setCredentials(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    // The flag alone asks for a change of identity, because 0 is a real uid and gid.
    data_->credentials.set = true;
    data_->credentials.uid = uid;
    data_->credentials.gid = gid;
    data_->credentials.groups = groups;
}

void ProcessRunner::setWorkingDirectory(const std::string& path) {
    data_->workingDirectory = path;
}

bool ProcessRunner::timedOut() const {
    return data_->outcome.timedOut;
}

// Zero does not prove that a child was started: a run that could get no pipe returns -1 and leaves
// 0 here.
int ProcessRunner::execError() const {
    return data_->outcome.execError;
}

int ProcessRunner::termSignal() const {
    return data_->outcome.termSignal;
}

// The number stays after the child is reaped, when the system may give it to another process.
pid_t ProcessRunner::pid() const {
    return data_->outcome.pid;
}

// Nothing is quoted, so the one argument "a b" reads like the two arguments "a" and "b"; the
// program path is not included.
std::string ProcessRunner::toString() {
    std::string text;
    for (size_t i = 0; i < data_->arguments.size(); ++i) {
        if (i != 0) {
            text += ' ';
        }
        text += data_->arguments[i];
    }
    return text;
}

std::string ProcessRunner::getCapturedOutput() {
    return data_->capturedOutput.copy();
}

std::string ProcessRunner::getCapturedOutputErr() {
    return data_->capturedOutputErr.copy();
}

}  // namespace KOVAUtils
