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
    const std::string file = DisplayName(inv.operands[0]);
    const std::string& section = inv.operands[1];
    if (!store.hasSection(section)) return kExitNotFound;
    const std::vector<std::string> keys = store.enumSectionKeys(section);
    std::map<std::string, const std::string*> keyOfName;
    std::string value;
    for (const std::string& key : keys) {
        const std::string name = inv.prefix + VariableName(key);
        const auto slot = keyOfName.emplace(name, &key);
        if (!slot.second) {
            ReportError(file, "refused: the keys " + JsonQuote(*slot.first->second) + " and " +
                                  JsonQuote(key) + " both export as " + name +
                                  "; nothing was printed");
            out.clear();
            return kExitRefused;
        }
        store.getValue(section, key, value);
        if (value.find('\0') != std::string::npos) {
            ReportError(file, "refused: the value of the key " + JsonQuote(key) +
                                  " holds a NUL byte, which a shell variable cannot hold; "
                                  "nothing was printed");
            out.clear();
            return kExitRefused;
        }
        out += name + '=';
        AppendQuoted(out, value);
        out += '\n';
    }
    return kExitDone;
}

}  // namespace kovaconf
