// Netplay diagnostics: "saves/netplay/net_diag.jsonl" (one summary of the match, then status
// records a few times a second) and the switch of the starvation lines. Nothing here changes
// what the match does, and a file that cannot be opened is tried again on the next call.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "config/crc32.h"
#include "config/switches.h"
#include "netplay/rnet/rnet_transport.h"
#include "netplay/session/netplay.h"
#include "netplay/session/np_state.h"
#include "netplay/session/rollback_side.h"
#include "netplay/rollback/rb_engine.h"
#include "netplay/rollback/rbe_digest.h"
#include "netplay/rollback/rbe_sched.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_services.h"
#include "runtime/core/clock.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/gpu/gpu.h"
#include "runtime/mdec/mdec.h"
#include "runtime/sio/sio.h"

namespace {

std::FILE* g_diag_file = nullptr;
// Generation of the session the open file belongs to. When g_np moves on to another one, the tick
// closes the file and starts it afresh.
uint32_t g_diag_file_session = 0;
bool g_diag_summary_written = false;
// 0 stands for nothing written since the last close, which lets the next record through without
// waiting for the interval.
uint64_t g_diag_last_write_ms = 0;
bool g_diag_mkdir_done = false;
// -1 until the first tick reads the switches. The answer and the interval are then kept for the
// rest of the process, so changing the switches later has no effect here.
int s_diag_on = -1;
uint32_t s_interval_ms = 0;

// Indexed by the session's ice_state, so the order is fixed: diag_path and the tick test 3 and 4
// (link up) and 5 (failed) by number.
const char* kIceStates[] = {"idle", "gathering", "connecting", "connected", "completed", "failed"};

const char* ice_state_name(uint32_t s) { return s < 6 ? kIceStates[s] : "idle"; }

// The order of the tests decides: without ICE the path is "lan" whatever the stats hold, and a
// failure hides a path that was found earlier. With no path reported, a link that is up gives
// "unknown" and one still being made gives "pending". The result may point into st, so it must not
// outlive it.
const char* diag_path(const RNetSessionStats& st) {
    if (!g_np.ice) return "lan";
    if (st.ice_state == 5) return "failed";
    if (st.path[0]) return st.path;
    return st.ice_state == 3 || st.ice_state == 4 ? "unknown" : "pending";
}

bool path_known(const char* p) {
    const std::string_view v = p ? p : "";
    return !v.empty() && v != "pending" && v != "unknown";
}

}  // namespace

// Resets the summary flag and the write time along with the file, so that the next file opens with
// its own summary. Calling it with no file open is harmless.
void np_diag_close() {
    if (g_diag_file) std::fclose(g_diag_file);
    g_diag_file = nullptr;
    g_diag_summary_written = false;
    g_diag_last_write_ms = 0;
}

