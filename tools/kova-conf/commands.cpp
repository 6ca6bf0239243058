// SPDX-License-Identifier: Apache-2.0
// The commands of kova-conf: each one loads its file once, answers from the
// store or changes it, and saves the change as an edit of the file.
#include <cstdio>
#include <string>
#include <vector>

#include <kovautils/conf.h>

#include "conf/layout.h"

#include "kova_conf.h"

using KOVAUtils::ConfParser;
using KOVAUtils::KeyValueMap;
using KOVAUtils::SectionMap;

namespace kovaconf {

void reportError(const std::string& what, const std::string& cause) {
    std::fprintf(stderr, "kova-conf: %s: %s\n", what.c_str(), cause.c_str());
}

namespace {

const KeyValueMap* findSection(const SectionMap& store, const std::string& section) {
    const SectionMap::const_iterator found = store.find(section);
    return found != store.end() ? &found->second : nullptr;
}

const std::string* findValue(const SectionMap& store, const std::string& section,
                             const std::string& key) {
    const KeyValueMap* keys = findSection(store, section);
    if (keys == nullptr) return nullptr;
    const KeyValueMap::const_iterator found = keys->find(key);
    return found != keys->end() ? &found->second : nullptr;
}

// A store of one value, so that the library's own reading of numbers and
// options applies to it.
ConfParser storeOf(const std::string& section, const std::string& key, const std::string& value) {
    ConfParser single;
    single.setValue(section, key, value, true);
    return single;
}

void appendLines(std::string& out, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) out += line + '\n';
}

// get and get-int: the value as `render` gives it, or the --default text
// for a missing section or key.
int printValue(const Invocation& inv, std::string& out,
               std::string (*render)(const std::string&, const std::string&, const std::string&)) {
    SectionMap store;
    const int loaded = loadForReading(inv.operands[0], ReadOptions(), store);
    if (loaded != kExitDone) return loaded;
    const std::string& section = inv.operands[1];
    const std::string& key = inv.operands[2];
    if (const std::string* value = findValue(store, section, key)) {
        out = render(section, key, *value) + '\n';
    } else if (inv.hasDefault) {
        out = inv.defaultText + '\n';
    } else {
        return kExitNotFound;
    }
    return kExitDone;
}

std::string renderText(const std::string&, const std::string&, const std::string& value) {
    return value;
}

std::string renderInt(const std::string& section, const std::string& key,
                      const std::string& value) {
    return std::to_string(storeOf(section, key, value).getInt(section, key, 0));
}

}  // namespace

int runGet(const Invocation& inv, std::string& out) {
    return printValue(inv, out, renderText);
}

int runGetInt(const Invocation& inv, std::string& out) {
    return printValue(inv, out, renderInt);
}

int runOptions(const Invocation& inv, std::string& out) {
    SectionMap store;
    const int loaded = loadForReading(inv.operands[0], ReadOptions(), store);
    if (loaded != kExitDone) return loaded;
    const std::string& section = inv.operands[1];
    const std::string& key = inv.operands[2];
    const std::string* value = findValue(store, section, key);
    if (value == nullptr) return kExitNotFound;
    // A value of separators only is there but holds no option: no lines.
    std::vector<std::string> options;
    storeOf(section, key, *value).getOptions(section, key, inv.separators, options);
    appendLines(out, options);
    return kExitDone;
}

int runSections(const Invocation& inv, std::string& out) {
    SectionMap store;
    const int loaded = loadForReading(inv.operands[0], ReadOptions(), store);
    if (loaded != kExitDone) return loaded;
    for (const auto& section : store) out += section.first + '\n';
    return kExitDone;
}

int runKeys(const Invocation& inv, std::string& out) {
    SectionMap store;
    const int loaded = loadForReading(inv.operands[0], ReadOptions(), store);
    if (loaded != kExitDone) return loaded;
    const KeyValueMap* keys = findSection(store, inv.operands[1]);
    if (keys == nullptr) return kExitNotFound;
    for (const auto& entry : *keys) out += entry.first + '\n';
    return kExitDone;
}

