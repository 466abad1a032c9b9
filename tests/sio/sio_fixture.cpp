#include "tests/sio/sio_fixture.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "runtime/core/ports.h"

namespace {

// Fatal stops of the core: a test that reaches one fails.
[[noreturn]] void throw_fatal(const char* message) { throw std::runtime_error(message ? message : "fatal halt"); }
const HostPort kPort{throw_fatal, nullptr};
[[maybe_unused]] const bool s_port_installed = (host_port_install(&kPort), true);

}  // namespace

namespace sio_test {

void power_on() {
    std::memset(memory_get_ram_ptr(), 0, 2u << 20);
    psx_cycles_reset_for_boot();
    interrupts_init();
    i_stat = 0;
    i_mask = 0;
    sio_port_install(sio_port());  // the core's card workarounds around I_MASK ask the port
    sio_init();
    memcard_init_slots(nullptr, nullptr);
}

void run(uint32_t cycles) { sio_run_cycles(cycles); }

Reply exchange(uint8_t byte, uint32_t ctrl) {
    sio_write(kCtrl, ctrl);
    sio_write(kData, byte);
    run(1088 + 170);
    Reply r{uint8_t(sio_read(kData)), (i_stat & 0x80u) != 0};
    i_stat &= ~0x80u;
    sio_write(kCtrl, ctrl | 0x10u);
    return r;
}

std::vector<Reply> transfer(const std::vector<uint8_t>& bytes, uint32_t ctrl) {
    std::vector<Reply> out;
    sio_write(kCtrl, ctrl);
    for (uint8_t b : bytes) out.push_back(exchange(b, ctrl));
    sio_write(kCtrl, 0);
    return out;
}

std::vector<uint8_t> rx_of(const std::vector<Reply>& r) {
    std::vector<uint8_t> v;
    for (const Reply& x : r) v.push_back(x.rx);
    return v;
}

std::vector<bool> irq_of(const std::vector<Reply>& r) {
    std::vector<bool> v;
    for (const Reply& x : r) v.push_back(x.irq);
    return v;
}

}  // namespace sio_test
