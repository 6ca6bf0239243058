#include "kovautils/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runner_data.h"

extern char** environ;

namespace KOVAUtils {

namespace {

// Smallest free space handed to a read of a captured stream: a pipe's
// default size, so that one read can empty a full pipe.
constexpr size_t kReadRoom = 64 * 1024;
// The size asked for each capture pipe.
constexpr int kCapturePipeSize = 1024 * 1024;
// The child runs only async-signal-safe libc calls on this stack.
constexpr size_t kChildStackSize = 64 * 1024;

void CloseDescriptor(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// ---------------------------------------------------------------- pipes

struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;

    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        CloseDescriptor(readEnd);
        CloseDescriptor(writeEnd);
    }
};

void LogPipeFailure(int error) {
    syslog(LOG_ERR, "Failed to create pipe %d", error);
}

// A caller that closed 0, 1 or 2 gets pipe ends with those numbers; moving
// them up keeps the child's wiring of 0..2 from overwriting them.
bool MoveAboveStandardStreams(int& fd) {
    if (fd > 2) {
        return true;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        return false;
    }
    close(fd);
    fd = moved;
    return true;
}

// A large pipe lets a fast child write on while the parent is busy copying,
// and lets one read take more than the default 64 KiB: fewer reads and
// wake-ups on both sides. Above the system's limit for pipe sizes the call
// fails and the pipe keeps its default size, which works as well.
void EnlargePipe(int fd) {
    fcntl(fd, F_SETPIPE_SZ, kCapturePipeSize);
}

// Close-on-exec from the start, so that a fork in another thread of the
// caller never holds a write end open and the drain always sees its end.
bool OpenPipe(Pipe& pipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        LogPipeFailure(errno);
        return false;
    }
    pipe.readEnd = fds[0];
    pipe.writeEnd = fds[1];
    EnlargePipe(pipe.readEnd);
    if (!MoveAboveStandardStreams(pipe.readEnd) || !MoveAboveStandardStreams(pipe.writeEnd)) {
        LogPipeFailure(errno);
        CloseDescriptor(pipe.readEnd);
        CloseDescriptor(pipe.writeEnd);
        return false;
    }
    return true;
}

// The child's null device, opened here rather than in the child: a child
// that found no free descriptor for it would run with the caller's
// streams and every inherited descriptor.
class NullDevice {
public:
    NullDevice() = default;
    NullDevice(const NullDevice&) = delete;
    NullDevice& operator=(const NullDevice&) = delete;
    ~NullDevice() { CloseDescriptor(fd_); }

