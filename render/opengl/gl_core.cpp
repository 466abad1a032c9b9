// OpenGL back-end core: the context, the targets and programs, the ownership rule between the
// CPU copy of VRAM and the upscaled GPU copy, the upload queue, packing and read-back, and the
// coherency diagnostics.
#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/switches.h"
#include "runtime/core/debug_tap.h"
#include "render/opengl/gl_internal.h"
#include "render/software/sw_renderer.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/session_port.h"
#include "runtime/gpu/gpu.h"

namespace kv::gl {

// State shared across the back-end. g.vram is the CPU copy, hr_tex the upscaled GPU copy and
// raw_tex a 1024x512 copy in the CPU's 16-bit format. up_rects lists where the GPU is behind the
// CPU, pack_dirty where raw_tex is behind hr_tex, and gpu_dirty says that g.vram is behind the
// GPU.
State g;

namespace {

// The records form a ring: s_coh_seq counts all records ever made and the slot is that count
// modulo 65536, so record 65536 overwrites record 0.
constexpr int kCohSlots = 65536;
GlCohRecord s_coh[kCohSlots];
uint64_t s_coh_seq = 0;

// A negative value means the switch has not been read yet; it is looked up once and the answer is
// kept.
bool perf_diag() {
    if (g.perf_diag < 0) g.perf_diag = kv::switch_on(kv::Switch::RuntimePerfDiag) ? 1 : 0;
    return g.perf_diag == 1;
}

// Returns 0 on failure with the shader already deleted, so callers need to clean up only names
// that are not 0.
GLuint compile(GLenum kind, const char* src) {
    GLuint s = glCreateShader(kind);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[1024] = {0};
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        std::fprintf(stderr, "kelvaroth: GL shader compile failed: %s\n", log);
        glDeleteShader(s);
        return 0;
    }
    return s;
}

// A null data pointer only reserves storage, so the texels are undefined until something writes
// them. The filter must not be a mipmap one, since level 0 is the only level. The new texture
// stays bound.
GLuint make_tex(GLenum internal, int w, int h, GLenum format, GLenum type, GLint filter) {
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), w, h, 0, format, type, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return t;
}

// Pass 0 as rb for a target without depth and stencil. On failure the framebuffer name stays in
// *fbo and goes away with the context.
bool make_fbo(GLuint* fbo, GLuint tex, GLuint rb) {
    glGenFramebuffers(1, fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    if (rb) glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb);
    const GLenum st = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (st != GL_FRAMEBUFFER_COMPLETE) {
        std::fprintf(stderr, "kelvaroth: GL FBO incomplete (0x%X)\n", unsigned(st));
        return false;
    }
    return true;
}

void attrib(GLuint loc, int n, int stride, int offset) {
    glEnableVertexAttribArray(loc);
    // With a buffer bound to GL_ARRAY_BUFFER the last argument is a byte offset into it, not an
    // address. The vertex array remembers that buffer, so the right one must be bound at this
    // moment.
    glVertexAttribPointer(loc, n, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(intptr_t(offset)));
}

