// OpenGL native-wide surfaces: up to four wider pictures, one per display base, that every
// batch and line is drawn into a second time with a shifted (and, for backdrops, stretched)
// x transform. In fast mode primitives inside the 4:3 picture skip that second pass and the
// centre of the surface is copied from the hi-res target before it is shown or read.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "render/opengl/gl_internal.h"
#include "render/software/sw_renderer.h"
#include "runtime/gpu/gpu_ws.h"

namespace kv::gl {

// Widths, margins and bases are kept in guest pixels and multiplied by g.scale only on the way to
// GL. While cur is 0 no second pass is drawn.
Wide gw;

int g_bdg_applied = 0, g_bdg_prims = 0, g_bdg_clearx = -999999, g_bdg_cur = 0, g_bdg_base = 0, g_bdg_w = 0,
    g_bdg_off = 0;

namespace {

// Width of the 4:3 picture between the two margins: w 428 with off 54 gives 320. Wide margins can
// make it zero or negative, so callers test it before dividing or comparing.
int inner() { return gw.w - 2 * gw.off; }

// Finds the surface of a display base or creates it on first use. With all four slots taken a new
// base gets 0, as nothing is evicted. Creating one leaves framebuffer 0 bound and changes the
// scissor, viewport and clear state.
GLuint wide_fbo_for(int base) {
    if (gw.w <= 0) return 0;
    for (int i = 0; i < 4; ++i)
        if (gw.fbo[i] && gw.base[i] == base) return gw.fbo[i];
    int slot = -1;
    for (int i = 0; i < 4 && slot < 0; ++i)
        if (!gw.fbo[i]) slot = i;
    if (slot < 0) return 0;
    const int S = g.scale, w = gw.w * S, h = 512 * S;
    glGenTextures(1, &gw.tex[slot]);
    glBindTexture(GL_TEXTURE_2D, gw.tex[slot]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenRenderbuffers(1, &gw.rb[slot]);
    glBindRenderbuffer(GL_RENDERBUFFER, gw.rb[slot]);
    // The stencil holds each pixel's mask bit, the same bit that the colour texture carries in
    // alpha.
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glGenFramebuffers(1, &gw.fbo[slot]);
    glBindFramebuffer(GL_FRAMEBUFFER, gw.fbo[slot]);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, gw.tex[slot], 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, gw.rb[slot]);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        std::fprintf(stderr, "kelvaroth: GL FBO incomplete (0x%X)\n", unsigned(status));
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteTextures(1, &gw.tex[slot]);
        glDeleteRenderbuffers(1, &gw.rb[slot]);
        gw.tex[slot] = gw.rb[slot] = 0;
        return 0;  // the slot stays taken until the surfaces are freed
    }
    // glClear obeys the scissor box and the stencil write mask, so both are opened first;
    // otherwise parts of the new surface would keep undefined contents.
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, w, h);
    glClearColor(0, 0, 0, 0);
    glStencilMask(0xFF);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gw.base[slot] = base;
    return gw.fbo[slot];
}

int slot_of(int base) {
    // A slot whose framebuffer came out incomplete keeps its fbo name but has no texture, so the
    // texture test keeps it from being read or shown.
    for (int i = 0; i < 4; ++i)
        if (gw.fbo[i] && gw.tex[i] && gw.base[i] == base) return i;
    return -1;
}

