// OpenGL presentation: the hi-res target, CPU-frame, blank and held-frame paths, the aspect box,
// filters and scanlines, skipping unchanged frames, the bezel, the on-screen images, screenshots
// and the swap; and temporal frame blending of the hi-res target path.
#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/switches.h"
#include "runtime/core/debug_tap.h"
#include "render/opengl/gl_internal.h"
#include "render/present/png_writer.h"
#include "runtime/core/debug_tap.h"
#include "runtime/gpu/gpu.h"

namespace kv::gl {

namespace {

// Copied by value from the caller, so later changes to the caller's struct have no effect. Each
// hook may be null and is tested before use; an absent one just drops its feature or falls back to
// a built-in.
GlPresentHooks s_hooks{};

// Both stay above zero, because gl_renderer_set_display_aspect replaces any other pair with 4:3;
// gl_aspect_box divides by them.
int s_aspect_num = 4, s_aspect_den = 3;
int s_scanline_on = 0;
float s_scanline_strength = 0.5f;
// 0 to 3, used for smoothed CPU frames only: 0 samples nearest, 1 linear, and 2 and 3 sample
// linear and pass 1 and 2 to the shader as its sharp mode.
int s_fmv_filter_cfg = 0;
// Size of the storage behind g.present_tex. Zero makes the next upload_bgra allocate it, which a
// new context needs.
int s_present_w = 0, s_present_h = 0;
// Path of the last finished present: 0 hi-res target, 1 wide surface, 2 CPU frame, 3 blank, -1
// none. Only 0 and 1 can be skipped as unchanged.
int s_last_path = -1;
// Source rectangle of the last path 0 or 1 present in native pixels, not its place in the window.
// For path 1 the x is the display base and the width is that of the surface.
int s_last_dx = 0, s_last_dy = 0, s_last_dw = 0, s_last_dh = 0;
// Presents still to be drawn even if nothing changed; end_present counts it down.
int s_force_present_remaining = 0;
GLuint s_hold_tex = 0, s_hold_fbo = 0;
// s_hold_kind says what the hold texture contains: 0 nothing, 1 a copy of the window with rows
// bottom-up, 2 a scaled copy of the displayed source rectangle with its first display row at v 0.
// The last two fields matter for kind 2 only.
int s_hold_tw = 0, s_hold_th = 0, s_hold_kind = 0, s_hold_force_4_3 = 0, s_hold_linear = 0;
GLuint s_osd_tex = 0;
int s_osd_w = 0, s_osd_h = 0;
GLuint s_bezel_tex = 0;
uint64_t s_probe_skip = 0, s_probe_swap = 0, s_probe_dirty_marks = 0;

// Ring of present records: record i lives in slot i % 4096, and s_pres_seq counts all records ever
// written.
constexpr int kPresSlots = 4096;
GlPresRecord s_pres[kPresSlots];
uint64_t s_pres_seq = 0;
// -1 until the first record is written; the switch is then read once and kept.
int s_probe_env = -1;

// Frame blending.
int s_interp_enabled = 0, s_interp_suspended = 0, s_interp_blend_mode = 0, s_interp_diag = 0;
double s_interp_host_hz = 0, s_interp_target_hz = 0, s_interp_source_hz = 0;
// s_interp_valid is the number of frames in the history, 0 to 2. s_interp_cur and s_interp_prev
// index g.interp_tex and are equal while only one frame is held. Width and height include the
// render scale.
int s_interp_w = 0, s_interp_h = 0, s_interp_cur = 0, s_interp_prev = 0, s_interp_valid = 0;
int s_interp_source_path = -1, s_interp_force_4_3 = 0, s_interp_linear = 0;
uint64_t s_interp_captures = 0, s_interp_swaps = 0;
uint64_t s_diag_start = 0, s_diag_captures = 0, s_diag_swaps = 0;

// Gives the drawable size in pixels, which can differ from the window's size on high-density
// displays. Without a window it is 0 x 0, and callers that need an area test for that.
void window_size(int* w, int* h) {
    *w = *h = 0;
    if (g.win) SDL_GL_GetDrawableSize(g.win, w, h);
}

// The presents here mark point 2 before the overlays and the swap, and point 3 after them.
void latency(int point) {
    if (s_hooks.latency_mark) s_hooks.latency_mark(point);
}

// Keeps the texture while the size stays; any other size reallocates it and loses the held
// picture. The caller must therefore fill it right away and set s_hold_kind.
void hold_ensure_tex(int w, int h) {
    if (s_hold_tex && s_hold_tw == w && s_hold_th == h) return;
    if (!s_hold_tex) {
        glGenTextures(1, &s_hold_tex);
        glGenFramebuffers(1, &s_hold_fbo);
    }
    glBindTexture(GL_TEXTURE_2D, s_hold_tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindFramebuffer(GL_FRAMEBUFFER, s_hold_fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_hold_tex, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    s_hold_tw = w;
    s_hold_th = h;
}

// Copies the window's back buffer one to one. It has to run before the swap, after which the back
// buffer's contents are undefined.
void hold_capture_drawable() {
    int W, H;
    window_size(&W, &H);
    if (!g.ctx || !g.win || W <= 0 || H <= 0) return;
    hold_ensure_tex(W, H);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_hold_fbo);
    glBlitFramebuffer(0, 0, W, H, 0, 0, W, H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    s_hold_kind = 1;
    // The copy already contains the aspect box and the filtering, so neither may be applied again
    // when it is shown.
    s_hold_force_4_3 = s_hold_linear = 0;
}

// Holds the source rectangle instead of the window, for the blending path, where the window shows
// mixtures of two frames. Arguments are native pixels: 320 x 240 at scale 4 is held as 1280 x 960.
void hold_capture_native_fbo(GLuint fbo, int x, int y, int w, int h, int f43, int linear) {
    const int k = std::max(g.scale, 1);
    if (w <= 0 || h <= 0) return;
    hold_ensure_tex(w * k, h * k);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_hold_fbo);
    glBlitFramebuffer(x * k, y * k, (x + w) * k, (y + h) * k, 0, 0, w * k, h * k, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    s_hold_kind = 2;
    s_hold_force_4_3 = f43;
    s_hold_linear = linear;
}

// Adds one record to the ring, overwriting the oldest once it is full. It must be called before
// the swap, because the probe reads the picture just drawn from the back buffer. The destination
// is in GL window coordinates, with y counted from the bottom.
void pres_record(int kind, int sx, int sy, int sw, int sh, int dx, int dy, int dw, int dh) {
    if (s_probe_env < 0) {
        s_probe_env = kv::switch_on(kv::Switch::GlPresentProbe) ? 1 : 0;
    }
    GlPresRecord& r = s_pres[s_pres_seq % kPresSlots];
    r = GlPresRecord{};
    r.frame = uint32_t(s_frame_count);
    r.ms = SDL_GetTicks();
    r.kind = uint8_t(kind);
    r.sx = int16_t(sx), r.sy = int16_t(sy), r.sw = int16_t(sw), r.sh = int16_t(sh);
    r.dx = int16_t(dx), r.dy = int16_t(dy), r.dw = int16_t(dw), r.dh = int16_t(dh);
    // Only with the probe switch on, since glReadPixels makes the CPU wait for the GPU to finish
    // the frame.
    if (s_probe_env == 1) {
        r.gl_error = uint16_t(glGetError());
        uint8_t px[4] = {0, 0, 0, 0};
        if (dw > 0 && dh > 0) {
            glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadPixels(dx + dw / 2, dy + dh / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
            r.win_r = px[0], r.win_g = px[1], r.win_b = px[2];
        }
        // For the hi-res target the centre pixel of the source is read as well, so a record can
        // show whether a wrong colour was already in the target or came from drawing it to the
        // window.
        if (kind == 0 && sw > 0 && sh > 0 && g.hr_fbo) {
            glBindFramebuffer(GL_READ_FRAMEBUFFER, g.hr_fbo);
            glReadPixels((sx + sw / 2) * g.scale, (sy + sh / 2) * g.scale, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            r.tgt_r = px[0], r.tgt_g = px[1], r.tgt_b = px[2], r.tgt_taken = 1;
        }
    }
    s_pres_seq++;
}

// Selects the present program and sets the uniforms shared by its users. pr_uv_rect is left to the
// caller and must be set afterwards, as glUniform acts on the program in use.
void use_present(int sharp, int scanline, float lines, float lscale) {
    glUseProgram(g.p.present);
    glUniform1i(g.u.pr_tex, 0);
    glUniform1i(g.u.pr_sharp, sharp);
    glUniform1i(g.u.pr_scanline, scanline);
    glUniform1f(g.u.pr_strength, s_scanline_strength);
    glUniform1f(g.u.pr_lines, lines);
    glUniform1f(g.u.pr_lscale, lscale);
}

// The filter belongs to the texture object and not to the draw, so it is set again for every draw;
// the last user may have wanted the other one.
void bind_tex_filter(GLuint tex, int linear) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, linear ? GL_LINEAR : GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, linear ? GL_LINEAR : GL_NEAREST);
}

// The caller's viewport decides which part of the window is covered. A vertex array has to be
// bound for the draw in a core profile, even an empty one.
void full_triangle() {
    glBindVertexArray(g.vao_present);
    draw_arrays(GL_TRIANGLES, 0, 3);
    glBindVertexArray(0);
}

// Draws a rectangle of a texture, given in texels, into a viewport of the window. top_down says
// that the first display row is at v 0; the bottom-up window copy passes 0.
void present_target_quad(GLuint tex, int tw, int th, int sx, int sy, int sw, int sh, int linear,
                         int vx, int vy, int vw, int vh, int top_down) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(vx, vy, vw, vh);
    bind_tex_filter(tex, linear);
    // No scanlines for a bottom-up source: that is a copy of the window, which already has them.
    // The scale passed on is window pixels per source row, for example 960 / 480 = 2.
    const bool sl = top_down && s_scanline_on && th > 0 && sh > 0 && vh > 0;
    use_present(0, sl ? 1 : 0, float(th), sl ? float(vh) / float(sh) : 1.f);
    // Half a texel is taken off each side so that linear filtering cannot mix in neighbouring
    // VRAM. With sx 0, sw 320 and tw 1024, u runs from 0.5/1024 to 319.5/1024.
    const float u0 = (float(sx) + 0.5f) / float(tw), u1 = (float(sx + sw) - 0.5f) / float(tw);
    float v0 = (float(sy) + 0.5f) / float(th), v1 = (float(sy + sh) - 0.5f) / float(th);
    if (!top_down) std::swap(v0, v1);
    glUniform4f(g.u.pr_uv_rect, u0, v0, u1, v1);
    full_triangle();
}

// Fills the whole window, so it has to come after the black clear and before the picture, which
// then covers its middle. It is left out when the box leaves no border.
void present_bezel(int W, int H, const int box[4]) {
    if (W <= 0 || H <= 0 || !s_bezel_tex) return;
    if (box[0] <= 0 && box[1] <= 0 && box[2] >= W && box[3] >= H) return;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glViewport(0, 0, W, H);
    bind_tex_filter(s_bezel_tex, 1);
    use_present(0, 0, 1.f, 1.f);
    glUniform4f(g.u.pr_uv_rect, 0.f, 0.f, 1.f, 1.f);
    full_triangle();
}

// Into the bound texture: a sub-image update while the size stays, else re-specified.
void upload_bgra(const uint32_t* px, int w, int h, int* cur_w, int* cur_h) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // The stored size must describe the texture that is bound now, because glTexSubImage2D fails
    // on storage that was never allocated.
    if (w == *cur_w && h == *cur_h) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, px);
        return;
    }
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, px);
    *cur_w = w;
    *cur_h = h;
}

