// Building a reply line piece by piece, within a fixed budget: ring dumps start an entry only
// while the text leaves room for it, so a reply may carry fewer entries than asked.
#pragma once

#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "debug/server/debug_server.h"

namespace kv::debug {

inline void send_error(int id, const char* text) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, text);
}

class ReplyText {
public:
    // budget: the text's size limit; false from ok() when it could not be reserved.
    explicit ReplyText(size_t budget) : budget_(budget) {
        try {
            text_.reserve(budget);
            ok_ = true;
        } catch (...) {
            ok_ = false;
        }
    }
    bool ok() const { return ok_; }
    size_t size() const { return text_.size(); }
    // True while an entry of `reserve` bytes still fits.
    bool room(size_t reserve) const { return text_.size() + reserve <= budget_; }

    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, format);
        vformat_append(text_, format, ap);
        va_end(ap);
    }
    void add_words(const uint32_t* words, unsigned count) {
        text_ += '[';
        char w[16];
        for (unsigned i = 0; i < count; ++i) {
            std::snprintf(w, sizeof w, "%s\"0x%08X\"", i ? "," : "", words[i]);
            text_ += w;
        }
        text_ += ']';
    }
    // Appends the whole text as one reply line.
    void send() const { debug_server_send_line(text_.c_str()); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    size_t budget_;
    bool ok_ = false;
};

// A text as the body of a JSON string: quote and backslash escaped, control bytes as \u00XX,
// cut at `max` bytes without splitting an escape.
inline std::string json_text(const char* text, size_t max = 1023) {
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        char esc[8] = {char(c), 0};
        if (c == '"' || c == '\\') {
            esc[0] = '\\';
            esc[1] = char(c);
            esc[2] = 0;
        } else if (c < 0x20) {
            std::snprintf(esc, sizeof esc, "\\u00%02X", c);
        }
        if (out.size() + std::char_traits<char>::length(esc) > max) break;
        out += esc;
    }
    return out;
}

// Bytes as hexadecimal pairs.
inline std::string hex_bytes(const uint8_t* bytes, size_t n, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 15];
    }
    return hex;
}

// A dump of a ring indexed by a running sequence number, in the common envelope
// {"id","ok","total","oldest","entries":[...],"emitted"}; an entry is started only while
// `reserve` bytes are left of count x reserve + 256.
class RingDump {
public:
    RingDump(int id, uint64_t total, uint64_t capacity, int count, size_t reserve)
        : text_(size_t(count) * reserve + 256), total_(total), oldest_(total > capacity ? total - capacity : 0),
          count_(count), reserve_(reserve) {
        if (!text_.ok()) {
            send_error(id, "oom");
            return;
        }
        text_.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"oldest\":%" PRIu64 ",\"entries\":[", id, total,
                  oldest_);
    }
    bool ok() const { return text_.ok(); }
    uint64_t total() const { return total_; }
    uint64_t oldest() const { return oldest_; }
    // The first of the newest `count` sequence numbers still held.
    uint64_t newest_start() const {
        const uint64_t n = uint64_t(count_);
        return total_ > n && total_ - n > oldest_ ? total_ - n : oldest_;
    }
    bool room() const { return text_.room(reserve_); }
    int emitted() const { return emitted_; }
    // Starts an entry: the separator before it.
    const char* next() { return emitted_++ ? "," : ""; }
    ReplyText& text() { return text_; }
    void finish() {
        text_.add("],\"emitted\":%d}", emitted_);
        text_.send();
    }

private:
    ReplyText text_;
    uint64_t total_, oldest_;
    int count_;
    size_t reserve_;
    int emitted_ = 0;
};

}  // namespace kv::debug
