// SPDX-License-Identifier: Apache-2.0
// kova-conf: read and change configuration files from the command line.
//
// Option parsing and help. Every command is one row of the table below;
// its options are picked by letter from the option list and its exit codes
// listed with it, so --help, the parser and the usage errors cannot
// disagree about what a command takes or gives.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kova_conf.h"

#ifndef KOVA_CONF_VERSION
#error "KOVA_CONF_VERSION must be defined by the build"
#endif

namespace kovaconf {
namespace {

// The letter of an option that has only its long name: not a letter, so
// that no short option can name it.
constexpr char kLongOnly = '.';

struct OptionInfo {
    const char* longName;
    char letter;               // kLongOnly for an option without a short form
    const char* argumentName;  // nullptr for a flag
    const char* help;
};

const OptionInfo kOptions[] = {
    {"default", 'd', "TEXT", "print TEXT when the section or key is missing (exit 0)"},
    {"separators", 's', "CHARS", "split the value at any of CHARS (default \", \")"},
    {"json", 'j', nullptr, "print the store as one JSON object of objects"},
    {"strict", 'S', nullptr, "fail (exit 3) on lines the format ignores, not only warn"},
    {"no-create", 'n', nullptr, "change an existing key only; a missing one is not found (exit 1)"},
    {"canonical", 'c', nullptr,
     "rewrite the whole file in canonical layout (drops comments, blank lines, order)"},
    {"wait", 'w', "SECONDS", "wait at most SECONDS for the file's lock (default 10)"},
    {"dry-run", kLongOnly, nullptr,
     "print the edit as a unified diff of FILE and change nothing (exit 0 either way)"},
    {"prefix", 'p', "P", "put P before every variable name"},
    {"type", 't', "TYPE",
     "print the value as TYPE: bool, int, size (bytes) or duration (microseconds)"},
};

// -h and --help, which every command takes.
const OptionInfo kHelpOption = {"help", 'h', nullptr, nullptr};

struct CommandInfo {
    const char* name;
    std::vector<const char*> operands;
    const char* options;    // letters from kOptions
    const char* exitCodes;  // the exit codes it can give
    const char* summary;
    int (*run)(const Invocation&, std::string&);
};

// clang-format off
const CommandInfo kCommands[] = {
    {"get", {"FILE", "SECTION", "KEY"}, "dt", "012356", "print the value of KEY in SECTION", RunGet},
    {"get-int", {"FILE", "SECTION", "KEY"}, "d", "01235",
     "print the value as a decimal integer (leading digits; none gives 0)", RunGetInt},
    {"options", {"FILE", "SECTION", "KEY"}, "s", "01235",
     "print the value split into options, one a line", RunOptions},
    {"sections", {"FILE"}, "", "0235", "print the section names, one a line", RunSections},
    {"keys", {"FILE", "SECTION"}, "", "01235", "print the keys of SECTION, one a line", RunKeys},
    {"dump", {"FILE"}, "j", "0235",
     "print the whole store in the canonical layout (sorted, no comments)", RunDump},
    {"export", {"FILE", "SECTION"}, "p", "012345",
     "print the keys of SECTION as NAME='value' lines for eval in sh", RunExport},
    {"check", {"FILE"}, "S", "023",
     "exit 0 when FILE loads, else say where it fails; warn of ignored lines", RunCheck},
    {"set", {"FILE", "SECTION", "KEY", "VALUE"}, "nc.w", "012345",
     "set KEY in SECTION to VALUE, creating them (and FILE) when missing", RunSet},
    {"unset", {"FILE", "SECTION", "KEY"}, "c.w", "01235", "remove KEY from SECTION", RunUnset},
    {"remove-section", {"FILE", "SECTION"}, "c.w", "01235", "remove SECTION with its keys",
     RunRemoveSection},
    {"empty-section", {"FILE", "SECTION"}, "c.w", "01235", "remove every key of SECTION, keeping it",
     RunEmptySection},
    {"merge", {"FILE", "OTHER"}, "c.w", "02345",
     "set every section and key of OTHER in FILE, in one edit (all or nothing)", RunMerge},
};
// clang-format on

bool ChangesFile(const CommandInfo& command) {
    return std::strchr(command.options, 'w') != nullptr;
}

// The meaning of one exit code; for a command, worded for what it does.
std::string ExitCodeLine(char code, const CommandInfo* command) {
    const bool changing = command == nullptr || ChangesFile(*command);
    std::string text;
    switch (code) {
    case '0':
        text = "done";
        break;
    case '1':
        text = "not found (section or key missing)";
        break;
    case '2':
        text = "usage error";
        break;
    case '3':
        text = "FILE cannot be read or does not load (FILE:LINE: why, on standard error)";
        if (command == nullptr || command->run == RunCheck) {
            text += "; with check --strict, also a line the format ignores";
        }
        break;
    case '4':
        if (command != nullptr && command->run == RunExport) {
            text = "refused: two keys give one variable name, or a value holds a NUL byte";
        } else {
            text =
                "refused: the store cannot be written back faithfully (the message names the "
                "key, value or section and why)";
            if (command == nullptr) text += ", or export's keys give one name twice";
            text += "; nothing was written";
        }
        break;
    case '5':
        text = changing ? "not saved: the file's lock was not had within --wait or its lock "
                          "file was refused, or the save failed; or standard output could not "
                          "be written"
                        : "standard output could not be written";
        break;
    case '6':
        text = "the value is not of the --type asked for (\"not a TYPE: ...\")";
        break;
    default:
        break;
    }
    return std::string("  ") + code + "  " + text + "\n";
}

std::string ExitCodeHelp(const CommandInfo* command) {
    std::string text = "Exit status:\n";
    for (const char* code = command != nullptr ? command->exitCodes : "0123456"; *code != '\0';
         ++code) {
        text += ExitCodeLine(*code, command);
    }
    return text;
}

const OptionInfo* FindOption(char letter) {
    for (const OptionInfo& option : kOptions) {
        if (option.letter == letter) return &option;
    }
    return nullptr;
}

const CommandInfo* FindCommand(const std::string& name) {
    for (const CommandInfo& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

std::string OperandList(const CommandInfo& command) {
    std::string list;
    for (const char* operand : command.operands)
        list += std::string(list.empty() ? "" : " ") + operand;
    return list;
}

std::string UsageLine(const CommandInfo& command) {
    std::string line = std::string("kova-conf ") + command.name + " " + OperandList(command);
    for (const char* letter = command.options; *letter != '\0'; ++letter) {
        const OptionInfo* option = FindOption(*letter);
        line += std::string(" [--") + option->longName;
        if (option->argumentName != nullptr) line += std::string(" ") + option->argumentName;
        line += "]";
    }
    return line;
}

std::string OptionLine(const char* shortAndLong, const char* help) {
    std::string line = std::string("  ") + shortAndLong;
    line.resize(line.size() < 26 ? 26 : line.size() + 1, ' ');
    return line + help + "\n";
}

std::string CommandHelp(const CommandInfo& command) {
    std::string summary = command.summary;
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::string text = "Usage: " + UsageLine(command) + "\n" + summary + ".\n";
    if (ChangesFile(command)) {
        text +=
            "The file is edited in place of its old text: comments, blank lines, order, spacing\n"
            "and line ends stay. It is locked from its load to its save. FILE '-' reads standard\n"
            "input and writes the edited text to standard output (the text as read when the\n"
            "command changes nothing or fails after reading it). With --dry-run the edit is\n"
            "printed as a unified diff instead (nothing for no change), and nothing is written.\n";
    } else {
        text += "FILE '-' reads standard input.\n";
    }
    text += "\nOptions:\n";
    for (const char* letter = command.options; *letter != '\0'; ++letter) {
        const OptionInfo* option = FindOption(*letter);
        std::string names = option->letter == kLongOnly
                                ? std::string("    --") + option->longName
                                : std::string("-") + option->letter + ", --" + option->longName;
        if (option->argumentName != nullptr) names += std::string(" ") + option->argumentName;
        text += OptionLine(names.c_str(), option->help);
    }
    text += OptionLine("-h, --help", "show this help and exit");
    return text + "\n" + ExitCodeHelp(&command);
}

std::string ProgramHelp() {
    std::string text =
        "Usage: kova-conf COMMAND [ARGUMENT]... [OPTION]...\n"
        "       kova-conf --help | --version\n"
        "Read and change a sectioned configuration file ([section] headers, key=value lines).\n"
        "Options may stand before the command, between its operands and after them.\n"
        "\nCommands:\n";
    for (const CommandInfo& command : kCommands) text += OptionLine(command.name, command.summary);
    text +=
        "\nChanging commands edit the file: only the lines whose meaning changes are touched, and\n"
        "comments, blank lines, order, spacing and CRLF line ends stay (--canonical rewrites the\n"
        "whole file in canonical layout instead). Each holds an exclusive lock on the file from\n"
        "its load to its save, so concurrent edits all keep their change; readers never wait.\n"
        "With --dry-run they print the edit as a unified diff and change nothing.\n"
        "FILE '-' is standard input. An operand may begin with '-' (a negative value); put --\n"
        "before one that is also an option of the command: -- ends the options.\n"
        "'kova-conf COMMAND --help' shows the options of a command.\n\n"
        "Options:\n";
    text += OptionLine("-h, --help", "show this help and exit");
    text += OptionLine("-V, --version", "show the version and exit");
    return text + "\n" + ExitCodeHelp(nullptr);
}

int UsageError(const std::string& where, const std::string& message) {
    std::fprintf(stderr, "kova-conf: %s\nTry 'kova-conf %s--help' for more information.\n",
                 message.c_str(), where.empty() ? "" : (where + " ").c_str());
    return kExitUsage;
}

int WriteStdout(const std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
        ReportError("standard output", std::string("write error: ") + std::strerror(errno));
        return kExitSaveFailed;
    }
    return kExitDone;
}

bool ParseInt(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && number >= INT_MIN && number <= INT_MAX;
}

bool ParseSeconds(const std::string& text, double& seconds) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    seconds = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(seconds) && seconds >= 0;
}

// Whether a shell variable name may begin with `text`: letters, digits
// and '_', not a digit first.
bool IsNamePrefix(const std::string& text) {
    for (const char c : text) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    return text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]));
}