void make_layouts() {
    glGenVertexArrays(1, &g.vao_geo);
    glGenBuffers(1, &g.vbo_geo);
    glBindVertexArray(g.vao_geo);
    glBindBuffer(GL_ARRAY_BUFFER, g.vbo_geo);
    attrib(0, 2, 24, 0);
    attrib(1, 4, 24, 8);
    // Batched triangles: the same two attributes, then the sorted triangle and its colours.
    glGenVertexArrays(1, &g.vao_tri);
    glBindVertexArray(g.vao_tri);
    // vbo_geo is still bound, so both layouts read the same buffer with different strides: 24
    // bytes is 6 floats, and 68 bytes is 2+4+4+3+4 = 17 floats.
    attrib(0, 2, 68, 0);
    attrib(1, 4, 68, 8);
    attrib(2, 4, 68, 24);
    attrib(3, 3, 68, 40);
    attrib(4, 4, 68, 52);
    glGenVertexArrays(1, &g.vao_tex);
    glGenBuffers(1, &g.vbo_tex);
    glBindVertexArray(g.vao_tex);
    glBindBuffer(GL_ARRAY_BUFFER, g.vbo_tex);
    // The textured vertex, then the walked triangle: top and middle, bottom and flag, u, v, q
    // and colours of the three vertices.
    const int sizes[16] = {2, 2, 4, 2, 2, 1, 1, 4, 1, 1, 4, 3, 3, 3, 3, 3};
    // The sixteen sizes add up to 39 floats, which is the stride of 156 bytes. Sixteen is also the
    // number of attributes that OpenGL guarantees, so a further one could exceed a driver's limit.
    int off = 0;
    for (GLuint i = 0; i < 16; i++) {
        attrib(i, sizes[i], 156, off);
        off += sizes[i] * 4;
    }
    glGenVertexArrays(1, &g.vao_blit);
    glGenBuffers(1, &g.vbo_blit);
    glBindVertexArray(g.vao_blit);
    glBindBuffer(GL_ARRAY_BUFFER, g.vbo_blit);
    attrib(0, 2, 8, 0);
    // A core profile refuses to draw without a vertex array, even when the shader takes no
    // attributes; this one serves such draws.
    glGenVertexArrays(1, &g.vao_empty);
    glGenVertexArrays(1, &g.vao_present);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// Locations belong to one linked program, so this must run again whenever the programs are
// rebuilt. A name the linker dropped gives -1, which glUniform calls ignore.
void lookup_uniforms() {
    Uniforms& u = g.u;
    const Programs& p = g.p;
    u.geo_shift = glGetUniformLocation(p.geo, "u_shift");
    u.geo_xoff = glGetUniformLocation(p.geo, "u_xoff");
    u.geo_xhalf = glGetUniformLocation(p.geo, "u_xhalf");
    u.geo_xscale = glGetUniformLocation(p.geo, "u_xscale");
    u.geo_xcenter = glGetUniformLocation(p.geo, "u_xcenter");
    u.geo_scale = glGetUniformLocation(p.geo, "u_scale");
    u.tex_shift = glGetUniformLocation(p.tex, "u_shift");
    u.tex_xoff = glGetUniformLocation(p.tex, "u_xoff");
    u.tex_xhalf = glGetUniformLocation(p.tex, "u_xhalf");
    u.tex_xscale = glGetUniformLocation(p.tex, "u_xscale");
    u.tex_xcenter = glGetUniformLocation(p.tex, "u_xcenter");
    u.tex_scale = glGetUniformLocation(p.tex, "u_scale");
    u.tex_vram = glGetUniformLocation(p.tex, "u_vram");
    u.tex_twin = glGetUniformLocation(p.tex, "u_twin");
    u.tex_maskset = glGetUniformLocation(p.tex, "u_maskset");
    u.tex_filter = glGetUniformLocation(p.tex, "u_filter");
    u.tex_semimode = glGetUniformLocation(p.tex, "u_semimode");
    u.tex_semipass = glGetUniformLocation(p.tex, "u_semipass");
    u.blit_shift = glGetUniformLocation(p.blit, "u_shift");
    u.blit_src = glGetUniformLocation(p.blit, "u_src");
    u.blit_src_div = glGetUniformLocation(p.blit, "u_src_div");
    u.blit_src_off = glGetUniformLocation(p.blit, "u_src_off");
    u.blit_maskset = glGetUniformLocation(p.blit, "u_maskset");
    u.blit_stp_pass = glGetUniformLocation(p.blit, "u_stp_pass");
    u.pack_hr = glGetUniformLocation(p.pack, "u_hr");
    u.pack_scale = glGetUniformLocation(p.pack, "u_scale");
    u.stencil_src = glGetUniformLocation(p.stencil, "u_src");
    u.pr_tex = glGetUniformLocation(p.present, "u_tex");
    u.pr_uv_rect = glGetUniformLocation(p.present, "u_uv_rect");
    u.pr_tex_size = glGetUniformLocation(p.present, "u_tex_size");
    u.pr_sharp_scale = glGetUniformLocation(p.present, "u_sharp_scale");
    u.pr_sharp = glGetUniformLocation(p.present, "u_sharp");
    u.pr_scanline = glGetUniformLocation(p.present, "u_scanline");
    u.pr_strength = glGetUniformLocation(p.present, "u_scanline_strength");
    u.pr_lines = glGetUniformLocation(p.present, "u_scanline_lines");
    u.pr_lscale = glGetUniformLocation(p.present, "u_scanline_scale");
    u.in_prev = glGetUniformLocation(p.interp, "u_prev");
    u.in_curr = glGetUniformLocation(p.interp, "u_curr");
    u.in_alpha = glGetUniformLocation(p.interp, "u_alpha");
    u.in_mode = glGetUniformLocation(p.interp, "u_blend_mode");
    u.in_uv_rect = glGetUniformLocation(p.interp, "u_uv_rect");
    u.in_scanline = glGetUniformLocation(p.interp, "u_scanline");
    u.in_strength = glGetUniformLocation(p.interp, "u_scanline_strength");
    u.in_lines = glGetUniformLocation(p.interp, "u_scanline_lines");
    u.in_lscale = glGetUniformLocation(p.interp, "u_scanline_scale");
}

void set_canonical_uniforms() {
    // Half a target pixel less 1/64, in VRAM units: 0.484375 at scale 1, 0.234375 at scale 2 and
    // 0.109375 at scale 4.
    const float shift = 0.5f / float(g.scale) - 0.015625f;
    glUseProgram(g.p.geo);
    glUniform1f(g.u.geo_xscale, 1.f);
    glUniform1f(g.u.geo_xcenter, 0.f);
    glUniform1f(g.u.geo_shift, shift);
    glUniform1f(g.u.geo_xoff, 0.f);
    glUniform1f(g.u.geo_xhalf, 512.f);
    glUniform1i(g.u.geo_scale, g.scale);
    glUseProgram(g.p.tex);
    glUniform1f(g.u.tex_xscale, 1.f);
    glUniform1f(g.u.tex_xcenter, 0.f);
    glUniform1f(g.u.tex_shift, shift);
    glUniform1f(g.u.tex_xoff, 0.f);
    glUniform1f(g.u.tex_xhalf, 512.f);
    glUniform1i(g.u.tex_scale, g.scale);
    // Samplers hold a texture unit, not a texture: the drawing code binds its source to unit 0
    // before using the program. Uniform values stay with their program until they are set again.
    glUniform1i(g.u.tex_vram, 0);
    glUseProgram(g.p.blit);
    glUniform1f(g.u.blit_shift, shift);
    glUniform1i(g.u.blit_src, 0);
    glUseProgram(g.p.pack);
    glUniform1i(g.u.pack_hr, 0);
    glUseProgram(g.p.stencil);
    glUniform1i(g.u.stencil_src, 0);
    glUseProgram(0);
}

// The GL objects go with their context, so their names are only zeroed here. A name that was kept
// would mean nothing, or something else, in the next context.
void destroy_context() {
    if (g.ctx) SDL_GL_DeleteContext(static_cast<SDL_GLContext>(g.ctx));
    g.ctx = nullptr;
    g.p = Programs{};
    g.hr_tex = g.hr_rb = g.hr_fbo = g.scratch_tex = g.scratch_fbo = g.up_tex = 0;
    g.raw_tex = g.raw_fbo = g.present_tex = 0;
    g.interp_tex[0] = g.interp_tex[1] = g.interp_tex[2] = 0;
    g.vao_geo = g.vao_tri = g.vbo_geo = g.vao_tex = g.vbo_tex = g.vao_blit = g.vbo_blit = 0;
    g.vao_empty = g.vao_present = 0;
}

// Returns 0 so that the init code can leave with one statement. It clears raster_ok, which makes
// ready() false and turns the upload, pack and read-back functions into no-ops.
int fail_init() {
    std::fprintf(stderr, "kelvaroth: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n");
    destroy_context();
    present_shutdown();
    std::free(g.conv);
    g.conv = nullptr;
    g.raster_ok = 0;
    return 0;
}

void apply_swap_interval() {
    // A negative interval asks for adaptive sync, which not every driver offers; ordinary sync
    // then takes its place and is remembered.
    if (SDL_GL_SetSwapInterval(g.swap_interval) != 0 && g.swap_interval < 0) {
        g.swap_interval = 1;
        SDL_GL_SetSwapInterval(1);
    }
}

// Bounding box of the queue.
Rect queue_bbox() {
    // The box starts inverted so that the first rectangle sets all four edges. An empty queue
    // returns it inverted, so callers check up_n first or know the queue is full.
    Rect b{1024, 512, -1, -1};
    for (int i = 0; i < g.up_n; i++) {
        b.x1 = std::min(b.x1, g.up_rects[i].x1);
        b.y1 = std::min(b.y1, g.up_rects[i].y1);
        b.x2 = std::max(b.x2, g.up_rects[i].x2);
        b.y2 = std::max(b.y2, g.up_rects[i].y2);
    }
    return b;
}

uint64_t ticks() { return SDL_GetPerformanceCounter(); }

}  // namespace

