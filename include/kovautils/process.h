// SPDX-License-Identifier: Apache-2.0
/*
 * ProcessRunner: run an external program, capture its standard output and
 * standard error, return its exit code.
 *
 * The child gets /dev/null (or the input of setInput()) as standard input
 * and /dev/null (or the descriptors of setStreamDescriptors()) for every
 * stream that is not captured, inherits no descriptor above 2 (also where
 * close_range is missing or refused, and whatever the descriptor limits),
 * and sees the caller's environment (unless setInheritEnvironment(false)),
 * less the removeEnv() names, with the variables of addEnv() set over it.
 * It starts with an empty signal mask, SIGPIPE and SIGXFSZ at their default
 * action and every signal the caller handles at its default; the other
 * signals the caller ignores stay ignored (nohup relies on it). The program
 * path is executed as given: PATH is searched only after
 * setSearchPath(true).
 *
 * Threads: any number of threads may run their own ProcessRunner at the
 * same time, on stacks as small as PTHREAD_STACK_MIN; one object is used
 * by one thread at a time. Each run keeps its own captures, exit code and
 * descriptors, reaps only its own child, and leaves the host's SIGCHLD
 * action as it finds it.
 *
 * What the host does with SIGCHLD: on Linux 6.15 and later a waiting run
 * watches its child through a process descriptor, so it returns the exit
 * code whatever the host does: default action, SA_NOCLDWAIT, SIGCHLD
 * ignored, a handler, or a host that reaps with waitpid(-1). On older
 * kernels a waiting run waits by process id: SA_NOCLDWAIT is held off while
 * any waiting run of the process lasts and set again after the last one
 * (unless the host installed another action meanwhile), and a host that
 * ignores SIGCHLD or reaps its children itself gets -1 from a waiting run.
 * Which of the two the kernel allows is found out by the first waiting run
 * that gets an answer, and kept for the life of the process.
 *
 * A run never changes the caller's environment, descriptors, working
 * directory or signal mask, and no SIGPIPE of it reaches the caller. A
 * signal the caller takes (an interval timer's, say) never cuts a capture
 * short nor leaves a zombie.
 *
 * What a run holds while it lasts: one descriptor for each captured
 * stream and for the input (the parent's end of its pipe), one process
 * descriptor for the child of a waiting run, and for an asynchronous run
 * two more (the event descriptor and its timer): at most 6. Its start
 * holds briefly up to 6 more (the child's pipe ends, /dev/null and copies
 * of the setStreamDescriptors() descriptors). Memory: the captured texts
 * (see setCaptureLimit); while it starts, two blocks for the child's
 * arguments, environment and program paths; for an output handler a
 * buffer of 128 KiB (a line handler 512 KiB, and 64 KiB for each stream's
 * unended line), backed only as far as reads fill it. A runner keeps a
 * 64 KiB stack mapping for its children from its first start on.
 *
 * Nothing is thrown but the standard containers' own exceptions when
 * memory runs out.
 */
#ifndef KOVAUTILS_PROCESS_H
#define KOVAUTILS_PROCESS_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "export.h"

namespace KOVAUtils {

struct ProcessRunnerData;

class KOVAUTILS_API ProcessRunner {
public:
    // The program to execute and its argument vector: a0 is what the child
    // sees as argv[0]. The list ends at the first null pointer. A null
    // programPath is an empty one: its runs fail to start (ENOENT).
    //   ProcessRunner ls("/bin/ls", "ls", "-l");
    ProcessRunner(const char* programPath, const char* a0 = nullptr, const char* a1 = nullptr,
                  const char* a2 = nullptr, const char* a3 = nullptr, const char* a4 = nullptr,
                  const char* a5 = nullptr, const char* a6 = nullptr, const char* a7 = nullptr,
                  const char* a8 = nullptr);

    // The same with the arguments from a null-terminated array (which must
    // itself not be null).
    ProcessRunner(const char* programPath, const char** argv);

    // The same with the arguments of a vector; argv[0] is what the child
    // sees as its name.
    ProcessRunner(const std::string& programPath, const std::vector<std::string>& argv);

    // Copies the settings and the results of the last finished run (the
    // captured texts included), never an unfinished asynchronous run: that
    // goes on in `other` untouched, and the copy has none
    // (eventDescriptor() -1). The copies are independent. Assignment ends
    // this runner's unfinished run first.
    ProcessRunner(const ProcessRunner& other);
    ProcessRunner& operator=(const ProcessRunner& other);
    // Takes everything of `other`, its unfinished run included, which goes
    // on here; `other` is left empty: no arguments, no settings, no
    // results, no run, as if made with an empty program path. Never fails.
    ProcessRunner(ProcessRunner&& other) noexcept;
    // As the move above, after ending this runner's unfinished run (its
    // child, its group, killed and reaped).
    ProcessRunner& operator=(ProcessRunner&& other) noexcept;
    ~ProcessRunner();

    // Appends up to nine arguments, ending at the first null pointer.
    void addArguments(const char* a0, const char* a1 = nullptr, const char* a2 = nullptr,
                      const char* a3 = nullptr, const char* a4 = nullptr, const char* a5 = nullptr,
                      const char* a6 = nullptr, const char* a7 = nullptr, const char* a8 = nullptr);

