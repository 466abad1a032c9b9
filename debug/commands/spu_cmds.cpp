// The SPU, its voice and audio event rings, the audio taps and the host audio output.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/dump_file.h"
#include "debug/server/request.h"
#include "runtime/spu/audio_out.h"
#include "runtime/spu/audio_taps.h"
#include "runtime/spu/spu.h"

namespace kv::debug {

namespace {

// Size of the sound RAM in bytes, 512 KiB. The spu_ram command checks its byte address against it
// and shortens reads that would cross the end.
constexpr uint32_t kSpuRamBytes = 524288;

// Used by the event commands both when the record array cannot be allocated and when the reply
// text cannot.
void send_alloc_error(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"alloc\"}", id); }

// An unlisted kind becomes "?", so the reply keeps its shape when an event carries another code.
const char* spu_event_name(uint8_t kind) {
    switch (kind) {
    case 1: return "KEYON";
    case 2: return "KEYOFF";
    case 3: return "END_STOP";
    case 4: return "END_LOOP";
    case 5: return "IRQ";
    default: return "?";
    }
}

// "start" and "count" of audio_wav: a text with base detection, else a number like the id.
int64_t wav_arg(const char* line, const char* key, int64_t def, bool is_signed) {
    // The text form is tried first, since it can carry 64-bit values and a base prefix: "0x10" is
    // 16 and "010" is 8. Text that is no number gives 0 and not def. The plain number form goes
    // through int, so def must fit in an int, as the -1 and 0 passed here do.
    char buf[32];
    // The unsigned form turns "-1" into the largest 64-bit value, which becomes -1 again in the
    // result; audio_wav then treats that count as its maximum.
    if (json_get_str(line, key, buf, sizeof buf))
        return is_signed ? int64_t(std::strtoll(buf, nullptr, 0)) : int64_t(std::strtoull(buf, nullptr, 0));
    int v = int(def);
    json_get_int(line, key, &v);
    return v;
}

}  // namespace

// Joins two snapshots taken by separate calls: levels and frame counters come from spu_debug_info,
// while the voice masks, reverb, noise and sweep state come from spu_get_global_state.
void handle_spu_status(int id, const char*) {
    SpuDebugInfo d{};
    spu_debug_info(&d);
    SpuGlobalState g{};
    spu_get_global_state(&g);
    // The 24 voices are split over two halves, 16 in the first and 8 in the second. Halves 0x8001
    // and 0x0003 give 0x038001, which is voices 0, 15, 16 and 17. The mask drops the unused top
    // bits so that six hex digits suffice.
    const uint32_t pmon = (g.pmon[0] | uint32_t(g.pmon[1]) << 16) & 0xFFFFFF;
    const uint32_t non = (g.non[0] | uint32_t(g.non[1]) << 16) & 0xFFFFFF;
    const uint32_t eon = (g.eon[0] | uint32_t(g.eon[1]) << 16) & 0xFFFFFF;
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"active_mask\":\"0x%06X\",\"main_l\":%d,\"main_r\":%d,\"cd_l\":%d,"
        "\"cd_r\":%d,\"key_on_count\":%u,\"render_frames\":%" PRIu64 ",\"nonzero_frames\":%" PRIu64 ",\"last_peak\":%d,"
        "\"peak\":%d,\"cd_frames\":%u,\"cd_push_frames\":%" PRIu64 ",\"cd_overflow_frames\":%" PRIu64
        ",\"cd_underflow_frames\":%" PRIu64 ",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\","
        "\"irq_flag\":%u,\"irq_addr\":\"0x%05X\",\"reverb_on\":%u,\"reverb_mbase\":\"0x%05X\",\"reverb_cur\":\"0x%05X\","
        "\"capture_pos\":\"0x%03X\",\"noise_lfsr\":\"0x%04X\",\"sweep_l_mask\":\"0x%06X\",\"sweep_r_mask\":\"0x%06X\","
        "\"sweep_main\":%u}",
        id, d.ctrl, d.active_mask & 0xFFFFFF, d.main_l, d.main_r, d.cd_l, d.cd_r, d.key_on_count, d.render_frames,
        d.nonzero_frames, d.last_peak, d.peak, d.cd_frame_count, d.cd_push_frames, d.cd_overflow_frames,
        d.cd_underflow_frames, pmon, non, eon, g.endx & 0xFFFFFF, g.irq_flag, g.irq_addr & 0xFFFFF, g.reverb_enabled,
        g.reverb_base & 0xFFFFF, g.rev_cur & 0xFFFFF, g.capture_pos & 0xFFF, g.noise_lfsr & 0xFFFF,
        g.sweep_mask_l & 0xFFFFFF, g.sweep_mask_r & 0xFFFFFF, g.main_sweep_mask);
}

