// SPDX-License-Identifier: Apache-2.0
// The unified diff of a dry run: the lines of two texts compared with the
// O(ND) difference algorithm in linear space (forward and backward search
// meeting in the middle), printed as `diff -u` prints them. Only the
// stretch between the common beginning and end of the texts is split into
// lines and compared, so an edit of one line of a large file costs a scan
// of its bytes, not a comparison of its lines.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kova_conf.h"

namespace kovaconf {
namespace {

constexpr size_t kContext = 3;

bool StartsLine(std::string_view text, size_t at) {
    return at == 0 || text[at - 1] == '\n';
}

// The position after the `count`-th LF before `at` (0 when there are fewer).
size_t BackLines(std::string_view text, size_t at, size_t count) {
    for (size_t seen = 0; at > 0; --at) {
        if (text[at - 1] == '\n' && ++seen > count) return at;
    }
    return 0;
}

// The position after the `count`-th LF from `at` (the end when there are
// fewer).
size_t ForwardLines(std::string_view text, size_t at, size_t count) {
    for (size_t seen = 0; seen < count && at < text.size(); ++seen) {
        const size_t lf = text.find('\n', at);
        at = lf == std::string_view::npos ? text.size() : lf + 1;
    }
    return at;
}

// The lines of a text, each with its LF (the last one may have none).
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t lf = text.find('\n', at);
        const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

// Marks the lines of `a` and `b` that are not in a longest common
// subsequence (or, once a search grows too costly, in a long one).
class LineDiffer {
public:
    LineDiffer(const std::vector<int>& a, const std::vector<int>& b)
        : a_(a),
          b_(b),
          removed_(a.size(), false),
          added_(b.size(), false),
          forward_(a.size() + b.size() + 3),
          backward_(a.size() + b.size() + 3),
          offset_(static_cast<ptrdiff_t>(b.size()) + 1) {
        // Past about the square root of the input the search stops looking
        // for the shortest script and splits at the furthest point reached.
        for (size_t diagonals = a.size() + b.size() + 3; diagonals != 0; diagonals >>= 2) {
            tooExpensive_ <<= 1;
        }
        tooExpensive_ = std::max<ptrdiff_t>(tooExpensive_, 4096);
    }

    void run() {
        // A stack instead of recursion: the depth is bounded by nothing
        // but the input.
        std::vector<Box> pending{
            {0, static_cast<ptrdiff_t>(a_.size()), 0, static_cast<ptrdiff_t>(b_.size())}};
        while (!pending.empty()) {
            Box box = pending.back();
            pending.pop_back();
            while (box.x < box.xEnd && box.y < box.yEnd && oldAt(box.x) == newAt(box.y)) {
                ++box.x;
                ++box.y;
            }
            while (box.x < box.xEnd && box.y < box.yEnd &&
                   oldAt(box.xEnd - 1) == newAt(box.yEnd - 1)) {
                --box.xEnd;
                --box.yEnd;
            }
            if (box.x == box.xEnd || box.y == box.yEnd) {
                markAll(box);
                continue;
            }
            const std::pair<ptrdiff_t, ptrdiff_t> middle = split(box);
            const bool trivial = (middle.first == box.x && middle.second == box.y) ||
                                 (middle.first == box.xEnd && middle.second == box.yEnd);
            if (trivial) {
                markAll(box);  // never reached; guards the termination
                continue;
            }
            pending.push_back(Box{middle.first, box.xEnd, middle.second, box.yEnd});
            pending.push_back(Box{box.x, middle.first, box.y, middle.second});
        }
    }

    // After run(): whether each line of `a` (of `b`) is outside the
    // common subsequence.
    bool removed(size_t i) const { return removed_[i]; }
    bool added(size_t j) const { return added_[j]; }

private:
    struct Box {
        ptrdiff_t x, xEnd, y, yEnd;
    };

    void markAll(const Box& box) {
        for (ptrdiff_t x = box.x; x < box.xEnd; ++x) removed_[static_cast<size_t>(x)] = true;
        for (ptrdiff_t y = box.y; y < box.yEnd; ++y) added_[static_cast<size_t>(y)] = true;
    }

