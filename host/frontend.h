// The host front end of an emulation session: SDL, the window with its icon, the
// presentation back-end with the fall-back to the SDL software path, the vsync rule and the
// reported present cadence; and the present path that shows each frame.
#pragma once

#include <cstdint>
#include <string>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

extern SDL_Window* sdl_window;
extern SDL_Renderer* sdl_renderer;
extern SDL_Texture* sdl_texture;
extern uint32_t* sdl_pixel_buf;
extern int g_logical_w;
extern bool g_gl_active;
extern bool g_vk_active;
extern int g_present_slow_count;
extern bool s_disabled_frame_presented;
extern bool s_force_present_after_load;

namespace kv::host {

// A display to open a window on: DISPLAY or WAYLAND_DISPLAY set, or SDL_VIDEODRIVER naming a
// driver.
bool display_available();

// Window size for a requested width (<= 0: as wide as allowed), the usable area of the
// primary display (have_bounds false when unknown) and the display aspect.
void frontend_window_size(int requested_w, bool have_bounds, int usable_w, int usable_h, int aspect_num,
                          int aspect_den, int* out_w, int* out_h);

// The icon file: "assets/kelvaroth.png" in the program's folder, then "kelvaroth.png" there,
// then "../assets/kelvaroth.png"; empty when none exists. Computed once per process.
std::string psx_window_icon_path(const char* argv0);
void psx_apply_window_icon(SDL_Window* window, const char* argv0);

// Before the window: the gamepad map and its devices (set by the input side; may be empty).
extern void (*g_frontend_init_gamepads)(const char* argv0);

// Creates the session's host objects (or, headless, announces the headless run). Failures
// that the run cannot survive print their message and end the process with status 1.
void frontend_create(const std::string& window_title, const char* argv0);
// A renderer named on the command line was chosen on purpose: a software GPU driver under it
// is then only said in the log, not on screen.
void frontend_set_renderer_from_command_line(bool chosen);
// Tears down what frontend_create made for the session; SDL itself stays up.
void frontend_destroy();
// Ends SDL (process end).
void frontend_quit_sdl();

// The SDL renderer's logical size again from the display aspect (after an aspect change).
void frontend_refresh_logical_size();

// The last frame of the present path (5.113): read the display, choose the path, present.
void present_frame();
// The scan-out of the last CPU present: pixels of w x h (tests compare screenshots with it).
const uint32_t* frontend_last_output(int* w, int* h);

// While a menu holds the game: the last frame again with the overlays (the paused menus
// call it every pass).
void frontend_pause_present();
// After a slot or rewind load: the next frame is presented whatever it shows, the 60 FPS
// smoothing and the pacer start again.
void frontend_resync_after_load();
// After a load: the GPU back-end takes the restored VRAM.
void frontend_restage_vram();

// ---- Netplay presentation
// The netplay GPU mode, set when a match starts: the software rasteriser owns VRAM at scale 1;
// an OpenGL window shows an upscaled picture of the same commands (dual raster), a Vulkan
// window goes over to the software window.
void psx_frontend_netplay_force_sw_gpu();
// Creates the software present objects that are missing; 0 when all exist, -1 on failure.
int ensure_sw_sdl_present();
// OpenGL presents at the user's scale while the CPU copy stays authoritative.
int netplay_gl_dual_quality();
// The last frame again, at most once per frame period (the barrier's waits, replays).
void netplay_hold_last_present_tick();
// During a rollback replay: whether the frame at `tick`, `remaining` ticks short of `target`,
// is shown live (a long replay still shows a frame about every 150 ms).
int netplay_replay_catchup_should_live_present(uint32_t remaining, uint32_t tick, uint32_t target, uint64_t now_ms);
// True when a rollback replay keeps the last picture up instead of presenting this frame.
bool netplay_replay_holds_present();
// After every real present during a match: the presented tick and, with PSX_NETPLAY_TIMING,
// the gap since the previous present.
void netplay_presented();
void netplay_note_present();
// The present gaps stored since the last call (at most 128), in ms; the store is emptied.
uint32_t netplay_take_present_gaps(uint32_t* out, uint32_t cap);

}  // namespace kv::host