// Builds the global registers and all 24 voices into one fixed reply of 16384 characters, so
// fields added to a voice count 24 times against that size.
void handle_spu_voices(int id, const char*) {
    SpuGlobalState g{};
    spu_get_global_state(&g);
    ReplyText t(16384);
    t.add("{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"main_l\":\"0x%04X\",\"main_r\":\"0x%04X\",\"kon\":\"0x%06X\","
          "\"koff\":\"0x%06X\",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\","
          "\"active_mask\":\"0x%06X\",\"voices\":[",
          id, g.ctrl, g.main_l, g.main_r, g.kon & 0xFFFFFF, g.koff & 0xFFFFFF,
          (g.pmon[0] | uint32_t(g.pmon[1]) << 16) & 0xFFFFFF, (g.non[0] | uint32_t(g.non[1]) << 16) & 0xFFFFFF,
          (g.eon[0] | uint32_t(g.eon[1]) << 16) & 0xFFFFFF, g.endx & 0xFFFFFF, g.active_mask & 0xFFFFFF);
    for (uint32_t v = 0; v < 24; ++v) {
        SpuVoiceState s{};
        spu_get_voice_state(v, &s);
        // The start and loop registers count in units of 8 bytes, so they are multiplied to be
        // comparable with cur_addr and repeat_addr: 0x1000 is shown as 0x08000. The envelope is
        // cast to 16 bits because a negative value would otherwise print with eight digits.
        t.add("%s{\"v\":%u,\"active\":%d,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\",\"start\":\"0x%05X\","
              "\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"cur_addr\":\"0x%05X\","
              "\"repeat_addr\":\"0x%05X\",\"flags\":\"0x%02X\",\"sample_idx\":%d,\"phase\":\"0x%04X\",\"env\":\"0x%04X\","
              "\"env_phase\":%d,\"vol_cur_l\":%d,\"vol_cur_r\":%d}",
              v ? "," : "", v, s.active, s.vol_l, s.vol_r, s.pitch, uint32_t(s.start) * 8, uint32_t(s.loop) * 8, s.adsr_lo,
              s.adsr_hi, s.cur_addr, s.repeat_addr, s.flags, s.sample_idx, s.phase, uint16_t(s.env), s.env_phase,
              s.eff_vol_l, s.eff_vol_r);
    }
    t.add("]}");
    t.send();
}

// Reads up to 4096 bytes of sound RAM. An address outside the RAM is not an error here: the reply
// is still ok, with len 0 and no hex digits.
void handle_spu_ram(int id, const char* line) {
    int addr_arg = 0;
    json_get_int(line, "addr", &addr_arg);
    // A negative address becomes a very large one and fails the range check below.
    const uint32_t addr = uint32_t(addr_arg);
    const int len = request_count(line, "len", 16, 4096);
    uint32_t n = 0;
    std::vector<uint8_t> bytes(size_t(len), 0);
    if (addr < kSpuRamBytes) {
        // Cuts the read at the end of the RAM: address 524280 with len 16 leaves 8 bytes. The next
        // line then replaces n with the count that spu_ram_peek returns, and that count is what
        // the reply shows.
        n = uint32_t(len) < kSpuRamBytes - addr ? uint32_t(len) : kSpuRamBytes - addr;
        n = spu_ram_peek(addr, bytes.data(), n);
    }
    const std::string hex = hex_bytes(bytes.data(), n, true);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%05X\",\"len\":%u,\"hex\":\"%s\"}", id, addr, n, hex.c_str());
}

// Fetches the events into a temporary array first, because the number returned decides the size of
// the reply: 256 characters for each event and 256 for the frame around them.
void handle_spu_events(int id, const char* line) {
    const int count = request_count(line, "count", 256, 4096);
    // The nothrow form returns null on failure, which lets the client get an error reply instead
    // of an exception leaving the handler.
    std::unique_ptr<SpuEvent[]> ev(new (std::nothrow) SpuEvent[size_t(count)]);
    if (!ev) return send_alloc_error(id);
    const uint32_t n = spu_event_get(ev.get(), uint32_t(count));
    ReplyText t(size_t(n) * 256 + 256);
    if (!t.ok()) return send_alloc_error(id);
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"count\":%u,\"events\":[", id, spu_event_total(), n);
    for (uint32_t i = 0; i < n; ++i) {
        const SpuEvent& e = ev[i];
        // The adsr and volume words each pack two 16-bit values, with the low half being adsr_lo
        // or vol_l. An adsr of 0x1FC080FF is shown as 0x80FF and 0x1FC0.
        t.add("%s{\"seq\":%" PRIu64 ",\"frame\":%u,\"kind\":\"%s\",\"v\":%d,\"pitch\":\"0x%04X\",\"addr\":\"0x%05X\","
              "\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\"}",
              i ? "," : "", e.seq, e.frame, spu_event_name(e.kind), e.voice, e.pitch, e.address, e.adsr & 0xFFFF,
              e.adsr >> 16, e.volume & 0xFFFF, e.volume >> 16);
    }
    t.add("]}");
    t.send();
}