// iw and ih are the image's size, dw and dh the size on screen, x and y its top-left corner
// counted from the top of the window. All overlays share one texture, which works because each is
// drawn before the next is uploaded.
void gl_draw_osd_image(const uint32_t* px, int iw, int ih, int dw, int dh, int x, int y, int W, int H) {
    if (W <= 0 || H <= 0 || !px || iw <= 0 || ih <= 0 || dw <= 0 || dh <= 0 || !g.p.present) return;
    if (!s_osd_tex) {
        glGenTextures(1, &s_osd_tex);
        glBindTexture(GL_TEXTURE_2D, s_osd_tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glBindTexture(GL_TEXTURE_2D, s_osd_tex);
    upload_bgra(px, iw, ih, &s_osd_w, &s_osd_h);
    // The drawn size is cut to the room left in the window while the texture coordinates stay
    // whole, so an image that does not fit is squeezed and not cropped.
    dh = std::min(dh, H - y);
    dw = std::min(dw, W - x);
    if (dw <= 0 || dh <= 0) return;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    // GL counts y from the bottom: with H 720, y 8 and dh 32 the viewport starts at 680.
    glViewport(x, H - y - dh, dw, dh);
    bind_tex_filter(s_osd_tex, 0);
    use_present(0, 0, 1.f, 1.f);
    // Rows arrive top-down: the first row goes to the top of the viewport.
    glUniform4f(g.u.pr_uv_rect, 0.f, 0.f, 1.f, 1.f);
    full_triangle();
}

bool write_screenshot(const char* path, int w, int h, const uint8_t* rgb) {
    FILE* f = std::fopen(path, "wb");
    if (!f) {
        std::fprintf(stderr, "kelvaroth: screenshot %s: cannot open for writing\n", path);
        return false;
    }
    // Flushing here brings out errors of buffered writes, such as a full disk, before success is
    // reported.
    const bool ok = png_write_rgb(f, rgb, uint32_t(w), uint32_t(h)) == 1 && std::fflush(f) == 0 && !std::ferror(f);
    // fclose stands first in the condition so that the file is closed even when the write has
    // failed.
    if (std::fclose(f) != 0 || !ok) {
        std::fprintf(stderr, "kelvaroth: screenshot %s: write failed\n", path);
        return false;
    }
    return true;
}

// Does nothing unless shot_take returns a path. Once it has, shot_done is told the result even if
// there is no window area to read.
void take_screenshot(int W, int H) {
    if (!s_hooks.shot_take) return;
    char path[512] = {0};
    if (!s_hooks.shot_take(path, sizeof path)) return;
    bool ok = false;
    if (W > 0 && H > 0) {
        std::vector<uint8_t> px;
        try {
            px.resize(size_t(W) * size_t(H) * 3);
        } catch (...) {
            px.clear();
        }
        if (!px.empty()) {
            glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            glReadBuffer(GL_BACK);
            // RGB rows are not always a multiple of four bytes. At a width of 1366 a row has 4098
            // bytes, which the default alignment would pad to 4100 and so overrun the buffer.
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadPixels(0, 0, W, H, GL_RGB, GL_UNSIGNED_BYTE, px.data());
            std::vector<uint8_t> flipped(px.size());
            const size_t row = size_t(W) * 3;
            // glReadPixels delivers the bottom row first, while the PNG needs the top row first.
            for (int y = 0; y < H; y++)
                std::memcpy(flipped.data() + size_t(y) * row, px.data() + size_t(H - 1 - y) * row, row);
            ok = write_screenshot(path, W, H, flipped.data());
        }
    }
    if (s_hooks.shot_done) s_hooks.shot_done(ok ? 1 : 0);
}

// Draws the overlays from back to front, so the savestate menu covers the others, then takes any
// screenshot and swaps. The callers' hold copies are made before this, which keeps the overlays
// out of a held picture.
void gl_swap_with_osd() {
    int W, H;
    window_size(&W, &H);
    if (g.p.present && g.ctx && W > 0 && H > 0) {
        // Overlays grow in whole steps with the window: a height of 1080 gives k 2 and a margin of
        // 16, and 2160 gives k 4 and 32. Windows below 480 rows still use 1.
        const int k = std::clamp(H / 480, 1, 8), m = 8 * k;
        int w = 0, h = 0;
        if (s_hooks.osd_image) {
            if (const uint32_t* px = s_hooks.osd_image(&w, &h)) gl_draw_osd_image(px, w, h, w * k, h * k, m, m, W, H);
        }
        if (s_hooks.osd_volume_image) {
            if (const uint32_t* px = s_hooks.osd_volume_image(&w, &h)) {
                // Right edge and vertical centre; an image too large for that starts at the margin
                // instead.
                const int x = m + w * k < W ? W - m - w * k : m;
                const int y = h * k < H ? (H - h * k) / 2 : m;
                gl_draw_osd_image(px, w, h, w * k, h * k, x, y, W, H);
            }
        }
        if (s_hooks.rewind_overlay_image) {
            if (const uint32_t* px = s_hooks.rewind_overlay_image(&w, &h)) {
                // The strip is scaled as if the window had 480 rows: h 48 in a 1080-row window
                // becomes 108. If the result would be under 8 rows, the image's own height is
                // used.
                const int hh = int64_t(H) * h < 3840 ? h : int(int64_t(H) * h / 480);
                // A slide of 1 puts the strip fully in view at the bottom. At 0 its y equals H, no
                // height is left, and gl_draw_osd_image draws nothing.
                const float slide = s_hooks.rewind_slide ? s_hooks.rewind_slide() : 1.f;
                const int y = H - int(float(hh) * slide + 0.5f);
                gl_draw_osd_image(px, w, h, W, hh, 0, y, W, H);
            }
        }
        if (s_hooks.savestate_menu_image) {
            if (const uint32_t* px = s_hooks.savestate_menu_image(&w, &h)) gl_draw_osd_image(px, w, h, W, H, 0, 0, W, H);
        }
    }
    if (s_hooks.osd_present_done) s_hooks.osd_present_done();
    // After the overlays, so that they are in the picture, and before the swap, while the back
    // buffer is still defined.
    take_screenshot(W, H);
    if (g.win) SDL_GL_SwapWindow(g.win);
}

// The end of every single present: hold the window image (before the OSD), swap, count.
void swap_counted(bool hold) {
    if (hold) hold_capture_drawable();
    latency(2);
    gl_swap_with_osd();
    latency(3);
    s_probe_swap++;
}

// g.present_dirty holds one 64-bit word per row of 16 x 16 tiles, one bit per column, over the
// 1024 x 512 VRAM. For x 320 and w 320 bits 20 to 39 are tested. A mark anywhere in a touched tile
// counts, and parts outside VRAM are cut off, not wrapped.
bool any_dirty(int x, int y, int w, int h) {
    const int x1 = std::max(x, 0), y1 = std::max(y, 0);
    const int x2 = std::min(x + w - 1, 1023), y2 = std::min(y + h - 1, 511);
    if (x1 > x2 || y1 > y2) return false;
    uint64_t bits = 0;
    for (int t = x1 >> 4; t <= x2 >> 4; t++) bits |= uint64_t(1) << t;
    for (int t = y1 >> 4; t <= y2 >> 4; t++)
        if (g.present_dirty[t] & bits) return true;
    return false;
}

// Clears whole tiles, including marks for pixels just outside the rectangle. That loses nothing
// for the skip test, because a moved or resized rectangle is noticed by comparison with the last
// one.
void clear_dirty(int x, int y, int w, int h) {
    const int x1 = std::max(x, 0), y1 = std::max(y, 0);
    const int x2 = std::min(x + w - 1, 1023), y2 = std::min(y + h - 1, 511);
    if (x1 > x2 || y1 > y2) return;
    uint64_t bits = 0;
    for (int t = x1 >> 4; t <= x2 >> 4; t++) bits |= uint64_t(1) << t;
    for (int t = y1 >> 4; t <= y2 >> 4; t++) g.present_dirty[t] &= ~bits;
}

bool blending_active() {
    return g.ctx && s_interp_enabled && !s_interp_suspended;
}

void clear_window_black(int W, int H) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // glClear obeys the scissor box, so a box left over from drawing would leave part of the
    // window uncleared.
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, W, H);
    glClearColor(0.f, 0.f, 0.f, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
}

void end_present(int path) {
    // Only finished presents use up a forced one; skipped ones never get here.
    if (s_force_present_remaining > 0) s_force_present_remaining--;
    s_last_path = path;
}

// Capture of the displayed rectangle into the two-frame history.
int interp_capture(GLuint fbo, int x, int y, int w, int h, int linear, int f43, int path) {
    // Returning 0 sends the caller down its plain path, which draws the frame once.
    if (w < 1 || h < 1 || !fbo || !blending_active()) return 0;
    const int S = g.scale;
    w *= S;
    h *= S;
    // Frames of another size, path or aspect must not be blended, so the history starts over with
    // new storage. interp_clear zeroes the size, which makes this run on the next capture too. The
    // filter is not compared, as it affects only sampling.
    if (w != s_interp_w || h != s_interp_h || path != s_interp_source_path || f43 != s_interp_force_4_3) {
        s_interp_valid = 0;
        s_interp_w = w;
        s_interp_h = h;
        s_interp_cur = s_interp_prev = 0;
        for (GLuint t : g.interp_tex) {
            glBindTexture(GL_TEXTURE_2D, t);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        }
    }
    // Writes to the texture that holds the older frame. From empty, the captures go to 0, 1, 0, 1
    // and so on, and the previous capture always stays intact for the blend.
    const int dst = s_interp_valid == 1 ? 1 - s_interp_cur : s_interp_valid == 2 ? s_interp_prev : 0;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g.interp_tex[dst]);
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x * S, y * S, w, h);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    if (s_interp_valid) {
        s_interp_prev = s_interp_cur;
        s_interp_valid = 2;
    } else {
        s_interp_valid = 1;
    }
    s_interp_cur = dst;
    // With a single frame both inputs of the blend are that frame, so no undefined texture is
    // sampled.
    if (s_interp_valid == 1) s_interp_prev = dst;
    s_interp_linear = linear;
    s_interp_force_4_3 = f43;
    s_interp_source_path = path;
    s_interp_captures++;
    return 1;
}

