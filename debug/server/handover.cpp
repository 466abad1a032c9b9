/*
 * Passes one request line to the emulation thread and signals its reply back, all under one mutex.
 * A request goes through post, take and finish; the I/O thread waits in wait_reply and calls sent
 * once the reply is out. Tags start at 1, which leaves 0 free to mean "none".
 */
#include "debug/server/handover.h"

#include <chrono>
#include <cstring>

namespace kv::debug {

uint64_t RequestHandOver::post(const char* line) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::strncpy(line_, line ? line : "", kDebugRequestMax);
    line_[kDebugRequestMax] = '\0';
    posted_tag_ = ++next_tag_;
    waiting_tag_ = posted_tag_;
    ready_tag_ = 0;
    return posted_tag_;
}

bool RequestHandOver::wait_reply(uint64_t tag, int wait_ms, const std::atomic<bool>& running) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A fixed deadline keeps early or spurious wake-ups from lengthening the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (ready_tag_ != tag && running) {
        if (reply_cv_.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    if (ready_tag_ == tag) return true;
    // The client goes away with the busy reply; the request stays posted and may still run.
    if (waiting_tag_ == tag) waiting_tag_ = 0;
    return false;
}

bool RequestHandOver::reply_ready(uint64_t tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_tag_ == tag;
}

void RequestHandOver::abandon(uint64_t tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_tag_ == tag) waiting_tag_ = 0;
}

void RequestHandOver::sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_tag_ = 0;
}

bool RequestHandOver::take(char* line, uint64_t* tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A reply still being sent is read from the buffer the next command would write.
    if (posted_tag_ == 0 || posted_tag_ == taken_tag_ || ready_tag_ != 0) return false;
    std::memcpy(line, line_, sizeof line_);
    taken_tag_ = posted_tag_;
    *tag = posted_tag_;
    return true;
}

bool RequestHandOver::finish(uint64_t tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    // If request 1 timed out and request 2 was posted meanwhile, finish(1) leaves posted_tag_ at 2
    // for the next take, and returns false because waiting_tag_ is 2.
    if (posted_tag_ == tag) posted_tag_ = 0;
    if (waiting_tag_ != tag) return false;
    ready_tag_ = tag;
    reply_cv_.notify_all();
    return true;
}

void RequestHandOver::wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_cv_.notify_all();
}

}  // namespace kv::debug
