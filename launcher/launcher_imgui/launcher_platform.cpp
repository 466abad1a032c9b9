/*
 * Wraps SDL2, OpenGL and stb_image for the launcher: it opens and closes the window with its
 * context, turns image files into pixels or textures, tracks gamepads, hands web addresses to the
 * desktop and answers file-picker requests with "nothing chosen". launcher_platform_open has to
 * succeed before textures are loaded, since load_impl needs a current GL context. Gamepads live in
 * the table s_open: launcher_input_poll fills and prunes it, and the at-rest and button-mask
 * queries just look pads up there. launcher_input_shutdown belongs before launcher_platform_close,
 * because quitting SDL releases controller handles the table would still hold.
 */
#include "launcher/launcher_imgui/launcher_platform.h"

#include <SDL2/SDL.h>
#include <epoxy/gl.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <strings.h>

#include "config/switches.h"
#include "platform/process.h"
#include "launcher/launcher_imgui/launcher_debug.h"

namespace {

// When false, SDL stays initialised after a close or a failed open, for a process that goes on
// using it.
bool s_quit_sdl = true;

// One controller held open between polls. A null pad marks a free slot; id is SDL's joystick
// instance id, which stays the same while the device index shifts as other pads come and go.
struct OpenPad {
    int32_t id;
    SDL_GameController* pad;
    bool gyro_on;
};
OpenPad s_open[8];

void close_slot(OpenPad& s) {
    if (!s.pad) return;
    // The sensor has to be switched off while the handle is still open.
    if (s.gyro_on) SDL_GameControllerSetSensorEnabled(s.pad, SDL_SENSOR_GYRO, SDL_FALSE);
    SDL_GameControllerClose(s.pad);
    s = OpenPad{};
}

// The pad test matters because a free slot has id 0, which is also a valid SDL instance id.
OpenPad* slot_of(int32_t id) {
    for (OpenPad& s : s_open)
        if (s.pad && s.id == id) return &s;
    return nullptr;
}

void quit_sdl_if_owned() {
    if (s_quit_sdl) SDL_Quit();
}

}  // namespace

bool launcher_parse_size(const char* text, int* w, int* h) {
    int a = 0, b = 0;
    // The outputs are written only on success, so a caller's defaults survive null, malformed or
    // non-positive text.
    if (!text || std::sscanf(text, "%dx%d", &a, &b) != 2 || a <= 0 || b <= 0) return false;
    *w = a;
    *h = b;
    return true;
}

// Shrinks a request that does not fit the usable area less a 64 margin, using one scale for both
// sides, then applies minimum sizes. Example: 1200x900 in a usable 964x664 leaves 900x600, so the
// scale is 2/3; the width of 800 is raised to 820 and the result is 820x600.
void launcher_platform_fit_size(int req_w, int req_h, int usable_w, int usable_h, int* out_w, int* out_h) {
    *out_w = req_w;
    *out_h = req_h;
    // An unknown area (zero or negative) or one no larger than the margin leaves the request
    // unchanged.
    if (req_w <= 0 || req_h <= 0 || usable_w <= 64 || usable_h <= 64) return;
    const int avail_w = usable_w - 64, avail_h = usable_h - 64;
    if (req_w <= avail_w && req_h <= avail_h) return;
    const double scale = std::min(double(avail_w) / req_w, double(avail_h) / req_h);
    if (!(scale > 0.0 && scale < 1.0)) return;
    int w = int(req_w * scale), h = int(req_h * scale);
    // The minimum applies only where it fits: 884 is 820 plus the 64 margin, and 664 below is 600
    // plus the same margin. Raising one side alone gives up the requested aspect ratio.
    if (w < 820 && usable_w >= 884) w = 820;
    if (h < 600 && usable_h >= 664) h = 600;
    w = std::min(w, avail_w);
    h = std::min(h, avail_h);
    if (w > 0) *out_w = w;
    if (h > 0) *out_h = h;
}

