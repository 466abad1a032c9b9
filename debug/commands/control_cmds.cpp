// Steering the machine: save-state requests, the turbo flag, stopping the process and the
// one-shot dirty-break window; and the fixed refusals of the removed pause commands.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/host_info.h"
#include "debug/server/request.h"
#include "runtime/core/session_port.h"
#include "savestate/slots.h"

namespace kv::debug {

namespace {

// Validates steering requests and either passes them on or records them in s_control. Save-state
// requests go to the netplay session while one is active and to the local slots otherwise, with 11
// as the highest slot accepted. The turbo flag and the dirty-break window are plain state that
// setters overwrite and status commands read back. The flag leaves this code through
// debug_server_turbo_enabled(). Pause, continue, step and run_to_frame change nothing and answer
// with an error.
constexpr int kLastSlot = 11;

// The turbo flag and the dirty-break window with its last hit.
struct ControlState {
    int turbo_enabled = 0;
    int dirty_break_active = 0;
    uint32_t dirty_break_lo = 0, dirty_break_hi = 0;
    uint64_t dirty_break_hits = 0;
    uint32_t target = 0, ra = 0, a0 = 0, a1 = 0, a2 = 0, a3 = 0, sp = 0, frame = 0;
};
ControlState s_control;

}  // namespace

// s_control is private to this source, so code elsewhere has to read the flag through this
// function. The value is 0 or 1, because handle_turbo normalises it.
int debug_server_turbo_enabled() { return s_control.turbo_enabled; }

void handle_savestate(int id, const char* line) {
    int slot = -1;
    // A negative slot gets the same answer as an absent one.
    if (!json_get_int(line, "slot", &slot) || slot < 0) return send_error(id, "missing slot");
    char op[16];
    if (!json_get_str(line, "op", op, sizeof op)) return send_error(id, "missing op");
    const bool save = std::strcmp(op, "save") == 0;
    if (!save && std::strcmp(op, "load") != 0) return send_error(id, "op must be save|load");
    int accepted = 0;
    // A slot the slots cannot hold is refused here too: the session would clamp it onto the last one.
    if (slot > kLastSlot) {
        // Leads to the general refusal below without calling a request function: slot 12 stops
        // here, while slot 11 goes on.
        accepted = 0;
    } else if (psx_netplay_active()) {
        // In a netplay session only the host may save or load. A guest gets its own message before
        // any request is made.
        if (!psx_netplay_is_host()) return send_error(id, "savestate refused (netplay guest; host-only)");
        accepted = save ? psx_netplay_request_save(slot) : psx_netplay_request_load(slot);
    } else {
        accepted = save ? savestate_request_save(slot) : savestate_request_load(slot);
    }
    // A zero result from any path ends here. The "ok" reply below therefore says that the request
    // was accepted, not that the save or load has finished.
    if (!accepted)
        return send_error(id, "savestate request refused (LLE run cannot load states; check slot / configuration / "
                              "netplay host)");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"op\":\"%s\",\"slot\":%d}", id, op, slot);
}

void handle_savestate_status(int id, const char*) {
    // The fragment is a list of JSON members without braces, spliced in after a comma, so it must
    // not be empty if the reply is to stay valid JSON.
    char frag[256] = "";
    savestate_status_json(frag, sizeof frag);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, frag);
}

void handle_turbo(int id, const char* line) {
    int v = -1;
    // "enabled" takes precedence; "on" is read only when "enabled" is absent or negative. Non-zero
    // values are stored as 1, so "enabled":2 reads back as 1.
    if (!json_get_int(line, "enabled", &v) || v < 0) {
        v = -1;
        if (!json_get_int(line, "on", &v)) return send_error(id, "missing enabled");
    }
    s_control.turbo_enabled = v != 0 ? 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, s_control.turbo_enabled);
}

void handle_turbo_state(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, s_control.turbo_enabled);
}

void handle_pause(int id, const char*) {
    send_error(id, "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead "
                   "of synthesizing a snapshot");
}

void handle_continue(int id, const char*) { send_error(id, "continue is removed (pause is removed; nothing to resume)"); }

void handle_step(int id, const char*) {
    send_error(id, "step is removed; query a ring buffer over the window of interest instead of advancing N frames "
                   "synchronously");
}

void handle_run_to_frame(int id, const char*) {
    send_error(id, "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer "
                   "instead");
}

void handle_quit(int id, const char*) {
    // The reply has to go out first, because the server is shut down next and std::exit does not
    // return. std::exit runs static destructors and atexit handlers but does not unwind the stack,
    // so objects local to the callers are not destroyed.
    send_ok(id);
    // The hook is optional; without it the exit goes ahead with no origin recorded.
    if (host_info().set_exit_origin) host_info().set_exit_origin("tcp_quit");
    debug_server_shutdown();
    std::exit(0);
}

void handle_dirty_break_range(int id, const char* line) {
    uint32_t lo = 0, hi = 0;
    if (!request_addr(line, "lo", &lo)) return send_error(id, "missing lo");
    if (!request_addr(line, "hi", &hi)) return send_error(id, "missing hi");
    // An empty or reversed window is refused. All checks come before the first write, so a bad
    // request leaves the previous window and its active state intact.
    if (lo >= hi) return send_error(id, "invalid range");
    ControlState& c = s_control;
    c.dirty_break_lo = lo;
    c.dirty_break_hi = hi;
    // Clears the last-hit fields so that a state query after re-arming does not show registers
    // belonging to the old window.
    c.target = c.ra = c.a0 = c.a1 = c.a2 = c.a3 = c.sp = c.frame = 0;
    c.dirty_break_active = 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

void handle_dirty_break_clear(int id, const char*) {
    // Drops only the active flag. The bounds and last-hit fields remain, and
    // handle_dirty_break_state still reports them with active false.
    s_control.dirty_break_active = 0;
    send_ok(id);
}

void handle_dirty_break_state(int id, const char*) {
    const ControlState& c = s_control;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":%" PRIu64
                          ",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
                          "\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u,\"paused\":false}",
                          id, c.dirty_break_active ? "true" : "false", c.dirty_break_lo, c.dirty_break_hi,
                          c.dirty_break_hits, c.target, c.ra, c.a0, c.a1, c.a2, c.a3, c.sp, c.frame);
}

}  // namespace kv::debug
