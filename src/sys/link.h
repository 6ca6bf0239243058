// SPDX-License-Identifier: Apache-2.0
// Giving a name to a file made without one (O_TMPFILE), and random names
// for files that must have one while they are made.
#ifndef KOVAUTILS_SRC_SYS_LINK_H
#define KOVAUTILS_SRC_SYS_LINK_H

#include <string>

namespace KOVAUtils {
namespace sys {

// Gives the file open as `fd` the name `name` in `directory`, as linkat
// does: by the descriptor where the caller may (AT_EMPTY_PATH), else by its
// /proc/self/fd name. Never replaces a name: EEXIST when it is taken. False
// with errno set.
bool LinkDescriptor(int fd, int directory, const std::string& name);

// A hidden name for a file that must have one while it is made, beside
// `name`: "." + its first 200 bytes (so that it stays within NAME_MAX) +
// ".tmp-" + twelve random hex digits (from getrandom, or the clock and the
// process id when it has nothing yet), so that it cannot be guessed.
std::string TemporaryName(const std::string& name);

}  // namespace sys
}  // namespace KOVAUtils

#endif
