// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as a configuration file.
//
// Every input is loaded through a real path, and the outcome must match the
// naive model of the format exactly: the same success or failure, the same
// store. A store that loaded must save, and saving, loading the result and
// saving again must give the same bytes and an equal store, through the
// stream form and the path form alike.
//
// The same bytes, cut at 0x1F into section/key/value triples, also build a
// store through setValue; saving that store must refuse exactly the stores
// whose text would not read back, write nothing when it refuses, and round
// trip when it accepts a store without blanks at the ends of its entries.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "conf_reference.h"
#include "fuzz_common.h"
#include "kovautils/conf.h"

namespace {

using kova_reference::Store;

class Scratch {
public:
    Scratch() {
        input_ = memfd_create("kova-fuzz-conf", MFD_CLOEXEC);
        KOVA_CHECK(input_ >= 0);
        inputPath_ = "/proc/self/fd/" + std::to_string(input_);
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kova-fuzz-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        KOVA_CHECK(mkdtemp(buffer.data()) != nullptr);
        dir_ = buffer.data();
        outPath_ = dir_ + "/saved.conf";
    }

    ~Scratch() {
        unlink(outPath_.c_str());
        rmdir(dir_.c_str());
        close(input_);
    }

    const char* load(const std::string& text) {
        KOVA_CHECK(ftruncate(input_, 0) == 0);
        KOVA_CHECK(pwrite(input_, text.data(), text.size(), 0) ==
                   static_cast<ssize_t>(text.size()));
        return inputPath_.c_str();
    }

    const char* outPath() const { return outPath_.c_str(); }
    const std::string& dir() const { return dir_; }

private:
    int input_;
    std::string inputPath_;
    std::string dir_;
    std::string outPath_;
};

Scratch& TheScratch() {
    static Scratch scratch;
    return scratch;
}

// Only the target file may be left in the scratch directory: a leftover
// would be a temporary file that a save forgot.
void CheckOnlyTargetInDirectory() {
    int count = 0;
    if (DIR* dir = opendir(TheScratch().dir().c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && name != "saved.conf") {
                ++count;
            }
        }
        closedir(dir);
    }
    KOVA_CHECK(count == 0);
}

void CheckLoadedStoreRoundTrips(KOVAUtils::ConfParser& parser, const Store& expected) {
    std::string first;
    KOVA_CHECK(kova_reference::SaveToString(parser, first));
    KOVA_CHECK(first == kova_reference::WriteConfigText(expected));

    KOVAUtils::ConfParser again;
    KOVA_CHECK(again.loadFromFile(TheScratch().load(first)));
    KOVA_CHECK(kova_reference::Snapshot(again) == expected);
    std::string second;
    KOVA_CHECK(kova_reference::SaveToString(again, second));
    KOVA_CHECK(second == first);

    KOVA_CHECK(again.saveFile(TheScratch().outPath()));
    KOVA_CHECK(kova_fuzz::ReadFileOrFail(TheScratch().outPath()) == first);
    CheckOnlyTargetInDirectory();
}

void CheckLoad(const std::string& text) {
    Store expected;
    const bool expectLoaded = kova_reference::ParseConfigText(text, expected);

    KOVAUtils::ConfParser parser;
    parser.setValue("earlier content", "key", "value", true);
    const bool loaded = parser.loadFromFile(TheScratch().load(text));
    KOVA_CHECK(loaded == expectLoaded);
    KOVA_CHECK(kova_reference::Snapshot(parser) == expected);
    if (loaded) {
        CheckLoadedStoreRoundTrips(parser, expected);
    }
}

std::vector<std::string> CutAtUnitSeparator(const std::string& text) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type cut = text.find('\x1f', start);
        if (cut == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, cut - start));
        start = cut + 1;
    }
}

// The refusal rules speak of keys and values as stored, while reading
// trims them: a key " #a" or " " passes the rules as written but would not
// read back. A save may refuse such a store too without being wrong, so the
// rules are also applied to the trimmed entries, and to the trimmed line as
// the reader would classify it (" [a" with the value "b]" reads as a header).
bool TrimmedStoreMayBeRefused(const Store& store) {
    Store trimmed;
    for (const auto& section : store) {
        auto& keys = trimmed[section.first];
        for (const auto& entry : section.second) {
            keys[kova_reference::Trim(entry.first)] = kova_reference::Trim(entry.second);
            const std::string line = kova_reference::Trim(entry.first + "=" + entry.second);
            if (!kova_reference::HeaderName(line).empty() || line[0] == '#' || line[0] == ';') {
                return true;
            }
        }
    }
    return kova_reference::SaveMustRefuse(trimmed);
}

void CheckBuiltStore(const std::string& text) {
    const std::vector<std::string> pieces = CutAtUnitSeparator(text);
    if (pieces.size() < 3) {
        return;
    }
    KOVAUtils::ConfParser parser;
    Store model;
    for (std::size_t i = 0; i + 2 < pieces.size(); i += 3) {
        parser.setValue(pieces[i], pieces[i + 1], pieces[i + 2], true);
        model[pieces[i]][pieces[i + 1]] = pieces[i + 2];
    }
    KOVA_CHECK(kova_reference::Snapshot(parser) == model);

    const bool mustRefuse = kova_reference::SaveMustRefuse(model);
    const bool mayRefuse = mustRefuse || TrimmedStoreMayBeRefused(model);
    std::string saved;
    const bool accepted = kova_reference::SaveToString(parser, saved);
    KOVA_CHECK(accepted || mayRefuse);
    KOVA_CHECK(!accepted || !mustRefuse);

    const std::string previous = "[kept]\nkey=value\n";
    kova_fuzz::WriteFileOrFail(TheScratch().outPath(), previous);
    const bool acceptedByPath = parser.saveFile(TheScratch().outPath());
    KOVA_CHECK(acceptedByPath == accepted);
    CheckOnlyTargetInDirectory();
    if (!accepted) {
        KOVA_CHECK(saved.empty());
        KOVA_CHECK(kova_fuzz::ReadFileOrFail(TheScratch().outPath()) == previous);
        return;
    }
    KOVA_CHECK(saved == kova_reference::WriteConfigText(model));
    KOVA_CHECK(kova_fuzz::ReadFileOrFail(TheScratch().outPath()) == saved);
    if (!kova_reference::IsCanonical(model) || mayRefuse) {
        return;
    }
    KOVAUtils::ConfParser again;
    KOVA_CHECK(again.loadFromFile(TheScratch().load(saved)));
    KOVA_CHECK(kova_reference::Snapshot(again) == model);
    std::string second;
    KOVA_CHECK(kova_reference::SaveToString(again, second));
    KOVA_CHECK(second == saved);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kova_fuzz::KeepReportDescriptor();
    TheScratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckLoad(text);
    CheckBuiltStore(text);
    return 0;
}