    bool open() {
        do {
            fd_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        return fd_ >= 0 && MoveAboveStandardStreams(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// ------------------------------------------------- argument and environment

// What execve needs, built in the parent: the child must not allocate.
// One block holds both pointer arrays and every string copy.
struct ExecImage {
    char** argv = nullptr;
    char** envp = nullptr;
    void* block = nullptr;

    ExecImage() = default;
    ExecImage(const ExecImage&) = delete;
    ExecImage& operator=(const ExecImage&) = delete;
    ~ExecImage() { std::free(block); }
};

// The part of a name or value that setenv would see: up to the first NUL.
size_t CLength(const std::string& text) {
    return std::strlen(text.c_str());
}

bool IsSettableName(const std::string& name) {
    size_t length = CLength(name);
    return length != 0 && std::memchr(name.data(), '=', length) == nullptr;
}

size_t CountEntries(char** list) {
    size_t count = 0;
    while (list != nullptr && list[count] != nullptr) {
        ++count;
    }
    return count;
}

char* CopyString(char*& cursor, const char* text, size_t length) {
    char* copy = cursor;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    cursor += length + 1;
    return copy;
}

// Puts "name=value" where setenv(name, value, 1) would: over the first
// entry of that name, else at the end.
void SetEnvironmentEntry(char** envp, size_t& count, char* entry, size_t nameLength) {
    for (size_t i = 0; i < count; ++i) {
        if (std::strncmp(envp[i], entry, nameLength) == 0 && envp[i][nameLength] == '=') {
            envp[i] = entry;
            return;
        }
    }
    envp[count++] = entry;
}

bool BuildExecImage(const ProcessRunnerData& data, ExecImage& image) {
    const size_t argumentCount = data.arguments.size();
    const size_t inheritedCount = CountEntries(environ);
    size_t textBytes = 0;
    for (const std::string& argument : data.arguments) {
        textBytes += argument.size() + 1;
    }
    for (const auto& variable : data.environment) {
        textBytes += CLength(variable.first) + CLength(variable.second) + 2;
    }
    const size_t slotCount = (argumentCount + 1) + (inheritedCount + data.environment.size() + 1);
    image.block = std::malloc(slotCount * sizeof(char*) + textBytes);
    if (image.block == nullptr) {
        return false;
    }
    image.argv = static_cast<char**>(image.block);
    image.envp = image.argv + argumentCount + 1;
    char* cursor = reinterpret_cast<char*>(image.envp + inheritedCount + data.environment.size() + 1);

    for (size_t i = 0; i < argumentCount; ++i) {
        const std::string& argument = data.arguments[i];
        image.argv[i] = CopyString(cursor, argument.c_str(), argument.size());
    }
    image.argv[argumentCount] = nullptr;

    size_t envCount = inheritedCount;
    if (inheritedCount != 0) {
        std::memcpy(image.envp, environ, inheritedCount * sizeof(char*));
    }
    for (const auto& variable : data.environment) {
        if (!IsSettableName(variable.first)) {
            continue;
        }
        const size_t nameLength = CLength(variable.first);
        const size_t valueLength = CLength(variable.second);
        char* entry = cursor;
        std::memcpy(cursor, variable.first.data(), nameLength);
        cursor[nameLength] = '=';
        cursor += nameLength + 1;
        CopyString(cursor, variable.second.c_str(), valueLength);
        SetEnvironmentEntry(image.envp, envCount, entry, nameLength);
    }
    image.envp[envCount] = nullptr;
    return true;
}

// ------------------------------------------------------------ SIGCHLD flag

// Keeps SA_NOCLDWAIT off while a child of the run may still be waited
// for, and sets it again afterwards where the host had it.
class ChildWaitFlagSuspension {
public:
    ChildWaitFlagSuspension() = default;
    ChildWaitFlagSuspension(const ChildWaitFlagSuspension&) = delete;
    ChildWaitFlagSuspension& operator=(const ChildWaitFlagSuspension&) = delete;
    ~ChildWaitFlagSuspension() { restore(); }

    void suspend() {
        struct sigaction action;
        if (sigaction(SIGCHLD, nullptr, &action) != 0) {
            return;
        }
        wasSet_ = (action.sa_flags & SA_NOCLDWAIT) != 0;
        // Installing an unchanged action again would change nothing, or
        // undo what another thread installed since the read.
        if (wasSet_) {
            action.sa_flags &= ~SA_NOCLDWAIT;
            sigaction(SIGCHLD, &action, nullptr);
        }
    }

    // The action is read again: the host may have changed it meanwhile.
    // Children of the host that ended while the flag was off are zombies
    // that such a host never waits for; they are reaped here, as the
    // system would have reaped them.
    void restore() {
        if (!wasSet_) {
            return;
        }
        wasSet_ = false;
        struct sigaction action;
        if (sigaction(SIGCHLD, nullptr, &action) == 0) {
            action.sa_flags |= SA_NOCLDWAIT;
            sigaction(SIGCHLD, &action, nullptr);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

private:
    bool wasSet_ = false;
};

// ------------------------------------------------------------------ child

struct ChildPlan {
    const char* programPath;
    char** argv;
    char** envp;
    int nullDevice;      // open on /dev/null, numbered above 2
    int outputWriteEnd;  // -1: standard output goes to the null device
    int errorWriteEnd;   // -1: standard error goes to the null device
    sigset_t callerMask;
};

// Everything the child runs shares the caller's memory and is left
// uninstrumented so that sanitizers never see a half-torn-down stack.
#define KOVA_CHILD_CODE __attribute__((no_sanitize_address))

// A handler of the caller must never run in the child, which still shares
// the caller's memory until exec; ignored signals stay ignored as across
// any exec.
KOVA_CHILD_CODE void ResetHandledSignalsInChild() {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) != 0) {
            continue;
        }
        if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) {
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            sigaction(sig, &action, nullptr);
        }
    }
}

KOVA_CHILD_CODE void CloseDescriptorsFrom3InChild() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
#endif
    struct rlimit limit;
    rlim_t end = 1024 * 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < end) {
        end = limit.rlim_cur;
    }
    for (rlim_t fd = 3; fd < end; ++fd) {
        close(static_cast<int>(fd));
    }
}

