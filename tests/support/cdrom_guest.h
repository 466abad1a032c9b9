// The CD-ROM register traffic of a guest that sends commands and takes interrupts, for the
// benchmarks and fuzz targets that drive the drive alone.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "runtime/cdrom/cdrom_services.h"
#include "runtime/core/interrupts.h"

namespace kv_test::cd_guest {

inline void command(uint8_t cmd, std::initializer_list<uint8_t> params) {
    cdrom_write(0x1F801800u, 0);
    for (uint8_t p : params) cdrom_write(0x1F801802u, p);
    cdrom_write(0x1F801801u, cmd);
}

inline uint8_t irq_flag() {
    cdrom_write(0x1F801800u, 1);
    const uint8_t f = uint8_t(cdrom_read(0x1F801803u) & 7);
    cdrom_write(0x1F801800u, 0);
    return f;
}

// Acknowledges every interrupt and clears the interrupt controller's status.
inline void ack() {
    cdrom_write(0x1F801800u, 1);
    cdrom_write(0x1F801803u, 0x1F);
    cdrom_write(0x1F801800u, 0);
    i_stat = 0;
}

}  // namespace kv_test::cd_guest
