/*
 * Creates the game window and shows the guest's picture in it, through a registered OpenGL or
 * Vulkan back-end or through an SDL renderer with a streaming texture. frontend_create settles the
 * scale, the presenter and the staging buffer, and present_frame then tries the direct GPU routes
 * before reading VRAM out into that buffer. When a back-end cannot start or loses its device, the
 * SDL path takes over in its place. A netplay match moves drawing to the software rasteriser and
 * holds the last picture while known ticks are replayed. The window, the renderer and the s_ state
 * are shared by these paths until frontend_destroy resets them.
 */
#include "host/frontend.h"
#include "host/netplay_host.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "config/switches.h"
#include "host/bios_disc.h"
#include "host/display_loss.h"
#include "host/input/osd.h"
#include "host/mod_presentation.h"
#include "host/pacing.h"
#include "host/present_services.h"
#include "host/startup_config.h"
#include "host/widescreen.h"
#include "netplay/rollback/rb_engine.h"
#include "netplay/session/netplay.h"
#include "runtime/core/session_port.h"
#include "platform/platform.h"
#include "render/opengl/gl_renderer.h"
#include "render/present/present_backend.h"
#include "runtime/gpu/gpu.h"
#include "runtime/cdrom/mdec_services.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_ws.h"

namespace fs = std::filesystem;

SDL_Window* sdl_window = nullptr;
SDL_Renderer* sdl_renderer = nullptr;
SDL_Texture* sdl_texture = nullptr;
uint32_t* sdl_pixel_buf = nullptr;
// Width of the SDL renderer's logical canvas, whose height is 480 times the scale. set_logical
// derives it from the aspect ratio, and sdl_present_cpu centres the picture in it.
int g_logical_w = 640;
bool g_gl_active = false;
bool g_vk_active = false;
int g_present_slow_count = 0;
// Set once a black frame has been shown for a blanked display, so that a display that stays off is
// not presented again every frame. The next real picture clears it.
bool s_disabled_frame_presented = false;
// Makes the next blanked frame present even if black was already shown, because a loaded state
// replaces whatever the window was holding.
bool s_force_present_after_load = false;