// Sleeps until about a millisecond is left and then polls the counter, because a sleep can end
// late. With 5.4 ms to go it sleeps 4 ms and polls the rest. A time already past returns at once.
void wait_until(uint64_t when) {
    const uint64_t freq = SDL_GetPerformanceFrequency();
    for (;;) {
        const uint64_t now = SDL_GetPerformanceCounter();
        if (now >= when) return;
        const uint64_t ms = (when - now) * 1000 / freq;
        if (ms >= 2) {
            if (s_hooks.sleep_ms) s_hooks.sleep_ms(int(ms - 1));
            else SDL_Delay(uint32_t(ms - 1));
        }
    }
}

// Output schedule used until the presentation cadence hands over its own: evenly spaced
// outputs across one guest frame, the last showing the new frame whole.
struct EvenSchedule {
    uint64_t start = 0, interval = 0, step = 0;
    int k = 0, n = 0;
} s_even;

int even_begin(uint64_t now, uint64_t freq, double source_hz, double output_hz) {
    // An output rate below the source rate is refused, since less than one output would fit into a
    // guest frame.
    if (freq == 0 || source_hz < 1.0 || source_hz > 1000.0 || output_hz > 1000.0 || output_hz < source_hz)
        return 0;
    s_even.start = now;
    s_even.interval = uint64_t(double(freq) / source_hz);
    s_even.step = uint64_t(double(freq) / output_hz);
    if (s_even.interval == 0 || s_even.step == 0) return 0;
    // Rounded down, so outputs never run past the guest frame. For 60 Hz shown at 144 Hz with a 1
    // MHz counter, interval is 16666 and step 6944, which gives n 2: outputs at 0 and 6944 with
    // alpha 0.5 and 1.
    s_even.n = int(s_even.interval / s_even.step);
    if (s_even.n < 1) s_even.n = 1;
    s_even.k = 0;
    return 1;
}

