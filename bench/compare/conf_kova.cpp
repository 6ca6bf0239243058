// SPDX-License-Identifier: Apache-2.0
// The library's configuration columns: loadFromFile, getValue for every key,
// saveFile(path); with "quiet", the load that reports through a
// ConfDiagnostic; with "text", loadFromText of the file read whole (the
// read is timed with the load); with "tracked", the quiet load with the
// origin of every key recorded (setTrackOrigins). The variants only load.
//
// Usage: conf_kova [quiet|text|tracked] load|save FILE SECTIONS REPS [TARGET]

#include <kovautils/conf.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "conf_driver.h"

namespace {

class KovaColumn {
public:
    static constexpr bool kCanSave = true;
    KOVAUtils::ConfParser parser;
    std::string value;

    bool load(const char* path) { return parser.loadFromFile(path); }
    bool valueSize(const std::string& section, const std::string& key, size_t& size) {
        if (!parser.getValue(section, key, value)) return false;
        size = value.size();
        return true;
    }
    // Probed by name: a listing would allocate after the load and raise the
    // peak memory that the table reports.
    size_t sectionCount(size_t expected) {
        SectionNameCursor names;
        size_t count = 0;
        for (size_t i = 0; i < expected; ++i) count += parser.hasSection(names.at(i)) ? 1 : 0;
        return count;
    }
    bool save(const char* path) { return parser.saveFile(path); }
};

class QuietColumn : public KovaColumn {
public:
    static constexpr bool kCanSave = false;
    KOVAUtils::ConfDiagnostic error;
    bool load(const char* path) { return parser.loadFromFile(path, error); }
};

class TrackedColumn : public KovaColumn {
public:
    static constexpr bool kCanSave = false;
    KOVAUtils::ConfDiagnostic error;
    bool load(const char* path) {
        parser.setTrackOrigins(true);
        return parser.loadFromFile(path, error);
    }
};

class TextColumn : public KovaColumn {
public:
    static constexpr bool kCanSave = false;
    KOVAUtils::ConfDiagnostic error;
    bool load(const char* path) {
        std::string text;
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char block[1 << 16];
        ssize_t got;
        while ((got = read(fd, block, sizeof block)) > 0)
            text.append(block, static_cast<size_t>(got));
        close(fd);
        return got == 0 && parser.loadFromText(text, error);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "quiet") == 0) {
        return runConfColumn<QuietColumn>(argc - 1, argv + 1);
    }
    if (argc > 1 && std::strcmp(argv[1], "tracked") == 0) {
        return runConfColumn<TrackedColumn>(argc - 1, argv + 1);
    }
    if (argc > 1 && std::strcmp(argv[1], "text") == 0) {
        return runConfColumn<TextColumn>(argc - 1, argv + 1);
    }
    return runConfColumn<KovaColumn>(argc, argv);
}
