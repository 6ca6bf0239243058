// SPDX-License-Identifier: Apache-2.0
// The saved layout of a store: "[name]" for each section, then "key=value"
// for each of its keys, every line ended by one LF, in ascending order.
#ifndef KOVAUTILS_SRC_CONF_LAYOUT_H
#define KOVAUTILS_SRC_CONF_LAYOUT_H

#include "kovautils/conf.h"
#include "sys/replace.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace KOVAUtils {
namespace conf {

// Where written text goes, a block at a time.
class TextSink {
public:
    // False when the bytes could not be taken; the writing stops.
    virtual bool put(const char* data, size_t size) = 0;

protected:
    ~TextSink() = default;
};

class StringSink final : public TextSink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    bool put(const char* data, size_t size) override {
        out_.append(data, size);
        return true;
    }

private:
    std::string& out_;
};

class StreamSink final : public TextSink {
public:
    explicit StreamSink(FILE* stream) : stream_(stream) {}
    bool put(const char* data, size_t size) override {
        return fwrite(data, 1, size, stream_) == size;
    }

private:
    FILE* stream_;
};

// Which sections a layout leaves out: asked of every section of the store
// in the store's order.
class SectionFilter {
public:
    virtual bool leaveOut(const KeyValueMap& keys) = 0;

protected:
    ~SectionFilter() = default;
};

enum class WriteResult { kWritten, kRefused, kFailed };

// Writes the layout of `store` to `sink`. With `check`, every line is
// checked as it is written (readback.h) and the first one that would not
// read back stops the writing with kRefused before it reaches the sink;
// only a caller that throws the output away then may use that. kFailed
// when the sink failed.
WriteResult WriteLayout(const SectionMap& store, TextSink& sink, bool check,
                        SectionFilter* leaveOut = nullptr);

// Whether every line of the layout of `store` reads back, found by writing
// it, checked, to a sink that only counts: for a destination that cannot
// take back what it was given.
bool LayoutReadsBack(const SectionMap& store);

// The layout of `store` (without the sections in `leaveOut`, when given),
// appended to `out`. False, with `out` as it was, when the store would not
// read back.
bool RenderLayout(const SectionMap& store, std::string& out, SectionFilter* leaveOut = nullptr);

// The layout of a store as the text of a file replacement: checked while it
// is written, its size counted by writing it to a counting sink.
class LayoutText final : public sys::FileText {
public:
    explicit LayoutText(const SectionMap& store) : store_(store) {}
    bool size(off_t& bytes) override;
    bool writeTo(int fd) override;

private:
    const SectionMap& store_;
};

}  // namespace conf
}  // namespace KOVAUtils

#endif