// The first output is due at once. Returns 0 when all n outputs have been handed out.
int even_next(uint64_t* when, float* alpha) {
    if (s_even.k >= s_even.n) return 0;
    *when = s_even.start + uint64_t(s_even.k) * s_even.step;
    *alpha = float(s_even.k + 1) / float(s_even.n);
    s_even.k++;
    return 1;
}

// The end of the guest frame, not of the last output; waiting for it makes up for the remainder
// lost in rounding n down.
uint64_t even_end() { return s_even.start + s_even.interval; }

// Shows the newest capture over one guest frame as a series of blends with the one before. It
// blocks the render thread until the schedule's end and so paces the caller as well.
void interp_present_source_interval() {
    const uint64_t now = SDL_GetPerformanceCounter(), freq = SDL_GetPerformanceFrequency();
    // The three functions share one schedule's state, so they are taken from the hooks together or
    // not at all.
    const bool own = s_hooks.schedule_begin && s_hooks.schedule_next;
    auto begin = own ? s_hooks.schedule_begin : even_begin;
    auto next = own ? s_hooks.schedule_next : even_next;
    auto end = own ? s_hooks.schedule_end : even_end;
    // gl_renderer_set_interpolation admits only rates that even_begin accepts.
    if (!begin(now, freq, s_interp_source_hz, s_interp_target_hz)) return;
    uint64_t when = 0;
    float a = 0.f;
    while (next(&when, &a)) {
        wait_until(when);
        latency(2);
        // Tested again for each output. If it fails, nothing is drawn, but the schedule's waits
        // still run and keep the pace.
        if (g.ctx && blending_active() && s_interp_valid) {
            int W, H;
            window_size(&W, &H);
            int box[4];
            gl_aspect_box(W, H, s_interp_force_4_3, box);
            // Redrawn for every output, because a swap leaves the back buffer undefined.
            clear_window_black(W, H);
            present_bezel(W, H, box);
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glViewport(box[0], box[1], box[2], box[3]);
            // The newer frame goes to unit 1 and the older to unit 0, as the two sampler uniforms
            // below expect. Unit 0 is made active last, which the overlay upload after this relies
            // on to leave the unit 1 binding alone.
            glActiveTexture(GL_TEXTURE1);
            glBindTexture(GL_TEXTURE_2D, g.interp_tex[s_interp_cur]);
            const GLint f = s_interp_linear ? GL_LINEAR : GL_NEAREST;
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
            glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, g.interp_tex[s_interp_prev]);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
            glUseProgram(g.p.interp);
            glUniform1i(g.u.in_prev, 0);
            glUniform1i(g.u.in_curr, 1);
            glUniform1f(g.u.in_alpha, a);
            glUniform1i(g.u.in_mode, s_interp_blend_mode);
            glUniform4f(g.u.in_uv_rect, 0.f, 0.f, 1.f, 1.f);
            const bool sl = s_scanline_on && s_interp_h > 0 && box[3] > 0;
            glUniform1i(g.u.in_scanline, sl ? 1 : 0);
            glUniform1f(g.u.in_strength, s_scanline_strength);
            glUniform1f(g.u.in_lines, float(s_interp_h));
            glUniform1f(g.u.in_lscale, sl ? float(box[3]) / float(s_interp_h) : 1.f);
            full_triangle();
            // The history rows run bottom-up like the target: v 0 is the first display row.
            pres_record(4, 0, 0, s_interp_w, s_interp_h, box[0], box[1], box[2], box[3]);
            gl_swap_with_osd();
            s_interp_swaps++;
            // Counted here because this loop bypasses swap_counted; its hold picture was taken
            // from the source by the caller.
            s_probe_swap++;
        }
        latency(3);
    }
    if (end) wait_until(end());
    if (s_interp_diag) {
        const uint64_t t = SDL_GetPerformanceCounter();
        // The first pass only sets the starting point; after that the rates are printed over
        // windows of at least five seconds.
        if (s_diag_start == 0) {
            s_diag_start = t;
            s_diag_captures = s_interp_captures;
            s_diag_swaps = s_interp_swaps;
        } else if (double(t - s_diag_start) / double(freq) >= 5.0) {
            const double secs = double(t - s_diag_start) / double(freq);
            std::printf("kelvaroth: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)\n",
                        double(s_interp_captures - s_diag_captures) / secs,
                        double(s_interp_swaps - s_diag_swaps) / secs);
            std::fflush(stdout);
            s_diag_start = t;
            s_diag_captures = s_interp_captures;
            s_diag_swaps = s_interp_swaps;
        }
    }
}

}  // namespace

