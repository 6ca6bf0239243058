// SPDX-License-Identifier: Apache-2.0
// Configuration columns of the comparison other than the library itself:
// the floor and the parsers people pick instead. Each peer is compiled in
// only when CMake found it; bench/run asks `conf_peers list` which ones.
//
// Sections are counted by probing their names, never through a listing,
// which would allocate after the load and raise the peak memory measured.
//
// Usage: conf_peers COLUMN load|save FILE SECTIONS REPS [TARGET]
//        conf_peers list

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "column_table.h"
#include "conf_driver.h"
#include "conf_floor.h"

#ifdef HAVE_INIH
#include <ini.h>
#endif
#ifdef HAVE_INIREADER
#include <INIReader.h>
#endif
#ifdef HAVE_SIMPLEINI
#include <SimpleIni.h>
#endif
#ifdef HAVE_BOOST_PTREE
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#endif
#ifdef HAVE_GLIB
#include <glib.h>
#endif

namespace {

// Flushes a file written by a library that does not sync on its own, so that
// every column that saves pays for one fsync, as the store and the floor do.
bool syncAndReplace(const std::string& temporary, const char* path) {
    int fd = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    return ok && std::rename(temporary.c_str(), path) == 0;
}

#ifdef HAVE_INIH
// inih with a callback that fills the store's data model; it remembers the
// current section, as a careful caller would, instead of looking it up per key.
class InihMapColumn : public FloorColumn {
public:
    static constexpr bool kCanSave = false;  // inih only reads
    bool load(const char* path) {
        current_ = nullptr;
        return ini_parse(path, &InihMapColumn::onValue, this) == 0;
    }

private:
    Keys* current_ = nullptr;
    std::string currentName_;

    static int onValue(void* user, const char* section, const char* name, const char* value) {
        InihMapColumn* self = static_cast<InihMapColumn*>(user);
        if (!self->current_ || self->currentName_ != section) {
            self->currentName_ = section;
            self->current_ = &self->store[self->currentName_];
        }
        (*self->current_)[name] = value;
        return 1;
    }
};
#endif

#ifdef HAVE_INIREADER
class IniReaderColumn {
public:
    static constexpr bool kCanSave = false;
    std::unique_ptr<INIReader> reader;

    bool load(const char* path) {
        reader.reset(new INIReader(path));
        return reader->ParseError() == 0;
    }
    bool valueSize(const std::string& section, const std::string& key, size_t& size) {
        if (!reader->HasValue(section, key)) return false;
        size = reader->Get(section, key, std::string()).size();
        return true;
    }
    size_t sectionCount(size_t expected) {
        SectionNameCursor names;
        size_t count = 0;
        for (size_t i = 0; i < expected; ++i) count += reader->HasSection(names.at(i)) ? 1 : 0;
        return count;
    }
    bool save(const char*) { return false; }
};
#endif

#ifdef HAVE_SIMPLEINI
class SimpleIniColumn {
public:
    static constexpr bool kCanSave = true;
    CSimpleIniCaseA ini;

    SimpleIniColumn() {
        ini.SetUnicode(false);
        ini.SetMultiKey(false);
        ini.SetMultiLine(false);
    }
    bool load(const char* path) { return ini.LoadFile(path) >= 0; }
    bool valueSize(const std::string& section, const std::string& key, size_t& size) {
        const char* value = ini.GetValue(section.c_str(), key.c_str(), nullptr);
        if (!value) return false;
        size = std::strlen(value);
        return true;
    }
    size_t sectionCount(size_t expected) {
        SectionNameCursor names;
        size_t count = 0;
        for (size_t i = 0; i < expected; ++i) count += ini.GetSection(names.at(i).c_str()) ? 1 : 0;
        return count;
    }
    bool save(const char* path) {
        std::string temporary = std::string(path) + ".tmp";
        FILE* file = std::fopen(temporary.c_str(), "wb");
        if (!file) return false;
        bool ok = ini.SaveFile(file) >= 0;
        ok = std::fflush(file) == 0 && fsync(fileno(file)) == 0 && ok;
        ok = std::fclose(file) == 0 && ok;
        return ok && std::rename(temporary.c_str(), path) == 0;
    }
};
#endif

#ifdef HAVE_BOOST_PTREE
class BoostPtreeColumn {
public:
    static constexpr bool kCanSave = true;
    boost::property_tree::ptree tree;

    bool load(const char* path) {
        try {
            boost::property_tree::read_ini(path, tree);
            return true;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return false;
        }
    }
    // assoc lookups by name; a dotted path would be parsed on every call.
    bool valueSize(const std::string& section, const std::string& key, size_t& size) {
        auto s = tree.find(section);
        if (s == tree.not_found()) return false;
        auto k = s->second.find(key);
        if (k == s->second.not_found()) return false;
        value_ = k->second.data();
        size = value_.size();
        return true;
    }
    size_t sectionCount(size_t) { return tree.size(); }
    std::string value_;
    bool save(const char* path) {
        std::string temporary = std::string(path) + ".tmp";
        try {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            boost::property_tree::write_ini(out, tree);
            out.close();
            if (!out) return false;
        } catch (const std::exception&) {
            return false;
        }
        return syncAndReplace(temporary, path);
    }
};
#endif

#ifdef HAVE_GLIB
class GKeyFileColumn {
public:
    static constexpr bool kCanSave = true;
    GKeyFile* file = g_key_file_new();

    ~GKeyFileColumn() { g_key_file_free(file); }
    bool load(const char* path) {
        GError* error = nullptr;
        if (g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, &error)) return true;
        std::fprintf(stderr, "%s\n", error->message);
        g_error_free(error);
        return false;
    }
    bool valueSize(const std::string& section, const std::string& key, size_t& size) {
        gchar* value = g_key_file_get_value(file, section.c_str(), key.c_str(), nullptr);
        if (!value) return false;
        size = std::strlen(value);
        g_free(value);
        return true;
    }
    size_t sectionCount(size_t expected) {
        SectionNameCursor names;
        size_t count = 0;
        for (size_t i = 0; i < expected; ++i)
            count += g_key_file_has_group(file, names.at(i).c_str()) ? 1 : 0;
        return count;
    }
    // g_key_file_save_to_file writes a temporary file, fsyncs it when it
    // replaces an existing file (the case here) and renames it.
    bool save(const char* path) { return g_key_file_save_to_file(file, path, nullptr); }
};
#endif

const ColumnEntry kColumns[] = {
    {"floor", runConfColumn<FloorColumn>},
    {"durable-floor", runConfColumn<DurableFloorColumn>},
#ifdef HAVE_INIH
    {"inih+map", runConfColumn<InihMapColumn>},
#endif
#ifdef HAVE_INIREADER
    {"INIReader", runConfColumn<IniReaderColumn>},
#endif
#ifdef HAVE_SIMPLEINI
    {"SimpleIni", runConfColumn<SimpleIniColumn>},
#endif
#ifdef HAVE_BOOST_PTREE
    {"Boost.PropertyTree", runConfColumn<BoostPtreeColumn>},
#endif
#ifdef HAVE_GLIB
    {"GKeyFile", runConfColumn<GKeyFileColumn>},
#endif
};

}  // namespace

int main(int argc, char** argv) {
    return runColumnTable(kColumns, argc, argv, "load|save FILE SECTIONS REPS [TARGET]");
}
