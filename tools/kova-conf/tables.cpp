// SPDX-License-Identifier: Apache-2.0
// kova-conf's options and commands. Every command is one row of the
// command table, with the options it takes, its exit codes and the checks
// of its command line; --help, the scanner and the usage errors all read
// these rows.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "kova_conf.h"

namespace kovaconf {
namespace {

std::string TakeDefault(const std::string& text, Invocation& inv) {
    inv.hasDefault = true;
    inv.defaultText = text;
    return "";
}

std::string TakeSeparators(const std::string& text, Invocation& inv) {
    inv.separators = text;
    return "";
}

std::string TakeWait(const std::string& text, Invocation& inv) {
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds < 0) {
        return "--wait '" + text + "' is not a number of seconds";
    }
    inv.waitSeconds = seconds;
    return "";
}

// A prefix must itself begin a shell variable name: letters, digits and
// '_', not a digit first.
std::string TakePrefix(const std::string& text, Invocation& inv) {
    bool valid = text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]));
    for (const char c : text)
        valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!valid) return "--prefix '" + text + "' is not the start of a shell variable name";
    inv.prefix = text;
    return "";
}

std::string TakeType(const std::string& text, Invocation& inv) {
    if (text != "bool" && text != "int" && text != "size" && text != "duration") {
        return "--type '" + text + "' is not bool, int, size or duration";
    }
    inv.type = text;
    return "";
}

}  // namespace

// clang-format off
const OptionInfo kHelpOption = {"help", 'h', nullptr, "show this help and exit", nullptr, nullptr};
const OptionInfo kVersionOption = {"version", 'V', nullptr, "show the version and exit", nullptr,
                                   nullptr};

namespace {

const OptionInfo kDefault = {"default", 'd', "TEXT",
    "print TEXT when the section or key is missing (exit 0)", nullptr, TakeDefault};
const OptionInfo kSeparators = {"separators", 's', "CHARS",
    "split the value at any of CHARS (default \", \")", nullptr, TakeSeparators};
const OptionInfo kJson = {"json", 'j', nullptr, "print the store as one JSON object of objects",
    &Invocation::json, nullptr};
const OptionInfo kStrict = {"strict", 'S', nullptr,
    "fail (exit 3) on lines the format ignores, not only warn", &Invocation::strict, nullptr};
const OptionInfo kNoCreate = {"no-create", 'n', nullptr,
    "change an existing key only; a missing one is not found (exit 1)", &Invocation::noCreate,
    nullptr};
const OptionInfo kCanonical = {"canonical", 'c', nullptr,
    "rewrite the whole file in canonical layout (drops comments, blank lines, order)",
    &Invocation::canonical, nullptr};
const OptionInfo kWait = {"wait", 'w', "SECONDS",
    "wait at most SECONDS for the file's lock (default 10)", nullptr, TakeWait};
const OptionInfo kDryRun = {"dry-run", '\0', nullptr,
    "print the edit as a unified diff of FILE and change nothing (exit 0 either way)",
    &Invocation::dryRun, nullptr};
const OptionInfo kPrefix = {"prefix", 'p', "P", "put P before every variable name", nullptr,
    TakePrefix};
const OptionInfo kType = {"type", 't', "TYPE",
    "print the value as TYPE: bool, int, size (bytes) or duration (microseconds)", nullptr,
    TakeType};
// clang-format on

// A typed default must be of the type, and is printed as the type prints it.
std::string CheckGet(Invocation& inv) {
    if (inv.type.empty() || !inv.hasDefault) return "";
    KOVAUtils::ConfParser given;
    given.setValue("default", "value", inv.defaultText, true);
    std::string typed;
    if (!TypedText(given, "default", "value", inv.type, typed)) {
        return "--default '" + inv.defaultText + "' is not of --type " + inv.type;
    }
    inv.defaultText = typed;
    return "";
}

std::string CheckGetInt(Invocation& inv) {
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(inv.defaultText.c_str(), &end, 10);
    if (!inv.hasDefault || (!inv.defaultText.empty() && errno == 0 && *end == '\0' &&
                            number >= INT_MIN && number <= INT_MAX)) {
        return "";
    }
    return "--default '" + inv.defaultText + "' is not an integer";
}

const char kExportNotes[] =
    "A key whose variable name (after the prefix) is special to a shell is refused: PATH,\n"
    "IFS, ENV, BASH_ENV, CDPATH, PS0 to PS4, PROMPT_COMMAND, SHELLOPTS, BASHOPTS,\n"
    "GLOBIGNORE, HOME, SHELL, OPTIND, PWD, OLDPWD, LD_*, BASH_*, EUID, UID and PPID; a\n"
    "--prefix that makes none of them lets every key through.\n";

const OptionTable kEditOptions = {&kCanonical, &kDryRun, &kWait};

// clang-format off
const std::vector<CommandInfo> kCommands = {
    {"get", {"FILE", "SECTION", "KEY"}, {&kDefault, &kType}, "012356",
     "print the value of KEY in SECTION", nullptr, false, RunGet, CheckGet},
    {"get-int", {"FILE", "SECTION", "KEY"}, {&kDefault}, "01235",
     "print the value as a decimal integer (leading digits; none gives 0)", nullptr, false,
     RunGetInt, CheckGetInt},
    {"options", {"FILE", "SECTION", "KEY"}, {&kSeparators}, "01235",
     "print the value split into options, one a line", nullptr, false, RunOptions, nullptr},
    {"sections", {"FILE"}, {}, "0235", "print the section names, one a line", nullptr, false,
     RunSections, nullptr},
    {"keys", {"FILE", "SECTION"}, {}, "01235", "print the keys of SECTION, one a line", nullptr,
     false, RunKeys, nullptr},
    {"dump", {"FILE"}, {&kJson}, "0235",
     "print the whole store in the canonical layout (sorted, no comments)", nullptr, false,
     RunDump, nullptr},
    {"export", {"FILE", "SECTION"}, {&kPrefix}, "012345",
     "print the keys of SECTION as NAME='value' lines for eval in sh", kExportNotes, false,
     RunExport, nullptr},
    {"check", {"FILE"}, {&kStrict}, "023",
     "exit 0 when FILE loads, else say where it fails; warn of ignored lines", nullptr, false,
     RunCheck, nullptr},
    {"set", {"FILE", "SECTION", "KEY", "VALUE"}, {&kNoCreate, &kCanonical, &kDryRun, &kWait},
     "012345", "set KEY in SECTION to VALUE, creating them (and FILE) when missing", nullptr,
     true, RunSet, nullptr},
    {"unset", {"FILE", "SECTION", "KEY"}, kEditOptions, "01235", "remove KEY from SECTION",
     nullptr, true, RunUnset, nullptr},
    {"remove-section", {"FILE", "SECTION"}, kEditOptions, "01235",
     "remove SECTION with its keys", nullptr, true, RunRemoveSection, nullptr},
    {"empty-section", {"FILE", "SECTION"}, kEditOptions, "01235",
     "remove every key of SECTION, keeping it", nullptr, true, RunEmptySection, nullptr},
    {"merge", {"FILE", "OTHER"}, kEditOptions, "02345",
     "set every section and key of OTHER in FILE, in one edit (all or nothing)", nullptr, true,
     RunMerge, nullptr},
};
// clang-format on

}  // namespace

const std::vector<CommandInfo>& Commands() {
    return kCommands;
}

}  // namespace kovaconf