bool ready() { return g.raster_ok != 0; }

void draw_arrays(GLenum mode, GLint first, GLsizei count) {
    glDrawArrays(mode, first, count);
    g.draw_calls++;
}

// The kinds used here are 1 for an upload, 6 for a pack, 7 for a full read-back, 10 for a peek and
// 11 for a comparison. The edges are inclusive.
void coh_record(int kind, int x1, int y1, int x2, int y2) {
    GlCohRecord& r = s_coh[s_coh_seq % kCohSlots];
    r.frame = uint32_t(s_frame_count);
    r.kind = uint8_t(kind);
    r.x1 = int16_t(x1);
    r.y1 = int16_t(y1);
    r.x2 = int16_t(x2);
    r.y2 = int16_t(y2);
    s_coh_seq++;
}

GLuint build_program_ex(const char* vs, const char* fs, bool dual_source) {
    GLuint v = compile(GL_VERTEX_SHADER, vs);
    GLuint f = compile(GL_FRAGMENT_SHADER, fs);
    if (!v || !f) {
        if (v) glDeleteShader(v);
        if (f) glDeleteShader(f);
        return 0;
    }
    GLuint p = glCreateProgram();
    glAttachShader(p, v);
    glAttachShader(p, f);
    if (dual_source) {
        // Both outputs go to colour 0, the second as a blend factor of the same pixel. The
        // bindings take effect only at link time, so they must come before glLinkProgram.
        glBindFragDataLocationIndexed(p, 0, 0, "frag");
        glBindFragDataLocationIndexed(p, 0, 1, "blend_factor");
    }
    glLinkProgram(p);
    // An attached shader is only marked for deletion and lives on until its program is deleted.
    glDeleteShader(v);
    glDeleteShader(f);
    GLint ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[1024] = {0};
        glGetProgramInfoLog(p, sizeof log, nullptr, log);
        std::fprintf(stderr, "kelvaroth: GL program link failed: %s\n", log);
        glDeleteProgram(p);
        return 0;
    }
    return p;
}

// Resets just what the drawing code here assumes to be off or unbound. Viewport, texture bindings,
// stencil mask, operation and function, and clear values keep their last setting, so each user
// must set its own.
void restore_default_state() {
    glDisable(GL_BLEND);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glBindVertexArray(0);
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void present_dirty_mark(int x1, int y1, int x2, int y2) {
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, 1023);
    y2 = std::min(y2, 511);
    if (x1 > x2 || y1 > y2) return;
    uint64_t bits = 0;
    // One bit stands for a tile of 16x16 VRAM pixels: 64 columns to a word, 32 rows. For x 10 to
    // 40 and y 0 to 20 bits 0 to 2 are set in rows 0 and 1. The clamping above keeps the shift
    // below 64.
    for (int t = x1 >> 4; t <= x2 >> 4; t++) bits |= uint64_t(1) << t;
    for (int t = y1 >> 4; t <= y2 >> 4; t++) g.present_dirty[t] |= bits;
}

