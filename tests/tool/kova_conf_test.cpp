// Runs the real kova-conf binary over a table of command lines and checks
// its exit status, both output streams and the file afterwards.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_files.h"

namespace fs = std::filesystem;

namespace {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

struct RunSetup {
    std::string stdoutPath;    // empty: a capture file
    rlim_t fileSizeLimit = 0;  // 0: no limit
};

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs kova-conf with `args`; its streams go to files next to `scratch`.
RunResult runTool(const std::vector<std::string>& args, const fs::path& scratch,
                  const RunSetup& setup = RunSetup()) {
    const fs::path outPath = scratch / "stdout.txt";
    const fs::path errPath = scratch / "stderr.txt";
    std::vector<char*> argv;
    std::string program = KOVA_CONF_BINARY;
    argv.push_back(&program[0]);
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        const std::string out = setup.stdoutPath.empty() ? outPath.string() : setup.stdoutPath;
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
        if (setup.fileSizeLimit != 0) {
            // Writes beyond the limit then fail with EFBIG instead of
            // killing the tool.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit = {setup.fileSizeLimit, setup.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    RunResult result;
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    if (setup.stdoutPath.empty()) result.out = readBytes(outPath);
    result.err = readBytes(errPath);
    fs::remove(outPath);
    fs::remove(errPath);
    return result;
}

// A scratch directory for the whole program, removed at the end.
const fs::path& scratchRoot() {
    static const kova_test::ScratchDir dir("kova-conf-test");
    static const fs::path root = dir.path();
    return root;
}

const char kCanonical[] = "[net]\nip=10.0.0.1\nmode=auto\n[srv]\nport=8080\n";
const char kCommented[] = "# network\n[net]\nip = 10.0.0.1\nmode=auto\n\n[srv]\nport=8080\n";
const char kValues[] =
    "[v]\ncount=12abc\nhuge=99999999999\nlisten=a, b,,c\nnone=\nport=8080\n";
const char kBadFile[] = "ip=1\n[net]\n";
const char kDuplicate[] = "[net]\n[srv]\n[net]\n";
// Awkward bytes for JSON: quotes, backslashes, control bytes, valid UTF-8
// of two and four bytes, and invalid sequences (a stray byte, a cut-off
// sequence, an overlong form, a surrogate, a code point past U+10FFFF).
const char kAwkward[] =
    "[q\"b\\s]\n"
    "ctl=a\tb\x01" "c\rd\x7f" "e\n"
    "k\"1=\\\n"
    "utf=\xc3\xa9\xf0\x9f\x98\x80\n"
    "bad=\xff\xc3(\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\n";
const char kAwkwardJson[] =
    "{\n"
    "  \"q\\\"b\\\\s\": {\n"
    "    \"bad\": \"\\u00ff\\u00c3(\\u00c0\\u00af\\u00ed\\u00a0\\u0080\\u00f4\\u0090\\u0080\\u0080\",\n"
    "    \"ctl\": \"a\\tb\\u0001c\\rd\x7f" "e\",\n"
    "    \"k\\\"1\": \"\\\\\",\n"
    "    \"utf\": \"\xc3\xa9\xf0\x9f\x98\x80\"\n"
    "  }\n"
    "}\n";

struct ToolCase {
    const char* name;
    const char* fileBefore;  // nullptr: no file
    std::vector<std::string> args;  // "@" is the file, "@dir" its directory
    int status;
    const char* out;  // exact standard output
    const char* errPart;  // "" means empty; "@" in it is the file
    const char* fileAfter;  // nullptr: the file is as before (or still absent)
    bool outIsPart = false;  // `out` need only occur in standard output
};

std::ostream& operator<<(std::ostream& os, const ToolCase& c) { return os << c.name; }

const ToolCase kCases[] = {
    // Reading.
    {"get", kCanonical, {"get", "@", "net", "ip"}, 0, "10.0.0.1\n", "", nullptr},
    {"get_missing_key", kCanonical, {"get", "@", "net", "gw"}, 1, "", "", nullptr},
    {"get_missing_section", kCanonical, {"get", "@", "wan", "ip"}, 1, "", "", nullptr},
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
    {"set_refuses_outer_blank", kCanonical, {"set", "@", "net", "ip", " 1"}, 4, "",
     "@: refused: the key or value begins or ends with", nullptr},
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
    {"help", nullptr, {"--help"}, 0, "Usage: kova-conf COMMAND", "", nullptr, true},
    {"help_lists_exit_codes", nullptr, {"-h"}, 0, "  4  refused", "", nullptr, true},
    {"help_of_command", nullptr, {"get", "--help"}, 0,
     "Usage: kova-conf get FILE SECTION KEY [--default TEXT]\n", "", nullptr, true},
    {"help_of_command_short", nullptr, {"set", "-h"}, 0, "-n, --no-create", "", nullptr, true},
    {"help_wins_over_operands", kCommented, {"set", "@", "net", "--help"}, 0, "--canonical", "",
     nullptr, true},
    {"version", nullptr, {"--version"}, 0, "kova-conf (KOVAUtils) " KOVA_PROJECT_VERSION "\n", "",
     nullptr},
};

class ToolTest : public ::testing::TestWithParam<ToolCase> {};

std::string substitute(const std::string& text, const fs::path& file, const fs::path& dir) {
    if (text == "@") return file.string();
    if (text.compare(0, 4, "@dir") == 0) return dir.string() + text.substr(4);
    return text;
}

std::string expandFile(std::string text, const fs::path& file) {
    const size_t at = text.find('@');
    if (at != std::string::npos) text.replace(at, 1, file.string());
    return text;
}

TEST_P(ToolTest, RunsAsDescribed) {
    const ToolCase& c = GetParam();
    ASSERT_FALSE(scratchRoot().empty());
    const fs::path dir = scratchRoot() / c.name;
    const fs::path file = dir / "test.conf";
    fs::create_directories(dir);
    if (c.fileBefore != nullptr) writeBytes(file, c.fileBefore);

    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(substitute(arg, file, dir));
    const RunResult result = runTool(args, scratchRoot());

    EXPECT_EQ(result.status, c.status) << "stderr: " << result.err;
    if (c.outIsPart) {
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    } else {
        EXPECT_EQ(result.out, c.out);
    }
    const std::string errPart = expandFile(c.errPart, file);
    if (errPart.empty()) {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_NE(result.err.find(errPart), std::string::npos) << result.err;
    }

    if (c.fileAfter != nullptr) {
        EXPECT_EQ(readBytes(file), c.fileAfter);
    } else if (c.fileBefore != nullptr) {
        EXPECT_EQ(readBytes(file), c.fileBefore);
    } else {
        EXPECT_FALSE(fs::exists(file));
    }
    // Nothing but the file itself: no temporary file is left behind.
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        ++entries;
        EXPECT_EQ(entry.path(), file);
    }
    EXPECT_LE(entries, 1u);
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ToolCase>& info) {
                             return std::string(info.param.name);
                         });