// The hi-res picture's 4:3 columns into the surface's centre.
void centre_copy(int slot) {
    // Outside fast mode the second pass has drawn the centre itself and nothing needs copying.
    if (!gw.fast || gw.w <= 0 || 2 * gw.off >= gw.w) return;
    const int S = g.scale, b = gw.base[slot];
    glBindFramebuffer(GL_READ_FRAMEBUFFER, g.hr_fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, gw.fbo[slot]);
    // A blit is clipped by the scissor of the draw framebuffer, so a box left over from a batch
    // would cut the copy.
    glDisable(GL_SCISSOR_TEST);
    // Both rectangles have the same size, so pixels move unscaled. With base 320, w 428, off 54
    // and scale 2, source columns 640 to 1280 land on 108 to 748. Only colour is copied; the
    // surface's stencil stays as it was.
    glBlitFramebuffer(b * S, 0, (b + inner()) * S, 512 * S, gw.off * S, 0, (gw.w - gw.off) * S, 512 * S,
                      GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

struct Uniform5 {
    GLint xoff, xhalf, xscale, xcenter;
};

Uniform5 uniforms_of(WideKind kind) {
    if (kind == WideKind::Textured) return {g.u.tex_xoff, g.u.tex_xhalf, g.u.tex_xscale, g.u.tex_xcenter};
    return {g.u.geo_xoff, g.u.geo_xhalf, g.u.geo_xscale, g.u.geo_xcenter};
}

// Points drawing at the current surface. The program that owns u must be in use, because
// glUniform1f writes to the current program.
void wide_target_begin(const Uniform5& u) {
    const int S = g.scale;
    if (gw.ablate != 3) glBindFramebuffer(GL_FRAMEBUFFER, gw.cur);
    glViewport(0, 0, gw.w * S, 512 * S);
    glEnable(GL_SCISSOR_TEST);
    // Only the rows of the drawing area clip here. Its columns are ignored, since they would cut
    // off the margins. An inverted area gives height 0, as glScissor rejects negative sizes.
    const int* a = draw_area();
    const int y1 = std::max(a[1], 0);
    int h = a[3] - a[1] + 1;
    h = std::min(h, 512 - y1);
    glScissor(0, y1 * S, gw.w * S, std::max(h, 0) * S);
    // Moves the picture's left edge to the end of the left margin: with base 320 and off 54, x 320
    // becomes column 54.
    glUniform1f(u.xoff, float(gw.off - gw.cur_base));
    glUniform1f(u.xhalf, float(gw.w) / 2.f);
}

// Uniforms persist in the program, so the neutral values must return before the next ordinary
// draw; 512 is half of the 1024-pixel VRAM width.
void wide_target_end(const Uniform5& u) {
    glUniform1f(u.xscale, 1.f);
    glUniform1f(u.xcenter, 0.f);
    glUniform1f(u.xoff, 0.f);
    glUniform1f(u.xhalf, 512.f);
    if (gw.ablate != 3) bind_target();
}

// True when the centre copy will supply every pixel of the primitive. The right bound is
// exclusive: with base 320 and inner width 320, a largest x of 639 is inside, while 639.5 rounds
// up to 640 and is not. n must be at least 1, and stride counts floats between vertices.
bool inside_43(const float* x, int n, int stride) {
    const int in = inner();
    if (!gw.fast || in <= 0) return false;
    float lo = x[0], hi = x[0];
    for (int i = 1; i < n; ++i) {
        lo = std::min(lo, x[size_t(i) * size_t(stride)]);
        hi = std::max(hi, x[size_t(i) * size_t(stride)]);
    }
    return std::floor(lo) >= float(gw.cur_base) && std::ceil(hi) < float(gw.cur_base + in);
}

// Takes a primitive for backdrop when it stays within the 4:3 columns widened by the threshold on
// both sides. Base 320, inner width 320 and threshold 8 accept x from 312 to 648.
int range_gate(const float* x, int n, int stride) {
    if (inner() <= 0) return 0;
    float lo = x[0], hi = x[0];
    for (int i = 1; i < n; ++i) {
        lo = std::min(lo, x[size_t(i) * size_t(stride)]);
        hi = std::max(hi, x[size_t(i) * size_t(stride)]);
    }
    const float t = float(g_ws_bd_phase_thresh);
    return lo >= float(gw.cur_base) - t && hi <= float(gw.cur_base + inner()) + t;
}

}  // namespace

// Chooses the gate that wide_pass takes for textured primitives: 0 leaves them unstretched, 2
// mirrors them, other values stretch them. Outside phase mode a tagged primitive is never
// stretched.
int wide_textured_gate(const float* x, int n) {
    if (gw.w < 1 || !g_ws_bd_stretch_on) return 0;
    if (g_ws_bd_phase_mode) return psx_ws_prim_in_backdrop();
    if (psx_ws_prim_is_tagged(ws_current_source())) return 0;
    return range_gate(x, n, 1);
}

// Replays the caller's vertices through draw with the wide transform set. Only textured primitives
// use the gate passed in; lines work out their own and flat ones get 0.
void wide_pass(WideKind kind, const float* x, int n, int stride, int gate, void (*draw)(int n, int arg), int arg) {
    if (!gw.cur || gw.ablate == 1 || gw.w <= 0) return;
    if (kind != WideKind::Textured && gw.suppress) return;
    // A primitive that may be stretched can reach the margins even when its own x range lies
    // inside the picture, so the inside test is limited to those that will not be.
    const bool skip_test = (kind == WideKind::Textured && gate == 0) || (kind != WideKind::Textured && !g_ws_bd_stretch_on);
    if (skip_test && inside_43(x, n, stride)) return;
    if (kind == WideKind::Line) {
        gate = 0;
        if (g_ws_bd_stretch_on && gw.w >= 1) {
            if (gpu_ws_nw_flat_backdrop_enabled()) {
                gate = 1;
            } else if (g_ws_bd_phase_mode) {
                gate = psx_ws_prim_in_backdrop();
            } else if (inner() > 0) {
                gate = psx_ws_prim_is_tagged(ws_current_source()) ? 0 : range_gate(x, n, stride);
            }
        }
    } else if (kind == WideKind::Flat) {
        gate = 0;
    }
    const Uniform5 u = uniforms_of(kind);
    wide_target_begin(u);
    const int in = inner();
    if (gate != 0 && g_ws_bd_stretch_on && gw.w >= 1 && in > 0) {
        // Without a set percentage the 4:3 width is stretched to the full surface: 428 / 320 =
        // 1.3375.
        float k = g_ws_bd_stretch_pct > 0 ? float(g_ws_bd_stretch_pct) / 100.f : float(gw.w) / float(in);
        // A negative factor mirrors the primitive about the centre, with its own percentage if one
        // is set.
        if (gate == 2) k = -(g_ws_tex_edge_pct > 0 ? float(g_ws_tex_edge_pct) / 100.f : k);
        if (k != 1.f) ++gw.bdg_applied;
        glUniform1f(u.xscale, k);
        // The fixed point of the stretch in VRAM x: base 320 with inner width 320 gives 480. The
        // 160 pixels on either side become 214, half of 428.
        glUniform1f(u.xcenter, float(in) / 2.f + float(gw.cur_base));
    } else {
        glUniform1f(u.xscale, 1.f);
        glUniform1f(u.xcenter, 0.f);
    }
    if (gw.ablate != 2) draw(n, arg);
    wide_target_end(u);
}

// A rectangle counts when it spans the whole 4:3 width: for base 320 and inner width 320, x at
// most 320 and a right edge of at least 640. The 64-bit sum keeps x + w from overflowing.
bool wide_flat_rect_applies(int x, int w) {
    const int in = inner();
    if (!gw.cur || in <= 0 || x > gw.cur_base || int64_t(x) + w - gw.cur_base < in) return false;
    return true;
}

// Fills rows y to y + h across the whole surface, margins included. The vertices are already
// surface columns, so the offset is 0. The scale and centre uniforms are not set here and must
// still hold the 1 and 0 left by wide_target_end.
void wide_flat_rect_draw(int y, int h, uint32_t color, int mode, int set_mask, int check) {
    if (gw.ablate == 1 || !gw.cur) return;
    const int S = g.scale;
    glBindFramebuffer(GL_FRAMEBUFFER, gw.cur);
    glViewport(0, 0, gw.w * S, 512 * S);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, gw.w * S, 512 * S);
    blend_state(mode);
    mask_state(set_mask, check);
    glUseProgram(g.p.geo);
    glUniform1f(g.u.geo_xoff, 0.f);
    glUniform1f(g.u.geo_xhalf, float(gw.w) / 2.f);
    const float r = float((color & 31) << 3) / 255.f, gg = float(((color >> 5) & 31) << 3) / 255.f,
                b = float(((color >> 10) & 31) << 3) / 255.f, a = set_mask ? 1.f : 0.f;
    const float fx0 = 0.f, fx1 = float(gw.w), fy0 = float(y), fy1 = float(int64_t(y) + h);
    const float v[6][6] = {{fx0, fy0, r, gg, b, a}, {fx1, fy0, r, gg, b, a}, {fx0, fy1, r, gg, b, a},
                           {fx1, fy0, r, gg, b, a}, {fx0, fy1, r, gg, b, a}, {fx1, fy1, r, gg, b, a}};
    glBindVertexArray(g.vao_geo);
    glBindBuffer(GL_ARRAY_BUFFER, g.vbo_geo);
    glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
    draw_arrays(GL_TRIANGLES, 0, 6);
    glUniform1f(g.u.geo_xoff, 0.f);
    glUniform1f(g.u.geo_xhalf, 512.f);
    bind_target();
    restore_default_state();
}