    // Sets a variable for the child; a later value for the same name wins.
    // It takes the place of every inherited entry of that name (a caller's
    // environment may hold a name twice; the child gets one entry). An
    // entry the system would reject (empty name, name holding '='), and one
    // whose name or value holds a NUL byte, is skipped at run time.
    // O(log n) here, O(n log n) for the environment of a run.
    void addEnv(const std::string& name, const std::string& value);

    // Bytes that a waiting run writes to the child's standard input, then
    // end of file; empty (the default), or a run that does not wait, gives
    // /dev/null. Served with the captured streams: an echoing child never
    // deadlocks. A child that exits or closes its input early ends the
    // writing (also while a process it left holds the input open); no
    // SIGPIPE reaches the caller, and one it had pending stays pending. The
    // bytes are copied once and never written again: input left unread in
    // the pipe when the run returns (a grandchild holds it) stays exactly
    // those bytes.
    void setInput(const std::string& input);

    // Bounds a waiting run: a child still running, or a captured stream
    // still held open (by a grandchild, say), at the deadline gets SIGKILL;
    // the run stops reading, reaps the child and returns -1 shortly after
    // the deadline, with what was read before it captured. 0 (the default)
    // is no limit; a run that does not wait ignores it.
    void setTimeout(unsigned int milliseconds);

    // As above; with `graceMilliseconds` > 0 the child (its group, see
    // setNewProcessGroup) gets SIGTERM at the deadline and SIGKILL that
    // much later if anything of the run is still there: with a group, any
    // member that outlives the child (one ended but not yet reaped counts);
    // the run ends earlier once the group is gone. setTimeout(ms) is
    // setTimeout(ms, 0): SIGKILL at the deadline.
    void setTimeout(unsigned int milliseconds, unsigned int graceMilliseconds);

    // The directory the child changes to before exec, after it took the
    // identity of setCredentials() or setUser(), with that identity's
    // rights; empty (the default) is the caller's. A failed change is a
    // failed start (see execError).
    void setWorkingDirectory(const std::string& path);

    // With `own`, the child leads a process group of its own (setpgid
    // before exec): a timeout, sendSignal() and the end of an unfinished
    // asynchronous run then signal the whole group, so the processes it
    // started go with it. Off by default.
    void setNewProcessGroup(bool own);

    // With `merge`, the child's standard error is its standard output: one
    // capture, in the order the child wrote it (getCapturedOutputErr() is
    // empty after such a run), or the same destination when standard
    // output is not captured.
    void setMergeErrorIntoOutput(bool merge);

    // Keeps at most `bytes` of each captured stream (0, the default: no
    // limit); the rest is read and dropped, so the child never blocks, and
    // outputTruncated() says so. Memory stays bounded by the limit. With an
    // output or line handler the limit bounds, for each stream, the bytes
    // handed to the handler instead: past it, nothing more is handed on.
    void setCaptureLimit(size_t bytes);
    // True when the last waiting run dropped bytes over the capture limit.
    bool outputTruncated() const;

    // When set (a non-empty function), captured bytes go to `handler` as
    // they arrive, with stream 1 (standard output) or 2 (standard error),
    // in order, on the thread that runs or serves, and are not kept: the
    // captured texts stay empty. A capture limit stops the handing on after
    // that many bytes of a stream. The handler must not call this runner.
    // It takes the place of a line handler.
    void setOutputHandler(std::function<void(int stream, const char* data, size_t size)> handler);
    // As setOutputHandler, a line at a time: one call for each line, without
    // its LF (an empty line is a call with size 0). A line longer than
    // 64 KiB comes in pieces of 64 KiB, the last one shorter; a last line
    // without LF comes when its stream ends (or the run does), and so does
    // one that the capture limit cut: the limit counts the bytes handed on,
    // LFs included. It takes the place of an output handler; an empty
    // function sets none.
    void setLineHandler(std::function<void(int stream, const char* line, size_t size)> handler);

    // False: the child's environment is exactly the addEnv() variables,
    // nothing of the caller's. True (the default): the caller's, with
    // addEnv() over it.
    void setInheritEnvironment(bool inherit);
    // Drops `name` from the child's environment, every entry of it the
    // caller has; a later addEnv() of the name sets it again.
    void removeEnv(const std::string& name);

    // With `search` (off by default), a program path without '/' is looked
    // up by the child as execvp would, in the PATH it will see (its addEnv
    // PATH, else the caller's, else /usr/local/bin:/usr/bin:/bin), from its
    // working directory and with its identity's rights. A missing or
    // refused (EACCES) file is passed over, any other failure ends the
    // search; when none runs the start fails with EACCES if a file was
    // refused, else with the last error (ENOENT). A file that is not a
    // program (ENOEXEC) is not handed to /bin/sh.
    void setSearchPath(bool search);

