// SPDX-License-Identifier: Apache-2.0
// Runs the real kova-conf binary over a table of command lines and checks
// its exit status, both output streams and the file afterwards.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "scratch_files.h"

namespace fs = std::filesystem;

namespace {

// What one run of the tool left behind, filled in by runTool. A default-constructed value is also
// what runTool returns when it cannot make the input pipe: a status of -1 is no exit code, so a
// test that compares the status fails instead of passing on empty output.
struct RunResult {
    // Holds -1 when the tool did not exit by itself, for example when a signal killed it. The
    // child's own setup steps use 77 (skip), 126 (streams not set up) and 127 (exec failed), which
    // the tables of expected codes do not use.
    int status = -1;
    std::string out;
    std::string err;
    // The peak for this one child, taken from ru_maxrss, which Linux counts in KiB. It stays 0
    // when waitTool gives up early, so a test of an upper bound on it must check the status as
    // well.
    long peakRssKiB = 0;
};

// Options for one run; a default-constructed value asks for nothing special. stdoutPath,
// fileSizeLimit and beforeExec take effect in the forked child, so they never change the test
// process, while feedStdin runs in the test process after the fork.
struct RunSetup {
    // With a path set here, RunResult::out stays empty, because runTool reads back only its own
    // capture file. That suits a device such as /dev/full, which has no contents to compare.
    std::string stdoutPath;    // empty: a capture file
    // Counted in bytes and applied to each regular file the tool writes, the captured standard
    // error included. A useful value is therefore smaller than the file to be saved but larger
    // than the expected error message.
    rlim_t fileSizeLimit = 0;  // 0: no limit
    // When set, standard input is a pipe that this writes into; it gets the
    // pipe's write end, which is closed after it returns.
    std::function<void(int)> feedStdin;
    // When set, run in the tool's process just before it starts (a user
    // or mount namespace to run in); false ends it with status 77 (skip).
    std::function<bool()> beforeExec;
};

// A file that cannot be opened gives an empty string, the same as an empty file. A test that needs
// to tell the two apart has to ask fs::exists or stat as well.
std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Truncates and rewrites an existing file in place, so its inode stays the same. The stream is a
// temporary that is closed at the end of the statement, which puts the bytes in the file before a
// tool started afterwards reads it. Text passed as a C string ends at its first NUL byte.
void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Writes all of `text` to a pipe, stopping when the reader is gone.
void writeText(int fd, const std::string& text) {
    // Counts the bytes already taken, because one write to a pipe may accept only part of a large
    // text; the next write goes on from there. An empty text writes nothing.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        // Relies on SIGPIPE being ignored, as runTool arranges before it feeds the pipe: a write
        // without a reader then returns -1 with EPIPE and ends the loop here, instead of killing
        // the test program.
        if (put <= 0) return;
        done += static_cast<size_t>(put);
    }
}