// The textures stay; only their contents are forgotten. The zero size makes the next
// interp_capture allocate storage again.
void interp_clear() {
    s_interp_valid = 0;
    s_interp_w = s_interp_h = 0;
    s_interp_source_path = -1;
}

void present_reset() {
    s_present_w = s_present_h = 0;
    s_last_path = -1;
    interp_clear();
}

// Forgets the GL names without deleting the objects, so it belongs to the end of their context.
// Later use creates new ones, except for the bezel, which has to be set again.
void present_shutdown() {
    s_present_w = s_present_h = 0;
    s_osd_tex = 0;
    s_osd_w = s_osd_h = 0;
    s_hold_kind = 0;
    s_hold_tex = s_hold_fbo = 0;
    s_hold_tw = s_hold_th = 0;
    s_bezel_tex = 0;
    interp_clear();
}

}  // namespace kv::gl

using namespace kv::gl;

extern "C" {

void gl_renderer_set_present_hooks(const GlPresentHooks* hooks) { s_hooks = hooks ? *hooks : GlPresentHooks{}; }

// Fits the largest box of the wanted aspect into the window and centres it, as x, y, width,
// height. For 4:3 in 1920 x 1080, full width would need 1440 rows, so the height becomes 1080, the
// width 1440 and x 240. The 64-bit products avoid overflow.
void gl_aspect_box(int W, int H, int force_4_3, int box[4]) {
    const int num = force_4_3 ? 4 : s_aspect_num, den = force_4_3 ? 3 : s_aspect_den;
    int bw = W, bh = int(int64_t(W) * den / num);
    if (bh > H) {
        bh = H;
        bw = int(int64_t(H) * num / den);
    }
    box[0] = (W - bw) / 2;
    box[1] = (H - bh) / 2;
    box[2] = bw;
    box[3] = bh;
}

void gl_renderer_set_display_aspect(int num, int den) {
    if (num > 0 && den > 0) {
        s_aspect_num = num;
        s_aspect_den = den;
    } else {
        s_aspect_num = 4;
        s_aspect_den = 3;
    }
}

int gl_renderer_set_scanlines(int on, float strength) {
    s_scanline_on = on ? 1 : 0;
    s_scanline_strength = strength < 0.f ? 0.f : strength > 1.f ? 1.f : strength;
    return s_scanline_on;
}

int gl_renderer_get_scanlines(float* strength) {
    if (strength) *strength = s_scanline_strength;
    return s_scanline_on;
}

void gl_renderer_set_fmv_filter(int f) {
    if (f >= 0 && f <= 3) s_fmv_filter_cfg = f;
}

// Passing no image removes the bezel and counts as success. The old one is deleted first, so a
// return of 0, without a usable context, also leaves none.
int gl_renderer_set_bezel(const uint8_t* rgba, int w, int h) {
    if (s_bezel_tex && g.ctx) glDeleteTextures(1, &s_bezel_tex);
    s_bezel_tex = 0;
    if (!rgba || w <= 0 || h <= 0) return 1;
    if (!g.ctx || !ready()) return 0;
    glGenTextures(1, &s_bezel_tex);
    glBindTexture(GL_TEXTURE_2D, s_bezel_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return 1;
}

int gl_renderer_has_bezel(void) { return s_bezel_tex ? 1 : 0; }

void gl_renderer_present_vram(int x, int y, int w, int h, int smooth, int force_4_3) {
    if (!g.ctx || !ready()) return;
    // Queued drawing and CPU uploads must reach the target first, or the window would show it
    // without them.
    flush_batches();
    flush_cpu_upload();
    // An unchanged picture is not drawn again unless an overlay, the vsync cadence or blending
    // needs the swap. Filter, aspect, scanlines and window size are not compared;
    // gl_renderer_invalidate_present forces a redraw after such changes.
    if (s_force_present_remaining <= 0 && s_last_path == 0 && x == s_last_dx && y == s_last_dy &&
        w == s_last_dw && h == s_last_dh && !any_dirty(x, y, w, h)) {
        const bool osd = s_hooks.osd_needs_present && s_hooks.osd_needs_present();
        const bool vsync = s_hooks.vsync_owns_cadence && s_hooks.vsync_owns_cadence();
        if (!osd && !vsync && !blending_active()) {
            s_probe_skip++;
            return;
        }
    }
    int W, H;
    window_size(&W, &H);
    int box[4];
    gl_aspect_box(W, H, force_4_3, box);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, W, H);
    if (box[0] != 0 || box[1] != 0 || box[2] != W || box[3] != H) clear_window_black(W, H);
    // Run after the present on both paths. Clearing the marks earlier would claim a picture was
    // shown that was not yet drawn.
    const auto remember = [&] {
        clear_dirty(x, y, w, h);
        end_present(0);
        s_last_dx = x, s_last_dy = y, s_last_dw = w, s_last_dh = h;
    };
    if (interp_capture(g.hr_fbo, x, y, w, h, smooth, force_4_3, 0)) {
        // Must come before the blended outputs: a later gl_renderer_present_hold_last then repeats
        // the plain frame and not a blend.
        hold_capture_native_fbo(g.hr_fbo, x, y, w, h, force_4_3, smooth);
        interp_present_source_interval();
        remember();
        restore_default_state();
        return;
    }
    present_bezel(W, H, box);
    present_target_quad(g.hr_tex, 1024 * g.scale, 512 * g.scale, x * g.scale, y * g.scale, w * g.scale,
                        h * g.scale, smooth, box[0], box[1], box[2], box[3], 1);
    pres_record(0, x, y, w, h, box[0], box[1], box[2], box[3]);
    swap_counted(true);
    remember();
    coh_record(8, x, y, x + w - 1, y + h - 1);
    restore_default_state();
}

// Returns 0 if there is no surface to show, so the caller can present another way. A present
// skipped as unchanged still returns 1.
int gl_renderer_present_wide_fbo(int x_base, int y, int h, int smooth) {
    if (!g.ctx || !ready() || gw.w <= 0 || h <= 0) return 0;
    flush_batches();
    flush_cpu_upload();
    // After the flushes, because in fast mode this copies the surface's centre, which must include
    // the queued work.
    const int slot = wide_present_slot(x_base);
    if (slot < 0) return 0;
    const int ww = gw.w, S = g.scale;
    // Any change in the rows counts: the surface spans more than the display rectangle.
    if (s_force_present_remaining <= 0 && s_last_path == 1 && x_base == s_last_dx && y == s_last_dy &&
        ww == s_last_dw && h == s_last_dh && !any_dirty(0, y, 1024, h)) {
        const bool osd = s_hooks.osd_needs_present && s_hooks.osd_needs_present();
        const bool vsync = s_hooks.vsync_owns_cadence && s_hooks.vsync_owns_cadence();
        if (!osd && !vsync && !blending_active()) {
            s_probe_skip++;
            return 1;
        }
    }
    int W, H;
    window_size(&W, &H);
    int box[4];
    gl_aspect_box(W, H, 0, box);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, W, H);
    if (box[0] != 0 || box[1] != 0 || box[2] != W || box[3] != H) clear_window_black(W, H);
    const auto remember = [&] {
        clear_dirty(0, y, 1024, h);
        end_present(1);
        s_last_dx = x_base, s_last_dy = y, s_last_dw = ww, s_last_dh = h;
    };
    if (interp_capture(gw.fbo[slot], 0, y, ww, h, smooth, 0, 1)) {
        hold_capture_native_fbo(gw.fbo[slot], 0, y, ww, h, 0, smooth);
        interp_present_source_interval();
        remember();
        restore_default_state();
        return 1;
    }
    present_target_quad(gw.tex[slot], ww * S, 512 * S, 0, y * S, ww * S, h * S, smooth, box[0], box[1], box[2],
                        box[3], 1);
    pres_record(1, 0, y, ww, h, box[0], box[1], box[2], box[3]);
    swap_counted(true);
    remember();
    coh_record(8, 0, y, ww - 1, y + h - 1);
    restore_default_state();
    return 1;
}

