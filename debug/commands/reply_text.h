// Building a reply line piece by piece, within a fixed budget: ring dumps start an entry only
// while the text leaves room for it, so a reply may carry fewer entries than asked.
#pragma once

#include <cstdarg>
#include <cstddef>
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
        char local[2048];
        va_list ap;
        va_start(ap, format);
        const int n = std::vsnprintf(local, sizeof local, format, ap);
        va_end(ap);
        if (n < 0) return;
        if (size_t(n) < sizeof local) {
            text_.append(local, size_t(n));
            return;
        }
        std::string big(size_t(n) + 1, '\0');
        va_start(ap, format);
        std::vsnprintf(big.data(), big.size(), format, ap);
        va_end(ap);
        text_.append(big.data(), size_t(n));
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

}  // namespace kv::debug