// The option of `command` that a long name (or a unique beginning of one)
// names; -h's --help included. Null when none or several fit.
const OptionInfo* FindLongOption(const CommandInfo& command, const std::string& name) {
    std::vector<const OptionInfo*> candidates;
    for (const char* letter = command.options; *letter != '\0'; ++letter) {
        candidates.push_back(FindOption(*letter));
    }
    candidates.push_back(&kHelpOption);
    const OptionInfo* prefixMatch = nullptr;
    int prefixMatches = 0;
    for (const OptionInfo* option : candidates) {
        const std::string longName = option->longName;
        if (longName == name) return option;
        if (!name.empty() && longName.compare(0, name.size(), name) == 0) {
            prefixMatch = option;
            ++prefixMatches;
        }
    }
    return prefixMatches == 1 ? prefixMatch : nullptr;
}

const OptionInfo* FindShortOption(const CommandInfo& command, char letter) {
    if (letter == 'h') return &kHelpOption;
    if (letter == kLongOnly || letter == '\0') return nullptr;
    return std::strchr(command.options, letter) != nullptr ? FindOption(letter) : nullptr;
}

// Whether `arg` ("-xyz") is a cluster of this command's short options: each
// letter one of them, up to one that takes the rest as its argument.
bool IsShortCluster(const CommandInfo& command, const std::string& arg) {
    for (size_t i = 1; i < arg.size(); ++i) {
        const OptionInfo* option = FindShortOption(command, arg[i]);
        if (option == nullptr) return false;
        if (option->argumentName != nullptr) return true;
    }
    return true;
}

