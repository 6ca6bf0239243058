// SPDX-License-Identifier: Apache-2.0
// Carrying a file's extended attributes (POSIX ACLs, security labels, user
// notes) over to the file that replaces it.
#ifndef KOVAUTILS_SRC_SYS_ATTRIBUTES_H
#define KOVAUTILS_SRC_SYS_ATTRIBUTES_H

#include <string>

#include "resolve.h"

namespace KOVAUtils {
namespace sys {

// Gives the file open for writing as `to` every extended attribute of the
// existing `target` that the process can read (user.*, security.*,
// system.posix_acl_access; trusted.* as root), with the same value, and
// takes from it any that the target lacks (an access ACL it inherited from
// its directory's default ACL), so that it grants no more than the target.
// They are read through target.file when the target is open already; else
// it is opened by OpenTarget (read-only, or O_PATH when it is not
// readable) and must still be the file found. False with errno when an
// attribute cannot be read or set (no permission, no support on the file
// system); `failed` then names it. Never changes the target.
bool CopyExtendedAttributes(const WriteTarget& target, int to, std::string& failed);

}  // namespace sys
}  // namespace KOVAUtils

#endif
