/*
 * Prints boot timing marks and drives the launcher from a script and a virtual game controller,
 * both read from switches. launcher_debug_init attaches the pad and cuts the script into commands;
 * after that a launcher_debug_step call uses up one waiting frame or runs one command, which
 * changes the model, queues SDL events or saves a screenshot. launcher_debug_pad_frame works apart
 * from the script and follows frame numbers alone. The script position is file-level state that
 * outlasts a launcher run, so init must be called at the start of each run to move it to that
 * run's commands.
 */
#include "launcher/launcher_imgui/launcher_debug.h"

#include <SDL2/SDL.h>
#include <epoxy/gl.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/switches.h"
#include "launcher/launcher_imgui/launcher_platform.h"
#include "launcher/launcher_model.h"
#include "platform/platform.h"

namespace {

// Boot timing: decided once per process, on the first mark.
int s_on = -1;
uint64_t s_t0 = 0, s_prev = 0;

constexpr int kMaxCmds = 64;
char g_script[2048];
// These point into g_script, so the two must be refilled together: new text in g_script alone
// would leave them at stale offsets.
const char* g_cmds[kMaxCmds];
int g_cmd_count = 0;
int g_cmd_index = 0;  // kept across launcher runs of one process
int g_runs = 0;       // launcher runs of this process so far
bool g_at_run_end = false;  // the last run stopped at a "run_end" command
int g_wait_frames = 0;
bool g_active = false;
char s_text[256];

// The test pad: one virtual game controller and its scripted presses, kept for the process.
struct PadPress {
    int frame;
    int button;
};
constexpr int kMaxPresses = 16;
constexpr int kHoldFrames = 3;  // long enough for the frame checks to see the button down
PadPress s_presses[kMaxPresses];
int s_press_count = 0;
SDL_Joystick* s_pad = nullptr;

// Reads a comma-separated list of FRAME:BUTTON items into s_presses. It is all or nothing: one
// unreadable item, or a seventeenth one, empties the list and returns false. Empty items between
// commas are skipped by strtok_r, and text beyond 511 bytes is cut off.
bool parse_presses(const char* v) {
    s_press_count = 0;
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s", v);
    for (char* save = nullptr, *item = strtok_r(buf, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
        char* colon = std::strchr(item, ':');
        char* end = nullptr;
        const long frame = colon ? std::strtol(item, &end, 10) : -1;
        const int button = colon ? int(SDL_GameControllerGetButtonFromString(colon + 1)) : -1;
        // strtol must stop exactly at the colon, so "30x:a" is refused while "30:a" gives frame 30
        // and the A button.
        if (!colon || end != colon || frame < 0 || frame > 1000000 || button < 0 || s_press_count >= kMaxPresses) {
            std::fprintf(stderr, "kelvaroth: KV_TEST_VIRTUAL_PAD: cannot read \"%s\" (FRAME:BUTTON, at most %d)\n",
                         item, kMaxPresses);
            s_press_count = 0;
            return false;
        }
        s_presses[s_press_count++] = PadPress{int(frame), button};
    }
    return s_press_count > 0;
}

void attach_virtual_pad() {
    const char* v = kv::switch_text(kv::Switch::TestVirtualPad);
    // An open pad is kept for the later runs of the process, along with its presses. If attaching
    // failed, s_pad is still null and the next init tries again.
    if (s_pad || !v || !*v || !parse_presses(v)) return;
    // The test window need not have the focus; its pad events must still arrive.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    // One joystick button per controller button, in the same order, lets launcher_debug_pad_frame
    // pass a controller button number straight to SDL_JoystickSetVirtualButton.
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = "Virtual Test Pad";
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    s_pad = index >= 0 ? SDL_JoystickOpen(index) : nullptr;
    if (!s_pad) {
        std::fprintf(stderr, "kelvaroth: KV_TEST_VIRTUAL_PAD: no virtual game controller: %s\n", SDL_GetError());
        return;
    }
    // Triggers rest at the bottom of the joystick range.
    SDL_JoystickSetVirtualAxis(s_pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    SDL_JoystickSetVirtualAxis(s_pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    std::fprintf(stderr, "[dbg] virtual pad attached: %d presses\n", s_press_count);
}

// Cuts buf in place: semicolons become terminators and out receives pointers into buf, so buf must
// outlive them. Leading spaces and empty pieces are dropped, trailing spaces stay. "view:lobby;
// wait:5;;quit" gives three commands. Once cap commands are stored, the rest of the text is
// ignored.
int cut_commands(char* buf, const char** out, int cap) {
    int n = 0;
    char* piece = buf;
    for (;;) {
        char* semi = std::strchr(piece, ';');
        if (semi) *semi = '\0';
        while (*piece == ' ') ++piece;
        if (*piece && n < cap) out[n++] = piece;
        if (!semi || n >= cap) break;
        piece = semi + 1;
    }
    return n;
}

bool starts(const char* s, const char* prefix, const char** rest) {
    const size_t n = std::strlen(prefix);
    if (std::strncmp(s, prefix, n) != 0) return false;
    *rest = s + n;
    return true;
}

}  // namespace

// The first switch wins if it holds any text, even "0"; the second is read only when the first is
// null or empty. A value starting with "0" turns the marks off. The first call sets both clocks,
// so its own line shows times close to zero.
extern "C" void launcher_boot_timing_mark(const char* label) {
    if (s_on < 0) {
        const char* v = kv::switch_text(kv::Switch::LauncherBootTiming);
        if (!v || !*v) v = kv::switch_text(kv::Switch::LngBootTiming);
        s_on = (v && v[0] && v[0] != '0') ? 1 : 0;
        if (s_on) s_t0 = s_prev = platform_mono_us();
    }
    if (!s_on) return;
    const uint64_t now = platform_mono_us();
    std::fprintf(stderr, "[boot-timing] +%7.1f ms  total %7.1f ms  %s\n", double(now - s_prev) / 1000.0,
                 double(now - s_t0) / 1000.0, label && *label ? label : "?");
    // The time was taken before printing, so the cost of the print counts towards the next mark's
    // interval.
    s_prev = now;
    std::fflush(stderr);
}

int launcher_debug_parse_for_tests(const char* script, const char** out, int cap) {
    // The returned pointers lead into this static buffer and hold only until the next call.
    static char buf[2048];
    std::snprintf(buf, sizeof buf, "%s", script ? script : "");
    return cut_commands(buf, out, std::min(cap, kMaxCmds));
}

void launcher_debug_reset_for_tests(void) {
    g_cmd_index = 0;
    g_wait_frames = 0;
    g_runs = 0;
    g_at_run_end = false;
}

// With the commands "view:lobby", "run_end", "quit" and a run broken off at index 1, the loop
// stops on "run_end" at 1 and returns 2. After a run that did reach "run_end", index is already 2
// and is returned unchanged. With no "run_end" left the result is count, and the first step of the
// new run then ends it.
int launcher_debug_next_run_start(const char* const* cmds, int count, int index, bool at_run_end) {
    if (at_run_end) return index;
    // The run ended before its own commands did (the program took over): they are dropped.
    while (index < count && std::strcmp(cmds[index], "run_end") != 0) ++index;
    return index < count ? index + 1 : count;
}

void launcher_debug_init(void) {
    attach_virtual_pad();
    g_cmd_count = 0;
    g_active = false;
    const char* v = kv::switch_text(kv::Switch::LngScript);
    if (!v || !*v) return;
    std::snprintf(g_script, sizeof g_script, "%s", v);
    g_cmd_count = cut_commands(g_script, g_cmds, kMaxCmds);
    g_active = g_cmd_count > 0;
    // The first scripted run starts at the index as it stands. Later runs move it on, which relies
    // on the switch holding the same script, since the index was counted in the earlier cut. A
    // wait left over from a broken-off run is cleared so that it does not delay the new one.
    if (g_runs++ > 0) {
        g_cmd_index = launcher_debug_next_run_start(g_cmds, g_cmd_count, g_cmd_index, g_at_run_end);
        g_wait_frames = 0;
    }
    g_at_run_end = false;
    if (g_active) std::fprintf(stderr, "[dbg] script: %d commands\n", g_cmd_count);
}

bool launcher_debug_active(void) { return g_active; }

// Frames are compared for equality, so the caller must not skip numbers: a press set for frame 10
// goes down at 10 and up at 13, and a skipped 13 would leave the button held.
void launcher_debug_pad_frame(int frame) {
    if (!s_pad) return;
    bool changed = false;
    for (int i = 0; i < s_press_count; ++i) {
        const PadPress& pp = s_presses[i];
        if (frame != pp.frame && frame != pp.frame + kHoldFrames) continue;
        const bool down = frame == pp.frame;
        SDL_JoystickSetVirtualButton(s_pad, pp.button, down ? SDL_PRESSED : SDL_RELEASED);
        std::fprintf(stderr, "[dbg] virtual pad: %s %s at frame %d\n",
                     SDL_GameControllerGetStringForButton(SDL_GameControllerButton(pp.button)), down ? "down" : "up",
                     frame);
        changed = true;
    }
    // SDL applies virtual button values only at a joystick update, so without this call the change
    // would wait for the next one.
    if (changed) SDL_JoystickUpdate();
}

// Moves the real cursor and also queues motion, press and release, so the position agrees for code
// that polls the mouse and code that reads events. Coordinates are window coordinates and lose
// their fraction: 12.9 becomes 12.
void synth_click(LauncherPlatform* p, float x, float y) {
    if (!p || !p->window) return;
    SDL_WarpMouseInWindow(p->window, int(x), int(y));
    const uint32_t wid = SDL_GetWindowID(p->window);
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = wid;
    e.motion.x = int(x);
    e.motion.y = int(y);
    SDL_PushEvent(&e);
    for (const uint32_t type : {uint32_t(SDL_MOUSEBUTTONDOWN), uint32_t(SDL_MOUSEBUTTONUP)}) {
        SDL_Event b{};
        b.type = type;
        b.button.windowID = wid;
        b.button.button = SDL_BUTTON_LEFT;
        b.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        b.button.clicks = 1;
        b.button.x = int(x);
        b.button.y = int(y);
        SDL_PushEvent(&b);
    }
}

// Queues the press and the release together, so both can be read in the same pass over the event
// queue.
void synth_key(int32_t keycode) {
    for (const uint32_t type : {uint32_t(SDL_KEYDOWN), uint32_t(SDL_KEYUP)}) {
        SDL_Event e{};
        e.type = type;
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.sym = keycode;
        e.key.keysym.scancode = SDL_GetScancodeFromKey(keycode);
        e.key.keysym.mod = KMOD_NONE;
        SDL_PushEvent(&e);
    }
}

// Reads the current framebuffer, so it must run with the GL context current and after the frame to
// be saved has been drawn. An empty size or a failed pixel allocation returns false without a
// message.
bool launcher_capture_png(const char* path, int width, int height) {
    if (width <= 0 || height <= 0) return false;
    const size_t row = size_t(width) * 3;
    std::vector<uint8_t> px;
    try {
        px.resize(row * size_t(height));
    } catch (...) {
        return false;
    }
    // Rows are packed without padding. With GL's default alignment of 4, a 5-pixel row of 15 bytes
    // would take 16, and the read would run past px.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    std::vector<uint8_t> scratch(row);
    // GL returns the bottom row first and PNG wants the top row first, so rows are swapped in
    // pairs. With an odd height the middle row stays where it is.
    for (int y = 0; y < height / 2; ++y) {
        uint8_t* a = px.data() + size_t(y) * row;
        uint8_t* b = px.data() + size_t(height - 1 - y) * row;
        std::memcpy(scratch.data(), a, row);
        std::memcpy(a, b, row);
        std::memcpy(b, scratch.data(), row);
    }
    // Encoded in memory first, so a path that cannot be written leaves no partial file.
    std::vector<uint8_t> png;
    auto sink = [](void* ctx, void* data, int size) {
        auto* out = static_cast<std::vector<uint8_t>*>(ctx);
        out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    };
    bool ok = false;
    if (stbi_write_png_to_func(sink, &png, width, height, 3, px.data(), int(row)) && !png.empty()) {
        if (std::FILE* f = std::fopen(path, "wb")) {
            ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
            // Buffered data may fail to reach the disk only at closing, so fclose counts towards
            // the result. It stands first so that it runs even after a short write.
            ok = (std::fclose(f) == 0) && ok;
        }
    }
    if (ok)
        std::fprintf(stderr, "[dbg] shot -> %s (%dx%d)\n", path, width, height);
    else
        std::fprintf(stderr, "[dbg] shot FAILED -> %s\n", path);
    return ok;
}

// Runs at most one command per call, and none once exit_code is set, which keeps the index in
// place for the next run.
void launcher_debug_step(LauncherPlatform* p, LauncherModel* m) {
    if (!g_active || !m || m->exit_code != 0) return;
    // "wait:2" makes the next two calls do nothing; the third runs the following command.
    if (g_wait_frames > 0) {
        --g_wait_frames;
        return;
    }
    // A script that runs out ends the launcher just as "quit" does.
    if (g_cmd_index >= g_cmd_count) {
        m->exit_code = 2;
        return;
    }
    const char* cmd = g_cmds[g_cmd_index++];
    const char* rest = nullptr;
    if (starts(cmd, "view:", &rest)) {
        static const struct {
            const char* name;
            int view;
        } kViews[] = {{"dashboard", kViewDashboard}, {"settings", kViewSettings}, {"controller", kViewController},
                      {"assist_tools", kViewAssistTools}, {"credits", kViewCredits}, {"netplay", kViewNetplay},
                      {"lobby", kViewLobby}};
        for (const auto& v : kViews)
            if (std::strcmp(rest, v.name) == 0) {
                if (v.view == kViewNetplay) m->np_page_flag = 0;
                launcher_model_set_view(m, v.view);
            }
    } else if (starts(cmd, "player:", &rest)) {
        m->config_player = std::clamp(std::atoi(rest), 0, 7);
    } else if (starts(cmd, "capbtn:", &rest)) {
        launcher_model_begin_capture(m, std::atoi(rest));
    } else if (starts(cmd, "caphk:", &rest)) {
        launcher_model_begin_hk_capture(m, std::atoi(rest));
    } else if (starts(cmd, "size:", &rest)) {
        int w = 0, h = 0;
        if (launcher_parse_size(rest, &w, &h) && p && p->window) {
            SDL_SetWindowSize(p->window, w, h);
            launcher_platform_refresh_metrics(p);
        }
    } else if (starts(cmd, "click:", &rest)) {
        float x = 0, y = 0;
        if (std::sscanf(rest, "%f,%f", &x, &y) == 2) synth_click(p, x, y);
    } else if (starts(cmd, "key:", &rest)) {
        if (std::strcmp(rest, "escape") == 0) {
            synth_key(SDLK_ESCAPE);
        } else {
            const SDL_Keycode k = SDL_GetKeyFromName(rest);
            if (k == SDLK_UNKNOWN)
                std::fprintf(stderr, "[dbg] unknown key: %s\n", rest);
            else
                synth_key(k);
        }
    } else if (starts(cmd, "text:", &rest)) {
        // At most 255 bytes are kept. Spaces after "text:" are typed too, but a semicolon cannot
        // be, because it has already split the script.
        std::snprintf(s_text, sizeof s_text, "%s", rest);
        // SDL2 carries at most 31 bytes per text event: longer text goes in pieces, cut
        // between UTF-8 characters.
        const uint32_t wid = p && p->window ? SDL_GetWindowID(p->window) : 0;
        for (size_t at = 0, n = std::strlen(s_text); at < n;) {
            // Forty ASCII bytes go out as 31 and 9. When the cut would fall on a continuation byte
            // (10xxxxxx), it moves back to the start of that character.
            size_t len = std::min(n - at, sizeof(SDL_TextInputEvent::text) - 1);
            while (len > 0 && at + len < n && (uint8_t(s_text[at + len]) & 0xC0) == 0x80) --len;
            // Only a long run of stray continuation bytes can shrink the piece to nothing;
            // stopping here avoids an endless loop.
            if (len == 0) break;
            SDL_Event e{};
            e.type = SDL_TEXTINPUT;
            e.text.windowID = wid;
            std::memcpy(e.text.text, s_text + at, len);
            SDL_PushEvent(&e);
            at += len;
        }
    } else if (starts(cmd, "wait:", &rest)) {
        g_wait_frames = std::max(0, std::atoi(rest));
    } else if (starts(cmd, "shot:", &rest)) {
        // Without a platform the size is 0 by 0, which launcher_capture_png refuses.
        launcher_capture_png(rest, p ? p->pixel_w : 0, p ? p->pixel_h : 0);
    } else if (std::strcmp(cmd, "quit") == 0) {
        m->exit_code = 2;
    } else if (std::strcmp(cmd, "run_end") == 0) {
        // This run's commands are done; the next launcher run of the process starts after it.
        g_at_run_end = true;
        m->exit_code = 2;
    } else {
        std::fprintf(stderr, "[dbg] unknown command: %s\n", cmd);
    }
}