extern "C" {

// Prepares text for the inside of a JSON string: control characters are dropped, quotes and
// backslashes get a backslash in front. limit does not count the terminator, so out needs limit +
// 1 bytes. Null input gives an empty string.
void np_diag_escape(const char* in, char* out, size_t limit) {
    size_t n = 0;
    for (const char* p = in ? in : ""; *p; ++p) {
        // Through a plain signed char, bytes from 0x80 up would compare as below 0x20 and UTF-8
        // text would lose them.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20) continue;
        const bool esc = c == '"' || c == '\\';
        // An escaped pair is written whole or not at all. With limit 2, the input a" gives just a,
        // since the pair would need bytes 2 and 3. Stopping rather than skipping keeps the output
        // a prefix of the input.
        if (n + (esc ? 2 : 1) > limit) break;
        if (esc) out[n++] = '\\';
        out[n++] = char(c);
    }
    out[n] = '\0';
}

// Maps the path to the kind of help the link needed: "relay" becomes "turn", and "srflx" or
// "prflx" becomes "stun". The ICE flag is tested before the path words, so a LAN match reads "lan"
// for whatever path is passed.
const char* np_diag_ice_nat(const char* path) {
    const std::string_view p = path ? path : "";
    if (!g_np.ice) return "lan";
    if (p.empty() || p == "pending") return "pending";
    if (p == "failed") return "failed";
    if (p == "relay") return "turn";
    if (p == "srflx" || p == "prflx") return "stun";
    if (p == "host") return "host";
    return "unknown";
}

// A non-empty text in the first switch settles it both ways: "0" keeps the lines off even when the
// starvation switch is on. That second switch counts only when the first has no text.
int np_delay_sync_diag_enabled(void) {
    const char* v = kv::switch_text(kv::Switch::NetDelaySyncDiag);
    if (v && v[0]) return v[0] != '0';
    return kv::switch_on(kv::Switch::NetStarvationDiag) ? 1 : 0;
}

void psx_netplay_diag_tick(void) {
    if (s_diag_on < 0) {
        s_diag_on = kv::switch_on(kv::Switch::NetDiag) ? 1 : 0;
        const char* v = kv::switch_text(kv::Switch::NetDiagHz);
        // Without a rate it is 2 a second, which makes 500 ms. Zero, negative or non-numeric text
        // ends up as 1 (1000 ms) and the top is 30 (33 ms), so the division below has no zero
        // divisor.
        long hz = v && v[0] ? std::strtol(v, nullptr, 10) : 2;
        if (hz <= 0) hz = 1;
        if (hz > 30) hz = 30;
        s_interval_ms = uint32_t(1000 / hz);
    }
    if (!s_diag_on || !g_np.enabled || !g_np.session) return;
    RNetSessionStats st{};
    rnet_session_get_stats(g_np.session, &st);
    const char* path = diag_path(st);
    // Holds the summary back while ICE is still looking for a path, because the path and addresses
    // go into it just once. A failed link ends the wait too, so that a match that did not connect
    // still leaves a record.
    if (!g_diag_summary_written && g_np.ice && st.ice_state != 5 && st.ice_state != 3 && st.ice_state != 4 &&
        !path_known(st.path))
        return;
    const uint64_t now = rnet_os_monotonic_ms();
    // The interval applies only once the summary is out. With 500 ms, a call 499 ms after the last
    // record returns and one at 500 ms writes.
    if (g_diag_last_write_ms && now - g_diag_last_write_ms < s_interval_ms && g_diag_summary_written) return;
    // A clock reading of 0 is stored as 1, since 0 means that nothing has been written.
    g_diag_last_write_ms = now ? now : 1;
    if (!g_diag_mkdir_done) {
        // Set before the attempt and whatever its outcome, so the directories are tried once per
        // process. One that already exists just makes mkdir fail, which is ignored.
        g_diag_mkdir_done = true;
        mkdir("saves", 0755);
        mkdir("saves/netplay", 0755);
    }
    if (g_diag_file && g_diag_file_session != g_np.session_generation) np_diag_close();
    if (!g_diag_file) {
        // Mode "w" empties the file, so it holds the records of the latest session opened and not
        // a running history.
        g_diag_file = std::fopen("saves/netplay/net_diag.jsonl", "w");
        if (!g_diag_file) return;
        // Line buffering hands a record over at its newline, so the file can be followed during
        // the match and keeps its finished lines if the process dies.
        std::setvbuf(g_diag_file, nullptr, _IOLBF, 4096);
        g_diag_file_session = g_np.session_generation;
        g_diag_summary_written = false;
        std::fprintf(stderr, "psx_netplay: diag writing %s (PSX_NET_DIAG_HZ interval %ums)\n",
                     "saves/netplay/net_diag.jsonl", s_interval_ms);
    }
    const char* transport = g_np.ice ? "ice" : "lan";
    const char* nat = np_diag_ice_nat(path);
    char local[128], remote[128];
    // 118 characters and the terminator fit the 128 bytes; the limits of the summary's buffers
    // below leave room in the same way.
    np_diag_escape(st.local_addr, local, 118);
    np_diag_escape(st.remote_addr, remote, 118);
    const uint32_t t_ms = uint32_t(now);
    if (!g_diag_summary_written) {
        char server[300], lobby[90], bind[90], peer[90], stun[150], turn[150];
        np_diag_escape(g_np.lobby_server, server, 278);
        np_diag_escape(g_np.lobby_id, lobby, 78);
        np_diag_escape(g_np.bind, bind, 78);
        np_diag_escape(g_np.peer, peer, 78);
        np_diag_escape(g_np.stun_host, stun, 138);
        np_diag_escape(g_np.turn_host, turn, 138);
        std::fprintf(g_diag_file,
                     "{\"type\":\"summary\",\"t_ms\":%u,\"match\":\"%s\",\"lobby_server\":\"%s\",\"lobby_id\":\"%s\","
                     "\"is_host\":%d,\"slot\":%d,\"session_id\":%u,\"input_delay\":%d,\"force_input_relay\":%d,"
                     "\"transport\":\"%s\",\"bind\":\"%s\",\"peer\":\"%s\",\"turn_configured\":%d,\"stun_host\":\"%s\","
                     "\"stun_port\":%u,\"turn_host\":\"%s\",\"turn_port\":%u,\"ice_state\":\"%s\",\"ice_path\":\"%s\","
                     "\"ice_nat\":\"%s\",\"ice_local\":\"%s\",\"ice_remote\":\"%s\"}\n",
                     t_ms, g_np.match_kind[0] ? g_np.match_kind : "unknown", server, lobby, g_np.is_host,
                     g_np.local_slot, g_np.session_id, g_np.delay, g_np.force_input_relay, transport, bind, peer,
                     g_np.turn_configured, stun, unsigned(g_np.stun_port), turn, unsigned(g_np.turn_port),
                     ice_state_name(st.ice_state), path, nat, local, remote);
        g_diag_summary_written = true;
    }
    const char* stall = rnet_admit_stall_name(st.stall_reason);
    // Rollback play admits without the session's lockstep admission: its own figures.
    char rb[320] = "";
    // Outside rollback rb stays empty, and the status record closes right after input_sends. The
    // text therefore has to begin with its own comma.
    if (g_np.rollback) {
        RbStats r{};
        np_rb_stats(&r);
        std::snprintf(rb, sizeof rb,
                      ",\"rb\":1,\"rb_phase\":%u,\"rb_episodes\":%u,\"rb_replay_ticks\":%llu,\"rb_mispredicts\":%u,"
                      "\"rb_invented\":%u,\"rb_refused\":%u,\"rb_divergences\":%u,\"rb_resolved\":%u,\"rb_stall_ms\":%llu,"
                      "\"rb_stall_max_ms\":%u,\"rb_stalls\":%u,\"rb_admit_stall\":\"%s\"",
                      psx_netplay_rb_phase(), r.episodes, (unsigned long long)r.replay_ticks, r.mispredicts, r.invented,
                      r.rewinds_refused, r.divergences, r.resolved_through, (unsigned long long)r.stall_ms,
                      r.stall_max_ms, r.stalls, rbe_sched_admit_stall_tag());
    }
    std::fprintf(g_diag_file,
                 "{\"t_ms\":%u,\"slot\":%d,\"transport\":\"%s\",\"ice_state\":\"%s\",\"ice_path\":\"%s\",\"ice_nat\":"
                 "\"%s\",\"turn\":%d,\"ice_local\":\"%s\",\"ice_remote\":\"%s\",\"running\":%d,\"sim_tick\":%u,"
                 "\"frames_finished\":%u,\"delay\":%u,\"stall\":\"%s\",\"stall_ms\":%u,\"stall_max_ms\":%u,"
                 "\"stall_streaks\":%u,\"consec_stalls\":%u,\"admit_ok\":%u,\"remote_lead\":%d,\"remote_wire\":%u,"
                 "\"peer_rx_age_ms\":%llu,\"peer_gone\":%d,\"desync\":%d,\"desync_tick\":%u,\"state_busy\":%d,"
                 "\"state_op\":%u,\"pkts_rx\":%u,\"input_sends\":%u%s}\n",
                 t_ms, g_np.local_slot, transport, ice_state_name(st.ice_state), path, nat,
                 std::string_view(path) == "relay" ? 1 : 0, local, remote, st.running ? 1 : 0, st.sim_tick,
                 g_np.frames_finished, unsigned(st.delay), stall && stall[0] ? stall : "unknown", st.stall_ms,
                 st.stall_max_ms, st.stall_episodes, st.stall_count, st.admits, st.remote_lead, st.remote_tip,
                 (unsigned long long)st.since_peer_ms, st.peer_bye ? 1 : 0, st.desync ? 1 : 0, st.desync_tick,
                 st.xfer_busy ? 1 : 0, unsigned(st.xfer_op), st.rx_datagrams, st.tx_input_datagrams, rb);
}

}  // extern "C"

