// Services of neighbouring components that the root counters, the DMA controller and the
// ordering-table walker call.
#pragma once

#include <cstdint>

#include "runtime/core/debug_tap.h"
#include "runtime/core/ports.h"
#include "runtime/core/overlay_port.h"
#include "runtime/cdrom/cdrom_services.h"
#include "runtime/cdrom/mdec_services.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/spu/spu_services.h"

extern "C" {
// Code guard: marks RAM written by DMA as possibly holding code.
void dirty_ram_mark_executable_range(uint32_t off, uint32_t len);
}
