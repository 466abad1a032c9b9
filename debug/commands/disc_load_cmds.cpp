// How the game loads from disc: the CD DMA log, read bursts and timing of the controller,
// interrupts overwritten before the guest saw them, the instant-disc rate, and the load turbo
// of the presentation loop with its audio sink and its log of load-state edges.
#include <cinttypes>
#include <cstdio>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/host_info.h"
#include "debug/server/request.h"
#include "host/present_services.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_services.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/dma.h"
#include "runtime/spu/audio_out.h"

namespace kv::debug {

// These handlers read optional arguments from the request line, apply a change if one is asked
// for, and answer with one JSON object carrying the request id. The settings commands write first
// and read the state back for the reply, so leaving the argument out makes them a plain query. The
// read log and the load edges clip their window to what was recorded and walk it oldest first,
// streaming entries between an opening and a closing send. Switches and counters of the
// presentation loop are reached through HostInfo, whose pointers may be null and are tested before
// use.
void handle_cd_read_log(int id, const char* line) {
    int tail = 256, lba_lo = -1, lba_hi = -1, max_entries = 65536;
    json_get_int(line, "tail", &tail);
    json_get_int(line, "lba_lo", &lba_lo);
    json_get_int(line, "lba_hi", &lba_hi);
    json_get_int(line, "max_entries", &max_entries);
    const uint32_t total = cd_dma_log_get_total();
    // A negative tail becomes a huge unsigned number, so it selects the whole log, up to the cap
    // of 65536 on the next line.
    uint32_t window = total < uint32_t(tail) ? total : uint32_t(tail);
    if (window > 65536) window = 65536;
    // The count sent here is the size of the window before filtering, so the array can hold fewer
    // entries.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, total, int(window));
    int listed = 0;
    // The walk starts at the oldest entry of the window, so a small max_entries cuts off the
    // newest matches.
    for (uint32_t i = total - window; i < total && listed < max_entries; ++i) {
        int32_t lba = -1;
        uint32_t dest = 0, size = 0;
        cd_dma_log_get_entry(i, &lba, &dest, &size);
        // Both bounds are inclusive. Left at -1 they let every sector through: no valid lba is
        // below -1, and -1 as unsigned is 4294967295. An entry whose lba stays at the preset -1 is
        // dropped.
        if (lba < 0 || lba < lba_lo || uint32_t(lba) > uint32_t(lba_hi)) continue;
        debug_server_send_fmt("%s{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":%u}", listed++ ? "," : "", lba, dest, size);
    }
    debug_server_send_line("]}\n");
}

void handle_cdrom_instant_rate(int id, const char* line) {
    int n = 0;
    json_get_int(line, "n", &n);
    // Zero or a negative n leaves the rate alone, and the reply then reports the current one.
    if (n > 0) cdrom_set_instant_rate(n);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"instant_max_per_frame\":%d}\n", id, cdrom_get_instant_rate());
}

void handle_cd_overwrite(int id, const char*) {
    // The controller does not count overwritten interrupts, so every counter reads 0.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"overwrites\":0,\"first\":{\"prev_int\":0,\"new_int\":0,\"frame\":0},"
                          "\"last\":{\"prev_int\":0,\"new_int\":0,\"frame\":0}}\n",
                          id);
}

void handle_cdrom_bursts(int id, const char* line) {
    // The limit of 128 passed here matches the array below; raise both together, along with the
    // loop bound.
    const int count = request_count(line, "count", 32, 128);
    CdReadBurst bursts[128];
    const uint64_t n = cdrom_get_bursts(bursts, uint32_t(count));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", id,
                          cdrom_get_burst_total(), cdrom_get_instant_rate());
    // Frames are counted inclusively, so a burst from frame 10 to frame 12 reports 3, while ms is
    // the plain difference of the two time stamps.
    for (uint64_t i = 0; i < n && i < 128; ++i) {
        const CdReadBurst& b = bursts[i];
        debug_server_send_fmt("%s{\"start_frame\":%u,\"end_frame\":%u,\"frames\":%u,\"ms\":%" PRIu64
                              ",\"sectors\":%u,\"rate\":%u,\"divisor\":%u}",
                              i ? "," : "", b.first_frame, b.last_frame, b.last_frame - b.first_frame + 1,
                              b.last_ms - b.first_ms, b.sectors, uint32_t(b.rate), uint32_t(b.divisor));
    }
    debug_server_send_line("]}\n");
}

void handle_cdrom_timing(int id, const char* line) {
    int reset = 0;
    json_get_int(line, "reset", &reset);
    // The reset comes before the statistics are read, so this reply already shows the state after
    // it. Only the value 1 resets.
    if (reset == 1) cdrom_timing_reset();
    char stats[2048] = "";
    cdrom_timing_stats_json(stats, sizeof stats);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}\n", id, stats);
}

void handle_turbo_loads(int id, const char* line) {
    const HostInfo& host = host_info();
    int n = -1;
    json_get_int(line, "n", &n);
    // Values other than 0 and 1 change nothing. The flag belongs to the host and is written
    // through its pointer; without one, the reply reports enabled as 0.
    if ((n == 0 || n == 1) && host.turbo_loads_enabled) *host.turbo_loads_enabled = n == 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%d,\"turbo_frames\":%" PRIu64
                          "}\n",
                          id, host.turbo_loads_enabled && *host.turbo_loads_enabled ? 1 : 0, cdrom_load_in_progress(),
                          fntrace_is_game_started(), host.turbo_loads_frames ? *host.turbo_loads_frames : 0);
}

void handle_turbo_audio_sink(int id, const char* line) {
    const HostInfo& host = host_info();
    int n = -1;
    json_get_int(line, "n", &n);
    // This sets the request to use the sink, whereas the active field in the reply is read from a
    // separate global of the audio output.
    if ((n == 0 || n == 1) && host.turbo_audio_sink_enabled) *host.turbo_audio_sink_enabled = n == 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"active\":%d,\"discarded_spu_frames\":%" PRIu64 "}\n", id,
                          host.turbo_audio_sink_enabled && *host.turbo_audio_sink_enabled ? 1 : 0,
                          g_turbo_audio_sink_active, g_turbo_audio_sink_frames);
}

void handle_load_transitions(int id, const char* line) {
    const HostInfo& host = host_info();
    const int count = request_count(line, "count", 128, 512);
    const uint64_t total = host.load_transition_total ? host.load_transition_total() : 0;
    // Taking the smaller of the two keeps total - n from wrapping below zero.
    const uint64_t n = total < uint64_t(count) ? total : uint64_t(count);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"edges\":[", id, total);
    bool first = true;
    for (uint64_t s = total - n; s < total; ++s) {
        LoadTransitionRecord r{};
        // The host can refuse a sequence number, and such edges are skipped. The comma therefore
        // depends on the first flag and not on the loop index.
        if (!host.load_transition_get || !host.load_transition_get(s, &r)) continue;
        debug_server_send_fmt("%s{\"seq\":%" PRIu64 ",\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,"
                              "\"load_run\":%u}",
                              first ? "" : ",", s, r.frame, r.time_ms, r.cd_read, r.loading, r.accel, r.load_run);
        first = false;
    }
    debug_server_send_line("]}\n");
}

}  // namespace kv::debug