bool launcher_platform_open(LauncherPlatform* p, const char* title, int width, int height) {
    *p = LauncherPlatform{};
    launcher_boot_timing_mark("rui:platform_open:begin");
    SDL_SetMainReady();
    // SDL reads this hint when its joystick drivers start, so it must be set before SDL_Init.
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5", "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR) != 0) {
        std::fprintf(stderr, "[launcher] SDL_Init failed: %s\n", SDL_GetError());
        return false;
    }
    // The GL attributes act on windows and contexts created afterwards, so they come before
    // SDL_CreateWindow.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);

    int w = width, h = height;
    if (width > 0 && height > 0) {
        int uw = 0, uh = 0;
        // The switch text, when it parses, replaces the real display bounds. If neither source
        // gives a size, both stay 0 and the fit keeps the request as it is.
        if (!launcher_parse_size(kv::switch_text(kv::Switch::LngForceUsableBounds), &uw, &uh)) {
            SDL_Rect r{};
            if (SDL_GetDisplayUsableBounds(0, &r) == 0) {
                uw = r.w;
                uh = r.h;
            }
        }
        launcher_platform_fit_size(width, height, uw, uh, &w, &h);
    }
    p->window = SDL_CreateWindow(title ? title : "Launcher", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h,
                                 SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!p->window) {
        std::fprintf(stderr, "[launcher] SDL_CreateWindow failed: %s\n", SDL_GetError());
        quit_sdl_if_owned();
        return false;
    }
    p->gl_context = SDL_GL_CreateContext(p->window);
    if (!p->gl_context) {
        std::fprintf(stderr, "[launcher] SDL_GL_CreateContext failed: %s\n", SDL_GetError());
        // Undo in reverse order and clear the pointer, so that the caller is not left with a
        // destroyed window.
        SDL_DestroyWindow(p->window);
        p->window = nullptr;
        quit_sdl_if_owned();
        return false;
    }
    SDL_GL_MakeCurrent(p->window, p->gl_context);
    SDL_GL_SetSwapInterval(1);
    launcher_platform_refresh_metrics(p);
    launcher_boot_timing_mark("rui:platform_open:window+gl_ready");
    return true;
}

// Call again after a resize or a move to another display. A window 1280 points wide with 2560
// drawable pixels gives a scale of 2; a zero width gives 1.
void launcher_platform_refresh_metrics(LauncherPlatform* p) {
    if (!p || !p->window) return;
    SDL_GetWindowSize(p->window, &p->window_w, &p->window_h);
    SDL_GL_GetDrawableSize(p->window, &p->pixel_w, &p->pixel_h);
    // SDL2 has no display scale query: the drawable-to-window ratio stands for it.
    const float s = p->window_w > 0 ? float(p->pixel_w) / float(p->window_w) : 0.0f;
    p->display_scale = s > 0.0f ? s : 1.0f;
}

void launcher_platform_present(LauncherPlatform* p) {
    if (p && p->window) SDL_GL_SwapWindow(p->window);
}

void launcher_platform_close(LauncherPlatform* p) {
    if (!p) return;
    // The context goes first, while the window it was created for still exists.
    if (p->gl_context) SDL_GL_DeleteContext(p->gl_context);
    if (p->window) SDL_DestroyWindow(p->window);
    p->gl_context = nullptr;
    p->window = nullptr;
    quit_sdl_if_owned();
}

void launcher_platform_set_quit_sdl(bool quit) { s_quit_sdl = quit; }

void launcher_platform_set_icon(LauncherPlatform* p, const char* path) {
    if (!p || !p->window || !path || !*path) return;
    int w = 0, h = 0;
    uint8_t* px = launcher_image_load_rgba(path, &w, &h);
    if (!px) return;
    // The surface borrows px instead of copying it, so the pixels must outlive it; SDL keeps its
    // own copy of the icon. On a little-endian machine ABGR8888 is the R, G, B, A byte order that
    // stb_image delivers.
    if (SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(px, w, h, 32, w * 4, SDL_PIXELFORMAT_ABGR8888)) {
        SDL_SetWindowIcon(p->window, s);
        SDL_FreeSurface(s);
    }
    launcher_image_free(px);
}

uint8_t* launcher_image_load_rgba(const char* path, int* out_w, int* out_h) {
    if (!path || !*path) return nullptr;
    int w = 0, h = 0, n = 0;
    // The final 4 forces four channels whatever the file holds, which is what the w * 4 row size
    // elsewhere relies on. The caller releases the result with launcher_image_free.
    uint8_t* px = stbi_load(path, &w, &h, &n, 4);
    if (!px) return nullptr;
    if (w <= 0 || h <= 0) {
        stbi_image_free(px);
        return nullptr;
    }
    if (out_w) *out_w = w;
    if (out_h) *out_h = h;
    return px;
}

void launcher_image_free(uint8_t* pixels) {
    if (pixels) stbi_image_free(pixels);
}

void launcher_image_colorkey(uint8_t* px, int w, int h, int tolerance) {
    if (!px || w <= 0 || h <= 0) return;
    const int tol = std::max(0, tolerance);
    // The top-left pixel is the key. With a key red of 200 and a tolerance of 10, reds from 190 to
    // 210 match; green and blue must match as well. Only alpha is changed.
    const int kr = px[0], kg = px[1], kb = px[2];
    for (size_t i = 0, n = size_t(w) * size_t(h); i < n; ++i) {
        uint8_t* q = px + i * 4;
        if (std::abs(q[0] - kr) <= tol && std::abs(q[1] - kg) <= tol && std::abs(q[2] - kb) <= tol) q[3] = 0;
    }
}

