// SPDX-License-Identifier: Apache-2.0
#include "conf_internal.h"
#include "diagnose.h"
#include "line.h"
#include "parse.h"
#include "store_state.h"

#include "sys/io.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace KOVAUtils {

ConfParser::ConfParser(const char* path) : sections_(new conf::StoreState) {
    if (!loadFromFile(path)) {
        fprintf(stderr, "Failed to parse %s\n", path != nullptr ? path : "(null)");
    }
}

// Appends the file's raw lines, untrimmed and unclassified, behind whatever `lines` already holds;
// a failure leaves those earlier entries as the only ones.
bool ConfParser::loadFile(const char* path, std::vector<std::string>& lines) {
    const sys::FileDescriptor file = sys::OpenForReading(path);
    if (!file.valid()) {
        return false;
    }
    conf::DescriptorLines reader(file.get());
    const size_t linesBefore = lines.size();
    const char* begin;
    const char* end;
    bool hadNewline;
    conf::DescriptorLines::Result result;
    while ((result = reader.next(begin, end, hadNewline)) == conf::DescriptorLines::kLine) {
        // The NUL search runs only once the reader has met a NUL in a block it read, so files
        // without one skip it.
        const char* const textEnd = reader.mayHoldNul() ? conf::CutAtNul(begin, end) : end;
        // A line cut at a NUL loses its LF too: "a=1", NUL, "x", LF is stored as the 3 bytes
        // "a=1", while a plain "a=1" line with its LF is stored as 4.
        const bool keepNewline = hadNewline && textEnd == end;
        // The extra byte is the LF itself, which still lies in the reader's buffer at `end`. The
        // bytes are copied now because the next call may move or replace that buffer.
        lines.emplace_back(begin, static_cast<size_t>(textEnd - begin) + (keepNewline ? 1 : 0));
    }
    if (result == conf::DescriptorLines::kFailed) {
        // A read that fails half way counts as no read at all.
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end());
        return false;
    }
    return true;
}

namespace {

// Loads a text through `parse` into a fresh map and puts it in `store` as
// loadFromFile does: the store is untouched when the text could not be
// read, emptied on a format error. `repeated` gets the name of a repeated
// section. Tracked origins name the file `origin`.
template <class Parse>
bool LoadInto(SectionMap& store, const char* origin, Parse parse, ConfDiagnostic& error,
              std::vector<ConfDiagnostic>* warnings, std::string* repeated = nullptr) {
    // Parsed aside, so that a read failing half way leaves the store as it
    // was; the store's own map is kept and only its content exchanged.
    conf::StoreState& state = conf::State(&store);
    SectionMap fresh;
    conf::Origins origins;
    conf::ParseOutcome outcome;
    conf::WarningList found(warnings);
    const bool loaded = parse(fresh, outcome, found.observer(), state.sinkFor(origins, origin));
    const int readError = errno;
    found.finish(outcome);
    if (loaded) {
        store.swap(fresh);
        state.origins.swap(origins);
        error = ConfDiagnostic();
        return true;
    }
    error = conf::LoadFailure(outcome, readError);
    if (error.kind != ConfDiagnostic::kCannotRead) {
        store.clear();
        state.origins.clear();
        if (repeated != nullptr) {
            repeated->swap(outcome.name);
        }
    }
    return false;
}

// Loads what the open descriptor holds through LoadInto; with
// `onlySection`, only that section is kept.
bool LoadDescriptorInto(SectionMap& store, int fd, ConfDiagnostic& error,
                        std::vector<ConfDiagnostic>* warnings, std::string* repeated = nullptr,
                        const std::string* onlySection = nullptr, const char* origin = "") {
    return LoadInto(
        store, origin,
        [fd, onlySection](SectionMap& fresh, conf::ParseOutcome& outcome,
                          conf::IgnoredLineObserver seen, conf::OriginSink origins) {
            return conf::ParseDescriptor(fd, fresh, outcome, seen, onlySection, origins);
        },
        error, warnings, repeated);
}

// loadFromFile's quiet core: the open, then LoadDescriptorInto.
bool LoadFileInto(SectionMap& store, const char* path, ConfDiagnostic& error,
                  std::vector<ConfDiagnostic>* warnings, std::string* repeated = nullptr,
                  const std::string* onlySection = nullptr) {
    const sys::FileDescriptor file = sys::OpenForReading(path);
    if (!file.valid()) {
        error = conf::CannotRead(errno);
        if (warnings != nullptr) {
            warnings->clear();
        }
        return false;
    }
    return LoadDescriptorInto(store, file.get(), error, warnings, repeated, onlySection, path);
}

}  // namespace