// Every source lies above 2 (the parent moved them there), so no dup2
// onto 0..2 can overwrite a source still to be used.
KOVA_CHILD_CODE void WireStreamsInChild(const ChildPlan& plan) {
    dup2(plan.nullDevice, 0);
    dup2(plan.outputWriteEnd >= 0 ? plan.outputWriteEnd : plan.nullDevice, 1);
    dup2(plan.errorWriteEnd >= 0 ? plan.errorWriteEnd : plan.nullDevice, 2);
    CloseDescriptorsFrom3InChild();
}

KOVA_CHILD_CODE int ChildMain(void* argument) {
    const ChildPlan& plan = *static_cast<const ChildPlan*>(argument);
    ResetHandledSignalsInChild();
    WireStreamsInChild(plan);
    sigprocmask(SIG_SETMASK, &plan.callerMask, nullptr);
    execve(plan.programPath, plan.argv, plan.envp);
    _exit(255);
}

// Starts the child in the caller's memory (no page tables are copied, so
// the cost does not grow with the caller's size); the caller is suspended
// until the child has called exec or exited.
pid_t StartChild(ChildPlan& plan) {
    const size_t guard = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mapped = kChildStackSize + guard;
    void* stack = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        return -1;
    }
    // An overflow must fault, not run into the caller's memory below.
    if (mprotect(stack, guard, PROT_NONE) != 0) {
        munmap(stack, mapped);
        return -1;
    }
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &plan.callerMask);
    pid_t pid = clone(ChildMain, static_cast<char*>(stack) + mapped,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    pthread_sigmask(SIG_SETMASK, &plan.callerMask, nullptr);
    munmap(stack, mapped);
    return pid;
}

// ---------------------------------------------------------------- capture

ssize_t ReadRetrying(int fd, char* buffer, size_t size) {
    ssize_t count;
    do {
        count = read(fd, buffer, size);
    } while (count < 0 && errno == EINTR);
    return count;
}

enum class ReadOutcome { kMore, kEnd, kNoMemory };

// Reads what the descriptor has straight into the text's room; the end of
// file and errors other than an interruption end the stream alike.
ReadOutcome ReadInto(int fd, CapturedText& text) {
    if (!text.makeRoom(kReadRoom)) {
        return ReadOutcome::kNoMemory;
    }
    ssize_t count = ReadRetrying(fd, text.room(), text.roomSize());
    if (count <= 0) {
        return ReadOutcome::kEnd;
    }
    text.commit(static_cast<size_t>(count));
    return ReadOutcome::kMore;
}

// Fills the text with everything the descriptor delivers up to its end of
// file, byte for byte; the descriptor stays open. False when memory ran
// out before the end.
bool ReadDescriptorToString(int fd, CapturedText& text) {
    text.clear();
    ReadOutcome outcome;
    do {
        outcome = ReadInto(fd, text);
    } while (outcome == ReadOutcome::kMore);
    text.finish();
    return outcome == ReadOutcome::kEnd;
}