// Applies one option. Returns -1 when parsing goes on, else an exit code.
int ApplyOption(const CommandInfo& command, const OptionInfo& option, const std::string& value,
                Invocation& inv) {
    switch (option.letter) {
    case 'h':
        return WriteStdout(CommandHelp(command));
    case 'd':
        inv.hasDefault = true;
        inv.defaultText = value;
        break;
    case 's':
        inv.separators = value;
        break;
    case 'j':
        inv.json = true;
        break;
    case 'S':
        inv.strict = true;
        break;
    case 'n':
        inv.noCreate = true;
        break;
    case 'c':
        inv.canonical = true;
        break;
    case kLongOnly:
        inv.dryRun = true;
        break;
    case 't':
        if (value != "bool" && value != "int" && value != "size" && value != "duration") {
            return UsageError(command.name, std::string(command.name) + ": --type '" + value +
                                                "' is not bool, int, size or duration");
        }
        inv.type = value;
        break;
    case 'p':
        if (!IsNamePrefix(value)) {
            return UsageError(command.name, std::string(command.name) + ": --prefix '" + value +
                                                "' is not the start of a shell variable name");
        }
        inv.prefix = value;
        break;
    case 'w':
        if (!ParseSeconds(value, inv.waitSeconds)) {
            return UsageError(command.name, std::string(command.name) + ": --wait '" + value +
                                                "' is not a number of seconds");
        }
        break;
    default:
        break;
    }
    return -1;
}

