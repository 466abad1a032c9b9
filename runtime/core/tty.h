// The debug terminal in expansion region 2: the transmit register of the serial port's first
// channel (0x1F802023), where a BIOS writes what it prints. Each line written there reaches the
// program around the machine as it ends, so the guest's output is seen while it runs and with
// no size limit.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kTtyTransmitPort = 0x1F802023u;

struct TtyPort {
    // One printed line, without its line feed (carriage returns dropped).
    void (*line)(const char* text, size_t length);
};

// Installs where lines go (copied); null brings back the default, standard output.
void tty_port_install(const TtyPort* port);

// Power-on: forgets a partial line.
void tty_reset();

// A byte written to the transmit register.
void tty_write8(uint8_t value);

// Hands on a last line that has no line feed yet (at the end of a run).
void tty_flush();