// Takes from whichever pipe has data, so that the child never blocks on a
// full pipe while the parent waits on the other one. False when memory ran
// out, or poll failed, before both ends of file.
bool DrainBoth(int outputFd, CapturedText& output, int errorFd, CapturedText& error) {
    output.clear();
    error.clear();
    struct pollfd fds[2] = {{outputFd, POLLIN, 0}, {errorFd, POLLIN, 0}};
    CapturedText* texts[2] = {&output, &error};
    int open = 2;
    bool complete = true;
    while (open > 0 && complete) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            complete = false;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ReadOutcome outcome = ReadInto(fds[i].fd, *texts[i]);
            if (outcome == ReadOutcome::kEnd) {
                fds[i].fd = -1;  // poll skips negative descriptors
                --open;
            } else if (outcome == ReadOutcome::kNoMemory) {
                complete = false;
            }
        }
    }
    output.finish();
    error.finish();
    return complete;
}

// ------------------------------------------------------------------ waiting

int WaitForExitCode(pid_t pid) {
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Reaps the child however the run ends; a run that returns early has closed
// its read ends first, so a child still writing ends on a broken pipe.
class WaitedChild {
public:
    WaitedChild() = default;
    WaitedChild(const WaitedChild&) = delete;
    WaitedChild& operator=(const WaitedChild&) = delete;
    ~WaitedChild() {
        if (pid_ > 0) {
            WaitForExitCode(pid_);
        }
    }

    void adopt(pid_t pid) { pid_ = pid; }
    int wait() {
        pid_t pid = pid_;
        pid_ = -1;
        return WaitForExitCode(pid);
    }

private:
    pid_t pid_ = -1;
};

}  // namespace

int ProcessRunner::run(bool waitForChild, bool captureOutput, bool captureOutputErr) {
    // Declared in the order of release: pipes first, then the child, then
    // the SIGCHLD flag.
    ChildWaitFlagSuspension childWaitFlag;
    WaitedChild child;
    Pipe output;
    Pipe error;
    NullDevice nullDevice;
    ExecImage image;

    // A run that does not wait reads nothing: the null device takes every
    // stream, and no pipe outlives the call.
    captureOutput = captureOutput && waitForChild;
    captureOutputErr = captureOutputErr && waitForChild;
    if (captureOutput && !OpenPipe(output)) {
        return -1;
    }
    if (captureOutputErr && !OpenPipe(error)) {
        return -1;
    }
    if (!nullDevice.open() || !BuildExecImage(*data_, image)) {
        return -1;
    }

    // A run that does not wait leaves SA_NOCLDWAIT as the host set it: the
    // system then reaps its child, and the host's other children never
    // turn into zombies that nobody will wait for.
    if (waitForChild) {
        childWaitFlag.suspend();
    }
    ChildPlan plan = {data_->programPath.c_str(), image.argv, image.envp, nullDevice.fd(),
                      output.writeEnd, error.writeEnd, {}};
    pid_t pid = StartChild(plan);
    CloseDescriptor(output.writeEnd);
    CloseDescriptor(error.writeEnd);
    if (pid < 0) {
        return -1;
    }
    if (!waitForChild) {
        return 0;
    }
    child.adopt(pid);

    // A capture that memory cannot hold, or that was cut short, is no
    // result to hand out: -1.
    bool captured = true;
    if (captureOutput && captureOutputErr) {
        captured = DrainBoth(output.readEnd, data_->capturedOutput, error.readEnd,
                             data_->capturedOutputErr);
    } else if (captureOutput) {
        captured = ReadDescriptorToString(output.readEnd, data_->capturedOutput);
    } else if (captureOutputErr) {
        captured = ReadDescriptorToString(error.readEnd, data_->capturedOutputErr);
    }
    CloseDescriptor(output.readEnd);
    CloseDescriptor(error.readEnd);
    const int exitCode = child.wait();
    return captured ? exitCode : -1;
}

int ProcessRunner::run(bool waitForChild, bool captureOutput) {
    return run(waitForChild, captureOutput, false);
}

}  // namespace KOVAUtils