// Starts kova-conf with `args`: standard output goes to `outPath` (or the
// setup's path), standard error to `errPath`, standard input is `inFd`
// when it is not -1.
pid_t startTool(const std::vector<std::string>& args, const fs::path& outPath,
                const fs::path& errPath, const RunSetup& setup, int inFd) {
    // execv takes pointers to writable characters, so the program name and the arguments are
    // copied into strings of this function and pointed to from here. The copies must not be
    // changed in size once their addresses are taken, which is why the vector is copied whole
    // before the loop.
    std::vector<char*> argv;
    std::string program = KOVA_CONF_BINARY;
    argv.push_back(&program[0]);
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(&arg[0]);
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);

    // The child gets a copy of the whole address space, so the callbacks in the setup can use what
    // they captured by reference, and whatever they change stays in the child. A failed fork
    // returns -1 to the caller, which waitTool reports as status -1.
    const pid_t child = fork();
    if (child == 0) {
        const std::string out = setup.stdoutPath.empty() ? outPath.string() : setup.stdoutPath;
        // Both streams are opened before beforeExec runs, with the rights and mounts of the test
        // itself. A callback that switches to another user or mounts something over a directory
        // therefore cannot keep the output from being captured.
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child leaves with _exit, not exit: it holds copies of the test program's static
        // objects and stdio buffers, and a normal exit would destroy the shared scratch directory
        // object and flush buffered output a second time.
        if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
        // The copy on descriptor 0 does not inherit the close-on-exec flag, so it survives execv
        // while the original descriptor, opened with that flag by the callers here, is closed.
        // With -1 the tool keeps the standard input of the test program.
        if (inFd != -1 && dup2(inFd, 0) < 0) _exit(126);
        if (setup.fileSizeLimit != 0) {
            // Writes beyond the limit then fail with EFBIG instead of
            // killing the tool.
            signal(SIGXFSZ, SIG_IGN);
            // An ignored signal stays ignored across execv, so the setting reaches the tool. The
            // soft and the hard limit get the same value.
            const rlimit limit = {setup.fileSizeLimit, setup.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // Comes after the redirection and the size limit, so a callback has the last word; one
        // test uses that to put SIGXFSZ back to its default action and set a limit of its own.
        if (setup.beforeExec && !setup.beforeExec()) _exit(77);
        // Run as another user, the tool may lie in a build tree that user
        // cannot enter (a package build's private directory): skipped.
        if (access(argv[0], X_OK) != 0) _exit(77);
        // On success this does not return, so the _exit after it is reached only when the program
        // could not be executed.
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// The exit status of a started tool (-1 when it did not exit), and its
// peak resident memory.
int waitTool(pid_t child, long* peakRssKiB = nullptr) {
    // Waits without a time limit, so it suits tools that are expected to end by themselves;
    // waitToolWithin is for those that might hang.
    int status = 0;
    rusage usage = {};
    // The test for child <= 0 must come first: wait4 takes -1 as "whichever child ends first" and
    // 0 as one of the process group, so a failed fork would otherwise reap some other tool's
    // process. The status is examined only after wait4 has filled it in.
    if (child <= 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status)) return -1;
    // wait4 reports the usage of this child alone. When the function returned early above, the
    // caller's variable keeps its old value.
    if (peakRssKiB != nullptr) *peakRssKiB = usage.ru_maxrss;
    return WEXITSTATUS(status);
}

// Runs kova-conf with `args`; its streams go to files next to `scratch`.
RunResult runTool(const std::vector<std::string>& args, const fs::path& scratch,
                  const RunSetup& setup = RunSetup()) {
    // The capture names are fixed, so two runs with the same scratch directory must not overlap.
    // Tests that keep several tools running call startTool with paths of their own. Callers pass
    // the scratch root and not the case's directory, which lets them check that directory for
    // files the tool left.
    const fs::path outPath = scratch / "stdout.txt";
    const fs::path errPath = scratch / "stderr.txt";
    int pipeFds[2] = {-1, -1};
    // Without a feeder both ends stay -1, and startTool then leaves standard input alone.
    // Close-on-exec matters for the write end: if the tool kept a copy of it, its own open
    // descriptor would keep the pipe alive and it would never see the end of its input.
    if (setup.feedStdin && pipe2(pipeFds, O_CLOEXEC) != 0) return RunResult();
    const pid_t child = startTool(args, outPath, errPath, setup, pipeFds[0]);
    if (setup.feedStdin) {
        // Leaves the tool as the only reader. If this end stayed open, a tool that exited early
        // would not make the writes fail, and the feeder would block for good once the pipe was
        // full.
        close(pipeFds[0]);
        // Set after the fork, so the tool just started is not affected by it; the setting then
        // stays in place for the rest of the test program.
        signal(SIGPIPE, SIG_IGN);
        // The whole input is written before the wait. This cannot deadlock on the tool's output,
        // because both output streams go to files and the tool never has to wait for the test to
        // read them.
        setup.feedStdin(pipeFds[1]);
        // Closing the last write end is what gives the tool its end of file; waiting for the tool
        // first would hang both sides.
        close(pipeFds[1]);
    }
    RunResult result;
    result.status = waitTool(child, &result.peakRssKiB);
    if (setup.stdoutPath.empty()) result.out = readBytes(outPath);
    result.err = readBytes(errPath);
    // Clears the captures so that the next run starts without them. When the output went elsewhere
    // there is no stdout.txt, and fs::remove on a missing file just returns false.
    fs::remove(outPath);
    fs::remove(errPath);
    return result;
}

// A scratch directory for the whole program, removed at the end.
const fs::path& scratchRoot() {
    // Made at the first call and shared by the tests after that, which work in subdirectories of
    // it. The object has to stay alive until the program ends, hence the static storage, since the
    // directory goes away with it.
    static const kova_test::ScratchDir dir("kova-conf-test");
    static const fs::path root = dir.path();
    return root;
}

// The layout that dump and --canonical write: no comments, no blank lines, no blanks around '='
// and plain LF line ends. Sections and keys already stand in sorted order here, so dumping the
// same data gives exactly these bytes.
const char kCanonical[] = "[net]\nip=10.0.0.1\nmode=auto\n[srv]\nport=8080\n";
const char kCommented[] = "# network\n[net]\nip = 10.0.0.1\nmode=auto\n\n[srv]\nport=8080\n";
// One value for each edge of get-int and options. "12abc" reads as 12, and 99999999999 is held at
// 2147483647. "a, b,,c" splits into a, b and c by default, but into "a", " b" and "c" with -s ",",
// where the blank stays and the empty part is still dropped. The key none exists with an empty
// value, which is not the same as a missing key.
const char kValues[] = "[v]\ncount=12abc\nhuge=99999999999\nlisten=a, b,,c\nnone=\nport=8080\n";
const char kBadFile[] = "ip=1\n[net]\n";
const char kTyped[] =
    "[t]\nflag=On\noff=no\nhex=-0x1F\nsize=1.5 GiB\nwait=1h 30min\nfast=250ms\nbig=128M\n"
    "unit=1m30s\nlax=1h30\n";
const char kDuplicate[] = "[net]\n[srv]\n[net]\n";
// Awkward bytes for JSON: quotes, backslashes, control bytes, valid UTF-8
// of two and four bytes, and invalid sequences (a stray byte, a cut-off
// sequence, an overlong form, a surrogate, a code point past U+10FFFF).
const char kAwkward[] =
    "[q\"b\\s]\n"
    "ctl=a\tb\x01"
    "c\rd\x7f"
    "e\n"
    "k\"1=\\\n"
    "utf=\xc3\xa9\xf0\x9f\x98\x80\n"
    "bad=\xff\xc3(\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\n";
const char kAwkwardJson[] =
    "{\n"
    "  \"q\\\"b\\\\s\": {\n"
    "    \"bad\": "
    "\"\\u00ff\\u00c3(\\u00c0\\u00af\\u00ed\\u00a0\\u0080\\u00f4\\u0090\\u0080\\u0080\",\n"
    "    \"ctl\": \"a\\tb\\u0001c\\rd\x7f"
    "e\",\n"
    "    \"k\\\"1\": \"\\\\\",\n"
    "    \"utf\": \"\xc3\xa9\xf0\x9f\x98\x80\"\n"
    "  }\n"
    "}\n";

// One command line and what it must leave behind, run by ToolTest in a directory of its own.
struct ToolCase {
    // Also names the case's directory under the scratch root, so it must be unique in the table
    // and usable as a file name; a repeated name would start with the files of the earlier case.
    const char* name;
    // An empty string is not the same as nullptr here: it makes an existing empty file, which
    // loads as a store without sections.
    const char* fileBefore;         // nullptr: no file
    std::vector<std::string> args;  // "@" is the file, "@dir" its directory
    // As the cases use them: 0 done, 1 section or key not found, 2 wrong usage, 3 the file cannot
    // be read or does not load, 4 the change or export is refused, 5 a save failed, 6 the value is
    // not of the asked type.
    int status;
    const char* out;         // exact standard output
    // Compared as a substring, and only the first "@" in it is replaced by the file's path.
    const char* errPart;     // "" means empty; "@" in it is the file
    const char* fileAfter;   // nullptr: the file is as before, not even replaced
                             // (or still absent)
    bool outIsPart = false;  // `out` need only occur in standard output
};

// GoogleTest prints a failing parameter through this operator; without it the message would show
// the raw bytes of the struct. The other case types below have one for the same reason.
std::ostream& operator<<(std::ostream& os, const ToolCase& c) {
    return os << c.name;
}

// clang-format off
const ToolCase kCases[] = {
    // Reading.
    {"get", kCanonical, {"get", "@", "net", "ip"}, 0, "10.0.0.1\n", "", nullptr},
    {"get_missing_key", kCanonical, {"get", "@", "net", "gw"}, 1, "", "", nullptr},
    {"get_missing_section", kCanonical, {"get", "@", "wan", "ip"}, 1, "", "", nullptr},
    // Typed get: the value as the type reads it, exit 6 when it is not one.
    {"get_type_bool", kTyped, {"get", "@", "t", "flag", "--type=bool"}, 0, "true\n", "", nullptr},
    {"get_type_bool_false", kTyped, {"get", "--type", "bool", "@", "t", "off"}, 0, "false\n", "",
     nullptr},
    {"get_type_int", kTyped, {"get", "@", "t", "hex", "-t", "int"}, 0, "-31\n", "", nullptr},
    {"get_type_size", kTyped, {"get", "@", "t", "size", "--type=size"}, 0, "1610612736\n", "",
     nullptr},
    {"get_type_duration", kTyped, {"get", "@", "t", "wait", "--type=duration"}, 0,
     "5400000000\n", "", nullptr},
    {"get_type_duration_ms", kTyped, {"get", "@", "t", "fast", "--type=duration"}, 0, "250000\n",
     "", nullptr},
    {"get_type_not_bool", kTyped, {"get", "@", "t", "big", "--type=bool"}, 6, "",
     "@: not a bool: the value \"128M\" of the key \"big\" in [t]", nullptr},
    {"get_type_not_int", kTyped, {"get", "@", "t", "big", "--type=int"}, 6, "",
     "@: not an int: the value \"128M\"", nullptr},
    {"get_type_not_duration", kTyped, {"get", "@", "t", "flag", "--type=duration"}, 6, "",
     "not a duration", nullptr},
    {"get_type_duration_parts_together", kTyped, {"get", "@", "t", "unit", "--type=duration"}, 0,
     "90000000\n", "", nullptr},
    {"get_type_duration_bare_part", kTyped, {"get", "@", "t", "lax", "--type=duration"}, 6, "",
     "not a duration", nullptr},
    {"get_type_missing", kTyped, {"get", "@", "t", "none", "--type=int"}, 1, "", "", nullptr},
    {"get_type_default", kTyped, {"get", "@", "t", "none", "--type=size", "-d", "2K"}, 0,
     "2048\n", "", nullptr},
    {"get_type_bad_default", kTyped, {"get", "@", "t", "none", "--type=size", "-d", "x"}, 2, "",
     "--default 'x' is not of --type size", nullptr},
    {"get_type_unknown", kTyped, {"get", "@", "t", "flag", "--type=float"}, 2, "",
     "--type 'float' is not bool, int, size or duration", nullptr},
    {"get_int_unchanged", kTyped, {"get-int", "@", "t", "big"}, 0, "128\n", "", nullptr},
    {"get_default", kCanonical, {"get", "@", "net", "gw", "--default", "none"}, 0, "none\n", "",
     nullptr},
    {"get_default_first", kCanonical, {"get", "-d", "x", "@", "net", "ip"}, 0, "10.0.0.1\n", "",
     nullptr},
    {"get_empty_value", kValues, {"get", "@", "v", "none", "-d", "x"}, 0, "\n", "", nullptr},
    {"get_missing_file", nullptr, {"get", "@", "net", "ip"}, 3, "", "@: cannot read", nullptr},
    {"get_directory", nullptr, {"get", "@dir", "net", "ip"}, 3, "", "cannot read: Is a directory",
     nullptr},
    {"get_bad_file", kBadFile, {"get", "@", "net", "ip"}, 3, "",
     "@:1: key line before the first section header", nullptr},
    {"get_int", kValues, {"get-int", "@", "v", "port"}, 0, "8080\n", "", nullptr},
    {"get_int_leading_digits", kValues, {"get-int", "@", "v", "count"}, 0, "12\n", "", nullptr},
    {"get_int_saturates", kValues, {"get-int", "@", "v", "huge"}, 0, "2147483647\n", "", nullptr},
    {"get_int_no_digits", kValues, {"get-int", "@", "v", "none", "-d", "7"}, 0, "0\n", "",
     nullptr},
    {"get_int_default", kValues, {"get-int", "@", "v", "gone", "--default=-7"}, 0, "-7\n", "",
     nullptr},
    {"get_int_missing", kValues, {"get-int", "@", "v", "gone"}, 1, "", "", nullptr},
    {"get_int_bad_default", kValues, {"get-int", "@", "v", "gone", "-d", "7x"}, 2, "",
     "not an integer", nullptr},
    {"options", kValues, {"options", "@", "v", "listen"}, 0, "a\nb\nc\n", "", nullptr},
    {"options_separators", kValues, {"options", "@", "v", "listen", "-s", ","}, 0, "a\n b\nc\n",
     "", nullptr},
    {"options_empty_value", kValues, {"options", "@", "v", "none"}, 0, "", "", nullptr},
    {"options_missing", kValues, {"options", "@", "v", "gone"}, 1, "", "", nullptr},
    {"sections", kCommented, {"sections", "@"}, 0, "net\nsrv\n", "", nullptr},
    {"sections_empty_file", "", {"sections", "@"}, 0, "", "", nullptr},
    {"keys", kCommented, {"keys", "@", "net"}, 0, "ip\nmode\n", "", nullptr},
    {"keys_missing_section", kCommented, {"keys", "@", "wan"}, 1, "", "", nullptr},
    {"dump_canonical_layout", kCommented, {"dump", "@"}, 0, kCanonical, "", nullptr},
    {"dump_json", "[a]\n[b]\nk=v\n", {"dump", "--json", "@"}, 0,
     "{\n  \"a\": {},\n  \"b\": {\n    \"k\": \"v\"\n  }\n}\n", "", nullptr},
    {"dump_json_empty_store", "# nothing\n", {"dump", "-j", "@"}, 0, "{}\n", "", nullptr},
    {"dump_json_awkward_bytes", kAwkward, {"dump", "@", "--json"}, 0, kAwkwardJson, "", nullptr},
    {"dump_duplicate", kDuplicate, {"dump", "@"}, 3, "",
     "@:3: section [net] repeated; first opened at line 1", nullptr},
    {"check", kCommented, {"check", "@"}, 0, "", "", nullptr},
    {"check_key_before_section", kBadFile, {"check", "@"}, 3, "",
     "@:1: key line before the first section header", nullptr},
    {"check_duplicate", kDuplicate, {"check", "@"}, 3, "",
     "@:3: section [net] repeated; first opened at line 1", nullptr},
    {"check_missing_file", nullptr, {"check", "@"}, 3, "", "@: cannot read: No such file",
     nullptr},

    // Changing.
    {"set_overwrite", kCanonical, {"set", "@", "net", "ip", "10.0.0.2"}, 0, "", "",
     "[net]\nip=10.0.0.2\nmode=auto\n[srv]\nport=8080\n"},
    {"set_new_section", kCanonical, {"set", "@", "a", "k", "v"}, 0, "", "",
     "[net]\nip=10.0.0.1\nmode=auto\n[srv]\nport=8080\n[a]\nk=v\n"},
    {"set_creates_file", nullptr, {"set", "@", "net", "ip", "1"}, 0, "", "", "[net]\nip=1\n"},
    {"set_value_with_dash", kCanonical, {"set", "@", "srv", "port", "--", "-5"}, 0, "", "",
     "[net]\nip=10.0.0.1\nmode=auto\n[srv]\nport=-5\n"},
    {"set_value_with_equals", kCanonical, {"set", "@", "srv", "url", "a=b"}, 0, "", "",
     "[net]\nip=10.0.0.1\nmode=auto\n[srv]\nport=8080\nurl=a=b\n"},
    {"set_keeps_comments", kCommented, {"set", "@", "net", "ip", "2"}, 0, "", "",
     "# network\n[net]\nip = 2\nmode=auto\n\n[srv]\nport=8080\n"},
    {"set_same_value_leaves_file", kCommented, {"set", "@", "net", "ip", "10.0.0.1"}, 0, "", "",
     nullptr},
    {"set_keeps_crlf", "[net]\r\nip=1\r\n", {"set", "@", "net", "ip", "2"}, 0, "", "",
     "[net]\r\nip=2\r\n"},
    {"set_repeated_key_changes_last", "[net]\nip=1\nip=2\n", {"set", "@", "net", "ip", "3"}, 0,
     "", "", "[net]\nip=1\nip=3\n"},
    {"set_canonical", kCommented, {"set", "--canonical", "@", "net", "ip", "2"}, 0, "", "",
     "[net]\nip=2\nmode=auto\n[srv]\nport=8080\n"},
    {"set_no_create_existing", kCanonical, {"set", "-n", "@", "srv", "port", "1"}, 0, "", "",
     "[net]\nip=10.0.0.1\nmode=auto\n[srv]\nport=1\n"},
    {"set_no_create_missing_key", kCanonical, {"set", "--no-create", "@", "srv", "x", "1"}, 1, "",
     "", nullptr},
    {"set_no_create_missing_file", nullptr, {"set", "--no-create", "@", "srv", "x", "1"}, 3, "",
     "@: cannot read", nullptr},
    {"set_refuses_newline", kCanonical, {"set", "@", "net", "ip", "1\n[evil]"}, 4, "",
     "@: refused: the changed configuration would not read back", nullptr},
    {"set_refuses_key_with_equals", kCanonical, {"set", "@", "net", "a=b", "1"}, 4, "",
     "would not read back", nullptr},
    {"set_refuses_comment_key", kCanonical, {"set", "@", "net", "#k", "1"}, 4, "",
     "would not read back", nullptr},
    {"set_refuses_cr_in_value", kCanonical, {"set", "@", "net", "ip", "x\r[evil]"}, 4, "",
     "@: refused: the value \"x\\r[evil]\" of the key \"ip\" holds a CR byte", nullptr},
    {"set_refuses_cr_in_key", kCanonical, {"set", "@", "net", "i\rp", "1"}, 4, "",
     "@: refused: the key \"i\\rp\" holds a CR byte", nullptr},
    {"set_refuses_cr_in_section", nullptr, {"set", "@", "n\ret", "ip", "1"}, 4, "",
     "@: refused: the section name \"n\\ret\" holds a CR byte", nullptr},
    {"set_refuses_outer_blank", kCanonical, {"set", "@", "net", "ip", " 1"}, 4, "",
     "@: refused: the changed configuration would not read back: the value \" 1\" of the key "
     "\"ip\" begins or ends with a space, tab, CR or LF", nullptr},
    {"set_refuses_new_file", nullptr, {"set", "@", "net", "ip", "a\nb"}, 4, "",
     "would not read back", nullptr},
    {"set_bad_file", kBadFile, {"set", "@", "net", "ip", "1"}, 3, "",
     "@:1: key line before the first section header", nullptr},
    {"set_save_fails", nullptr, {"set", "@dir/missing/x.conf", "net", "ip", "1"}, 5, "",
     "missing/x.conf: cannot save", nullptr},
    {"unset", kCanonical, {"unset", "@", "net", "ip"}, 0, "", "",
     "[net]\nmode=auto\n[srv]\nport=8080\n"},
    {"unset_last_key", kCanonical, {"unset", "@", "srv", "port"}, 0, "", "",
     "[net]\nip=10.0.0.1\nmode=auto\n[srv]\n"},
    {"unset_missing", kCanonical, {"unset", "@", "net", "gw"}, 1, "", "", nullptr},
    {"unset_keeps_comments", kCommented, {"unset", "@", "net", "ip"}, 0, "", "",
     "# network\n[net]\nmode=auto\n\n[srv]\nport=8080\n"},
    {"unset_canonical", kCommented, {"unset", "-c", "@", "net", "ip"}, 0, "", "",
     "[net]\nmode=auto\n[srv]\nport=8080\n"},
    {"remove_section", kCanonical, {"remove-section", "@", "net"}, 0, "", "", "[srv]\nport=8080\n"},
    {"remove_section_missing", kCanonical, {"remove-section", "@", "wan"}, 1, "", "", nullptr},
    {"remove_section_keeps_comments", kCommented, {"remove-section", "@", "net"}, 0, "", "",
     "# network\n[srv]\nport=8080\n"},
    {"empty_section", kCanonical, {"empty-section", "@", "net"}, 0, "", "",
     "[net]\n[srv]\nport=8080\n"},
    {"empty_section_missing", kCanonical, {"empty-section", "@", "wan"}, 1, "", "", nullptr},
    {"empty_section_canonical", kCommented, {"empty-section", "@", "net", "--canonical"}, 0, "",
     "", "[net]\n[srv]\nport=8080\n"},
    {"set_refuses_empty_section", kCanonical, {"set", "@", "", "k", "v"}, 4, "",
     "@: refused: the changed configuration would not read back: the section name is empty;",
     nullptr},
    {"set_refuses_one_reason", kCanonical, {"set", "@", "net", "#k", "a\nb"}, 4, "",
     "would not read back: the key \"#k\" of section [net] starts with '#', which makes its line "
     "a comment; "
     "nothing was written\n", nullptr},
    {"merge_missing_other", kCommented, {"merge", "@", "@dir/none.conf"}, 3, "",
     "none.conf: cannot read", nullptr},
    {"merge_with_itself_changes_nothing", kCommented, {"merge", "@", "@"}, 0, "", "", nullptr},
    {"merge_both_standard_input", kCommented, {"merge", "-", "-"}, 2, "",
     "FILE and OTHER cannot both be standard input", nullptr},
    {"merge_standard_input_by_two_names", kCommented, {"merge", "/dev/stdin", "-"}, 2, "",
     "merge: FILE and OTHER cannot both be standard input", nullptr},
    {"merge_standard_input_by_other_names", kCommented, {"merge", "/proc/self/fd/0", "/dev/fd/0"},
     2, "", "merge: FILE and OTHER cannot both be standard input", nullptr},
    {"dry_run_makes_no_file", nullptr, {"set", "--dry-run", "@", "net", "ip", "1"}, 0,
     "\n@@ -0,0 +1,2 @@\n+[net]\n+ip=1\n", "", nullptr, true},
    {"dry_run_without_change", kCommented, {"set", "@", "net", "ip", "10.0.0.1", "--dry-run"}, 0,
     "", "", nullptr},
    {"dry_run_not_found", kCommented, {"unset", "@", "net", "gw", "--dry-run"}, 1, "", "", nullptr},
    {"dry_run_refused", kCommented, {"set", "@", "net", "ip", "1 ", "--dry-run"}, 4, "",
     "the value \"1 \" of the key \"ip\" begins or ends with", nullptr},
    {"export", kValues, {"export", "@", "v"}, 0,
     "count='12abc'\nhuge='99999999999'\nlisten='a, b,,c'\nnone=''\nport='8080'\n", "", nullptr},
    {"export_prefix", "[s]\n9a.b=1\n", {"export", "-p", "CONF_", "@", "s"}, 0, "CONF__9a_b='1'\n",
     "", nullptr},
    {"export_names_collide", "[s]\na-b=1\na.b=2\na_c=3\n", {"export", "@", "s"}, 4, "",
     "@: refused: the keys \"a-b\" and \"a.b\" both export as a_b; nothing was printed", nullptr},
    {"export_missing_section", kValues, {"export", "@", "w"}, 1, "", "", nullptr},
    {"export_bad_prefix", kValues, {"export", "@", "v", "--prefix=1x"}, 2, "",
     "--prefix '1x' is not the start of a shell variable name", nullptr},
    {"export_refuses_special_name", "[s]\na=1\nPATH=/tmp/x\n", {"export", "@", "s"}, 4, "",
     "@: refused: the key \"PATH\" exports as PATH, which is special to shells (--prefix gives "
     "other names); nothing was printed\n", nullptr},
    {"export_prefix_allows_special_keys", "[s]\nPATH=/tmp/x\nLD_PRELOAD=y\n",
     {"export", "@", "s", "--prefix=CONF_"}, 0, "CONF_LD_PRELOAD='y'\nCONF_PATH='/tmp/x'\n", "",
     nullptr},

    // Usage and help.
    {"no_command", kCanonical, {}, 2, "", "no command given", nullptr},
    {"unknown_command", kCanonical, {"frob", "@"}, 2, "", "unknown command 'frob'", nullptr},
    {"unknown_program_option", kCanonical, {"--frob"}, 2, "", "unknown option '--frob'", nullptr},
    {"unknown_command_option", kCanonical, {"get", "@", "net", "ip", "-x"}, 2, "",
     "get: unknown option '-x'", nullptr},
    {"option_of_other_command", kCanonical, {"get", "@", "net", "ip", "--json"}, 2, "",
     "unknown option '--json'", nullptr},
    {"missing_option_argument", kCanonical, {"get", "@", "net", "ip", "--default"}, 2, "",
     "option '--default' needs an argument", nullptr},
    {"too_few_operands", kCanonical, {"set", "@", "net", "ip"}, 2, "",
     "set: expected FILE SECTION KEY VALUE, got 3", nullptr},
    {"too_many_operands", kCanonical, {"sections", "@", "net"}, 2, "", "Try 'kova-conf sections --help'",
     nullptr},
    {"negative_value_without_dashes", kCanonical, {"set", "@", "srv", "port", "-5"}, 0, "", "",
     "[net]\nip=10.0.0.1\nmode=auto\n[srv]\nport=-5\n"},
    {"negative_default", kCanonical, {"get-int", "@", "srv", "gone", "-d", "-5"}, 0, "-5\n", "",
     nullptr},
    {"dash_operand_too_many", kCanonical, {"get", "@", "net", "ip", "-7"}, 2, "",
     "get: unknown option '-7'", nullptr},
    // Options before the command, between operands and after them.
    {"option_before_command", "[a]\n[b]\nk=v\n", {"--json", "dump", "@"}, 0,
     "{\n  \"a\": {},\n  \"b\": {\n    \"k\": \"v\"\n  }\n}\n", "", nullptr},
    {"option_value_before_command", kCanonical, {"-d", "x", "get", "@", "net", "gw"}, 0, "x\n", "",
     nullptr},
    {"option_between_operands", kCanonical, {"get", "@", "net", "--default=x", "gw"}, 0, "x\n",
     "", nullptr},
    {"options_everywhere", kCanonical,
     {"--wait", "1", "set", "-c", "@", "srv", "--no-create", "port", "9", "--dry-run"}, 0,
     "\n@@ -2,4 +2,4 @@\n ip=10.0.0.1\n mode=auto\n [srv]\n-port=8080\n+port=9\n", "", nullptr,
     true},
    {"dashes_before_file_end_options", kCanonical, {"set", "--", "@", "srv", "port", "--dry-run"},
     0, "", "", "[net]\nip=10.0.0.1\nmode=auto\n[srv]\nport=--dry-run\n"},
    {"dashes_before_command", kCanonical, {"--", "get", "@", "net", "ip"}, 0, "10.0.0.1\n", "",
     nullptr},
    // A long option shortened to a unique beginning, before the command or
    // after it, as the command's own options make it unique.
    {"prefix_before_command", kValues, {"--s", ",", "options", "@", "v", "listen"}, 0,
     "a\n b\nc\n", "", nullptr},
    {"prefix_after_command", kValues, {"options", "@", "v", "listen", "--sep=,"}, 0,
     "a\n b\nc\n", "", nullptr},
    {"prefix_of_flag_before_command", "[a]\n[b\n", {"--s", "check", "@"}, 3, "",
     "@: 1 ignored line(s), which --strict does not accept", nullptr},
    {"prefix_ambiguous_without_command", kCanonical, {"--s", "x", "frob"}, 2, "",
     "option '--s' is ambiguous:", nullptr},
    {"prefix_of_other_command", kCanonical, {"get", "@", "net", "ip", "--j"}, 2, "",
     "get: unknown option '--j'", nullptr},
    {"option_of_other_command_before_it", kCanonical, {"--json", "get", "@", "net", "ip"}, 2, "",
     "get: unknown option '--json'", nullptr},
    {"unknown_option_before_command", kCanonical, {"-x", "get", "@", "net", "ip"}, 2, "",
     "unknown option '-x'", nullptr},
    {"help_before_command", nullptr, {"--help", "merge"}, 0,
     "Usage: kova-conf merge FILE OTHER [--canonical] [--dry-run] [--wait SECONDS]\n", "",
     nullptr, true},
    {"help", nullptr, {"--help"}, 0, "Usage: kova-conf COMMAND", "", nullptr, true},
    {"help_lists_exit_codes", nullptr, {"-h"}, 0, "  4  refused", "", nullptr, true},
    {"help_of_command", nullptr, {"get", "--help"}, 0,
     "Usage: kova-conf get FILE SECTION KEY [--default TEXT] [--type TYPE] [--show-origin] "
     "[--layered] [--root DIR]\n", "", nullptr, true},
    {"help_of_command_short", nullptr, {"set", "-h"}, 0, "-n, --no-create", "", nullptr, true},
    {"help_wins_over_operands", kCommented, {"set", "@", "net", "--help"}, 0, "--canonical", "",
     nullptr, true},
    {"version", nullptr, {"--version"}, 0, "kova-conf (KOVAUtils) " KOVA_PROJECT_VERSION "\n", "",
     nullptr},
};
// clang-format on

class ToolTest : public ::testing::TestWithParam<ToolCase> {};

// Replaces only an argument that is exactly "@" or begins with "@dir": "@dir/none.conf" becomes
// none.conf in the case's directory. Text with an "@" elsewhere passes through as it is. An empty
// argument, as in the case with an empty section name, matches neither test and stays empty.
std::string substitute(const std::string& text, const fs::path& file, const fs::path& dir) {
    if (text == "@") return file.string();
    if (text.compare(0, 4, "@dir") == 0) return dir.string() + text.substr(4);
    return text;
}

// Takes the text by value, so the table's string is left alone. A text without "@" comes back
// unchanged, and an empty one stays empty, which the caller then reads as "no error output
// expected".
std::string expandFile(std::string text, const fs::path& file) {
    const size_t at = text.find('@');
    if (at != std::string::npos) text.replace(at, 1, file.string());
    return text;
}

// Sets up the file, runs the tool once, then checks status, output, errors, the file and the
// directory in that order. Most checks are EXPECT, so one failing row still reports what else
// differs.
TEST_P(ToolTest, RunsAsDescribed) {
    const ToolCase& c = GetParam();
    // With an empty root the case directory would be a relative path, and the test would create
    // files in whatever directory it was started from.
    ASSERT_FALSE(scratchRoot().empty());
    const fs::path dir = scratchRoot() / c.name;
    const fs::path file = dir / "test.conf";
    fs::create_directories(dir);
    // Filled only when the row has a file to begin with, and read again only under the same
    // condition further down.
    struct stat before = {};
    if (c.fileBefore != nullptr) {
        writeBytes(file, c.fileBefore);
        ASSERT_EQ(stat(file.c_str(), &before), 0);
    }

    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(substitute(arg, file, dir));
    // The captures are written to the scratch root, outside the case's directory, so the final
    // directory check sees only what the tool itself made.
    const RunResult result = runTool(args, scratchRoot());

    EXPECT_EQ(result.status, c.status) << "stderr: " << result.err;
    if (c.outIsPart) {
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    } else {
        EXPECT_EQ(result.out, c.out);
    }
    const std::string errPart = expandFile(c.errPart, file);
    // An empty expectation needs its own branch: searching for an empty string succeeds in every
    // text, so unexpected messages would go unnoticed.
    if (errPart.empty()) {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_NE(result.err.find(errPart), std::string::npos) << result.err;
    }

    if (c.fileAfter != nullptr) {
        EXPECT_EQ(readBytes(file), c.fileAfter);
    } else if (c.fileBefore != nullptr) {
        // Equal bytes are not enough for a row that expects no change. A save that writes a new
        // file and renames it over the old one leaves a different inode, so the inode number shows
        // whether the tool held back from saving.
        EXPECT_EQ(readBytes(file), c.fileBefore);
        struct stat after = {};
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    } else {
        // Covers refused, failed and dry runs on a file that was never there: none of them may
        // create it.
        EXPECT_FALSE(fs::exists(file));
    }
    // Nothing but the file itself (and its lock file): no temporary file is
    // left behind.
    for (const std::string& name : kova_test::WithoutLockFiles(kova_test::DirectoryEntries(dir))) {
        EXPECT_EQ(dir / name, file);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolTest, ::testing::ValuesIn(kCases), kova_test::CaseName());

// A changing command on a character device that never ends reads no text
// to keep from it (it would read for ever): the store is written to it, as
// a save would write it.
TEST(ToolSave, EndlessDeviceIsNotReadAsAText) {
    // Linux discards what is written to /dev/zero, so there is no content to check afterwards. The
    // test rests on the command ending at all, with status 0 and nothing printed.
    const RunResult result = runTool({"set", "/dev/zero", "s", "k", "v"}, scratchRoot());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
}

// A file name is quoted in a message with its control bytes escaped: a
// name from a glob can neither forge a second line nor reach the terminal.
TEST(ToolOutput, FileNamesInMessagesAreEscaped) {
    const fs::path dir = scratchRoot() / "escaped_names";
    fs::create_directories(dir);
    // Holds a line feed and the escape sequence that clears a terminal. The file is not created,
    // since the failing read is what makes the tool print the name.
    const std::string name = "no\n\x1b[2Jfile.conf";
    const RunResult result = runTool({"get", (dir / name).string(), "s", "k"}, scratchRoot());
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find("no\\x0a\\x1b[2Jfile.conf: cannot read"), std::string::npos)
        << result.err;
    // Checks the raw output for the escape byte itself; the expected text above contains only its
    // printable form. Exactly one line feed may occur, the one that ends the message, so the line
    // feed in the name cannot split it in two.
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

// A save that fails part way (here a file-size limit) leaves the old file
// byte for byte and no temporary file.
TEST(ToolSave, FailedWriteLeavesFileUntouched) {
    const fs::path dir = scratchRoot() / "failed_write";
    fs::create_directories(dir);
    const fs::path file = dir / "test.conf";
    writeBytes(file, kCanonical);
    RunSetup setup;
    // The new value alone is 8192 bytes, so the save must run into this limit. The captured
    // standard error is a file under the same limit, and its short message still fits.
    setup.fileSizeLimit = 4096;  // room for the error message on stderr
    const RunResult result =
        runTool({"set", file.string(), "net", "ip", std::string(8192, '1')}, scratchRoot(), setup);
    EXPECT_EQ(result.status, 5);
    EXPECT_NE(result.err.find(file.string() + ": cannot save"), std::string::npos) << result.err;
    EXPECT_EQ(readBytes(file), kCanonical);
    // The lock file beside the edited file stays after the command, even a failed one. It is
    // therefore expected here, while a temporary file would make the lists differ.
    EXPECT_EQ(kova_test::DirectoryEntries(dir),
              (std::vector<std::string>{".test.conf.lock", "test.conf"}));
}

// /dev/full fails each write with "no space left on device". The data is read without trouble, so
// status 5 can only come from the tool noticing that its output was lost.
TEST(ToolOutput, WriteErrorOnStandardOutputIsReported) {
    const fs::path dir = scratchRoot() / "stdout_full";
    fs::create_directories(dir);
    const fs::path file = dir / "test.conf";
    writeBytes(file, kCanonical);
    RunSetup setup;
    setup.stdoutPath = "/dev/full";
    const RunResult result = runTool({"dump", file.string()}, scratchRoot(), setup);
    EXPECT_EQ(result.status, 5);
    EXPECT_NE(result.err.find("standard output: write error"), std::string::npos) << result.err;
}

// A commented file with CRLF line ends, edited by each changing command:
// the exact bytes afterwards, as an edit and in canonical layout.
const char kServiceFile[] =
    "# service settings\r\n"
    "[network]\r\n"
    "  port = 80\r\n"
    "; the host\r\n"
    "host=a.example\r\n"
    "\r\n"
    "[old]\r\n"
    "x = 1\r\n"
    "y=2\r\n"
    "\r\n"
    "[tail]\r\n"
    "z=3\r\n";

// One changing command with two expected results, since ToolGoldenTest runs it once as an edit and
// once with --canonical, each time on a fresh copy of kServiceFile.
struct GoldenCase {
    const char* name;
    std::vector<std::string> args;  // "@" is the file
    // Keeps CRLF line ends, comments, blank lines and the blanks around '='. Lines that the
    // command adds take CRLF too.
    const char* edited;             // the file after the command
    // Always LF, with sections and keys sorted and comments gone: host comes before port here,
    // although the input has them the other way round.
    const char* canonical;          // the file after it with --canonical
};

std::ostream& operator<<(std::ostream& os, const GoldenCase& c) {
    return os << c.name;
}

// clang-format off
const GoldenCase kGoldenCases[] = {
    {"set_existing_key", {"set", "@", "network", "port", "9090"},
     "# service settings\r\n[network]\r\n  port = 9090\r\n; the host\r\nhost=a.example\r\n\r\n"
     "[old]\r\nx = 1\r\ny=2\r\n\r\n[tail]\r\nz=3\r\n",
     "[network]\nhost=a.example\nport=9090\n[old]\nx=1\ny=2\n[tail]\nz=3\n"},
    {"set_new_key", {"set", "@", "network", "mode", "fast"},
     "# service settings\r\n[network]\r\n  port = 80\r\n; the host\r\nhost=a.example\r\n"
     "mode=fast\r\n\r\n[old]\r\nx = 1\r\ny=2\r\n\r\n[tail]\r\nz=3\r\n",
     "[network]\nhost=a.example\nmode=fast\nport=80\n[old]\nx=1\ny=2\n[tail]\nz=3\n"},
    {"set_new_section", {"set", "@", "added", "k", "v"},
     "# service settings\r\n[network]\r\n  port = 80\r\n; the host\r\nhost=a.example\r\n\r\n"
     "[old]\r\nx = 1\r\ny=2\r\n\r\n[tail]\r\nz=3\r\n[added]\r\nk=v\r\n",
     "[added]\nk=v\n[network]\nhost=a.example\nport=80\n[old]\nx=1\ny=2\n[tail]\nz=3\n"},
    {"set_same_value", {"set", "@", "old", "x", "1"}, kServiceFile,
     "[network]\nhost=a.example\nport=80\n[old]\nx=1\ny=2\n[tail]\nz=3\n"},
    {"unset", {"unset", "@", "old", "x"},
     "# service settings\r\n[network]\r\n  port = 80\r\n; the host\r\nhost=a.example\r\n\r\n"
     "[old]\r\ny=2\r\n\r\n[tail]\r\nz=3\r\n",
     "[network]\nhost=a.example\nport=80\n[old]\ny=2\n[tail]\nz=3\n"},
    {"remove_section", {"remove-section", "@", "old"},
     "# service settings\r\n[network]\r\n  port = 80\r\n; the host\r\nhost=a.example\r\n\r\n"
     "[tail]\r\nz=3\r\n",
     "[network]\nhost=a.example\nport=80\n[tail]\nz=3\n"},
    {"empty_section", {"empty-section", "@", "old"},
     "# service settings\r\n[network]\r\n  port = 80\r\n; the host\r\nhost=a.example\r\n\r\n"
     "[old]\r\n\r\n[tail]\r\nz=3\r\n",
     "[network]\nhost=a.example\nport=80\n[old]\n[tail]\nz=3\n"},
};
// clang-format on

class ToolGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

// Checks whole files byte by byte, so an edit that touched a line it had no reason to touch would
// show up even when the data still reads the same.
TEST_P(ToolGoldenTest, EditsExactBytes) {
    const GoldenCase& c = GetParam();
    for (const bool canonical : {false, true}) {
        SCOPED_TRACE(canonical ? "--canonical" : "edit");
        // The suffix gives the two passes separate directories. Each then starts without a lock
        // file, and the directory listing at the end speaks for one run only.
        const fs::path dir =
            scratchRoot() / (std::string("golden_") + c.name + (canonical ? "_c" : ""));
        fs::create_directories(dir);
        const fs::path file = dir / "svc.conf";
        writeBytes(file, kServiceFile);
        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(arg == "@" ? file.string() : arg);
        // Goes after the operands, which the tool accepts because options may stand anywhere
        // before a "--".
        if (canonical) args.push_back("--canonical");
        const RunResult result = runTool(args, scratchRoot());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(readBytes(file), canonical ? c.canonical : c.edited);
        // The lock file is named after the edited file, with a dot in front and ".lock" behind. It
        // is there even for the row that sets a value the file already has.
        EXPECT_EQ(kova_test::DirectoryEntries(dir.string()),
                  (std::vector<std::string>{".svc.conf.lock", "svc.conf"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Edits, ToolGoldenTest, ::testing::ValuesIn(kGoldenCases),
                         kova_test::CaseName());

// Where a file is wrong: exact standard error ("@" is the file), with the
// line numbers, and the exit status.
struct WhereCase {
    const char* name;
    const char* file;
    // The command comes first and must be present, since the path is inserted at position 1:
    // {"get", "a", "k"} runs as get FILE a k.
    std::vector<std::string> args;  // the file is inserted after the command
    int status;
    // Compared in full, so an extra or missing warning fails the case. Each "@" in it stands for
    // the file, as several lines may name it.
    const char* err;
};

std::ostream& operator<<(std::ostream& os, const WhereCase& c) {
    return os << c.name;
}

// clang-format off
const WhereCase kWhereCases[] = {
    {"key_before_header", "# c\n\nk=v\n[a]\n", {"get", "a", "k"}, 3,
     "@:3: key line before the first section header\n"},
    {"repeated_header", "[a]\n[b]\nk=v\n\n[a]\n", {"check"}, 3,
     "@:5: section [a] repeated; first opened at line 1\n"},
    {"repeated_header_escaped", "[a\x1b]52;c;eA==\x07]\n[a\x1b]52;c;eA==\x07]\n", {"check"}, 3,
     "@:2: section [a\\x1b]52;c;eA==\\x07] repeated; first opened at line 1\n"},
    {"repeated_header_on_edit", "[b]\n[a]\n[b]\n", {"set", "a", "k", "v"}, 3,
     "@:3: section [b] repeated; first opened at line 1\n"},
    {"byte_order_mark", "\xEF\xBB\xBF[a]\nk=v\n", {"sections"}, 3,
     "@:1: note: the file begins with a UTF-8 byte-order mark, which the format reads as text: a "
     "section header on this line is no header\n"
     "@:2: key line before the first section header\n"},
    {"byte_order_mark_on_edit", "\xEF\xBB\xBF[a]\nk=v\n", {"set", "a", "k", "w"}, 3,
     "@:1: note: the file begins with a UTF-8 byte-order mark, which the format reads as text: a "
     "section header on this line is no header\n"
     "@:2: key line before the first section header\n"},
    {"unclosed_header", "[a]\nk=v\n[b\nj=w\n", {"check"}, 0,
     "@:3: warning: line ignored (looks like an unclosed header)\n"},
    {"no_equals", "[a]\n\njunk\n", {"check"}, 0, "@:3: warning: line ignored (no '=')\n"},
    {"empty_key", "[a]\n = v\n", {"check"}, 0, "@:2: warning: line ignored (empty key)\n"},
    {"continuation_line", "[a]\nk = v\n  more\n\n  alone\n", {"check"}, 0,
     "@:3: warning: a continuation line in other INI dialects; ignored here\n"
     "@:5: warning: a continuation line in other INI dialects; ignored here\n"},
    {"byte_order_mark_in_check", "\xEF\xBB\xBF[a]\n", {"check"}, 0,
     "@:1: note: the file begins with a UTF-8 byte-order mark, which the format reads as text: a "
     "section header on this line is no header\n"
     "@:1: warning: line ignored (no '=')\n"},
    {"warnings_then_failure", "[a]\n[b\nk\n[a]\n", {"check"}, 3,
     "@:2: warning: line ignored (looks like an unclosed header)\n"
     "@:3: warning: line ignored (no '=')\n"
     "@:4: section [a] repeated; first opened at line 1\n"},
    {"strict_fails_on_ignored", "[a]\n[b\n", {"check", "--strict"}, 3,
     "@:2: warning: line ignored (looks like an unclosed header)\n"
     "@: 1 ignored line(s), which --strict does not accept\n"},
    {"strict_clean_file", "# ok\n[a]\nk=v\n", {"check", "--strict"}, 0, ""},
    {"only_check_warns", "[a]\njunk\nk=v\n", {"get", "a", "k"}, 0, ""},
};
// clang-format on

class ToolWhereTest : public ::testing::TestWithParam<WhereCase> {};

// Runs the command on the row's file and compares the whole error output, line numbers included,
// then makes sure that the file still holds what it held before.
TEST_P(ToolWhereTest, NamesFileAndLine) {
    const WhereCase& c = GetParam();
    const fs::path dir = scratchRoot() / (std::string("where_") + c.name);
    fs::create_directories(dir);
    const fs::path file = dir / "x.conf";
    writeBytes(file, c.file);
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, file.string());
    const RunResult result = runTool(args, scratchRoot());
    EXPECT_EQ(result.status, c.status);
    std::string expected = c.err;
    // Starts again from the front after each replacement and ends when no "@" is left. This
    // requires a scratch path that has no "@" in it.
    for (size_t at; (at = expected.find('@')) != std::string::npos;) {
        expected.replace(at, 1, file.string());
    }
    EXPECT_EQ(result.err, expected);
    // The rows that use set work on files that do not load, so they too must leave the bytes
    // alone.
    EXPECT_EQ(readBytes(file), c.file);
}

INSTANTIATE_TEST_SUITE_P(Reports, ToolWhereTest, ::testing::ValuesIn(kWhereCases),
                         kova_test::CaseName());

// Standard input, '-' or /dev/stdin, fed through a pipe: read once, and a
// changing command writes the edited text to standard output, or the text
// as it was read when it finds nothing to change or refuses.
struct StreamCase {
    const char* name;
    std::vector<std::string> args;
    // Fed through a pipe, which cannot be rewound: a command that tried to read its input a second
    // time would find it empty.
    const char* input;
    int status;
    // Exact. For a changing command this is the complete edited text, or the unchanged input with
    // status 1 or 4; a file that does not load and a dry run that finds nothing to change print
    // nothing.
    const char* out;
    const char* errPart;  // "" means empty
};

std::ostream& operator<<(std::ostream& os, const StreamCase& c) {
    return os << c.name;
}

// clang-format off
const StreamCase kStreamCases[] = {
    {"dump_dash", {"dump", "-"}, kCommented, 0, kCanonical, ""},
    {"dump_dev_stdin", {"dump", "/dev/stdin"}, kCommented, 0, kCanonical, ""},
    {"get_dash", {"get", "-", "srv", "port"}, kCommented, 0, "8080\n", ""},
    {"get_dash_show_origin", {"get", "--show-origin", "-", "srv", "port"}, kCommented, 0,
     "(standard input):7\t8080\n", ""},
    {"check_dash_names_stdin", {"check", "-"}, kBadFile, 3, "",
     "(standard input):1: key line before the first section header"},
    {"set_dash_prints_edit", {"set", "-", "net", "ip", "2"}, kCommented, 0,
     "# network\n[net]\nip = 2\nmode=auto\n\n[srv]\nport=8080\n", ""},
    {"set_dev_stdin_prints_edit", {"set", "/dev/stdin", "net", "ip", "-2"}, kCommented, 0,
     "# network\n[net]\nip = -2\nmode=auto\n\n[srv]\nport=8080\n", ""},
    {"set_dash_canonical", {"set", "-", "net", "ip", "2", "-c"}, kCommented, 0,
     "[net]\nip=2\nmode=auto\n[srv]\nport=8080\n", ""},
    {"set_dash_same_value", {"set", "-", "srv", "port", "8080"}, kCommented, 0, kCommented, ""},
    {"unset_dash", {"unset", "-", "net", "mode"}, kCommented, 0,
     "# network\n[net]\nip = 10.0.0.1\n\n[srv]\nport=8080\n", ""},
    {"set_dash_empty_input", {"set", "-", "s", "k", "v"}, "", 0, "[s]\nk=v\n", ""},
    {"unset_dash_missing_hands_on", {"unset", "-", "net", "nokey"}, kCommented, 1, kCommented, ""},
    {"remove_section_dash_missing_hands_on", {"remove-section", "-", "nosuch"}, kCommented, 1,
     kCommented, ""},
    {"set_dash_refused_hands_on", {"set", "-", "net", "ip", " 2"}, kCommented, 4, kCommented,
     "refused"},
    {"set_dash_bad_file_prints_nothing", {"set", "-", "s", "k", "v"}, kBadFile, 3, "",
     "(standard input):1:"},
    {"set_dash_dry_run_prints_diff", {"set", "-", "net", "ip", "2", "--dry-run"}, kCommented, 0,
     "--- -\n+++ -\n@@ -1,6 +1,6 @@\n # network\n [net]\n-ip = 10.0.0.1\n+ip = 2\n mode=auto\n"
     " \n [srv]\n", ""},
    {"unset_dash_dry_run_missing_prints_nothing", {"unset", "-", "net", "gw", "--dry-run"},
     kCommented, 1, "", ""},
};
// clang-format on

class ToolStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ToolStreamTest, ReadsStandardInputOnce) {
    const StreamCase& c = GetParam();
    RunSetup setup;
    // A string that outlives the run, because the callback holds a reference to it and is called
    // inside runTool.
    const std::string input = c.input;
    setup.feedStdin = [&input](int fd) {
        writeText(fd, input);
    };
    const fs::path dir = scratchRoot() / (std::string("stream_") + c.name);
    fs::create_directories(dir);
    // Relative operands resolve here: no file named '-' may appear.
    const fs::path before = fs::current_path();
    // The child inherits the working directory at the fork. It belongs to the whole test process,
    // so it is set back right after the run, before the checks.
    fs::current_path(dir);
    const RunResult result = runTool(c.args, scratchRoot(), setup);
    fs::current_path(before);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    if (*c.errPart == '\0') {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_NE(result.err.find(c.errPart), std::string::npos) << result.err;
    }
    // Neither a file named "-" nor a lock file for one may appear: an edit of standard input
    // leaves nothing on disk. The captures do not get in the way, being written to the scratch
    // root.
    EXPECT_TRUE(fs::is_empty(dir));
}

INSTANTIATE_TEST_SUITE_P(Streams, ToolStreamTest, ::testing::ValuesIn(kStreamCases),
                         kova_test::CaseName());

// Layered configuration over two roots, "@/etc" above "@/usr" ("@" is the
// tree): app/app.conf in both (etc's, without a final newline, wins), its
// drop-ins 10-a (usr), 20-b (etc over usr's) and 30-off (masked by etc's
// empty one), and the directory new/ without a configuration.
struct LayeredCase {
    const char* name;
    // Only "@/" is replaced, by the case's own tree, so one table can name paths that differ from
    // case to case.
    std::vector<std::string> args;  // "@/" in an argument is the tree's
    int status;
    const char* out;      // exact standard output, "@/" the tree's
    const char* errPart;  // "" means empty
    // Relative to the tree. The file named here is also the one that the final comparison of
    // unchanged files leaves out.
    const char* file;     // a file of the tree to check afterwards, or nullptr
    const char* text;     // what it holds; nullptr: it does not exist
};

std::ostream& operator<<(std::ostream& os, const LayeredCase& c) {
    return os << c.name;
}

// The order carries meaning: the first root wins over the second, and a drop-in made by set goes
// below the first. A macro is used because the four strings have to be spliced into initialiser
// lists.
#define KOVA_ROOTS "--root", "@/etc", "--root", "@/usr"

// clang-format off
const LayeredCase kLayeredCases[] = {
    {"cat_config", {"cat-config", KOVA_ROOTS, "app/app.conf"}, 0,
     "# @/etc/app/app.conf\n[s]\nk=etc\n# @/usr/app/app.conf.d/10-a.conf\n[s]\nj=2\n"
     "# @/etc/app/app.conf.d/20-b.conf\n[t]\nx=1\n", "", nullptr, nullptr},
    {"cat_config_nothing_found", {"cat-config", KOVA_ROOTS, "none.conf"}, 0, "", "", nullptr,
     nullptr},
    {"get_main_file", {"get", "--layered", KOVA_ROOTS, "app/app.conf", "s", "k"}, 0, "etc\n", "",
     nullptr, nullptr},
    {"get_from_drop_in", {"--layered", "get", "app/app.conf", "s", "j", KOVA_ROOTS}, 0, "2\n", "",
     nullptr, nullptr},
    {"get_show_origin", {"get", "--layered", KOVA_ROOTS, "--show-origin", "app/app.conf", "s",
     "j"}, 0, "@/usr/app/app.conf.d/10-a.conf:2\t2\n", "", nullptr, nullptr},
    {"get_show_origin_default", {"get", "--layered", KOVA_ROOTS, "--show-origin", "app/app.conf",
     "s", "none", "-d", "x"}, 0, "\tx\n", "", nullptr, nullptr},
    {"dump_show_origin", {"dump", "--layered", KOVA_ROOTS, "--show-origin", "app/app.conf"}, 0,
     "[s]\n@/usr/app/app.conf.d/10-a.conf:2\tj=2\n@/etc/app/app.conf:2\tk=etc\n[t]\n"
     "@/etc/app/app.conf.d/20-b.conf:2\tx=1\n", "", nullptr, nullptr},
    {"sections", {"sections", "--layered", KOVA_ROOTS, "app/app.conf"}, 0, "s\nt\n", "", nullptr,
     nullptr},
    {"export", {"export", "--layered", KOVA_ROOTS, "app/app.conf", "s"}, 0, "j='2'\nk='etc'\n",
     "", nullptr, nullptr},
    {"check_names_the_drop_in", {"check", "--layered", KOVA_ROOTS, "bad/bad.conf"}, 3, "",
     "@/usr/bad/bad.conf.d/5.conf:3: section [s] repeated; first opened at line 1\n", nullptr,
     nullptr},
    {"set_drop_in", {"set", "--layered", KOVA_ROOTS, "--drop-in", "50-local", "app/app.conf", "s",
     "k", "local"}, 0, "", "", "etc/app/app.conf.d/50-local.conf", "[s]\nk=local\n"},
    {"set_drop_in_of_directory_name", {"set", "--layered", KOVA_ROOTS, "--drop-in", "x",
     "app/app.conf.d", "s", "k", "v"}, 0, "", "", "etc/app/app.conf.d/x.conf", "[s]\nk=v\n"},
    {"set_makes_drop_in_directory", {"set", "--layered", KOVA_ROOTS, "--drop-in", "1",
     "new/new.conf", "s", "k", "v"}, 0, "", "", "etc/new/new.conf.d/1.conf", "[s]\nk=v\n"},
    {"refused_set_makes_no_drop_in", {"set", "--layered", KOVA_ROOTS, "--drop-in", "1",
     "new/new.conf", "s", "k", " v"}, 4, "", "refused", "etc/new/new.conf.d/1.conf", nullptr},
    {"dry_run_makes_no_directory", {"set", "--layered", KOVA_ROOTS, "--drop-in", "1",
     "new/new.conf", "s", "k", "v", "--dry-run"}, 0, "--- @/etc/new/new.conf.d/1.conf\n"
     "+++ @/etc/new/new.conf.d/1.conf\n@@ -0,0 +1,2 @@\n+[s]\n+k=v\n", "",
     "etc/new/new.conf.d", nullptr},
    {"unset_drop_in", {"unset", "--layered", KOVA_ROOTS, "--drop-in", "20-b", "app/app.conf",
     "t", "x"}, 0, "", "", "etc/app/app.conf.d/20-b.conf", "[t]\n"},
    {"layered_edit_needs_drop_in", {"set", "--layered", KOVA_ROOTS, "app/app.conf", "s", "k",
     "v"}, 2, "", "set: --layered needs --drop-in BASE", nullptr, nullptr},
    {"drop_in_needs_layered", {"unset", "--drop-in", "x", "@/etc/app/app.conf", "s", "k"}, 2, "",
     "unset: --drop-in needs --layered", "etc/app/app.conf", "[s]\nk=etc"},
    {"drop_in_with_slash", {"set", "--layered", KOVA_ROOTS, "--drop-in", "../x", "app/app.conf",
     "s", "k", "v"}, 2, "", "--drop-in '../x' is not a plain name", nullptr, nullptr},
    {"drop_in_with_suffix", {"set", "--layered", KOVA_ROOTS, "--drop-in", "x.conf", "app/app.conf",
     "s", "k", "v"}, 2, "", "--drop-in 'x.conf' is not a plain name", nullptr, nullptr},
    {"layered_edit_stays_below_the_root", {"set", "--layered", KOVA_ROOTS, "--drop-in", "x",
     "app/../../usr/app/app.conf", "s", "k", "v"}, 2, "", "is not a path below the roots",
     nullptr, nullptr},
    {"root_needs_layered", {"get", "--root", "@/etc", "@/etc/app/app.conf", "s", "k"}, 2, "",
     "get: --root needs --layered", nullptr, nullptr},
    {"show_origin_not_with_json", {"dump", "--show-origin", "--json", "@/etc/app/app.conf"}, 2, "",
     "--show-origin and --json do not go together", nullptr, nullptr},
    {"show_origin_of_a_file", {"get", "--show-origin", "@/usr/app/app.conf", "s", "j"}, 0,
     "@/usr/app/app.conf:3\t1\n", "", nullptr, nullptr},
};
// clang-format on

#undef KOVA_ROOTS

class ToolLayeredTest : public ::testing::TestWithParam<LayeredCase> {};

// "@/" in `text` made the tree's path ("@@" of a diff stays).
std::string withTree(std::string text, const std::string& tree) {
    // Replaces the "@" and keeps the slash, then moves on by the length of the inserted path, so
    // text that came from the tree's own path is not searched again. With a tree of /t, "#
    // @/etc/app" becomes "# /t/etc/app", while the "@@ -0,0" of a diff has no slash after its "@"
    // and stays.
    for (size_t at = 0; (at = text.find("@/", at)) != std::string::npos; at += tree.size()) {
        text.replace(at, 1, tree);
    }
    return text;
}

// Builds the same two-root tree for each case, runs one command on it, and then checks the output,
// the one file the command may have touched, and that the others still hold their first contents.
TEST_P(ToolLayeredTest, ReadsAndEditsTheLayers) {
    const LayeredCase& c = GetParam();
    const fs::path tree = scratchRoot() / (std::string("layered_") + c.name);
    // Each file makes one rule visible. The main file sets j to 1 and the drop-in 10-a raises it
    // to 2. The first root's 20-b hides the second root's, so x is 1 and not 0. The empty 30-off
    // hides its namesake, so y never shows up. The main file of the first root lacks a final
    // newline, which cat-config has to supply before the next header.
    const std::vector<std::pair<const char*, const char*>> files = {
        {"etc/app/app.conf", "[s]\nk=etc"},
        {"usr/app/app.conf", "[s]\nk=usr\nj=1\n"},
        {"usr/app/app.conf.d/10-a.conf", "[s]\nj=2\n"},
        {"usr/app/app.conf.d/20-b.conf", "[t]\nx=0\n"},
        {"etc/app/app.conf.d/20-b.conf", "[t]\nx=1\n"},
        {"usr/app/app.conf.d/30-off.conf", "[t]\ny=1\n"},
        {"etc/app/app.conf.d/30-off.conf", ""},
        {"usr/bad/bad.conf.d/5.conf", "[s]\nk=1\n[s]\n"},
    };
    for (const auto& file : files) {
        fs::create_directories((tree / file.first).parent_path());
        writeBytes(tree / file.first, file.second);
    }
    // A directory without a configuration, where the tool must make new.conf.d by itself when it
    // writes a drop-in, and must not make it for a refused change or a dry run.
    fs::create_directories(tree / "etc/new");
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(withTree(arg, tree.string()));
    const RunResult result = runTool(args, scratchRoot());
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, withTree(c.out, tree.string()));
    if (*c.errPart == '\0') {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_NE(result.err.find(withTree(c.errPart, tree.string())), std::string::npos)
            << result.err;
    }
    // Three possibilities: a file with known contents, a path that must not exist, or, with no
    // file named, nothing to check here.
    if (c.file != nullptr && c.text != nullptr) {
        EXPECT_EQ(readBytes(tree / c.file), c.text);
    } else if (c.file != nullptr) {
        EXPECT_FALSE(fs::exists(tree / c.file));
    }
    // Every file but the one edited is as it was.
    for (const auto& file : files) {
        // Both sides are joined to the tree so that paths are compared. The members are plain C
        // string pointers, and comparing those directly would compare addresses instead of names.
        if (c.file == nullptr || tree / file.first != tree / c.file) {
            EXPECT_EQ(readBytes(tree / file.first), file.second) << file.first;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layers, ToolLayeredTest, ::testing::ValuesIn(kLayeredCases),
                         kova_test::CaseName());

// A reading command streams its input: a long one through a pipe costs
// time, not memory (a whole-input copy would take over 64 MiB here).
TEST(ToolStreams, LongInputKeepsMemoryBounded) {
    RunSetup setup;
    setup.feedStdin = [](int fd) {
        writeText(fd, "[s]\n");
        // Built once, outside the loop. Each line has 12 bytes, so the block ends at 87382 lines,
        // or 1048584 bytes, and 96 blocks make a little over 96 MiB of input.
        const std::string block = [] {
            std::string lines;
            while (lines.size() < (1u << 20)) lines += "key = value\n";
            return lines;
        }();
        for (int i = 0; i < 96; ++i) writeText(fd, block);
    };
    // Under AddressSanitizer freed blocks are held back in a quarantine,
    // which is the sanitizer's memory, not the tool's: it is switched off.
    const char* asanOptions = getenv("ASAN_OPTIONS");
    // Copied before setenv changes the variable, because the pointer that getenv returned may not
    // stay valid. The pointer itself is used afterwards only to tell "was set" from "was not set".
    const std::string saved = asanOptions != nullptr ? asanOptions : "";
    // Appends to the options already present instead of replacing them: "a=1" becomes
    // "a=1:quarantine_size_mb=0". It is set in the test process, and the tool inherits it through
    // the fork and exec.
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(),
           1);
    const RunResult result = runTool({"get", "-", "s", "key"}, scratchRoot(), setup);
    // Puts the environment back for the tests that follow. A variable that was not set is removed
    // again, since an empty one would not be the same thing.
    if (asanOptions != nullptr) {
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    EXPECT_EQ(result.status, 0) << result.err;
    // The key is repeated millions of times in one section, yet exactly one line is expected.
    EXPECT_EQ(result.out, "value\n");
    // 32 MiB, about a third of the input. The bound would also hold for a tool that never ran
    // properly, as the figure is then 0, so it means something only together with the status check
    // above.
    EXPECT_LT(result.peakRssKiB, 32 * 1024);
}

// Polls for the end of a started tool; kills it after `seconds`.
int waitToolWithin(pid_t child, double seconds) {
    // The steady clock is not moved by changes of the system time, so the limit holds even if the
    // clock is set meanwhile. Fractions of a second are allowed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG makes waitpid return 0 at once while the tool is still running, and the loop
        // then sleeps for a millisecond before it asks again.
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(1000);
    }
    // A hung tool is killed and then also waited for, so that it leaves no zombie and holds no
    // file or lock when the next test starts.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Kept apart from -1, which stands for a tool that ended by a signal without this function's
    // doing.
    return -2;  // hung
}

// A FIFO that nobody writes to fails at once, for reading and changing
// commands alike, instead of waiting for a writer that may never come.
TEST(ToolStreams, FifoWithoutWriterFailsAtOnce) {
    // Opening a FIFO for reading normally blocks until somebody opens it for writing, and no one
    // does here. The runs go through startTool and waitToolWithin because runTool would wait
    // without limit if the tool hung.
    const fs::path dir = scratchRoot() / "fifo";
    fs::create_directories(dir);
    const fs::path fifo = dir / "fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path out = dir / "out.txt";
    const fs::path err = dir / "err.txt";
    EXPECT_EQ(waitToolWithin(startTool({"check", fifo.string()}, out, err, RunSetup(), -1), 1.0),
              3);
    EXPECT_EQ(readBytes(err),
              "kova-conf: " + fifo.string() + ": cannot read: a FIFO without a writer\n");
    EXPECT_EQ(waitToolWithin(
                  startTool({"set", fifo.string(), "s", "k", "v"}, out, err, RunSetup(), -1), 1.0),
              3);
    // Empty because startTool truncates the capture file at each start, and the failed set prints
    // nothing to standard output.
    EXPECT_EQ(readBytes(out), "");
}

// Concurrent edits of one file: every one keeps its change, also through a
// symbolic link and when the file does not exist yet, while a reader that
// runs all along never finds a file that does not load.
struct ConcurrentCase {
    const char* name;
    const char* fileBefore;  // nullptr: no file
    // Sends the odd-numbered writers through link.conf. They exclude the others only if the lock
    // belongs to the file that the link points to.
    bool halfThroughLink;
};

std::ostream& operator<<(std::ostream& os, const ConcurrentCase& c) {
    return os << c.name;
}

const ConcurrentCase kConcurrentCases[] = {
    {"existing_file", "# shared by many\n[s]\nfirst = 1\n", false},
    {"half_through_symlink", "# shared by many\n[s]\nfirst = 1\n", true},
    {"missing_file", nullptr, false},
};

class ToolConcurrentTest : public ::testing::TestWithParam<ConcurrentCase> {};

// Starts forty writers at once, each adding a key of its own, and keeps checking the file with a
// reader until the last one has ended. If two writers worked from the same old text, one key would
// be missing at the end.
TEST_P(ToolConcurrentTest, KeepsEveryUpdate) {
    const ConcurrentCase& c = GetParam();
    constexpr int kWriters = 40;
    const fs::path dir = scratchRoot() / (std::string("concurrent_") + c.name);
    const fs::path logs = dir / "logs";
    fs::create_directories(logs);
    const fs::path file = dir / "shared.conf";
    const fs::path link = dir / "link.conf";
    if (c.fileBefore != nullptr) writeBytes(file, c.fileBefore);
    // The target is relative, so it is looked up beside the link. In the case without a file the
    // link dangles until a writer has created its target.
    fs::create_symlink("shared.conf", link);

    std::vector<pid_t> writers;
    for (int i = 0; i < kWriters; ++i) {
        // Only the path differs between the two halves; both are to end up in the same file.
        const fs::path target = c.halfThroughLink && i % 2 == 1 ? link : file;
        const std::string n = std::to_string(i);
        writers.push_back(startTool({"set", target.string(), "s", "k" + n, "v" + n},
                                    logs / ("out" + n), logs / ("err" + n), RunSetup(), -1));
    }
    int reads = 0;
    int failedReads = 0;
    // -1 means "still running". A writer that ends by a signal is therefore recorded as 128; with
    // -1 the loop would wait for it a second time and never finish.
    std::vector<int> statuses(kWriters, -1);
    for (int running = kWriters; running > 0;) {
        // The reader runs only when the file exists from the start, because check on a missing
        // file fails with status 3 and would count as a broken read.
        if (c.fileBefore != nullptr) {
            // Runs one complete check before the writers are polled. It waits for that process
            // alone, so it cannot take the exit status of a writer.
            const int status = waitTool(
                startTool({"check", file.string()}, logs / "rout", logs / "rerr", RunSetup(), -1));
            ++reads;
            if (status != 0) ++failedReads;
        }
        for (int i = 0; i < kWriters; ++i) {
            int status = 0;
            // With a reader, the writers are only polled, so that the next check can start at
            // once. Without one there is nothing else to do, and a blocking wait avoids spinning.
            if (statuses[i] == -1 &&
                waitpid(writers[i], &status, c.fileBefore ? WNOHANG : 0) == writers[i]) {
                statuses[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                --running;
            }
        }
    }
    EXPECT_EQ(failedReads, 0) << readBytes(logs / "rerr");
    if (c.fileBefore != nullptr) {
        EXPECT_GT(reads, 0);
    }
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(statuses[i], 0) << i << ": " << readBytes(logs / ("err" + std::to_string(i)));
    }
    const RunResult keys = runTool({"keys", file.string(), "s"}, scratchRoot());
    std::istringstream lines(keys.out);
    int kept = 0;
    // Counts the keys that the writers added, k0 to k39. The key "first", which was there before,
    // starts with another letter and is left out.
    for (std::string line; std::getline(lines, line);) kept += line.compare(0, 1, "k") == 0;
    EXPECT_EQ(kept, kWriters);
    if (c.fileBefore != nullptr) {
        EXPECT_EQ(readBytes(file).compare(0, 17, "# shared by many\n"), 0);
    }
    // A save that renamed its new file over the link would have turned link.conf into a regular
    // file and cut it off from shared.conf.
    EXPECT_TRUE(fs::is_symlink(link));
    fs::remove_all(logs);
    // There is one lock file, named after shared.conf and none after link.conf, which shows that
    // both paths led to the same lock. The logs are removed first because they belong to the test.
    EXPECT_EQ(kova_test::DirectoryEntries(dir.string()),
              (std::vector<std::string>{".shared.conf.lock", "link.conf", "shared.conf"}));
}

INSTANTIATE_TEST_SUITE_P(Lock, ToolConcurrentTest, ::testing::ValuesIn(kConcurrentCases),
                         kova_test::CaseName());

// The output of a shell command line.
std::string shellOutput(const std::string& command) {
    // Returns standard output only; the command's exit status is dropped, and its errors are
    // included only if the command line redirects them. A shell that cannot be started gives an
    // empty string.
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    // Appends by length, so NUL bytes in the output would be kept, and ends when fread returns 0
    // at the end of the output.
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    pclose(pipe);
    return out;
}

// merge: OTHER, from a file or from standard input, set in FILE in one edit
// that keeps FILE's layout; an OTHER that does not load leaves FILE as it
// was.
TEST(ToolMerge, SetsEverySectionAndKeyOfOther) {
    const fs::path dir = scratchRoot() / "merge";
    fs::create_directories(dir);
    const fs::path file = dir / "svc.conf";
    const fs::path other = dir / "other.conf";
    // Touches each situation once: a key to change, a key to add, a new section without keys and a
    // new section with one. Its LF line ends and its comment differ from the target on purpose.
    const std::string more = "# more\n[network]\nport = 9090\nmode=fast\n[empty]\n[added]\nk=v\n";
    writeBytes(other, more);
    for (const bool fromStandardInput : {false, true}) {
        SCOPED_TRACE(fromStandardInput ? "OTHER -" : "OTHER a file");
        // Written afresh in each pass, so the merge from standard input does not start from a file
        // that already holds the changes.
        writeBytes(file, kServiceFile);
        RunSetup setup;
        if (fromStandardInput) {
            setup.feedStdin = [&more](int fd) {
                writeText(fd, more);
            };
        }
        const RunResult result =
            runTool({"merge", file.string(), fromStandardInput ? "-" : other.string()},
                    scratchRoot(), setup);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "");
        // The port changes in place with its indentation, and mode goes after the last key of its
        // section, before the blank line. The new sections follow at the end as added, empty,
        // although OTHER names empty first. New lines take the file's CRLF, and OTHER's comment is
        // not carried over.
        EXPECT_EQ(readBytes(file),
                  "# service settings\r\n[network]\r\n  port = 9090\r\n; the host\r\n"
                  "host=a.example\r\nmode=fast\r\n\r\n[old]\r\nx = 1\r\ny=2\r\n\r\n[tail]\r\n"
                  "z=3\r\n[added]\r\nk=v\r\n[empty]\r\n");
    }
    writeBytes(file, kServiceFile);
    writeBytes(other, "[network]\nport=1\n[network]\n");
    const RunResult failed = runTool({"merge", file.string(), other.string()}, scratchRoot());
    EXPECT_EQ(failed.status, 3);
    EXPECT_EQ(failed.err,
              other.string() + ":3: section [network] repeated; first opened at line 1\n");
    EXPECT_EQ(readBytes(file), kServiceFile);
    EXPECT_EQ(kova_test::DirectoryEntries(dir.string()),
              (std::vector<std::string>{".svc.conf.lock", "other.conf", "svc.conf"}));
}

// Merges and sets of one file at the same time: every one keeps its change.
TEST(ToolMerge, ConcurrentMergesAndSetsKeepEveryChange) {
    constexpr int kEach = 15;
    const fs::path dir = scratchRoot() / "merge_concurrent";
    const fs::path logs = dir / "logs";
    fs::create_directories(logs);
    const fs::path file = dir / "shared.conf";
    writeBytes(file, "# shared\n[s]\n");
    std::vector<pid_t> tools;
    for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(i);
        const fs::path other = logs / ("other" + n);
        // Each merge brings a section of its own and a key for the shared section [s], so it
        // competes with the other merges and with the sets for the same lines.
        writeBytes(other, "[m" + n + "]\nk=v\n[s]\nmerged" + n + "=" + n + "\n");
        tools.push_back(startTool({"merge", file.string(), other.string()}, logs / ("mout" + n),
                                  logs / ("merr" + n), RunSetup(), -1));
        tools.push_back(startTool({"set", file.string(), "s", "set" + n, n}, logs / ("sout" + n),
                                  logs / ("serr" + n), RunSetup(), -1));
    }
    // The tools all run at the same time; waiting for them in the order of their start only
    // decides when each status is collected.
    for (const pid_t tool : tools) EXPECT_EQ(waitTool(tool), 0);
    const RunResult sections = runTool({"sections", file.string()}, scratchRoot());
    // One line per section: [s] and the fifteen from m0 to m14, so 16. The check on the keys of
    // [s] expects 30, made of fifteen merged and fifteen set.
    EXPECT_EQ(std::count(sections.out.begin(), sections.out.end(), '\n'), kEach + 1);
    const RunResult keys = runTool({"keys", file.string(), "s"}, scratchRoot());
    EXPECT_EQ(std::count(keys.out.begin(), keys.out.end(), '\n'), 2 * kEach) << keys.out;
    EXPECT_EQ(readBytes(file).compare(0, 9, "# shared\n"), 0);
}

// export refuses a key whose variable name, as sanitised and prefixed, a
// shell gives a meaning of its own; a lookalike name passes.
TEST(ToolExport, RefusesNamesSpecialToShells) {
    const fs::path dir = scratchRoot() / "export_special";
    fs::create_directories(dir);
    const fs::path file = dir / "env.conf";
    // The name is what the prefix and the key come to after characters that a shell name cannot
    // hold were replaced: "LD.PRELOAD" gives LD_PRELOAD, and the prefix "P" with the key "ATH"
    // gives PATH.
    struct Case {
        const char* prefix;
        const char* key;
        const char* name;  // nullptr: exported
    };
    const Case cases[] = {
        {"", "PATH", "PATH"},
        {"", "IFS", "IFS"},
        {"", "ENV", "ENV"},
        {"", "BASH_ENV", "BASH_ENV"},
        {"", "CDPATH", "CDPATH"},
        {"", "PS0", "PS0"},
        {"", "PS4", "PS4"},
        {"", "PROMPT_COMMAND", "PROMPT_COMMAND"},
        {"", "SHELLOPTS", "SHELLOPTS"},
        {"", "BASHOPTS", "BASHOPTS"},
        {"", "GLOBIGNORE", "GLOBIGNORE"},
        {"", "HOME", "HOME"},
        {"", "SHELL", "SHELL"},
        {"", "OPTIND", "OPTIND"},
        {"", "PWD", "PWD"},
        {"", "OLDPWD", "OLDPWD"},
        {"", "EUID", "EUID"},
        {"", "UID", "UID"},
        {"", "PPID", "PPID"},
        {"", "LD.PRELOAD", "LD_PRELOAD"},
        {"", "BASH-FUNC", "BASH_FUNC"},
        {"P", "ATH", "PATH"},
        {"LD_", "x", "LD_x"},
        {"BASH", "_x", "BASH_x"},
        {"", "PS5", nullptr},
        {"", "path", nullptr},
        {"", "PATHS", nullptr},
        {"", "LD", nullptr},
        {"", "MY_PATH", nullptr},
        {"", "BASH", nullptr},
        {"CONF_", "PATH", nullptr},
        {"CONF_", "LD_LIBRARY_PATH", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " " + c.key);
        // The ordinary key zz stands beside the one under test. When the export is refused, the
        // output must be empty, so zz may not have been printed either.
        writeBytes(file, std::string("[s]\nzz=1\n") + c.key + "=v\n");
        const RunResult result =
            runTool({"export", "--prefix", c.prefix, file.string(), "s"}, scratchRoot());
        if (c.name != nullptr) {
            EXPECT_EQ(result.status, 4);
            EXPECT_EQ(result.out, "");
            EXPECT_NE(result.err.find("the key \"" + std::string(c.key) + "\" exports as " +
                                      c.name + ", which is special to shells"),
                      std::string::npos)
                << result.err;
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            // Prefix and key are simply joined here. This works because the keys of the accepted
            // rows need no replacement of characters.
            EXPECT_NE(result.out.find(std::string(c.prefix) + c.key + "='v'\n"), std::string::npos)
                << result.out;
        }
    }
}

// In a real shell, the refused export leaves PATH as it was, and the
// prefixed one sets only the prefixed variables.
TEST(ToolExport, ShellKeepsItsPath) {
    const fs::path dir = scratchRoot() / "export_shell";
    fs::create_directories(dir);
    const fs::path file = dir / "env.conf";
    const fs::path script = dir / "use.sh";
    writeBytes(file, "[s]\nPATH=/nonexistent\nname=it's\n");
    // Called with the tool, the file and the prefix as its three arguments. The exit status is
    // printed right after the assignment, while $? still holds the status of the command inside
    // it. The "-unset" forms tell a variable that was never set from an empty one.
    writeBytes(script,
               "before=$PATH\n"
               "out=$(\"$1\" export --prefix \"$3\" \"$2\" s 2>/dev/null)\n"
               "echo \"exit $?\"\n"
               "eval \"$out\"\n"
               "[ \"$PATH\" = \"$before\" ] && echo kept\n"
               "echo \"${C_PATH-unset} ${C_name-unset}\"\n");
    // The paths are put in single quotes for the shell that popen starts, so they must not contain
    // a single quote themselves.
    const std::string run =
        "sh '" + script.string() + "' '" KOVA_CONF_BINARY "' '" + file.string() + "' ";
    // With an empty prefix the refusal leaves nothing to evaluate, so the ordinary key name is not
    // set either. With C_ both values arrive, the quote in "it's" included, and PATH is still the
    // old one.
    EXPECT_EQ(shellOutput(run + "''"), "exit 4\nkept\nunset unset\n");
    EXPECT_EQ(shellOutput(run + "C_"), "exit 0\nkept\n/nonexistent it's\n");
}

// A dry run prints the edit that the command then makes, as diff -u prints
// it: applied with patch, it gives the edited file byte for byte; and the
// dry run itself leaves the file as it was, not even replaced.
struct DryRunCase {
    const char* name;
    const char* before;
    // Given without --dry-run, because the test adds it for the first run and takes it off for the
    // second.
    std::vector<std::string> args;  // "@" is the file, "@other" a file of "[tail]\nz=4\n[n]\n"
};

std::ostream& operator<<(std::ostream& os, const DryRunCase& c) {
    return os << c.name;
}

// The last line has no line feed. A unified diff must mark that, and patch depends on the mark to
// rebuild the exact bytes.
const char kNoFinalNewline[] = "[a]\nk=1\n\n# two\n[b]\nj=2";

// clang-format off
const DryRunCase kDryRunCases[] = {
    {"set", kServiceFile, {"set", "@", "network", "port", "9090"}},
    {"set_new_key", kServiceFile, {"set", "@", "network", "mode", "fast"}},
    {"set_last_line_without_newline", kNoFinalNewline, {"set", "@", "b", "j", "3"}},
    {"set_new_section_after_last_line", kNoFinalNewline, {"set", "@", "c", "i", "1"}},
    {"set_canonical", kServiceFile, {"set", "@", "old", "x", "5", "--canonical"}},
    {"unset", kServiceFile, {"unset", "@", "old", "y"}},
    {"unset_last_line", kNoFinalNewline, {"unset", "@", "b", "j"}},
    {"remove_section", kServiceFile, {"remove-section", "@", "old"}},
    {"empty_section", kServiceFile, {"empty-section", "@", "network"}},
    {"merge", kServiceFile, {"merge", "@", "@other"}},
    {"merge_without_newline", kNoFinalNewline, {"merge", "@", "@other"}},
};
// clang-format on

class ToolDryRunTest : public ::testing::TestWithParam<DryRunCase> {};

// Checks the printed diff in two independent ways: patch must turn the old file into what the real
// edit produces, and diff -u run on the two files must print the same hunks.
TEST_P(ToolDryRunTest, PrintsTheEditItWouldMake) {
    const DryRunCase& c = GetParam();
    const fs::path dir = scratchRoot() / (std::string("dry_run_") + c.name);
    // Holds only the file being edited, so the listing further down shows what the dry run left
    // behind. The test keeps its own files one level up.
    const fs::path work = dir / "work";
    fs::create_directories(work);
    const fs::path file = work / "x.conf";
    const fs::path other = dir / "other.conf";
    const fs::path diff = dir / "edit.diff";
    const fs::path patched = dir / "patched.conf";
    const fs::path edited = dir / "edited.conf";
    writeBytes(other, "[tail]\nz=4\n[n]\n");
    writeBytes(file, c.before);
    struct stat before = {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        args.push_back(arg == "@" ? file.string() : arg == "@other" ? other.string() : arg);
    }
    args.push_back("--dry-run");
    const RunResult dryRun = runTool(args, scratchRoot());
    EXPECT_EQ(dryRun.status, 0) << dryRun.err;
    EXPECT_EQ(dryRun.err, "");
    // Four characters for "--- " and then the path: the first header line of the diff has to name
    // the file.
    EXPECT_EQ(dryRun.out.compare(0, 4 + file.string().size(), "--- " + file.string()), 0)
        << dryRun.out;
    EXPECT_EQ(readBytes(file), c.before);
    struct stat after = {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(kova_test::WithoutLockFiles(kova_test::DirectoryEntries(work.string())),
              std::vector<std::string>{"x.conf"});

    writeBytes(diff, dryRun.out);
    // patch writes its result to a separate file, so the original is still there for the real
    // edit. With -s it is silent on success, and 2>&1 brings in its errors, so any output at all
    // counts as a failure.
    EXPECT_EQ(shellOutput("patch -s -o '" + patched.string() + "' '" + file.string() + "' '" +
                          diff.string() + "' 2>&1"),
              "");
    // Removes the --dry-run added above. The same command now makes the change, on a file that
    // still holds its first contents.
    args.pop_back();
    const RunResult edit = runTool(args, scratchRoot());
    ASSERT_EQ(edit.status, 0) << edit.err;
    const std::string afterEdit = readBytes(file);
    EXPECT_EQ(readBytes(patched), afterEdit);
    // Line for line what diff -u prints (its headers carry time stamps).
    writeBytes(edited, afterEdit);
    // The edited text was just saved under another name. The old text goes back to the file's own
    // path so that diff can compare the two.
    writeBytes(file, c.before);
    const std::string expected =
        shellOutput("diff -u '" + file.string() + "' '" + edited.string() + "' | tail -n +3");
    // Drops the headers on both sides: tail starts at the third line of diff's output, and here
    // the text begins at the first "@@" that opens a line. If there is no hunk, find returns npos,
    // and adding 1 wraps to 0, so the whole output is compared.
    EXPECT_EQ(dryRun.out.substr(dryRun.out.find("\n@@") + 1), expected);
}

INSTANTIATE_TEST_SUITE_P(Edits, ToolDryRunTest, ::testing::ValuesIn(kDryRunCases),
                         kova_test::CaseName());

// export: what eval of its output in sh sets is every value byte for byte,
// however awkward for a shell.
TEST(ToolExport, EvalInShellSetsTheValues) {
    const fs::path dir = scratchRoot() / "export";
    fs::create_directories(dir);
    const fs::path file = dir / "x.conf";
    // Each value goes for one thing a shell would act on: quotes, expansions and command
    // substitutions, backslashes with one at the very end, operators and a comment sign, a tab and
    // a CR, and nothing at all. The last key tests the name instead of the value.
    writeBytes(file,
               "[s]\n"
               "quote = it's 'quoted' \"too\"\n"
               "dollar = $HOME ${PATH} $(false) `false` !!\n"
               "back = a\\b\\\\c \\\n"
               "shell = a; b && c | d > e < f & # g\n"
               "inner = a\tb\rc\n"
               "empty =\n"
               "2.dotted-name = x\n");
    const fs::path exported = dir / "exported.sh";
    const RunResult result =
        runTool({"export", file.string(), "s", "--prefix", "C_"}, scratchRoot());
    ASSERT_EQ(result.status, 0) << result.err;
    writeBytes(exported, result.out);
    // The script is in single quotes, so the shell started by popen leaves its variables to the
    // inner sh, where $1 is the exported file. printf repeats its format for each argument and so
    // prints one bracketed line per value. The key 2.dotted-name arrives as C__2_dotted_name: an
    // underscore goes before a leading digit, and the dot and the dash become underscores.
    const std::string got = shellOutput(
        "sh -c 'eval \"$(cat \"$1\")\"; printf \"[%s]\\n\" \"$C_quote\" \"$C_dollar\" \"$C_back\" "
        "\"$C_shell\" \"$C_inner\" \"$C_empty\" \"$C__2_dotted_name\"' sh '" +
        exported.string() + "'");
    EXPECT_EQ(got,
              "[it's 'quoted' \"too\"]\n"
              "[$HOME ${PATH} $(false) `false` !!]\n"
              "[a\\b\\\\c \\]\n"
              "[a; b && c | d > e < f & # g]\n"
              "[a\tb\rc]\n"
              "[]\n"
              "[x]\n");
}

// Holds the edit lock of a file as an editor does: a write lock of the
// open file on its lock file (made here when missing). The descriptor, or
// -1.
int holdEditLock(const fs::path& lockFile) {
    // Opened for writing too, since a write lock requires it. Close-on-exec keeps the descriptor
    // out of the tools started later; they would otherwise share the open file, and the lock would
    // outlive the test's close.
    const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Zeroed on purpose: a start and a length of 0 cover the file to its end however long it
    // grows, and locks of this kind require l_pid to be 0.
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // The lock belongs to the open file description, not to the process, and is let go when that
    // is closed. F_OFD_SETLK does not wait, so a lock held by someone else makes this return -1 at
    // once.
    if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &whole) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A held lock: a change gives up after --wait with exit 5 and a clear
// message, changing nothing; a reader does not wait for it. The lock is
// the one beside the file.
TEST(ToolLock, WaitIsBoundedAndReadersDoNotBlock) {
    const fs::path dir = scratchRoot() / "held_lock";
    fs::create_directories(dir);
    const fs::path file = dir / "test.conf";
    writeBytes(file, kCommented);
    // Taken on the path that the tool derives for test.conf, before the tool starts, so the set
    // below meets a lock that is already held.
    const int held = holdEditLock(dir / ".test.conf.lock");
    ASSERT_GE(held, 0);
    const auto start = std::chrono::steady_clock::now();
    const RunResult set =
        runTool({"set", "--wait", "0.3", file.string(), "net", "ip", "2"}, scratchRoot());
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(set.status, 5);
    EXPECT_NE(set.err.find(file.string() + ": another program holds the lock on this file; gave up "
                                           "after 0.3 s"),
              std::string::npos)
        << set.err;
    // The lower bound shows that the tool really waited for the time it was given. The upper one
    // is wide, so that a slow machine does not fail the test, and only catches a wait that does
    // not end.
    EXPECT_GE(took, 0.3);
    EXPECT_LT(took, 5.0);
    // Run while the lock is still held, since the descriptor is closed only afterwards.
    const RunResult get = runTool({"get", file.string(), "net", "ip"}, scratchRoot());
    EXPECT_EQ(get.status, 0);
    EXPECT_EQ(get.out, "10.0.0.1\n");
    close(held);
    EXPECT_EQ(readBytes(file), kCommented);
}

// Only those who may write the file can hold its lock: a reader's flock on
// the file itself, shared or exclusive, neither blocks nor delays an edit.
TEST(ToolLock, ReadersLocksOnTheFileDoNotBlock) {
    const fs::path dir = scratchRoot() / "reader_lock";
    fs::create_directories(dir);
    const fs::path file = dir / "test.conf";
    // Both kinds are tried, as flock gives even the exclusive one to a descriptor that was opened
    // only for reading.
    for (int kind : {LOCK_SH, LOCK_EX}) {
        writeBytes(file, kCanonical);
        const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(flock(reader, kind), 0);
        // With a wait of 0 the tool has no time to sit out a lock, so a conflict with the reader's
        // lock would end in a failure and not just in a delay.
        const RunResult set =
            runTool({"set", "--wait", "0", file.string(), "net", "ip", "2"}, scratchRoot());
        EXPECT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(readBytes(file), "[net]\nip=2\nmode=auto\n[srv]\nport=8080\n");
        close(reader);
    }
    EXPECT_EQ(kova_test::DirectoryEntries(dir.string()),
              (std::vector<std::string>{".test.conf.lock", "test.conf"}));
}

// A wait longer than poll() can count (here 35 days) still retries: the
// edit goes ahead as soon as the lock is let go. A creator that gives up
// removes nothing: neither the lock it did not hold nor a file.
TEST(ToolLock, HugeWaitRetriesAndTimedOutCreatorRemovesNothing) {
    const fs::path dir = scratchRoot() / "huge_wait";
    fs::create_directories(dir);
    const fs::path file = dir / "new.conf";
    const fs::path lockFile = dir / ".new.conf.lock";
    const int held = holdEditLock(lockFile);
    ASSERT_GE(held, 0);
    // The first attempt cannot get the lock and gives up at once. Both the lock file, which the
    // test made, and the absence of new.conf must survive it.
    const RunResult gaveUp =
        runTool({"set", "--wait", "0", file.string(), "net", "ip", "1"}, scratchRoot());
    EXPECT_EQ(gaveUp.status, 5) << gaveUp.err;
    EXPECT_TRUE(fs::exists(lockFile));
    EXPECT_FALSE(fs::exists(file));

    // 3000000 s are 3000000000 ms, more than the 2147483647 that poll can take as its int timeout.
    // A conversion that overflowed would show as a wait that ends too early or never looks again.
    const pid_t child = startTool({"set", "--wait", "3000000", file.string(), "net", "ip", "2"},
                                  dir / "out", dir / "err", RunSetup(), -1);
    // Gives the tool time to start and reach its wait. If it should be slower than that, it finds
    // the lock free, and the test still passes.
    usleep(300 * 1000);
    close(held);
    EXPECT_EQ(waitToolWithin(child, 10), 0) << readBytes(dir / "err");
    EXPECT_EQ(readBytes(file), "[net]\nip=2\n");
    // The captures of the started tool lie in this directory, so they are removed before the
    // listing is compared.
    fs::remove(dir / "out");
    fs::remove(dir / "err");
    EXPECT_EQ(kova_test::DirectoryEntries(dir.string()),
              (std::vector<std::string>{".new.conf.lock", "new.conf"}));
}

// /dev/stdin and its other names are standard input, as '-' is: with the
// shell's redirection from a file, the edit goes to standard output and
// the file redirected from is not replaced.
TEST(ToolStreams, NamesOfStandardInputAreStandardInput) {
    const fs::path dir = scratchRoot() / "stdin_names";
    fs::create_directories(dir);
    const fs::path source = dir / "template.conf";
    writeBytes(source, kCommented);
    for (const char* name : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
        const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        // Stands for the shell line "kova-conf set NAME net ip 2 < template.conf > new.conf", with
        // the template on descriptor 0 and the output captured in new.conf.
        const pid_t child = startTool({"set", name, "net", "ip", "2"}, dir / "new.conf",
                                      dir / "err", RunSetup(), in);
        // The child has its own copy from the fork, so the test can close this one before the tool
        // is done.
        close(in);
        EXPECT_EQ(waitTool(child), 0) << name << ": " << readBytes(dir / "err");
        EXPECT_EQ(readBytes(dir / "new.conf"),
                  "# network\n[net]\nip = 2\nmode=auto\n\n[srv]\nport=8080\n")
            << name;
        // Opened by its name under /proc, standard input leads back to the template itself. A tool
        // that took the name for an ordinary path would have edited that file.
        EXPECT_EQ(readBytes(source), kCommented) << name;
    }
}

// Files that cannot be saved the usual way: one far larger than memory
// (sparse), one of another user in a sticky directory (written in place,
// as its permissions allow), a new one on a read-only mount.
TEST(ToolSave, HardFilesFailCleanlyOrAreWrittenInPlace) {
    const fs::path dir = scratchRoot() / "hard_files";
    fs::create_directories(dir);

    const fs::path sparse = dir / "sparse.conf";
    { std::ofstream(sparse.string()).close(); }
    // One tebibyte without allocated blocks. The cast comes before the shift because shifting a
    // plain int by 40 would be undefined.
    ASSERT_EQ(truncate(sparse.c_str(), off_t{1} << 40), 0);
    const RunResult big = runTool({"set", sparse.string(), "s", "k", "v"}, scratchRoot());
    // Counts as a file that cannot be read, status 3, and the size check after it shows that the
    // file was neither truncated nor replaced.
    EXPECT_EQ(big.status, 3);
    EXPECT_NE(big.err.find("too large"), std::string::npos) << big.err;
    EXPECT_EQ(fs::file_size(sparse), std::uintmax_t{1} << 40);
    fs::remove(sparse);

    // A sticky, world-writable directory reachable by everyone, and a file
    // of root's in it that everyone may write: another user edits it, once
    // the lock file is there (made by an edit of root's, the file's owner).
    char sharedPattern[] = "/tmp/kova-sticky-XXXXXX";
    // mkdtemp replaces the X characters in the array itself, so the pattern has to be a writable
    // array and not a pointer to a literal.
    ASSERT_NE(mkdtemp(sharedPattern), nullptr);
    const fs::path shared = sharedPattern;
    // mkdtemp makes the directory for its owner only. chmod sets the exact bits, where a mode
    // given at creation would be cut by the umask.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const fs::path foreign = shared / "app.conf";
    writeBytes(foreign, kCanonical);
    ASSERT_EQ(chmod(foreign.c_str(), 0666), 0);
    // Sets the value that is already there, so the contents stay as they are and the only effect
    // is the lock file, now owned by the user running the test.
    ASSERT_EQ(runTool({"set", foreign.string(), "net", "mode", "auto"}, scratchRoot()).status, 0);
    struct stat before = {};
    ASSERT_EQ(stat(foreign.c_str(), &before), 0);
    RunSetup asOtherUser;
    // The group must change first, because after setuid to an ordinary user the process may no
    // longer change its group. A false result ends the child with 77, and the checks below are
    // then passed over.
    asOtherUser.beforeExec = [] {
        return kova_test::CanActAsOtherUsers() && setgid(65534) == 0 && setuid(65534) == 0;
    };
    const RunResult sticky =
        runTool({"set", foreign.string(), "net", "ip", "2"}, scratchRoot(), asOtherUser);
    if (sticky.status != 77) {
        EXPECT_EQ(sticky.status, 0) << sticky.err;
        EXPECT_EQ(readBytes(foreign), "[net]\nip=2\nmode=auto\n[srv]\nport=8080\n");
        struct stat after = {};
        ASSERT_EQ(stat(foreign.c_str(), &after), 0);
        // The same inode and still owned by uid 0: the other user's change was written into the
        // existing file. A replacement would have had a new inode and belonged to that user.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(kova_test::DirectoryEntries(shared.string()),
                  (std::vector<std::string>{".app.conf.lock", "app.conf"}));
    }
    // Lies outside the scratch root, so it is not removed along with it.
    fs::remove_all(shared);

    const fs::path readOnly = dir / "read_only";
    fs::create_directories(readOnly);
    RunSetup onReadOnlyMount;
    // The new mount namespace belongs to the child alone. Marking the tree private, recursively
    // from the root, keeps the tmpfs from spreading back to the rest of the system. This needs
    // privileges, and without them the child ends with 77 and the checks are skipped.
    onReadOnlyMount.beforeExec = [&readOnly] {
        return unshare(CLONE_NEWNS) == 0 &&
               mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0;
    };
    const RunResult create = runTool({"set", (readOnly / "new.conf").string(), "s", "k", "v"},
                                     scratchRoot(), onReadOnlyMount);
    if (create.status != 77) {
        EXPECT_EQ(create.status, 5) << create.err;
        EXPECT_NE(create.err.find("cannot save: Read-only file system"), std::string::npos)
            << create.err;
    }
}

// Another program (an editor that takes no lock) replaces the file between
// the tool's read and its save: the edit is made again on the new file, so
// neither change is lost.
TEST(ToolLock, FileReplacedMidEditIsEditedAgain) {
    const fs::path dir = scratchRoot() / "replaced_mid_edit";
    fs::create_directories(dir);
    const fs::path file = dir / "test.conf";
    const fs::path editors = dir / "editor.tmp";
    writeBytes(file, kCanonical);
    writeBytes(editors, "# the editor's\n[net]\nip=9\n");
    RunSetup replacing;
    // The variables are set in the child, after the fork, so the preloaded library affects only
    // this run of the tool and not the test program. With verify_asan_link_order=0 an
    // AddressSanitizer build agrees to start although another library is loaded ahead of its
    // runtime.
    replacing.beforeExec = [&] {
        return setenv("LD_PRELOAD", KOVA_REPLACE_ON_READ, 1) == 0 &&
               setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1) == 0 &&
               setenv("KOVA_RENAME_FROM", editors.c_str(), 1) == 0 &&
               setenv("KOVA_RENAME_TO", file.c_str(), 1) == 0;
    };
    const RunResult set =
        runTool({"set", file.string(), "net", "mode", "manual"}, scratchRoot(), replacing);
    EXPECT_EQ(set.status, 0) << set.err;
    // Both changes are there: ip=9 comes from the replacement and mode=manual from the tool. The
    // section [srv] of the first file is gone, so the tool cannot have saved the text that it read
    // at first.
    EXPECT_EQ(readBytes(file), "# the editor's\n[net]\nip=9\nmode=manual\n");
    // Shows that the replacement really took place during the run. Without it the test would say
    // nothing about a file that changes in the middle of an edit.
    EXPECT_FALSE(fs::exists(editors));
    EXPECT_EQ(kova_test::DirectoryEntries(dir.string()),
              (std::vector<std::string>{".test.conf.lock", "test.conf"}));
}

// A lock file made by another writer of the file is used by the next one
// as it is, but in a sticky directory one planted by a third user is
// refused at once with a message that names it, and the file stays as it
// was; the lock file is never changed either way.
TEST(ToolLock, LockFileOfAnotherUser) {
    if (!kova_test::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
    constexpr gid_t kGroup = 4100;
    // The directory's mode and the lock file's owner are the only things that vary; the file, its
    // group and the user running the tool are the same in both cases.
    struct Case {
        mode_t directoryMode;
        uid_t lockOwner;
        int status;
    };
    // The tool runs as uid 4102, so neither lock file is its own. In the group's directory with
    // mode 0775 the one of 4101 is used and the edit succeeds; in the sticky directory the one of
    // 4103 makes it fail with status 5.
    const Case cases[] = {{0775, 4101, 0}, {01777, 4103, 5}};
    for (const Case& c : cases) {
        char pattern[] = "/tmp/kova-lock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const fs::path dir = pattern;
        const fs::path file = dir / "app.conf";
        const fs::path lockFile = dir / ".app.conf.lock";
        writeBytes(file, kCanonical);
        writeBytes(lockFile, "");
        ASSERT_EQ(chown(dir.c_str(), 0, kGroup), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.directoryMode), 0);
        ASSERT_EQ(chown(file.c_str(), 0, kGroup), 0);
        ASSERT_EQ(chmod(file.c_str(), 0664), 0);
        ASSERT_EQ(chown(lockFile.c_str(), c.lockOwner, kGroup), 0);
        // The group may read and write the lock file, and the tool runs in that group. Opening it
        // is therefore allowed in both cases, and a refusal has to come from the tool's own
        // decision.
        ASSERT_EQ(chmod(lockFile.c_str(), 0660), 0);
        RunSetup asGroupMember;
        asGroupMember.beforeExec = [] {
            const gid_t groups[] = {kGroup};
            // The order matters: the supplementary groups and the group have to be set while the
            // process is still root, since setuid gives up the right to change them.
            return setgroups(1, groups) == 0 && setgid(kGroup) == 0 && setuid(4102) == 0;
        };
        const RunResult set =
            runTool({"set", file.string(), "net", "ip", "2"}, scratchRoot(), asGroupMember);
        // GTEST_SKIP returns from the test at once, so the directory in /tmp has to be removed
        // before it.
        if (set.status == 77) {
            fs::remove_all(dir);
            GTEST_SKIP() << "the tool cannot be run as another user from this build tree";
        }
        EXPECT_EQ(set.status, c.status) << set.err;
        EXPECT_EQ(readBytes(file),
                  c.status == 0 ? "[net]\nip=2\nmode=auto\n[srv]\nport=8080\n" : kCanonical);
        if (c.status != 0) {
            EXPECT_NE(set.err.find(file.string() + ": cannot edit: the lock file .app.conf.lock "
                                                   "beside the file is a file of uid 4103, gid "
                                                   "4100, mode 0660, not used"),
                      std::string::npos)
                << set.err;
        }
        struct stat lock = {};
        // lstat looks at the entry itself, so a lock file swapped for a symbolic link would not
        // pass. The mask keeps the permission bits and drops the file type.
        ASSERT_EQ(lstat(lockFile.c_str(), &lock), 0);
        EXPECT_EQ(lock.st_uid, c.lockOwner);
        EXPECT_EQ(lock.st_mode & 07777, 0660u);
        fs::remove_all(dir);
    }
}

// An edit keeps the file's ACL and extended attributes; under a file-size
// limit, with SIGXFSZ at its default action, it fails with exit 5 and no
// temporary file, instead of being killed.
TEST(ToolSave, KeepsAclAndAttributesAndFailsAtTheSizeLimit) {
    const fs::path dir = scratchRoot() / "acl";
    fs::create_directories(dir);
    const fs::path file = dir / "test.conf";
    writeBytes(file, kCanonical);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const std::string command = "setfacl -m u:nobody:rw '" + file.string() + "' 2>/dev/null";
    // The attribute value is stored as four bytes without a terminating NUL. If either call fails,
    // the file system or the machine lacks the feature, and the test is skipped and not failed.
    if (system(command.c_str()) != 0 || setxattr(file.c_str(), "user.note", "kept", 4, 0) != 0) {
        GTEST_SKIP() << "setfacl or user attributes are not available here";
    }
    char acl[256];
    // Read back as raw bytes after setfacl, so the comparison after the edit does not depend on
    // how the ACL is encoded.
    const ssize_t aclSize = getxattr(file.c_str(), "system.posix_acl_access", acl, sizeof acl);
    ASSERT_GT(aclSize, 0);
    const RunResult set = runTool({"set", file.string(), "net", "ip", "2"}, scratchRoot());
    EXPECT_EQ(set.status, 0) << set.err;
    char after[256];
    EXPECT_EQ(getxattr(file.c_str(), "system.posix_acl_access", after, sizeof after), aclSize);
    // If the size differs, the check above has already reported it. Only the first aclSize bytes
    // are compared, because the rest of the buffer is not initialised.
    EXPECT_EQ(std::string(after, static_cast<size_t>(aclSize)),
              std::string(acl, static_cast<size_t>(aclSize)));
    char note[16];
    EXPECT_EQ(getxattr(file.c_str(), "user.note", note, sizeof note), 4);
    EXPECT_EQ(std::string(note, 4), "kept");

    const std::string before = readBytes(file);
    RunSetup limited;
    // Does not use fileSizeLimit, because that makes the child ignore SIGXFSZ. Here the signal is
    // put back to its default action, which would kill the tool at the limit unless the tool deals
    // with it.
    limited.beforeExec = [] {
        signal(SIGXFSZ, SIG_DFL);
        const rlimit limit = {4096, 4096};  // room for the message on stderr
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    };
    const RunResult big = runTool({"set", file.string(), "net", "ip", std::string(8192, '1')},
                                  scratchRoot(), limited);
    EXPECT_EQ(big.status, 5) << big.err;
    // "File too large" is the system's text for EFBIG, the error that a write beyond the limit
    // returns when the signal does not end the process.
    EXPECT_NE(big.err.find("cannot save: File too large"), std::string::npos) << big.err;
    EXPECT_EQ(readBytes(file), before);
    EXPECT_EQ(kova_test::DirectoryEntries(dir.string()),
              (std::vector<std::string>{".test.conf.lock", "test.conf"}));
}

// Each command's help lists the exit codes it can give, and no other.
struct ExitCodeCase {
    const char* command;
    // One digit per exit code, so "023" stands for the codes 0, 2 and 3. A code that is not in the
    // string must be absent from the command's help.
    const char* codes;
};

TEST(ToolHelp, ListsOnlyTheCommandsExitCodes) {
    const ExitCodeCase cases[] = {
        {"get", "012356"}, {"sections", "0235"}, {"keys", "01235"},  {"dump", "0235"},
        {"check", "023"},  {"set", "012345"},    {"unset", "01235"}, {"empty-section", "01235"},
    };
    for (const ExitCodeCase& c : cases) {
        const RunResult help = runTool({c.command, "--help"}, scratchRoot());
        EXPECT_EQ(help.status, 0) << c.command;
        // Cuts off the text before the list, so that only the exit status section and what follows
        // it are searched. If the heading is missing, substr throws and the test fails.
        const std::string listed = help.out.substr(help.out.find("Exit status:\n"));
        for (char code = '0'; code <= '6'; ++code) {
            const bool expected = std::string(c.codes).find(code) != std::string::npos;
            // Looks for the digit at the start of a line with two spaces on each side, as the list
            // prints it, so a digit inside a description does not count. Present and expected must
            // agree, which catches a missing code as well as a surplus one.
            EXPECT_EQ(listed.find(std::string("\n  ") + code + "  ") != std::string::npos, expected)
                << c.command << " " << code;
        }
    }
}

// The lines of one section of a help text ("Commands:", "Options:",
// "Exit status:"), up to the blank line that ends it.
std::vector<std::string> helpSection(const std::string& help, const std::string& title) {
    // Returns the lines with their indentation. The title has to match a whole line, and a title
    // that does not occur gives an empty list, which callers check where an empty section would
    // make their loops pass without testing anything.
    std::vector<std::string> lines;
    std::istringstream in(help);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line == title) {
            inside = true;
        } else if (inside && line.empty()) {
            break;
        } else if (inside) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The manual page is written by hand: it must name every command that
// --help lists, every option that a command's --help lists, and every exit
// status.
TEST(ToolManual, CoversEveryCommandOptionAndExitStatus) {
    // Takes the command names, options and codes from the tool's own help and searches the page
    // for each, so a new command or option fails here until the page mentions it. Entries that
    // only the page has are not looked for.
    const std::string manual = readBytes(KOVA_CONF_MANPAGE);
    // readBytes gives an empty string for a missing file, so a wrong path to the page is reported
    // here.
    ASSERT_FALSE(manual.empty());
    const std::string help = runTool({"--help"}, scratchRoot()).out;
    std::vector<std::string> helps = {help};
    const std::vector<std::string> commands = helpSection(help, "Commands:");
    EXPECT_FALSE(commands.empty());
    for (const std::string& line : commands) {
        // Help lines are indented by two spaces, and the name runs from there to the next space: "
        // get FILE SECTION KEY" gives "get". The following search then expects it in a .BI line,
        // the macro that sets words in bold and italic by turns.
        const std::string name = line.substr(2, line.find(' ', 2) - 2);
        EXPECT_NE(manual.find(".BI \"" + name + " "), std::string::npos) << name;
        helps.push_back(runTool({name, "--help"}, scratchRoot()).out);
    }
    for (const std::string& text : helps) {
        for (const std::string& line : helpSection(text, "Options:")) {
            // A line in the options section must contain a long option; a short form such as "-n,
            // " in front of it is skipped by searching for the two dashes.
            const size_t at = line.find("--");
            ASSERT_NE(at, std::string::npos) << line;
            // The manual writes each '-' as "\-".
            std::string option;
            // Copies up to the next space, so an argument name after the option is left out, and
            // writes each dash as the page does: "--no-create" becomes "\-\-no\-create".
            for (size_t i = at; i < line.size() && line[i] != ' '; ++i) {
                option += line[i] == '-' ? std::string("\\-") : std::string(1, line[i]);
            }
            EXPECT_NE(manual.find(option), std::string::npos) << option;
        }
    }
    const std::vector<std::string> statuses = helpSection(help, "Exit status:");
    EXPECT_FALSE(statuses.empty());
    for (const std::string& line : statuses) {
        const std::string status = line.substr(2, line.find(' ', 2) - 2);
        // Expects the status alone on a .B line right after .TP, the macro that starts a tagged
        // paragraph. A number that merely occurs somewhere in the text is not enough.
        EXPECT_NE(manual.find(".TP\n.B " + status + "\n"), std::string::npos) << status;
    }
}

}  // namespace