    int oldAt(ptrdiff_t x) const { return a_[static_cast<size_t>(x)]; }
    int newAt(ptrdiff_t y) const { return b_[static_cast<size_t>(y)]; }
    ptrdiff_t& fd(ptrdiff_t diagonal) { return forward_[static_cast<size_t>(diagonal + offset_)]; }
    ptrdiff_t& bd(ptrdiff_t diagonal) { return backward_[static_cast<size_t>(diagonal + offset_)]; }

    // A point of the box through which a shortest (or, past the cost
    // bound, a short) edit script passes. Diagonal k holds the points with
    // x - y == k; fd(k) is the furthest x reached on it from the box's
    // start, bd(k) the least x reached from its end.
    std::pair<ptrdiff_t, ptrdiff_t> split(const Box& box) {
        const ptrdiff_t dMin = box.x - box.yEnd;
        const ptrdiff_t dMax = box.xEnd - box.y;
        const ptrdiff_t fMid = box.x - box.y;
        const ptrdiff_t bMid = box.xEnd - box.yEnd;
        const bool odd = ((fMid - bMid) & 1) != 0;
        ptrdiff_t fMin = fMid, fMax = fMid, bMin = bMid, bMax = bMid;
        fd(fMid) = box.x;
        bd(bMid) = box.xEnd;
        for (ptrdiff_t cost = 1;; ++cost) {
            if (fMin > dMin) {
                fd(--fMin - 1) = -1;
            } else {
                ++fMin;
            }
            if (fMax < dMax) {
                fd(++fMax + 1) = -1;
            } else {
                --fMax;
            }
            for (ptrdiff_t d = fMax; d >= fMin; d -= 2) {
                const ptrdiff_t low = fd(d - 1), high = fd(d + 1);
                ptrdiff_t x = low >= high ? low + 1 : high;
                ptrdiff_t y = x - d;
                while (x < box.xEnd && y < box.yEnd && oldAt(x) == newAt(y)) {
                    ++x;
                    ++y;
                }
                fd(d) = x;
                if (odd && bMin <= d && d <= bMax && bd(d) <= x) return {x, y};
            }
            if (bMin > dMin) {
                bd(--bMin - 1) = PTRDIFF_MAX;
            } else {
                ++bMin;
            }
            if (bMax < dMax) {
                bd(++bMax + 1) = PTRDIFF_MAX;
            } else {
                --bMax;
            }
            for (ptrdiff_t d = bMax; d >= bMin; d -= 2) {
                const ptrdiff_t low = bd(d - 1), high = bd(d + 1);
                ptrdiff_t x = low < high ? low : high - 1;
                ptrdiff_t y = x - d;
                while (x > box.x && y > box.y && oldAt(x - 1) == newAt(y - 1)) {
                    --x;
                    --y;
                }
                bd(d) = x;
                if (!odd && fMin <= d && d <= fMax && x <= fd(d)) return {x, y};
            }
            if (cost >= tooExpensive_) return furthestPoint(box, fMin, fMax, bMin, bMax);
        }
    }

    // The point furthest from its end of the box that either search has
    // reached.
    std::pair<ptrdiff_t, ptrdiff_t> furthestPoint(const Box& box, ptrdiff_t fMin, ptrdiff_t fMax,
                                                  ptrdiff_t bMin, ptrdiff_t bMax) {
        ptrdiff_t forwardSum = -1, forwardX = 0;
        for (ptrdiff_t d = fMax; d >= fMin; d -= 2) {
            ptrdiff_t x = std::min(fd(d), box.xEnd);
            ptrdiff_t y = x - d;
            if (box.yEnd < y) {
                x = box.yEnd + d;
                y = box.yEnd;
            }
            if (forwardSum < x + y) {
                forwardSum = x + y;
                forwardX = x;
            }
        }
        ptrdiff_t backwardSum = PTRDIFF_MAX, backwardX = 0;
        for (ptrdiff_t d = bMax; d >= bMin; d -= 2) {
            ptrdiff_t x = std::max(box.x, bd(d));
            ptrdiff_t y = x - d;
            if (y < box.y) {
                x = box.y + d;
                y = box.y;
            }
            if (x + y < backwardSum) {
                backwardSum = x + y;
                backwardX = x;
            }
        }
        if ((box.xEnd + box.yEnd) - backwardSum < forwardSum - (box.x + box.y)) {
            return {forwardX, forwardSum - forwardX};
        }
        return {backwardX, backwardSum - backwardX};
    }

