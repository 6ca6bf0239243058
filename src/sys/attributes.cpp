// SPDX-License-Identifier: Apache-2.0
#include "attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "fd.h"

namespace KOVAUtils {
namespace sys {
namespace {

// Where the attributes are read: the descriptor the target is open as
// already, else one opened here; for a file the process may not read, the
// /proc name of an O_PATH descriptor.
class Source {
public:
    // On success the descriptor is borrowed from the target or owned by this object, so both must
    // outlive the calls to list and get. On failure errno tells the reason.
    bool open(const WriteTarget& target) {
        if (target.file.valid()) {
            fd_ = target.file.get();
            return true;
        }
        struct stat opened;
        owned_ = OpenTarget(target, O_RDONLY, opened);
        if (!owned_.valid() && errno == EACCES) {
            // O_PATH needs no read permission on the file itself, but the calls that take a
            // descriptor refuse such a one; its /proc name leads the path calls to the same file.
            owned_ = OpenTarget(target, O_PATH, opened);
            byPath_ = "/proc/self/fd/" + std::to_string(owned_.get());
        }
        if (!owned_.valid()) {
            return false;
        }
        // The name may lead to another file by now, whose attributes must not be mixed with this
        // target's.
        if (!SameFile(opened, target.info)) {
            errno = ESTALE;
            return false;
        }
        fd_ = owned_.get();
        return true;
    }

    ssize_t list(char* names, size_t size) const {
        return byPath_.empty() ? flistxattr(fd_, names, size)
                               : listxattr(byPath_.c_str(), names, size);
    }

    ssize_t get(const char* name, void* value, size_t size) const {
        return byPath_.empty() ? fgetxattr(fd_, name, value, size)
                               : getxattr(byPath_.c_str(), name, value, size);
    }

private:
    FileDescriptor owned_;
    int fd_ = -1;
    // When set, list and get go by this name instead of fd_.
    std::string byPath_;
};

// The names an attribute list holds, read again while it grows.
template <class List>
bool Names(List list, std::vector<std::string>& names) {
    std::string buffer;
    for (;;) {
        // A size of 0 asks only how many bytes the list needs.
        const ssize_t size = list(nullptr, 0);
        if (size < 0) {
            // A file system without extended attributes has none to carry.
            return errno == ENOTSUP;
        }
        buffer.assign(static_cast<size_t>(size), '\0');
        const ssize_t got = list(&buffer[0], buffer.size());
        if (got >= 0) {
            // The list may have shrunk between the two calls; the unused tail of NULs would
            // otherwise read as empty names.
            buffer.resize(static_cast<size_t>(got));
            break;
        }
        // ERANGE means the list outgrew the buffer since it was measured, so the loop measures
        // again.
        if (errno != ERANGE) {
            return false;
        }
    }
    // Each name ends in a NUL: "user.a" and "user.b" fill 14 bytes, with the NULs at 6 and 13, so
    // the names start at 0 and 7.
    for (size_t start = 0; start < buffer.size();) {
        const size_t end = buffer.find('\0', start);
        names.emplace_back(buffer, start, end - start);
        start = end + 1;
    }
    return true;
}

// Measures and reads in two calls as Names does. On false, errno is left for the caller, which
// treats a vanished attribute differently from other errors.
bool Value(const Source& source, const std::string& name, std::string& value) {
    for (;;) {
        const ssize_t size = source.get(name.c_str(), nullptr, 0);
        if (size < 0) {
            return false;
        }
        value.assign(static_cast<size_t>(size), '\0');
        const ssize_t got = source.get(name.c_str(), &value[0], value.size());
        if (got >= 0) {
            value.resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
}

}  // namespace

// Copies the source's attributes to `to`, then removes those that only `to` has. On false,
// `failed` names the attribute at fault, or is empty when opening or listing failed; changes
// already made to `to` stay.
bool CopyExtendedAttributes(const WriteTarget& target, int to, std::string& failed) {
    failed.clear();
    Source source;
    std::vector<std::string> names;
    if (!source.open(target) || !Names(
                                    [&](char* list, size_t size) {
                                        return source.list(list, size);
                                    },
                                    names)) {
        return false;
    }
    for (const std::string& name : names) {
        std::string value;
        if (!Value(source, name, value)) {
            if (errno == ENODATA) {
                continue;  // removed since it was listed
            }
            failed = name;
            return false;
        }
        // Flags of 0 create the attribute or replace its value, so one that `to` already has is no
        // error.
        if (fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
            failed = name;
            return false;
        }
    }
    // A file created in a directory with a default ACL takes that ACL on, so `to` may hold entries
    // the source never had.
    std::vector<std::string> inherited;
    if (!Names(
            [&](char* list, size_t size) {
                return flistxattr(to, list, size);
            },
            inherited)) {
        return false;
    }
    // Removal is tried for each name the source lacks, but only a refusal for a "system." name,
    // such as system.posix_acl_access, fails the copy.
    for (const std::string& name : inherited) {
        // A label the system gives every new file may stay; an ACL may not.
        if (std::find(names.begin(), names.end(), name) == names.end() &&
            fremovexattr(to, name.c_str()) != 0 && errno != ENODATA &&
            name.compare(0, 7, "system.") == 0) {
            failed = name;
            return false;
        }
    }
    return true;
}

}  // namespace sys
}  // namespace KOVAUtils
