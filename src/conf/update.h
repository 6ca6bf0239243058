// SPDX-License-Identifier: Apache-2.0
// Writing a store as an edit of a file's current text: lines whose meaning
// did not change stay byte for byte.
#ifndef KOVAUTILS_SRC_CONF_UPDATE_H
#define KOVAUTILS_SRC_CONF_UPDATE_H

#include "kovautils/conf.h"
#include "sys/replace.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace KOVAUtils {
namespace conf {

// A store written as an edit of `original` that loads as exactly `store`:
//   - the last line of a key whose value changed keeps all its bytes but
//     those of the value; earlier repeats of a kept key stay as they are;
//   - every line of a key the store no longer has goes; a section the store
//     no longer has goes with its header and every line up to the next one;
//   - the lines of a key line's run (line.h) that are not key lines go
//     with it when its value changes or the key goes; the key lines inside
//     a run are planned as keys of their own;
//   - a new key follows the last run of its section that keeps a key line
//     (the header when there is none), with the blanks around '=' of the
//     section's last key line that starts a run ("key=value" in a section
//     without key lines) and its indentation when all the section's key
//     lines share it;
//   - new sections follow at the end in the saved layout, after a line end
//     for a last line that had none;
//   - every line written ends as the text's first line does (CRLF or LF);
//   - every other line stays as it is.
// It is planned in one walk of `original` (classifying, checking and
// looking up each line once) as a list of changes; the unchanged stretches
// are written straight from `original`, which must outlive this object,
// and never copied.
class UpdateText final : public sys::FileText {
public:
    UpdateText(std::string_view original, const SectionMap& store)
        : original_(original), store_(store) {}

    // Plans the edit. False when `original` does not load or the store
    // would not read back; size and writeTo then refuse.
    bool plan();

    bool size(off_t& bytes) override;
    bool writeTo(int fd) override;

    // Appends the planned text to `out`.
    void appendTo(std::string& out) const;
    // Whether the planned text is `original` byte for byte.
    bool keepsText() const;

    // Replaces original bytes [from, to) by `size` bytes of the added text
    // from `at`; from == to inserts, size == 0 removes.
    struct Change {
        size_t from;
        size_t to;
        size_t at;
        size_t size;
    };

private:
    // Calls `piece(data, size)` for each stretch of the planned text in turn.
    template <typename Piece>
    void forEachPiece(Piece piece) const;

    std::string_view original_;
    const SectionMap& store_;
    std::vector<Change> changes_;  // ascending by `from`, none overlapping
    std::string added_;
    bool planned_ = false;
};

}  // namespace conf
}  // namespace KOVAUtils

#endif