// Drops the names without any GL call, so it needs no context, and deletes nothing.
void wide_forget() {
    for (int i = 0; i < 4; ++i) {
        gw.fbo[i] = gw.tex[i] = gw.rb[i] = 0;
        gw.base[i] = -1;
    }
    gw.w = gw.off = 0;
    gw.cur = 0;
    gw.cur_base = 0;
}

// Deletes the surfaces but keeps w and off, so they can be created again at the same size.
void wide_free_all() {
    for (int i = 0; i < 4; ++i) {
        if (g.ctx) {
            if (gw.fbo[i]) glDeleteFramebuffers(1, &gw.fbo[i]);
            if (gw.tex[i]) glDeleteTextures(1, &gw.tex[i]);
            if (gw.rb[i]) glDeleteRenderbuffers(1, &gw.rb[i]);
        }
        gw.fbo[i] = gw.tex[i] = gw.rb[i] = 0;
        gw.base[i] = -1;
    }
    // cur may name a framebuffer just deleted, so the second pass stays off until a target is set
    // again.
    gw.cur = 0;
}

void wide_rebuild_stencils() {
    const int S = g.scale;
    for (int i = 0; i < 4; ++i)
        if (gw.fbo[i] && gw.tex[i]) rebuild_target_stencil(gw.fbo[i], std::min(gw.w, 1024) * S, 512 * S);
}

}  // namespace kv::gl

