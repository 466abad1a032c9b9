// The per-frame history the recorder keeps: machine state of past frames, the watched RAM
// windows, and the ring of the last displayed pictures with their VRAM.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/dump_file.h"
#include "debug/server/request.h"
#include "debug/traces/frame_recorder.h"
#include "render/present/png_writer.h"

namespace kv::debug {

namespace {

// Answers questions about past frames from two rings, s_frame_history and s_disp_ring, both
// indexed by frame number modulo their size. Slots are reused, so a lookup has to establish that
// the slot still belongs to the frame asked for: in_buffer checks the history window, and
// ring_entry compares the frame number stored in the display entry. handle_set_snapshot chooses
// RAM addresses, and handle_read_frame_ram searches the copies held in a frame's record. The
// display handlers write a picture or its VRAM to a file and reply with the path.
uint64_t oldest_frame() { return s_history_count > kFrameHistorySize ? s_history_count - kFrameHistorySize : 0; }

// The window runs from the oldest frame up to, but not including, s_history_count. With a count of
// kFrameHistorySize + 5, the oldest frame is 5 and frames 0 to 4 are gone. Until the ring has
// filled, the oldest is 0, which also keeps the unsigned subtraction from wrapping.
bool in_buffer(uint64_t f) { return f >= oldest_frame() && f < s_history_count; }

// start and end of frame_range and frame_timeseries; false after an error reply.
bool frame_window(int id, const char* line, int* start, int* end) {
    *start = -1;
    *end = -1;
    // The result is not needed: a missing start stays at -1 and is refused by the test below.
    json_get_int(line, "start", start);
    const bool has_end = json_get_int(line, "end", end);
    if (!has_end || *start < 0 || *end < 0) {
        send_error(id, "missing start/end");
        return false;
    }
    // Both ends are included, so 0 to 199 is 200 frames and passes, while 0 to 200 is refused. An
    // end before the start also passes; the callers' loops then do not run and the reply holds an
    // empty array. The callers size their buffers for this limit, so raising it means enlarging
    // those too.
    if (*end - *start >= 200) {
        send_error(id, "max 200 frames per request");
        return false;
    }
    return true;
}

// The display entry of a frame for display_ring_get and display_ring_aux; null after an error
// reply. `name` receives the path.
const DisplayRingEntry* ring_entry(int id, const char* line, int* frame, char (&name)[512]) {
    *frame = -1;
    json_get_int(line, "frame", frame);
    // The comma operator sends the error and then yields null, which lets a single return
    // statement do both.
    if (*frame < 0) return send_error(id, "missing frame"), nullptr;
    if (!json_get_str(line, "path", name, sizeof name)) return send_error(id, "missing path"), nullptr;
    // The first slot's pixel pointer stands for the whole ring: if it is null, the ring counts as
    // not started.
    if (!s_disp_ring[0].pixels) return send_error(id, "display ring not started"), nullptr;
    const DisplayRingEntry& e = s_disp_ring[uint32_t(*frame) % kDisplayRingSize];
    // Frames that lie kDisplayRingSize apart share a slot, so a valid entry may belong to another
    // frame. Without the comparison the caller would get the wrong picture.
    if (!e.valid || e.frame != uint32_t(*frame)) return send_error(id, "frame not in display ring"), nullptr;
    return &e;
}

}  // namespace

void handle_history(int id, const char*) {
    // With no frames recorded, "newest" is sent as 0 because count - 1 would wrap. A client needs
    // "count" to tell that case from a history holding only frame 0.
    const uint64_t count = s_history_count;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%" PRIu64 ",\"oldest\":%" PRIu64 ",\"newest\":%" PRIu64 "}", id,
                          count, oldest_frame(), count ? count - 1 : 0);
}

void handle_get_frame(int id, const char* line) {
    int frame = -1;
    json_get_int(line, "frame", &frame);
    if (frame < 0) return send_error(id, "missing frame");
    // The null test comes first because the record is read directly from the array below.
    if (!s_frame_history || !in_buffer(uint64_t(frame))) return send_error(id, "frame not in buffer");
    const FrameHistoryRecord& r = s_frame_history[uint64_t(frame) % kFrameHistorySize];
    // The record carries its own frame number, so a slot that does not hold the requested frame is
    // reported and not passed off as it.
    if (r.frame != uint32_t(frame)) return send_error(id, "frame record mismatch");
    ReplyText t(8192);
    if (!t.ok()) return send_error(id, "alloc failed");
    // last_func may fill its array without a terminator, so strnlen bounds the read before
    // json_text prepares it for a JSON string. The temporary strings live until the end of this
    // full expression, which keeps the c_str pointer valid for the whole call.
    t.add("{\"id\":%d,\"ok\":true,\"frame\":%u,\"verify_pass\":%d,\"diff_count\":%d,\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\","
          "\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"display\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,"
          "\"disabled\":%d},\"pad_buttons\":\"0x%04X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,"
          "\"total_dispatches\":%" PRIu64 ",\"last_func\":\"%s\",\"gpr\":",
          id, r.frame, r.verify, r.diff_count, r.sr, r.cause, r.epc, r.istat, r.imask, r.disp_x, r.disp_y, r.disp_w,
          r.disp_h, r.disp_off, r.pad, r.sio_stat, r.sio_ctrl, r.dispatch_count, r.total_dispatches,
          json_text(std::string(r.last_func, strnlen(r.last_func, sizeof r.last_func)).c_str()).c_str());
    t.add_words(r.gpr, 32);
    t.add("}");
    t.send();
}