// Parses argv[1..argc) of a command (argv[0] is its name). An argument is
// an option when it is one of this command's: --name, --name=TEXT, --name
// TEXT (a unique beginning of the name will do), -x, -xTEXT, -x TEXT, and
// flags run together (-nc). "--" ends the options. Any other argument that
// begins with '-' (a negative number, "-" for standard input) is an
// operand; only when the operands then do not fit is it reported as an
// unknown option. Returns -1 when the command should go on, else the exit
// code to stop with.
int ParseCommand(const CommandInfo& command, int argc, char** argv, Invocation& inv) {
    std::vector<std::string> dashOperands;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            inv.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionInfo* option = nullptr;
        std::string value;
        bool hasValue = false;
        if (arg[1] == '-') {
            const size_t equals = arg.find('=');
            const std::string name =
                arg.substr(2, equals == std::string::npos ? equals : equals - 2);
            option = FindLongOption(command, name);
            if (option == nullptr) {
                return UsageError(command.name,
                                  std::string(command.name) + ": unknown option '--" + name + "'");
            }
            if (equals != std::string::npos) {
                if (option->argumentName == nullptr) {
                    return UsageError(command.name, std::string(command.name) + ": option '--" +
                                                        option->longName + "' takes no argument");
                }
                value = arg.substr(equals + 1);
                hasValue = true;
            }
        } else if (IsShortCluster(command, arg)) {
            // All but the last option of a cluster are flags.
            size_t at = 1;
            for (; at < arg.size(); ++at) {
                option = FindShortOption(command, arg[at]);
                if (option->argumentName != nullptr) break;
                if (at + 1 < arg.size()) {
                    const int result = ApplyOption(command, *option, "", inv);
                    if (result != -1) return result;
                }
            }
            if (at + 1 < arg.size()) {
                value = arg.substr(at + 1);
                hasValue = true;
            }
        } else {
            inv.operands.push_back(arg);
            dashOperands.push_back(arg);
            continue;
        }
        if (option->argumentName != nullptr && !hasValue) {
            if (i + 1 >= argc) {
                return UsageError(command.name, std::string(command.name) + ": option '--" +
                                                    option->longName + "' needs an argument");
            }
            value = argv[++i];
        }
        const int result = ApplyOption(command, *option, value, inv);
        if (result != -1) return result;
    }
    if (inv.operands.size() != command.operands.size()) {
        if (!dashOperands.empty()) {
            return UsageError(command.name, std::string(command.name) + ": unknown option '" +
                                                dashOperands.front() + "'");
        }
        return UsageError(command.name, std::string(command.name) + ": expected " +
                                            OperandList(command) + ", got " +
                                            std::to_string(inv.operands.size()) + " operand(s)");
    }
    if (command.run == RunMerge && inv.operands[0] == kStandardInput &&
        inv.operands[1] == kStandardInput) {
        return UsageError(command.name, "merge: FILE and OTHER cannot both be standard input");
    }
    if (!inv.type.empty() && inv.hasDefault) {
        KOVAUtils::ConfParser given;
        given.setValue("default", "value", inv.defaultText, true);
        std::string typed;
        if (!TypedText(given, "default", "value", inv.type, typed)) {
            return UsageError(command.name, std::string(command.name) + ": --default '" +
                                                inv.defaultText + "' is not of --type " + inv.type);
        }
        // A typed default is printed as the type prints it.
        inv.defaultText = typed;
    }
    if (command.run == RunGetInt && inv.hasDefault && !ParseInt(inv.defaultText)) {
        return UsageError(command.name, std::string(command.name) + ": --default '" +
                                            inv.defaultText + "' is not an integer");
    }
    return -1;
}

// What stands before the command: options of any command (checked against
// the command's own once it is known), -V and --version, and "--".
struct Leading {
    int commandIndex = -1;  // -1: no command given
    bool help = false;
};

const OptionInfo kVersionOption = {"version", 'V', nullptr, nullptr};