using namespace kv::gl;

void glb_wide_configure(int32_t width, int32_t margin) {
    if (!ready()) return;
    // Queued primitives belong to the old layout and must be drawn before the surfaces or margins
    // change.
    flush_tex_batch();
    if (width <= 0) {
        wide_free_all();
        gw.w = gw.off = 0;
        return;
    }
    // Surface size depends on the width and not on the margin, so a new margin alone keeps the
    // surfaces.
    if (width != gw.w) wide_free_all();
    gw.w = width;
    gw.off = margin;
}

void glb_wide_set_target(int32_t base) {
    if (!ready()) {
        gw.cur = 0;
        return;
    }
    // The queued batch must reach the surface it was meant for before cur changes.
    flush_tex_batch();
    gw.cur = wide_fbo_for(base);
    gw.cur_base = base;
}

void glb_wide_disable_target(void) {
    if (ready()) flush_tex_batch();
    gw.cur = 0;
}

namespace {

// Shared start of both clears: creates the surface if needed and turns guest rows into a clipped
// range of scaled rows. With scale 2, y -8 and h 24 give rows 0 to 32. False means there is
// nothing to clear.
bool clear_rows(int32_t base, int32_t y, int32_t h, GLuint* fbo, int* r0, int* r1) {
    if (!ready() || gw.ablate == 1) return false;
    flush_tex_batch();
    *fbo = wide_fbo_for(base);
    if (!*fbo) return false;
    const int S = g.scale;
    *r0 = std::max(int(int64_t(y) * S), 0);
    *r1 = int(std::min<int64_t>((int64_t(y) + h) * S, 512 * S));
    return *r0 < *r1;
}

// Takes scaled pixel bounds, the ends exclusive. Bit 15 of the colour goes to alpha and stencil
// together, so the two agree on the mask bit.
void clear_span(GLuint fbo, int x0, int x1, int r0, int r1, uint32_t c) {
    const int S = g.scale;
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, gw.w * S, 512 * S);
    glEnable(GL_SCISSOR_TEST);
    glScissor(x0, r0, x1 - x0, r1 - r0);
    glClearColor(float(c & 31) / 31.f, float((c >> 5) & 31) / 31.f, float((c >> 10) & 31) / 31.f,
                 (c & 0x8000) ? 1.f : 0.f);
    glStencilMask(0xFF);
    glClearStencil((c & 0x8000) ? 1 : 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    restore_default_state();
}

}  // namespace

void glb_wide_clear(int32_t base, int32_t y, int32_t h, uint32_t color) {
    GLuint fbo = 0;
    int r0 = 0, r1 = 0;
    if (!clear_rows(base, y, h, &fbo, &r0, &r1)) return;
    clear_span(fbo, 0, gw.w * g.scale, r0, r1, color);
}

