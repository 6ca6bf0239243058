// SPDX-License-Identifier: Apache-2.0
// Looking a program name up in a PATH list, in the parent, as execvp would.
#ifndef KOVAUTILS_SRC_PROCESS_PATH_SEARCH_H
#define KOVAUTILS_SRC_PROCESS_PATH_SEARCH_H

#include <string>

namespace KOVAUtils {
namespace process {

// The list searched where the child's environment has no PATH.
constexpr char kDefaultSearchPath[] = "/usr/local/bin:/usr/bin:/bin";

// Finds `name` (which holds no '/') in the directories of `path` (':'
// between them; an empty entry is the working directory): the first
// regular file there that may be executed goes to `found`, and 0 is
// returned. Else EACCES when some file of that name was found but could
// not be run (or a directory could not be searched), ENOENT otherwise.
int SearchPath(const std::string& name, const char* path, std::string& found);

}  // namespace process
}  // namespace KOVAUtils

#endif