// ---- Pad log and trace, Start bisect and Start consumer: lines on standard error that two
// peers' runs (or a netplay and an offline run) can be compared by.
namespace {

// Stricter than the other switches: "1" alone turns these traces on, while "10", "yes" or an empty
// text leaves them off.
bool exactly_one(kv::Switch s) {
    const char* v = kv::switch_text(s);
    return v && v[0] == '1' && v[1] == '\0';
}

// Cached answers with -1 for not read yet; each one is filled in by the first call of its own
// query.
int s_pad_log = -1, s_pad_trace = -1, s_bisect = -1, s_bisect_spin = -1, s_consumer = -1;

// Last button word seen at a trace point. Pad bits are active low, so 0xFFFF is a pad with nothing
// pressed, and have tells a real sample of that value from no sample.
struct Mem {
    uint16_t v = 0xFFFF;
    bool have = false;
};
Mem g_local_pad_prev, g_live_trace_prev, g_dev_trace_prev;
Mem g_sio_pad_prev[3];
// Tick, buttons and count of the latest apply at a port, used to notice the same word being
// applied again within one tick.
uint32_t g_sio_apply_sim[3];
uint16_t g_sio_apply_btn[3];
uint8_t g_sio_apply_n[3];
bool g_sio_apply_have[3];
uint32_t g_start_gest_up_sim = 0;
bool g_start_gest_up_valid = false;
// All ones means no staged Start press to pair with an apply at the port.
uint32_t g_start_gest_last_stage_down_sim = 0xFFFFFFFFu;
uint32_t s_bisect_lines = 0, s_consumer_lines = 0, g_start_consumer_offline_frame = 0;
struct ConsumerMem {
    uint32_t tick = 0;
    int start = 0;
    bool have = false;
} s_consumer_mem[3];
char s_ctx[96];

uint32_t tick_now() { return g_np.session ? rnet_session_sim_tick(g_np.session) : 0; }
uint32_t wall_ms() { return uint32_t(rnet_os_monotonic_ms()); }
// Bit 3 is Start and 0 means pressed, so going from ffff to fff7 is a press and the reverse a
// release.
const char* down_tag(uint16_t o, uint16_t n) { return (o & 8) && !(n & 8) ? " START↓" : ""; }
const char* up_tag(uint16_t o, uint16_t n) { return !(o & 8) && (n & 8) ? " START↑" : ""; }
bool online() { return g_np.enabled && g_np.session; }

// Reads its switch at the first call and announces itself then. pad_log works the same way, and
// the two can be on independently.
bool pad_trace() {
    if (s_pad_trace < 0) {
        s_pad_trace = exactly_one(kv::Switch::RbPadTrace) ? 1 : 0;
        if (s_pad_trace)
            std::fprintf(stderr, "kelvaroth: rb pad-trace ON (PSX_RB_PAD_TRACE=1 — dev/stage/tip/sio + VERDICT tags for "
                                 "Start doubles)\n");
    }
    return s_pad_trace == 1;
}

bool pad_log() {
    if (s_pad_log < 0) {
        s_pad_log = exactly_one(kv::Switch::RbPadLog) ? 1 : 0;
        if (s_pad_log)
            std::fprintf(stderr, "kelvaroth: rb pad-log ON (PSX_RB_PAD_LOG=1 — local edges + SIO apply; Start = bit3 → "
                                 "buttons=fff7)\n");
    }
    return s_pad_log == 1;
}

// Remembers the latest release only; the next Start press is measured against it.
void note_release(uint32_t tick) {
    g_start_gest_up_sim = tick;
    g_start_gest_up_valid = true;
}

// A press or release of Start seen at a trace point.
void start_edges(const char* src, uint32_t tick, uint16_t o, uint16_t n) {
    if ((o & 8) && !(n & 8)) np_pad_trace_start_down(src, tick);
    else if (!(o & 8) && (n & 8)) np_pad_trace_start_up(tick);
}

}  // namespace

