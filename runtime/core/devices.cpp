#include "runtime/core/devices.h"

#include <cstdlib>

#include "config/switches.h"
#include "runtime/core/clock.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/timers.h"

#include "runtime/core/debug_tap.h"
#include "runtime/core/session_port.h"
#include "runtime/core/device_ports.h"

extern "C" {

uint64_t s_devices_synced_cycle = 0;
uint64_t s_next_watchdog = 0;
int32_t g_plp_cycle_diag = 0;
uint64_t g_plp_svc_calls = 0;

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// The serial port's own cycle: at or ahead of the other devices', never past the clock. Its
// status polls bring only it to the clock when no event lies in between.
static uint64_t s_sio_cycle = 0;
int32_t g_sio_alone_sync_enabled = 1;
uint64_t g_sio_alone_sync_count = 0;

// The devices' cycle: the one being stepped inside the service, else the last one reached.
static inline uint64_t devices_cycle(void) { return psx_in_device_service ? psx_cycle_count : s_devices_synced_cycle; }

uint32_t psx_devices_sio_cycles_to_irq(uint32_t mask) {
    const uint32_t h = g_sio_port.cycles_to_irq(mask);
    const uint64_t at = devices_cycle();
    if (h == 0xFFFFFFFFu || s_sio_cycle <= at) return h;
    const uint64_t v = uint64_t(h) + (s_sio_cycle - at);
    return v >= 0xFFFFFFFFu ? 0xFFFFFFFEu : static_cast<uint32_t>(v);
}

// The nearest device event as the last horizon found it, and whether nothing that may move
// it has happened since (only I/O accesses and restores do, between service runs). While it
// holds and the clock is short of it, catching up is one span with no event in it.
static uint64_t s_next_event = 0;
static bool s_horizon_fresh = false;

// The drive's interrupt that waits for the guest's acknowledge is left out: nothing happens
// until the guest writes the acknowledge, an I/O access, and counting it as due would run the
// service on every commit while the guest takes its time.
uint32_t psx_devices_horizon(void) {
    uint32_t h = interrupts_cycles_to_vblank();
    h = min_u32(h, timers_cycles_to_irq(0xFFFFFFFFu));
    h = min_u32(h, g_cdrom_port.cycles_to_service());
    h = min_u32(h, dma_cycles_to_internal_event());
    h = min_u32(h, psx_devices_sio_cycles_to_irq(0xFFFFFFFFu));
    h = min_u32(h, psx_spu_sample_event_cycles_to_next());
    return h == 0 ? 1 : h;
}

void psx_devices_step(uint32_t k) {
    const uint64_t from = psx_cycle_count;
    psx_cycle_count += k;
    // The serial port goes on from where its own polls left it.
    if (psx_cycle_count > s_sio_cycle) {
        g_sio_port.advance(static_cast<int32_t>(psx_cycle_count - (s_sio_cycle > from ? s_sio_cycle : from)));
        s_sio_cycle = psx_cycle_count;
    }
    g_cdrom_port.advance(k);
    dma_advance(k);
    timers_advance(k);
    interrupts_advance_cycles(k);
    psx_spu_sample_event_service();
}

void psx_devices_step_conservative(uint32_t n) {
    s_horizon_fresh = false;
    interrupts_service_scheduled_events();
    for (uint32_t i = 0; i < n; ++i) {
        psx_devices_step(1);
        interrupts_service_scheduled_events();
    }
    s_devices_synced_cycle = psx_cycle_count;
    psx_next_service_cycle = 0;
}

void psx_devices_netplay_pump(void) {
    if (psx_netplay_active() != 0) psx_netplay_pump();
}

static void set_deadline(void) {
    psx_irq_gate_shut();  // the gate of translated code's checks ends at the old deadline
    uint32_t h = psx_devices_horizon();
    s_next_event = psx_cycle_count + h;
    s_horizon_fresh = true;
    psx_next_service_cycle = psx_cycle_count + min_u32(h, PSX_DEVICE_SERVICE_CAP);
}

// Deadline from the remembered event, as set_deadline would find it now.
static void keep_deadline(void) {
    const uint64_t cap = psx_cycle_count + PSX_DEVICE_SERVICE_CAP;
    psx_next_service_cycle = s_next_event < cap ? s_next_event : cap;
}

// The remembered event is the one the service's last horizon found; the gate closes as in
// set_deadline.
static void reuse_deadline(void) {
    psx_irq_gate_shut();
    keep_deadline();
}

void psx_devices_service_to_now(void) {
    if (psx_in_device_service) return;
    if (g_plp_cycle_diag) ++g_plp_svc_calls;
    psx_in_device_service = 1;

    const uint64_t target = psx_cycle_count;
    const bool no_event = s_horizon_fresh && target < s_next_event;
    if (s_devices_synced_cycle < target && no_event) {
        psx_cycle_count = s_devices_synced_cycle;
        interrupts_service_scheduled_events();
        psx_devices_step(static_cast<uint32_t>(target - psx_cycle_count));
        interrupts_service_scheduled_events();
    } else if (s_devices_synced_cycle < target) {
        psx_cycle_count = s_devices_synced_cycle;
        // Each step ends with the scheduled events served (interrupts_advance_cycles).
        interrupts_service_scheduled_events();
        for (;;) {
            uint32_t h = psx_devices_horizon();
            const uint64_t left = target - psx_cycle_count;
            if (left < h) {
                // No event up to the target: every device's next event stands where this
                // horizon put it, as each device's advance is exact over any split.
                s_next_event = psx_cycle_count + h;
                s_horizon_fresh = true;
                psx_devices_step(static_cast<uint32_t>(left));
                break;
            }
            psx_devices_step(h);
            if (psx_cycle_count >= target) {
                s_horizon_fresh = false;
                break;
            }
        }
    }
    s_devices_synced_cycle = target;
    if (no_event)
        keep_deadline();
    else if (s_horizon_fresh && target < s_next_event)
        reuse_deadline();
    else
        set_deadline();
    psx_in_device_service = 0;

    if (target >= s_next_watchdog) {
        s_next_watchdog = target + PSX_DEVICE_WATCHDOG_PERIOD;
        starvation_watchdog_check();
        psx_devices_netplay_pump();
    }
}

// Brings the devices to the exact current cycle before an I/O access.
static void sync_for_access(void) {
    if (g_psx_cyc_batch != 0) psx_advance_cycles(0);
    if (s_devices_synced_cycle != psx_cycle_count) {
        if (psx_in_device_service) return;
        psx_devices_service_to_now();
    } else if (s_horizon_fresh && psx_cycle_count < s_next_event) {
        keep_deadline();
    } else {
        set_deadline();
    }
    // The access itself may change a device's timing (an acknowledge lets the drive's next
    // response run), so the deadline it leaves counts the drive's interrupt that waits for
    // the acknowledge as due: the next commit catches the devices up with what it started.
    uint32_t cd = g_cdrom_port.cycles_to_irq(0xFFFFFFFFu);
    if (cd == 0) cd = 1;
    if (psx_cycle_count + cd < psx_next_service_cycle) psx_next_service_cycle = psx_cycle_count + cd;
}

void psx_devices_mmio_sync(void) {
    sync_for_access();
    s_horizon_fresh = false;  // the access may move an event
}

void psx_devices_mmio_sync_neutral(void) {
    if (g_psx_cyc_batch != 0) psx_advance_cycles(0);
    // No event lies between the devices' cycle and now, so nothing the register shows has
    // changed since: the devices catch up later, in the same span.
    if (s_horizon_fresh && psx_cycle_count < s_next_event && !psx_in_device_service &&
        (g_event_step_conservative | g_ls_replay_active) == 0)
        return;
    sync_for_access();
}

void psx_devices_sio_sync(void) {
    if (g_psx_cyc_batch != 0) psx_advance_cycles(0);
    if (!g_sio_alone_sync_enabled || psx_in_device_service || (g_event_step_conservative | g_ls_replay_active) != 0 ||
        psx_netplay_active() || psx_selfcheck_enabled()) {
        psx_devices_mmio_sync();
        return;
    }
    const uint64_t now = psx_cycle_count;
    if (!s_horizon_fresh || now >= s_next_event) {
        // Every device caught up; the access can move only the serial port's event, which
        // psx_devices_sio_synced adds to the deadline, so the horizon stays fresh.
        sync_for_access();
        return;
    }
    // No device event up to now, the serial port's included: its advance crosses none.
    ++g_sio_alone_sync_count;
    if (now > s_sio_cycle) {
        const uint64_t from = s_sio_cycle > s_devices_synced_cycle ? s_sio_cycle : s_devices_synced_cycle;
        if (now > from) g_sio_port.advance(static_cast<int32_t>(now - from));
        s_sio_cycle = now;
    }
}

void psx_devices_sio_synced(void) {
    if (!s_horizon_fresh || psx_in_device_service) return;
    const uint32_t h = g_sio_port.cycles_to_irq(0xFFFFFFFFu);
    if (h == 0xFFFFFFFFu) return;
    const uint64_t at = (s_sio_cycle > psx_cycle_count ? s_sio_cycle : psx_cycle_count) + (h == 0 ? 1 : h);
    if (at < s_next_event) s_next_event = at;
    if (at < psx_next_service_cycle) psx_next_service_cycle = at;
}

void psx_event_step_conservative_env_init(void) {
    if (kv::switch_on(kv::Switch::EventStepConservative)) g_event_step_conservative = 1;
}

void psx_devices_reset_sync(uint64_t cycle) {
    s_devices_synced_cycle = cycle;
    s_sio_cycle = cycle;
    g_sio_alone_sync_count = 0;
    s_horizon_fresh = false;
    s_next_watchdog = 0;
}

void psx_devices_reset(void) {
    psx_devices_reset_sync(0);
    g_plp_cycle_diag = 0;
    g_plp_svc_calls = 0;
}

void psx_devices_mark_synced(uint64_t cycle) {
    s_devices_synced_cycle = cycle;
    s_sio_cycle = cycle;
    s_horizon_fresh = false;
}

}  // extern "C"