    const std::vector<int>& a_;
    const std::vector<int>& b_;
    std::vector<bool> removed_;
    std::vector<bool> added_;
    std::vector<ptrdiff_t> forward_;
    std::vector<ptrdiff_t> backward_;
    const ptrdiff_t offset_;
    ptrdiff_t tooExpensive_ = 1;
};

// A run of removed lines of the old text and added lines of the new one,
// by index into the compared stretches.
struct Change {
    size_t from, removed, at, added;
};

std::vector<Change> ChangesOf(const std::vector<bool>& removed, const std::vector<bool>& added) {
    std::vector<Change> changes;
    const size_t oldCount = removed.size();
    const size_t newCount = added.size();
    for (size_t i = 0, j = 0; i < oldCount || j < newCount;) {
        if (i < oldCount && j < newCount && !removed[i] && !added[j]) {
            ++i;
            ++j;
            continue;
        }
        Change change{i, 0, j, 0};
        while (i < oldCount && removed[i]) ++i;
        while (j < newCount && added[j]) ++j;
        change.removed = i - change.from;
        change.added = j - change.at;
        changes.push_back(change);
    }
    return changes;
}

// "start,count" of a hunk as diff prints it: the count left out when it is
// 1, and an empty range numbered by the line before it.
std::string Range(size_t first, size_t count) {
    if (count == 1) return std::to_string(first + 1);
    return std::to_string(count == 0 ? first : first + 1) + "," + std::to_string(count);
}

void AppendLine(std::string& out, char mark, std::string_view line) {
    out += mark;
    out.append(line.data(), line.size());
    if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

// Marks the lines outside a longest common subsequence of the two lists,
// whose first `lead` and last `trail` lines are the same and stay unmarked.
// A line that only one list holds is in none: it is marked at once and
// left out of the search, which so only compares the lines both hold (a
// rewrite of every line costs no search at all).
void MarkChanged(const std::vector<std::string_view>& oldLines,
                 const std::vector<std::string_view>& newLines, size_t lead, size_t trail,
                 std::vector<bool>& removed, std::vector<bool>& added) {
    // Lines compared as numbers: equal lines get one number, and each
    // number counts where it occurs (bit 1: the old list, bit 2: the new).
    std::unordered_map<std::string_view, size_t> numbers;
    numbers.reserve(oldLines.size() + newLines.size());
    std::vector<int> where;
    std::vector<size_t> oldNumbers, newNumbers;
    for (const auto& [lines, out, bit] :
         {std::make_tuple(&oldLines, &oldNumbers, 1), std::make_tuple(&newLines, &newNumbers, 2)}) {
        out->reserve(lines->size());
        for (size_t k = lead; k + trail < lines->size(); ++k) {
            const std::string_view line = (*lines)[k];
            const size_t number = numbers.emplace(line, numbers.size()).first->second;
            if (number == where.size()) where.push_back(0);
            where[number] |= bit;
            out->push_back(number);
        }
    }
    removed.assign(oldLines.size(), false);
    added.assign(newLines.size(), false);
    std::vector<int> oldShared, newShared;
    std::vector<size_t> oldIndex, newIndex;
    for (size_t i = 0; i < oldNumbers.size(); ++i) {
        removed[lead + i] = true;
        if (where[oldNumbers[i]] == 3) {
            oldShared.push_back(static_cast<int>(oldNumbers[i]));
            oldIndex.push_back(lead + i);
        }
    }
    for (size_t j = 0; j < newNumbers.size(); ++j) {
        added[lead + j] = true;
        if (where[newNumbers[j]] == 3) {
            newShared.push_back(static_cast<int>(newNumbers[j]));
            newIndex.push_back(lead + j);
        }
    }
    LineDiffer differ(oldShared, newShared);
    differ.run();
    for (size_t i = 0; i < oldIndex.size(); ++i) removed[oldIndex[i]] = differ.removed(i);
    for (size_t j = 0; j < newIndex.size(); ++j) added[newIndex[j]] = differ.added(j);
}

// Appends the hunks of `changes` to `out`, the lines numbered from
// `firstLine` on.
void AppendHunks(std::string& out, const std::vector<Change>& changes,
                 const std::vector<std::string_view>& oldLines,
                 const std::vector<std::string_view>& newLines, size_t firstLine) {
    for (size_t first = 0; first < changes.size();) {
        // A hunk takes every change whose gap to the one before is at most
        // twice the context.
        size_t last = first;
        while (last + 1 < changes.size() &&
               changes[last + 1].from - (changes[last].from + changes[last].removed) <=
                   2 * kContext) {
            ++last;
        }
        const size_t oldFrom = changes[first].from - std::min(changes[first].from, kContext);
        const size_t newFrom = changes[first].at - (changes[first].from - oldFrom);
        const size_t oldLast = changes[last].from + changes[last].removed;
        const size_t oldTo = std::min(oldLast + kContext, oldLines.size());
        const size_t newTo = changes[last].at + changes[last].added + (oldTo - oldLast);
        out += "@@ -" + Range(firstLine + oldFrom, oldTo - oldFrom) + " +" +
               Range(firstLine + newFrom, newTo - newFrom) + " @@\n";
        size_t i = oldFrom;
        for (size_t c = first; c <= last; ++c) {
            for (; i < changes[c].from; ++i) AppendLine(out, ' ', oldLines[i]);
            for (size_t k = 0; k < changes[c].removed; ++k) AppendLine(out, '-', oldLines[i + k]);
            for (size_t k = 0; k < changes[c].added; ++k) {
                AppendLine(out, '+', newLines[changes[c].at + k]);
            }
            i += changes[c].removed;
        }
        for (; i < oldTo; ++i) AppendLine(out, ' ', oldLines[i]);
        first = last + 1;
    }
}

}  // namespace

std::string UnifiedDiff(std::string_view before, std::string_view after, const std::string& name) {
    if (before == after) return std::string();
    // The common beginning and end, in whole lines of both texts.
    size_t prefix = static_cast<size_t>(
        std::mismatch(before.begin(), before.begin() + std::min(before.size(), after.size()),
                      after.begin())
            .first -
        before.begin());
    prefix = BackLines(before, prefix, 0);
    const size_t limit = std::min(before.size(), after.size()) - prefix;
    size_t suffix = 0;
    while (suffix < limit && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    if (!StartsLine(before, before.size() - suffix) || !StartsLine(after, after.size() - suffix)) {
        const size_t lf = before.find('\n', before.size() - suffix);
        suffix = lf == std::string_view::npos ? 0 : before.size() - lf - 1;
    }
    // The lines split take in the context lines at either side, which are
    // not compared.
    const size_t start = BackLines(before, prefix, kContext);
    const size_t lead =
        static_cast<size_t>(std::count(before.begin() + static_cast<ptrdiff_t>(start),
                                       before.begin() + static_cast<ptrdiff_t>(prefix), '\n'));
    const size_t beforeEnd = ForwardLines(before, before.size() - suffix, kContext);
    const size_t trail =
        static_cast<size_t>(
            std::count(before.begin() + static_cast<ptrdiff_t>(before.size() - suffix),
                       before.begin() + static_cast<ptrdiff_t>(beforeEnd), '\n')) +
        (beforeEnd == before.size() && !before.empty() && suffix > 0 && before.back() != '\n' ? 1
                                                                                              : 0);
    const size_t afterEnd = after.size() - (before.size() - beforeEnd);
    const size_t firstLine = static_cast<size_t>(
        std::count(before.begin(), before.begin() + static_cast<ptrdiff_t>(start), '\n'));
    const std::vector<std::string_view> oldLines =
        SplitLines(before.substr(start, beforeEnd - start));
    const std::vector<std::string_view> newLines =
        SplitLines(after.substr(start, afterEnd - start));

    std::vector<bool> removed, added;
    MarkChanged(oldLines, newLines, lead, trail, removed, added);
    const std::vector<Change> changes = ChangesOf(removed, added);

    std::string out = "--- " + name + "\n+++ " + name + "\n";
    AppendHunks(out, changes, oldLines, newLines, firstLine);
    return out;
}

}  // namespace kovaconf