// The option of any command, or -h or -V, that a long name (or a unique
// beginning of one) names.
const OptionInfo* FindAnyLongOption(const std::string& name) {
    std::vector<const OptionInfo*> candidates = {&kHelpOption, &kVersionOption};
    for (const OptionInfo& option : kOptions) candidates.push_back(&option);
    const OptionInfo* prefixMatch = nullptr;
    int prefixMatches = 0;
    for (const OptionInfo* option : candidates) {
        if (name == option->longName) return option;
        if (!name.empty() && std::string(option->longName).compare(0, name.size(), name) == 0) {
            prefixMatch = option;
            ++prefixMatches;
        }
    }
    return prefixMatches == 1 ? prefixMatch : nullptr;
}

bool IsStandardInputName(const std::string& operand) {
    return operand == "/dev/stdin" || operand == "/dev/fd/0" || operand == "/proc/self/fd/0";
}

const OptionInfo* FindAnyShortOption(char letter) {
    if (letter == 'h') return &kHelpOption;
    if (letter == 'V') return &kVersionOption;
    return letter == kLongOnly ? nullptr : FindOption(letter);
}

// Finds the command: the first argument that is neither an option nor an
// option's value, or the one after "--". Returns -1 when the program goes
// on, else the exit code to stop with (--version, an unknown option).
int FindCommandWord(int argc, char** argv, Leading& leading) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            if (i + 1 < argc) leading.commandIndex = i + 1;
            return -1;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            leading.commandIndex = i;
            return -1;
        }
        const OptionInfo* option = nullptr;
        bool valueAttached = false;
        if (arg[1] == '-') {
            const size_t equals = arg.find('=');
            const std::string name =
                arg.substr(2, equals == std::string::npos ? equals : equals - 2);
            option = FindAnyLongOption(name);
            if (option == nullptr) return UsageError("", "unknown option '--" + name + "'");
            valueAttached = equals != std::string::npos;
            if (valueAttached && option->argumentName == nullptr) {
                return UsageError(
                    "", std::string("option '--") + option->longName + "' takes no argument");
            }
        } else {
            for (size_t at = 1; at < arg.size(); ++at) {
                option = FindAnyShortOption(arg[at]);
                if (option == nullptr) {
                    return UsageError("", std::string("unknown option '-") + arg[at] + "'");
                }
                if (option->argumentName != nullptr) {
                    valueAttached = at + 1 < arg.size();
                    break;
                }
                if (option->letter == 'V') break;
                if (option->letter == 'h') leading.help = true;
            }
        }
        if (option->letter == 'V')
            return WriteStdout("kova-conf (KOVAUtils) " KOVA_CONF_VERSION "\n");
        if (option->letter == 'h') leading.help = true;
        if (option->argumentName != nullptr && !valueAttached) ++i;
    }
    return -1;
}

}  // namespace

int RunProgram(int argc, char** argv) {
    Leading leading;
    const int found = FindCommandWord(argc, argv, leading);
    if (found != -1) return found;
    if (leading.commandIndex == -1) {
        return leading.help ? WriteStdout(ProgramHelp()) : UsageError("", "no command given");
    }
    const CommandInfo* command = FindCommand(argv[leading.commandIndex]);
    if (command == nullptr) {
        return UsageError("", std::string("unknown command '") + argv[leading.commandIndex] + "'");
    }
    // The command's arguments: its name first, then every other argument in
    // the order given, so that options before the command count as its own.
    std::vector<char*> args = {argv[leading.commandIndex]};
    for (int i = 1; i < argc; ++i) {
        if (i != leading.commandIndex) args.push_back(argv[i]);
    }
    Invocation inv;
    inv.command = command->name;
    const int parsed = ParseCommand(*command, static_cast<int>(args.size()), args.data(), inv);
    if (parsed != -1) return parsed;

    // The names of standard input are standard input, as '-' is: opened by
    // name, they would be the file the shell redirected from (and replaced).
    if (!inv.operands.empty() && IsStandardInputName(inv.operands[0])) {
        inv.operands[0] = kStandardInput;
    }
    std::string out;
    int result;
    try {
        result = command->run(inv, out);
    } catch (const std::bad_alloc&) {
        ReportError(inv.operands.empty() ? "" : inv.operands[0],
                    "cannot read: too large for the memory available");
        return kExitCannotRead;
    }
    if (result != kExitDone) {
        // Only a changing command on a stream has output after a failure:
        // the file, handed on as it was read.
        if (!out.empty()) WriteStdout(out);
        return result;
    }
    return WriteStdout(out);
}

}  // namespace kovaconf

int main(int argc, char** argv) {
    return kovaconf::RunProgram(argc, argv);
}
