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

// An empty TEXT is a real default, so `hasDefault` records that the option was given; CheckGet and
// CheckGetInt test that flag and not whether the text is empty.
std::string TakeDefault(const std::string& text, Invocation& inv) {
    inv.hasDefault = true;
    inv.defaultText = text;
    return "";
}

std::string TakeSeparators(const std::string& text, Invocation& inv) {
    inv.separators = text;
    return "";
}

// The whole text has to be one number: strtod stops at the first character it can't use, so for
// "1.5s" `end` points at the "s" and the text is refused.
std::string TakeWait(const std::string& text, Invocation& inv) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    // "1e999" is caught by errno, while "inf" and "nan" parse without an error and need the
    // isfinite test. Zero is accepted.
    if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds < 0) {
        return "--wait '" + text + "' is not a number of seconds";
    }
    inv.waitSeconds = seconds;
    return "";
}

// A prefix must itself begin a shell variable name: letters, digits and
// '_', not a digit first.
std::string TakePrefix(const std::string& text, Invocation& inv) {
    // An empty prefix passes, since the loop below then has nothing to test. The cast is needed
    // because the <cctype> functions are undefined for negative char values, such as bytes above
    // 127 where char is signed.
    bool valid = text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]));
    for (const char c : text)
        valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!valid) return "--prefix '" + text + "' is not the start of a shell variable name";
    inv.prefix = text;
    return "";
}

std::string TakeType(const std::string& text, Invocation& inv) {
    // The names match exactly, case included. Empty text is refused here, which lets CheckGet read
    // an empty `type` as no --type given.
    if (text != "bool" && text != "int" && text != "size" && text != "duration") {
        return "--type '" + text + "' is not bool, int, size or duration";
    }
    inv.type = text;
    return "";
}

std::string TakeRoot(const std::string& text, Invocation& inv) {
    if (text.empty()) return "--root '' names no directory";
    // Repeated options add up in the order typed, and that order is the precedence of the layers:
    // the first root ranks highest.
    inv.roots.push_back(text);
    return "";
}

std::string TakeDropIn(const std::string& text, Invocation& inv) {
    // CheckDropIn takes an empty `dropIn` to mean that the option was not given, so no separate
    // flag is kept.
    inv.dropIn = text;
    return "";
}

}  // namespace

// clang-format off
const OptionInfo kHelpOption = {"help", 'h', nullptr, "show this help and exit", nullptr, nullptr};
const OptionInfo kVersionOption = {"version", 'V', nullptr, "show the version and exit", nullptr,
                                   nullptr};

