// SPDX-License-Identifier: Apache-2.0
#include "kovautils/process.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>

#include "exec_image.h"
#include "runner_data.h"

namespace KOVAUtils {

namespace {

// Appends the strings of a null-terminated list; the first null pointer
// ends it, so anything after a gap is ignored.
void AppendArgumentArray(std::vector<std::string>& arguments, const char* const* list) {
    // The test comes before each use, so a list that starts with its terminator adds nothing. The
    // list pointer itself must not be null, since it is read at once. What is appended goes after
    // the arguments already there.
    for (; *list != nullptr; ++list) {
        arguments.emplace_back(*list);
    }
}

// A null path is an empty one: the run then fails to start with ENOENT.
std::string PathOf(const char* programPath) {
    return programPath != nullptr ? std::string(programPath) : std::string();
}

// What the accessors tell of a runner; a runner left empty by a move has
// run nothing.
process::RunOutcome OutcomeOf(const ProcessRunnerData* data) {
    // ShownResults takes a reference, so the null record has to be caught before it. The default
    // outcome then answers: pid, exit code and exit status -1, no error, no signal, both flags
    // false.
    return data != nullptr ? process::ShownResults(*data).outcome : process::RunOutcome();
}

// The user database's entry for `name` into `entry` (its strings in
// `buffer`); 0, or ENOENT when there is none, or the lookup's errno.
int LookUpUser(const std::string& name, struct passwd& entry, std::vector<char>& buffer) {
    // getpwnam_r sees a C string that ends at the first NUL, so "root" followed by a NUL and more
    // text would find root. Such a name is refused as unknown instead.
    if (process::HoldsNul(name)) {
        return ENOENT;
    }
    constexpr size_t kMaxBuffer = size_t{1} << 20;
    buffer.resize(1024);
    for (;;) {
        struct passwd* found = nullptr;
        const int error = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the strings did not fit. The size doubles from 1024 and reaches the 1 MiB
        // limit after ten doublings; a try that fails at that size returns ERANGE to the caller
        // instead of growing further.
        if (error == ERANGE && buffer.size() < kMaxBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // getpwnam_r returns its error rather than leaving it in errno, and an unknown name is a
        // success with a null result, which becomes ENOENT here.
        return error != 0 ? error : found == nullptr ? ENOENT : 0;
    }
}

// The groups `name` belongs to, `gid` among them. Where the group
// database keeps answering that no size is enough, only `gid`: fewer
// groups than the user has, never more.
std::vector<gid_t> GroupsOf(const char* name, gid_t gid) {
    constexpr size_t kMaxGroups = 65536;
    std::vector<gid_t> groups(16);
    while (groups.size() <= kMaxGroups) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(name, gid, groups.data(), &count) >= 0) {
            // On success count is the number of groups stored, often fewer than the room given;
            // without the cut the rest of the vector would pass as groups with id 0.
            groups.resize(static_cast<size_t>(count));
            return groups;
        }
        // Too small: count is the number needed.
        const size_t needed = static_cast<size_t>(count);
        // The size must grow on each pass or the loop would not end. With room for 16 and a count
        // of 40 the next try has 40; a count of 16 or less gives 32 instead. Doubling alone tries
        // up to 65536, then 131072 ends the loop.
        groups.resize(needed > groups.size() ? needed : groups.size() * 2);
    }
    return std::vector<gid_t>(1, gid);
}

}  // namespace

// The pointer is taken by reference so that the fresh record lands in the runner's own data_. The
// setters go through here, which is what makes a moved-from runner usable again.
ProcessRunnerData& process::OwnData(ProcessRunnerData*& data) {
    if (data == nullptr) {
        data = new ProcessRunnerData;
    }
    return *data;
}

ProcessRunner::ProcessRunner(const char* programPath, const char* a0, const char* a1,
                             const char* a2, const char* a3, const char* a4, const char* a5,
                             const char* a6, const char* a7, const char* a8)
    : data_(new ProcessRunnerData) {
    data_->settings.programPath = PathOf(programPath);
    // The tenth slot is the terminator, so the walk ends even when all nine arguments are given.
    // An argument after a null one is dropped: "a", null, "b" passes only "a".
    const char* const list[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, nullptr};
    AppendArgumentArray(data_->settings.arguments, list);
}

