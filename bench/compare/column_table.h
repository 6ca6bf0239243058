// SPDX-License-Identifier: Apache-2.0
// The command line that both peer programs share: `list` prints the
// columns built in, `COLUMN ARGS...` runs one of them.
#ifndef KOVA_BENCH_COLUMN_TABLE_H
#define KOVA_BENCH_COLUMN_TABLE_H

#include <cstdio>
#include <cstring>

struct ColumnEntry {
    const char* name;
    int (*run)(int, char**);
};

template <size_t N>
int runColumnTable(const ColumnEntry (&columns)[N], int argc, char** argv, const char* usage) {
    if (argc >= 2 && std::strcmp(argv[1], "list") == 0) {
        for (const ColumnEntry& column : columns) std::printf("%s\n", column.name);
        return 0;
    }
    for (const ColumnEntry& column : columns)
        if (argc >= 2 && std::strcmp(argv[1], column.name) == 0)
            return column.run(argc - 1, argv + 1);
    std::fprintf(stderr, "usage: %s list | COLUMN %s\n", argv[0], usage);
    return 2;
}

#endif
