#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/core/session_port.h"

namespace kv::host {

// The self-check's slots (they answer "off" until it is armed).
void selfcheck_host_fill_port(SessionPort& port);
// Arms the self-check when its switch is on, once the machine is powered on.
void selfcheck_host_start(CPUState* cpu, uint32_t bios_checksum, uint32_t entry);

}  // namespace kv::host