    // The child's standard output / standard error for streams that are
    // not captured: a duplicate of `outputFd` / `errorFd` (the caller's own
    // 2, say) instead of /dev/null; -1 (the default) keeps /dev/null. The
    // caller's descriptors are neither closed nor changed; they must stay
    // open until the start returns.
    void setStreamDescriptors(int outputFd, int errorFd);

    // The child sets its supplementary groups, group id and user id, in
    // that order, before anything else it does as that identity (its
    // working directory, the PATH search, exec). A user id other than 0
    // then holds no capability (every set emptied, ambient included),
    // whatever the caller holds; PR_SET_NO_NEW_PRIVS is not set, so a
    // set-user-ID program it executes works as from a shell. A failure
    // (EPERM when the caller may not) is a failed start, exit 255 and
    // execError(), never a child with more rights.
    void setCredentials(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
    // setCredentials() with the user database's entry for `name`: its user
    // id, its primary group and the groups getgrouplist() gives, and HOME,
    // USER, LOGNAME and SHELL set for the child from it (as addEnv() sets
    // them: a later addEnv() of one of those names wins). False with errno
    // ENOENT when there is no such user, or the lookup's errno; the runner
    // is unchanged then. The lookup is made here, not at run time.
    bool setUser(const std::string& name);

    // True when the last run ended at its timeout.
    bool timedOut() const;

    // The errno of a failed start in the last run, 0 when the program
    // started: in the child (a failed dup2, identity change, chdir or exec:
    // EPERM, ENOENT, EACCES, ENOEXEC, E2BIG, ...), whose child exits with
    // 255, or in the parent, where no child was made and the run returned
    // -1 (EMFILE, ENFILE, ENOMEM, EAGAIN; EINVAL for a NUL byte). Known for
    // runs that do not wait too: a run returns only once its child has
    // called exec or failed.
    int execError() const;

    // The signal that ended the child of the last waiting run (SIGKILL
    // after a timeout, unless the child had exited by then), else 0.
    int termSignal() const;

    // The process id of the child of the last run, -1 when none was
    // created. For a run that does not wait, the host waits for this child
    // (or has the system reap it) and may signal it.
    pid_t pid() const;

    // The arguments joined by single blanks, unquoted; the program path
    // and the environment are not part of it.
    std::string toString();

    // What the last waiting, capturing run read from standard output /
    // standard error, byte for byte (NUL bytes included).
    std::string getCapturedOutput();
    std::string getCapturedOutputErr();

    // Starts the program. With waitForChild, serves the input and the
    // captured streams and waits: the exit code (0..255; 255 also when the
    // program cannot be started, see execError), or -1 when the child was
    // ended by a signal, timed out or could not be waited for. Without it:
    // 0 once the child exists, its streams to /dev/null. -1, nothing left
    // open or unreaped, when a pipe (logged "Failed to create pipe <errno>"
    // at LOG_ERR), /dev/null, memory or the child cannot be had, and for a
    // path or argument holding a NUL byte (execError() EINVAL, pid() -1).
    int run(bool waitForChild, bool captureOutput, bool captureOutputErr);
    // As above with captureOutputErr false.
    int run(bool waitForChild, bool captureOutput);

    // Asynchronous runs, for a host's own event loop. start() returns once
    // the child has called exec or failed, as run(false, ...) does, but
    // keeps the input and the captures as a waiting run does: 0 then, -1
    // as run() fails (nothing is left of the run then). A run still
    // unfinished when the runner is destroyed, assigned or started again
    // (run() included) is ended: its child (its group) killed and reaped.
    int start(bool captureOutput, bool captureOutputErr);
    // Serves the input and the captures and reaps the child, for at most
    // `timeoutMilliseconds` (0: only what is ready; -1: to the end). True
    // once the run has ended (the child reaped and its streams closed, or
    // the timeout's kill and reap done), the results then as after
    // run(true, ...); true also when no run was started. Until then the
    // results tell the run so far (pid(), execError(), the bytes captured
    // yet), while a copy takes those of the last finished run.
    bool serve(int timeoutMilliseconds);
    // One descriptor for poll/epoll, readable when serve(0) has work
    // (output, room for input, the child's end, the deadline or the grace);
    // -1 before a start and after the end. Never read, written or closed by
    // the host. The serve() that returns true closes it, so a host's epoll
    // set drops it (EPOLL_CTL_DEL) before each serve and adds it again while
    // the run goes on; never after, when the number may be another
    // runner's, nor left in (a forked copy would keep it in the set).
    int eventDescriptor() const;
    // Sends `signal` to the child of the unfinished asynchronous run (to
    // its group with setNewProcessGroup); false when there is none, or the
    // signal could not be sent.
    bool sendSignal(int signal);
    // What run(true, ...) would have returned for the last run; -1 before
    // an asynchronous run has ended.
    int exitCode() const;
    // The child's own exit code, 0..255, whenever the last waiting run
    // reaped a child that exited, also after a timeout when it exited in
    // the grace (exitCode() is -1 then); -1 when a signal ended it, when
    // nothing was reaped (a run that does not wait, a failed start in the
    // parent) and before an asynchronous run has ended.
    int exitStatus() const;

private:
    ProcessRunnerData* data_;
};

}  // namespace KOVAUtils

#endif
