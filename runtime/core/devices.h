// Device service loop: advances every self-timed device in spans that end exactly at the
// nearest event, up to the committed clock, and keeps the next service deadline.
#pragma once

#include <cstdint>

extern "C" {

extern uint64_t s_devices_synced_cycle;  // clock up to which every device has been advanced
extern uint64_t s_next_watchdog;         // clock of the next watchdog check and netplay pump
extern int32_t g_plp_cycle_diag;         // post-load probe: count service runs while set
extern uint64_t g_plp_svc_calls;

// Longest span between two service runs when no device expects anything.
constexpr uint32_t PSX_DEVICE_SERVICE_CAP = 0x4000;
// Guest cycles between two watchdog checks / netplay pumps.
constexpr uint32_t PSX_DEVICE_WATCHDOG_PERIOD = 0x10000;

void psx_devices_service_to_now(void);
void psx_devices_mmio_sync(void);
// The same before an access that changes no device's timing and shows nothing that moves
// between device events (the drive's index, status, response and flag registers): while no
// event is due it leaves the devices where they are.
void psx_devices_mmio_sync_neutral(void);
// Before an access to the serial port's registers: brings the serial port alone to the
// clock when no device event lies between the devices' cycle and now, else every device.
void psx_devices_sio_sync(void);
extern int32_t g_sio_alone_sync_enabled;  // 1 (the default) or 0 (tests, comparisons)
extern uint64_t g_sio_alone_sync_count;   // accesses that caught up the serial port alone
// After it: the serial port's next event, which the access may have moved, joins the deadline.
void psx_devices_sio_synced(void);
// The serial port's next interrupt as seen from the other devices' cycle (it may run ahead).
uint32_t psx_devices_sio_cycles_to_irq(uint32_t mask);
void psx_event_step_conservative_env_init(void);

// Cycles to the nearest device event (every interrupt line enabled), 0 raised to 1.
uint32_t psx_devices_horizon(void);

// Adds k to the clock and advances every device by k in the fixed order.
void psx_devices_step(uint32_t k);

// The conservative form of a commit of n cycles: one cycle at a time, events after each.
void psx_devices_step_conservative(uint32_t n);

// Runs the netplay pump when a session is active.
void psx_devices_netplay_pump(void);

// Bring-up: devices synced at the given clock, watchdog due at once.
void psx_devices_reset_sync(uint64_t cycle);
// Sync, watchdog and the post-load probe back to a fresh process's (tests).
void psx_devices_reset(void);
// After a restore: the devices' restored state counts as current at this clock.
void psx_devices_mark_synced(uint64_t cycle);

}  // extern "C"