void glb_wide_clear_margins(int32_t base, int32_t y, int32_t h, uint32_t color, int32_t flags) {
    if (gw.off < 1) return;
    GLuint fbo = 0;
    int r0 = 0, r1 = 0;
    if (!clear_rows(base, y, h, &fbo, &r0, &r1)) return;
    // With off 54, w 428 and scale 2, the left margin is columns 0 to 108 and the right one 748 to
    // 856. Flag bit 0 selects the left, bit 1 the right.
    const int S = g.scale, m = gw.off * S, w = gw.w * S;
    if (2 * m >= w) return;
    if (flags & 1) clear_span(fbo, 0, m, r0, r1, color);
    if (flags & 2) clear_span(fbo, w - m, w, r0, r1, color);
}

namespace {

// Rows first..first+count-1 of a surface as 0xFFRRGGBB pixels.
int32_t read_surface(int slot, uint32_t* out, int32_t stride_bytes, int first, int count) {
    const int S = g.scale, w = gw.w * S;
    std::vector<uint32_t> px;
    try {
        px.resize(size_t(w) * size_t(count));
    } catch (...) {
        return 0;
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, gw.fbo[slot]);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, first, w, count, GL_BGRA, GL_UNSIGNED_BYTE, px.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    auto* row = reinterpret_cast<uint8_t*>(out);
    for (int r = 0; r < count; ++r) {
        auto* o = reinterpret_cast<uint32_t*>(row);
        // Alpha carries the mask bit, so it is forced to opaque here.
        for (int c = 0; c < w; ++c) o[c] = px[size_t(r) * size_t(w) + size_t(c)] | 0xFF000000u;
        row += stride_bytes;
    }
    return w * count;
}

int prepare_read(int32_t base) {
    if (!ready() || !g.ctx || gw.w <= 0) return -1;
    const int slot = slot_of(base);
    if (slot < 0) return -1;
    // Pending draws and uploads must land first, because the centre copy takes its pixels from the
    // hi-res target.
    flush_batches();
    flush_cpu_upload();
    centre_copy(slot);
    glFinish();
    return slot;
}

}  // namespace

// Does not flush, unlike prepare_read, so the caller must have drawn pending batches already.
int kv::gl::wide_present_slot(int base) {
    if (!ready() || !g.ctx || gw.w <= 0) return -1;
    const int slot = slot_of(base);
    if (slot >= 0) centre_copy(slot);
    return slot;
}

int32_t glb_render_wide_display(uint32_t* out, int32_t stride_bytes, int32_t base, int32_t y, int32_t h) {
    if (!out) return 0;
    const int slot = prepare_read(base);
    if (slot < 0) return 0;
    const int S = g.scale;
    const int first = std::max(int(int64_t(y) * S), 0);
    // Rows past the bottom are dropped: y 400 and h 240 at scale 2 start at row 800 and leave 224
    // rows.
    const int count = int(std::min<int64_t>(int64_t(h) * S, 512 * S - first));
    if (count <= 0) return 0;
    return read_surface(slot, out, stride_bytes, first, count);
}

int32_t glb_wide_dump_full(uint32_t* out, int32_t capacity, int32_t, int32_t, int32_t base) {
    if (!out) return 0;
    const int slot = prepare_read(base);
    if (slot < 0) return 0;
    const int S = g.scale, w = gw.w * S;
    int rows = 512 * S;
    // Capacity counts pixels and is cut to whole rows: 10000 at width 856 gives 11. Zero or less
    // sets no limit, so out must then hold the full surface.
    if (capacity > 0 && int64_t(capacity) < int64_t(w) * rows) rows = capacity / w;
    if (rows <= 0) return 0;
    return read_surface(slot, out, w * 4, 0, rows);
}

extern "C" {

void gl_renderer_set_wide_fast(int on) { gw.fast = on ? 1 : 0; }
int gl_renderer_get_wide_fast(void) { return gw.fast; }
// 1 drops the wide passes and clears, 2 sets up each pass without drawing, 3 draws without
// switching the target. Other values become 0.
int gl_renderer_set_ws_ablate(int mode) {
    gw.ablate = mode >= 0 && mode <= 3 ? mode : 0;
    return gw.ablate;
}
int gl_renderer_get_ws_ablate(void) { return gw.ablate; }

}  // extern "C"
