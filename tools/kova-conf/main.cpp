// kova-conf: read and change configuration files from the command line.
//
// Option parsing and help. Every command is one row of the table below;
// its options are picked by letter from the option list, so --help, the
// parser and the usage errors cannot disagree about what a command takes.
#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kova_conf.h"

#ifndef KOVA_CONF_VERSION
#error "KOVA_CONF_VERSION must be defined by the build"
#endif

namespace kovaconf {
namespace {

struct OptionInfo {
    const char* longName;
    char letter;
    const char* argumentName;  // nullptr for a flag
    const char* help;
};

const OptionInfo kOptions[] = {
    {"default", 'd', "TEXT", "print TEXT when the section or key is missing (exit 0)"},
    {"separators", 's', "CHARS", "split the value at any of CHARS (default \", \")"},
    {"json", 'j', nullptr, "print the store as one JSON object of objects"},
    {"no-create", 'n', nullptr, "change an existing key only; a missing one is not found (exit 1)"},
    {"canonical", 'c', nullptr,
     "allow a save that rewrites the file in canonical layout (drops comments, blank lines)"},
};

struct CommandInfo {
    const char* name;
    std::vector<const char*> operands;
    const char* options;  // letters from kOptions
    const char* summary;
    int (*run)(const Invocation&, std::string&);
};

const CommandInfo kCommands[] = {
    {"get", {"FILE", "SECTION", "KEY"}, "d", "print the value of KEY in SECTION", runGet},
    {"get-int", {"FILE", "SECTION", "KEY"}, "d",
     "print the value as a decimal integer (leading digits; none gives 0)", runGetInt},
    {"options", {"FILE", "SECTION", "KEY"}, "s", "print the value split into options, one a line",
     runOptions},
    {"sections", {"FILE"}, "", "print the section names, one a line", runSections},
    {"keys", {"FILE", "SECTION"}, "", "print the keys of SECTION, one a line", runKeys},
    {"dump", {"FILE"}, "j", "print the whole store in the file layout", runDump},
    {"check", {"FILE"}, "", "exit 0 when FILE loads, else report why and exit 3", runCheck},
    {"set", {"FILE", "SECTION", "KEY", "VALUE"}, "nc",
     "set KEY in SECTION to VALUE, creating them (and FILE) when missing", runSet},
    {"unset", {"FILE", "SECTION", "KEY"}, "c", "remove KEY from SECTION", runUnset},
    {"remove-section", {"FILE", "SECTION"}, "c", "remove SECTION with its keys", runRemoveSection},
    {"empty-section", {"FILE", "SECTION"}, "c", "remove every key of SECTION, keeping it",
     runEmptySection},
};

const char kExitCodeHelp[] =
    "Exit status:\n"
    "  0  done\n"
    "  1  not found (section or key missing)\n"
    "  2  usage error\n"
    "  3  the file cannot be read or does not parse\n"
    "  4  refused (saving would drop lines, or the store cannot be written back faithfully)\n"
    "  5  the save failed (or standard output could not be written)\n";

const OptionInfo* findOption(char letter) {
    for (const OptionInfo& option : kOptions) {
        if (option.letter == letter) return &option;
    }
    return nullptr;
}

const CommandInfo* findCommand(const std::string& name) {
    for (const CommandInfo& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

std::string operandList(const CommandInfo& command) {
    std::string list;
    for (const char* operand : command.operands) list += std::string(list.empty() ? "" : " ") + operand;
    return list;
}

std::string usageLine(const CommandInfo& command) {
    std::string line = std::string("kova-conf ") + command.name + " " + operandList(command);
    for (const char* letter = command.options; *letter != '\0'; ++letter) {
        const OptionInfo* option = findOption(*letter);
        line += std::string(" [--") + option->longName;
        if (option->argumentName != nullptr) line += std::string(" ") + option->argumentName;
        line += "]";
    }
    return line;
}

std::string optionLine(const char* shortAndLong, const char* help) {
    std::string line = std::string("  ") + shortAndLong;
    line.resize(line.size() < 26 ? 26 : line.size() + 1, ' ');
    return line + help + "\n";
}

std::string commandHelp(const CommandInfo& command) {
    std::string summary = command.summary;
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::string text = "Usage: " + usageLine(command) + "\n" + summary + ".\n\nOptions:\n";
    for (const char* letter = command.options; *letter != '\0'; ++letter) {
        const OptionInfo* option = findOption(*letter);
        std::string names = std::string("-") + option->letter + ", --" + option->longName;
        if (option->argumentName != nullptr) names += std::string(" ") + option->argumentName;
        text += optionLine(names.c_str(), option->help);
    }
    text += optionLine("-h, --help", "show this help and exit");
    return text + "\n" + kExitCodeHelp;
}

std::string programHelp() {
    std::string text =
        "Usage: kova-conf COMMAND [ARGUMENT]... [OPTION]...\n"
        "       kova-conf --help | --version\n"
        "Read and change a sectioned configuration file ([section] headers, key=value lines).\n"
        "\nCommands:\n";
    for (const CommandInfo& command : kCommands) text += optionLine(command.name, command.summary);
    text +=
        "\nChanging commands save the file in canonical layout: sections and keys sorted, no\n"
        "comments, blank lines or spacing. They refuse (exit 4) when that would drop or change\n"
        "a line, unless --canonical is given. Put -- before an operand that begins with '-'.\n"
        "'kova-conf COMMAND --help' shows the options of a command.\n\n"
        "Options:\n";
    text += optionLine("-h, --help", "show this help and exit");
    text += optionLine("-V, --version", "show the version and exit");
    return text + "\n" + kExitCodeHelp;
}

int usageError(const std::string& where, const std::string& message) {
    std::fprintf(stderr, "kova-conf: %s\nTry 'kova-conf %s--help' for more information.\n",
                 message.c_str(), where.empty() ? "" : (where + " ").c_str());
    return kExitUsage;
}

int writeStdout(const std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
        reportError("standard output", std::string("write error: ") + std::strerror(errno));
        return kExitSaveFailed;
    }
    return kExitDone;
}

bool parseInt(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && number >= INT_MIN && number <= INT_MAX;
}

// The getopt_long tables for one command: every option it lists, plus -h.
struct CommandOptions {
    std::vector<option> longOptions;
    std::string shortOptions = ":h";

    explicit CommandOptions(const CommandInfo& command) {
        for (const char* letter = command.options; *letter != '\0'; ++letter) {
            const OptionInfo* option = findOption(*letter);
            const int hasArgument = option->argumentName != nullptr ? required_argument : no_argument;
            longOptions.push_back({option->longName, hasArgument, nullptr, option->letter});
            shortOptions += option->letter;
            if (hasArgument == required_argument) shortOptions += ':';
        }
        longOptions.push_back({"help", no_argument, nullptr, 'h'});
        longOptions.push_back({nullptr, 0, nullptr, 0});
    }
};

// The option getopt_long stopped at, as the user wrote it.
std::string offendingOption(int argc, char** argv) {
    const std::string last = optind >= 1 && optind <= argc ? argv[optind - 1] : "";
    if (last.compare(0, 2, "--") == 0) return last.substr(0, last.find('='));
    return std::string("-") + static_cast<char>(optopt);
}

// Parses argv[0..argc) where argv[0] is the command name. Returns -1 when
// the command should go on, else the exit code to stop with.
int parseCommand(const CommandInfo& command, int argc, char** argv, Invocation& inv) {
    CommandOptions tables(command);
    optind = 0;  // glibc: start a fresh scan of a new vector
    opterr = 0;
    for (;;) {
        const int letter =
            getopt_long(argc, argv, tables.shortOptions.c_str(), tables.longOptions.data(), nullptr);
        if (letter == -1) break;
        switch (letter) {
            case 'h':
                return writeStdout(commandHelp(command));
            case 'd':
                inv.hasDefault = true;
                inv.defaultText = optarg;
                break;
            case 's': inv.separators = optarg; break;
            case 'j': inv.json = true; break;
            case 'n': inv.noCreate = true; break;
            case 'c': inv.canonical = true; break;
            case ':':
                return usageError(command.name, std::string(command.name) + ": option '" +
                                                    offendingOption(argc, argv) +
                                                    "' needs an argument");
            default:
                return usageError(command.name, std::string(command.name) + ": unknown option '" +
                                                    offendingOption(argc, argv) + "'");
        }
    }
    for (int i = optind; i < argc; ++i) inv.operands.push_back(argv[i]);
    if (inv.operands.size() != command.operands.size()) {
        return usageError(command.name, std::string(command.name) + ": expected " +
                                            operandList(command) +
                                            ", got " + std::to_string(inv.operands.size()) +
                                            " operand(s)");
    }
    if (command.run == runGetInt && inv.hasDefault && !parseInt(inv.defaultText)) {
        return usageError(command.name, std::string(command.name) + ": --default '" +
                                            inv.defaultText + "' is not an integer");
    }
    return -1;
}

// Program options stop at the first operand, the command name.
int parseProgramOptions(int argc, char** argv) {
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (;;) {
        const int letter = getopt_long(argc, argv, "+:hV", longOptions, nullptr);
        if (letter == -1) break;
        switch (letter) {
            case 'h': return writeStdout(programHelp());
            case 'V': return writeStdout("kova-conf (KOVAUtils) " KOVA_CONF_VERSION "\n");
            default:
                return usageError("", "unknown option '" + offendingOption(argc, argv) + "'");
        }
    }
    return -1;
}

}  // namespace

int runProgram(int argc, char** argv) {
    const int programResult = parseProgramOptions(argc, argv);
    if (programResult != -1) return programResult;
    if (optind >= argc) return usageError("", "no command given");

    const int commandIndex = optind;
    const CommandInfo* command = findCommand(argv[commandIndex]);
    if (command == nullptr) {
        return usageError("", std::string("unknown command '") + argv[commandIndex] + "'");
    }
    Invocation inv;
    inv.command = command->name;
    const int parsed = parseCommand(*command, argc - commandIndex, argv + commandIndex, inv);
    if (parsed != -1) return parsed;

    std::string out;
    const int result = command->run(inv, out);
    if (result != kExitDone) return result;
    return writeStdout(out);
}

}  // namespace kovaconf

int main(int argc, char** argv) { return kovaconf::runProgram(argc, argv); }
