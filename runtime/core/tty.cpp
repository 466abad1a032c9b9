#include "runtime/core/tty.h"

#include <cstdio>
#include <string>

namespace {

struct Tty {
    std::string line;
};
Tty s_tty;

void print_line(const char* text, size_t length) {
    std::fwrite(text, 1, length, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

TtyPort s_port = {print_line};

// A line longer than this is handed on in pieces: a guest that never ends its line must not
// grow the host's memory without bound.
constexpr size_t kLongestLine = 4096;

void emit() {
    s_port.line(s_tty.line.data(), s_tty.line.size());
    s_tty.line.clear();
}

}  // namespace

void tty_port_install(const TtyPort* port) { s_port = port && port->line ? *port : TtyPort{print_line}; }

void tty_reset() { s_tty.line.clear(); }

void tty_write8(uint8_t value) {
    if (value == '\r') return;
    if (value == '\n') {
        emit();
        return;
    }
    s_tty.line.push_back(char(value));
    if (s_tty.line.size() >= kLongestLine) emit();
}

void tty_flush() {
    if (!s_tty.line.empty()) emit();
}