void handle_frame_range(int id, const char* line) {
    int start, end;
    if (!frame_window(id, line, &start, &end)) return;
    // Room for the largest window: 200 frames at 256 bytes plus 256 for the wrapper makes 51456.
    ReplyText t(51456);
    if (!t.ok()) return send_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,\"frames\":[", id);
    // Every frame in the window produces an element, available or not. That is why the test f >
    // start is enough to place the commas.
    for (int f = start; f <= end; ++f) {
        const FrameHistoryRecord* r = frame_history_get(uint64_t(f));
        if (r && in_buffer(uint64_t(f)))
            t.add("%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"pad\":\"0x%04X\"}", f > start ? "," : "",
                  r->frame, r->verify, r->sr, r->istat, r->pad);
        else
            t.add("%s{\"frame\":%d,\"available\":false}", f > start ? "," : "", f);
    }
    t.add("]}");
    t.send();
}

void handle_frame_timeseries(int id, const char* line) {
    int start, end;
    if (!frame_window(id, line, &start, &end)) return;
    // The same sizing with 320 bytes a frame: 200 * 320 + 256 = 64256.
    ReplyText t(64256);
    if (!t.ok()) return send_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,\"ts\":[", id);
    // A frame that is not held becomes null, so the element at position i always belongs to frame
    // start + i.
    for (int f = start; f <= end; ++f) {
        const FrameHistoryRecord* r = frame_history_get(uint64_t(f));
        if (r && in_buffer(uint64_t(f)))
            t.add("%s{\"f\":%u,\"v\":%d,\"sr\":\"0x%08X\",\"ist\":\"0x%08X\",\"imk\":\"0x%08X\",\"pad\":\"0x%04X\",\"dc\":%u}",
                  f > start ? "," : "", r->frame, r->verify, r->sr, r->istat, r->imask, r->pad, r->dispatch_count);
        else
            t.add("%snull", f > start ? "," : "");
    }
    t.add("]}");
    t.send();
}

void handle_first_failure(int id, const char*) {
    // Goes from oldest to newest, so the first match is the earliest failure still held; one that
    // has dropped out of the window is not found. If the history was not allocated, the loop does
    // not run and the reply is the one for no failures.
    for (uint64_t f = oldest_frame(); s_frame_history && f < s_history_count; ++f) {
        const FrameHistoryRecord* r = frame_history_get(f);
        // Only a verify value of 0 counts as a failure; any other value is passed over.
        if (r && r->verify == 0)
            return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"diff_count\":%d}", id, r->frame, r->diff_count);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}", id);
}

void handle_read_frame_ram(int id, const char* line) {
    int frame = -1;
    json_get_int(line, "frame", &frame);
    if (frame < 0) return send_error(id, "missing frame");
    if (!s_frame_history) return send_error(id, "ring buffer not allocated");
    uint32_t addr = 0;
    if (!request_addr(line, "addr", &addr)) return send_error(id, "missing addr");
    const int len = request_count(line, "len", 1, 128);
    // The window is checked before the lookup, so a frame outside it gives null without asking for
    // its record.
    const FrameHistoryRecord* r = in_buffer(uint64_t(frame)) ? frame_history_get(uint64_t(frame)) : nullptr;
    if (!r) return send_error(id, "frame not in buffer");
    for (uint32_t k = 0; k < kSnapshotSlots; ++k) {
        // Uses the address stored in the frame's record, not the current s_snapshot_addrs, so
        // changing a slot later does not relabel older copies.
        const uint32_t a = r->snap_addr[k];
        // An address of 0 marks an unused slot. The whole request must lie in one 128-byte copy:
        // with a copy at 0x80010000, address 0x80010070 and length 16 end exactly at its limit and
        // pass, while length 17 does not. Neighbouring slots are not joined, and if several
        // contain the range the lowest slot answers.
        if (a == 0 || addr < a || addr + uint32_t(len) > a + 128) continue;
        return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"%s\"}", id,
                                     frame, addr, len, hex_bytes(r->snap[k] + (addr - a), size_t(len)).c_str());
    }
    send_error(id, "address not in any snapshot region for this frame");
}

