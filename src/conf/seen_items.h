// SPDX-License-Identifier: Apache-2.0
// Which items of an ordered collection a walk has met, with a value for the
// last meeting of each, at the cost of a vector append while the items come
// in ascending order and of one hash insertion once they do not.
#ifndef KOVAUTILS_SRC_CONF_SEEN_ITEMS_H
#define KOVAUTILS_SRC_CONF_SEEN_ITEMS_H

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace KOVAUtils {
namespace conf {

// Items are met in groups (startGroup); an item belongs to one group only,
// so that what earlier groups left in the hash map is never asked for and
// never has to be cleared: starting a group costs nothing but the vector
// of the group before.
template <class Item, class Value>
class SeenItems {
public:
    // Forgets the current group.
    void startGroup() {
        inOrder_.clear();
        ascending_ = true;
        count_ = 0;
        cursor_ = 0;
    }

    // Records `value` for `item`. `ascends` tells whether the item sorts
    // after the last one recorded in the group. True when the item is new
    // to the group; otherwise `replaced` gets the value of its last meeting.
    bool record(const Item* item, bool ascends, Value value, Value& replaced) {
        if (ascending_ && (ascends || inOrder_.empty())) {
            inOrder_.emplace_back(item, value);
            ++count_;
            return true;
        }
        if (ascending_) {
            ascending_ = false;
            for (const std::pair<const Item*, Value>& seen : inOrder_) {
                byItem_[seen.first] = seen.second;
            }
        }
        const std::pair<typename std::unordered_map<const Item*, Value>::iterator, bool> slot =
            byItem_.emplace(item, value);
        if (slot.second) {
            ++count_;
            return true;
        }
        replaced = slot.first->second;
        slot.first->second = value;
        return false;
    }

    // The number of distinct items of the group.
    size_t count() const { return count_; }

    // Whether the group met `item`. Asked of the items of the collection in
    // ascending order (a walk of all of them, or of a part in order), after
    // the last record of the group.
    bool has(const Item* item) {
        if (!ascending_) {
            return byItem_.count(item) != 0;
        }
        if (cursor_ < inOrder_.size() && inOrder_[cursor_].first == item) {
            ++cursor_;
            return true;
        }
        return false;
    }

private:
    std::vector<std::pair<const Item*, Value>> inOrder_;
    std::unordered_map<const Item*, Value> byItem_;
    bool ascending_ = true;
    size_t count_ = 0;
    size_t cursor_ = 0;
};

}  // namespace conf
}  // namespace KOVAUtils

#endif
