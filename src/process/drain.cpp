// SPDX-License-Identifier: Apache-2.0
#include "drain.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "sys/io.h"
#include "sys/sigpipe.h"

namespace KOVAUtils {
namespace process {

namespace {

// Smallest free space handed to a read of a captured stream: a pipe's
// default size, so that one read can empty a full pipe.
constexpr size_t kReadRoom = size_t{64} * 1024;
// The buffer of captured bytes that are handed on or dropped.
constexpr size_t kScratchSize = size_t{128} * 1024;
// A line handler's: as large as a run's pipe can be full. Its lines cost a
// call each, and with one read that takes all the pipe holds the child
// refills it meanwhile: 256 MiB of 80-byte lines took 1.00 to 1.09 x the
// byte handler's time this way, 1.14 to 1.19 x with reads of 128 KiB
// (bench/process_bench, Handler rows, on two cores of a loaded machine:
// medians of 15 interleaved rounds, four runs each). Only the pages a read
// fills are ever backed.
constexpr size_t kLineScratchSize = size_t{512} * 1024;
// The most one write of the input hands over: what a large pipe holds.
constexpr size_t kWriteChunk = size_t{1024} * 1024;

// Writes what the pipe takes without blocking. Whether the input goes on:
// false once it is all written, or when its reader is gone (EPIPE) or any
// other failure ends it.
bool WriteFrom(int fd, const sys::FrozenBytes& input, size_t& written, bool& brokenPipe) {
    const size_t chunk = std::min(input.size() - written, kWriteChunk);
    const ssize_t count = input.writeTo(fd, written, chunk);
    if (count < 0) {
        if (errno == EAGAIN) {
            return true;
        }
        brokenPipe = errno == EPIPE;
        return false;
    }
    written += static_cast<size_t>(count);
    return written != input.size();
}

// One line of stream `number` to the handler.
struct LineTo {
    const StreamServer::Handler& handler;
    int number;
    void operator()(const char* line, size_t size) const { handler(number, line, size); }
};

}  // namespace

void StreamServer::setCaptureRules(size_t limit, const Handler* handler, bool byLines) {
    limit_ = limit;
    handler_ = handler;
    byLines_ = byLines;
}

size_t StreamServer::scratchSize() const {
    return byLines_ && handler_ != nullptr ? kLineScratchSize : kScratchSize;
}

// Hands captured bytes to the handler; false (ENOMEM) when a line could
// not be kept.
bool StreamServer::handOn(Stream& stream, const char* data, size_t size) {
    if (!byLines_) {
        (*handler_)(stream.number, data, size);
        return true;
    }
    if (!stream.lines.feed(data, size, LineTo{*handler_, stream.number})) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

void StreamServer::addCapture(sys::FileDescriptor fd, CapturedText& text, int number) {
    Stream& stream = streams_[count_++];
    text.clear();
    stream.fd = std::move(fd);
    stream.text = &text;
    stream.number = number;
}

// Reads what the descriptor has straight into the text's room, up to the
// limit. False (ENOMEM) when no memory is left for the text; else `more`
// says whether the stream goes on (not at its end, nor after a failed
// read, which ends it as the end does).
bool StreamServer::readCapture(Stream& stream, bool& more) {
    if (handler_ != nullptr || (limit_ != 0 && stream.kept >= limit_)) {
        return passOn(stream, more);
    }
    CapturedText& text = *stream.text;
    const size_t left = limit_ != 0 ? limit_ - stream.kept : SIZE_MAX;
    if (!text.makeRoom(std::min(left, kReadRoom))) {
        errno = ENOMEM;
        return false;
    }
    const ssize_t count =
        sys::ReadSome(stream.fd.get(), text.room(), std::min(left, text.roomSize()));
    if (count > 0) {
        text.commit(static_cast<size_t>(count));
        stream.kept += static_cast<size_t>(count);
    }
    more = count > 0;
    return true;
}

// Reads into the scratch buffer: what lies within the limit goes to the
// handler, the rest is dropped. Returns as readCapture.
bool StreamServer::passOn(Stream& stream, bool& more) {
    if (scratch_ == nullptr) {
        scratch_.reset(new (std::nothrow) char[scratchSize()]);
        if (scratch_ == nullptr) {
            errno = ENOMEM;
            return false;
        }
    }
    const ssize_t count = sys::ReadSome(stream.fd.get(), scratch_.get(), scratchSize());
    more = count > 0;
    if (count <= 0) {
        return true;
    }
    size_t passed = static_cast<size_t>(count);
    if (limit_ != 0 && limit_ - stream.kept < passed) {
        passed = limit_ - stream.kept;
        truncated_ = true;
    }
    stream.kept += passed;
    return handler_ == nullptr || passed == 0 || handOn(stream, scratch_.get(), passed);
}

void StreamServer::addInput(sys::FileDescriptor fd, const sys::FrozenBytes& input) {
    Stream& stream = streams_[count_++];
    stream.input = &input;
    if (!input.empty()) {
        stream.fd = std::move(fd);
    }
}

void StreamServer::watchChild(int childEnd) {
    childEnd_ = childEnd;
}

void StreamServer::watchIn(sys::EventSet& events) const {
    for (size_t i = 0; i < count_; ++i) {
        if (streams_[i].fd.valid()) {
            events.watch(streams_[i].fd.get(), streams_[i].text == nullptr);
        }
    }
}

bool StreamServer::done() const {
    if (childEnd_ >= 0 || failed_) {
        return false;
    }
    for (size_t i = 0; i < count_; ++i) {
        if (streams_[i].fd.valid()) {
            return false;
        }
    }
    return true;
}

void StreamServer::close(Stream& stream, bool ended) {
    if (!stream.fd.valid()) {
        return;
    }
    stream.fd.reset();
    if (stream.text == nullptr) {
        return;
    }
    stream.text->finish();
    if (ended && byLines_ && handler_ != nullptr) {
        stream.lines.finish(LineTo{*handler_, stream.number});
    }
}

void StreamServer::closeAll(bool ended) {
    for (size_t i = 0; i < count_; ++i) {
        close(streams_[i], ended);
    }
}

// A child that has ended reads no more: its input is given up, and only
// what is still in the captured pipes (or held open by a process it left
// behind) remains.
void StreamServer::childEnded() {
    childEnd_ = -1;
    for (size_t i = 0; i < count_; ++i) {
        if (streams_[i].input != nullptr) {
            close(streams_[i], true);
        }
    }
}

// Serves one ready stream; false when memory for its text ran out.
bool StreamServer::serveReady(Stream& stream) {
    bool more = false;
    if (stream.text != nullptr) {
        if (!readCapture(stream, more)) {
            return false;
        }
    } else {
        bool brokenPipe = false;
        more = WriteFrom(stream.fd.get(), *stream.input, stream.written, brokenPipe);
        if (brokenPipe) {
            sigpipe_->failed(EPIPE);
        }
    }
    if (!more) {
        close(stream, true);
    }
    return true;
}

DrainEnd StreamServer::serve(const sys::Deadline& deadline) {
    // Only the input's writes can raise SIGPIPE; one suppression covers
    // every write of this call.
    std::unique_ptr<sys::WriteSignalSuppression> sigpipe;
    for (size_t i = 0; i < count_; ++i) {
        if (streams_[i].input != nullptr && streams_[i].fd.valid()) {
            sigpipe.reset(new sys::WriteSignalSuppression);
            break;
        }
    }
    sigpipe_ = sigpipe.get();
    const DrainEnd end = serveStreams(deadline);
    sigpipe_ = nullptr;
    return end;
}

DrainEnd StreamServer::serveStreams(const sys::Deadline& deadline) {
    while (!done()) {
        if (failed_) {
            return DrainEnd::kFailed;
        }
        struct pollfd fds[kMaxStreams + 1];
        Stream* owners[kMaxStreams + 1];
        nfds_t watched = 0;
        for (size_t i = 0; i < count_; ++i) {
            Stream& stream = streams_[i];
            if (stream.fd.valid()) {
                fds[watched] = {stream.fd.get(),
                                static_cast<short>(stream.text != nullptr ? POLLIN : POLLOUT), 0};
                owners[watched++] = &stream;
            }
        }
        if (childEnd_ >= 0) {
            fds[watched] = {childEnd_, POLLIN, 0};
            owners[watched++] = nullptr;
        }
        const int ready = sys::PollUntil(fds, watched, deadline);
        if (ready == 0) {
            return DrainEnd::kTimedOut;
        }
        if (ready < 0) {
            failed_ = true;
            return DrainEnd::kFailed;
        }
        bool ended = false;
        for (nfds_t i = 0; i < watched && !failed_; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (owners[i] == nullptr) {
                ended = true;
            } else if (!serveReady(*owners[i])) {
                failed_ = true;
            }
        }
        if (ended) {
            childEnded();
        }
        // Past the deadline, one round of what was ready is all: a writer
        // that keeps its pipe full must not hold the caller.
        if (deadline.passed() && !done()) {
            return failed_ ? DrainEnd::kFailed : DrainEnd::kTimedOut;
        }
    }
    return failed_ ? DrainEnd::kFailed : DrainEnd::kDone;
}

}  // namespace process
}  // namespace KOVAUtils