// Keeps one box around everything drawn into hr_tex since the last pack_flush. Distant small areas
// therefore also cover what lies between them, which costs time but changes no pixel that is
// already equal.
void pack_widen(int x1, int y1, int x2, int y2) {
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, 1023);
    y2 = std::min(y2, 511);
    if (x1 > x2 || y1 > y2) return;
    if (!g.pack_valid) {
        g.pack_dirty = {x1, y1, x2, y2};
        g.pack_valid = 1;
        return;
    }
    g.pack_dirty.x1 = std::min(g.pack_dirty.x1, x1);
    g.pack_dirty.y1 = std::min(g.pack_dirty.y1, y1);
    g.pack_dirty.x2 = std::max(g.pack_dirty.x2, x2);
    g.pack_dirty.y2 = std::max(g.pack_dirty.y2, y2);
}

// Queues an area, with inclusive edges, that the CPU has written. Only coordinates are kept; the
// pixels are read from g.vram at the flush, so repeated writes to one area need a single entry.
// Just the far edges are clamped: x1 and y1 must already lie inside VRAM.
void up_add(int x1, int y1, int x2, int y2) {
    if (x2 < x1 || y2 < y1) return;
    x2 = std::min(x2, 1023);
    y2 = std::min(y2, 511);
    for (int i = 0; i < g.up_n; i++) {
        Rect& r = g.up_rects[i];
        if (r.x1 <= x1 && r.y1 <= y1 && r.x2 >= x2 && r.y2 >= y2) return;
        if (x1 <= r.x1 && y1 <= r.y1 && x2 >= r.x2 && y2 >= r.y2) {
            r = {x1, y1, x2, y2};
            return;
        }
        // Rectangles with the same rows join when they overlap or touch: x 0 to 15 and x 16 to 31
        // become 0 to 31, as 31 + 1 >= 0 and 15 >= 16 - 1. The next test does the same for equal
        // columns.
        if (r.y1 == y1 && r.y2 == y2 && x2 + 1 >= r.x1 && r.x2 >= x1 - 1) {
            r.x1 = std::min(r.x1, x1);
            r.x2 = std::max(r.x2, x2);
            return;
        }
        if (r.x1 == x1 && r.x2 == x2 && y2 + 1 >= r.y1 && r.y2 >= y1 - 1) {
            r.y1 = std::min(r.y1, y1);
            r.y2 = std::max(r.y2, y2);
            return;
        }
    }
    if (g.up_n < 16) {
        g.up_rects[g.up_n++] = {x1, y1, x2, y2};
        return;
    }
    // The limit of 16 matches the local array in flush_cpu_upload. A full queue is uploaded at
    // once to make room, which also draws the pending batches.
    if (ready()) {
        flush_cpu_upload();
        g.up_rects[0] = {x1, y1, x2, y2};
        g.up_n = 1;
        return;
    }
    // Without a working pipeline nothing can be uploaded, so the queue shrinks to one box that
    // covers all of it and the new area.
    Rect b = queue_bbox();
    b = {std::min(b.x1, x1), std::min(b.y1, y1), std::max(b.x2, x2), std::max(b.y2, y2)};
    g.up_rects[0] = b;
    g.up_n = 1;
}

void up_add_transfer(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    x &= 1023;
    y &= 511;
    w = std::min(w, 1024);
    h = std::min(h, 512);
    // A transfer that runs over the right or bottom edge goes on at the opposite one. With x 1000
    // and w 64, wa is 24 and wb is 40, giving columns 1000 to 1023 and 0 to 39; wrapping both ways
    // gives four pieces.
    const int wa = std::min(w, 1024 - x), ha = std::min(h, 512 - y);
    const int wb = w - wa, hb = h - ha;
    up_add(x, y, x + wa - 1, y + ha - 1);
    if (wb > 0) up_add(0, y, wb - 1, y + ha - 1);
    if (hb > 0) up_add(x, 0, x + wa - 1, hb - 1);
    if (wb > 0 && hb > 0) up_add(0, 0, wb - 1, hb - 1);
}

