// A bare machine for benchmarks that drive the core directly: blank ROM, RAM, clock, counters,
// DMA and interrupt controller, and a CPU context with interrupts off.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/icache.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/mem_timing.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/mdec/mdec.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"

inline void bench_boot_machine(CPUState* cpu, int icache) {
    char path[] = "/tmp/bench_romXXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) {
        const std::string zeros(PSX_BIOS_ROM_SIZE, '\0');
        if (write(fd, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size())) std::perror("write");
        close(fd);
        memory_init(path);
        unlink(path);
    }
    psx_cycles_reset_for_boot();
    gpu_init();
    timers_init();
    dma_init();
    mdec_init();
    interrupts_init();
    sio_init();
    spu_init();
    cdrom_init(nullptr);
    g_psx_load_delay = 1;
    g_psx_poll_proof = 0;
    psx_icache_reset();
    g_psx_icache_active = icache;
    psx_cpu_state_setup(cpu);
    cpu->cop0[PSX_COP0_SR] = 0;
}