extern "C" {

int np_pad_diag_enabled(void) { return pad_log() || pad_trace() ? 1 : 0; }

// Formats into one shared buffer, so the text holds until the next call and cannot be used twice
// with different values in one print. The rollback queries are made only when the match uses
// rollback.
const char* np_pad_trace_ctx(void) {
    std::snprintf(s_ctx, sizeof s_ctx, "tip_hold=%d resim=%d episode=%d D=%d", 0,
                  g_np.rollback ? psx_netplay_rb_is_resimulating() : 0, g_np.rollback ? psx_netplay_rb_active() : 0,
                  g_np.delay);
    return s_ctx;
}

void np_pad_trace_start_up(uint32_t tick) {
    if (pad_trace()) note_release(tick);
}

// Judges a press by its distance from the last release. Released at 100, a press at 102 has gap 2
// and is called a pulse, one at 130 a multipress, and one at 161 (gap 61) passes without a
// verdict.
void np_pad_trace_start_down(const char* src, uint32_t tick) {
    if (!pad_trace()) return;
    if (g_start_gest_up_valid) {
        // Unsigned on purpose of the range tests: a press at a lower tick than the release wraps
        // to a huge gap and gets no verdict.
        const uint32_t gap = tick - g_start_gest_up_sim;
        if (gap <= 2)
            std::fprintf(stderr, "kelvaroth: rb pad-trace VERDICT pulse src=%s sim=%u gap_after_up=%u (bounce/debounce hole ≤2) %s\n",
                         src, tick, gap, np_pad_trace_ctx());
        else if (gap <= 60)
            std::fprintf(stderr,
                         "kelvaroth: rb pad-trace VERDICT multipress src=%s sim=%u gap_after_up=%u (capture saw multiple "
                         "Start periods) %s\n",
                         src, tick, gap, np_pad_trace_ctx());
        // Uses the release up, so the same press arriving from a further trace point is not judged
        // against it again.
        g_start_gest_up_valid = false;
    }
    const std::string_view s = src ? src : "";
    // Only these two sources mark the moment the sample was taken, which np_pad_trace_port later
    // compares with the tick of the apply.
    if (s == "local" || s == "stage") g_start_gest_last_stage_down_sim = tick;
}

// Prints a changed word and, for the local seat, passes Start edges on to the gesture tracking. An
// unchanged word returns at once, so callers may report each sample without filtering.
void np_pad_log_edge(const char* source, int seat, uint32_t tick, uint16_t old_b, uint16_t new_b) {
    if (old_b == new_b || !np_pad_diag_enabled()) return;
    // With active-low bits a press is a bit that was 1 and is now 0: ffff to fff7 gives press 0008
    // and release 0000.
    const uint16_t press = old_b & ~new_b, release = new_b & ~old_b;
    std::fprintf(stderr, "kelvaroth: rb pad-edge %s slot=%d sim=%u buttons=%04x→%04x press=%04x release=%04x%s%s\n",
                 source ? source : "?", seat, tick, old_b, new_b, press, release, (press & 8) ? " START↓" : "",
                 (release & 8) ? " START↑" : "");
    const std::string_view s = source ? source : "";
    // Edges from "sio" are left out here: they are the delayed arrival of a press already followed
    // at its source, and would look like a second one.
    if (pad_trace() && seat == g_np.local_slot && (s == "local" || s == "stage" || s == "dev")) {
        if (press & 8) np_pad_trace_start_down(source, tick);
        else if (release & 8) note_release(tick);
    }
}

void psx_netplay_pad_trace_dev(int card, int fallback, int sdl_start, uint16_t buttons) {
    if (!online() || !pad_trace()) return;
    const uint16_t old_b = g_dev_trace_prev.have ? g_dev_trace_prev.v : 0xFFFF;
    // The first sample is printed even when nothing is pressed, as a starting point; after that
    // only changes are.
    if (g_dev_trace_prev.have && old_b == buttons) return;
    g_dev_trace_prev = {buttons, true};
    const uint32_t t = tick_now();
    std::fprintf(stderr,
                 "kelvaroth: rb pad-trace dev sim=%u ms=%u card=%d fallback=%d sdl_start=%d start_bit=%d "
                 "buttons=%04x→%04x%s%s %s\n",
                 t, wall_ms(), card, fallback, sdl_start, (buttons & 8) ? 0 : 1, old_b, buttons, down_tag(old_b, buttons),
                 up_tag(old_b, buttons), np_pad_trace_ctx());
    start_edges("dev", t, old_b, buttons);
}

// With new_latch set, the sample is the one taken for this tick. Without it the tick already has
// its sample, and the pad is merely watched so that a change falling between latches still shows
// in the trace.
void np_pad_trace_stage(const PsxNetPad* pad, int new_latch) {
    if (!np_pad_diag_enabled() && !psx_start_bisect_enabled()) return;
    const uint32_t t = tick_now();
    if (!new_latch) {
        if (!pad_trace()) return;
        const uint16_t old_b = g_live_trace_prev.have ? g_live_trace_prev.v : 0xFFFF;
        if (g_live_trace_prev.have && old_b == pad->buttons) return;
        g_live_trace_prev = {pad->buttons, true};
        std::fprintf(stderr, "kelvaroth: rb pad-trace live-only sim=%u (latched) buttons=%04x→%04x%s%s %s\n", t, old_b,
                     pad->buttons, down_tag(old_b, pad->buttons), up_tag(old_b, pad->buttons), np_pad_trace_ctx());
        if ((old_b & 8) && !(pad->buttons & 8)) np_pad_trace_start_down("live", t);
        else if (!(old_b & 8) && (pad->buttons & 8)) np_pad_trace_start_up(t);
        return;
    }
    if (np_pad_diag_enabled()) {
        const uint16_t old_b = g_local_pad_prev.have ? g_local_pad_prev.v : 0xFFFF;
        // This call also feeds the Start tracking, which is why the stage line after it makes no
        // edge call of its own.
        np_pad_log_edge("local", g_np.local_slot, t, old_b, pad->buttons);
        if (pad_trace() && (!g_local_pad_prev.have || old_b != pad->buttons))
            std::fprintf(stderr, "kelvaroth: rb pad-trace stage sim=%u buttons=%04x→%04x latch=new%s%s %s\n", t, old_b,
                         pad->buttons, down_tag(old_b, pad->buttons), up_tag(old_b, pad->buttons), np_pad_trace_ctx());
        g_local_pad_prev = {pad->buttons, true};
        // Brings the live memory up to the latched word; otherwise the next live-only call would
        // report this same edge again.
        g_live_trace_prev = {pad->buttons, true};
    }
}

// Follows what reaches a controller port, for seats 0 to 2. It first counts repeated applies, then
// logs the edge, then looks whether a Start press here belongs to a press seen when the sample was
// staged.
void np_pad_trace_port(int seat, uint16_t buttons) {
    if (!np_pad_diag_enabled() || seat < 0 || seat > 2) return;
    const uint32_t t = tick_now();
    // The count grows only for the same word in the same tick; another tick or other buttons start
    // again at 1. It stops at 255 so that the byte does not wrap to 0.
    if (g_sio_apply_have[seat] && g_sio_apply_sim[seat] == t && g_sio_apply_btn[seat] == buttons) {
        if (g_sio_apply_n[seat] < 255) ++g_sio_apply_n[seat];
    } else {
        g_sio_apply_sim[seat] = t;
        g_sio_apply_btn[seat] = buttons;
        g_sio_apply_n[seat] = 1;
        g_sio_apply_have[seat] = true;
    }
    const uint16_t old_b = g_sio_pad_prev[seat].have ? g_sio_pad_prev[seat].v : 0xFFFF;
    const bool changed = !g_sio_pad_prev[seat].have || old_b != buttons;
    np_pad_log_edge("sio", seat, t, old_b, buttons);
    g_sio_pad_prev[seat] = {buttons, true};
    if (!pad_trace()) return;
    const unsigned n = g_sio_apply_n[seat];
    if (changed || n > 1)
        std::fprintf(stderr, "kelvaroth: rb pad-trace sio sim=%u slot=%d buttons=%04x→%04x apply_n=%u%s%s %s\n", t, seat,
                     old_b, buttons, n, down_tag(old_b, buttons), up_tag(old_b, buttons), np_pad_trace_ctx());
    // From here on only a Start press at the port is of interest.
    if (!((old_b & 8) && !(buttons & 8))) return;
    if (n > 1)
        std::fprintf(stderr, "kelvaroth: rb pad-trace VERDICT dup_sio slot=%d sim=%u apply_n=%u (same sim Start↓ re-applied — §63 class) %s\n",
                     seat, t, n, np_pad_trace_ctx());
    if (g_start_gest_last_stage_down_sim != 0xFFFFFFFFu) {
        const uint32_t stage = g_start_gest_last_stage_down_sim;
        // An apply at a tick before the staged one counts as distance 0 instead of wrapping.
        const uint32_t delta = t > stage ? t - stage : 0;
        const uint32_t d = g_np.delay > 0 ? uint32_t(g_np.delay) : 0;
        // With a delay of 2, a press staged at 100 and applied at 102 is one press seen twice, and
        // so is an apply in the same tick. An apply at 101 prints nothing.
        if (t == stage || delta == d)
            std::fprintf(stderr,
                         "kelvaroth: rb pad-trace VERDICT sample_vs_apply stage_sim=%u sio_sim=%u delta=%u D=%d (real-delay "
                         "pair — not a double press) %s\n",
                         stage, t, delta, g_np.delay, np_pad_trace_ctx());
    }
}

// Forgets samples and gestures so that the next ones are compared with nothing. The cached
// switches stay as they are.
void np_pad_trace_reset(void) {
    g_local_pad_prev = g_live_trace_prev = g_dev_trace_prev = Mem{};
    for (int i = 0; i < 3; ++i) {
        g_sio_pad_prev[i] = Mem{};
        g_sio_apply_have[i] = false;
    }
    g_start_gest_up_valid = false;
    g_start_gest_last_stage_down_sim = 0xFFFFFFFFu;
}

// After a state load the old samples belong to another point in time. Taking the port words and
// the given sample as the new baseline keeps the jump itself from being logged as presses or
// releases.
void np_pad_trace_reseed_after_load(int local_seat, uint16_t sample) {
    for (uint32_t port = 0; port < 2; ++port) {
        g_sio_pad_prev[port] = {sio_get_pad_buttons_slot(port), true};
        // Dropping the apply record as well makes the first apply after the load count as 1, even
        // at a tick number that was seen before.
        g_sio_apply_have[port] = false;
        g_sio_apply_n[port] = 0;
    }
    if (local_seat == 0 || local_seat == 1) {
        g_local_pad_prev = g_live_trace_prev = g_dev_trace_prev = {sample, true};
    } else {
        g_local_pad_prev = g_live_trace_prev = g_dev_trace_prev = Mem{};
    }
    g_start_gest_up_valid = false;
    // If Start is still held in the sample, its staged tick is kept, so that the apply still on
    // its way can be paired with it.
    if (sample & 8) g_start_gest_last_stage_down_sim = 0xFFFFFFFFu;
}

int psx_start_bisect_enabled(void) {
    if (s_bisect < 0) {
        s_bisect = exactly_one(kv::Switch::StartBisect) ? 1 : 0;
        if (s_bisect)
            std::fprintf(stderr, "kelvaroth: start-bisect ON (PSX_START_BISECT=1 — every SDL/cap/stage/sio Start sample; "
                                 "hold Start 1s offline + online; compare streams)\n");
    }
    return s_bisect;
}

int psx_start_bisect_spin_log(void) {
    if (s_bisect_spin < 0) s_bisect_spin = exactly_one(kv::Switch::StartBisectSpin) ? 1 : 0;
    return s_bisect_spin;
}

void psx_start_bisect_log(const char* path, uint32_t tick, int sdl, int cap, int deb, int sio, int latch, int tip_hold,
                          int resim) {
    if (!psx_start_bisect_enabled()) return;
    // A negative argument means that the caller has no such reading at its trace point and prints
    // as "na", which keeps it apart from a real 0.
    auto v = [](int x) { return x < 0 ? "na" : x ? "1" : "0"; };
    std::fprintf(stderr,
                 "kelvaroth: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s deb=%s sio=%s latch=%d "
                 "tip_hold=%d resim=%d\n",
                 ++s_bisect_lines, online() ? "online" : "offline", path ? path : "?", wall_ms(), tick, v(sdl), v(cap),
                 v(deb), v(sio), latch ? 1 : 0, tip_hold ? 1 : 0, resim ? 1 : 0);
}

int psx_start_consumer_enabled(void) {
    if (s_consumer < 0) {
        s_consumer = exactly_one(kv::Switch::StartConsumer) ? 1 : 0;
        if (s_consumer)
            std::fprintf(stderr, "kelvaroth: start-consumer ON (PSX_START_CONSUMER=1 — per-sim Start bit at SIO apply; "
                                 "hold Start offline + online; compare game-visible timelines)\n");
    }
    return s_consumer;
}

// Gives offline runs a frame number to use where a netplay run has its tick: 1, 2, 3 and so on, or
// 0 with the switch off. It advances on every call while on, so call it once a frame.
uint32_t psx_start_consumer_offline_frame(void) {
    return psx_start_consumer_enabled() ? ++g_start_consumer_offline_frame : 0;
}

// Writes the timeline of Start for a port. A new tick gets a line even without a change; a repeat
// in the same tick is dropped unless Start differs, so a flip inside one tick stays visible.
void psx_start_consumer_note(int port, uint32_t tick, uint16_t buttons) {
    if (!psx_start_consumer_enabled() || port < 0 || port > 2) return;
    const int start = (buttons & 8) ? 0 : 1;
    ConsumerMem& m = s_consumer_mem[port];
    // Stays "-" for a first note and for an unchanged Start.
    const char* edge = "-";
    if (m.have) {
        if (m.start != start) edge = start ? "↓" : "↑";
        else if (m.tick == tick) return;
    }
    std::fprintf(stderr,
                 "kelvaroth: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u resim=%d\n",
                 ++s_consumer_lines, online() ? "online" : "offline", tick, port, start, edge, buttons, wall_ms(), 0);
    m = {tick, start, true};
}

}  // extern "C"

