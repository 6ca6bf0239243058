// SPDX-License-Identifier: Apache-2.0
#include "conf_internal.h"
#include "store_state.h"

namespace KOVAUtils {
namespace conf {

// Origins are looked up by the address of a value string, and copying the sections puts every
// value at a new address. The base is therefore copied first, and copyFor then rebuilds the
// origins against the copy; taking them over as they are would tie them to strings of the other
// store.
StoreState::StoreState(const StoreState& other)
    : SectionMap(other), trackOrigins(other.trackOrigins) {
    other.origins.copyFor(other, *this, origins);
}

}  // namespace conf

ConfParser::ConfParser() : sections_(new conf::StoreState) {}

ConfParser::ConfParser(const ConfParser& other)
    : sections_(new conf::StoreState(conf::State(other.sections_))) {}

ConfParser& ConfParser::operator=(const ConfParser& other) {
    if (this != &other) {
        // Copy first so that a failed allocation leaves this store as it was.
        conf::StoreState copy(conf::State(other.sections_));
        conf::StoreState& mine = conf::State(sections_);
        // Swapping the maps leaves each value at its address, so the origins swapped next still
        // match. The old contents end up in `copy` and are freed with it.
        mine.swap(copy);
        mine.origins.swap(copy.origins);
        mine.trackOrigins = copy.trackOrigins;
    }
    return *this;
}

ConfParser::~ConfParser() {
    // The cast matters: sections_ is declared as the base type, and the delete must run
    // StoreState's destructor to release the origins too.
    delete &conf::State(sections_);
}

// Turning tracking on does not fill in origins for keys already stored; turning it off drops those
// recorded.
void ConfParser::setTrackOrigins(bool track) {
    conf::StoreState& state = conf::State(sections_);
    state.trackOrigins = track;
    if (!track) {
        state.origins.clear();
    }
}

// False for a missing key and also for a key without a recorded origin; `origin` is then left as
// it was.
bool ConfParser::getOrigin(const std::string& section, const std::string& key, ConfOrigin& origin) {
    KeyValueMap::iterator entry;
    conf::Origins& origins = conf::State(sections_).origins;
    if (origins.empty() || !conf::FindSectionKey(*sections_, section, key, entry)) {
        return false;
    }
    const conf::OriginRecord* found = origins.find(&entry->second);
    if (found == nullptr) {
        return false;
    }
    origin.file = *found->file;
    origin.line = found->line;
    return true;
}

bool ConfParser::hasSection(const std::string& section) {
    return sections_->find(section) != sections_->end();
}

// An existing section keeps its keys, and the result is false.
bool ConfParser::createSection(const std::string& section) {
    return sections_->emplace(section, KeyValueMap()).second;
}

void ConfParser::emptySection(const std::string& section) {
    const SectionMap::iterator found = sections_->find(section);
    if (found != sections_->end()) {
        // Forget before clearing: the origins are found through the values, which must still exist
        // here. The section itself stays, so hasSection remains true.
        conf::State(sections_).origins.forgetAll(found->second);
        found->second.clear();
    }
}

void ConfParser::removeSection(const std::string& section) {
    const SectionMap::iterator found = sections_->find(section);
    if (found != sections_->end()) {
        conf::State(sections_).origins.forgetAll(found->second);
        sections_->erase(found);
    }
}

bool ConfParser::removeKey(const std::string& section, const std::string& key) {
    const SectionMap::iterator found = sections_->find(section);
    if (found == sections_->end()) {
        return false;
    }
    const KeyValueMap::iterator entry = found->second.find(key);
    if (entry == found->second.end()) {
        return false;
    }
    // Same order as for a whole section: erasing first would leave `entry` dangling. Removing the
    // last key leaves an empty section behind.
    conf::State(sections_).origins.forget(entry->second);
    found->second.erase(entry);
    return true;
}

std::vector<std::string> ConfParser::enumSections() {
    std::vector<std::string> names;
    names.reserve(sections_->size());
    for (const SectionMap::value_type& entry : *sections_) {
        names.push_back(entry.first);
    }
    return names;
}

// A missing section and an empty one both give an empty list; hasSection tells them apart.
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

// A key stored with an empty value still counts as found; `value` changes only on true.
bool ConfParser::getValue(const std::string& section, const std::string& key, std::string& value) {
    KeyValueMap::iterator entry;
    if (!conf::FindSectionKey(*sections_, section, key, entry)) {
        return false;
    }
    value = entry->second;
    return true;
}

}  // namespace KOVAUtils