void gl_renderer_present(const uint32_t* pixels, int w, int h, int smooth, int force_4_3, int crop_w) {
    if (!g.ctx) return;
    // CPU frames never enter the blending history, and an older frame must not be blended with
    // whatever follows them.
    interp_clear();
    int W, H;
    window_size(&W, &H);
    clear_window_black(W, H);
    int box[4];
    gl_aspect_box(W, H, force_4_3, box);
    int dh = box[3], dy = box[1];
    // Short frames keep their line height as if 240 lines filled the box. With h 160 and a box
    // 1080 high, dh is 720 and the bars above and below are 180 each.
    if (h >= 1 && h <= 191) {
        dh = std::max(h * box[3] / 240, 1);
        dy = box[1] + (box[3] - dh) / 2;
    }
    int vw = box[2];
    const bool crop = crop_w > 0 && crop_w < w;
    // Keeps the left crop_w columns at their normal scale: 256 of 320 in a box 1440 wide take 1152
    // pixels, and the rest of the box stays black.
    if (crop) vw = std::max(crop_w * box[2] / w, 1);
    const int t = smooth ? s_fmv_filter_cfg - 1 : -1;
    const int sharp = (t >= 1 && w >= 1 && h >= 1) ? t : 0;
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g.present_tex);
    // Without pixels the texture keeps the last frame uploaded, which is then drawn again.
    if (pixels && w > 0 && h > 0) upload_bgra(pixels, w, h, &s_present_w, &s_present_h);
    bind_tex_filter(g.present_tex, t >= 0);
    const bool sl = s_scanline_on && h > 0 && dh > 0;
    use_present(sharp, sl ? 1 : 0, float(h), sl ? float(dh) / float(h) : 1.f);
    if (sharp) {
        glUniform2f(g.u.pr_tex_size, float(w), float(h));
        glUniform2f(g.u.pr_sharp_scale, float(vw) / float(w), float(dh) / float(h));
    }
    float u0 = 0.f, v0 = 0.f, u1 = 1.f, v1 = 1.f;
    if (w >= 1 && h >= 1) {
        u0 = 0.5f / float(w);
        v0 = 0.5f / float(h);
        // The right edge stops half a texel inside the crop, so linear filtering does not pick up
        // the first column cut off.
        u1 = crop ? float(crop_w) / float(w) - 0.5f / float(w) : 1.f - 0.5f / float(w);
        v1 = 1.f - 0.5f / float(h);
    }
    glUniform4f(g.u.pr_uv_rect, u0, v0, u1, v1);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(box[0], H - dy - dh, vw, dh);
    full_triangle();
    pres_record(2, 0, 0, w, h, box[0], H - dy - dh, vw, dh);
    swap_counted(true);
    end_present(2);
    restore_default_state();
}