void handle_spu_events_reset(int id, const char*) {
    spu_event_reset();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

// Combines the counters of the audio taps with those of the host output. Underruns appear twice on
// purpose of the reply's layout: the outer one comes from the tap statistics, the one inside "out"
// from psx_audio_out_stats.
void handle_audio_stats(int id, const char*) {
    AudioTraceStats s{};
    audio_trace_get_stats(&s);
    double fill = 0, target = 0, correction = 0;
    uint64_t underruns = 0, drops = 0;
    int legacy = 0, host_rate = 0;
    const int active = psx_audio_out_stats(&fill, &target, &underruns, &drops, &correction, &legacy, &host_rate);
    // The index is the tap number used for the arrays in s and for audio_trace_tap_rate, so the
    // names must keep this order.
    static const char* const kTaps[3] = {"spu_out", "cd_in", "host"};
    ReplyText t(4096);
    t.add("{\"id\":%d,\"ok\":true,\"taps\":[", id);
    for (uint32_t i = 0; i < 3; ++i)
        t.add("%s{\"name\":\"%s\",\"frames\":%" PRIu64 ",\"nonzero\":%" PRIu64 ",\"audible\":%" PRIu64
              ",\"peak\":%d,\"rate\":%u}",
              i ? "," : "", kTaps[i], s.total[i], s.nonzero[i], s.audible[i], s.peak[i], audio_trace_tap_rate(i));
    t.add("],\"pump_calls\":%" PRIu64 ",\"pump_skips\":%" PRIu64 ",\"underruns\":%" PRIu64
          ",\"queue_hiwater\":%u,\"queue_lowater\":%u,\"mutes\":%" PRIu64 ",\"unmutes\":%" PRIu64
          ",\"events_total\":%" PRIu64 ",\"out\":{\"active\":%d,\"mode\":\"%s\",\"host_rate\":%d,\"fill_ms\":%.1f,"
          "\"target_ms\":%.1f,\"underruns\":%" PRIu64 ",\"overflow_drops\":%" PRIu64 ",\"correction\":%.5f}}",
          s.pump_calls, s.pump_skips, s.underruns, s.queue_hiwater, s.queue_lowater, s.mutes, s.unmutes, s.events_total,
          active, legacy ? "legacy-push" : "bridge-pull", host_rate, fill, target, underruns, drops, correction);
    t.send();
}

// Writes part of one audio tap to a WAV file in two passes: the first only asks how many frames
// there are, the second opens the file and writes them. A bad tap or an empty ring is therefore
// found before any file is opened.
void handle_audio_wav(int id, const char* line) {
    char path[512];
    if (!json_get_str(line, "path", path, sizeof path))
        return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"missing path\"}", id);
    int tap = 0;
    json_get_int(line, "tap", &tap);
    const int64_t start = wav_arg(line, "start", -1, true);
    const int64_t count = wav_arg(line, "count", 0, false);
    // A negative or too large count becomes 4194304 frames. A count of 0, which is also the
    // default, is passed on as 0.
    const uint32_t n = uint32_t(count > 4194304 || count < 0 ? 4194304 : count);
    // A negative tap is refused before the cast, which would turn it into a large index.
    int64_t frames = tap < 0 ? -1 : audio_trace_wav_frames(uint32_t(tap), start, n, nullptr);
    std::string shown, why;
    if (frames >= 0) {
        std::FILE* f = dump_open(path, &shown, &why);
        if (!f) return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"%s\"}", id, why.c_str());
        // The result of the write replaces the count of the first pass, so the check below catches
        // a failure in either one, and the reply gives the frames written.
        frames = audio_trace_write_wav(uint32_t(tap), f, start, n);
    }
    if (frames < 0)
        return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"dump failed (bad tap/path or empty ring)\"}", id);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tap\":%d,\"path\":\"%s\",\"frames\":%" PRId64
                          ",\"rate\":%u,\"tap_total\":%" PRIu64 "}",
                          id, tap, json_text(shown.c_str()).c_str(), frames, audio_trace_tap_rate(uint32_t(tap)), audio_trace_tap_total(uint32_t(tap)));
}

// Works like spu_events, with up to 8192 events and 192 characters for each. The smp key carries
// tap0_total, which ties an event to a position in the first tap.
void handle_audio_events(int id, const char* line) {
    const int count = request_count(line, "count", 256, 8192);
    std::unique_ptr<AudioEvent[]> ev(new (std::nothrow) AudioEvent[size_t(count)]);
    if (!ev) return send_alloc_error(id);
    const uint32_t n = audio_trace_events_get(ev.get(), uint32_t(count));
    ReplyText t(size_t(n) * 192 + 256);
    if (!t.ok()) return send_alloc_error(id);
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"count\":%u,\"events\":[", id, audio_trace_events_total(), n);
    for (uint32_t i = 0; i < n; ++i) {
        const AudioEvent& e = ev[i];
        t.add("%s{\"seq\":%" PRIu64 ",\"smp\":%" PRIu64 ",\"frame\":%u,\"kind\":\"%s\",\"a\":\"0x%X\",\"b\":\"0x%X\"}",
              i ? "," : "", e.seq, e.tap0_total, e.frame, audio_trace_event_name(e.kind), uint32_t(e.a), e.b);
    }
    t.add("]}");
    t.send();
}

}  // namespace kv::debug