namespace {

// A negative tolerance means no colour key. On failure the texture has id 0. The old contents of
// *t are overwritten without deleting anything, so a texture already held there must be freed
// first.
LauncherTexture load_impl(LauncherTexture* t, const char* path, int tolerance) {
    *t = LauncherTexture{};
    int w = 0, h = 0;
    uint8_t* px = launcher_image_load_rgba(path, &w, &h);
    if (!px) return *t;
    if (tolerance >= 0) launcher_image_colorkey(px, w, h, tolerance);
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // No mipmaps are uploaded, and GL's default minifying filter needs them; without this line the
    // texture would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
    glBindTexture(GL_TEXTURE_2D, 0);
    launcher_image_free(px);
    t->id = id;
    t->width = w;
    t->height = h;
    return *t;
}

}  // namespace

LauncherTexture launcher_texture_load(LauncherTexture* t, const char* path) { return load_impl(t, path, -1); }

LauncherTexture launcher_texture_load_colorkey(LauncherTexture* t, const char* path, int tolerance) {
    // Clamped so that a negative tolerance means an exact match here instead of switching the key
    // off in load_impl.
    return load_impl(t, path, std::max(0, tolerance));
}

void launcher_texture_free(LauncherTexture* t) {
    if (!t || !t->id) return;
    GLuint id = t->id;
    glDeleteTextures(1, &id);
    t->id = 0;
}

// Lists the connected controllers in SDL's device order, opens new ones, reads the gyro on request
// and closes those no longer listed. Returns how many entries were filled, at most eight and at
// most capacity.
int launcher_input_poll(LauncherPad* pads, int capacity, bool want_gyro) {
    if (!pads || capacity <= 0) return 0;
    const int n = std::min(capacity, 8);
    std::memset(pads, 0, sizeof(LauncherPad) * size_t(n));
    int filled = 0;
    const int joysticks = SDL_WasInit(SDL_INIT_GAMECONTROLLER) ? SDL_NumJoysticks() : 0;
    for (int i = 0; i < joysticks && filled < n; ++i) {
        if (!SDL_IsGameController(i)) continue;
        LauncherPad& e = pads[filled++];
        e.id = SDL_JoystickGetDeviceInstanceID(i);
        const char* name = SDL_GameControllerNameForIndex(i);
        std::snprintf(e.name, sizeof e.name, "%s", name && *name ? name : "Gamepad");
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(i), e.guid, int(sizeof e.guid));
        OpenPad* s = slot_of(e.id);
        // A new pad takes the first free slot. If opening fails, the pad is still listed with its
        // name and id, and the next poll tries again.
        if (!s) {
            for (OpenPad& f : s_open)
                if (!f.pad) {
                    if (SDL_GameController* c = SDL_GameControllerOpen(i)) f = OpenPad{e.id, c, false}, s = &f;
                    break;
                }
        }
        if (!s) continue;
        if (want_gyro) {
            // The sensor is enabled once and remembered in gyro_on; a pad without a gyro keeps
            // gyro_valid at 0.
            if (!s->gyro_on && SDL_GameControllerHasSensor(s->pad, SDL_SENSOR_GYRO) &&
                SDL_GameControllerSetSensorEnabled(s->pad, SDL_SENSOR_GYRO, SDL_TRUE) == 0)
                s->gyro_on = true;
            float g[3] = {};
            if (s->gyro_on && SDL_GameControllerGetSensorData(s->pad, SDL_SENSOR_GYRO, g, 3) == 0) {
                e.gyro_valid = 1;
                e.gyro_z = g[2];
            }
        } else if (s->gyro_on) {
            SDL_GameControllerSetSensorEnabled(s->pad, SDL_SENSOR_GYRO, SDL_FALSE);
            s->gyro_on = false;
        }
    }
    // Pruning follows the listing pass, so with all eight slots taken a replacement pad is listed
    // now but opened on the next poll. A pad that falls outside a smaller capacity is closed too.
    for (OpenPad& s : s_open) {
        if (!s.pad) continue;
        bool listed = false;
        for (int i = 0; i < filled; ++i) listed = listed || pads[i].id == s.id;
        if (!listed) close_slot(s);
    }
    return filled;
}

