// SPDX-License-Identifier: Apache-2.0
// The commands of kova-conf: each one loads its file once, answers from the
// store or changes it, and saves the change as an edit of the file.
#include <cstdio>
#include <string>
#include <vector>

#include <kovautils/conf.h>

#include "kova_conf.h"

using KOVAUtils::ConfParser;
using KOVAUtils::ValueStatus;

namespace kovaconf {

void ReportError(const std::string& what, const std::string& cause) {
    std::fprintf(stderr, "kova-conf: %s: %s\n", what.c_str(), cause.c_str());
}

bool TypedText(ConfParser& store, const std::string& section, const std::string& key,
               const std::string& type, std::string& text) {
    if (type == "bool") {
        bool value = false;
        if (store.readBool(section, key, value) != ValueStatus::kFound) return false;
        text = value ? "true" : "false";
    } else if (type == "int") {
        long long value = 0;
        if (store.readInteger(section, key, value) != ValueStatus::kFound) return false;
        text = std::to_string(value);
    } else if (type == "size") {
        unsigned long long bytes = 0;
        if (store.readSize(section, key, bytes) != ValueStatus::kFound) return false;
        text = std::to_string(bytes);
    } else if (type == "duration") {
        unsigned long long microseconds = 0;
        if (store.readDuration(section, key, microseconds) != ValueStatus::kFound) return false;
        text = std::to_string(microseconds);
    } else {
        return false;
    }
    return true;
}

namespace {

void AppendLines(std::string& out, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) out += line + '\n';
}

}  // namespace

int RunGet(const Invocation& inv, std::string& out) {
    const std::string& section = inv.operands[1];
    const std::string& key = inv.operands[2];
    ConfParser store;
    const int loaded = LoadOneSection(inv, store);
    if (loaded != kExitDone) return loaded;
    std::string value;
    if (!store.getValue(section, key, value)) {
        if (!inv.hasDefault) return kExitNotFound;
        value = inv.defaultText;  // with --type, already as the type prints it
    } else if (!inv.type.empty() && !TypedText(store, section, key, inv.type, value)) {
        ReportError(DisplayName(inv.operands[0]),
                    std::string(inv.type == "int" ? "not an " : "not a ") + inv.type +
                        ": the value " + JsonQuote(value) + " of the key " + JsonQuote(key) +
                        " in [" + section + "]");
        return kExitNotOfType;
    }
    out = (inv.showOrigin ? OriginText(store, section, key) + '\t' : "") + value + '\n';
    return kExitDone;
}

int RunGetInt(const Invocation& inv, std::string& out) {
    const std::string& section = inv.operands[1];
    const std::string& key = inv.operands[2];
    ConfParser store;
    const int loaded = LoadOneSection(inv, store);
    if (loaded != kExitDone) return loaded;
    std::string value;
    if (store.getValue(section, key, value)) {
        out = std::to_string(store.getInt(section, key, 0)) + '\n';
    } else if (inv.hasDefault) {
        out = inv.defaultText + '\n';
    } else {
        return kExitNotFound;
    }
    return kExitDone;
}

int RunOptions(const Invocation& inv, std::string& out) {
    const std::string& section = inv.operands[1];
    const std::string& key = inv.operands[2];
    ConfParser store;
    const int loaded = LoadOneSection(inv, store);
    if (loaded != kExitDone) return loaded;
    std::string value;
    if (!store.getValue(section, key, value)) return kExitNotFound;
    // A value of separators only is there but holds no option: no lines.
    std::vector<std::string> options;
    store.getOptions(section, key, inv.separators, options);
    AppendLines(out, options);
    return kExitDone;
}

int RunSections(const Invocation& inv, std::string& out) {
    ConfParser store;
    const int loaded = LoadForReading(inv.operands[0], ReadingOf(inv), store);
    if (loaded != kExitDone) return loaded;
    AppendLines(out, store.enumSections());
    return kExitDone;
}

int RunKeys(const Invocation& inv, std::string& out) {
    ConfParser store;
    const int loaded = LoadOneSection(inv, store);
    if (loaded != kExitDone) return loaded;
    if (!store.hasSection(inv.operands[1])) return kExitNotFound;
    AppendLines(out, store.enumSectionKeys(inv.operands[1]));
    return kExitDone;
}

