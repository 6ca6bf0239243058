// SPDX-License-Identifier: Apache-2.0
#include "exec_image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace KOVAUtils {

namespace {

// The part of a name or value that setenv would see: up to the first NUL.
std::string_view CPart(const std::string& text) {
    return std::string_view(text.c_str());
}

bool IsSettableName(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos;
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

// The settings in ascending order of their names, one for each name: the
// map's keys cut at NUL keep their order, and keys that cut to the same
// name lie next to each other; of those the last wins, as the last of a
// row of setenv calls would.
std::vector<Setting> Settings(const std::map<std::string, std::string>& variables) {
    std::vector<Setting> settings;
    settings.reserve(variables.size());
    for (const auto& variable : variables) {
        const std::string_view name = CPart(variable.first);
        if (!IsSettableName(name)) {
            continue;
        }
        if (!settings.empty() && settings.back().name == name) {
            settings.back().value = CPart(variable.second);
        } else {
            settings.push_back({name, CPart(variable.second), nullptr});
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

ExecImage::~ExecImage() {
    std::free(block_);
}

bool ExecImage::build(const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& variables, char* const* inherited) {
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

    // setenv replaces the first inherited entry of a name in place and
    // appends a name the environment does not hold.
    const auto byName = [](const Setting& setting, std::string_view name) {
        return setting.name < name;
    };
    size_t count = 0;
    for (size_t i = 0; i < inheritedCount; ++i) {
        std::string_view name;
        auto found = settings.end();
        if (EntryName(inherited[i], name)) {
            found = std::lower_bound(settings.begin(), settings.end(), name, byName);
        }
        if (found != settings.end() && found->name == name && found->entry == nullptr) {
            found->entry = CopyEntry(cursor, found->name, found->value);
            envp_[count++] = found->entry;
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

}  // namespace KOVAUtils
