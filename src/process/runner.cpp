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
    const char* const list[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, nullptr};
    AppendArgumentArray(data_->arguments, list);
}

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

ProcessRunner::ProcessRunner(const ProcessRunner& other)
    : data_(new ProcessRunnerData(*other.data_)) {}

ProcessRunner& ProcessRunner::operator=(const ProcessRunner& other) {
    if (this != &other) {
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

void ProcessRunner::setInput(const std::string& input) {
    if (input.empty()) {
        data_->input.reset();
    } else {
        data_->input = std::make_shared<const sys::FrozenBytes>(input.data(), input.size());
    }
}

void ProcessRunner::setTimeout(unsigned int milliseconds) {
    data_->timeoutMs = milliseconds;
}

void ProcessRunner::setWorkingDirectory(const std::string& path) {
    data_->workingDirectory = path;
}

bool ProcessRunner::timedOut() const {
    return data_->outcome.timedOut;
}

int ProcessRunner::execError() const {
    return data_->outcome.execError;
}

int ProcessRunner::termSignal() const {
    return data_->outcome.termSignal;
}

pid_t ProcessRunner::pid() const {
    return data_->outcome.pid;
}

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
