// SPDX-License-Identifier: Apache-2.0
// Process columns of the comparison other than the library itself: the raw
// floor (posix_spawn + waitpid, 64 KiB reads, poll for two streams), raw
// fork + execv, and the libraries people pick instead. Each peer is compiled
// in only when CMake found it; bench/run asks `proc_peers list` which ones.
//
// Usage: proc_peers COLUMN spawn RUNS BUDGET_MS TOUCH | capture|both BLAST BYTES
//        proc_peers list

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "column_table.h"
#include "proc_driver.h"

#ifdef HAVE_BOOST_PROCESS
#include <boost/asio/io_context.hpp>
#include <boost/process.hpp>
#endif
#ifdef HAVE_GLIB
#include <glib.h>
#endif

// Runs the same child-process jobs through several APIs, each wrapped in a class whose methods
// have the same names and signatures, so that runProcColumn can drive any of them as a template
// argument. kColumns ties a column name to its instantiation, and main passes that table to
// runColumnTable. The raw column's captures share one order of steps: make the pipes, start the
// child, close the parent's write ends, read to end of file, then reap. Reading comes before
// reaping because a child blocked on a full pipe cannot exit.
extern char** environ;

namespace {

// Appends everything the descriptor yields until end of file.
bool drainInto(int fd, std::string& text) {
    char buffer[64 * 1024];
    for (;;) {
        // End of file arrives only once no write end is open anywhere, so the caller must close
        // its own copy before calling this.
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
        else if (got == 0)
            return true;
        else if (errno != EINTR)
            return false;
    }
}

// Drains two descriptors together, so that the child never blocks on one
// while the caller waits on the other.
bool drainBoth(int outFd, int errFd, std::string& out, std::string& err) {
    char buffer[64 * 1024];
    // The descriptors stay blocking: a read is made only after poll has reported something on that
    // stream, and only one per stream and round.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* texts[2] = {&out, &err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: when the writer closes, poll may report
            // POLLHUP alone, and the read that sees end of file must still happen.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // poll skips entries with a negative descriptor. The descriptor itself stays open
                // here; the caller owns it and closes it.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

// Waits for the child and reaps it, so it may be called once per pid. Exit codes are 0 to 255,
// which leaves -1 free to mean death by a signal or a failed wait.
int exitCodeOf(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a child with its streams wired as asked: a descriptor, or -1 for
// the null device. Either through posix_spawn or through fork + execv.
pid_t startChild(bool useFork, char* const argv[], int outFd, int errFd) {
    if (useFork) {
        pid_t pid = fork();
        // The parent leaves here with the child's pid, or with -1 when fork failed; the lines
        // below run only in the child.
        if (pid != 0) return pid;
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        // dup2 clears close-on-exec on the copy, so descriptors 1 and 2 survive execv while the
        // pipe ends opened with O_CLOEXEC close by themselves.
        dup2(outFd >= 0 ? outFd : null, 1);
        dup2(errFd >= 0 ? errFd : null, 2);
        execv(argv[0], argv);
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and the parent sees exit code 255 where the posix_spawn path can return
        // -1 from the start itself.
        _exit(255);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions are carried out in the child in the order they were added, before the program
    // starts.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns an error number rather than -1, so any nonzero value means that there is
    // no child to wait for.
    int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

// The flag selects the start path of runTrue, capture and captureBoth. pipeThrough, captureMany
// and runTrueWithEnv call posix_spawn directly, whatever its value.
template <bool kUseFork>
class RawColumn {
public:
    int runTrue() {
        char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
        pid_t pid = startChild(kUseFork, argv, -1, -1);
        return pid < 0 ? -1 : exitCodeOf(pid);
    }
    bool capture(const char* writer, const char* bytes, size_t& outSize) {
        int pipeFds[2];
        // Close-on-exec keeps the child from holding the read end, or a second copy of the write
        // end, after exec.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        char* argv[] = {const_cast<char*>(writer), const_cast<char*>("text"),
                        const_cast<char*>(bytes), nullptr};
        pid_t pid = startChild(kUseFork, argv, pipeFds[1], -1);
        // The parent's write end must go before the read starts, or drainInto would wait for an
        // end of file that cannot come.
        close(pipeFds[1]);
        std::string out;
        bool ok = pid > 0 && drainInto(pipeFds[0], out);
        // Closed before the wait: if reading stopped early, a child that is still writing gets an
        // error or SIGPIPE instead of blocking forever on a full pipe.
        close(pipeFds[0]);
        // ok stands last so that a started child is reaped even when reading its output failed.
        ok = pid > 0 && exitCodeOf(pid) == 0 && ok;
        outSize = out.size();
        return ok;
    }
    bool captureBoth(const char* writer, const char* bytes, size_t& outSize, size_t& errSize) {
        int outPipe[2], errPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
        if (pipe2(errPipe, O_CLOEXEC) != 0) return false;
        char* argv[] = {const_cast<char*>(writer), const_cast<char*>("text"),
                        const_cast<char*>(bytes), const_cast<char*>(bytes), nullptr};
        pid_t pid = startChild(kUseFork, argv, outPipe[1], errPipe[1]);
        close(outPipe[1]);
        close(errPipe[1]);
        std::string out, err;
        bool ok = pid > 0 && drainBoth(outPipe[0], errPipe[0], out, err);
        close(outPipe[0]);
        close(errPipe[0]);
        ok = pid > 0 && exitCodeOf(pid) == 0 && ok;
        outSize = out.size();
        errSize = err.size();
        return ok;
    }
    // The floor of a filter: the input written from a poll loop on a
    // non-blocking pipe while the output is read into a string.
    bool pipeThrough(const char* program, const std::string& input, size_t& outSize) {
        int inPipe[2], outPipe[2];
        if (pipe2(inPipe, O_CLOEXEC) != 0) return false;
        if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
        // Only the parent's end becomes non-blocking; the child's standard input is a separate
        // file description and still blocks. With a blocking write here, parent and child could
        // each wait for the other to empty a full pipe.
        fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
        char* argv[] = {const_cast<char*>(program), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int failed = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // With the child's ends closed here, the output pipe reaches end of file when the child
        // ends.
        close(inPipe[0]);
        close(outPipe[1]);
        if (failed) return false;
        std::string out;
        char buffer[64 * 1024];
        size_t written = 0;
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}};
        // The write branch closes the pipe only after a write, so empty input needs its own close
        // to give the child its end of file.
        if (input.empty()) {
            close(inPipe[1]);
            fds[1].fd = -1;
        }
        bool ok = true;
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (fds[1].fd >= 0 && fds[1].revents) {
                // A write may take only part of the input. If the first takes 65,536 of 200,000
                // bytes, the next offers the remaining 134,464 from that offset.
                ssize_t put = write(inPipe[1], input.data() + written, input.size() - written);
                if (put > 0) written += static_cast<size_t>(put);
                // EAGAIN and EINTR keep the pipe open for another round. Closing it after the last
                // byte is what tells the filter that its input is complete.
                if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                    close(inPipe[1]);
                    fds[1].fd = -1;
                }
            }
            if (fds[0].fd >= 0 && fds[0].revents) {
                ssize_t got = read(outPipe[0], buffer, sizeof buffer);
                if (got > 0) {
                    out.append(buffer, static_cast<size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    close(outPipe[0]);
                    fds[0].fd = -1;
                }
            }
        }
        // The loop ends with open descriptors only after poll has failed. They are closed before
        // the wait so that the child is not left blocked on either pipe.
        if (fds[1].fd >= 0) close(inPipe[1]);
        if (fds[0].fd >= 0) close(outPipe[0]);
        ok = exitCodeOf(pid) == 0 && ok;
        outSize = out.size();
        return ok;
    }
    // The floor of an event loop: CHILDREN posix_spawns, each output pipe
    // and process descriptor in one epoll set, 64 KiB reads into a string
    // per child, each child reaped through its process descriptor.
    bool captureMany(int children, const char* size, size_t& totalSize) {
        // A child's position in the vector is its identity: the epoll keys below are computed from
        // it.
        struct Child {
            int out = -1;
            int pidfd = -1;
            std::string text;
            bool exited = false;
        };
        std::vector<Child> all(static_cast<size_t>(children));
        const int loop = epoll_create1(EPOLL_CLOEXEC);
        char* argv[] = {const_cast<char*>("head"), const_cast<char*>("-c"), const_cast<char*>(size),
                        const_cast<char*>("/dev/zero"), nullptr};
        for (int i = 0; i < children; ++i) {
            Child& child = all[static_cast<size_t>(i)];
            int pipeFds[2];
            if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            pid_t pid = -1;
            const int failed = posix_spawn(&pid, "/usr/bin/head", &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            close(pipeFds[1]);
            if (failed) return false;
            child.out = pipeFds[0];
            // A process descriptor becomes readable when its process ends, so exits arrive through
            // the same epoll set as output, with no SIGCHLD handler or blocking wait.
            child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            epoll_event event = {};
            event.events = EPOLLIN;
            // Even keys stand for output and odd ones for exit. Child 3 gets 6 and 7; dividing
            // either by 2 gives 3 back, and the remainder tells which of the two is ready.
            event.data.u64 = static_cast<uint64_t>(i) * 2;
            epoll_ctl(loop, EPOLL_CTL_ADD, child.out, &event);
            event.data.u64 = static_cast<uint64_t>(i) * 2 + 1;
            epoll_ctl(loop, EPOLL_CTL_ADD, child.pidfd, &event);
        }
        // Counts two sources per child, because the exit may be reported while output is still
        // waiting in the pipe; the loop ends only when both are finished.
        int open = children * 2;
        bool ok = true;
        char buffer[64 * 1024];
        epoll_event ready[64];
        while (open > 0) {
            // An interrupted wait returns -1, so the loop below makes no pass and the wait is
            // repeated.
            const int count = epoll_wait(loop, ready, 64, -1);
            for (int i = 0; i < count; ++i) {
                Child& child = all[ready[i].data.u64 / 2];
                if (ready[i].data.u64 % 2 == 0) {
                    // One read per event is enough: the set is level-triggered, so bytes left in
                    // the pipe are reported again by the next wait.
                    const ssize_t got = read(child.out, buffer, sizeof buffer);
                    if (got > 0) {
                        child.text.append(buffer, static_cast<size_t>(got));
                    } else if (got == 0 || errno != EINTR) {
                        close(child.out);
                        --open;
                    }
                } else {
                    // si_status holds the exit code after a normal exit and the signal number
                    // after a kill, so zero means success in both cases.
                    siginfo_t info = {};
                    ok = ok &&
                         waitid(static_cast<idtype_t>(3) /* P_PIDFD */,
                                static_cast<id_t>(child.pidfd), &info, WEXITED) == 0 &&
                         info.si_status == 0;
                    close(child.pidfd);
                    --open;
                }
            }
        }
        close(loop);
        for (const Child& child : all) totalSize += child.text.size();
        return ok;
    }
    // The caller's environment with the variables appended, as a caller of
    // posix_spawn builds it (without replacing names it already has).
    int runTrueWithEnv(size_t variables) {
        std::vector<std::string> added;
        added.reserve(variables);
        for (size_t i = 0; i < variables; ++i)
            added.push_back("KOVA_BENCH_" + std::to_string(i) + "=value");
        std::vector<char*> envp;
        for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
        // Pointers are taken only once the vector is complete, since growing it could move the
        // strings. They and the borrowed environ entries must stay valid until posix_spawn
        // returns.
        for (std::string& entry : added) envp.push_back(&entry[0]);
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
        pid_t pid = -1;
        // Without file actions the child inherits the caller's streams, unlike runTrue, which
        // wires them to the null device.
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, envp.data()) != 0) return -1;
        return exitCodeOf(pid);
    }
};

#ifdef HAVE_BOOST_PROCESS
namespace bp = boost::process;

// The redirections are pairs of comparison operators, not templates: "std_in<null, std_out> out"
// means standard input from null, then standard output into out. Captures are asynchronous and
// move only while the io_context runs.
class BoostProcessColumn {
public:
    int runTrue() {
        bp::child child(bp::exe = "/bin/true", bp::std_in<bp::null, bp::std_out> bp::null,
                        bp::std_err > bp::null);
        child.wait();
        return child.exit_code();
    }
    bool capture(const char* writer, const char* bytes, size_t& outSize) {
        boost::asio::io_context io;
        std::future<std::string> out;
        bp::child child(bp::exe = writer, bp::args = {"text", bytes},
                        bp::std_in<bp::null, bp::std_out> out, bp::std_err > bp::null, io);
        // Reads the output on this thread and returns when the stream has ended. It must come
        // before out.get(), which would otherwise wait for a future that no other thread fills.
        io.run();
        child.wait();
        std::string text = out.get();
        outSize = text.size();
        return child.exit_code() == 0;
    }
    bool captureBoth(const char* writer, const char* bytes, size_t& outSize, size_t& errSize) {
        boost::asio::io_context io;
        std::future<std::string> out, err;
        bp::child child(bp::exe = writer, bp::args = {"text", bytes, bytes},
                        bp::std_in<bp::null, bp::std_out> out, bp::std_err > err, io);
        io.run();
        child.wait();
        std::string outText = out.get(), errText = err.get();
        outSize = outText.size();
        errSize = errText.size();
        return child.exit_code() == 0;
    }
};
#endif

#ifdef HAVE_GLIB
class GSpawnColumn {
public:
    int runTrue() {
        gchar* argv[] = {const_cast<gchar*>("/bin/true"), nullptr};
        gint status = 0;
        if (!g_spawn_sync(nullptr, argv, nullptr,
                          GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                          nullptr, nullptr, nullptr, nullptr, &status, nullptr))
            return -1;
        // A nonzero exit code and death by a signal both come back as 1; -1 is kept for a child
        // that could not be started.
        return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
    }
    // The text comes back NUL-terminated without a length; the writer's text
    // hold no NUL, so strlen gives it.
    bool capture(const char* writer, const char* bytes, size_t& outSize) {
        gchar* argv[] = {const_cast<gchar*>(writer), const_cast<gchar*>("text"),
                         const_cast<gchar*>(bytes), nullptr};
        gchar* out = nullptr;
        gint status = 0;
        bool ok = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                               &out, nullptr, &status, nullptr);
        // out stays null when the spawn fails, which counts as size 0; g_free accepts null as
        // well.
        outSize = out ? std::strlen(out) : 0;
        g_free(out);
        return ok && g_spawn_check_wait_status(status, nullptr);
    }
    bool captureBoth(const char* writer, const char* bytes, size_t& outSize, size_t& errSize) {
        gchar* argv[] = {const_cast<gchar*>(writer), const_cast<gchar*>("text"),
                         const_cast<gchar*>(bytes), const_cast<gchar*>(bytes), nullptr};
        gchar* out = nullptr;
        gchar* err = nullptr;
        gint status = 0;
        bool ok = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                               &err, &status, nullptr);
        outSize = out ? std::strlen(out) : 0;
        errSize = err ? std::strlen(err) : 0;
        g_free(out);
        g_free(err);
        return ok && g_spawn_check_wait_status(status, nullptr);
    }
};
#endif

// The conditional entries follow the same macros as the classes they name, so a column whose
// library is absent cannot be selected.
const ColumnEntry kColumns[] = {
    {"posix_spawn", runProcColumn<RawColumn<false>>},
    {"fork+execv", runProcColumn<RawColumn<true>>},
#ifdef HAVE_BOOST_PROCESS
    {"Boost.Process", runProcColumn<BoostProcessColumn>},
#endif
#ifdef HAVE_GLIB
    {"g_spawn_sync", runProcColumn<GSpawnColumn>},
#endif
};

}  // namespace

int main(int argc, char** argv) {
    return runColumnTable(kColumns, argc, argv, "spawn|capture|both|threads|cat|env|idle ...");
}
