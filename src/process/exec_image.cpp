// SPDX-License-Identifier: Apache-2.0
#include "exec_image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace KOVAUtils {
namespace process {

namespace {

// What setenv would take: a name that is not empty and holds no '='; and
// nothing a NUL byte would cut (it would set another variable, or another
// value, than the one asked for).
bool IsSettable(const std::string& name, const std::string& value) {
    return !name.empty() && name.find('=') == std::string::npos && !HoldsNul(name) &&
           !HoldsNul(value);
}

size_t CountEntries(char* const* list) {
    size_t count = 0;
    while (list != nullptr && list[count] != nullptr) {
        ++count;
    }
    return count;
}

// The name of an inherited "name=value" entry; an entry without '=' has
// none, and setenv never replaces it.
bool EntryName(const char* entry, std::string_view& name) {
    const char* equals = std::strchr(entry, '=');
    if (equals == nullptr) {
        return false;
    }
    name = std::string_view(entry, static_cast<size_t>(equals - entry));
    return true;
}

// A variable to set, as setenv would see it.
struct Setting {
    std::string_view name;
    std::string_view value;
    char* entry;  // "name=value" in the image, made once placed
};

// The settings in ascending order of their names, as the map holds them.
std::vector<Setting> Settings(const std::map<std::string, std::string>& variables) {
    std::vector<Setting> settings;
    settings.reserve(variables.size());
    for (const auto& variable : variables) {
        if (IsSettable(variable.first, variable.second)) {
            settings.push_back({variable.first, variable.second, nullptr});
        }
    }
    return settings;
}

char* CopyEntry(char*& cursor, std::string_view name, std::string_view value) {
    char* entry = cursor;
    std::memcpy(cursor, name.data(), name.size());
    cursor += name.size();
    *cursor++ = '=';
    std::memcpy(cursor, value.data(), value.size());
    cursor += value.size();
    *cursor++ = '\0';
    return entry;
}

}  // namespace

bool HoldsNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

ExecImage::~ExecImage() {
    std::free(block_);
}

bool ExecImage::build(const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& variables, char* const* inherited,
                      const std::set<std::string, std::less<>>& removed) {
    std::vector<Setting> settings = Settings(variables);
    const size_t argumentCount = arguments.size();
    const size_t inheritedCount = CountEntries(inherited);
    size_t textBytes = 0;
    for (const std::string& argument : arguments) {
        textBytes += argument.size() + 1;
    }
    for (const Setting& setting : settings) {
        textBytes += setting.name.size() + setting.value.size() + 2;
    }
    const size_t envSlots = inheritedCount + settings.size() + 1;
    block_ = std::malloc((argumentCount + 1 + envSlots) * sizeof(char*) + textBytes);
    if (block_ == nullptr) {
        return false;
    }
    argv_ = static_cast<char**>(block_);
    envp_ = argv_ + argumentCount + 1;
    char* cursor = reinterpret_cast<char*>(envp_ + envSlots);

    for (size_t i = 0; i < argumentCount; ++i) {
        const std::string& argument = arguments[i];
        argv_[i] = cursor;
        std::memcpy(cursor, argument.c_str(), argument.size() + 1);
        cursor += argument.size() + 1;
    }
    argv_[argumentCount] = nullptr;

    // A variable set replaces the first inherited entry of its name in
    // place, as setenv would, and every later one is left out: a program
    // that reads its environment itself (a shell does) would otherwise
    // find the caller's value there. A name the environment does not hold
    // is appended.
    const auto byName = [](const Setting& setting, std::string_view name) {
        return setting.name < name;
    };
    size_t count = 0;
    for (size_t i = 0; i < inheritedCount; ++i) {
        std::string_view name;
        auto found = settings.end();
        const bool named = EntryName(inherited[i], name);
        if (named && !removed.empty() && removed.find(name) != removed.end()) {
            continue;
        }
        if (named) {
            found = std::lower_bound(settings.begin(), settings.end(), name, byName);
        }
        if (found != settings.end() && found->name == name) {
            if (found->entry == nullptr) {
                found->entry = CopyEntry(cursor, found->name, found->value);
                envp_[count++] = found->entry;
            }
        } else {
            envp_[count++] = inherited[i];
        }
    }
    for (Setting& setting : settings) {
        if (setting.entry == nullptr) {
            envp_[count++] = CopyEntry(cursor, setting.name, setting.value);
        }
    }
    envp_[count] = nullptr;
    return true;
}

}  // namespace process
}  // namespace KOVAUtils
