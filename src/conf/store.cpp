// SPDX-License-Identifier: Apache-2.0
#include "conf_internal.h"

namespace KOVAUtils {

// Each constructor allocates the map and the destructor deletes it, so the methods use `sections_`
// without a null check.
ConfParser::ConfParser() : sections_(new SectionMap) {}

ConfParser::ConfParser(const ConfParser& other) : sections_(new SectionMap(*other.sections_)) {}

ConfParser& ConfParser::operator=(const ConfParser& other) {
    if (this != &other) {
        // Copy first so that a failed allocation leaves this store as it was.
        SectionMap copy(*other.sections_);
        // The swap exchanges contents, not the pointer; the old sections are freed when `copy`
        // goes out of scope.
        sections_->swap(copy);
    }
    return *this;
}

ConfParser::~ConfParser() {
    delete sections_;
}

bool ConfParser::hasSection(const std::string& section) {
    return sections_->find(section) != sections_->end();
}

bool ConfParser::createSection(const std::string& section) {
    // For a name already there, emplace changes nothing: the section keeps its keys and the result
    // is false.
    return sections_->emplace(section, KeyValueMap()).second;
}

// The section itself stays, now without keys; an unknown name is ignored and not created.
void ConfParser::emptySection(const std::string& section) {
    const SectionMap::iterator found = sections_->find(section);
    if (found != sections_->end()) {
        found->second.clear();
    }
}

void ConfParser::removeSection(const std::string& section) {
    sections_->erase(section);
}

bool ConfParser::removeKey(const std::string& section, const std::string& key) {
    const SectionMap::iterator found = sections_->find(section);
    // The end() test must come first, as `found->second` exists only for a section that was found.
    // A section stays even when its last key goes.
    return found != sections_->end() && found->second.erase(key) == 1;
}

// The names are copies in the map's order, so the caller may change the store while going through
// them.
std::vector<std::string> ConfParser::enumSections() {
    std::vector<std::string> names;
    names.reserve(sections_->size());
    for (const SectionMap::value_type& entry : *sections_) {
        names.push_back(entry.first);
    }
    return names;
}

// An unknown section and one without keys both give an empty vector; hasSection tells them apart.
std::vector<std::string> ConfParser::enumSectionKeys(const std::string& section) {
    std::vector<std::string> keys;
    const SectionMap::const_iterator found = sections_->find(section);
    if (found == sections_->end()) {
        return keys;
    }
    keys.reserve(found->second.size());
    for (const KeyValueMap::value_type& entry : found->second) {
        keys.push_back(entry.first);
    }
    return keys;
}

bool ConfParser::getValue(const std::string& section, const std::string& key, std::string& value) {
    KeyValueMap::iterator entry;
    if (!conf::FindSectionKey(*sections_, section, key, entry)) {
        return false;
    }
    // Reached only for a stored key, so on false the caller's `value` is as it was.
    value = entry->second;
    return true;
}

}  // namespace KOVAUtils