ProcessRunner::ProcessRunner(const char* programPath, const char** argv)
    : data_(new ProcessRunnerData) {
    data_->settings.programPath = PathOf(programPath);
    AppendArgumentArray(data_->settings.arguments, argv);
}

ProcessRunner::ProcessRunner(const std::string& programPath, const std::vector<std::string>& argv)
    : data_(new ProcessRunnerData) {
    data_->settings.programPath = programPath;
    data_->settings.arguments = argv;
}

// The copy takes the settings and the last finished run's results; the
// record's own copy leaves out the unfinished run and the child's stack.
ProcessRunner::ProcessRunner(const ProcessRunner& other)
    : data_(other.data_ != nullptr ? new ProcessRunnerData(*other.data_) : new ProcessRunnerData) {}

ProcessRunner& ProcessRunner::operator=(const ProcessRunner& other) {
    if (this != &other) {
        ProcessRunnerData& data = process::OwnData(data_);
        // An unfinished run is ended first, its child killed and reaped, before the settings and
        // results are replaced. The self-assignment test above matters for this: without it,
        // assigning a runner to itself would kill its own run.
        data.async.reset();
        if (other.data_ != nullptr) {
            data = *other.data_;
        } else {
            data = ProcessRunnerData();
        }
    }
    return *this;
}

// The whole record changes hands, so an unfinished run goes on under the new owner instead of
// being killed. The source is left null, which the accessors and setters handle.
ProcessRunner::ProcessRunner(ProcessRunner&& other) noexcept : data_(other.data_) {
    other.data_ = nullptr;
}