// A save that fails part way (here a file-size limit) leaves the old file
// byte for byte and no temporary file.
TEST(ToolSave, FailedWriteLeavesFileUntouched) {
    const fs::path dir = scratchRoot() / "failed_write";
    fs::create_directories(dir);
    const fs::path file = dir / "test.conf";
    writeBytes(file, kCanonical);
    RunSetup setup;
    setup.fileSizeLimit = 4096;  // room for the error message on stderr
    const RunResult result =
        runTool({"set", file.string(), "net", "ip", std::string(8192, '1')}, scratchRoot(), setup);
    EXPECT_EQ(result.status, 5);
    EXPECT_NE(result.err.find(file.string() + ": cannot save"), std::string::npos) << result.err;
    EXPECT_EQ(readBytes(file), kCanonical);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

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

// The manual page is written by hand: it must name every command and
// option that --help lists, and every exit status.
TEST(ToolManual, CoversEveryCommandOptionAndExitStatus) {
    const std::string manual = readBytes(KOVA_CONF_MANPAGE);
    ASSERT_FALSE(manual.empty());
    const RunResult help = runTool({"--help"}, scratchRoot());
    std::istringstream lines(help.out);
    std::string line;
    bool inCommands = false;
    int commands = 0;
    while (std::getline(lines, line)) {
        if (line == "Commands:") {
            inCommands = true;
        } else if (inCommands && line.empty()) {
            inCommands = false;
        } else if (inCommands) {
            const std::string name = line.substr(2, line.find(' ', 2) - 2);
            EXPECT_NE(manual.find(".BI \"" + name + " "), std::string::npos) << name;
            ++commands;
        }
    }
    EXPECT_EQ(commands, 11);
    for (const char* option : {"help", "version", "default", "separators", "json", "no\\-create",
                               "canonical"}) {
        EXPECT_NE(manual.find(std::string("\\-\\-") + option), std::string::npos) << option;
    }
    for (int status = 0; status <= 5; ++status) {
        EXPECT_NE(manual.find(".TP\n.B " + std::to_string(status) + "\n"), std::string::npos)
            << status;
    }
}

}  // namespace