int runDump(const Invocation& inv, std::string& out) {
    SectionMap store;
    const int loaded = loadForReading(inv.operands[0], ReadOptions(), store);
    if (loaded != kExitDone) return loaded;
    if (inv.json) {
        out = storeToJson(store);
    } else if (!KOVAUtils::conf::RenderLayout(store, out)) {
        // Every loaded store reads back; this guards the rule, not a case.
        reportError(inv.operands[0], "the store cannot be written in the file layout");
        return kExitCannotRead;
    }
    return kExitDone;
}

int runCheck(const Invocation& inv, std::string&) {
    SectionMap store;
    ReadOptions options;
    options.warnIgnored = true;
    options.strict = inv.strict;
    return loadForReading(inv.operands[0], options, store);
}

namespace {

// Times a command is made again on a file that other programs keep
// replacing while it runs, before it gives up (exit 5).
constexpr int kEditTries = 8;

// The frame of every changing command: open, lock and load the file, let
// `change` change the store (or answer with an exit code), then save; all
// again when another program replaced the file in between.
template <class Change>
int editFile(const Invocation& inv, bool createMissing, std::string& out, Change change) {
    for (int attempt = 1;; ++attempt) {
        EditedFile file;
        const int opened = file.open(inv, createMissing);
        if (opened != kExitDone) return opened;
        int result = change(file);
        if (result == kExitDone) result = file.save(inv.canonical, attempt < kEditTries, out);
        if (result == kRedoEdit) continue;
        if (result != kExitDone) file.handOnUnchanged(out);
        return result;
    }
}

// Reports a refusal with its reason; true when there is one.
bool refuses(const EditedFile& file, const std::string& why) {
    if (why.empty()) return false;
    reportError(file.name(), "refused: the changed configuration would not read back: " + why +
                                 "; nothing was written");
    return true;
}

}  // namespace

int runSet(const Invocation& inv, std::string& out) {
    return editFile(inv, !inv.noCreate, out, [&inv](EditedFile& file) {
        const std::string& section = inv.operands[1];
        const std::string& key = inv.operands[2];
        const std::string& value = inv.operands[3];
        if (inv.noCreate && findValue(file.store(), section, key) == nullptr) return kExitNotFound;
        const std::string lineEnd = carriageReturnRefusal(section, key, value);
        if (!lineEnd.empty()) {
            reportError(file.name(), "refused: " + lineEnd + "; nothing was written");
            return kExitRefused;
        }
        if (refuses(file, entryRefusal(section, key, value))) return kExitRefused;
        file.store()[section][key] = value;
        return kExitDone;
    });
}

int runUnset(const Invocation& inv, std::string& out) {
    return editFile(inv, false, out, [&inv](EditedFile& file) {
        SectionMap::iterator section = file.store().find(inv.operands[1]);
        if (section == file.store().end() || section->second.erase(inv.operands[2]) == 0) {
            return kExitNotFound;
        }
        return kExitDone;
    });
}

int runRemoveSection(const Invocation& inv, std::string& out) {
    return editFile(inv, false, out, [&inv](EditedFile& file) {
        return file.store().erase(inv.operands[1]) == 0 ? kExitNotFound : kExitDone;
    });
}

int runEmptySection(const Invocation& inv, std::string& out) {
    return editFile(inv, false, out, [&inv](EditedFile& file) {
        SectionMap::iterator section = file.store().find(inv.operands[1]);
        if (section == file.store().end()) return kExitNotFound;
        section->second.clear();
        return kExitDone;
    });
}

int runMerge(const Invocation& inv, std::string& out) {
    // OTHER is read whole before FILE is locked: a slow or failing OTHER
    // neither holds the lock nor touches FILE.
    SectionMap incoming;
    const int loaded = loadForReading(inv.operands[1], ReadOptions(), incoming);
    if (loaded != kExitDone) return loaded;
    return editFile(inv, true, out, [&incoming](EditedFile& file) {
        // Every entry is checked before the store changes: all or nothing.
        for (const auto& section : incoming) {
            if (refuses(file, sectionRefusal(section.first))) return kExitRefused;
            for (const auto& entry : section.second) {
                if (refuses(file, entryRefusal(section.first, entry.first, entry.second))) {
                    return kExitRefused;
                }
            }
        }
        for (const auto& section : incoming) {
            KeyValueMap& keys = file.store()[section.first];
            for (const auto& entry : section.second) keys[entry.first] = entry.second;
        }
        return kExitDone;
    });
}

}  // namespace kovaconf
