// SPDX-License-Identifier: Apache-2.0
// POSIX ACLs made without the acl tools: the value of the attribute
// system.posix_acl_access (or _default), as the kernel stores it.
#ifndef KOVAUTILS_TESTS_SUPPORT_POSIX_ACL_H
#define KOVAUTILS_TESTS_SUPPORT_POSIX_ACL_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kova_test {

// An ACL that gives the owner, the group and others the permissions of
// `mode` (as 0640 does) and also gives the user `user` the permissions
// `userBits` (0-7), with a mask of both the group's and the user's. Set on
// a file by setxattr(path, "system.posix_acl_access", ...).
inline std::string AclGrantingUser(mode_t mode, uid_t user, unsigned userBits) {
    const unsigned owner = (mode >> 6) & 7;
    const unsigned group = (mode >> 3) & 7;
    const unsigned other = mode & 7;
    // A version, then tag, permissions and id of each entry, in tag order.
    const uint32_t version = 2;
    const uint32_t noId = 0xffffffffU;
    const struct {
        uint16_t tag;
        uint16_t bits;
        uint32_t id;
    } entries[] = {{0x01, static_cast<uint16_t>(owner), noId},
                   {0x02, static_cast<uint16_t>(userBits), static_cast<uint32_t>(user)},
                   {0x04, static_cast<uint16_t>(group), noId},
                   {0x10, static_cast<uint16_t>(group | userBits), noId},
                   {0x20, static_cast<uint16_t>(other), noId}};
    std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
    for (const auto& entry : entries) {
        acl.append(reinterpret_cast<const char*>(&entry.tag), sizeof entry.tag);
        acl.append(reinterpret_cast<const char*>(&entry.bits), sizeof entry.bits);
        acl.append(reinterpret_cast<const char*>(&entry.id), sizeof entry.id);
    }
    return acl;
}

}  // namespace kova_test

#endif
