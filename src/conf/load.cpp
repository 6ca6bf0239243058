// SPDX-License-Identifier: Apache-2.0
#include "conf_internal.h"
#include "line.h"
#include "parse.h"

#include "sys/io.h"

#include <cstddef>
#include <cstdio>

namespace KOVAUtils {

ConfParser::ConfParser(const char* path) : sections_(new SectionMap) {
    if (!loadFromFile(path)) {
        fprintf(stderr, "Failed to parse %s\n", path != nullptr ? path : "(null)");
    }
}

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
        const char* const textEnd = reader.mayHoldNul() ? conf::CutAtNul(begin, end) : end;
        const bool keepNewline = hadNewline && textEnd == end;
        lines.emplace_back(begin, static_cast<size_t>(textEnd - begin) + (keepNewline ? 1 : 0));
    }
    if (result == conf::DescriptorLines::kFailed) {
        // A read that fails half way counts as no read at all.
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end());
        return false;
    }
    return true;
}

bool ConfParser::loadFromFile(const char* path) {
    const sys::FileDescriptor file = sys::OpenForReading(path);
    if (!file.valid()) {
        return false;
    }
    // Parsed aside, so that a read failing half way leaves the store as it
    // was; the store's own map is kept and only its content exchanged.
    SectionMap fresh;
    conf::ParseOutcome outcome;
    if (conf::ParseDescriptor(file.get(), fresh, outcome)) {
        sections_->swap(fresh);
        return true;
    }
    switch (outcome.kind) {
    case conf::ParseOutcome::Kind::kReadFailed:
        return false;
    case conf::ParseOutcome::Kind::kKeyBeforeHeader:
        fprintf(stderr, "%s: current section name is empty\n", "loadFromFile");
        break;
    case conf::ParseOutcome::Kind::kRepeatedHeader:
        fprintf(stderr, "%s: section name %s duplicated\n", "loadFromFile", outcome.name.c_str());
        break;
    case conf::ParseOutcome::Kind::kLoaded:
        break;
    }
    sections_->clear();
    return false;
}

std::string ConfParser::matchSection(std::string line) {
    std::string_view name;
    if (conf::SplitHeader(line.data(), line.data() + line.size(), name)) {
        return std::string(name);
    }
    return std::string();
}

bool ConfParser::matchKeyValue(std::string line, std::string& key, std::string& value) {
    std::string_view foundKey;
    std::string_view foundValue;
    if (!conf::SplitKeyValue(line.data(), line.data() + line.size(), foundKey, foundValue)) {
        return false;
    }
    key.assign(foundKey.data(), foundKey.size());
    value.assign(foundValue.data(), foundValue.size());
    return true;
}

}  // namespace KOVAUtils
