// SPDX-License-Identifier: Apache-2.0
// The one loop that serves a child's streams: it reads the captured ones
// into their texts and writes the input into the child, taking whichever
// is ready, so that the child never blocks on one pipe while the parent
// waits on another, until every stream is done and the child has ended.
// Its state lives between calls, so a run can be served to its end at
// once or a slice at a time.
#ifndef KOVAUTILS_SRC_PROCESS_DRAIN_H
#define KOVAUTILS_SRC_PROCESS_DRAIN_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "captured_text.h"
#include "sys/deadline.h"
#include "sys/event_set.h"
#include "sys/fd.h"
#include "sys/frozen_bytes.h"
#include "sys/line_splitter.h"
#include "sys/sigpipe.h"

namespace KOVAUtils {
namespace process {

enum class DrainEnd {
    kDone,      // every stream done, and the child ended when it was watched
    kTimedOut,  // the deadline passed first; serving may go on later
    kFailed,    // memory for a text ran out, or poll failed
};

class StreamServer {
public:
    StreamServer() = default;
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;
    ~StreamServer() { closeAll(false); }

    // Where the captures go: at most `limit` bytes of each are kept (0: no
    // limit; the rest is read and dropped), and with a `handler` they are
    // handed to it instead of being kept: as they arrive, or with
    // `byLines` a line at a time (see sys/line_splitter.h; a last line
    // without LF when its stream ends). Set before the captures are added.
    using Handler = std::function<void(int stream, const char* data, size_t size)>;
    void setCaptureRules(size_t limit, const Handler* handler, bool byLines);
    // A stream read into `text` (emptied now) until its end of file;
    // `number` (1 or 2) is what the handler is told.
    void addCapture(sys::FileDescriptor fd, CapturedText& text, int number);
    // A non-blocking pipe that `input` is written into, then closed. The
    // input is given up when the child has ended.
    void addInput(sys::FileDescriptor fd, const sys::FrozenBytes& input);
    // A descriptor that becomes readable once the child has ended (its
    // process descriptor); -1: the child is not watched.
    void watchChild(int childEnd);

    // Serves the streams until they are done (and the watched child has
    // ended), or until `deadline`. No SIGPIPE of the input's writes
    // reaches the caller.
    DrainEnd serve(const sys::Deadline& deadline);
    // Adds every open stream to `events` (a closed one leaves it itself).
    void watchIn(sys::EventSet& events) const;
    // True once every stream is closed and the watched child has ended.
    bool done() const;
    // Closes every stream still open; their texts keep what was read.
    // With `ended`, this is the end of their streams, where a line handler
    // gets the last line without LF; else nothing more is handed on.
    void closeAll(bool ended);
    // True once the watched child's end has been seen.
    bool childSeenEnded() const { return childEnd_ < 0; }
    // True when bytes over the limit were dropped.
    bool truncated() const { return truncated_; }

private:
    // One stream: open while its descriptor is.
    struct Stream {
        sys::FileDescriptor fd;
        CapturedText* text = nullptr;             // a capture
        const sys::FrozenBytes* input = nullptr;  // else the input
        size_t written = 0;                       // of the input
        size_t kept = 0;                          // of a capture: bytes kept or handed on
        int number = 0;                           // of a capture: 1 or 2
        sys::LineSplitter lines;                  // of a capture, for a line handler
    };
    static constexpr size_t kMaxStreams = 3;

    DrainEnd serveStreams(const sys::Deadline& deadline);
    bool serveReady(Stream& stream);
    bool readCapture(Stream& stream, bool& more);
    bool passOn(Stream& stream, bool& more);
    void close(Stream& stream, bool ended);
    bool handOn(Stream& stream, const char* data, size_t size);
    size_t scratchSize() const;
    void childEnded();

    Stream streams_[kMaxStreams];
    size_t count_ = 0;
    int childEnd_ = -1;
    bool failed_ = false;
    size_t limit_ = 0;
    const Handler* handler_ = nullptr;
    bool byLines_ = false;
    std::unique_ptr<char[]> scratch_;  // for bytes that are not kept
    bool truncated_ = false;
    sys::WriteSignalSuppression* sigpipe_ = nullptr;  // while the input is written
};

}  // namespace process
}  // namespace KOVAUtils

#endif