// Brings the GPU up to date with the queued CPU writes. Each rectangle goes to up_tex as 8-bit
// colour and to raw_tex unchanged, then all are drawn from up_tex into hr_tex at the internal
// scale.
void flush_cpu_upload() {
    if (g.up_n == 0 || !ready()) return;
    const bool diag = perf_diag();
    if (diag) {
        g.up_diag.flushes++;
        g.up_diag.rects += uint64_t(g.up_n);
    }
    // Geometry queued before these writes has to be drawn first, or it would land on top of the
    // newer pixels.
    flush_batches();
    Rect rects[16];
    const int n = g.up_n;
    std::memcpy(rects, g.up_rects, sizeof(Rect) * size_t(n));
    // The queue is emptied once it has been copied, so that the work below runs on a fixed list.
    g.up_n = 0;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < n; i++) {
        const Rect& r = rects[i];
        const int w = r.x2 - r.x1 + 1, h = r.y2 - r.y1 + 1;
        present_dirty_mark(r.x1, r.y1, r.x2, r.y2);
        coh_record(1, r.x1, r.y1, r.x2, r.y2);
        const uint64_t t0 = diag ? ticks() : 0;
        for (int y = 0; y < h; y++) {
            const uint16_t* src = g.vram + size_t(r.y1 + y) * 1024 + size_t(r.x1);
            uint32_t* dst = g.conv + size_t(y) * size_t(w);
            for (int x = 0; x < w; x++) {
                // Each 5-bit channel moves to the top of its byte and bit 15 becomes full alpha:
                // 0x7FFF gives 0x00F8F8F8 and 0x801F gives 0xFF0000F8.
                const uint32_t p = src[x];
                dst[x] = ((p & 31) << 3) | (((p >> 5) & 31) << 11) | (((p >> 10) & 31) << 19) |
                         ((p & 0x8000) ? 0xFF000000u : 0u);
            }
        }
        const uint64_t t1 = diag ? ticks() : 0;
        glBindTexture(GL_TEXTURE_2D, g.up_tex);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexSubImage2D(GL_TEXTURE_2D, 0, r.x1, r.y1, w, h, GL_RGBA, GL_UNSIGNED_BYTE, g.conv);
        glBindTexture(GL_TEXTURE_2D, g.raw_tex);
        // This source is g.vram itself, whose rows are 1024 pixels apart, whereas g.conv was
        // packed without gaps. The row length must return to 0 afterwards, since the setting
        // outlives the call.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
        glTexSubImage2D(GL_TEXTURE_2D, 0, r.x1, r.y1, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                        g.vram + size_t(r.y1) * 1024 + size_t(r.x1));
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        if (diag) {
            g.up_diag.pixels += uint64_t(w) * uint64_t(h);
            g.up_diag.convert_ticks += t1 - t0;
            g.up_diag.upload_ticks += ticks() - t1;
        }
    }
    const uint64_t tb = diag ? ticks() : 0;
    const int S = g.scale;
    glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
    glViewport(0, 0, 1024 * S, 512 * S);
    glEnable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glUseProgram(g.p.blit);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g.up_tex);
    glUniform1f(g.u.blit_src_div, float(S));
    glUniform2f(g.u.blit_src_off, 0.f, 0.f);
    glUniform1i(g.u.blit_maskset, 0);
    glBindVertexArray(g.vao_blit);
    glBindBuffer(GL_ARRAY_BUFFER, g.vbo_blit);
    glEnable(GL_STENCIL_TEST);
    // Only stencil bit 0 is written, and the REPLACE operation stores the reference value given to
    // glStencilFunc.
    glStencilMask(1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    for (int i = 0; i < n; i++) {
        const Rect& r = rects[i];
        glScissor(r.x1 * S, r.y1 * S, (r.x2 - r.x1 + 1) * S, (r.y2 - r.y1 + 1) * S);
        // The stored edges are inclusive while a quad ends at its outer edge, hence the + 1: a
        // one-pixel rectangle at 5 spans 5 to 6.
        const float x1 = float(r.x1), y1 = float(r.y1), x2 = float(r.x2 + 1), y2 = float(r.y2 + 1);
        const float q[12] = {x1, y1, x2, y1, x1, y2, x2, y1, x1, y2, x2, y2};
        glBufferData(GL_ARRAY_BUFFER, sizeof q, q, GL_STREAM_DRAW);
        // A draw can store just one reference value, so each rectangle is drawn twice: once to
        // write stencil 0 and once to write 1. u_stp_pass tells the shader which of the two is
        // running.
        glUniform1i(g.u.blit_stp_pass, 1);
        glStencilFunc(GL_ALWAYS, 0, 1);
        draw_arrays(GL_TRIANGLES, 0, 6);
        glUniform1i(g.u.blit_stp_pass, 2);
        glStencilFunc(GL_ALWAYS, 1, 1);
        draw_arrays(GL_TRIANGLES, 0, 6);
    }
    restore_default_state();
    if (diag) g.up_diag.blit_ticks += ticks() - tb;
}

// Converts the stale box of the upscaled image back to 16-bit pixels in raw_tex, the form in which
// it can be compared with or copied to g.vram. Uploads need no such step, since they write raw_tex
// directly.
void pack_flush() {
    if (!ready() || !g.pack_valid) return;
    const Rect r = g.pack_dirty;
    coh_record(6, r.x1, r.y1, r.x2, r.y2);
    g.pack_valid = 0;
    glBindFramebuffer(GL_FRAMEBUFFER, g.raw_fbo);
    glViewport(0, 0, 1024, 512);
    glEnable(GL_SCISSOR_TEST);
    glScissor(r.x1, r.y1, r.x2 - r.x1 + 1, r.y2 - r.y1 + 1);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glUseProgram(g.p.pack);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g.hr_tex);
    glUniform1i(g.u.pack_scale, g.scale);
    glBindVertexArray(g.vao_empty);
    // The vertices carry no attributes; the scissor box confines the result to the stale area.
    draw_arrays(GL_TRIANGLES, 0, 3);
    restore_default_state();
}

void ensure_cpu() {
    if (!ready() || !g.gpu_dirty) return;
    // In these modes the CPU copy is the authority, so reading the GPU's pixels over it would be
    // wrong; the flag is simply dropped.
    if (g.cpu_auth_dual || psx_netplay_active()) {
        g.gpu_dirty = 0;
        return;
    }
    flush_batches();
    // Queued CPU writes must reach the GPU before the read-back, which replaces all of g.vram and
    // would otherwise put old pixels over them. Packing comes last because batches and uploads
    // both change hr_tex.
    flush_cpu_upload();
    pack_flush();
    glBindFramebuffer(GL_FRAMEBUFFER, g.raw_fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 2);
    glReadPixels(0, 0, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT, g.vram);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    g.gpu_dirty = 0;
    coh_record(7, 0, 0, 1023, 511);
}