namespace {

// An option with a value has an argument name, which makes the scanner take the next argument or
// the rest of this one, and a Take function that stores the text or returns a refusal.
const OptionInfo kDefault = {"default", 'd', "TEXT",
    "print TEXT when the section or key is missing (exit 0)", nullptr, TakeDefault};
const OptionInfo kSeparators = {"separators", 's', "CHARS",
    "split the value at any of CHARS (default \", \")", nullptr, TakeSeparators};
// A switch has a null argument name, so the scanner refuses "--json=x"; it names the bool member
// of Invocation it stands for in place of a Take function.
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
// The letter '\0' means there is no short form; FindShort never matches it.
const OptionInfo kDryRun = {"dry-run", '\0', nullptr,
    "print the edit as a unified diff of FILE and change nothing (exit 0 either way)",
    &Invocation::dryRun, nullptr};
const OptionInfo kPrefix = {"prefix", 'p', "P", "put P before every variable name", nullptr,
    TakePrefix};
const OptionInfo kType = {"type", 't', "TYPE",
    "print the value as TYPE: bool, int, size (bytes) or duration (microseconds)", nullptr,
    TakeType};
const OptionInfo kLayered = {"layered", '\0', nullptr,
    "read FILE as a layered name: ROOT/FILE and ROOT/FILE.d/*.conf over the roots",
    &Invocation::layered, nullptr};
const OptionInfo kRoot = {"root", '\0', "DIR",
    "a root of the layers, each --root below the ones before (default /etc /run "
    "/usr/local/lib /usr/lib)", nullptr, TakeRoot};
const OptionInfo kShowOrigin = {"show-origin", '\0', nullptr,
    "put FILE:LINE where the value was set and a tab before each value",
    &Invocation::showOrigin, nullptr};
// The scanner accepts a unique beginning of a long name, so in a table that also holds --dry-run,
// "--dr" is ambiguous and "--dro" is the shortest form. A new option can likewise make a beginning
// that scripts use ambiguous.
const OptionInfo kDropIn = {"drop-in", '\0', "BASE",
    "with --layered: edit the drop-in BASE.conf in FILE.d/ of the first root",
    nullptr, TakeDropIn};
// clang-format on

// --root only with --layered.
std::string CheckLayered(Invocation& inv) {
    // As with the Take functions, an empty string means accepted and anything else is the message
    // of the usage error.
    return inv.roots.empty() || inv.layered ? "" : "--root needs --layered";
}

std::string CheckDump(Invocation& inv) {
    if (inv.json && inv.showOrigin) return "--show-origin and --json do not go together";
    return CheckLayered(inv);
}

// A layered edit changes one drop-in: FILE the layered name, BASE a plain
// file name; FILE becomes that drop-in's path.
std::string CheckDropIn(Invocation& inv) {
    // True when exactly one of the two options is given: --layered alone compares true with false,
    // and both or neither compare equal.
    if (inv.layered != !inv.dropIn.empty()) {
        return inv.layered ? "--layered needs --drop-in BASE: an edit changes one drop-in"
                           : "--drop-in needs --layered";
    }
    // Neither option was given here, so what is left to refuse is a stray --root.
    if (!inv.layered) return CheckLayered(inv);
    const std::string& base = inv.dropIn;
    // `base` can't be empty past the first test, so base[0] exists. The size test must precede
    // compare, because size() - 5 would wrap round for a shorter name. "50-local" passes and
    // "50-local.conf" does not.
    if (base.find('/') != std::string::npos || base[0] == '.' ||
        (base.size() >= 5 && base.compare(base.size() - 5, 5, ".conf") == 0)) {
        return "--drop-in '" + base + "' is not a plain name (no '/', no leading '.', no .conf)";
    }
    // The added slashes let one search find ".." as a whole component anywhere: "a/.." becomes
    // "/a/../" and is refused, while "a..b" passes.
    const std::string name = "/" + inv.operands[0] + "/";
    if (inv.operands[0].empty() || inv.operands[0][0] == '/' ||
        name.find("/../") != std::string::npos) {
        return "the layered name '" + inv.operands[0] + "' is not a path below the roots";
    }
    // This comes last because it overwrites the layered name that the tests above read; a second
    // run would take the path for a name.
    inv.operands[0] = DropInPath(inv);
    return "";
}

// A typed default must be of the type, and is printed as the type prints it.
std::string CheckGet(Invocation& inv) {
    // Without both a type and a default there is nothing to convert.
    if (inv.type.empty() || !inv.hasDefault) return CheckLayered(inv);
    KOVAUtils::ConfParser given;
    // The default goes into a throwaway store so that TypedText converts it by the same call that
    // serves a stored value.
    given.setValue("default", "value", inv.defaultText, true);
    std::string typed;
    if (!TypedText(given, "default", "value", inv.type, typed)) {
        return "--default '" + inv.defaultText + "' is not of --type " + inv.type;
    }
    // From here on the default is the converted text, no longer what was typed.
    inv.defaultText = typed;
    return "";
}

std::string CheckGetInt(Invocation& inv) {
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(inv.defaultText.c_str(), &end, 10);
    // The default must be a whole decimal number, so "12abc" is refused. Where long is 64 bits,
    // 2147483648 sets no errno and only the INT_MAX test stops it. The text is kept as typed.
    if (!inv.hasDefault || (!inv.defaultText.empty() && errno == 0 && *end == '\0' &&
                            number >= INT_MIN && number <= INT_MAX)) {
        return CheckLayered(inv);
    }
    return "--default '" + inv.defaultText + "' is not an integer";
}

// Help text only: TakePrefix and CheckLayered don't look for these names, so "--prefix LD_" passes
// both.
const char kExportNotes[] =
    "A key whose variable name (after the prefix) is special to a shell is refused: PATH,\n"
    "IFS, ENV, BASH_ENV, CDPATH, PS0 to PS4, PROMPT_COMMAND, SHELLOPTS, BASHOPTS,\n"
    "GLOBIGNORE, HOME, SHELL, OPTIND, PWD, OLDPWD, LD_*, BASH_*, EUID, UID and PPID; a\n"
    "--prefix that makes none of them lets every key through.\n";

const char kCatNotes[] =
    "Each file comes after a line '# PATH', and ends with a newline; nothing else is\n"
    "printed (no note of masked or overridden files). Nothing found: no output, exit 0.\n";

const OptionTable kEditOptions = {&kCanonical, &kDryRun, &kWait};
const OptionTable kLayerOptions = {&kLayered, &kRoot};
// A row that offers these options needs CheckDropIn as its check, which turns the layered name
// into a path before the command runs. The `set` row lists its options itself because it adds
// --no-create.
const OptionTable kLayerEditOptions = {&kCanonical, &kDryRun, &kWait, &kLayered, &kRoot, &kDropIn};

// clang-format off
const std::vector<CommandInfo> kCommands = {
    {"get", {"FILE", "SECTION", "KEY"}, {&kDefault, &kType, &kShowOrigin, &kLayered, &kRoot},
     "012356", "print the value of KEY in SECTION", nullptr, false, RunGet, CheckGet},
    {"get-int", {"FILE", "SECTION", "KEY"}, {&kDefault, &kLayered, &kRoot}, "01235",
     "print the value as a decimal integer (leading digits; none gives 0)", nullptr, false,
     RunGetInt, CheckGetInt},
    {"options", {"FILE", "SECTION", "KEY"}, {&kSeparators, &kLayered, &kRoot}, "01235",
     "print the value split into options, one a line", nullptr, false, RunOptions, CheckLayered},
    {"sections", {"FILE"}, kLayerOptions, "0235", "print the section names, one a line", nullptr,
     false, RunSections, CheckLayered},
    {"keys", {"FILE", "SECTION"}, kLayerOptions, "01235", "print the keys of SECTION, one a line",
     nullptr, false, RunKeys, CheckLayered},
    {"dump", {"FILE"}, {&kJson, &kShowOrigin, &kLayered, &kRoot}, "0235",
     "print the whole store in the canonical layout (sorted, no comments)", nullptr, false,
     RunDump, CheckDump},
    {"export", {"FILE", "SECTION"}, {&kPrefix, &kLayered, &kRoot}, "012345",
     "print the keys of SECTION as NAME='value' lines for eval in sh", kExportNotes, false,
     RunExport, CheckLayered},
    {"check", {"FILE"}, {&kStrict, &kLayered, &kRoot}, "023",
     "exit 0 when FILE loads, else say where it fails; warn of ignored lines", nullptr, false,
     RunCheck, CheckLayered},
    {"cat-config", {"NAME"}, {&kRoot}, "0235",
     "print each file of the layered configuration NAME, in the order it is read", kCatNotes,
     false, RunCatConfig, nullptr},
    {"set", {"FILE", "SECTION", "KEY", "VALUE"},
     {&kNoCreate, &kCanonical, &kDryRun, &kWait, &kLayered, &kRoot, &kDropIn}, "012345",
     "set KEY in SECTION to VALUE, creating them (and FILE) when missing", nullptr, true, RunSet,
     CheckDropIn},
    {"unset", {"FILE", "SECTION", "KEY"}, kLayerEditOptions, "01235", "remove KEY from SECTION",
     nullptr, true, RunUnset, CheckDropIn},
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

// The vector is built during static initialization, so an initializer in another source file must
// not call this: it could run first and find no rows.
const std::vector<CommandInfo>& Commands() {
    return kCommands;
}

}  // namespace kovaconf
