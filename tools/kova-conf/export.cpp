// SPDX-License-Identifier: Apache-2.0
// export: the keys of a section as shell assignments, NAME='value', one a
// line, for `eval` in any POSIX shell.
#include <map>
#include <string>

#include <kovautils/conf.h>

#include "kova_conf.h"

namespace kovaconf {
namespace {

bool isNameByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The variable name of a key: every byte that a name cannot hold made '_',
// and '_' before a leading digit.
std::string variableName(const std::string& key) {
    std::string name = key[0] >= '0' && key[0] <= '9' ? "_" : "";
    for (const char c : key) name += isNameByte(c) ? c : '_';
    return name;
}

// Single quotes hold every byte but the quote itself, newlines included;
// a quote is closed, written escaped, and opened again.
void appendQuoted(std::string& out, const std::string& value) {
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

int runExport(const Invocation& inv, std::string& out) {
    KOVAUtils::SectionMap store;
    const int loaded = loadForReading(inv.operands[0], ReadOptions(), store);
    if (loaded != kExitDone) return loaded;
    const std::string file =
        inv.operands[0] == kStandardInput ? "(standard input)" : inv.operands[0];
    const KOVAUtils::SectionMap::const_iterator section = store.find(inv.operands[1]);
    if (section == store.end()) return kExitNotFound;
    std::map<std::string, const std::string*> keyOfName;
    for (const auto& entry : section->second) {
        const std::string name = inv.prefix + variableName(entry.first);
        const auto slot = keyOfName.emplace(name, &entry.first);
        if (!slot.second) {
            reportError(file, "refused: the keys " + jsonQuote(*slot.first->second) + " and " +
                                  jsonQuote(entry.first) + " both export as " + name +
                                  "; nothing was printed");
            out.clear();
            return kExitRefused;
        }
        if (entry.second.find('\0') != std::string::npos) {
            reportError(file, "refused: the value of the key " + jsonQuote(entry.first) +
                                  " holds a NUL byte, which a shell variable cannot hold; "
                                  "nothing was printed");
            out.clear();
            return kExitRefused;
        }
        out += name + '=';
        appendQuoted(out, entry.second);
        out += '\n';
    }
    return kExitDone;
}

}  // namespace kovaconf