bool launcher_input_gamepad_at_rest(int32_t id) {
    OpenPad* s = slot_of(id);
    // A pad that is not open counts as at rest, so waiting for its release cannot hang.
    if (!s) return true;
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b)
        if (SDL_GameControllerGetButton(s->pad, SDL_GameControllerButton(b))) return false;
    for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) {
        const int v = SDL_GameControllerGetAxis(s->pad, SDL_GameControllerAxis(a));
        // A dead zone of about a quarter of the axis range: 7999 still rests, 8000 does not.
        // Triggers are axes too.
        if (v < -7999 || v > 7999) return false;
    }
    return true;
}

// Bit b stands for SDL button b, so A (0) and B (1) held together give 3. An unknown pad gives 0.
uint32_t launcher_input_gamepad_button_mask(int32_t id) {
    OpenPad* s = slot_of(id);
    if (!s) return 0;
    uint32_t mask = 0;
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX && b < 32; ++b)
        if (SDL_GameControllerGetButton(s->pad, SDL_GameControllerButton(b))) mask |= 1u << b;
    return mask;
}

void launcher_input_shutdown(void) {
    for (OpenPad& s : s_open) close_slot(s);
}

bool launcher_open_url(const char* url) {
    // Addresses can come from mod packages: anything but a web address (a local file, an
    // option-like text) is refused rather than handed to the opener.
    const bool web = url && (std::strncmp(url, "https://", 8) == 0 || std::strncmp(url, "http://", 7) == 0);
    if (!web) {
        std::fprintf(stderr, "[launcher] not opening \"%s\": only http and https addresses are opened\n", url ? url : "");
        return false;
    }
    std::string opener;
    const std::string path = platform_env_get("PATH");
    // Walks the colon-separated entries: for "/a:/b" it tries /a, then /b, and at then passes the
    // end. Empty entries are skipped rather than read as the current directory.
    for (size_t at = 0; at <= path.size() && opener.empty();) {
        const size_t end = std::min(path.find(':', at), path.size());
        const std::filesystem::path cand = std::filesystem::path(path.substr(at, end - at)) / "xdg-open";
        // The error_code overload keeps an unreadable directory from throwing.
        std::error_code ec;
        if (end > at && std::filesystem::is_regular_file(cand, ec)) opener = cand.string();
        at = end + 1;
    }
    if (opener.empty() || !platform_spawn_detached({opener, url}, nullptr)) {
        std::fprintf(stderr, "[launcher] could not open %s: xdg-open %s\n", url,
                     opener.empty() ? "is not on the search path" : "did not start");
        return false;
    }
    std::fprintf(stderr, "[launcher] opened %s\n", url);
    return true;
}

bool launcher_native_file_picker_available(void) { return false; }

namespace {
// Leaves an empty string behind, so a caller that ignores the result does not read stale text.
bool no_dialog(char* buf, size_t size) {
    if (buf && size) buf[0] = '\0';
    return false;
}
}  // namespace

bool launcher_pick_rom(char* buf, size_t size) { return no_dialog(buf, size); }
bool launcher_pick_folder(const char*, char* buf, size_t size) { return no_dialog(buf, size); }

int launcher_try_pick_file(const char*, const char* const*, int, const char*, char* buf, size_t size) {
    // Three results: -1 for an unusable buffer, 0 for nothing chosen, 1 for a choice.
    // launcher_pick_file folds the first two into false.
    if (!buf || !size) return -1;
    return no_dialog(buf, size) ? 1 : 0;
}

bool launcher_pick_file(const char* title, const char* const* patterns, int count, const char* desc, char* buf,
                        size_t size) {
    return launcher_try_pick_file(title, patterns, count, desc, buf, size) == 1;
}

bool launcher_pick_save_file(const char*, const char* const*, int, const char*, char* buf, size_t size) {
    return no_dialog(buf, size);
}

bool launcher_pick_extension_ok(const char* path, const char* const* patterns, int count) {
    if (!patterns || count <= 0) return true;
    const char* p = path ? path : "";
    const char* base = p;
    // The name starts after the last separator of either kind, so a dot in a directory, as in
    // "/a.b/disc", is not taken for an extension.
    for (const char* c = p; *c; ++c)
        if (*c == '/' || *c == '\\') base = c + 1;
    const char* dot = std::strrchr(base, '.');
    for (int i = 0; i < count; ++i) {
        const char* pat = patterns[i];
        if (!pat) continue;
        if (std::strcmp(pat, "*") == 0 || std::strcmp(pat, "*.*") == 0) return true;
        // Compares only the text after the last dot, ignoring case: "DISC.CUE" passes "*.cue".
        if (dot && std::strncmp(pat, "*.", 2) == 0 && strcasecmp(pat + 2, dot + 1) == 0) return true;
    }
    return false;
}