// Remembers the area shown in 24-bit mode, where VRAM holds packed bytes that make no sense as
// 16-bit pixels. The band grows over successive calls and is cleared when the mode ends.
void depth24_mark_scanout_band() {
    if (!gpu_display_is_depth24()) return;
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    // A 24-bit pixel takes 3 bytes, or one and a half VRAM pixels, rounded up: a width of 320
    // needs 480 and a width of 321 needs 482.
    const int band_w = std::max((d.width * 3 + 1) / 2, 8);
    const int x0 = d.display_x & 1023, y0 = d.display_y & 511;
    const int x1 = std::min(x0 + band_w - 1, 1023);
    const int y1 = std::min(y0 + std::max(d.height, 1) - 1, 511);
    if (x1 < x0 || y1 < y0) return;
    if (!g.d24_band_valid) {
        g.d24_band = {x0, y0, x1, y1};
        g.d24_band_valid = 1;
        return;
    }
    g.d24_band.x1 = std::min(g.d24_band.x1, x0);
    g.d24_band.y1 = std::min(g.d24_band.y1, y0);
    g.d24_band.x2 = std::max(g.d24_band.x2, x1);
    g.d24_band.y2 = std::max(g.d24_band.y2, y1);
}

// Acts only when the display enters or leaves 24-bit mode; depth24_skip_up holds the mode seen
// last time, so repeated calls without a change do nothing.
void depth24_upload_policy() {
    const int d = gpu_display_is_depth24() ? 1 : 0;
    if (d && !g.depth24_skip_up) {
        // Must come before the queue is emptied, because a read-back first uploads what is still
        // queued.
        ensure_cpu();
        g.up_n = 0;
        g.d24_band_valid = 0;
    } else if (!d && g.depth24_skip_up) {
        if (ready() && g.d24_band_valid) {
            // Drawing queued earlier has to be finished before the clear, or it would reappear on
            // top of it.
            flush_batches();
            const Rect b = g.d24_band;
            const int S = g.scale;
            glEnable(GL_SCISSOR_TEST);
            glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
            glScissor(b.x1 * S, b.y1 * S, (b.x2 - b.x1 + 1) * S, (b.y2 - b.y1 + 1) * S);
            glClearColor(0, 0, 0, 0);
            glStencilMask(0xFF);
            glClearStencil(0);
            glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
            glBindFramebuffer(GL_FRAMEBUFFER, g.raw_fbo);
            glScissor(b.x1, b.y1, b.x2 - b.x1 + 1, b.y2 - b.y1 + 1);
            const GLuint zero[4] = {0, 0, 0, 0};
            // raw_tex holds integers, for which glClear has no defined result; the unsigned
            // variant is needed.
            glClearBufferuiv(GL_COLOR, 0, zero);
            restore_default_state();
            pack_widen(b.x1, b.y1, b.x2, b.y2);
            present_dirty_mark(b.x1, b.y1, b.x2, b.y2);
            // The band is now black on the GPU while g.vram still holds the 24-bit data, so the
            // CPU copy counts as outdated unless it is the authority.
            if (!g.cpu_auth_dual) g.gpu_dirty = 1;
            g.d24_band_valid = 0;
        }
        // Runs after the clear so that areas the CPU has queued inside the band end up visible.
        flush_cpu_upload();
        gpu_depth24_upload_span_reset();
        gl_renderer_invalidate_present();
    }
    g.depth24_skip_up = d;
}

}  // namespace kv::gl

using namespace kv::gl;