// ---- CD bisect: one line per finished tick with the drive's and the MDEC's state, over a tick
// window and for a span after a media resume, so that the two peers' lines can be diffed.
namespace {

struct CdBisect {
    // enabled is -1 until cd_bisect_init has run. lo and hi are both inside the window, while
    // arm_until is the first tick past the armed span, so 0 means not armed.
    int enabled = -1;
    uint32_t lo = 150, hi = 250, arm_span = 48;
    uint32_t arm_until = 0, last_tick = 0xFFFFFFFFu;
};
CdBisect s_cd;

// Digits only, at most 10 of them, into an unsigned 32-bit value.
bool read_u32(const char* b, const char* e, uint32_t* out) {
    // Ten digits hold the largest 32-bit value and fit easily in 64 bits, so the sum cannot
    // overflow before the range test. An empty span is refused.
    if (b == e || e - b > 10) return false;
    uint64_t v = 0;
    for (const char* p = b; p < e; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + uint64_t(*p - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    *out = uint32_t(v);
    return true;
}

void cd_bisect_init() {
    if (s_cd.enabled >= 0) return;
    NpCdBisectConfig c{};
    s_cd.enabled = np_cd_bisect_parse(kv::switch_text(kv::Switch::RbCdBisect), kv::switch_text(kv::Switch::RbCdBisectArm), &c);
    s_cd.lo = c.lo;
    s_cd.hi = c.hi;
    s_cd.arm_span = c.arm_span;
    if (s_cd.enabled)
        std::fprintf(stderr,
                     "kelvaroth: rb CD bisect ON sim=%u..%u +arm=%u after media flush_resume (per-tick crumbs + cd-cmd "
                     "ISSUE/QUEUE/DONE; diff peer lines by cyc, ignore resim=1)\n",
                     s_cd.lo, s_cd.hi, s_cd.arm_span);
}

// Condenses the drive's whole snapshot into one number, so a difference between peers shows even
// in a field that the line does not print.
uint32_t cd_digest() {
    static std::vector<uint8_t> buf;
    const uint32_t n = cdrom_snapshot_bytes();
    if (!n) return 0;
    // The buffer grows but does not shrink, so the checksum runs over n bytes and not over
    // buf.size(), which could take in leftovers of a longer snapshot.
    if (buf.size() < n) buf.resize(n);
    cdrom_snapshot_write(buf.data());
    return crc32_compute(buf.data(), n);
}

}  // namespace

extern "C" {

// Fills out with the defaults first, so it is usable on every return. A leading 0, an empty text
// or null is off; other text is on, with the window 150 to 250 unless it holds a good range.
int np_cd_bisect_parse(const char* value, const char* arm, NpCdBisectConfig* out) {
    *out = NpCdBisectConfig{150, 250, 48};
    const std::string_view v = value ? value : "";
    if (v.empty() || v[0] == '0') return 0;
    // The search starts at the second character, so a leading minus is not taken for the
    // separator. "300-400" gives lo 300 and hi 400.
    if (const size_t dash = v.find('-', 1); dash != std::string_view::npos) {
        uint32_t lo = 0, hi = 0;
        // Both ends are taken together or not at all: "400-300" or "300-x" keeps the default
        // window and the trace still runs.
        if (read_u32(v.data(), v.data() + dash, &lo) && read_u32(v.data() + dash + 1, v.data() + v.size(), &hi) &&
            lo <= hi) {
            out->lo = lo;
            out->hi = hi;
        }
    }
    if (arm && arm[0]) {
        char* end = nullptr;
        const unsigned long span = std::strtoul(arm, &end, 10);
        // end equal to arm means that no number was read. Spans outside 1 to 4095 keep the default
        // of 48.
        if (end != arm && span >= 1 && span <= 4095) out->arm_span = uint32_t(span);
    }
    return 1;
}

// Opens a second window that starts with a media resume; a span of 0 takes the configured one.
// Arming at 200 with 48 makes arm_until 248, printed as 200..247. A later call replaces the end,
// even with an earlier one.
void psx_netplay_cd_bisect_arm(uint32_t tick, uint32_t span) {
    cd_bisect_init();
    if (!s_cd.enabled) return;
    // Added in 64 bits and then capped, since a wrapped sum would end the window before it began.
    const uint64_t until = uint64_t(tick) + (span ? span : s_cd.arm_span);
    s_cd.arm_until = until > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(until);
    std::fprintf(stderr, "kelvaroth: rb CD bisect arm sim=%u..%u (media flush_resume)\n", tick, s_cd.arm_until - 1);
}

uint32_t np_cd_bisect_arm_until(void) { return s_cd.arm_until; }

int psx_netplay_cd_bisect_active_impl(void) {
    cd_bisect_init();
    if (!s_cd.enabled) return 0;
    const uint32_t t = g_np.enabled && g_np.session ? rnet_session_sim_tick(g_np.session) : 0;
    // The armed part tests the upper end only, so a tick from before the arming counts as well.
    // np_cd_bisect_tick applies the same test.
    return (t >= s_cd.lo && t <= s_cd.hi) || t < s_cd.arm_until ? 1 : 0;
}

// Ends the armed span and lets any tick number be printed again. The configured window stays.
void np_cd_bisect_reset(void) {
    s_cd.arm_until = 0;
    s_cd.last_tick = 0xFFFFFFFFu;
}

// Translated code keeps the CPU record's pc only at safe points; between them the address where
// execution goes on is the one the last interrupt check was made at (every control transfer).
static uint32_t np_guest_pc(const CPUState* cpu) {
    if (cpu && cpu->pc) return cpu->pc;
    if (const uint32_t resume = psx_compiled_irq_resume_pc()) return resume;
    return psx_last_irq_check_pc();
}

void np_cd_bisect_tick(uint32_t t) {
    cd_bisect_init();
    if (!s_cd.enabled || !g_np.cpu) return;
    // A tick already printed last is skipped, so calling twice for one tick gives one line.
    if (!((t >= s_cd.lo && t <= s_cd.hi) || t < s_cd.arm_until) || t == s_cd.last_tick) return;
    s_cd.last_tick = t;
    CdromDebugSnapshot cd{};
    cdrom_debug_snapshot(&cd);
    MdecDebugState md{};
    mdec_debug_get_state(&md);
    CoreDigestParts parts{};
    netplay_core_digest_parts(g_np.cpu, &parts);
    // Negative when there is no age to give; the line prints 0 for it.
    const int64_t age = mdec_color_age_cycles();
    std::fprintf(stderr,
                 "kelvaroth: rb cd-bisect sim=%u cyc=%llu csv=%u pc=%08x i_stat=%08x clk=%08x cd=%08x rd=%d reading=%d "
                 "present_d=%d pend=%d/%d pend_cmd=%02x div=%d lba=%d rMSF=%02d:%02d:%02d mode=%02x irq_f=%02x "
                 "irq_e=%02x sec_av=%d sec_pos=%d mdec_age=%llu mdec_busy=%u in=%u out=%u/%u depth24=%d xa=%d "
                 "fmv_pend=%d\n",
                 t, (unsigned long long)psx_cycle_count, interrupts_get_cycles_since_vblank(), np_guest_pc(g_np.cpu),
                 cd.interrupt_status, parts.clk, cd_digest(), cd.read_delay, cd.reading, cd.cycles_to_irq_presentation,
                 cd.second_response_active, cd.second_response_cycles, cd.second_response_cmd, cd.disc_speed_divisor,
                 cd.last_sector_lba, cd.read_minute, cd.read_second, cd.read_sector, cd.mode_reg, cd.irq_flag,
                 cd.irq_enable, cd.slot_unread > 0 ? 1 : 0, cd.slot_read_pos, (unsigned long long)(age < 0 ? 0 : age),
                 md.busy, md.received, md.output_position, md.output_length, gpu_display_is_depth24(),
                 cdrom_xa_stream_active() ? 1 : 0, cdrom_fmv_stream_pending() ? 1 : 0);
}

// An experiment switch is read once and says at its first reading that it is on.
static int experiment_once(int& v, kv::Switch sw, const char* what) {
    // v is the caller's own static, starting at -1, so each experiment is read and announced
    // separately. The assignment inside the test is what makes the message appear once, and only
    // when the switch is on.
    if (v < 0 && (v = exactly_one(sw) ? 1 : 0)) std::fprintf(stderr, "kelvaroth: start-bisect %s\n", what);
    return v;
}

int psx_start_bisect_no_gc_update_in_admit(void) {
    static int v = -1;
    return experiment_once(v, kv::Switch::StartBisectNoGcUpdate, "NO GameControllerUpdate in admit spin");
}

int psx_start_bisect_no_catchup(void) {
    static int v = -1;
    return experiment_once(v, kv::Switch::StartBisectNoCatchup, "NO catch-up budget");
}

int psx_start_bisect_no_tiphold_capture(void) {
    static int v = -1;
    return experiment_once(v, kv::Switch::StartBisectNoTipholdCapture, "NO TipHold capture refresh");
}

int psx_start_bisect_no_replay_produce(void) {
    static int v = -1;
    return experiment_once(v, kv::Switch::StartBisectNoReplayProduce, "NO Replay tip produce");
}

}  // extern "C"
