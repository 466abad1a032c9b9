// The debugger's list switches (function-trace targets, PC probes, parity watches): any text
// arms at most the table sizes and never reads past its end.
#include <cstdint>
#include <string>

#include "config/switches.h"
#include "debug/traces/debug_hooks.h"
#include "debug/traces/fntrace.h"
#include "debug/traces/parity_trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // stops at the first NUL
    fntrace_arm_clear();
    fntrace_arm_from_text(text.c_str());
    if (fntrace_arm_count() > kFnTraceArmMax) __builtin_trap();
    pc_probe_clear();
    pc_probe_parse_list(text.c_str());
    if (s_pc_probe_n > int(kPcProbeSlots)) __builtin_trap();
    kv::switch_set(kv::Switch::ParityWatch, text.c_str());
    kv::debug::arm_traces_from_switches();
    parity_trace_arm(0);
    device_trace_arm(0);
    return 0;
}
