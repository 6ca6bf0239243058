// SPDX-License-Identifier: Apache-2.0
// Reading and changing a configuration file with ConfParser.
//
//   conf_example IN OUT
//
// Loads IN, prints a few values, changes two of them and writes the result
// to OUT. Saving writes the canonical layout: sorted sections and keys,
// without the comments and blank lines of IN.
#include <cstdio>
#include <string>
#include <vector>

#include <kovautils/conf.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
        return 2;
    }

    KOVAUtils::ConfParser conf;
    if (!conf.loadFromFile(argv[1])) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }

    for (const std::string& section : conf.enumSections()) {
        std::printf("[%s] has %zu keys\n", section.c_str(), conf.enumSectionKeys(section).size());
    }

    // Missing keys give the caller's default.
    const std::string name = conf.getString("server", "name", "unnamed");
    const int port = conf.getInt("server", "port", 80);
    const int workers = conf.getInt("server", "workers", 4);
    std::printf("server %s on port %d with %d workers\n", name.c_str(), port, workers);

    std::vector<std::string> addresses;
    if (conf.getOptions("server", "listen", ", ", addresses)) {
        for (const std::string& address : addresses)
            std::printf("listens on %s\n", address.c_str());
    }

    // Overwrite one key, and add a section and a key that do not exist yet.
    conf.setValue("server", "port", port + 1, false);
    conf.setValue("cache", "size", "64M", true);

    // saveFile writes a temporary file and renames it over OUT, so OUT is
    // either the old file or the new one, never half written.
    if (!conf.saveFile(argv[2])) {
        std::fprintf(stderr, "cannot save %s\n", argv[2]);
        return 1;
    }
    std::printf("saved %s: port %d, cache size %s\n", argv[2], conf.getInt("server", "port", 0),
                conf.getString("cache", "size", "").c_str());
    return 0;
}
