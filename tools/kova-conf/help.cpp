// SPDX-License-Identifier: Apache-2.0
// kova-conf's help, made from the option and command tables.
#include <cctype>
#include <string>
#include <vector>

#include "command_line.h"

namespace kovaconf {
namespace {

// The meaning of exit status 4: export refuses names, the others writes.
std::string RefusalText(const CommandInfo* command) {
    const std::string exportRefusal =
        "a name special to shells (PATH, LD_*, ...), two keys of one name, or a NUL byte";
    // The command is recognised by its run function, not its name, so another command that refuses
    // names as export does needs its own test here to get this wording.
    if (command != nullptr && command->run == RunExport) return "refused: " + exportRefusal;
    std::string text =
        "refused: the store cannot be written back faithfully (the message names the key, value "
        "or section and why)";
    if (command == nullptr) text += "; export: " + exportRefusal;
    return text + "; nothing was written";
}

// The meaning of one exit code; for a command, worded for what it does.
std::string ExitCodeLine(char code, const CommandInfo* command) {
    // No command means the program-wide help, which has to cover changing commands too, so null
    // selects the longer wording of code 5.
    const bool changing = command == nullptr || command->changesFile;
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
        // The ignored-line case of code 3 is shown only where it can matter: in check's own help
        // and in the program-wide list.
        if (command == nullptr || command->run == RunCheck) {
            text += "; with check --strict, also a line the format ignores";
        }
        break;
    case '4':
        text = RefusalText(command);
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
    // A code without a case still gets a line, with its digit and an empty meaning, so a new exit
    // code needs a case above.
    default:
        break;
    }
    return std::string("  ") + code + "  " + text + "\n";
}

// Builds the list one character at a time: each character of the command's exitCodes string is a
// code, printed in the order it stands there. Null lists all codes of the ExitCode enum, whose
// digits are spelled out here, so a new enum value must be added to that string by hand.
std::string ExitCodeHelp(const CommandInfo* command) {
    std::string text = "Exit status:\n";
    for (const char* code = command != nullptr ? command->exitCodes : "0123456"; *code != '\0';
         ++code) {
        text += ExitCodeLine(*code, command);
    }
    return text;
}

// Takes the options from the command's own table. --help is not among them, because the argument
// scanner gets it added separately, so it does not appear in this line.
std::string UsageLine(const CommandInfo& command) {
    std::string line = std::string("kova-conf ") + command.name + " " + OperandList(command);
    for (const OptionInfo* option : command.options) {
        line += std::string(" [--") + option->longName;
        if (option->argumentName != nullptr) line += std::string(" ") + option->argumentName;
        line += "]";
    }
    return line;
}

std::string OptionLine(const std::string& names, const char* help) {
    std::string line = "  " + names;
    // Help texts start at column 26, counting from 0. A shorter line is padded to that width; one
    // of 26 characters or more gets a single blank, so names and help never run together. For
    // example, 23 characters of names make 25 with the indent and are padded to 26, while 24 make
    // 26 and grow to 27.
    line.resize(line.size() < 26 ? 26 : line.size() + 1, ' ');
    return line + help + "\n";
}

// An option without a letter gets four blanks, the width of "-x, ", so that the long names line up
// in one column.
std::string OptionNames(const OptionInfo& option) {
    std::string names = option.letter == '\0'
                            ? std::string("    --") + option.longName
                            : std::string("-") + option.letter + ", --" + option.longName;
    if (option.argumentName != nullptr) names += std::string(" ") + option.argumentName;
    return names;
}

const char kEditHelp[] =
    "The file is edited in place of its old text: comments, blank lines, order, spacing\n"
    "and line ends stay. It is locked from its load to its save. FILE '-' reads standard\n"
    "input and writes the edited text to standard output (the text as read when the\n"
    "command changes nothing or fails after reading it). With --dry-run the edit is\n"
    "printed as a unified diff instead (nothing for no change), and nothing is written.\n";

// The text opens with a line break, to leave a blank line after the command list, and ends with
// two, so that ProgramHelp can put "Options:" straight after it.
const char kProgramNotes[] =
    "\nChanging commands edit the file: only the lines whose meaning changes are touched, and\n"
    "comments, blank lines, order, spacing and CRLF line ends stay (--canonical rewrites the\n"
    "whole file in canonical layout instead). Each holds an exclusive lock on the file from\n"
    "its load to its save, so concurrent edits all keep their change; readers never wait.\n"
    "With --dry-run they print the edit as a unified diff and change nothing.\n"
    "FILE '-' is standard input (so are /dev/stdin, /dev/fd/0 and /proc/self/fd/0), named\n"
    "once at most. An operand may begin with '-' (a negative value); put -- before one that\n"
    "is also an option of the command: -- ends the options. A long option may be shortened\n"
    "to any beginning that names no other option of the command.\n"
    "With --layered, FILE is a layered name (FILE and FILE.d/*.conf under each --root, or\n"
    "under /etc, /run, /usr/local/lib and /usr/lib); cat-config NAME prints its files.\n"
    "'kova-conf COMMAND --help' shows the options of a command.\n\n";

}  // namespace

std::string OperandList(const CommandInfo& command) {
    std::string list;
    for (const char* operand : command.operands)
        list += std::string(list.empty() ? "" : " ") + operand;
    return list;
}

// Decides by the placeholder's spelling in the command table. ParseCommand relies on this to turn
// /dev/stdin into '-' and to refuse standard input named twice, so a file operand spelled
// otherwise would miss both.
bool IsFileOperand(const CommandInfo& command, size_t index) {
    if (index >= command.operands.size()) return false;
    // Copied into a string so that the comparisons below look at the text, not at the pointers.
    const std::string name = command.operands[index];
    return name == "FILE" || name == "OTHER";
}

std::string CommandHelp(const CommandInfo& command) {
    std::string summary = command.summary;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. Only the copy is changed; ProgramHelp prints the summary as the table has it.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::string text = "Usage: " + UsageLine(command) + "\n" + summary + ".\n";
    text += command.changesFile ? kEditHelp : "FILE '-' reads standard input.\n";
    if (command.notes != nullptr) text += command.notes;
    text += "\nOptions:\n";
    for (const OptionInfo* option : command.options) {
        text += OptionLine(OptionNames(*option), option->help);
    }
    // Added by hand because the command's table lacks it, just as CommandTable in main.cpp adds it
    // for parsing.
    text += OptionLine(OptionNames(kHelpOption), kHelpOption.help);
    return text + "\n" + ExitCodeHelp(&command);
}

std::string ProgramHelp() {
    std::string text =
        "Usage: kova-conf COMMAND [ARGUMENT]... [OPTION]...\n"
        "       kova-conf --help | --version\n"
        "Read and change a sectioned configuration file ([section] headers, key=value lines).\n"
        "Options may stand before the command, between its operands and after them.\n"
        "\nCommands:\n";
    for (const CommandInfo& command : Commands()) {
        text += OptionLine(command.name, command.summary);
    }
    text += kProgramNotes;
    text += "Options:\n" + OptionLine(OptionNames(kHelpOption), kHelpOption.help) +
            OptionLine(OptionNames(kVersionOption), kVersionOption.help);
    return text + "\n" + ExitCodeHelp(nullptr);
}

}  // namespace kovaconf
