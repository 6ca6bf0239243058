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
// The streams of a run and the child: five at most today.
constexpr size_t kMaxWatched = 8;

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
Step WriteFrom(int fd, const sys::FrozenBytes& input, size_t& written,
               sys::SigpipeSuppression& sigpipe) {
    const size_t chunk = std::min(input.size() - written, kWriteChunk);
    const ssize_t count = input.writeTo(fd, written, chunk);
    if (count < 0) {
        if (errno == EAGAIN) {
            return Step::kMore;
        }
        if (errno == EPIPE) {
            sigpipe.brokenPipe();
        }
        return Step::kEnd;
    }
    written += static_cast<size_t>(count);
    return written == input.size() ? Step::kEnd : Step::kMore;
}

struct Served {
    DrainStream* stream;
    size_t written = 0;
    bool open = true;
};

}  // namespace

DrainEnd Drain(DrainStream* streams, size_t count, int childEnd, const sys::Deadline& deadline) {
    Served served[kMaxWatched];
    size_t open = 0;
    bool writes = false;
    for (size_t i = 0; i < count; ++i) {
        served[i].stream = &streams[i];
        if (streams[i].text != nullptr) {
            streams[i].text->clear();
        } else {
            writes = true;
            if (streams[i].input->empty()) {
                streams[i].fd->reset();
                served[i].open = false;
                continue;
            }
        }
        ++open;
    }
    // Only a run with input writes, and only its writes can raise SIGPIPE.
    std::unique_ptr<sys::SigpipeSuppression> sigpipe;
    if (writes) {
        sigpipe.reset(new sys::SigpipeSuppression);
    }
    bool childWatched = childEnd >= 0;
    DrainEnd end = DrainEnd::kDone;
    while (open > 0 || childWatched) {
        struct pollfd fds[kMaxWatched + 1];
        Served* owners[kMaxWatched + 1];
        nfds_t watched = 0;
        for (size_t i = 0; i < count; ++i) {
            if (served[i].open) {
                const bool reads = served[i].stream->text != nullptr;
                fds[watched] = {served[i].stream->fd->get(),
                                static_cast<short>(reads ? POLLIN : POLLOUT), 0};
                owners[watched++] = &served[i];
            }
        }
        if (childWatched) {
            fds[watched] = {childEnd, POLLIN, 0};
            owners[watched++] = nullptr;
        }
        const int ready = sys::PollUntil(fds, watched, deadline);
        if (ready <= 0) {
            end = ready == 0 ? DrainEnd::kTimedOut : DrainEnd::kFailed;
            break;
        }
        for (nfds_t i = 0; i < watched; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            Served* owner = owners[i];
            if (owner == nullptr) {
                childWatched = false;
                continue;
            }
            DrainStream& stream = *owner->stream;
            const Step step = stream.text != nullptr ? ReadInto(stream.fd->get(), *stream.text)
                                                     : WriteFrom(stream.fd->get(), *stream.input,
                                                                 owner->written, *sigpipe);
            if (step == Step::kNoMemory) {
                end = DrainEnd::kFailed;
                break;
            }
            if (step == Step::kEnd) {
                stream.fd->reset();
                owner->open = false;
                --open;
            }
        }
        if (end != DrainEnd::kDone) {
            break;
        }
        // A child that has ended reads no more: its input is given up, and
        // only what is still in the captured pipes (or held open by a
        // process it left behind) remains.
        if (childEnd >= 0 && !childWatched) {
            for (size_t i = 0; i < count; ++i) {
                if (served[i].open && served[i].stream->text == nullptr) {
                    served[i].stream->fd->reset();
                    served[i].open = false;
                    --open;
                }
            }
        }
    }
    for (size_t i = 0; i < count; ++i) {
        if (streams[i].text != nullptr) {
            streams[i].text->finish();
        }
    }
    return end;
}

}  // namespace KOVAUtils
