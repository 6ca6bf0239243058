// The commands of kova-conf: each one loads the file through the library,
// answers or changes it, and writes it back with the library's save.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <kovautils/conf.h>
#include <kovautils/strutil.h>

#include "kova_conf.h"

using KOVAUtils::ConfParser;

namespace kovaconf {

void reportError(const std::string& what, const std::string& cause) {
    std::fprintf(stderr, "kova-conf: %s: %s\n", what.c_str(), cause.c_str());
}

namespace {

// A configuration file as the commands see it: its bytes as they are on
// disk (to tell whether a save would change lines the store does not keep)
// and the store the library loaded from it.
struct ConfFile {
    std::string path;
    bool exists = false;
    std::string bytes;
    ConfParser store;
};

// Reads the whole file; errno tells why on failure.
bool readFileBytes(const std::string& path, std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return true;
}

// Loads `path` into `file`. With missingIsEmpty a file that does not exist
// is an empty store (the first `set` creates it). Returns an exit code.
int loadConfFile(const std::string& path, bool missingIsEmpty, ConfFile& file) {
    file.path = path;
    errno = 0;
    if (!readFileBytes(path, file.bytes)) {
        if (errno == ENOENT && missingIsEmpty) return kExitDone;
        reportError(path, std::string("cannot read: ") + std::strerror(errno));
        return kExitCannotRead;
    }
    file.exists = true;
    // The loader has already said what is wrong with the text on standard
    // error; this line adds which file it was.
    if (!file.store.loadFromFile(path.c_str())) {
        reportError(path, "cannot be loaded as a configuration file");
        return kExitCannotRead;
    }
    return kExitDone;
}

// The store in the library's written layout, through its own stream save,
// so that what is compared below is exactly what a save would write.
bool renderStore(ConfParser& store, std::string& text) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    if (stream == nullptr) return false;
    const bool saved = store.saveFile(stream);
    const bool closed = std::fclose(stream) == 0;
    if (saved && closed) text.assign(buffer, size);
    std::free(buffer);
    return saved && closed;
}

// Saving rewrites the whole file in the canonical layout. When that would
// change any byte of the unchanged store's file (a comment, a blank line,
// spacing, order, CRLF, a repeated key), the change needs --canonical.
int refuseUnlessCanonical(ConfFile& file, bool canonical) {
    if (!file.exists || canonical) return kExitDone;
    std::string text;
    if (renderStore(file.store, text) && text == file.bytes) return kExitDone;
    reportError(file.path,
                "refused: saving rewrites the file in canonical layout, which would drop or "
                "change lines the store does not keep (comments, blank lines, unknown lines, "
                "order, spacing, line ends, repeated keys); use --canonical to allow it");
    return kExitRefused;
}

int saveConfFile(ConfFile& file) {
    std::string text;
    if (!renderStore(file.store, text)) {
        reportError(file.path,
                    "refused: the changed configuration would not read back as it is (a section "
                    "name, key or value holds a newline or NUL byte, a section name is empty, or "
                    "a key is empty, holds '=', starts with '#' or ';', or starts with '[' while "
                    "its value ends with ']'); nothing was written");
        return kExitRefused;
    }
    if (file.exists && text == file.bytes) return kExitDone;
    errno = 0;
    if (!file.store.saveFile(file.path.c_str())) {
        const std::string cause = errno != 0 ? std::strerror(errno) : "the save failed";
        reportError(file.path, "cannot save: " + cause + "; nothing was written");
        return kExitSaveFailed;
    }
    return kExitDone;
}

bool hasKey(ConfParser& store, const std::string& section, const std::string& key) {
    std::string ignored;
    return store.getValue(section, key, ignored);
}

bool hasOuterBlanks(const std::string& text) { return KOVAUtils::TrimString(text) != text; }

void appendLines(std::string& out, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) out += line + '\n';
}

// The library removes sections, not single keys: the section is emptied
// and refilled with every key but the one.
void removeKey(ConfParser& store, const std::string& section, const std::string& key) {
    std::map<std::string, std::string> kept;
    for (const std::string& name : store.enumSectionKeys(section)) {
        if (name != key) store.getValue(section, name, kept[name]);
    }
    store.emptySection(section);
    for (const auto& entry : kept) store.setValue(section, entry.first, entry.second, true);
}

}  // namespace

namespace {

// get and get-int: the value as `render` gives it, or the --default text
// for a missing section or key.
int printValue(const Invocation& inv, std::string& out,
               std::string (*render)(ConfParser&, const std::string&, const std::string&)) {
    ConfFile file;
    const int loaded = loadConfFile(inv.operands[0], false, file);
    if (loaded != kExitDone) return loaded;
    const std::string& section = inv.operands[1];
    const std::string& key = inv.operands[2];
    if (hasKey(file.store, section, key)) {
        out = render(file.store, section, key) + '\n';
    } else if (inv.hasDefault) {
        out = inv.defaultText + '\n';
    } else {
        return kExitNotFound;
    }
    return kExitDone;
}

std::string renderText(ConfParser& store, const std::string& section, const std::string& key) {
    return store.getString(section, key, std::string());
}

std::string renderInt(ConfParser& store, const std::string& section, const std::string& key) {
    return std::to_string(store.getInt(section, key, 0));
}

}  // namespace

