// SPDX-License-Identifier: Apache-2.0
// The part that every configuration column shares: the command line, the
// timed loop and the line of results that bench/run reads.
//
// A column is a class with
//   bool load(const char* path);
//   bool valueSize(const std::string& section, const std::string& key, size_t& size);
//   size_t sectionCount(size_t expected);
//   bool save(const char* path);     // writes, flushes and fsyncs, or false
//   static constexpr bool kCanSave;
// A lookup copies the value out (or scans it) as a caller that uses it
// would. Each repetition builds a fresh column object; only load plus lookups (or
// only the save) are timed, not the set-up and not the destruction.
#ifndef KOVA_BENCH_CONF_DRIVER_H
#define KOVA_BENCH_CONF_DRIVER_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "conf_names.h"
#include "monotonic_clock.h"

// Rewrites the digits of "section-NNNNNN" in place, so that building the
// names costs the same next to nothing in every column.
class SectionNameCursor {
public:
    SectionNameCursor() : name_(confSectionName(0)) {}
    const std::string& at(size_t index) {
        for (size_t pos = name_.size(); pos-- > name_.size() - 6;) {
            name_[pos] = static_cast<char>('0' + index % 10);
            index /= 10;
        }
        return name_;
    }

private:
    std::string name_;
};

struct LookupTally {
    size_t found = 0;
    size_t valueBytes = 0;
};

template <class Column>
LookupTally lookUpEveryKey(Column& column, size_t sections) {
    static const std::string keys[] = {kConfKeys[0], kConfKeys[1], kConfKeys[2], kConfKeys[3],
                                       kConfKeys[4], kConfKeys[5], kConfKeys[6], kConfKeys[7]};
    SectionNameCursor names;
    LookupTally tally;
    for (size_t i = 0; i < sections; ++i) {
        const std::string& section = names.at(i);
        for (const std::string& key : keys) {
            size_t size = 0;
            if (column.valueSize(section, key, size)) {
                ++tally.found;
                tally.valueBytes += size;
            }
        }
    }
    return tally;
}

// argv: MEASURE(load|save) FILE SECTIONS REPETITIONS [SAVE_TARGET]
template <class Column>
int runConfColumn(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s COLUMN load|save FILE SECTIONS REPS [TARGET]\n", argv[0]);
        return 2;
    }
    const std::string measure = argv[1];
    const char* path = argv[2];
    const size_t sections = std::strtoul(argv[3], nullptr, 10);
    const long reps = std::strtol(argv[4], nullptr, 10);
    const std::string target = argc > 5 ? argv[5] : std::string(path) + ".saved";
    if (measure == "save" && !Column::kCanSave) {
        std::printf("unsupported\n");
        return 0;
    }
    if (measure == "save") {
        // Every column replaces an existing file, as a program saving its
        // configuration does.
        if (FILE* existing = std::fopen(target.c_str(), "ab")) std::fclose(existing);
    }
    long long total = 0;
    LookupTally tally;
    size_t sectionCount = 0;
    for (long rep = 0; rep < reps; ++rep) {
        std::unique_ptr<Column> column(new Column);
        if (measure == "load") {
            long long start = monotonicNs();
            if (!column->load(path)) {
                std::fprintf(stderr, "load failed\n");
                return 1;
            }
            tally = lookUpEveryKey(*column, sections);
            total += monotonicNs() - start;
        } else {
            if (!column->load(path)) {
                std::fprintf(stderr, "load failed\n");
                return 1;
            }
            long long start = monotonicNs();
            if (!column->save(target.c_str())) {
                std::fprintf(stderr, "save failed\n");
                return 1;
            }
            total += monotonicNs() - start;
            tally = lookUpEveryKey(*column, sections);
        }
        if (rep == reps - 1) sectionCount = column->sectionCount(sections);
    }
    if (measure == "save") unlink(target.c_str());
    std::printf("ns=%lld sections=%zu keys=%zu bytes=%zu\n", total / reps, sectionCount,
                tally.found, tally.valueBytes);
    return 0;
}

#endif
