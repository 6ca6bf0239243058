// SPDX-License-Identifier: Apache-2.0
// export: the keys of a section as shell assignments, NAME='value', one a
// line, for `eval` in any POSIX shell.
#include <map>
#include <string>
#include <vector>

#include <kovautils/conf.h>

#include "kova_conf.h"

namespace kovaconf {
namespace {

bool IsNameByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The variable name of a key: every byte that a name cannot hold made '_',
// and '_' before a leading digit.
std::string VariableName(const std::string& key) {
    std::string name = key[0] >= '0' && key[0] <= '9' ? "_" : "";
    for (const char c : key) name += IsNameByte(c) ? c : '_';
    return name;
}

// Whether a shell gives `name` a meaning of its own: set from a file, it
// would choose the commands a script runs (PATH, BASH_ENV, ENV, LD_*), how
// it splits words (IFS), what `set -x` runs (PS4) or where it is (HOME,
// PWD); the read-only ones (EUID, UID, PPID) abort bash when assigned.
bool IsSpecialToShells(const std::string& name) {
    static const char* const kNames[] = {
        "PATH",       "IFS",  "ENV",   "CDPATH",         "PS0",       "PS1",
        "PS2",        "PS3",  "PS4",   "PROMPT_COMMAND", "SHELLOPTS", "BASHOPTS",
        "GLOBIGNORE", "HOME", "SHELL", "OPTIND",         "PWD",       "OLDPWD",
        "EUID",       "UID",  "PPID"};
    for (const char* special : kNames) {
        if (name == special) return true;
    }
    return name.compare(0, 3, "LD_") == 0 || name.compare(0, 5, "BASH_") == 0;
}

// Why `key`, exported as `name`, is refused (a name that another key
// already gives, one special to shells, a value with a NUL byte), or "".
std::string NameRefusal(const std::string& key, const std::string& name, const std::string& value,
                        std::map<std::string, const std::string*>& keyOfName) {
    const auto slot = keyOfName.emplace(name, &key);
    if (!slot.second) {
        return "the keys " + JsonQuote(*slot.first->second) + " and " + JsonQuote(key) +
               " both export as " + name;
    }
    if (IsSpecialToShells(name)) {
        return "the key " + JsonQuote(key) + " exports as " + name +
               ", which is special to shells (--prefix gives other names)";
    }
    if (value.find('\0') != std::string::npos) {
        return "the value of the key " + JsonQuote(key) +
               " holds a NUL byte, which a shell variable cannot hold";
    }
    return "";
}

// Single quotes hold every byte but the quote itself, newlines included;
// a quote is closed, written escaped, and opened again.
void AppendQuoted(std::string& out, const std::string& value) {
    out += '\'';
    for (const char c : value) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
}

}  // namespace

int RunExport(const Invocation& inv, std::string& out) {
    KOVAUtils::ConfParser store;
    const int loaded = LoadOneSection(inv, store);
    if (loaded != kExitDone) return loaded;
    const std::string& section = inv.operands[1];
    if (!store.hasSection(section)) return kExitNotFound;
    const std::vector<std::string> keys = store.enumSectionKeys(section);
    // Every key is checked before anything is printed.
    std::map<std::string, const std::string*> keyOfName;
    for (const std::string& key : keys) {
        const std::string why = NameRefusal(key, inv.prefix + VariableName(key),
                                            store.getString(section, key, ""), keyOfName);
        if (!why.empty()) {
            ReportError(DisplayName(inv.operands[0]), "refused: " + why + "; nothing was printed");
            return kExitRefused;
        }
    }
    for (const std::string& key : keys) {
        out += inv.prefix + VariableName(key) + '=';
        AppendQuoted(out, store.getString(section, key, ""));
        out += '\n';
    }
    return kExitDone;
}

}  // namespace kovaconf