ProcessRunner& ProcessRunner::operator=(ProcessRunner&& other) noexcept {
    if (this != &other) {
        // Deleting the record also kills and reaps the child of an unfinished run, through
        // AsyncRun's destructor. On a self-move this would free the very record about to be taken,
        // hence the test.
        delete data_;
        data_ = other.data_;
        other.data_ = nullptr;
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
    AppendArgumentArray(process::OwnData(data_).settings.arguments, list);
}

void ProcessRunner::addEnv(const std::string& name, const std::string& value) {
    process::OwnData(data_).settings.environment[name] = value;
}

void ProcessRunner::removeEnv(const std::string& name) {
    process::RunSettings& settings = process::OwnData(data_).settings;
    // Erasing only drops a value given by addEnv. An inherited variable is not in that map, so the
    // name is recorded as well.
    settings.environment.erase(name);
    settings.removedEnvironment.insert(name);
}

void ProcessRunner::setInheritEnvironment(bool inherit) {
    process::OwnData(data_).settings.inheritEnvironment = inherit;
}

void ProcessRunner::setInput(const std::string& input) {
    process::RunSettings& settings = process::OwnData(data_).settings;
    if (input.empty()) {
        // An empty input is kept as null, so setInput("") takes back an earlier input.
        settings.input.reset();
    } else {
        // A new object is made rather than the old one changed: copies of this runner, or a run
        // still going, may share the old bytes. The size is passed along, so a NUL byte does not
        // end the input.
        settings.input = std::make_shared<const sys::FrozenBytes>(input.data(), input.size());
    }
}

void ProcessRunner::setTimeout(unsigned int milliseconds) {
    // The grace is set to 0, not kept: setTimeout(5000, 300) followed by setTimeout(1000) leaves a
    // timeout of 1000 and no grace.
    setTimeout(milliseconds, 0);
}

void ProcessRunner::setTimeout(unsigned int milliseconds, unsigned int graceMilliseconds) {
    process::RunSettings& settings = process::OwnData(data_).settings;
    settings.timeoutMs = milliseconds;
    settings.graceMs = graceMilliseconds;
}

void ProcessRunner::setNewProcessGroup(bool own) {
    process::OwnData(data_).settings.newProcessGroup = own;
}

void ProcessRunner::setMergeErrorIntoOutput(bool merge) {
    process::OwnData(data_).settings.mergeErrorIntoOutput = merge;
}

void ProcessRunner::setCaptureLimit(size_t bytes) {
    process::OwnData(data_).settings.captureLimit = bytes;
}

void ProcessRunner::setOutputHandler(
    std::function<void(int stream, const char* data, size_t size)> handler) {
    process::RunSettings& settings = process::OwnData(data_).settings;
    // This setter and setLineHandler share one slot, so the later call replaces the handler of the
    // earlier. The flag has to change with it, as it alone tells the two kinds apart.
    settings.outputHandler = std::move(handler);
    settings.handlerTakesLines = false;
}

void ProcessRunner::setLineHandler(
    std::function<void(int stream, const char* line, size_t size)> handler) {
    process::RunSettings& settings = process::OwnData(data_).settings;
    settings.outputHandler = std::move(handler);
    settings.handlerTakesLines = true;
}

void ProcessRunner::setSearchPath(bool search) {
    process::OwnData(data_).settings.searchPath = search;
}

void ProcessRunner::setStreamDescriptors(int outputFd, int errorFd) {
    process::RunSettings& settings = process::OwnData(data_).settings;
    settings.outputFd = outputFd;
    settings.errorFd = errorFd;
}

void ProcessRunner::setCredentials(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    process::Credentials& credentials = process::OwnData(data_).settings.credentials;
    // The flag is needed because the default ids of 0 are valid ones, root's, and cannot stand for
    // "not set".
    credentials.set = true;
    credentials.uid = uid;
    credentials.gid = gid;
    credentials.groups = groups;
}

bool ProcessRunner::setUser(const std::string& name) {
    struct passwd entry;
    std::vector<char> buffer;
    // The lookup comes before any setting is touched, so a failure leaves the runner as it was.
    // The strings of entry point into buffer, which must stay alive and unchanged until the last
    // of them is copied below.
    const int error = LookUpUser(name, entry, buffer);
    if (error != 0) {
        errno = error;
        return false;
    }
    const std::vector<gid_t> groups = GroupsOf(entry.pw_name, entry.pw_gid);
    setCredentials(entry.pw_uid, entry.pw_gid, groups);
    // data_ may be used directly only because setCredentials has just gone through OwnData; before
    // that call it could still be null after a move. The four variables replace values given
    // earlier by addEnv, and a later addEnv replaces them in turn.
    std::map<std::string, std::string>& environment = data_->settings.environment;
    environment["HOME"] = entry.pw_dir;
    environment["USER"] = entry.pw_name;
    environment["LOGNAME"] = entry.pw_name;
    environment["SHELL"] = entry.pw_shell;
    return true;
}

void ProcessRunner::setWorkingDirectory(const std::string& path) {
    process::OwnData(data_).settings.workingDirectory = path;
}

bool ProcessRunner::outputTruncated() const {
    return OutcomeOf(data_).truncated;
}

bool ProcessRunner::timedOut() const {
    return OutcomeOf(data_).timedOut;
}

int ProcessRunner::execError() const {
    return OutcomeOf(data_).execError;
}

int ProcessRunner::termSignal() const {
    return OutcomeOf(data_).termSignal;
}

pid_t ProcessRunner::pid() const {
    return OutcomeOf(data_).pid;
}

int ProcessRunner::exitCode() const {
    return OutcomeOf(data_).exitCode;
}

int ProcessRunner::exitStatus() const {
    return OutcomeOf(data_).exitStatus;
}

// Joins the arguments with single spaces, without the program path and without quoting: "a b" and
// "c" give the same text as "a", "b" and "c", so the result cannot be split back reliably.
std::string ProcessRunner::toString() {
    std::string text;
    if (data_ == nullptr) {
        return text;
    }
    const std::vector<std::string>& arguments = data_->settings.arguments;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i != 0) {
            text += ' ';
        }
        text += arguments[i];
    }
    return text;
}

std::string ProcessRunner::getCapturedOutput() {
    // During an unfinished asynchronous run this is the output so far, so two calls may differ.
    return data_ != nullptr ? process::ShownResults(*data_).capturedOutput.copy() : std::string();
}

std::string ProcessRunner::getCapturedOutputErr() {
    return data_ != nullptr ? process::ShownResults(*data_).capturedOutputErr.copy()
                            : std::string();
}

}  // namespace KOVAUtils
