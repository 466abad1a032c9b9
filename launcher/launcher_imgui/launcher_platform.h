// The launcher's thin platform layer: its window with an OpenGL 3.3 core context, metrics,
// buffer swaps, the icon, images and textures, the connected gamepads and the file pickers.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/launcher_binds.h"  // LauncherPad

struct SDL_Window;

struct LauncherPlatform {
    SDL_Window* window;
    void* gl_context;
    int32_t window_w, window_h;  // logical points
    int32_t pixel_w, pixel_h;    // drawable pixels
    float display_scale;         // 1 when unknown
    bool quit_requested;
};

struct LauncherTexture {
    uint32_t id;  // 0: none
    int32_t width, height;
};

bool launcher_platform_open(LauncherPlatform* p, const char* title, int width, int height);
void launcher_platform_refresh_metrics(LauncherPlatform* p);
void launcher_platform_present(LauncherPlatform* p);
void launcher_platform_close(LauncherPlatform* p);
void launcher_platform_set_quit_sdl(bool quit);
void launcher_platform_set_icon(LauncherPlatform* p, const char* path);

// The window size the launcher asks for, fitted to a usable area (w, h <= 0: none known).
void launcher_platform_fit_size(int req_w, int req_h, int usable_w, int usable_h, int* out_w, int* out_h);
// "%dx%d" with two positive numbers.
bool launcher_parse_size(const char* text, int* w, int* h);

uint8_t* launcher_image_load_rgba(const char* path, int* out_w, int* out_h);
void launcher_image_free(uint8_t* pixels);
// Pixels whose red, green and blue each lie within `tolerance` of the first pixel's become
// transparent (tolerance 0: exact colour).
void launcher_image_colorkey(uint8_t* rgba, int w, int h, int tolerance);
LauncherTexture launcher_texture_load(LauncherTexture* t, const char* path);
LauncherTexture launcher_texture_load_colorkey(LauncherTexture* t, const char* path, int tolerance);
void launcher_texture_free(LauncherTexture* t);

int launcher_input_poll(LauncherPad* pads, int capacity, bool want_gyro);
bool launcher_input_gamepad_at_rest(int32_t joystick_id);
uint32_t launcher_input_gamepad_button_mask(int32_t joystick_id);
void launcher_input_shutdown(void);

// Opens a web address with the desktop's opener (xdg-open, found on the search path), detached;
// only http and https addresses are handed over. False when refused or the opener cannot start.
bool launcher_open_url(const char* url);

// No desktop picker service here: the built-in file browser serves every request.
bool launcher_native_file_picker_available(void);
bool launcher_pick_rom(char* buf, size_t size);
bool launcher_pick_folder(const char* title, char* buf, size_t size);
int launcher_try_pick_file(const char* title, const char* const* patterns, int count, const char* desc, char* buf,
                           size_t size);
bool launcher_pick_file(const char* title, const char* const* patterns, int count, const char* desc, char* buf,
                        size_t size);
bool launcher_pick_save_file(const char* title, const char* const* patterns, int count, const char* desc, char* buf,
                             size_t size);
// Whether a chosen file name passes the picker's patterns ("*.cue", "*", "*.*").
bool launcher_pick_extension_ok(const char* path, const char* const* patterns, int count);