void gl_renderer_present_blank(void) {
    if (!g.ctx) return;
    interp_clear();
    int W, H;
    window_size(&W, &H);
    clear_window_black(W, H);
    pres_record(3, 0, 0, 0, 0, 0, 0, W, H);
    // This also holds the black picture, so a later hold repeats black and not the frame before
    // it.
    swap_counted(true);
    end_present(3);
}

// Shows the held picture again, with the overlays drawn anew. Returns 0 if nothing is held.
int gl_renderer_present_hold_last(void) {
    int W, H;
    window_size(&W, &H);
    if (!g.ctx || !g.win || !s_hold_kind || W <= 0 || H <= 0) return 0;
    clear_window_black(W, H);
    if (s_hold_kind == 1) {
        int x = 0, y = 0, w = W, h = H;
        // Compares the two aspects by cross products, for a window resized since the capture. A
        // held 1440 x 1080 in a 1920 x 1080 window gives a < b, so it is drawn 1440 wide at x 240.
        const int64_t a = int64_t(s_hold_tw) * H, b = int64_t(s_hold_th) * W;
        if (a < b) {
            w = std::max(int(int64_t(s_hold_tw) * H / s_hold_th), 1);
            x = (W - w) / 2;
        } else if (a > b) {
            h = std::max(int(int64_t(W) * s_hold_th / s_hold_tw), 1);
            y = (H - h) / 2;
        }
        present_target_quad(s_hold_tex, s_hold_tw, s_hold_th, 0, 0, s_hold_tw, s_hold_th, 0, x, y, w, h, 0);
    } else {
        int box[4];
        gl_aspect_box(W, H, s_hold_force_4_3, box);
        present_target_quad(s_hold_tex, s_hold_tw, s_hold_th, 0, 0, s_hold_tw, s_hold_th, s_hold_linear,
                            box[0], box[1], box[2], box[3], 1);
        // Replaces the source copy with the finished window, so further holds take the cheaper
        // kind 1 path.
        hold_capture_drawable();
    }
    // No new hold is taken: the texture already has this picture, and copying it again after a
    // resize would add scaling losses and bars.
    swap_counted(false);
    restore_default_state();
    return 1;
}

