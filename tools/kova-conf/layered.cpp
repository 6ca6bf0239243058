// SPDX-License-Identifier: Apache-2.0
// Layered configuration on the command line: the roots, cat-config, the
// drop-in that a layered edit changes, and origins as --show-origin
// prints them. The layering itself is the library's (loadLayered,
// ListLayeredFiles).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <kovautils/conf.h>

#include "kova_conf.h"

using KOVAUtils::ConfDiagnostic;

namespace kovaconf {
namespace {

// Reads the regular file `path` whole, opened without waiting for a
// writer or taking a terminal; false with errno otherwise (EINVAL when it
// is no regular file: swapped in after the listing).
bool ReadRegularFile(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status = {};
    bool read = fstat(fd, &status) == 0;
    if (read && !S_ISREG(status.st_mode)) {
        errno = EINVAL;
        read = false;
    }
    char block[65536];
    while (read) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got == 0) break;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) read = false;
        if (got > 0) text.append(block, static_cast<size_t>(got));
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return read;
}

// The path with its control bytes (C0 and DEL) written as \xHH, so that a
// name cannot forge a "# PATH" line or reach the terminal.
std::string EscapedPath(const std::string& path) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : path) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

const std::vector<std::string>& LayerRoots(const Invocation& inv) {
    static const std::vector<std::string> kDefaultRoots = KOVAUtils::DefaultLayeredRoots();
    return inv.roots.empty() ? kDefaultRoots : inv.roots;
}

ReadOptions ReadingOf(const Invocation& inv) {
    ReadOptions options;
    if (inv.layered) options.layerRoots = &LayerRoots(inv);
    options.origins = inv.showOrigin;
    return options;
}

std::string DropInPath(const Invocation& inv) {
    const std::string& name = inv.operands[0];
    const bool isDirectory = name.size() >= 2 && name.compare(name.size() - 2, 2, ".d") == 0;
    return LayerRoots(inv).front() + "/" + name + (isDirectory ? "/" : ".d/") + inv.dropIn +
           ".conf";
}

void MakeDropInDirectory(const Invocation& inv, bool createMissing) {
    if (!inv.layered || !createMissing || inv.dryRun) return;
    // EEXIST is the usual case; any other failure is the edit's to report.
    mkdir(DirectoryOf(inv.operands[0]).c_str(), 0755);
}

std::string OriginText(KOVAUtils::ConfParser& store, const std::string& section,
                       const std::string& key) {
    KOVAUtils::ConfOrigin origin;
    if (!store.getOrigin(section, key, origin)) return "";
    return DisplayName(origin.file.empty() ? std::string(kStandardInput) : origin.file) + ":" +
           std::to_string(origin.line);
}

ConfDiagnostic WithoutPath(const ConfDiagnostic& found, const std::vector<std::string>& files,
                           std::string& path) {
    // The longest file the message begins with; else up to the first ": ".
    size_t length = std::string::npos;
    for (const std::string& file : files) {
        if (found.message.compare(0, file.size() + 2, file + ": ") == 0 &&
            (length == std::string::npos || file.size() > length)) {
            length = file.size();
        }
    }
    if (length == std::string::npos) length = found.message.find(": ");
    ConfDiagnostic rest = found;
    if (length == std::string::npos) return rest;
    path = found.message.substr(0, length);
    rest.message = found.message.substr(length + 2);
    return rest;
}

int RunCatConfig(const Invocation& inv, std::string& out) {
    const std::string& name = inv.operands[0];
    std::vector<std::string> files;
    ConfDiagnostic error;
    if (!KOVAUtils::ListLayeredFiles(name, LayerRoots(inv), files, error)) {
        std::fprintf(stderr, "kova-conf: %s\n", error.message.c_str());
        return kExitCannotRead;
    }
    for (const std::string& file : files) {
        std::string text;
        if (!ReadRegularFile(file, text)) {
            ReportError(EscapedPath(file), std::string("cannot read: ") + std::strerror(errno));
            return kExitCannotRead;
        }
        out += "# " + EscapedPath(file) + "\n" + text;
        if (!text.empty() && text.back() != '\n') out += '\n';
    }
    return kExitDone;
}

}  // namespace kovaconf
