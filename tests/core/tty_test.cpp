// The debug terminal's transmit register: bytes become lines at each line feed, carriage
// returns are dropped, and a line that never ends is handed on in pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core/io.h"
#include "runtime/core/tty.h"

namespace {

// Filled by record() through the installed port and emptied by both the helper and the power-on
// test, because it outlives a single test.
std::vector<std::string> g_lines;

void record(const char* text, size_t n) { g_lines.emplace_back(text, n); }

// The port lives on this stack frame, so it is uninstalled before the return. The reset drops a
// partial line left by an earlier call, and without `flush` an unfinished line stays out of the
// result.
std::vector<std::string> print(const std::string& bytes, bool flush) {
    const TtyPort port{record};
    tty_port_install(&port);
    tty_reset();
    g_lines.clear();
    for (const char c : bytes) mmio_write8(kTtyTransmitPort, uint8_t(c));
    if (flush) tty_flush();
    tty_port_install(nullptr);
    return g_lines;
}

TEST(Tty, BytesWrittenToTheTransmitRegisterBecomeLines) {
    struct Case {
        const char* label;
        std::string bytes;
        bool flush;
        std::vector<std::string> lines;
    };
    // The last case sends 4,099 bytes without a line feed: 4,096 come out as one piece and the
    // flush hands on the other 3.
    const Case cases[] = {
        {"two lines", "ab\ncd\n", false, {"ab", "cd"}},
        {"carriage returns dropped", "ab\r\n\r\n", false, {"ab", ""}},
        {"a partial line waits", "ab\ncd", false, {"ab"}},
        {"a partial line flushed at the end", "ab\ncd", true, {"ab", "cd"}},
        {"nothing to flush", "", true, {}},
        {"an endless line in pieces", std::string(4096 + 3, 'x'), true, {std::string(4096, 'x'), "xxx"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(print(c.bytes, c.flush), c.lines);
    }
}

// Without the reset the flush would give "ab".
TEST(Tty, PowerOnForgetsAPartialLine) {
    const TtyPort port{record};
    tty_port_install(&port);
    g_lines.clear();
    mmio_write8(kTtyTransmitPort, 'a');
    tty_reset();
    mmio_write8(kTtyTransmitPort, 'b');
    tty_flush();
    tty_port_install(nullptr);
    EXPECT_EQ(g_lines, std::vector<std::string>{"b"});
}

}  // namespace