namespace kv::host {

// Called by frontend_create right after SDL is up and before the window exists. It may stay null,
// and no gamepads are then set up from here.
void (*g_frontend_init_gamepads)(const char* argv0) = nullptr;

namespace {

size_t s_pixel_cap = 0;  // pixels in sdl_pixel_buf
int s_buf_scale = 1;     // scale the staging buffer and texture were made for
// Filter last set on the texture: 1 linear, 0 nearest, -1 no texture yet. It saves a call into SDL
// on frames that keep the same filter.
int s_tex_scale_mode = -1;
// Size of the last frame staged through sdl_pixel_buf. Frames a GPU back-end shows directly from
// its own surface leave it unchanged.
int s_last_w = 0, s_last_h = 0;
// The software path's last frame in its texture, for the paused menus.
bool s_have_last_frame = false;
SDL_Rect s_last_src{}, s_last_dst{};
bool s_paused = false;  // the back-end was asked to hold its frame
const PresentBackendOps* s_gpu_present = nullptr;  // the OpenGL or Vulkan table presenting

// `fmt` must hold exactly one %s, which takes `detail`. Every open output stream is flushed before
// the exit with status 1.
[[noreturn]] void fail(const char* fmt, const char* detail) {
    std::fprintf(stderr, fmt, detail);
    std::fflush(nullptr);
    std::exit(1);
}

int window_present() { return sdl_window != nullptr; }
int window_display_index() { return sdl_window ? SDL_GetWindowDisplayIndex(sdl_window) : -1; }
// 0.0 stands for an unknown rate, both when SDL has no mode for the display and when the mode
// reports no rate.
double display_refresh(int index) {
    SDL_DisplayMode mode;
    if (SDL_GetCurrentDisplayMode(index, &mode) != 0) return 0.0;
    return mode.refresh_rate > 0 ? double(mode.refresh_rate) : 0.0;
}
uint64_t sdl_ticks() { return SDL_GetTicks64(); }
// Passes a vsync mode to whichever presenter exists. The back-end gets the mode as it is, while
// SDL's renderer knows just on and off, so a nonzero mode becomes 1 there.
void apply_mode(int mode) {
    if (s_gpu_present && s_gpu_present->set_vsync) s_gpu_present->set_vsync(mode);
    if (sdl_renderer) SDL_RenderSetVSync(sdl_renderer, mode ? 1 : 0);
    latency_ring_set_present_mode(mode);
}
// Frame blending owns the cadence while the back-end blends: its schedule times the presents.
int interp_cadence() {
    return s_gpu_present && s_gpu_present->interpolation_owns_cadence ? s_gpu_present->interpolation_owns_cadence()
                                                                       : 0;
}
int netplay_on() { return psx_netplay_active(); }
const CadenceHost kWindowCadence = {window_present, window_display_index, display_refresh, sdl_ticks,
                                    apply_mode,     interp_cadence,       netplay_on};

// One schedule shared by the three functions below, which the back-ends reach through
// kHostServices. frontend_create resets it once the back-end has been set up, so no timing is
// carried over from an earlier window.
FrameInterpSchedule s_interp_schedule;
int schedule_begin(uint64_t now, uint64_t freq, double source_hz, double output_hz) {
    return frame_interpolation_schedule_begin(&s_interp_schedule, now, freq, source_hz, output_hz);
}
int schedule_next(uint64_t* when, float* alpha) {
    return frame_interpolation_schedule_next(&s_interp_schedule, SDL_GetPerformanceCounter(), when, alpha);
}
uint64_t schedule_end() { return frame_interpolation_schedule_end(&s_interp_schedule); }

// Hands the blending settings to the back-end. The source rate is the inverse of the frame period,
// so 20 ms gives 50 Hz; a period of 0 means no pacing, and the fixed rate then avoids dividing by
// zero.
void apply_interpolation() {
    if (!s_gpu_present || !s_gpu_present->set_interpolation) return;
    const double source_hz = g_frame_period_ms > 0.0 ? 1000.0 / g_frame_period_ms : 59.94;
    s_gpu_present->set_interpolation(g_frame_interpolation ? 1 : 0, g_host_refresh_hz, g_frame_interpolation_fps,
                                     source_hz, g_frame_interpolation_blend);
}

int psx_sdl_render_copy(SDL_Renderer* r, SDL_Texture* t, const SDL_Rect* src, const SDL_Rect* dst) {
    return SDL_RenderCopy(r, t, src, dst);
}

int present_scale() { return std::max(1, g_video_scale); }

// Needs sdl_renderer. The height is fixed and the width follows the aspect in whole pixels: at
// scale 1, 4:3 gives 640 and 16:9 gives 16 * 480 / 9 = 853. SDL then letterboxes this canvas into
// the window.
void set_logical(int scale) {
    const int h = 480 * scale;
    g_logical_w = g_video_aspect_num * h / std::max(1, g_video_aspect_den);
    SDL_RenderSetLogicalSize(sdl_renderer, g_logical_w, h);
}

// Makes the renderer for sdl_window; s_buf_scale must be settled first, since the logical size is
// computed from it. On false sdl_renderer is null and SDL_GetError holds the reason.
bool make_sdl_presentation() {
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    sdl_renderer = SDL_CreateRenderer(sdl_window, -1, 0);
    if (!sdl_renderer) sdl_renderer = SDL_CreateRenderer(sdl_window, -1, 0);
    if (!sdl_renderer) return false;
    if (present_vsync_mode()) SDL_RenderSetVSync(sdl_renderer, 1);
    set_logical(s_buf_scale);
    return true;
}

// The texture has room for 640 by 576 pixels at s_buf_scale, the same scale the staging buffer is
// sized by. A frame staged at a larger scale would not fit either of them.
bool make_texture() {
    sdl_texture = SDL_CreateTexture(sdl_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                    640 * s_buf_scale, 576 * s_buf_scale);
    if (!sdl_texture) return false;
    SDL_SetTextureScaleMode(sdl_texture, g_video_aa ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    s_tex_scale_mode = g_video_aa ? 1 : 0;
    return true;
}

// Reads the frame just drawn and writes it as a PNG; 1 on success.
int write_screenshot(const char* path) {
    int ow = 0, oh = 0;
    if (SDL_GetRendererOutputSize(sdl_renderer, &ow, &oh) != 0 || ow <= 0 || oh <= 0) return 0;
    // Whole output, not the letterboxed viewport.
    int lw = 0, lh = 0;
    SDL_RenderGetLogicalSize(sdl_renderer, &lw, &lh);
    SDL_RenderSetLogicalSize(sdl_renderer, 0, 0);
    SDL_RenderSetViewport(sdl_renderer, nullptr);
    std::vector<uint32_t> argb;
    std::vector<uint8_t> rgb;
    bool ok = true;
    // Running out of memory is caught here so that the logical size removed above is still put
    // back before the function gives up.
    try {
        argb.resize(size_t(ow) * size_t(oh));
        rgb.resize(size_t(ow) * size_t(oh) * 3);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    ok = ok && SDL_RenderReadPixels(sdl_renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, argb.data(), ow * 4) == 0;
    // Restored before any failure returns: without it the following frames would be drawn in raw
    // window pixels instead of the logical canvas.
    if (lw > 0 && lh > 0) SDL_RenderSetLogicalSize(sdl_renderer, lw, lh);
    if (!ok) return 0;
    // Takes the colour bytes out of the packed pixel and drops alpha: 0xFF102030 becomes the three
    // bytes 10, 20, 30 (hex).
    for (size_t i = 0; i < argb.size(); ++i) {
        rgb[3 * i] = uint8_t(argb[i] >> 16);
        rgb[3 * i + 1] = uint8_t(argb[i] >> 8);
        rgb[3 * i + 2] = uint8_t(argb[i]);
    }
    std::FILE* f = std::fopen(path, "wb");
    if (!f) {
        std::fprintf(stderr, "kelvaroth: cannot write screenshot %s: %s\n", path, std::strerror(errno));
        return 0;
    }
    // Buffered data may fail to reach the disk as late as the flush or the close, so both can
    // still turn success into failure. The file is closed in each case.
    int written = png_write_rgb(f, rgb.data(), uint32_t(ow), uint32_t(oh));
    if (std::fflush(f) != 0 || std::ferror(f)) written = 0;
    if (std::fclose(f) != 0) written = 0;
    if (!written) std::fprintf(stderr, "kelvaroth: cannot write screenshot %s\n", path);
    return written;
}

void sdl_present_blank() {
    if (!sdl_renderer) return;
    // Forgets the texture's picture, so that a menu opened over a blanked display is drawn on
    // black and not on an older frame.
    s_have_last_frame = false;
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    host_osd_draw_sdl(sdl_renderer);
    host_osd_present_done();
    SDL_RenderPresent(sdl_renderer);
}

// Shows the staging buffer through SDL. `w` and `h` are its size in already scaled pixels, rows
// packed without gaps, while `present_h` counts unscaled display lines and is used for the height
// on screen alone.
void sdl_present_cpu(int w, int h, int present_h, bool pillarbox, bool depth24) {
    if (!sdl_renderer || !sdl_texture) return;
    // A split-screen match shows each player only his own half.
    kv::host::crop_present_to_netplay_local_viewport(sdl_pixel_buf, &w, h);
    const int scale = s_buf_scale;
    const SDL_Rect up = {0, 0, w, h};
    // The pitch comes from the width after the crop, so the crop has to leave its rows packed at
    // that width.
    SDL_UpdateTexture(sdl_texture, &up, sdl_pixel_buf, w * 4);
    // Linear filtering at the bottom edge also samples the row under the picture, which may still
    // hold a taller earlier frame. One opaque black row covers it; a picture that fills the
    // texture has no such row.
    if (w > 0 && h > 0 && h < 576 * scale) {
        // Filtering below the picture reads black.
        static const std::vector<uint32_t> guard(2560, 0xFF000000u);
        const SDL_Rect row = {0, h, std::min(w, 2560), 1};
        SDL_UpdateTexture(sdl_texture, &row, guard.data(), 2560 * 4);
    }
    // A pillarboxed picture is 640 wide at scale 1 and centred: on a canvas 853 wide it starts at
    // (853 - 640) / 2 = 106. Otherwise the picture is stretched over the full canvas.
    SDL_Rect dst = {0, 0, pillarbox ? 640 * scale : g_logical_w, 480 * scale};
    dst.x = (g_logical_w - dst.w) / 2;
    // A picture of fewer than 240 lines keeps its proportion instead of being stretched to full
    // height: 224 lines at scale 1 become 224 * 480 / 240 = 448, with 16 rows of black above and
    // below.
    if (pillarbox && present_h >= 1 && present_h <= 239) {
        dst.h = std::max(1, present_h * 480 * scale / 240);
        dst.y = (480 * scale - dst.h) / 2;
    }
    const int mode = g_video_aa && !depth24 ? 1 : 0;
    if (mode != s_tex_scale_mode) {
        SDL_SetTextureScaleMode(sdl_texture, mode ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
        s_tex_scale_mode = mode;
    }
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    const SDL_Rect src = {0, 0, w, h};
    psx_sdl_render_copy(sdl_renderer, sdl_texture, &src, &dst);
    // From here on the paused menus and the netplay hold can redraw this frame from the texture,
    // with the same two rectangles.
    s_have_last_frame = true;
    s_last_src = src;
    s_last_dst = dst;
    host_osd_draw_sdl(sdl_renderer);
    host_osd_present_done();
    // The screenshot shows what the player sees, messages included.
    char path[512];
    // Must come before SDL_RenderPresent, because the back buffer's content is not defined once it
    // has been presented.
    if (present_shot_take(path, sizeof path)) present_shot_done(write_screenshot(path));
    latency_ring_mark(2);
    const uint64_t t0 = host_perf_counter();
    SDL_RenderPresent(sdl_renderer);
    const uint64_t took = host_perf_counter() - t0;
    latency_ring_mark(3);
    // A driver whose vsync blocks far too long loses vsync for the rest of the run.
    if (took > host_perf_frequency() / 4 && !g_present_vsync_disabled) {
        // Slow presents need not follow each other: nothing here lowers the count, so the third
        // one in the run is enough. The flag is set just when SDL accepts the change; if it
        // refuses, the next slow present tries again.
        if (++g_present_slow_count >= 3 && SDL_RenderSetVSync(sdl_renderer, 0) == 0) g_present_vsync_disabled = true;
    }
}

// PSX_FRAME_BLEND=1: every software frame is averaged with the one before (a count of pixels
// that changed since last frame only stores the frame).
void frame_blend(uint32_t* px, size_t n, bool applies) {
    static int s_on = -1;
    static std::vector<uint32_t> s_prev;
    static size_t s_prev_n = 0;
    if (s_on < 0) {
        s_on = kv::switch_on(kv::Switch::FrameBlend) ? 1 : 0;
    }
    // The history holds 0x50000 = 327,680 pixels, enough for 640 by 512. A larger frame passes
    // through unblended.
    if (!s_on || !applies || n > 0x50000) return;
    if (s_prev.empty()) s_prev.resize(0x50000);
    // A frame of another size has no matching pixels to average with, so it is stored and shown as
    // it is.
    if (n != s_prev_n) {
        std::copy(px, px + n, s_prev.begin());
        s_prev_n = n;
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const uint32_t cur = px[i];
        // Averages the colour channels in one step. Each is halved, and the mask removes the bit
        // shifted in from its neighbour, so a sum is at most 127 + 127 = 254 and cannot carry into
        // the next channel. Alpha is forced to opaque.
        px[i] = 0xFF000000u | (((cur >> 1) & 0x7f7f7fu) + ((s_prev[i] >> 1) & 0x7f7f7fu));
        // The unblended pixel is kept, so each output mixes just two frames. Storing the result
        // instead would leave a trail that fades over many.
        s_prev[i] = cur;
    }
}

// The order of the tests matters: the third case is pacing that the settings call for, and the
// last two are reached just when vsync was wanted but is not in use, which is why they mention the
// panel.
void report_cadence(int vsync) {
    if (vsync) {
        std::printf("kelvaroth: present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f ms/frame)\n",
                    g_host_refresh_hz, g_frame_period_ms);
    } else if (!(g_frame_period_ms > 0.0)) {
        std::printf("kelvaroth: present cadence: uncapped (no pacer, no vsync)\n");
    } else if (!g_video_vsync || g_frame_interpolation || g_netplay_vsync_forced_off) {
        std::printf("kelvaroth: present cadence: wall-clock pacer (%.4f ms/frame)\n", g_frame_period_ms);
    } else if (g_host_refresh_hz > 0.0) {
        std::printf("kelvaroth: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off on %.0f Hz panel\n",
                    g_frame_period_ms, g_host_refresh_hz);
    } else {
        std::printf("kelvaroth: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off (host refresh "
                    "unknown)\n",
                    g_frame_period_ms);
    }
}

// An overlay image of the OSD layer in the form the back-ends take: pixels or null.
template <int (*Get)(const uint32_t**, int*, int*)>
const uint32_t* overlay_image(int* w, int* h) {
    // Turns a getter that reports success by its return value into one that returns null for no
    // image. As a template on the getter, it gives a plain function pointer for the table below.
    const uint32_t* px = nullptr;
    return Get(&px, w, h) ? px : nullptr;
}

// The entries are matched by position to the fields of PresentHostServices. Several have the same
// signature, so two swapped entries would compile and fail at run time. Its address goes to
// init_context, and the table lives as long as the program.
const PresentHostServices kHostServices = {latency_ring_mark,
                                           present_shot_take,
                                           present_shot_done,
                                           png_write_rgb,
                                           psx_present_vsync_owns_cadence,
                                           overlay_image<host_osd_image>,
                                           overlay_image<host_osd_volume_image>,
                                           host_osd_present_done,
                                           host_osd_needs_present,
                                           overlay_image<host_osd_rewind_image>,
                                           host_osd_rewind_slide,
                                           overlay_image<host_osd_menu_image>,
                                           schedule_begin,
                                           schedule_next,
                                           schedule_end};

// The software path's paused frame: the last frame's texture where it was drawn, the
// overlays over it.
void sdl_present_paused() {
    if (!sdl_renderer) return;
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    if (s_have_last_frame && sdl_texture) psx_sdl_render_copy(sdl_renderer, sdl_texture, &s_last_src, &s_last_dst);
    host_osd_draw_sdl(sdl_renderer);
    host_osd_present_done();
    SDL_RenderPresent(sdl_renderer);
}

bool s_renderer_from_cli = false;

// A GPU back-end on a driver that draws on the CPU is slower than the software renderer:
// said once per process, in the log and (unless the user chose that renderer) on screen.
void tell_software_driver(const PresentBackendOps& gpu) {
    static bool s_told = false;
    // Null means that the back-end has nothing to report, either because it offers no such query
    // or because the driver is not a software one.
    const char* driver = gpu.software_driver ? gpu.software_driver() : nullptr;
    if (!driver || s_told) return;
    s_told = true;
    const bool gl = std::strcmp(gpu.name, "opengl") == 0;
    std::fprintf(stderr,
                 "kelvaroth: the %s driver (%s) is a software rasteriser that draws on the CPU; "
                 "--renderer software is faster here\n",
                 gl ? "OpenGL" : "Vulkan", driver);
    if (!s_renderer_from_cli)
        host_osd_push(gl ? "Software GL driver: --renderer software is faster"
                         : "Software Vulkan driver: --renderer software is faster",
                      8000);
}

}  // namespace

// ---- Netplay presentation: both peers' machines must compute the same VRAM, so a match draws
// it with the software rasteriser at scale 1; OpenGL may still show an upscaled picture of the
// same commands (dual raster). Vulkan is not kept under netplay.
namespace {

// Set when the switch to software drawing for a match is complete. While it is set,
// psx_frontend_netplay_force_sw_gpu can just reassert the scale if the presenter is still in
// place.
bool s_netplay_sw_gpu_locked = false;
bool s_netplay_gl_present = false;
bool s_netplay_sim_native_scale = false;
// Highest simulation tick shown so far in this window. A replayed tick at or below it is a frame
// the player has already seen.
uint32_t s_netplay_present_sim_watermark = 0;
// Time of the last held present in ms; 0 means none yet, which is why a clock reading of 0 is
// stored as 1. The live and gap timestamps below follow the same rule.
uint64_t s_hold_last_ms = 0;
uint64_t s_live_present_ms = 0;
uint32_t s_live_logged_tick = 0xFFFFFFFFu;
int s_np_timing_enabled = -1;
uint64_t s_present_last_ms = 0;
uint32_t s_present_gaps_n = 0;
uint32_t s_present_gaps_ms[128];

uint64_t mono_ms() { return SDL_GetTicks64(); }

}  // namespace

// Builds just the pieces that are absent, so it can be called again after a failure and goes on
// from there. Returns 0 when renderer, texture and staging buffer all exist, else -1.
int ensure_sw_sdl_present() {
    if (!sdl_window) return -1;
    if (!sdl_renderer) {
        if (!make_sdl_presentation()) {
            std::fprintf(stderr, "kelvaroth: netplay SW present: SDL_CreateRenderer failed: %s\n", SDL_GetError());
            return -1;
        }
    }
    if (!sdl_texture && !make_texture()) {
        std::fprintf(stderr, "kelvaroth: netplay SW present: SDL_CreateTexture failed: %s\n", SDL_GetError());
        return -1;
    }
    if (!sdl_pixel_buf) {
        s_pixel_cap = size_t(s_buf_scale) * s_buf_scale * 640 * 576 + 2560;
        sdl_pixel_buf = static_cast<uint32_t*>(std::calloc(s_pixel_cap, 4));
        if (!sdl_pixel_buf) {
            s_pixel_cap = 0;
            std::fprintf(stderr, "kelvaroth: netplay SW present: staging alloc failed\n");
            return -1;
        }
    }
    return 0;
}

// Puts the guest's drawing on the software rasteriser for a match, and may be called repeatedly.
// With OpenGL active it sets up the dual raster at the chosen scale, limited to 1 to 4; in other
// cases it ends on the plain software path at scale 1.
void psx_frontend_netplay_force_sw_gpu() {
    const int s = std::clamp(g_video_scale, 1, 4);
    // Already switched: if the presenter is still what the switch left, backend and scale are set
    // again and nothing is rebuilt. If it has changed since, the full switch below runs once more.
    if (s_netplay_sw_gpu_locked) {
        if (g_gl_active && s_netplay_gl_present && !g_gl_fbo_present && gl_renderer_cpu_auth_dual()) {
            gr_set_backend(1);
            gr_set_scale(s);
            s_netplay_sim_native_scale = true;
            return;
        }
        if ((g_gl_active && g_gl_fbo_present) || (!g_gl_active && !g_vk_active && sdl_renderer && sdl_texture && sdl_pixel_buf)) {
            gr_set_scale(1);
            s_netplay_sim_native_scale = true;
            return;
        }
    }
    // The current VRAM has to be in the CPU copy before the software rasteriser draws on it. In
    // dual raster the CPU copy is already the authoritative one.
    if (g_gl_active && gr_backend() == 1 && !gl_renderer_cpu_auth_dual()) gl_renderer_sync_cpu();
    // VRAM is read back first, since the shutdown ends the back-end that holds it. Clearing the
    // pointer sends later frames to the SDL path set up below.
    if (g_vk_active && s_gpu_present) {
        if (s_gpu_present->sync_cpu) s_gpu_present->sync_cpu();
        s_gpu_present->shutdown();
        s_gpu_present = nullptr;
        g_vk_active = false;
        s_netplay_gl_present = false;
        present_shot_set_refusal(0, 0);
    }
    if (g_gl_active) {
        gr_set_backend(1);
        gl_renderer_set_cpu_auth_dual(1);
        gr_set_scale(s);
        g_gl_fbo_present = false;
        s_netplay_gl_present = s_netplay_sim_native_scale = s_netplay_sw_gpu_locked = true;
        // OpenGL takes over the CPU's VRAM, and its presented picture is marked stale, so that
        // both rasters start the match from the same content.
        frontend_restage_vram();
        gl_renderer_invalidate_present();
        latency_ring_set_backend("opengl");
        std::fprintf(stderr, "kelvaroth: netplay dual-raster (SW@1x CPU-auth + OpenGL@%dx present; no FBO readback)\n", s);
        return;
    }
    g_gl_fbo_present = true;
    gr_set_backend(0);
    gr_set_scale(1);
    s_netplay_sim_native_scale = true;
    s_netplay_gl_present = false;
    // A failed present path leaves the lock open, so the next call goes through the whole setup
    // again. Drawing has moved to the software rasteriser by then in any case.
    if (sdl_window && ensure_sw_sdl_present() != 0) {
        s_netplay_sw_gpu_locked = false;
        std::fprintf(stderr, "kelvaroth: netplay SW GPU forced but present path failed (expect black/empty window — will retry)\n");
        return;
    }
    s_netplay_sw_gpu_locked = true;
    latency_ring_set_backend("software");
    std::fprintf(stderr, "kelvaroth: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n");
}

int netplay_gl_dual_quality() {
    return s_netplay_gl_present && g_gl_active && !g_gl_fbo_present && gl_renderer_cpu_auth_dual() ? 1 : 0;
}

void netplay_note_present() {
    if (!psx_netplay_active()) return;
    if (s_np_timing_enabled < 0) s_np_timing_enabled = kv::switch_on(kv::Switch::NetplayTiming) ? 1 : 0;
    if (!s_np_timing_enabled) return;
    const uint64_t now = mono_ms();
    // Records the time since the previous present. Once 128 gaps are waiting, further ones are
    // dropped until netplay_take_present_gaps empties the list.
    if (s_present_last_ms && s_present_gaps_n < 128) s_present_gaps_ms[s_present_gaps_n++] = uint32_t(now - s_present_last_ms);
    s_present_last_ms = now ? now : 1;
}

// Copies the oldest gaps into `out` and empties the whole list, including what did not fit: with
// 100 recorded and a cap of 64, the last 36 are discarded.
uint32_t netplay_take_present_gaps(uint32_t* out, uint32_t cap) {
    const uint32_t n = std::min(cap, s_present_gaps_n);
    std::copy(s_present_gaps_ms, s_present_gaps_ms + n, out);
    s_present_gaps_n = 0;
    return n;
}

// Shows the last picture again while a replay runs, about once per frame period. The period is
// rounded and kept within 8 to 33 ms: 16.68 ms gives 17, and calls that come sooner return without
// drawing.
void netplay_hold_last_present_tick() {
    const int p = std::clamp(int(std::lround(g_frame_period_ms)), 8, 33);
    if (g_gl_active && s_gpu_present && s_gpu_present->set_interpolation_suspended)
        s_gpu_present->set_interpolation_suspended(1);
    const uint64_t now = mono_ms();
    if (s_hold_last_ms && now >= s_hold_last_ms && now - s_hold_last_ms < uint64_t(p)) return;
    if (g_gl_active) {
        if (!s_gpu_present || !s_gpu_present->present_hold || !s_gpu_present->present_hold()) return;
        s_paused = true;  // the next real present ends the hold
    } else if (!g_vk_active && sdl_renderer && sdl_texture && s_have_last_frame) {
        SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
        SDL_RenderClear(sdl_renderer);
        psx_sdl_render_copy(sdl_renderer, sdl_texture, &s_last_src, &s_last_dst);
        host_osd_draw_sdl(sdl_renderer);
        host_osd_present_done();
        SDL_RenderPresent(sdl_renderer);
    }
    netplay_note_present();
    s_hold_last_ms = now ? now : 1;
}

// Decides whether a long catch-up shows a live frame: more than 24 ticks must remain and 150 ms
// must have passed since the last one. With the last at 1000 ms, a call at 1100 gives 0 and one at
// 1150 gives 1. Returning 1 restarts that interval.
int netplay_replay_catchup_should_live_present(uint32_t remaining, uint32_t tick, uint32_t target, uint64_t now) {
    if (remaining <= 24) return 0;
    if (s_live_present_ms && now >= s_live_present_ms && now - s_live_present_ms < 150) return 0;
    s_live_present_ms = now ? now : 1;
    if (tick != s_live_logged_tick) {
        s_live_logged_tick = tick;
        std::fprintf(stderr, "kelvaroth: rb catchup frontier_rem=%u sim=%u target=%u present=live\n", remaining, tick, target);
    }
    return 1;
}

// True tells the frame loop to skip its present, after the last picture has been refreshed. With
// the watermark at 120, tick 118 is held and tick 121 is shown; 0 and 0xFFFFFFFF are not taken as
// real ticks. A long catch-up still lets a live frame through now and then.
bool netplay_replay_holds_present() {
    if (!psx_netplay_active() || !psx_netplay_is_resimulating()) return false;
    const uint32_t t = psx_netplay_sim_tick();
    if (t != 0 && t != 0xFFFFFFFFu && t > s_netplay_present_sim_watermark) return false;
    const uint32_t target = psx_netplay_rb_episode_target();
    if (netplay_replay_catchup_should_live_present(psx_netplay_rb_confirmed_remaining(), t, target, mono_ms())) return false;
    netplay_hold_last_present_tick();
    return true;
}

// Called after present_frame. The watermark just moves up, so showing an older tick during a
// catch-up does not make later replayed ticks look new.
void netplay_presented() {
    if (!psx_netplay_active()) return;
    const uint32_t t = psx_netplay_sim_tick();
    if (t != 0 && t != 0xFFFFFFFFu && t > s_netplay_present_sim_watermark) s_netplay_present_sim_watermark = t;
    netplay_note_present();
}

// Has to be called before frontend_create, which is where the software-driver message reads it.
void frontend_set_renderer_from_command_line(bool chosen) { s_renderer_from_cli = chosen; }

bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

// Fits the window to the usable desktop and the aspect. With no width requested, 1920 by 1040
// usable and 4:3, the height would be 1440, so the width drops to 1040 * 4 / 3 = 1386 and the
// height becomes 1039. Without bounds the default is 1280 by 960. The products are 64-bit so that
// large sizes do not overflow.
void frontend_window_size(int requested_w, bool have_bounds, int usable_w, int usable_h, int aspect_num,
                          int aspect_den, int* out_w, int* out_h) {
    const int num = aspect_num > 0 ? aspect_num : 4, den = aspect_den > 0 ? aspect_den : 3;
    int w = requested_w;
    if (have_bounds && usable_w > 0 && usable_h > 0) {
        if (w <= 0) w = usable_w;
        // The usable width is applied last, so a desktop narrower than 640 wins over the minimum.
        w = std::min(std::max(w, 640), usable_w);
        if (int64_t(w) * den / num > usable_h) w = int(int64_t(usable_h) * num / den);
    } else {
        if (w <= 0) w = 1280;
        w = std::max(w, 640);
    }
    *out_w = w;
    *out_h = int(int64_t(w) * den / num);
}

// Searches once per process and keeps the answer, also when nothing was found; a later call with
// another argv0 gets the same path. Each source of a base directory is tried just when those
// before it gave none.
std::string psx_window_icon_path(const char* argv0) {
    static bool s_done = false;
    static std::string s_path;
    if (s_done) return s_path;
    s_done = true;
    fs::path base = platform_exe_dir();
    if (base.empty())
        if (const char* app = std::getenv("APPIMAGE"); app && *app && fs::path(app).is_absolute())
            base = fs::path(app).parent_path();
    std::error_code ec;
    if (base.empty() && argv0 && *argv0) base = fs::absolute(argv0, ec).parent_path();
    if (base.empty())
        if (char* sdl_base = SDL_GetBasePath()) {
            base = sdl_base;
            SDL_free(sdl_base);
        }
    if (base.empty()) base = ".";
    for (const fs::path& p : {base / "assets" / "kelvaroth.png", base / "kelvaroth.png",
                              base / ".." / "assets" / "kelvaroth.png"})
        if (fs::is_regular_file(p, ec)) return s_path = p.string();
    return s_path;
}

// The bezel artwork a mod chose, drawn around the picture by the OpenGL back-end; a file
// that cannot be had only loses the picture.
static void load_bezel() {
    if (g_bezel_path.empty()) return;
    std::string data, why;
    int w = 0, h = 0, n = 0;
    stbi_uc* px = nullptr;
    if (platform_read_file(g_bezel_path, data, 64u << 20, &why) && !data.empty())
        px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(data.data()), int(data.size()), &w, &h, &n, 4);
    // Covers a file that could not be read, one that could not be decoded and a picture the
    // renderer refused, so px may or may not exist here. The pixels are freed straight after the
    // call, so the renderer must not keep the pointer.
    if (!px || !gl_renderer_set_bezel(px, w, h)) {
        std::fprintf(stderr, "kelvaroth: bezel artwork not loaded: %s\n", g_bezel_path.c_str());
        if (px) stbi_image_free(px);
        return;
    }
    stbi_image_free(px);
    std::printf("kelvaroth: bezel artwork %dx%d from %s\n", w, h, g_bezel_path.c_str());
}

// The icon is optional: each failure returns without a message and leaves the window as it is.
void psx_apply_window_icon(SDL_Window* window, const char* argv0) {
    const std::string path = psx_window_icon_path(argv0);
    std::string data;
    if (path.empty() || !platform_read_file(path, data, 16u << 20) || data.empty()) return;
    int w = 0, h = 0, n = 0;
    stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(data.data()), int(data.size()), &w, &h, &n, 4);
    if (!px) return;
    // The surface refers to px without copying it, so the pixels have to outlive the surface. SDL
    // makes its own copy for the window, and both can go afterwards.
    if (SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(px, w, h, 32, 4 * w, SDL_PIXELFORMAT_RGBA32)) {
        SDL_SetWindowIcon(window, s);
        SDL_FreeSurface(s);
    }
    stbi_image_free(px);
}

// Brings up SDL, the window, a presenter and the staging buffer, in that order, because each needs
// the one before. A GPU back-end that fails falls back to software; without a window or a software
// presenter the process exits. A headless run returns early and leaves sdl_window null.
void frontend_create(const std::string& window_title, const char* argv0) {
    present_shot_set_refusal(g_headless ? 1 : 0, 0);
    if (g_headless) {
        latency_ring_set_backend("software");
        std::printf("kelvaroth: headless frontend enabled\n");
        std::fflush(stdout);
        return;
    }
    // The hints are set before SDL_Init because the joystick drivers read theirs while starting
    // up.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, g_video_aa ? "1" : "0");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_RAWINPUT, "0");
    SDL_SetHintWithPriority("SDL_JOYSTICK_ENHANCED_REPORTS", "1", SDL_HINT_OVERRIDE);
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_XBOX, "1");
    if (!SDL_WasInit(SDL_INIT_VIDEO) && !SDL_WasInit(SDL_INIT_GAMECONTROLLER))
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) fail("SDL_Init failed: %s\n", SDL_GetError());
    if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        fail("SDL_Init failed: %s\n", SDL_GetError());
    if (g_frontend_init_gamepads) g_frontend_init_gamepads(argv0);

