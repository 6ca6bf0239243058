// SPDX-License-Identifier: Apache-2.0
// kova-conf: read and change configuration files from the command line.
//
// The program's course: find the command, read its arguments against its
// option table (tables.cpp), check them, run it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "command_line.h"
#include "kova_conf.h"

#ifndef KOVA_CONF_VERSION
#error "KOVA_CONF_VERSION must be defined by the build"
#endif

namespace kovaconf {
namespace {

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

// A usage error of `command`, named in the message and in the hint.
int CommandError(const CommandInfo& command, const std::string& message) {
    std::string text = command.name;
    text += ": ";
    text += message;
    return UsageError(command.name, text);
}

int ShowVersion() {
    return WriteStdout("kova-conf (KOVAUtils) " KOVA_CONF_VERSION "\n");
}

OptionTable CommandTable(const CommandInfo& command) {
    OptionTable table = command.options;
    table.push_back(&kHelpOption);
    return table;
}

const CommandInfo* FindCommand(const std::string& name) {
    for (const CommandInfo& command : Commands()) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// Where the command word stands: the first operand when the arguments
// before it are read with that command's options (so an option before the
// command is read as the command reads it). -1 when no command is found so.
long FindCommandWord(const std::vector<std::string>& args, const CommandInfo*& command) {
    // A first argument that is no option is the first operand whatever the
    // command: the usual case, found without a scan.
    if (!args.empty() && (args[0].size() < 2 || args[0][0] != '-')) {
        command = FindCommand(args[0]);
        return command != nullptr ? 0 : -1;
    }
    for (const CommandInfo& candidate : Commands()) {
        const ScannedArguments scan = ScanArguments(CommandTable(candidate), args, 1);
        if (scan.error.empty() && !scan.operands.empty() && scan.operands[0] == candidate.name) {
            command = &candidate;
            return static_cast<long>(scan.operandIndexes[0]);
        }
    }
    return -1;
}

// Reads the arguments of `command` (all but the command word) into `inv`.
// Returns -1 when the command is to run, else the exit code to stop with.
int ParseCommand(const CommandInfo& command, const std::vector<std::string>& args,
                 Invocation& inv) {
    const ScannedArguments scan = ScanArguments(CommandTable(command), args);
    if (!scan.error.empty()) return CommandError(command, scan.error);
    for (const ScannedOption& taken : scan.options) {
        if (taken.option == &kHelpOption) return WriteStdout(CommandHelp(command));
    }
    for (const ScannedOption& taken : scan.options) {
        if (taken.option->flag != nullptr) {
            inv.*taken.option->flag = true;
            continue;
        }
        const std::string refused = taken.option->take(taken.value, inv);
        if (!refused.empty()) return CommandError(command, refused);
    }
    inv.operands = scan.operands;
    if (inv.operands.size() != command.operands.size()) {
        if (!scan.firstDashOperand.empty()) {
            return CommandError(command, "unknown option '" + scan.firstDashOperand + "'");
        }
        return CommandError(command, "expected " + OperandList(command) + ", got " +
                                         std::to_string(inv.operands.size()) + " operand(s)");
    }
    // Standard input can be read once: named by FILE and OTHER, it would be
    // empty for the second. Its other names are read as '-' is.
    std::string standardInputs;
    for (size_t i = 0; i < inv.operands.size(); ++i) {
        if (inv.layered || !IsFileOperand(command, i) || !NamesStandardInput(inv.operands[i])) {
            continue;
        }
        if (!standardInputs.empty()) {
            return CommandError(command, standardInputs + " and " + command.operands[i] +
                                             " cannot both be standard input");
        }
        inv.operands[i] = kStandardInput;
        standardInputs = command.operands[i];
    }
    const std::string refused = command.check != nullptr ? command.check(inv) : "";
    if (!refused.empty()) return CommandError(command, refused);
    return -1;
}

// Without a command: --help, --version, or why no command was found.
int WithoutCommand(const std::vector<std::string>& args) {
    OptionTable everyOption = {&kHelpOption, &kVersionOption};
    for (const CommandInfo& command : Commands()) {
        for (const OptionInfo* option : command.options) {
            if (std::find(everyOption.begin(), everyOption.end(), option) == everyOption.end()) {
                everyOption.push_back(option);
            }
        }
    }
    const ScannedArguments scan = ScanArguments(everyOption, args, 1);
    if (!scan.error.empty()) return UsageError("", scan.error);
    bool help = false;
    for (const ScannedOption& taken : scan.options) {
        if (taken.option == &kVersionOption) return ShowVersion();
        help = help || taken.option == &kHelpOption;
    }
    if (scan.operands.empty()) {
        return help ? WriteStdout(ProgramHelp()) : UsageError("", "no command given");
    }
    const std::string& word = scan.operands[0];
    if (const CommandInfo* command = FindCommand(word)) {
        // Its own options do not fit what stands before it: say which.
        std::vector<std::string> rest = args;
        rest.erase(rest.begin() + static_cast<long>(scan.operandIndexes[0]));
        Invocation inv;
        const int parsed = ParseCommand(*command, rest, inv);
        return parsed != -1 ? parsed : UsageError("", "cannot read the command line");
    }
    if (word.size() >= 2 && word[0] == '-') return UsageError("", "unknown option '" + word + "'");
    return UsageError("", "unknown command '" + word + "'");
}

int RunCommand(const CommandInfo& command, const Invocation& inv) {
    std::string out;
    int result;
    try {
        result = command.run(inv, out);
    } catch (const std::bad_alloc&) {
        ReportError(DisplayName(inv.operands[0]),
                    "cannot read: too large for the memory available");
        return kExitCannotRead;
    }
    // A failed command's output is only what a changing command on a
    // stream hands on: the file as it was read.
    if (result != kExitDone) {
        if (!out.empty()) WriteStdout(out);
        return result;
    }
    return WriteStdout(out);
}

}  // namespace

int RunProgram(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const CommandInfo* command = nullptr;
    const long at = FindCommandWord(args, command);
    if (at < 0) return WithoutCommand(args);
    args.erase(args.begin() + at);
    Invocation inv;
    inv.command = command->name;
    const int parsed = ParseCommand(*command, args, inv);
    return parsed != -1 ? parsed : RunCommand(*command, inv);
}

}  // namespace kovaconf

int main(int argc, char** argv) {
    return kovaconf::RunProgram(argc, argv);
}
