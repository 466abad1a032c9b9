// The hand-over of one request at a time from the I/O thread to the emulation thread. Every
// posted request carries its own tag, so a command that finishes after its client was given
// the busy reply (and another request was posted meanwhile) never answers the newer client,
// and a request already taken is not run a second time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "debug/server/request.h"

namespace kv::debug {

class RequestHandOver {
public:
    // I/O thread: posts a line (replacing one still waiting to be taken); returns its tag.
    uint64_t post(const char* line);
    // I/O thread: waits up to wait_ms (or until `running` clears) for the reply of `tag`.
    // True when it is ready; the caller then sends the reply and calls sent().
    bool wait_reply(uint64_t tag, int wait_ms, const std::atomic<bool>& running);
    // I/O thread, without waiting: true when the reply of `tag` is ready.
    bool reply_ready(uint64_t tag);
    // I/O thread: the client of `tag` was given up; its reply, if it comes, goes nowhere.
    void abandon(uint64_t tag);
    // I/O thread: the reply has gone out; the next request may be run.
    void sent();

    // Emulation thread: copies the posted request not yet taken into `line` (kDebugRequestMax
    // + 1 bytes). False when there is none.
    bool take(char* line, uint64_t* tag);
    // Emulation thread: the command of `tag` is done. True when its client still waits for it
    // (the reply is then handed over); false when the reply has no one to go to.
    bool finish(uint64_t tag);

    // Wakes a waiting I/O thread (shutdown).
    void wake();

private:
    std::mutex mutex_;
    std::condition_variable reply_cv_;
    char line_[kDebugRequestMax + 1] = {};
    uint64_t next_tag_ = 0;
    uint64_t posted_tag_ = 0;  // 0: nothing posted
    uint64_t taken_tag_ = 0;
    uint64_t ready_tag_ = 0;   // the reply of this tag is ready
    uint64_t waiting_tag_ = 0; // the request whose client waits
};

}  // namespace kv::debug