    // The presentation back-end the renderer choice asks for, when one is registered.
    const PresentBackendOps* gpu = g_effective == 1 || g_effective == 2 ? present_backend(g_effective) : nullptr;
    uint32_t flags = SDL_WINDOW_RESIZABLE;
    if (gpu) {
        // The back-end's preparation comes before the window is made, since OpenGL attributes have
        // no effect on an existing window.
        if (gpu->prepare_window) gpu->prepare_window();
        flags |= gpu->window_flags;
    }
    if (g_fullscreen == 1 || g_fullscreen == 2) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    SDL_Rect usable{};
    const bool have = SDL_GetDisplayUsableBounds(0, &usable) == 0;
    int w = 0, h = 0;
    frontend_window_size(g_video_win_w, have, usable.w, usable.h, g_video_aspect_num, g_video_aspect_den, &w, &h);
    sdl_window = SDL_CreateWindow(window_title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
    if (!sdl_window && gpu) {
        // A window the back-end cannot use (no Vulkan driver, say): software in a plain one.
        std::fprintf(stderr, "kelvaroth: %s: SDL_CreateWindow failed: %s\n", gpu->name, SDL_GetError());
        std::fprintf(stderr, "kelvaroth: the %s context could not be made; using software\n", gpu->name);
        // The flags go as well as the back-end: the second attempt would otherwise ask for the
        // same kind of window and could fail the same way.
        flags &= ~gpu->window_flags;
        gpu = nullptr;
        gr_set_backend(0);
        g_video_renderer = 0;
        sdl_window = SDL_CreateWindow(window_title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
    }
    if (!sdl_window) fail("SDL_CreateWindow failed: %s\n", SDL_GetError());
    watch_display_loss();
    psx_apply_window_icon(sdl_window, argv0);
    if (!(flags & SDL_WINDOW_FULLSCREEN_DESKTOP) && !g_video_win_w_explicit) SDL_MaximizeWindow(sdl_window);
    // The cadence code learns about the window through this table, so it is installed before the
    // refresh rate is read and the vsync mode is chosen.
    cadence_set_host(&kWindowCadence);
    refresh_host_display_cadence(1, 1);

    const int vsync = present_vsync_mode();
    g_gl_active = g_vk_active = false;
    if (gpu) {
        if (gpu->init_context(sdl_window, vsync, &kHostServices)) {
            s_gpu_present = gpu;
            (g_effective == 1 ? g_gl_active : g_vk_active) = true;
            tell_software_driver(*gpu);
            if (g_gl_active) load_bezel();
        } else {
            std::fprintf(stderr, "kelvaroth: the %s context could not be made; using software\n", gpu->name);
            gr_set_backend(0);
            g_video_renderer = 0;  // the next session in this window stays on software
        }
        // The scale is read back from the rasteriser, which may differ from the one requested,
        // also after the fallback. The staging buffer below is sized from it.
        g_video_scale = std::max(1, int(gr_scale()));
        frame_interpolation_schedule_reset(&s_interp_schedule);
        apply_interpolation();
    }
    latency_ring_set_backend(g_vk_active ? "vulkan" : g_gl_active ? "opengl" : "software");
    latency_ring_set_present_mode(vsync);
    present_shot_set_refusal(0, g_vk_active ? 1 : 0);

    // Settled before the renderer, the buffer and the texture are made, as all three take their
    // size from it.
    s_buf_scale = present_scale();
    if (!g_gl_active && !g_vk_active && !make_sdl_presentation())
        fail("SDL_CreateRenderer failed: %s\n", SDL_GetError());
    // Allocated for the GPU back-ends too, because frames they cannot show directly are staged
    // here and passed to present_cpu. At scale 2 this is 4 * 640 * 576 + 2560 = 1,477,120 pixels.
    s_pixel_cap = size_t(s_buf_scale) * s_buf_scale * 640 * 576 + 2560;
    sdl_pixel_buf = static_cast<uint32_t*>(std::calloc(s_pixel_cap, 4));
    if (!sdl_pixel_buf) {
        std::fprintf(stderr, "failed to allocate %dx staging buffer\n", s_buf_scale);
        std::exit(1);
    }
    if (!g_gl_active && !g_vk_active && !make_texture()) fail("SDL_CreateTexture failed: %s\n", SDL_GetError());
    report_cadence(vsync);
    std::fflush(stdout);
}

void frontend_refresh_logical_size() {
    if (sdl_renderer) set_logical(present_scale());
}

// Releases from the inside out: back-end before window, textures before the renderer they belong
// to. The handles are cleared, so another call passes over them, and the netplay flags are reset
// so that the next window makes the switch again.
void frontend_destroy() {
    if (s_gpu_present && s_gpu_present->shutdown) s_gpu_present->shutdown();
    s_gpu_present = nullptr;
    g_gl_active = g_vk_active = false;
    if (sdl_texture) SDL_DestroyTexture(sdl_texture);
    host_osd_release_textures();
    if (sdl_renderer) SDL_DestroyRenderer(sdl_renderer);
    if (sdl_window) SDL_DestroyWindow(sdl_window);
    sdl_texture = nullptr;
    sdl_renderer = nullptr;
    sdl_window = nullptr;
    std::free(sdl_pixel_buf);
    sdl_pixel_buf = nullptr;
    s_pixel_cap = 0;
    s_tex_scale_mode = -1;
    s_have_last_frame = false;
    s_netplay_sw_gpu_locked = s_netplay_gl_present = s_netplay_sim_native_scale = false;
    s_netplay_present_sim_watermark = 0;
    cadence_set_host(nullptr);
}

void frontend_pause_present() {
    if (!s_gpu_present) {
        sdl_present_paused();
        return;
    }
    s_paused = true;
    // A back-end with no frame to hold shows black instead. s_paused makes the next present_frame
    // end the hold.
    if (!s_gpu_present->present_hold || !s_gpu_present->present_hold()) s_gpu_present->present_blank();
}

// Drops everything that refers to the time before the load: the blanked-display flag, the
// smoothing history, the pacer's schedule and a hold left by the menu the load came from.
void frontend_resync_after_load() {
    s_disabled_frame_presented = false;
    s_force_present_after_load = true;
    smooth_60_reset();
    s_frame_pacer = FramePacer{};
    if (s_paused && s_gpu_present && s_gpu_present->hold_end) s_gpu_present->hold_end();
    s_paused = false;
}

void frontend_restage_vram() {
    if (s_gpu_present && s_gpu_present->restage_vram) s_gpu_present->restage_vram();
}

void frontend_quit_sdl() {
    frontend_destroy();
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER);
}

// Returns the staging buffer itself, which this code owns and frontend_destroy frees; it is null
// in a headless run. The size is that of the last frame staged on the CPU, 0 by 0 before the
// first.
const uint32_t* frontend_last_output(int* w, int* h) {
    if (w) *w = s_last_w;
    if (h) *h = s_last_h;
    return sdl_pixel_buf;
}

// The GPU back-end lost its device: it is released, and software goes on in the same window
// with the guest's VRAM as the back-end last held it in its CPU copy.
void gpu_present_lost() {
    std::fprintf(stderr, "kelvaroth: the %s device was lost; using software\n", s_gpu_present->name);
    // The back-end lets go of the window before SDL makes its own renderer for it below.
    s_gpu_present->shutdown();
    s_gpu_present = nullptr;
    g_gl_active = g_vk_active = false;
    gr_set_backend(0);
    g_video_renderer = 0;  // the next session in this window stays on software
    g_video_scale = std::max(1, int(gr_scale()));
    // The scale may shrink but not grow, because the buffer is kept: one made for scale 2 serves
    // scale 1, while a larger scale would write past its end.
    s_buf_scale = std::min(s_buf_scale, present_scale());  // the staging buffer was sized for the old one
    latency_ring_set_backend("software");
    present_shot_set_refusal(0, 0);
    if (!make_sdl_presentation()) fail("SDL_CreateRenderer failed: %s\n", SDL_GetError());
    if (!make_texture()) fail("SDL_CreateTexture failed: %s\n", SDL_GetError());
}

// A native-wide frame: from the back-end's own surface when it can show one, else through
// the CPU. False when the surface cannot be read or is larger than the staging buffer, and the
// frame then goes the canonical way.
bool present_wide(const GpuDisplayInfo& info) {
    const int w = ws_nw_present_width();
    if (w > 0 && w <= 640 && s_gpu_present && s_gpu_present->present_wide &&
        s_gpu_present->present_wide(info.display_x, info.display_y, info.height, g_video_aa ? 1 : 0)) {
        present_ring_commit(PRESENT_WIDE, uint16_t(info.width), uint16_t(info.height), uint16_t(w));
        return true;
    }
    if (!sdl_pixel_buf) return false;
    const int S = std::max(1, int(gr_scale()));
    // Checks the scaled frame against the staging buffer before anything is written into it. At a
    // scale of 2, a frame 426 wide and 240 high needs 852 * 480 = 408,960 pixels.
    if (w <= 0 || w > 640 || size_t(w) * S * size_t(info.height) * S > s_pixel_cap) return false;
    if (g_gl_active && s_gpu_present && s_gpu_present->sync_cpu) s_gpu_present->sync_cpu();
    const int32_t n = gr_render_wide_display(sdl_pixel_buf, w * S * 4, info.display_x, info.display_y, info.height);
    // Any other count means that the wide surface was not delivered whole. Nothing has been
    // recorded or shown yet, so the caller can still present the frame the normal way.
    if (n != w * S * info.height * S) return false;
    present_ring_commit(PRESENT_WIDE, uint16_t(info.width), uint16_t(info.height), uint16_t(w));
    const int out_w = w * S, out_h = info.height * S;
    s_last_w = out_w;
    s_last_h = out_h;
    if (s_gpu_present) {
        s_gpu_present->present_cpu(sdl_pixel_buf, out_w, out_h, g_video_aa ? 1 : 0, 0);
        return true;
    }
    sdl_present_cpu(out_w, out_h, info.height, false, false);
    return true;
}

// Shows one frame by the first route that works: black for a blanked display, the wide surface,
// the back-end's own VRAM picture, and last a CPU read-out into the staging buffer. A lost device
// is dealt with first, as the later steps call into the back-end.
void present_frame() {
    if (s_gpu_present && s_gpu_present->device_lost && s_gpu_present->device_lost()) gpu_present_lost();
    if (s_paused) {
        if (s_gpu_present && s_gpu_present->hold_end) s_gpu_present->hold_end();
        s_paused = false;
    }
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    // A movie that starts after a pause in decoding shows its first frames black, hiding the
    // stale picture.
    depth24_cutover_tick(info.depth24, mdec_recently_active(3), mdec_recently_active(30));
    const int present_h = info.depth24 && info.scan_height > 0 ? info.scan_height : info.height;

    if (info.width == 0 || info.height == 0 || info.disabled) {
        if (smooth_60_holds_frame()) smooth_60_reset();
        present_ring_commit(PRESENT_BLANK, uint16_t(info.width), uint16_t(info.height), 0);
        // Black is presented once when the display goes off, and once more after a load; the
        // frames after that leave the window alone.
        if (!s_disabled_frame_presented || s_force_present_after_load) {
            s_disabled_frame_presented = true;
            s_force_present_after_load = false;
            if (s_gpu_present)
                s_gpu_present->present_blank();
            else
                sdl_present_blank();
        }
        return;
    }
    s_disabled_frame_presented = false;
    s_force_present_after_load = false;

    const bool four3 = info.depth24 || g_ws_engaged || gpu_ws_present_native_43();
    // Blending rests while the picture is shown 4:3 or a movie is decoding.
    if (g_gl_active && s_gpu_present && s_gpu_present->set_interpolation_suspended)
        s_gpu_present->set_interpolation_suspended(four3 || mdec_recently_active(2) ? 1 : 0);
    // Native wide: the wide surface of the display base, its margins beside the 4:3 picture.
    const bool wide = !four3 && ws_native_wide_active() && gr_wide_supported();
    if (wide && present_wide(info)) return;
    const int presented_w = info.width;
    present_ring_commit(four3 ? PRESENT_NATIVE43 : PRESENT_CANONICAL, uint16_t(info.width), uint16_t(present_h),
                        uint16_t(presented_w));
    // Bars at the sides appear for 4:3 content, and also when native wide is on but this frame has
    // no wide surface, so that an ordinary picture is not stretched across the wide canvas.
    const bool pillarbox = four3 || (g_ws_native_wide && !g_ws_engaged && !wide);

    // OpenGL shows its own VRAM without a read-back. The route is closed to 24-bit movies and
    // while g_gl_fbo_present is set, and a refusal falls through to the CPU route.
    if (g_gl_active && s_gpu_present && !g_gl_fbo_present && !info.depth24 && s_gpu_present->present_vram &&
        s_gpu_present->present_vram(info.display_x, info.display_y, presented_w, info.height, g_video_aa ? 1 : 0,
                                    pillarbox ? 1 : 0))
        return;
    // Reached when OpenGL did not present directly: its VRAM is brought into the CPU copy, which
    // the read-out below works from.
    if (g_gl_active && s_gpu_present && !info.depth24 && s_gpu_present->sync_cpu) s_gpu_present->sync_cpu();
    if (g_vk_active && s_gpu_present && s_gpu_present->present_vram && !info.depth24 &&
        s_gpu_present->present_vram(info.display_x, info.display_y, presented_w, info.height, g_video_aa ? 1 : 0,
                                    pillarbox ? 1 : 0))
        return;
    if (!sdl_pixel_buf) return;

    // CPU scan-out.
    int scale = info.depth24 || g_video_scale < 2 ? 1 : std::min<int>(gr_scale(), s_buf_scale);
    if (scale >= 2) {
        // A back-end without its high-resolution copy answers at scale 1.
        const int32_t n = gr_render_display_hires(sdl_pixel_buf, presented_w * scale * 4, info.display_x,
                                                  info.display_y, presented_w, info.height);
        // Tells the scale from the pixel count: 320 by 240 at scale 2 should give 307,200, so
        // 76,800 means a scale 1 answer. The frame is then read again with rows 320 apart, because
        // the first call was given the pitch of the doubled width.
        if (n == presented_w * info.height) {
            scale = 1;
            gr_render_display(sdl_pixel_buf, presented_w * 4, info.display_x, info.display_y, presented_w,
                              info.height);
        }
    } else if (info.depth24) {
        depth24_stage_scanout(&info, sdl_pixel_buf, presented_w);
    } else {
        for (int j = 0; j < info.height; ++j)
            for (int k = 0; k < presented_w; ++k)
                sdl_pixel_buf[size_t(j) * presented_w + k] = gpu_display_pixel_argb(&info, k, j);
    }
    // Movies use the scan height here, which can differ from info.height, so the staged rows have
    // to match present_h.
    const int out_w = presented_w * scale, out_h = present_h * scale;
    s_last_w = out_w;
    s_last_h = out_h;
    // Smoothing and blending are for software presentation alone and exclude each other:
    // frame_blend applies just when g_smooth_60fps is off. Both work in place on the staging
    // buffer, so they have to run before it is shown.
    smooth_60_present(sdl_pixel_buf, uint32_t(out_w), uint32_t(out_h),
                      !info.depth24 && !four3 && !g_gl_active && !g_vk_active);
    frame_blend(sdl_pixel_buf, size_t(out_w) * size_t(out_h),
                !g_gl_active && !g_vk_active && !info.depth24 && scale == 1 && !g_smooth_60fps);
    if (s_gpu_present) {
        s_gpu_present->present_cpu(sdl_pixel_buf, out_w, out_h, g_video_aa ? 1 : 0, pillarbox ? 1 : 0);
        return;
    }
    sdl_present_cpu(out_w, out_h, present_h, pillarbox, info.depth24 != 0);
}

}  // namespace kv::host
