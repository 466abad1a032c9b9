// Feeds arbitrary bytes to the SIO section reader. A refused section must leave the port as
// it was; an accepted one must write back to the same bytes; and the port it sets up must
// run the pad and card protocols on from there (the rest of the input is the guest's bytes)
// without leaving its buffers, reaching only states that save and load again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/core_support.h"
#include "runtime/core/clock.h"
#include "runtime/core/interrupts.h"
#include "runtime/sio/sio.h"

using kv::fuzz::require;

namespace {

std::vector<uint8_t> section() {
    std::vector<uint8_t> out(sio_snapshot_bytes());
    sio_snapshot_write(out.data());
    return out;
}

void run(uint32_t cycles) { sio_run_cycles(cycles); }

// A port in the middle of a pad poll, so that a refusal has something to disturb.
void busy_port() {
    i_stat = 0;
    i_mask = 0;
    sio_init();
    sio_set_pad_connected(0, 1);
    sio_set_pad_analog(0, 1, 0x10, 0x20, 0x30, 0x40);
    sio_write(0x1F80104A, 0x1003);
    sio_write(0x1F801040, 0x01);
    run(1300);
    sio_write(0x1F801040, 0x42);
    run(700);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    busy_port();
    const std::vector<uint8_t> before = section();
    const size_t len = size >= SIO_SNAPSHOT_BYTES ? SIO_SNAPSHOT_BYTES
                       : size >= SIO_SNAPSHOT_LEGACY_BYTES ? SIO_SNAPSHOT_LEGACY_BYTES : size;
    if (!sio_snapshot_read(data, uint32_t(len))) {
        require(kv::fuzz::same(section(), before), "a refused section changed the port");
        return 0;
    }
    const std::vector<uint8_t> loaded = section();
    if (data[29] <= 8) {  // an overlong pad response is the one value loaded as idle
        const std::vector<uint8_t> head(loaded.begin(), loaded.begin() + long(len));
        require(kv::fuzz::same(head, data, len), "an accepted section writes back differently");
    }
    require(sio_snapshot_read(loaded.data(), uint32_t(loaded.size())) == 1, "a written section is refused");
    require(kv::fuzz::same(section(), loaded), "reading a section back changed the port");

    // The rest of the input drives the port: CTRL writes, DATA bytes and time.
    for (size_t i = len; i + 1 < size; i += 2) {
        const uint8_t op = data[i], v = data[i + 1];
        switch (op & 3) {
            case 0: sio_write(0x1F801040, v); break;
            case 1: sio_write(0x1F80104A, uint32_t(v) << 8 | (op & 0xFC) >> 2); break;
            case 2: run(uint32_t(v) * 16u + 1u); break;
            default: (void)sio_read(0x1F801040 + (v & 0xE)); break;
        }
        const std::vector<uint8_t> now = section();
        require(sio_snapshot_read(now.data(), uint32_t(now.size())) == 1, "a state the port reached is refused");
    }
    return 0;
}