int RunDump(const Invocation& inv, std::string& out) {
    ConfParser store;
    const int loaded = LoadForReading(inv.operands[0], ReadingOf(inv), store);
    if (loaded != kExitDone) return loaded;
    if (inv.json) {
        out = StoreToJson(store);
    } else if (inv.showOrigin) {
        // The canonical layout, each key line after its origin and a tab.
        for (const std::string& section : store.enumSections()) {
            out += "[" + section + "]\n";
            for (const std::string& key : store.enumSectionKeys(section)) {
                out += OriginText(store, section, key) + '\t' + key + '=' +
                       store.getString(section, key, "") + '\n';
            }
        }
    } else if (!CanonicalText(store, out)) {
        // Every loaded store reads back; this guards the rule, not a case.
        ReportError(inv.operands[0], "the store cannot be written in the canonical layout");
        return kExitCannotRead;
    }
    return kExitDone;
}

int RunCheck(const Invocation& inv, std::string&) {
    ConfParser store;
    ReadOptions options = ReadingOf(inv);
    options.warnIgnored = true;
    options.strict = inv.strict;
    return LoadForReading(inv.operands[0], options, store);
}

namespace {

// Times a command is made again on a file that other programs keep
// replacing while it runs, before it gives up (exit 5).
constexpr int kEditTries = 8;

// The frame of every changing command: open, lock and load the file, let
// `change` change the store (or answer with an exit code), then save; all
// again when another program replaced the file in between.
template <class Change>
int EditFile(const Invocation& inv, bool createMissing, std::string& out, Change change) {
    MakeDropInDirectory(inv, createMissing);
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
bool Refuses(const EditedFile& file, const std::string& why) {
    if (why.empty()) return false;
    ReportReadBackRefusal(file.name(), why);
    return true;
}

}  // namespace

int RunSet(const Invocation& inv, std::string& out) {
    return EditFile(inv, !inv.noCreate, out, [&inv](EditedFile& file) {
        const std::string& section = inv.operands[1];
        const std::string& key = inv.operands[2];
        const std::string& value = inv.operands[3];
        std::string existing;
        if (inv.noCreate && !file.store().getValue(section, key, existing)) return kExitNotFound;
        const std::string lineEnd = CarriageReturnRefusal(section, key, value);
        if (!lineEnd.empty()) {
            ReportError(file.name(), "refused: " + lineEnd + "; nothing was written");
            return kExitRefused;
        }
        if (Refuses(file, OuterBlankRefusal(key, value))) return kExitRefused;
        file.store().setValue(section, key, value, true);
        return kExitDone;
    });
}

int RunUnset(const Invocation& inv, std::string& out) {
    return EditFile(inv, false, out, [&inv](EditedFile& file) {
        return file.store().removeKey(inv.operands[1], inv.operands[2]) ? kExitDone : kExitNotFound;
    });
}

int RunRemoveSection(const Invocation& inv, std::string& out) {
    return EditFile(inv, false, out, [&inv](EditedFile& file) {
        if (!file.store().hasSection(inv.operands[1])) return kExitNotFound;
        file.store().removeSection(inv.operands[1]);
        return kExitDone;
    });
}

int RunEmptySection(const Invocation& inv, std::string& out) {
    return EditFile(inv, false, out, [&inv](EditedFile& file) {
        if (!file.store().hasSection(inv.operands[1])) return kExitNotFound;
        file.store().emptySection(inv.operands[1]);
        return kExitDone;
    });
}

int RunMerge(const Invocation& inv, std::string& out) {
    // OTHER is read whole before FILE is locked: a slow or failing OTHER
    // neither holds the lock nor touches FILE.
    ConfParser incoming;
    const int loaded = LoadForReading(inv.operands[1], ReadOptions(), incoming);
    if (loaded != kExitDone) return loaded;
    return EditFile(inv, true, out, [&incoming](EditedFile& file) {
        // Every entry is checked before the store changes, and the save
        // refuses a store that would not read back: all or nothing.
        for (const std::string& section : incoming.enumSections()) {
            for (const std::string& key : incoming.enumSectionKeys(section)) {
                if (Refuses(file, OuterBlankRefusal(key, incoming.getString(section, key, "")))) {
                    return kExitRefused;
                }
            }
        }
        for (const std::string& section : incoming.enumSections()) {
            file.store().createSection(section);
            for (const std::string& key : incoming.enumSectionKeys(section)) {
                file.store().setValue(section, key, incoming.getString(section, key, ""), true);
            }
        }
        return kExitDone;
    });
}

}  // namespace kovaconf
