// SPDX-License-Identifier: Apache-2.0
// kova-conf's command line: the options and commands as tables, the one
// scanner that reads arguments against a table, and the help made from
// the tables, so that --help, the scanner and the usage errors cannot
// disagree about what a command takes or gives.
#ifndef KOVA_CONF_COMMAND_LINE_H
#define KOVA_CONF_COMMAND_LINE_H

#include <cstddef>
#include <string>
#include <vector>

#include "kova_conf.h"

namespace kovaconf {

struct OptionInfo {
    const char* longName;
    char letter;               // '\0' for an option without a short form
    const char* argumentName;  // nullptr for a flag
    const char* help;
    bool Invocation::*flag;  // what a flag sets; nullptr for an option with a value
    // Takes an option's value into the invocation; returns why the value
    // is refused, or "" when it is taken. Null for a flag.
    std::string (*take)(const std::string& value, Invocation& inv);
};

using OptionTable = std::vector<const OptionInfo*>;

struct CommandInfo {
    const char* name;
    std::vector<const char*> operands;  // FILE and OTHER name files
    OptionTable options;                // --help not included
    const char* exitCodes;              // the exit codes it can give
    const char* summary;
    const char* notes;  // more lines for its help, or nullptr
    bool changesFile;   // edits FILE (and so takes --dry-run, --wait, ...)
    int (*run)(const Invocation&, std::string&);
    // Checks of the whole command line once every option is taken: why it
    // is a usage error, or "". Null when the command has none.
    std::string (*check)(Invocation& inv);
};

// One option as the scanner found it.
struct ScannedOption {
    const OptionInfo* option;
    std::string value;  // "" for a flag
};

struct ScannedArguments {
    std::vector<ScannedOption> options;  // in the order given
    std::vector<std::string> operands;
    std::vector<size_t> operandIndexes;  // where each operand stands in the arguments
    std::string firstDashOperand;        // the first operand that begins with '-', if any
    std::string error;                   // why the arguments are a usage error, or ""
};

// Reads `args` against `table`: --name, --name=TEXT and --name TEXT (a
// unique beginning of the name will do), -x, -xTEXT and -x TEXT, flags run
// together (-nc); "--" ends the options. An argument that begins with '-'
// but is no option of the table (a negative number, "-") is an operand,
// noted in firstDashOperand. Stops after `operandLimit` operands; stops at
// the first error (an unknown or ambiguous long option, a missing or
// unexpected value).
ScannedArguments ScanArguments(const OptionTable& table, const std::vector<std::string>& args,
                               size_t operandLimit = static_cast<size_t>(-1));

// The commands in the order --help lists them, and the options that the
// program answers itself: -h, --help (of every command too) and -V,
// --version (before the command).
const std::vector<CommandInfo>& Commands();
extern const OptionInfo kHelpOption;
extern const OptionInfo kVersionOption;

// The operands of `command` as its usage line lists them.
std::string OperandList(const CommandInfo& command);

// Whether the operand at `index` of `command` names a file (FILE, OTHER).
bool IsFileOperand(const CommandInfo& command, size_t index);

// The help of one command, and of the program.
std::string CommandHelp(const CommandInfo& command);
std::string ProgramHelp();

}  // namespace kovaconf

#endif
