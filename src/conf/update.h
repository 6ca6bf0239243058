// Writing a store as an edit of a file's current text: lines whose meaning
// did not change stay byte for byte.
#ifndef KOVAUTILS_SRC_CONF_UPDATE_H
#define KOVAUTILS_SRC_CONF_UPDATE_H

#include "kovautils/conf.h"

#include <string>
#include <string_view>

namespace KOVAUtils {
namespace conf {

// Appends to `out` the edit of `original` that loads as exactly `store`:
//   - the last line of a key whose value changed keeps all its bytes but
//     those of the value; earlier repeats of a kept key stay as they are;
//   - every line of a key the store no longer has goes; a section the store
//     no longer has goes with its header and every line up to the next one;
//   - a new key follows the last key line of its section (its header when
//     it has none) as "key=value" with the line end of the line before it;
//   - new sections follow at the end in the saved layout, after an LF for a
//     last line that had none;
//   - every other line stays as it is.
// False, with `out` as it was, when `original` does not load or the store
// would not read back.
bool RenderUpdate(std::string_view original, const SectionMap& store, std::string& out);

}  // namespace conf
}  // namespace KOVAUtils

#endif