extern "C" {

// For exercising the fallback: 1 builds the texture program from a broken shader, and 2 asks for
// an OpenGL 9.9 context. It takes effect at the next context creation.
void gl_renderer_force_failure(int how) { g.force_fail = how; }

// Returns 1 when the pipeline is ready and 0 when the caller has to use the software renderer.
// Failures after the driver name is read go through fail_init, which releases what was built so
// far.
int gl_renderer_init_context(SDL_Window* window) {
    static bool env_read = false;
    if (!env_read) {
        env_read = true;
        g.force_fail = int(kv::switch_int_or(kv::Switch::GlForceFail, g.force_fail));
    }
    // Starting again over a live context reads the GPU's pixels back into g.vram first; the full
    // upload queued at the end then carries them into the new context.
    if (g.ctx) gl_renderer_shutdown();
    g.win = window;
    present_reset();
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, g.force_fail == 2 ? 9 : 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, g.force_fail == 2 ? 9 : 3);
    SDL_GLContext ctx = window ? SDL_GL_CreateContext(window) : nullptr;
    if (!ctx) {
        std::fprintf(stderr, "kelvaroth: GL context creation failed (%s)\n",
                     window ? SDL_GetError() : "no window");
        g.raster_ok = 0;
        return 0;
    }
    g.ctx = ctx;
    if (SDL_GL_MakeCurrent(window, ctx) != 0) {
        std::fprintf(stderr, "kelvaroth: MakeCurrent failed (%s)\n", SDL_GetError());
        destroy_context();
        g.raster_ok = 0;
        return 0;
    }
    apply_swap_interval();
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    const GLubyte* ver = glGetString(GL_VERSION);
    std::fprintf(stderr, "kelvaroth: OpenGL context created (%s)\n", ver ? reinterpret_cast<const char*>(ver) : "?");
    const GLubyte* name = glGetString(GL_RENDERER);
    g.driver_name = name ? reinterpret_cast<const char*>(name) : "";
    // The loader resolves every entry point of the version the context reports; below 3.3 (or
    // without dual-source blending) some that the back-end needs are missing.
    if (!epoxy_is_desktop_gl() || epoxy_gl_version() < 33) return fail_init();

    g.present_tex = make_tex(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);
    g.p.present = build_program_ex(kPresentVs, kPresentFs, false);
    g.p.interp = build_program_ex(kPresentVs, kInterpFs, false);
    if (!g.p.present || !g.p.interp) return fail_init();
    for (GLuint& t : g.interp_tex) t = make_tex(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);

    // The scale is fixed for the life of the context because the textures are sized by it. At 4
    // each upscaled texture is 4096x2048, or 32 MiB.
    g.scale = std::clamp(g.req_scale, 1, 4);
    const int S = g.scale;
    g.p.geo = build_program_ex(kGeoVs, kGeoFs, false);
    g.p.tex = build_program_ex(kTexVs, g.force_fail == 1 ? kBrokenFs : kTexFs, true);
    g.p.blit = build_program_ex(kBlitVs, kBlitFs, false);
    g.p.pack = build_program_ex(kFullVs, kPackFs, false);
    g.p.stencil = build_program_ex(kFullVs, kStencilFs, false);
    if (!g.p.geo || !g.p.tex || !g.p.blit || !g.p.pack || !g.p.stencil) return fail_init();

    // One 32-bit word for each VRAM pixel, 2 MiB in all, so that even a full-screen rectangle fits
    // when flush_cpu_upload converts it.
    if (!g.conv) g.conv = static_cast<uint32_t*>(std::malloc(size_t(1024) * 512 * 4));
    if (!g.conv) return fail_init();
    g.hr_tex = make_tex(GL_RGBA8, 1024 * S, 512 * S, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);
    g.scratch_tex = make_tex(GL_RGBA8, 1024 * S, 512 * S, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);
    g.up_tex = make_tex(GL_RGBA8, 1024, 512, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);
    g.raw_tex = make_tex(GL_R16UI, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT, GL_NEAREST);
    glGenRenderbuffers(1, &g.hr_rb);
    glBindRenderbuffer(GL_RENDERBUFFER, g.hr_rb);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 1024 * S, 512 * S);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    const uint32_t zero32 = 0;
    const uint16_t zero16 = 0;
    glBindTexture(GL_TEXTURE_2D, g.up_tex);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &zero32);
    glBindTexture(GL_TEXTURE_2D, g.raw_tex);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &zero16);
    glFinish();
    if (!make_fbo(&g.hr_fbo, g.hr_tex, g.hr_rb) || !make_fbo(&g.raw_fbo, g.raw_tex, 0) ||
        !make_fbo(&g.scratch_fbo, g.scratch_tex, 0))
        return fail_init();

    // The order matters: the uniforms can be set only once their locations are known.
    lookup_uniforms();
    set_canonical_uniforms();
    make_layouts();

    // The new texture and stencil storage is undefined, so both are cleared; the mask is opened
    // because it also limits glClear.
    glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
    glViewport(0, 0, 1024 * S, 512 * S);
    glClearColor(0, 0, 0, 0);
    glStencilMask(0xFF);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);

    g.pack_valid = 0;
    g.up_n = 0;
    g.raster_ok = 1;  // queuing below must not collapse the queue
    // Everything is queued, so the first flush makes the GPU match the CPU copy, which is why
    // gpu_dirty can be cleared next.
    up_add(0, 0, 1023, 511);
    g.gpu_dirty = 0;
    g.stencil_stale = 0;
    wide_forget();
    reset_draw_state();
    gl_renderer_invalidate_present();
    if (g.cpu_auth_dual)
        std::fprintf(stderr, "kelvaroth: GL GPU pipeline ready (dual-raster, internal scale %dx, SW@1x authority, no FBO readback)\n", S);
    else
        std::fprintf(stderr, "kelvaroth: GL GPU pipeline ready (internal scale %dx, mask-bit stencil, texture window, GPU copy/upload)\n", S);
    return 1;
}

// May be called without a context; the flags and buffers are then still reset.
void gl_renderer_shutdown(void) {
    if (g.ctx) {
        // Pixels that exist only on the GPU would be lost with the context, so they are read back
        // while it still exists and raster_ok is still set.
        ensure_cpu();
        wide_free_all();
        destroy_context();
    }
    std::free(g.conv);
    g.conv = nullptr;
    g.raster_ok = 0;
    g.depth24_skip_up = 0;
    g.d24_band_valid = 0;
    g.up_n = 0;
    g.pack_valid = 0;
    present_shutdown();
}

void gl_renderer_set_swap_interval(int interval) {
    // Kept even without a context, so that the next init applies it.
    g.swap_interval = interval;
    if (g.ctx) apply_swap_interval();
}

int gl_renderer_ready(void) { return g.raster_ok; }

void gl_renderer_set_cpu_auth_dual(int on) {
    g.cpu_auth_dual = on ? 1 : 0;
    // From here on the CPU copy is the authority, so no read-back is owed.
    if (on) g.gpu_dirty = 0;
}

int gl_renderer_cpu_auth_dual(void) { return g.cpu_auth_dual; }
void gl_renderer_sync_cpu(void) { ensure_cpu(); }

// The returned text belongs to g.driver_name and is valid until the next init assigns a new name.
// Null means no context or no match with Mesa's CPU renderers.
const char* gl_renderer_software_driver(void) {
    if (!g.ctx) return nullptr;
    for (const char* cpu : {"llvmpipe", "softpipe", "swrast"})
        if (g.driver_name.find(cpu) != std::string::npos) return g.driver_name.c_str();
    return nullptr;
}