int runGet(const Invocation& inv, std::string& out) { return printValue(inv, out, renderText); }

int runGetInt(const Invocation& inv, std::string& out) { return printValue(inv, out, renderInt); }

int runOptions(const Invocation& inv, std::string& out) {
    ConfFile file;
    const int loaded = loadConfFile(inv.operands[0], false, file);
    if (loaded != kExitDone) return loaded;
    const std::string& section = inv.operands[1];
    const std::string& key = inv.operands[2];
    if (!hasKey(file.store, section, key)) return kExitNotFound;
    // A value of separators only is there but holds no option: no lines.
    std::vector<std::string> options;
    file.store.getOptions(section, key, inv.separators, options);
    appendLines(out, options);
    return kExitDone;
}

int runSections(const Invocation& inv, std::string& out) {
    ConfFile file;
    const int loaded = loadConfFile(inv.operands[0], false, file);
    if (loaded != kExitDone) return loaded;
    appendLines(out, file.store.enumSections());
    return kExitDone;
}

int runKeys(const Invocation& inv, std::string& out) {
    ConfFile file;
    const int loaded = loadConfFile(inv.operands[0], false, file);
    if (loaded != kExitDone) return loaded;
    if (!file.store.hasSection(inv.operands[1])) return kExitNotFound;
    appendLines(out, file.store.enumSectionKeys(inv.operands[1]));
    return kExitDone;
}

int runDump(const Invocation& inv, std::string& out) {
    ConfFile file;
    const int loaded = loadConfFile(inv.operands[0], false, file);
    if (loaded != kExitDone) return loaded;
    if (inv.json) {
        out = storeToJson(file.store);
    } else if (!renderStore(file.store, out)) {
        reportError(file.path, "refused: the store cannot be written in the file layout");
        return kExitRefused;
    }
    return kExitDone;
}

int runCheck(const Invocation& inv, std::string&) {
    ConfFile file;
    return loadConfFile(inv.operands[0], false, file);
}

int runSet(const Invocation& inv, std::string&) {
    ConfFile file;
    const int loaded = loadConfFile(inv.operands[0], !inv.noCreate, file);
    if (loaded != kExitDone) return loaded;
    const std::string& section = inv.operands[1];
    const std::string& key = inv.operands[2];
    const std::string& value = inv.operands[3];
    if (inv.noCreate && !hasKey(file.store, section, key)) return kExitNotFound;
    const int canonical = refuseUnlessCanonical(file, inv.canonical);
    if (canonical != kExitDone) return canonical;
    // Reading trims keys and values, so such a key or value would come back
    // different from what was asked for.
    if (hasOuterBlanks(key) || hasOuterBlanks(value)) {
        reportError(file.path,
                    "refused: the key or value begins or ends with a space, tab, CR or LF, "
                    "which reading the file would drop; nothing was written");
        return kExitRefused;
    }
    file.store.setValue(section, key, value, true);
    return saveConfFile(file);
}

int runUnset(const Invocation& inv, std::string&) {
    ConfFile file;
    const int loaded = loadConfFile(inv.operands[0], false, file);
    if (loaded != kExitDone) return loaded;
    if (!hasKey(file.store, inv.operands[1], inv.operands[2])) return kExitNotFound;
    const int canonical = refuseUnlessCanonical(file, inv.canonical);
    if (canonical != kExitDone) return canonical;
    removeKey(file.store, inv.operands[1], inv.operands[2]);
    return saveConfFile(file);
}

namespace {

// remove-section and empty-section: the same checks, then one change of
// the section through the library.
int changeSection(const Invocation& inv, void (ConfParser::*change)(const std::string&)) {
    ConfFile file;
    const int loaded = loadConfFile(inv.operands[0], false, file);
    if (loaded != kExitDone) return loaded;
    if (!file.store.hasSection(inv.operands[1])) return kExitNotFound;
    const int canonical = refuseUnlessCanonical(file, inv.canonical);
    if (canonical != kExitDone) return canonical;
    (file.store.*change)(inv.operands[1]);
    return saveConfFile(file);
}

}  // namespace

int runRemoveSection(const Invocation& inv, std::string&) {
    return changeSection(inv, &ConfParser::removeSection);
}

int runEmptySection(const Invocation& inv, std::string&) {
    return changeSection(inv, &ConfParser::emptySection);
}

}  // namespace kovaconf
