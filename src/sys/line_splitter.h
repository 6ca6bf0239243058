// SPDX-License-Identifier: Apache-2.0
// Cuts a byte stream that arrives in chunks of any size into its lines.
#ifndef KOVAUTILS_SRC_SYS_LINE_SPLITTER_H
#define KOVAUTILS_SRC_SYS_LINE_SPLITTER_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace KOVAUtils {
namespace sys {

class LineSplitter {
public:
    // The longest piece handed on: a longer line comes in pieces of this
    // size, the last one shorter.
    static constexpr size_t kMaxPiece = size_t{64} * 1024;

    LineSplitter() = default;
    LineSplitter(const LineSplitter&) = delete;
    LineSplitter& operator=(const LineSplitter&) = delete;

    // Hands each line that `data` completes to `emit(line, size)`, without
    // its LF, and keeps the start of a line the chunk does not end. A line
    // that lies whole in the chunk is handed on where it lies, without a
    // copy. False (ENOMEM) when the buffer for an unended line cannot be
    // had; the bytes before it were handed on.
    template <class Emit>
    bool feed(const char* data, size_t size, Emit&& emit) {
        while (size != 0) {
            const void* found = std::memchr(data, '\n', size);
            const char* lf = static_cast<const char*>(found);
            const size_t length = lf != nullptr ? static_cast<size_t>(lf - data) : size;
            if (!take(data, length, lf != nullptr, emit)) {
                return false;
            }
            if (lf == nullptr) {
                return true;
            }
            data = lf + 1;
            size -= length + 1;
        }
        return true;
    }

    // The end of the stream: a last line without LF is handed on.
    template <class Emit>
    void finish(Emit&& emit) {
        if (used_ != 0) {
            emit(buffer_.get(), used_);
            used_ = 0;
        }
    }

private:
    // `length` bytes of the current line; `ends` when its LF follows them.
    // A piece is handed on only once a byte of the same line follows it, so
    // a line of exactly kMaxPiece bytes is one call.
    template <class Emit>
    bool take(const char* data, size_t length, bool ends, Emit& emit) {
        if (used_ != 0) {
            const size_t room = kMaxPiece - used_;
            const size_t copied = length < room ? length : room;
            std::memcpy(buffer_.get() + used_, data, copied);
            used_ += copied;
            data += copied;
            length -= copied;
            if (length == 0 && !ends) {
                return true;
            }
            emit(buffer_.get(), used_);
            used_ = 0;
            if (length == 0) {
                return true;
            }
        }
        while (length > kMaxPiece) {
            emit(data, kMaxPiece);
            data += kMaxPiece;
            length -= kMaxPiece;
        }
        if (ends) {
            emit(data, length);
            return true;
        }
        if (length == 0) {
            return true;
        }
        if (buffer_ == nullptr) {
            buffer_.reset(new (std::nothrow) char[kMaxPiece]);
            if (buffer_ == nullptr) {
                return false;
            }
        }
        std::memcpy(buffer_.get(), data, length);
        used_ = length;
        return true;
    }

    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
};

}  // namespace sys
}  // namespace KOVAUtils

#endif