void gl_renderer_flush_cpu_uploads(void) {
    if (!ready()) return;
    flush_batches();
    flush_cpu_upload();
}

// A loaded state has replaced g.vram as a whole, so the old queue is pointless and all of VRAM is
// uploaded at once.
void gl_renderer_restage_vram_after_savestate(void) {
    if (!ready() || !g.vram) return;
    g.up_n = 0;
    g.d24_band_valid = 0;
    up_add(0, 0, 1023, 511);
    flush_cpu_upload();
    if (gpu_display_is_depth24()) {
        // The mode is recorded directly; otherwise depth24_upload_policy would see an entry into
        // 24-bit mode and might read the GPU's pixels back over the loaded state.
        g.depth24_skip_up = 1;
        depth24_mark_scanout_band();
    }
    if (g.cpu_auth_dual) g.gpu_dirty = 0;
}

void gl_renderer_runtime_diag(GlUploadDiag* out) {
    if (out) *out = g.up_diag;
}

uint64_t gl_renderer_coh_total(void) { return s_coh_seq; }

int gl_renderer_coh_get(uint64_t index, GlCohRecord* out) {
    // The index is absolute and only the last 65536 records still exist: with 70000 made, 4464 is
    // the oldest that can be read and 4463 gives 0.
    if (index >= s_coh_seq || s_coh_seq - index > uint64_t(kCohSlots) || !out) return 0;
    *out = s_coh[index % kCohSlots];
    return 1;
}

// Any pointer may be null. An empty queue is reported as zeros, and the pack box is meaningful
// only while pack_valid is set, since a flush leaves the old edges in place.
void gl_renderer_diag(int* gpu_dirty, GlUploadSummary* upload, GlPackSummary* pack) {
    if (gpu_dirty) *gpu_dirty = g.gpu_dirty;
    if (upload) {
        *upload = {g.up_n, 0, 0, 0, 0};
        if (g.up_n) {
            const Rect b = queue_bbox();
            *upload = {g.up_n, b.x1, b.y1, b.x2, b.y2};
        }
    }
    if (pack) *pack = {g.pack_valid, g.pack_dirty.x1, g.pack_dirty.y1, g.pack_dirty.x2, g.pack_dirty.y2};
}

// Copies a rectangle of the GPU's image as 16-bit pixels into out, which needs room for w * h
// values. Areas crossing the VRAM edge are refused, not wrapped.
int gl_renderer_fbo_peek(int x, int y, int w, int h, uint16_t* out) {
    if (!ready() || !g.ctx || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > 1024 || y + h > 512 || !out)
        return 0;
    flush_batches();
    flush_cpu_upload();
    // Forces the area to be packed again from hr_tex, so the answer shows the upscaled image even
    // where raw_tex was thought current.
    pack_widen(x, y, x + w - 1, y + h - 1);
    pack_flush();
    coh_record(10, x, y, x + w - 1, y + h - 1);
    glBindFramebuffer(GL_FRAMEBUFFER, g.raw_fbo);
    // Rows must follow each other without gaps: a width of 3 is 6 bytes, which the default
    // alignment of 4 would pad to 8.
    glPixelStorei(GL_PACK_ALIGNMENT, 2);
    glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return 1;
}

// Compares the GPU's image with g.vram and leaves both sides' ownership flags alone. Returns 0
// when it could not run, otherwise the number of samples plus 1, so 1 means no difference.
int gl_renderer_vram_diff(int* count, int bbox[4], int positions[8][2], uint16_t values[8][2]) {
    if (!ready() || !g.ctx) return 0;
    std::vector<uint16_t> gpu;
    // An allocation failure must not leave as an exception through a C interface.
    try {
        gpu.resize(size_t(1024) * 512);
    } catch (...) {
        return 0;
    }
    // Pending work is finished first, so that writes merely waiting in a queue do not count as
    // differences.
    flush_batches();
    flush_cpu_upload();
    pack_widen(0, 0, 1023, 511);
    pack_flush();
    coh_record(11, 0, 0, 1023, 511);
    glBindFramebuffer(GL_FRAMEBUFFER, g.raw_fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 2);
    glReadPixels(0, 0, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT, gpu.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    int n = 0, samples = 0;
    int box[4] = {1024, 512, -1, -1};
    for (int y = 0; y < 512; y++)
        for (int x = 0; x < 1024; x++) {
            const size_t i = size_t(y) * 1024 + size_t(x);
            if (gpu[i] == g.vram[i]) continue;
            n++;
            box[0] = std::min(box[0], x);
            box[1] = std::min(box[1], y);
            box[2] = std::max(box[2], x);
            box[3] = std::max(box[3], y);
            // Samples are spread out: the 1st, 978th, 1955th difference and so on, up to the
            // eighth at 6840. Each value pair holds the GPU's pixel first and the CPU's second.
            if (n % 977 == 1 && samples < 8) {
                if (positions) {
                    positions[samples][0] = x;
                    positions[samples][1] = y;
                }
                if (values) {
                    values[samples][0] = gpu[i];
                    values[samples][1] = g.vram[i];
                }
                samples++;
            }
        }
    if (count) *count = n;
    // Without any difference the box stays inverted at 1024, 512, -1, -1.
    if (bbox) std::memcpy(bbox, box, sizeof box);
    return samples + 1;
}

}  // extern "C"