// Prints a reason for two format errors only; a file that cannot be read returns false without a
// message from here.
bool ConfParser::loadFromFile(const char* path) {
    ConfDiagnostic error;
    std::string repeated;
    if (LoadFileInto(*sections_, path, error, nullptr, &repeated)) {
        return true;
    }
    switch (error.kind) {
    case ConfDiagnostic::kKeyBeforeSection:
        fprintf(stderr, "%s: current section name is empty\n", "loadFromFile");
        break;
    case ConfDiagnostic::kRepeatedSection:
        fprintf(stderr, "%s: section name %s duplicated\n", "loadFromFile", repeated.c_str());
        break;
    default:
        break;
    }
    return false;
}

bool ConfParser::loadFromFile(const char* path, ConfDiagnostic& error,
                              std::vector<ConfDiagnostic>* warnings) {
    return LoadFileInto(*sections_, path, error, warnings);
}

// The whole file is still checked, so a format error in another section fails the load and empties
// the store. Success replaces the entire store: asked for "b", a file with sections a and b leaves
// just b, and a file without b gives true and an empty store.
bool ConfParser::loadSectionFromFile(const char* path, const std::string& section,
                                     ConfDiagnostic& error, std::vector<ConfDiagnostic>* warnings) {
    return LoadFileInto(*sections_, path, error, warnings, nullptr, &section);
}

bool ConfParser::loadFromDescriptor(int fd, ConfDiagnostic& error,
                                    std::vector<ConfDiagnostic>* warnings) {
    return LoadDescriptorInto(*sections_, fd, error, warnings);
}

bool ConfParser::loadFromText(const std::string& text, ConfDiagnostic& error,
                              std::vector<ConfDiagnostic>* warnings) {
    return LoadInto(
        *sections_, "",
        [&text](SectionMap& fresh, conf::ParseOutcome& outcome, conf::IgnoredLineObserver seen,
                conf::OriginSink origins) {
            return conf::ParseText(text, fresh, outcome, seen, origins);
        },
        error, warnings);
}

// Expects a trimmed line: " [a]" gives an empty string, as does "[]", while "[ a ]" keeps its
// inner blanks. Since a header's name has at least one byte, an empty result always means no
// header.
std::string ConfParser::matchSection(std::string line) {
    std::string_view name;
    if (conf::SplitHeader(line.data(), line.data() + line.size(), name)) {
        return std::string(name);
    }
    return std::string();
}

// Splits without classifying first: " a = b=c " gives "a" and "b=c", but "#a=1" gives the key
// "#a", where the loader sees a comment. On false, `key` and `value` keep their old content.
bool ConfParser::matchKeyValue(std::string line, std::string& key, std::string& value) {
    std::string_view foundKey;
    std::string_view foundValue;
    if (!conf::SplitKeyValue(line.data(), line.data() + line.size(), foundKey, foundValue)) {
        return false;
    }
    // The views point into `line`, which is gone after the return, so the bytes are copied out.
    key.assign(foundKey.data(), foundKey.size());
    value.assign(foundValue.data(), foundValue.size());
    return true;
}

}  // namespace KOVAUtils
