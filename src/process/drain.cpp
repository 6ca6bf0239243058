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
// The most one write of the input hands over: what a large pipe holds.
constexpr size_t kWriteChunk = size_t{1024} * 1024;

enum class Step { kMore, kEnd, kNoMemory };

// Writes what the pipe takes without blocking; a reader that is gone
// (EPIPE) or any other failure ends the input.
Step WriteFrom(int fd, const sys::FrozenBytes& input, size_t& written, bool& brokenPipe) {
    const size_t chunk = std::min(input.size() - written, kWriteChunk);
    const ssize_t count = input.writeTo(fd, written, chunk);
    if (count < 0) {
        if (errno == EAGAIN) {
            return Step::kMore;
        }
        brokenPipe = errno == EPIPE;
        return Step::kEnd;
    }
    written += static_cast<size_t>(count);
    return written == input.size() ? Step::kEnd : Step::kMore;
}

}  // namespace

void StreamServer::setCaptureRules(size_t limit, const Handler* handler) {
    limit_ = limit;
    handler_ = handler;
}

void StreamServer::addCapture(sys::FileDescriptor fd, CapturedText& text, int number) {
    Stream& stream = streams_[count_++];
    text.clear();
    stream.fd = std::move(fd);
    stream.text = &text;
    stream.number = number;
}

// Reads what the descriptor has straight into the text's room, up to the
// limit. The result of the read: the byte count, 0 at the end of file, -1
// on failure (which ends the stream as the end does), -2 when no memory
// is left for the text.
ssize_t StreamServer::readCapture(Stream& stream) {
    if (handler_ != nullptr || (limit_ != 0 && stream.kept >= limit_)) {
        return passOn(stream);
    }
    CapturedText& text = *stream.text;
    const size_t left = limit_ != 0 ? limit_ - stream.kept : SIZE_MAX;
    if (!text.makeRoom(std::min(left, kReadRoom))) {
        return -2;
    }
    const ssize_t count =
        sys::ReadSome(stream.fd.get(), text.room(), std::min(left, text.roomSize()));
    if (count > 0) {
        text.commit(static_cast<size_t>(count));
        stream.kept += static_cast<size_t>(count);
    }
    return count;
}

// Reads into the scratch buffer: what lies within the limit goes to the
// handler, the rest is dropped.
ssize_t StreamServer::passOn(Stream& stream) {
    if (scratch_ == nullptr) {
        scratch_.reset(new (std::nothrow) char[kScratchSize]);
        if (scratch_ == nullptr) {
            return -2;
        }
    }
    const ssize_t count = sys::ReadSome(stream.fd.get(), scratch_.get(), kScratchSize);
    if (count <= 0) {
        return count;
    }
    size_t passed = static_cast<size_t>(count);
    if (limit_ != 0 && limit_ - stream.kept < passed) {
        passed = limit_ - stream.kept;
        truncated_ = true;
    }
    if (handler_ != nullptr && passed != 0) {
        (*handler_)(stream.number, scratch_.get(), passed);
    }
    stream.kept += passed;
    return 1;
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

void StreamServer::close(Stream& stream) {
    if (stream.fd.valid()) {
        stream.fd.reset();
        if (stream.text != nullptr) {
            stream.text->finish();
        }
    }
}

void StreamServer::closeAll() {
    for (size_t i = 0; i < count_; ++i) {
        close(streams_[i]);
    }
}

// A child that has ended reads no more: its input is given up, and only
// what is still in the captured pipes (or held open by a process it left
// behind) remains.
void StreamServer::childEnded() {
    childEnd_ = -1;
    for (size_t i = 0; i < count_; ++i) {
        if (streams_[i].input != nullptr) {
            close(streams_[i]);
        }
    }
}

// Serves one ready stream; false when memory for its text ran out.
bool StreamServer::serveReady(Stream& stream) {
    Step step;
    if (stream.text != nullptr) {
        const ssize_t count = readCapture(stream);
        step = count == -2 ? Step::kNoMemory : count > 0 ? Step::kMore : Step::kEnd;
    } else {
        bool brokenPipe = false;
        step = WriteFrom(stream.fd.get(), *stream.input, stream.written, brokenPipe);
        if (brokenPipe) {
            sigpipe_->brokenPipe();
        }
    }
    if (step == Step::kNoMemory) {
        return false;
    }
    if (step == Step::kEnd) {
        close(stream);
    }
    return true;
}

DrainEnd StreamServer::serve(const sys::Deadline& deadline) {
    // Only the input's writes can raise SIGPIPE; one suppression covers
    // every write of this call.
    std::unique_ptr<sys::SigpipeSuppression> sigpipe;
    for (size_t i = 0; i < count_; ++i) {
        if (streams_[i].input != nullptr && streams_[i].fd.valid()) {
            sigpipe.reset(new sys::SigpipeSuppression);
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
