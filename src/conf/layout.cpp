// SPDX-License-Identifier: Apache-2.0
#include "layout.h"

#include "readback.h"
#include "sys/io.h"

#include <cstring>
#include <memory>
#include <string_view>

namespace KOVAUtils {
namespace conf {
namespace {

// The text is assembled in blocks of this size, so that a large store goes
// out in a few large writes.
constexpr size_t kWriteBlock = size_t{1024} * 1024;

// Collects whole lines in one block and hands the block to the sink when
// the next line does not fit; the first failed hand-over sticks. A line
// longer than a block is assembled apart.
class LineWriter {
public:
    explicit LineWriter(TextSink& sink) : sink_(sink), block_(new char[kWriteBlock]) {}

    // Writes first + middle + last + LF and returns the line without its
    // LF, valid until the next call.
    std::string_view line(std::string_view first, std::string_view middle, std::string_view last) {
        const size_t size = first.size() + middle.size() + last.size();
        if (size + 1 > kWriteBlock - used_) {
            flush();
        }
        char* at;
        if (size + 1 > kWriteBlock) {
            flush();
            longLine_.resize(size + 1);
            at = &longLine_[0];
            pendingLong_ = true;
        } else {
            at = block_.get() + used_;
            used_ += size + 1;
        }
        char* out = at;
        memcpy(out, first.data(), first.size());
        out += first.size();
        memcpy(out, middle.data(), middle.size());
        out += middle.size();
        memcpy(out, last.data(), last.size());
        out[last.size()] = '\n';
        return std::string_view(at, size);
    }

    // True when every byte reached the sink.
    bool finish() {
        flush();
        return ok_;
    }

private:
    void flush() {
        if (pendingLong_) {
            ok_ = ok_ && sink_.put(longLine_.data(), longLine_.size());
            pendingLong_ = false;
        }
        if (used_ > 0) {
            ok_ = ok_ && sink_.put(block_.get(), used_);
            used_ = 0;
        }
    }

    TextSink& sink_;
    std::unique_ptr<char[]> block_;
    size_t used_ = 0;
    std::string longLine_;
    bool pendingLong_ = false;
    bool ok_ = true;
};

class DescriptorSink final : public TextSink {
public:
    explicit DescriptorSink(int fd) : fd_(fd) {}
    bool put(const char* data, size_t size) override { return sys::WriteAll(fd_, data, size); }

private:
    int fd_;
};

class CountingSink final : public TextSink {
public:
    bool put(const char*, size_t size) override {
        count += size;
        return true;
    }
    size_t count = 0;
};

}  // namespace

WriteResult WriteLayout(const SectionMap& store, TextSink& sink, bool check,
                        SectionFilter* leaveOut) {
    LineWriter out(sink);
    for (const SectionMap::value_type& section : store) {
        if (leaveOut != nullptr && leaveOut->leaveOut(section.second)) {
            continue;
        }
        const std::string_view header = out.line("[", section.first, "]");
        if (check && !HeaderReadsBack(header, section.first)) {
            return WriteResult::kRefused;
        }
        for (const KeyValueMap::value_type& entry : section.second) {
            const std::string_view line = out.line(entry.first, "=", entry.second);
            if (check && !EntryReadsBack(line, entry.first, entry.second)) {
                return WriteResult::kRefused;
            }
        }
    }
    return out.finish() ? WriteResult::kWritten : WriteResult::kFailed;
}

bool RenderLayout(const SectionMap& store, std::string& out, SectionFilter* leaveOut) {
    std::string text;
    StringSink sink(text);
    if (WriteLayout(store, sink, true, leaveOut) != WriteResult::kWritten) {
        return false;
    }
    out.append(text);
    return true;
}

bool LayoutReadsBack(const SectionMap& store) {
    CountingSink counter;
    return WriteLayout(store, counter, true) == WriteResult::kWritten;
}

bool LayoutText::size(off_t& bytes) {
    CountingSink counter;
    if (WriteLayout(store_, counter, true) != WriteResult::kWritten) {
        return false;
    }
    bytes = static_cast<off_t>(counter.count);
    return true;
}

bool LayoutText::writeTo(int fd) {
    DescriptorSink sink(fd);
    return WriteLayout(store_, sink, true) == WriteResult::kWritten;
}

}  // namespace conf
}  // namespace KOVAUtils
