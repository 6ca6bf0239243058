// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as a configuration file and a list of edits.
//
// The bytes up to the first 0x1E are the file; each later byte is one edit
// (set, add, remove key, empty, remove and create section) on names drawn
// from the file's own sections and keys and a few new ones. When the file
// loads, the edited store is written with updateFile, and the new text must
// load as exactly that store and keep every line that names no changed or
// removed key or section, in order (update_property.h).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "conf_reference.h"
#include "fuzz_common.h"
#include "kovautils/conf.h"
#include "update_property.h"

namespace {

using kova_reference::Store;

std::string& ScratchPath() {
    static std::string path;
    return path;
}

void ApplyEditByte(unsigned char byte, const std::vector<std::string>& sections,
                   const std::vector<std::string>& keys, KOVAUtils::ConfParser& conf) {
    const std::string section =
        byte & 8 ? "new" + std::to_string(byte >> 6) : sections[(byte >> 4) % sections.size()];
    const std::string key = byte & 0x80 ? "nk" : keys[(byte >> 3) % keys.size()];
    const int kind = byte % kova_reference::kEditKinds;
    const std::string value = kind == 1 ? (byte & 0x40 ? "" : "w") : "v" + std::to_string(byte);
    kova_reference::ApplyEdit(conf, kind, section, key, value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kova_fuzz::KeepReportDescriptor();
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kova-fuzz-XXXXXX";
    KOVA_CHECK(mkdtemp(&pattern[0]) != nullptr);
    ScratchPath() = pattern + "/edit.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string::size_type cut = input.find('\x1e');
    const std::string original = input.substr(0, cut);
    const std::string edits = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    Store before;
    if (!kova_reference::ParseConfigText(original, before)) {
        return 0;
    }
    const std::string& path = ScratchPath();
    kova_fuzz::WriteFileOrFail(path, original);
    KOVAUtils::ConfParser conf;
    KOVA_CHECK(conf.loadFromFile(path.c_str()));
    KOVA_CHECK(kova_reference::Snapshot(conf) == before);

    std::vector<std::string> sections = {"s"};
    std::vector<std::string> keys = {"k"};
    for (const auto& section : before) {
        sections.push_back(section.first);
        for (const auto& entry : section.second) {
            keys.push_back(entry.first);
        }
    }
    for (const char byte : edits) {
        ApplyEditByte(static_cast<unsigned char>(byte), sections, keys, conf);
    }
    const Store after = kova_reference::Snapshot(conf);
    std::string saved;
    const bool saveable = kova_reference::SaveToString(conf, saved);
    const bool updated = conf.updateFile(path.c_str());
    KOVA_CHECK(updated == saveable);
    const std::string text = kova_fuzz::ReadFileOrFail(path);
    if (!updated) {
        KOVA_CHECK(text == original);
        return 0;
    }
    if (!kova_reference::IsCanonical(after)) {
        // Blanks at the ends of loaded names are trimmed on the way back.
        return 0;
    }
    KOVA_CHECK(kova_reference::UpdatePropertyFault(original, before, after, text).empty());
    return 0;
}