// Marks every tile dirty and forces the next eight presents. The held picture is dropped too, so
// holding fails until a new present fills it.
void gl_renderer_invalidate_present(void) {
    std::memset(g.present_dirty, 0xFF, sizeof g.present_dirty);
    s_last_path = -1;
    s_force_present_remaining = 8;
    s_hold_kind = 0;
    interp_clear();
}

uint64_t gl_renderer_pres_total(void) { return s_pres_seq; }

int gl_renderer_pres_get(uint64_t index, GlPresRecord* out) {
    // Only the last 4096 records exist: after 5000 presents the valid indices are 904 to 4999. The
    // first test also keeps the subtraction from wrapping.
    if (index >= s_pres_seq || s_pres_seq - index > uint64_t(kPresSlots) || !out) return 0;
    *out = s_pres[index % kPresSlots];
    return 1;
}

void gl_renderer_present_probe_reset(void) { s_probe_skip = s_probe_swap = s_probe_dirty_marks = 0; }

void gl_renderer_present_probe_take(uint64_t* skips, uint64_t* swaps, uint64_t* marks, int* forced) {
    if (skips) *skips = s_probe_skip;
    if (swaps) *swaps = s_probe_swap;
    if (marks) *marks = s_probe_dirty_marks;
    if (forced) *forced = s_force_present_remaining;
    // Reading starts a new counting period; the number of forced presents is live state and is
    // left alone.
    s_probe_skip = s_probe_swap = s_probe_dirty_marks = 0;
}

// Only asks; the marks stay until a present clears them.
int gl_renderer_present_rect_dirty(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0 || !ready()) return 0;
    return any_dirty(x, y, w, h) ? 1 : 0;
}

void gl_renderer_set_interpolation(int enabled, double host_hz, double target_hz, double source_hz,
                                   int blend_mode) {
    // The host rate stands in for a missing target, and the result is never below the source rate:
    // with a source of 59.94, a target of 30 becomes 59.94.
    double out = target_hz > 0 ? target_hz : host_hz;
    if (out < source_hz) out = source_hz;
    const int on = enabled && out <= 1000.0 && source_hz >= 1.0 && source_hz <= 1000.0;
    const double new_out = on ? out : 0.0, new_src = on ? source_hz : 0.0;
    // Only a change of state or rate drops the history; repeating the same settings keeps blending
    // unbroken.
    if (on != s_interp_enabled || new_src != s_interp_source_hz || new_out != s_interp_target_hz) interp_clear();
    s_interp_enabled = on;
    s_interp_host_hz = host_hz;
    s_interp_target_hz = new_out;
    s_interp_source_hz = new_src;
    s_interp_blend_mode = blend_mode == 1 ? 1 : 0;
    s_interp_diag = kv::switch_on(kv::Switch::GlInterpDiag);
    if (on)
        std::fprintf(stderr,
                     "kelvaroth: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the render thread (%s blend; no motion vectors)\n",
                     out, source_hz, s_interp_blend_mode ? "change-adaptive" : "linear");
    else
        std::fprintf(stderr, "kelvaroth: GL temporal frame blending disabled (host %.1f Hz)\n", host_hz);
}

void gl_renderer_set_interpolation_suspended(int flag) {
    const int f = flag ? 1 : 0;
    // Dropped in both directions, so that blending does not resume with a frame from before the
    // pause.
    if (f != s_interp_suspended) interp_clear();
    s_interp_suspended = f;
}

// While this is 1, presents of the hi-res and wide paths wait out the guest frame themselves.
int gl_renderer_interpolation_owns_cadence(void) { return blending_active() ? 1 : 0; }

// Any pointer may be null. The history is 0 to 2 frames, and the output rate is 0 while blending
// is disabled.
void gl_renderer_interpolation_diag(int* on, int* suspended, int* history, double* host_hz,
                                    double* output_hz, uint64_t* swaps) {
    if (on) *on = s_interp_enabled;
    if (suspended) *suspended = s_interp_suspended;
    if (history) *history = s_interp_valid;
    if (host_hz) *host_hz = s_interp_host_hz;
    if (output_hz) *output_hz = s_interp_target_hz;
    if (swaps) *swaps = s_interp_swaps;
}

}  // extern "C"