void handle_set_snapshot(int id, const char* line) {
    int slot = -1;
    if (!json_get_int(line, "slot", &slot) || slot < 0 || slot > 3) return send_error(id, "invalid slot (0-3)");
    uint32_t addr = 0;
    if (!request_addr(line, "addr", &addr)) return send_error(id, "missing addr");
    s_snapshot_addrs[slot] = addr;
    // Address 0 switches the slot off, in line with the search in handle_read_frame_ram, which
    // skips copies whose address is 0.
    s_snapshot_active[slot] = addr != 0 ? 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, slot, addr);
}

void handle_get_snapshots(int id, const char*) {
    // The four slots are written out by hand and match the range 0 to 3 that handle_set_snapshot
    // accepts, so a change in their number has to be made in both places.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"snapshots\":[{\"slot\":0,\"addr\":\"0x%08X\",\"active\":%d},{\"slot\":1,"
                          "\"addr\":\"0x%08X\",\"active\":%d},{\"slot\":2,\"addr\":\"0x%08X\",\"active\":%d},{\"slot\":3,"
                          "\"addr\":\"0x%08X\",\"active\":%d}]}",
                          id, s_snapshot_addrs[0], int(s_snapshot_active[0]), s_snapshot_addrs[1],
                          int(s_snapshot_active[1]), s_snapshot_addrs[2], int(s_snapshot_active[2]), s_snapshot_addrs[3],
                          int(s_snapshot_active[3]));
}

void handle_display_ring_get(int id, const char* line) {
    int frame;
    char name[512];
    const DisplayRingEntry* e = ring_entry(id, line, &frame, name);
    if (!e) return;
    // The conversion below reads one 16-bit word per pixel, which does not fit 24-bit pixels.
    if (e->depth24) return send_error(id, "frame is 24bpp scanout (unsupported)");
    std::vector<uint8_t> rgb;
    try {
        rgb.resize(size_t(e->width) * e->height * 3);
    } catch (...) {
        return send_error(id, "alloc failed");
    }
    for (size_t i = 0; i < size_t(e->width) * e->height; ++i) {
        const uint16_t p = e->pixels[i];
        // Each word holds five bits per colour, red lowest, and each is moved to the top of its
        // byte. For 0x03E0, red is 0x1F00 cut to 0x00, green is 0xF8, and blue is 0x07 masked to
        // 0x00. Full intensity therefore gives 248, not 255, and bit 15 is dropped.
        rgb[3 * i] = uint8_t(p * 8);
        rgb[3 * i + 1] = uint8_t((p >> 2) & 0xF8);
        rgb[3 * i + 2] = uint8_t((p >> 7) & 0xF8);
    }
    std::string shown, why;
    // Opened only after the conversion, so a refused depth or failed allocation never reaches the
    // file.
    std::FILE* f = dump_open(name, &shown, &why);
    if (!f) return send_error(id, why.c_str());
    const int ok = png_write_rgb(f, rgb.data(), e->width, e->height);
    // Closed before the result is tested, so the handle is released on failure too.
    std::fclose(f);
    if (!ok) return send_error(id, "png encode failed");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"width\":%u,\"height\":%u}", id, frame,
                          json_text(shown.c_str()).c_str(), e->width, e->height);
}

void handle_display_ring_aux(int id, const char* line) {
    int frame;
    char name[512];
    // There is no depth test here, since the VRAM is written as raw words; a 24-bit frame can be
    // dumped this way although its PNG is refused.
    const DisplayRingEntry* e = ring_entry(id, line, &frame, name);
    if (!e) return;
    std::string shown, why;
    std::FILE* f = dump_open(name, &shown, &why);
    if (!f) return send_error(id, why.c_str());
    // The words are little-endian on this host, as the file wants them.
    const size_t words = std::fwrite(e->vram, 2, 1024u * 512u, f);
    std::fclose(f);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"vram_words\":%u}", id, frame,
                          json_text(shown.c_str()).c_str(), unsigned(words));
}

void handle_display_ring_stats(int id, const char*) {
    int valid = 0;
    uint32_t lo = 0, hi = 0;
    for (const DisplayRingEntry& e : s_disp_ring) {
        if (!e.valid) continue;
        // The first valid entry sets `lo` whatever its value, because `valid` is still 0 when
        // tested; the increment then counts it. Frames 7, 5 and 9 give 3 valid, oldest 5 and
        // newest 9. With no valid entry both ends stay 0.
        if (!valid++ || e.frame < lo) lo = e.frame;
        if (e.frame > hi) hi = e.frame;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"capacity\":%d,\"valid\":%d,\"oldest_frame\":%u,\"newest_frame\":%u}", id,
                          int(kDisplayRingSize), valid, lo, hi);
}

}  // namespace kv::debug
