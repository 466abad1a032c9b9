// On-screen display: a short message, a persistent status line and the volume bar, each a
// small ARGB image drawn on the CPU and cached until its content changes, composited over
// the presented frame together with the rewind browser and the save-state menu.
#pragma once

#include <SDL.h>

#include <cstdint>

void host_osd_push(const char* text, int duration_ms);
// 1 when the on-screen font has a glyph for every character of the UTF-8 text.
int host_osd_font_covers(const char* text);
void host_osd_set_status(const char* text);
void host_osd_show_volume(int percent, int duration_ms);
// 1 when anything must be drawn this frame, including one last frame after an overlay ends.
int host_osd_needs_present(void);
// The message's image, else the status line's; 0 with null/0/0 when neither is shown.
int host_osd_image(const uint32_t** pixels, int* width, int* height);
// The volume bar's image (32 x 240) while it is shown.
int host_osd_volume_image(const uint32_t** pixels, int* width, int* height);
void host_osd_present_done(void);

// Overlays of the save-state layer, which the compositing draws over the OSD when present.
struct OsdOverlaySources {
    int (*rewind_image)(const uint32_t** pixels, int* width, int* height);
    float (*rewind_slide)(void);  // 0..1: how far the panel has slid up
    int (*rewind_needs_present)(void);
    int (*menu_image)(const uint32_t** pixels, int* width, int* height);
    int (*menu_needs_present)(void);
};
void host_osd_set_overlay_sources(const OsdOverlaySources& sources);
// The two overlays through those sources, for back-ends that composite them themselves:
// 1 with the image while it is shown; the panel counts as slid in without a slide source.
int host_osd_rewind_image(const uint32_t** pixels, int* width, int* height);
float host_osd_rewind_slide(void);
int host_osd_menu_image(const uint32_t** pixels, int* width, int* height);

// Composites every overlay onto a frame of 32-bit ARGB pixels (alpha ignored in the
// frame), `pitch` pixels per row: the software present path's own frame buffer.
void host_osd_composite(uint32_t* frame, int width, int height, int pitch);
// The same through an SDL 2D renderer, before its present.
void host_osd_draw_sdl(SDL_Renderer* renderer);
// Frees the SDL textures; called before the renderer they belong to is destroyed.
void host_osd_release_textures(void);

// Empties every overlay and restores the power-on volume (tests).
void host_osd_reset(void);
