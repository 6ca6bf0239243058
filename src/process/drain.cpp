// SPDX-License-Identifier: Apache-2.0
#include "drain.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "sys/io.h"
#include "sys/sigpipe.h"

namespace KOVAUtils {

namespace {

// Smallest free space handed to a read of a captured stream: a pipe's
// default size, so that one read can empty a full pipe.
constexpr size_t kReadRoom = size_t{64} * 1024;
// The most one write of the input hands over: what a large pipe holds.
constexpr size_t kWriteChunk = size_t{1024} * 1024;

enum class Step { kMore, kEnd, kNoMemory };

// Reads what the descriptor has straight into the text's room; the end of
// file and errors other than an interruption end the stream alike.
Step ReadInto(int fd, CapturedText& text) {
    if (!text.makeRoom(kReadRoom)) {
        return Step::kNoMemory;
    }
    const ssize_t count = sys::ReadSome(fd, text.room(), text.roomSize());
    if (count <= 0) {
        return Step::kEnd;
    }
    text.commit(static_cast<size_t>(count));
    return Step::kMore;
}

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

void StreamServer::addCapture(sys::FileDescriptor fd, CapturedText& text) {
    Stream& stream = streams_[count_++];
    text.clear();
    stream.fd = std::move(fd);
    stream.text = &text;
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
    bool brokenPipe = false;
    Step step;
    if (stream.text != nullptr) {
        step = ReadInto(stream.fd.get(), *stream.text);
    } else {
        // Only the input's writes can raise SIGPIPE.
        sys::SigpipeSuppression sigpipe;
        step = WriteFrom(stream.fd.get(), *stream.input, stream.written, brokenPipe);
        if (brokenPipe) {
            sigpipe.brokenPipe();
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
    }
    return DrainEnd::kDone;
}

}  // namespace KOVAUtils
