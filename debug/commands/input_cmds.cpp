// Holding the first pad's buttons and sticks, and scripted routes of pad words; the pad
// sampling hands them to the machine once per frame.
#include <cinttypes>
#include <cstdio>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/request.h"
#include "debug/traces/frame_recorder.h"
#include "runtime/core/debug_tap.h"
#include "runtime/sio/sio.h"

namespace kv::debug {

namespace {

// The stick keys of set_input and press: any given one turns the stick override on.
void read_sticks(const char* line) {
    int any = 0;
    const char* const keys[4] = {"lx", "ly", "rx", "ry"};
    for (int i = 0; i < 4; ++i) {
        // Reset for each key, so a missing key, like a negative value, is told apart from a real
        // 0.
        int v = -1;
        json_get_int(line, keys[i], &v);
        if (v >= 0) any = 1;
        // A missing axis goes to 128, the centre; 300 becomes 255 and 0 stays 0. Giving only "lx"
        // therefore centres the other three axes.
        s_axis_st[i] = uint8_t(v < 0 ? 128 : v > 255 ? 255 : v);
    }
    // Assigned on every call, so a request without stick keys ends an override left by an earlier
    // one.
    s_axis_override = any;
}

void pad_json(ReplyText& t, uint32_t port) {
    // Zeroed so that the four values are defined even if the call below writes none.
    uint8_t st[4] = {};
    sio_get_pad_sticks(port, st);
    t.add("{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,\"sticks\":[%u,%u,%u,%u]}", sio_get_pad_buttons_slot(port),
          sio_get_pad_connected(port) ? "true" : "false", sio_get_pad_analog(port) ? "true" : "false", st[0], st[1], st[2],
          st[3]);
}

}  // namespace

void handle_set_input(int id, const char* line) {
    uint32_t buttons = 0;
    // Buttons go through the address parser here, whereas handle_press reads them as a plain
    // integer.
    if (!request_addr(line, "buttons", &buttons)) return send_error(id, "missing buttons");
    s_input_override = int(buttons);
    // Discards a frame count left over from an earlier press.
    s_input_frames = 0;
    read_sticks(line);
    send_ok(id);
}

void handle_press(int id, const char* line) {
    // A press lasts two frames unless the request gives "frames". Missing buttons are refused
    // before any shared state changes.
    int buttons = -1, frames = 2;
    json_get_int(line, "buttons", &buttons);
    if (buttons < 0) return send_error(id, "missing buttons");
    json_get_int(line, "frames", &frames);
    s_input_override = buttons;
    s_input_frames = frames;
    read_sticks(line);
    send_ok(id);
}

void handle_pad_status(int id, const char*) {
    ReplyText t(1024);
    // "pad" repeats the buttons of slot 0, which also appear inside "slot0".
    t.add("{\"id\":%d,\"ok\":true,\"pad\":\"0x%04X\",\"slot0\":", id, sio_get_pad_buttons_slot(0));
    pad_json(t, 0);
    t.add(",\"slot1\":");
    pad_json(t, 1);
    t.add(",\"override\":%d,\"override_frames\":%d,\"override_axes\":[%u,%u,%u,%u],\"override_axes_valid\":%s}\n",
          s_input_override, s_input_frames, s_axis_st[0], s_axis_st[1], s_axis_st[2], s_axis_st[3],
          s_axis_override ? "true" : "false");
    t.send();
}

void handle_clear_input(int id, const char*) {
    // Stops a running route but leaves its steps and their count, so handle_input_route_start can
    // play it again.
    s_input_route_active = 0;
    s_input_route_index = 0;
    s_input_route_remaining = 0;
    // -1 means that no buttons are held; 0 would be a valid button word.
    s_input_override = -1;
    s_input_frames = 0;
    s_axis_override = 0;
    for (uint8_t& a : s_axis_st) a = 128;
    send_ok(id);
}

void handle_input_route_clear(int id, const char*) {
    s_input_route_active = 0;
    // Setting the count to zero is what forgets the steps, as the next append then writes at index
    // 0. A held button override is left alone.
    s_input_route_count = 0;
    s_input_route_index = 0;
    s_input_route_remaining = 0;
    send_ok(id);
}

void handle_input_route_append(int id, const char* line) {
    int frames = -1, buttons = -1;
    json_get_int(line, "frames", &frames);
    json_get_int(line, "buttons", &buttons);
    // Steps can be added only while the route is stopped, so its length does not change during
    // playback.
    if (s_input_route_active) return send_error(id, "input route is active");
    if (frames <= 0) return send_error(id, "frames must be positive");
    // The range makes the conversion to uint16_t below lossless.
    if (buttons < 0 || buttons > 65535) return send_error(id, "buttons must be a 16-bit pad word");
    // Must come before the append, which uses the old count as its index; this keeps it below
    // kInputRouteMax.
    if (s_input_route_count >= kInputRouteMax) return send_error(id, "input route is full");
    s_input_route[s_input_route_count++] = InputRouteStep{uint32_t(frames), uint16_t(buttons)};
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u}\n", id, s_input_route_count);
}

void handle_input_route_start(int id, const char*) {
    // Also protects the read of the first step below, which would otherwise use an entry that was
    // never appended.
    if (s_input_route_count == 0) return send_error(id, "input route is empty");
    // Drops any held buttons and sticks so that they do not compete with the route.
    s_input_override = -1;
    s_input_frames = 0;
    s_axis_override = 0;
    s_input_route_index = 0;
    // Index and remaining frames are set before the active flag, so the route begins with its
    // first step in place. Starting an already running route rewinds it.
    s_input_route_remaining = s_input_route[0].frames;
    s_input_route_active = 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u,\"start_frame\":%" PRIu64 "}\n", id, s_input_route_count,
                          s_frame_count);
}

void handle_input_route_stop(int id, const char*) {
    // The index is kept, so the status still shows where playback stopped. Start resets it to 0,
    // so a stopped route cannot be resumed midway.
    s_input_route_active = 0;
    s_input_route_remaining = 0;
    send_ok(id);
}

void handle_input_route_status(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%s,\"steps\":%u,\"index\":%u,\"remaining\":%u}\n", id,
                          s_input_route_active ? "true" : "false", s_input_route_count, s_input_route_index,
                          s_input_route_remaining);
}

}  // namespace kv::debug
