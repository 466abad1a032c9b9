// OpenGL drawing operations: the GL_BACKEND slots, batching of triangles, blend and stencil state
// for semi-transparency and the mask bit, textured drawing with texture coherency, fills and
// VRAM copies at the internal scale.
#include <algorithm>
#include <cstring>

#include "render/opengl/gl_internal.h"
#include "render/software/sw_renderer.h"
#include "render/software/vram_wrap.h"
#include "runtime/gpu/gpu.h"

namespace kv::gl {

namespace {

// 8190 is 3 * 2730, so a full buffer ends on a whole triangle.
constexpr int kBatchVerts = 8190;
// The limit is tested before three vertices are added. Counts are multiples of 3, so 8187 is the
// last that passes: it grows to 8190, which just fits, and the next triangle then finds 8190 >=
// 8188 and flushes first.
constexpr int kBatchFull = 8188;
// Position, colour and mask flag as put_geo writes them. Lines use these six alone; batched
// triangles begin with the same six.
constexpr int kGeoFloats = 6;
// Batched triangles also carry the triangle itself (top, middle and bottom vertex, the three
// colours, a flag), so that fragments can take the software renderer's span-walk colours.
constexpr int kTriFloats = 17;
constexpr int kTexFloats = 39;  // 20, then the walked triangle (see gpu_textured_triangle)

// Drawing state as last set through the glb_set_* slots, which pass the same values on to the
// software renderer. Some of it is copied into a batch when the batch starts, the rest is read
// when the batch is drawn; a setter for the second kind has to flush before it changes a value.
struct Draw {
    int tex_filter = 0;
    int semi_en = 0, semi_mode = 0;
    int mask_set = 0, mask_check = 0;
    int tw[4] = {0, 0, 0, 0};  // mask x, mask y, offset x, offset y
    int mod_r = 128, mod_g = 128, mod_b = 128, mod_raw = 0;
    // pc_* and pq_* are one-shot: they serve the next triangle, and clear_one_shot then drops
    // them.
    int pc_valid = 0;
    float pcx[3] = {}, pcy[3] = {};
    int pq_valid = 0;
    float pq[3] = {};
    // Left, top, right, bottom, all inclusive, hence the + 1 in bind_target.
    int area[4] = {0, 0, 1023, 511};
};
Draw d;

float s_fb[kBatchVerts * kTriFloats];

// The triangle being appended, sorted by y as the software renderer sorts it; none for
// rectangles and for triangles with precise vertices.
struct WalkTri {
    bool on = false;
    int x[3], y[3];
    uint32_t c[3];
};
WalkTri s_walk;

// The textured triangle being appended, sorted like the software renderer's, with its
// texture coordinates as given, its perspective weights and 15-bit shading colours.
struct TexWalk {
    bool on = false, shaded = false;
    int x[3], y[3], u[3], v[3];
    float q[3];
    uint32_t c15[3];
};
TexWalk s_twalk;
// s_fb_n counts vertices, not floats. s_fb_semi and s_fb_mask hold the state shared by the whole
// batch; -1 in s_fb_semi means opaque.
int s_fb_n = 0, s_fb_semi = -1, s_fb_mask = 0;

float s_tb[kBatchVerts * kTexFloats];
// State taken over by the first triangle of an empty batch. A later triangle that differs in it
// forces a flush, so one draw can serve the entire batch.
int s_tb_n = 0, s_tb_semi = -1, s_tb_mask = 0, s_tb_filter = 0, s_tb_gate = 0;
int s_tb_twin[4] = {0, 0, 0, 0};

// Why textured batches ended early. Index 0: a semi-transparent triangle arrived; 1: pass kind; 2:
// mask bit; 3: filter; 4: wide gate; 5: texture window; 6: buffer full.
uint64_t s_batch_total = 0, s_batch_reason[7] = {};
uint64_t s_scene_prims = 0, s_scene_prims_tex = 0;

// Gives -1 for opaque and 0 to 3 for a blend mode, the convention that blend_state and the batches
// share.
inline int prim_mode() { return d.semi_en ? d.semi_mode : -1; }

// Vertices this far out only come from broken input; like the software renderer, such
// triangles are not drawn (and the limit keeps the texture arithmetic in range).
constexpr int kCoordLimit = 1 << 20;
// Keeps the sums in axis_limits within 64 bits: with coordinates up to 2^20 and differences up to
// 2^21, a product stays at or below 2^41.
inline int clamp_tex(int v) { return std::clamp(v, -kCoordLimit, kCoordLimit); }

}  // namespace

const int* draw_area() { return d.area; }

// Reads d.area at the moment of drawing, so pending batches must be flushed before the area
// changes.
void bind_target() {
    const int S = g.scale;
    glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
    glViewport(0, 0, 1024 * S, 512 * S);
    glEnable(GL_SCISSOR_TEST);
    // An area whose right edge lies left of its left edge gives a width of 0 or less. It is raised
    // to 0 below because glScissor rejects negative sizes and would keep the former box; with 0
    // nothing is drawn.
    const int w = d.area[2] - d.area[0] + 1, h = d.area[3] - d.area[1] + 1;
    glScissor(d.area[0] * S, d.area[1] * S, std::max(w, 0) * S, std::max(h, 0) * S);
}

// Sets the colour blending for mode m; a negative m draws opaque. With source 0.4 over destination
// 0.5 the modes 0 to 3 give 0.45, 0.9, 0.1 and 0.6. In each mode alpha uses the factors ONE and
// ZERO, so it is replaced by the source's alpha and never blended.
void blend_state(int m) {
    if (m < 0) {
        glDisable(GL_BLEND);
        return;
    }
    glEnable(GL_BLEND);
    switch (m & 3) {
        case 0:
            glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
            glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_CONSTANT_ALPHA, GL_ONE, GL_ZERO);
            glBlendColor(0.f, 0.f, 0.f, 0.5f);
            break;
        case 1:
            glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
            glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
            break;
        case 2:
            // Reverse subtract computes destination minus source; the plain subtract equation
            // would give the opposite sign.
            glBlendEquationSeparate(GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD);
            glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
            break;
        default:
            glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
            glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_ONE, GL_ZERO);
            glBlendColor(0.f, 0.f, 0.f, 0.25f);
            break;
    }
}

// Bit 0 of the stencil stands for the mask bit of each pixel. Without the check, every fragment
// passes and writes the set flag; with it, fragments pass where the bit is still 0.
void mask_state(int set, int check) {
    glEnable(GL_STENCIL_TEST);
    glStencilMask(1);
    if (!check) {
        glStencilFunc(GL_ALWAYS, set ? 1 : 0, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    } else {
        glStencilFunc(GL_EQUAL, 0, 1);
        // The reference value must be 0 for the comparison, so GL_REPLACE would write 0. Inverting
        // turns the 0 that has just passed into 1, and later fragments on that pixel then fail.
        // Without set the bit is already 0 and can stay.
        glStencilOp(GL_KEEP, GL_KEEP, set ? GL_INVERT : GL_KEEP);
    }
}

namespace {

// Second pass of bit-15 texels: protected by the check, always marking.
void mark_pass_stencil(int check) {
    glEnable(GL_STENCIL_TEST);
    glStencilMask(1);
    // As in mask_state, the test needs reference 0, so the mark is made by inverting and not by
    // replacing.
    if (check) {
        glStencilFunc(GL_EQUAL, 0, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
    } else {
        glStencilFunc(GL_ALWAYS, 1, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
}

// These two have the callback shape that wide_pass takes, the same as tex_batch_draw_passes; plain
// geometry has no use for the second argument.
void draw_triangles_again(int n, int) { draw_arrays(GL_TRIANGLES, 0, n); }
void draw_lines_again(int n, int) { draw_arrays(GL_LINES, 0, n); }

// Draws and empties the flat batch. Blend mode and mask bit come from the values stored with the
// batch, but the mask check and the draw area are the current ones; glb_set_mask_bits and
// glb_set_draw_area therefore flush before changing them.
void flush_flat_batch() {
    if (s_fb_n == 0) return;
    const int n = s_fb_n;
    s_fb_n = 0;
    bind_target();
    blend_state(s_fb_semi);
    mask_state(s_fb_mask, d.mask_check);
    glUseProgram(g.p.geo);
    glBindVertexArray(g.vao_tri);
    glBindBuffer(GL_ARRAY_BUFFER, g.vbo_geo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(n) * kTriFloats * 4, s_fb, GL_STREAM_DRAW);
    draw_arrays(GL_TRIANGLES, 0, n);
    wide_pass(WideKind::Flat, s_fb, n, kTriFloats, 0, draw_triangles_again, 0);
    restore_default_state();
}

// Draws n textured vertices in as many passes as the state needs. P is -1 for opaque, 0 to 3 for
// blending in two passes, and 4 for blending in a single pass with two shader outputs. wide_pass
// gets this function too, so the same passes can be repeated there.
void tex_batch_draw_passes(int n, int P) {
    const int check = d.mask_check;
    glUniform1i(g.u.tex_semimode, std::max(P, 0));
    if (P < 0) {
        glDisable(GL_BLEND);
        mask_state(s_tb_mask, check);
        glUniform1i(g.u.tex_semipass, 0);
        draw_arrays(GL_TRIANGLES, 0, n);
        // The stencil operation cannot depend on the texel, so with the check on, the bit-15
        // texels are marked by a further draw with colour writes off. Marking comes after the
        // colour draw because a marked pixel would reject its own colour.
        if (check) {
            glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            glStencilFunc(GL_EQUAL, 0, 1);
            glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
            glUniform1i(g.u.tex_semipass, 2);
            draw_arrays(GL_TRIANGLES, 0, n);
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        } else if (!s_tb_mask) {
            // The draw wrote 0 into the stencil for all its fragments, whatever bit 15 of their
            // texels was. The stencil is not used for rejection while the check is off, so the
            // repair waits until glb_set_mask_bits turns the check on. With the mask bit set, the
            // 1 written everywhere is already right.
            g.stencil_stale = 1;
        }
        return;
    }
    // Two passes: first unblended with semipass 1, then the bit-15 texels with semipass 2, blended
    // and marked in the stencil. The blend equation holds for a whole draw, so blended and
    // unblended texels cannot share one here.
    if (P < 4 || check) {
        glDisable(GL_BLEND);
        mask_state(s_tb_mask, check);
        glUniform1i(g.u.tex_semipass, 1);
        draw_arrays(GL_TRIANGLES, 0, n);
        if (P < 4) {
            blend_state(P & 3);
        } else {
            glEnable(GL_BLEND);
            glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
            glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
        }
        mark_pass_stencil(check);
        glUniform1i(g.u.tex_semipass, 2);
        draw_arrays(GL_TRIANGLES, 0, n);
        return;
    }
    glEnable(GL_BLEND);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    // The colour becomes source + destination * second output's alpha, so the shader can choose
    // the destination's weight for each fragment, and blended and opaque texels fit in one draw.
    // It can add but not subtract, which is why mode 2 does not come here.
    glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
    // With the mask bit set, each fragment drawn gets a 1 and the stencil stays exact. Otherwise
    // the stencil is left alone and noted as stale, to be rebuilt when the check is next turned
    // on.
    if (s_tb_mask) {
        mark_pass_stencil(0);
    } else {
        glDisable(GL_STENCIL_TEST);
        g.stencil_stale = 1;
    }
    glUniform1i(g.u.tex_semipass, 0);
    draw_arrays(GL_TRIANGLES, 0, n);
}

// Counts the primitive and reports its bounding box, cut to the draw area and to VRAM, to the
// texture, display and coherency tracking. It runs when the primitive is queued, before its batch
// is drawn.
void mark_prim_dirty(const float* x, const float* y, int n) {
    s_scene_prims++;
    gw.bdg_prims++;
    float mnx = x[0], mxx = x[0], mny = y[0], mxy = y[0];
    for (int i = 1; i < n; i++) {
        mnx = std::min(mnx, x[i]);
        mxx = std::max(mxx, x[i]);
        mny = std::min(mny, y[i]);
        mxy = std::max(mxy, y[i]);
    }
    // Precise vertices have fractions, which the conversion to int cuts off. One extra pixel
    // covers them: a right edge at 20.6 becomes 21.6 and is marked up to 21.
    const float p = d.pc_valid ? 1.f : 0.f;
    auto clampf = [](float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; };
    // The clamp comes before the conversion because a float outside the int range has no defined
    // result. Its bounds of -1 and 2048 keep an empty box empty: x from -50 to -10 gives x1 = 0
    // and x2 = -1, and nothing is marked.
    const int x1 = int(clampf(std::max({mnx, float(d.area[0]), 0.f}), -1.f, 2048.f));
    const int x2 = int(clampf(std::min({mxx + p, float(d.area[2]), 1023.f}), -1.f, 2048.f));
    const int y1 = int(clampf(std::max({mny, float(d.area[1]), 0.f}), -1.f, 2048.f));
    const int y2 = int(clampf(std::min({mxy + p, float(d.area[3]), 511.f}), -1.f, 2048.f));
    if (x1 <= x2 && y1 <= y2) {
        pack_widen(x1, y1, x2, y2);
        present_dirty_mark(x1, y1, x2, y2);
    }
    // In dual raster the software renderer has drawn the same primitive already, so its VRAM is
    // not behind the GPU's.
    if (!g.cpu_auth_dual) g.gpu_dirty = 1;
    coh_record(5, x1, y1, x2, y2);
}

// Writes one vertex. A 5-bit channel is shifted up by 3 without filling the low bits, so 31
// becomes 248 / 255 and not 1.0.
inline void put_geo(float* v, float x, float y, uint32_t c15) {
    v[0] = x;
    v[1] = y;
    v[2] = float((c15 & 31) << 3) / 255.f;
    v[3] = float(((c15 >> 5) & 31) << 3) / 255.f;
    v[4] = float(((c15 >> 10) & 31) << 3) / 255.f;
    v[5] = d.mask_set ? 1.f : 0.f;
}

// Triangles (count 3) are batched; lines (count 2) are drawn at once.
void gpu_geometry(const float* x, const float* y, const uint32_t* c, int count, int mode) {
    // Pending textured triangles came earlier and must be drawn first. gpu_textured_triangle
    // flushes the flat batch in the same way, so at most one of the two batches holds vertices at
    // a time.
    flush_tex_batch();
    flush_cpu_upload();
    mark_prim_dirty(x, y, count);
    if (count == 3) {
        // One draw has one blend and mask state. Semi-transparent triangles of equal mode may
        // share a batch even where they overlap, since OpenGL blends the primitives of a draw in
        // their order.
        if (s_fb_n && (s_fb_semi != mode || s_fb_mask != d.mask_set)) flush_flat_batch();
        if (s_fb_n >= kBatchFull) flush_flat_batch();
        s_fb_semi = mode;
        s_fb_mask = d.mask_set;
        for (int i = 0; i < 3; i++) {
            float* v = s_fb + size_t(s_fb_n + i) * kTriFloats;
            put_geo(v, x[i], y[i], c[i]);
            // All three vertices carry the same copy of the walked triangle, so interpolation
            // leaves the values unchanged and each fragment gets the whole triangle. 6 to 11 are x
            // and y in turn, 12 the flag, 13 to 15 the colours; 15-bit values are exact in a
            // float.
            for (int k = 0; k < 3; k++) {
                v[6 + 2 * k] = s_walk.on ? float(s_walk.x[k]) : 0.f;
                v[7 + 2 * k] = s_walk.on ? float(s_walk.y[k]) : 0.f;
                v[13 + k] = s_walk.on ? float(s_walk.c[k] & 0x7FFF) : 0.f;
            }
            v[12] = s_walk.on ? 1.f : 0.f;
            v[16] = 0.f;
        }
        s_fb_n += 3;
        return;
    }
    // Lines bypass the batch, so the triangles queued before them have to be drawn now to keep the
    // order.
    flush_flat_batch();
    float v[2 * kGeoFloats];
    put_geo(v, x[0], y[0], c[0]);
    put_geo(v + kGeoFloats, x[1], y[1], c[1]);
    bind_target();
    blend_state(mode);
    mask_state(d.mask_set, d.mask_check);
    // Makes a line one VRAM pixel thick at the internal scale.
    glLineWidth(float(g.scale));
    glUseProgram(g.p.geo);
    glBindVertexArray(g.vao_geo);
    glBindBuffer(GL_ARRAY_BUFFER, g.vbo_geo);
    glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
    draw_arrays(GL_LINES, 0, 2);
    wide_pass(WideKind::Line, v, 2, kGeoFloats, 0, draw_lines_again, 0);
    restore_default_state();
}

// Both rectangles include their right and bottom edges, so sharing a single pixel counts as
// meeting.
bool rects_meet(int ax1, int ay1, int ax2, int ay2, const Rect& b) {
    return ax1 <= b.x2 && ax2 >= b.x1 && ay1 <= b.y2 && ay2 >= b.y1;
}

// Whether the area [x, x + w) x [y, y + h), wrapped at the VRAM edges, meets the rectangle.
bool wrapped_meets(int x, int y, int w, int h, const Rect& r) {
    // The area is tested as it stands and moved back by one VRAM width or height, which is enough
    // while it starts inside VRAM and is no larger than it. For x = 960 and w = 256 the two pieces
    // are 960 to 1023 and 0 to 191.
    for (int ox = 0; ox < 2; ox++)
        for (int oy = 0; oy < 2; oy++) {
            const int x1 = x - ox * 1024, y1 = y - oy * 512;
            if (x1 + w - 1 < 0 || y1 + h - 1 < 0) continue;
            if (rects_meet(std::max(x1, 0), std::max(y1, 0), std::min(x1 + w - 1, 1023),
                           std::min(y1 + h - 1, 511), r))
                return true;
        }
    return false;
}

// What a textured primitive carries besides its vertices. mode is the result of prim_mode, so -1
// means opaque.
struct TexPrim {
    int clut_x, clut_y;
    uint32_t page;
    int raw, mode;
};

// u/v limits and the flip adjustment of one axis.
void axis_limits(int* a, const int* x, const int* y, int* lo_out, int* hi_out) {
    // M is twice the signed area. A and B below are the changes of a[] per pixel along x and y,
    // each multiplied by M. A degenerate triangle has M = 0 and gets no adjustment.
    const int64_t M = (int64_t(x[1]) - x[0]) * (int64_t(y[2]) - y[0]) - (int64_t(x[2]) - x[0]) * (int64_t(y[1]) - y[0]);
    int64_t sel = 0;
    if (M != 0) {
        const int64_t A = int64_t(a[0]) * (y[1] - y[2]) + int64_t(a[1]) * (y[2] - y[0]) + int64_t(a[2]) * (y[0] - y[1]);
        const int64_t B = int64_t(a[0]) * (x[2] - x[1]) + int64_t(a[1]) * (x[0] - x[2]) + int64_t(a[2]) * (x[1] - x[0]);
        // An adjustment is made if the coordinate changes along just one screen axis; on a slanted
        // or constant mapping sel stays 0. The sign of M is taken out so that winding does not
        // matter.
        sel = A == 0 ? B : (B == 0 ? A : 0);
        if (M < 0) sel = -sel;
    }
    int lo = std::min({a[0], a[1], a[2]}), hi = std::max({a[0], a[1], a[2]});
    // The far coordinate is exclusive. With u 0, 16, 0 over x 0, 16, 0 the limits are 0 to 15.
    // Mirrored, with u 16, 0, 16, they are 1 to 16.
    if (sel > 0 && lo < hi) hi--;
    if (sel < 0 && lo < hi) lo++;
    // 250 and 260 differ by an xor of 510, so the range runs over a 256 boundary and the full 0 to
    // 255 is allowed. Masking alone would give 250 to 4, an upside-down range.
    if ((lo ^ hi) > 255) {
        *lo_out = 0;
        *hi_out = 255;
    } else {
        *lo_out = lo & 255;
        *hi_out = hi & 255;
    }
    // Interpolation samples pixel centres. In the mirrored example u becomes 17, 1, 17, so the
    // first pixel reads 16.5 and the last 1.5, which are texels 16 and 1, both inside the limits.
    if (sel < 0)
        for (int i = 0; i < 3; i++) a[i]++;
}

// Queues one textured triangle. Rectangles pass limits worked out for the whole rectangle, so both
// halves agree; for other triangles limits is null and axis_limits derives them, changing u and v
// on the way.
void gpu_textured_triangle(const float* x, const float* y, int* u, int* v, const uint32_t* c24,
                           const TexPrim& tp, const int* limits) {
    // Order: lowest u, lowest v, highest u, highest v. gpu_textured_rect fills its array the same
    // way through k and k + 2.
    int lim[4];
    if (limits) {
        std::memcpy(lim, limits, sizeof lim);
    } else {
        const int ix[3] = {int(x[0]), int(x[1]), int(x[2])}, iy[3] = {int(y[0]), int(y[1]), int(y[2])};
        axis_limits(u, ix, iy, &lim[0], &lim[2]);
        axis_limits(v, ix, iy, &lim[1], &lim[3]);
    }
    s_scene_prims_tex++;
    flush_cpu_upload();
    // The two-bit field can hold 3, which is treated like 2.
    const int depth = std::min(int((tp.page >> 7) & 3), 2);
    const int px = int(tp.page & 15) * 64, py = (tp.page & 16) ? 256 : 0;
    if (g.pack_valid) {
        // A page is 256 texels wide but takes fewer 16-bit VRAM cells when four or two texels
        // share a cell: 64, 128 or 256 cells.
        const int pw = depth == 0 ? 64 : depth == 1 ? 128 : 256;
        bool hit = wrapped_meets(px, py, pw, 256, g.pack_dirty);
        // Depths 0 and 1 look colours up in a palette of 16 or 256 entries on one VRAM row, so
        // drawing over that row matters as much as drawing over the page. Depth 2 has no palette.
        if (!hit && depth < 2)
            hit = wrapped_meets(tp.clut_x & 1023, tp.clut_y & 511, depth == 0 ? 16 : 256, 1, g.pack_dirty);
        if (hit) {
            // Texels or palette lie where something was drawn. Triangles still queued may belong
            // to that area, so they are drawn before the packed copy is brought up to date. The
            // test precedes mark_prim_dirty and so does not react to this triangle's own box.
            flush_batches();
            pack_flush();
        }
    }
    mark_prim_dirty(x, y, 3);
    flush_flat_batch();
    // Modes 0, 1 and 3 go in one pass (4) while the mask check is off. Mode 2 has to subtract, and
    // the check has to treat bit-15 texels separately, so those cases keep their mode and take two
    // passes.
    const int P = tp.mode < 0 ? -1 : (d.mask_check || tp.mode == 2) ? tp.mode : 4;
    const int gate = gw.cur ? wide_textured_gate(x, 3) : 0;
    if (s_tb_n) {
        int reason = -1;
        // A semi-transparent triangle never joins a batch: pending ones are drawn here, and it is
        // itself drawn at the end of this function. Several overlapping triangles in a two-pass
        // draw would run all first passes before any second pass and lose their order.
        if (tp.mode >= 0) reason = 0;
        else if (s_tb_gate != gate) reason = 4;
        else if (s_tb_semi != P) reason = 1;
        else if (s_tb_mask != d.mask_set) reason = 2;
        else if (s_tb_filter != d.tex_filter) reason = 3;
        else if (std::memcmp(s_tb_twin, d.tw, sizeof d.tw) != 0) reason = 5;
        if (reason >= 0) {
            s_batch_reason[reason]++;
            flush_tex_batch();
        } else if (s_tb_n >= kBatchFull) {
            s_batch_reason[6]++;
            flush_tex_batch();
        }
    }
    if (s_tb_n == 0) {
        s_tb_semi = P;
        s_tb_mask = d.mask_set;
        s_tb_filter = d.tex_filter;
        s_tb_gate = gate;
        std::memcpy(s_tb_twin, d.tw, sizeof d.tw);
    }
    // Page, palette, depth, raw flag and limits travel with each vertex and not as uniforms, so
    // triangles with different textures can share a batch.
    for (int i = 0; i < 3; i++) {
        float* o = s_tb + size_t(s_tb_n + i) * kTexFloats;
        o[0] = x[i];
        o[1] = y[i];
        o[2] = float(u[i]);
        o[3] = float(v[i]);
        const uint32_t c = c24[i];
        o[4] = float(c & 255) / 255.f;
        o[5] = float((c >> 8) & 255) / 255.f;
        o[6] = float((c >> 16) & 255) / 255.f;
        o[7] = 1.f;
        o[8] = float(px);
        o[9] = float(py);
        o[10] = float(tp.clut_x);
        o[11] = float(tp.clut_y);
        o[12] = float(depth);
        o[13] = float(tp.raw);
        o[14] = float(lim[0]);
        o[15] = float(lim[1]);
        o[16] = float(lim[2]);
        o[17] = float(lim[3]);
        // Shifted by one so that 0 can mean opaque and 1 to 4 the blend modes.
        o[18] = tp.mode < 0 ? 0.f : float(tp.mode + 1);
        o[19] = d.pq_valid ? d.pq[i] : 0.f;
        // 20-25: top, middle and bottom vertex; 26: walk flag (2 shaded); 27-38: u, v, q and
        // 15-bit colour of the three.
        const TexWalk& w = s_twalk;
        // Even k takes x and odd k takes y of vertex k / 2, so k = 3 is the y of the middle
        // vertex.
        for (int k = 0; k < 6; k++) o[20 + k] = w.on ? float(k & 1 ? w.y[k / 2] : w.x[k / 2]) : 0.f;
        for (int k = 0; k < 3; k++) {
            o[27 + k] = w.on ? float(w.u[k]) : 0.f;
            o[30 + k] = w.on ? float(w.v[k]) : 0.f;
            o[33 + k] = w.on ? w.q[k] : 0.f;
            o[36 + k] = w.on ? float(w.c15[k]) : 0.f;
        }
        o[26] = !w.on ? 0.f : w.shaded ? 2.f : 1.f;
    }
    s_tb_n += 3;
    if (tp.mode >= 0) flush_tex_batch();
}

uint32_t mod_color() { return uint32_t(d.mod_r) | uint32_t(d.mod_g) << 8 | uint32_t(d.mod_b) << 16; }

// Draws a rectangle as two triangles that share a diagonal. U1 and V1 are exclusive ends and may
// be below U0 and V0 for a mirrored image. Empty sizes draw nothing.
void gpu_textured_rect(int x, int y, int w, int h, int U0, int V0, int U1, int V1, int clut_x,
                       int clut_y, uint32_t page, int mode) {
    if (w <= 0 || h <= 0) return;
    int lim[4];
    int U[2] = {clamp_tex(U0), clamp_tex(U1)}, V[2] = {clamp_tex(V0), clamp_tex(V1)};
    int* ax[2] = {U, V};
    for (int k = 0; k < 2; k++) {
        int* a = ax[k];
        int hi = std::max(a[0], a[1]), lo = std::min(a[0], a[1]);
        // The same rules as in axis_limits, applied to the two ends directly. U from 0 to 16
        // allows 0 to 15; U from 16 to 0 allows 1 to 16 and is shifted to run from 17 to 1.
        if (a[1] > a[0]) hi--;
        if (a[1] < a[0] && lo < hi) lo++;
        if ((lo ^ hi) > 255) {
            lim[k] = 0;
            lim[k + 2] = 255;
        } else {
            lim[k] = lo & 255;
            lim[k + 2] = hi & 255;
        }
        if (a[1] < a[0]) {
            a[0]++;
            a[1]++;
        }
    }
    const TexPrim tp{clut_x, clut_y, page, d.mod_raw, mode};
    const uint32_t c = mod_color();
    const uint32_t cc[3] = {c, c, c};
    // The sum is made in 64 bits because x + w could overflow an int.
    const float fx = float(x), fy = float(y), fx2 = float(int64_t(x) + w), fy2 = float(int64_t(y) + h);
    {
        const float xs[3] = {fx, fx2, fx}, ys[3] = {fy, fy, fy2};
        int us[3] = {U[0], U[1], U[0]}, vs[3] = {V[0], V[0], V[1]};
        gpu_textured_triangle(xs, ys, us, vs, cc, tp, lim);
    }
    {
        const float xs[3] = {fx2, fx, fx2}, ys[3] = {fy, fy2, fy2};
        int us[3] = {U[1], U[0], U[1]}, vs[3] = {V[0], V[1], V[1]};
        gpu_textured_triangle(xs, ys, us, vs, cc, tp, lim);
    }
}

// Clears one unwrapped piece to a colour with the mask bit off, hence alpha and stencil both 0.
// glClear obeys the scissor box, which is set to the piece itself, so the draw area does not limit
// a fill.
void fill_segment(int x, int y, int w, int h, const float rgb[3]) {
    const int S = g.scale;
    glScissor(x * S, y * S, w * S, h * S);
    glClearColor(rgb[0], rgb[1], rgb[2], 0.f);
    // glClear also obeys the stencil write mask; left at a narrower value it would keep old bits.
    glStencilMask(0xFF);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    pack_widen(x, y, x + w - 1, y + h - 1);
    present_dirty_mark(x, y, x + w - 1, y + h - 1);
}

// Triangle vertices as floats: the precise positions when set.
void tri_positions(const int32_t* xi, const int32_t* yi, float* x, float* y) {
    for (int i = 0; i < 3; i++) {
        x[i] = d.pc_valid ? d.pcx[i] : float(xi[i]);
        y[i] = d.pc_valid ? d.pcy[i] : float(yi[i]);
    }
}

void clear_one_shot() {
    d.pc_valid = 0;
    d.pq_valid = 0;
}

// Tests the integer vertices, even when precise positions will be drawn instead.
bool coords_sane(const int32_t* x, const int32_t* y) {
    for (int i = 0; i < 3; i++)
        if (x[i] < -kCoordLimit || x[i] > kCoordLimit || y[i] < -kCoordLimit || y[i] > kCoordLimit) return false;
    return true;
}

// The triangle slots after their prologue; the one-shot values are used up here.
void geometry_triangle(const int32_t* xi, const int32_t* yi, const uint32_t* c) {
    if (!coords_sane(xi, yi)) {
        clear_one_shot();
        return;
    }
    float x[3], y[3];
    tri_positions(xi, yi, x, y);
    s_walk.on = !d.pc_valid;
    if (s_walk.on) {
        int o[3] = {0, 1, 2};
        // Three conditional swaps sort by y. The comparison is strict, so vertices on the same row
        // keep their given order: y values 5, 3, 3 end up in the order 1, 2, 0.
        if (yi[o[1]] < yi[o[0]]) std::swap(o[0], o[1]);
        if (yi[o[2]] < yi[o[1]]) std::swap(o[1], o[2]);
        if (yi[o[1]] < yi[o[0]]) std::swap(o[0], o[1]);
        for (int k = 0; k < 3; k++) {
            s_walk.x[k] = xi[o[k]];
            s_walk.y[k] = yi[o[k]];
            s_walk.c[k] = c[o[k]];
        }
    }
    gpu_geometry(x, y, c, 3, prim_mode());
    // Switched off again so that the rectangles, which call gpu_geometry directly, do not inherit
    // this triangle's walk data.
    s_walk.on = false;
    clear_one_shot();
}

// Shared end of both textured triangle slots. u and v are clamped first, then copied into s_twalk,
// and the queueing follows; that order matters because axis_limits may add one to them, while the
// walk needs them unshifted.
void textured_triangle_slot(const int32_t* xi, const int32_t* yi, int* u, int* v, const uint32_t* c,
                            const TexPrim& tp, bool shaded) {
    if (!coords_sane(xi, yi)) {
        clear_one_shot();
        return;
    }
    for (int i = 0; i < 3; i++) {
        u[i] = clamp_tex(u[i]);
        v[i] = clamp_tex(v[i]);
    }
    float x[3], y[3];
    tri_positions(xi, yi, x, y);
    s_twalk.on = !d.pc_valid;
    if (s_twalk.on) {
        int o[3] = {0, 1, 2};
        if (yi[o[1]] < yi[o[0]]) std::swap(o[0], o[1]);
        if (yi[o[2]] < yi[o[1]]) std::swap(o[1], o[2]);
        if (yi[o[1]] < yi[o[0]]) std::swap(o[0], o[1]);
        s_twalk.shaded = shaded;
        for (int k = 0; k < 3; k++) {
            const int i = o[k];
            s_twalk.x[k] = xi[i], s_twalk.y[k] = yi[i], s_twalk.u[k] = u[i], s_twalk.v[k] = v[i];
            s_twalk.q[k] = d.pq_valid ? d.pq[i] : 0.f;
            // Takes the top five bits of each 8-bit channel: 0xFF8040 gives red 8, green 16 and
            // blue 31, packed as 0x7E08.
            s_twalk.c15[k] = (c[i] >> 3 & 31) | (c[i] >> 11 & 31) << 5 | (c[i] >> 19 & 31) << 10;
        }
    }
    gpu_textured_triangle(x, y, u, v, c, tp, nullptr);
    s_twalk.on = false;
    clear_one_shot();
}

// Common prologue of every drawing slot: the software operation runs first in dual raster
// and whenever the pipeline is not ready. Returns false when only software draws.
#define SW_FIRST(call)                        \
    do {                                      \
        if (g.cpu_auth_dual || !ready()) call; \
        if (!ready()) return;                 \
    } while (0)

// Triangles drawn in software only still consume the one-shot values.
#define SW_FIRST_TRI(call)                    \
    do {                                      \
        if (g.cpu_auth_dual || !ready()) call; \
        if (!ready()) {                       \
            clear_one_shot();                 \
            return;                           \
        }                                     \
    } while (0)

}  // namespace

// Draws and empties the textured batch with the filter, window and mask bit stored at its start.
// The mask check and the draw area are read as they are now.
void flush_tex_batch() {
    if (s_tb_n == 0) return;
    const int n = s_tb_n;
    s_tb_n = 0;
    s_batch_total++;
    bind_target();
    glUseProgram(g.p.tex);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g.raw_tex);
    glUniform4i(g.u.tex_twin, s_tb_twin[0], s_tb_twin[1], s_tb_twin[2], s_tb_twin[3]);
    glUniform1i(g.u.tex_maskset, s_tb_mask);
    glUniform1i(g.u.tex_filter, s_tb_filter);
    glBindVertexArray(g.vao_tex);
    glBindBuffer(GL_ARRAY_BUFFER, g.vbo_tex);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(n) * kTexFloats * 4, s_tb, GL_STREAM_DRAW);
    tex_batch_draw_passes(n, s_tb_semi);
    wide_pass(WideKind::Textured, s_tb, n, kTexFloats, s_tb_gate, tex_batch_draw_passes, s_tb_semi);
    restore_default_state();
}

// Does nothing until the pipeline is ready. The order of the two calls is free because queuing
// into one batch empties the other.
void flush_batches() {
    if (!ready()) return;
    flush_flat_batch();
    flush_tex_batch();
}

// Queued vertices are dropped, not drawn; a caller that still wants them flushes first, as
// glb_init does.
void reset_draw_state() {
    d = Draw{};
    s_fb_n = 0;
    s_tb_n = 0;
}

// Derives the stencil bits of a w x h target anew from its colour. The colour is first copied to
// the scratch target, since a texture cannot be sampled reliably while it is being drawn to.
void rebuild_target_stencil(GLuint fbo, int w, int h) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.scratch_fbo);
    glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, w, h);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glStencilMask(0xFF);
    glClearStencil(0);
    glClear(GL_STENCIL_BUFFER_BIT);
    glEnable(GL_STENCIL_TEST);
    // The stencil starts at 0, and each fragment that the program lets through writes a 1. Colour
    // writes are off, so the picture stays untouched.
    glStencilFunc(GL_ALWAYS, 1, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    glStencilMask(1);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glUseProgram(g.p.stencil);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g.scratch_tex);
    glBindVertexArray(g.vao_empty);
    draw_arrays(GL_TRIANGLES, 0, 3);
    restore_default_state();
}

}  // namespace kv::gl

using namespace kv::gl;

namespace {

void glb_init(uint16_t* vram) {
    // Flushed before the VRAM pointer changes and before reset_draw_state throws the queues away.
    flush_batches();
    g.vram = vram;
    sw_renderer_init(vram);
    reset_draw_state();
}

// Stores a request between 1 and 4; glb_scale keeps reporting g.scale, the value in use. The
// software renderer stays at scale 1.
void glb_set_scale(int32_t s) {
    g.req_scale = std::clamp(int(s), 1, 4);
    sw_renderer_set_scale(1);
}

int32_t glb_scale(void) { return g.scale; }

// No flush is needed: the filter is stored with the batch, and the next triangle that differs
// starts a new one. The semi-transparency mode, texture window and colour modulation are handled
// at queuing time too.
void glb_set_texture_filter(int32_t on) {
    d.tex_filter = on != 0;
    sw_set_texture_filter(on);
}

int32_t glb_texture_filter(void) { return d.tex_filter; }

void glb_set_semi_transparency(int32_t en, int32_t mode) {
    d.semi_en = en != 0;
    d.semi_mode = mode & 3;
    sw_set_semi_transparency(en, mode);
}

void glb_set_mask_bits(int32_t set, int32_t check) {
    // Pending primitives are drawn under the check flag they were issued with: a batch drawn
    // later would take the new flag and lose (or gain) the protection of masked pixels.
    if ((check != 0) != (d.mask_check != 0) && ready()) flush_batches();
    // Turning the check on is the moment when stencil contents begin to reject pixels, so a stale
    // stencil is rebuilt here. Pending uploads go in first, because their mask bits must be
    // counted.
    if (check && !d.mask_check) {
        if (ready()) {
            flush_cpu_upload();
            if (g.stencil_stale) {
                rebuild_target_stencil(g.hr_fbo, 1024 * g.scale, 512 * g.scale);
                wide_rebuild_stencils();
                g.stencil_stale = 0;
            }
        }
    }
    d.mask_set = set != 0;
    d.mask_check = check != 0;
    sw_set_mask_bits(set, check);
}

// Four 5-bit fields, lowest first: mask x, mask y, offset x, offset y. The value 0x8421 sets each
// of them to 1.
void glb_set_texture_window(uint32_t w) {
    d.tw[0] = int(w & 31);
    d.tw[1] = int((w >> 5) & 31);
    d.tw[2] = int((w >> 10) & 31);
    d.tw[3] = int((w >> 15) & 31);
    sw_set_texture_window(w);
}

void glb_set_color_modulation(int32_t r, int32_t gg, int32_t b, int32_t raw) {
    d.mod_r = r & 255;
    d.mod_g = gg & 255;
    d.mod_b = b & 255;
    d.mod_raw = raw;
    sw_set_color_modulation(r, gg, b, raw);
}

void glb_set_precise_triangle(int32_t flag, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                              int32_t x2, int32_t y2) {
    d.pc_valid = flag != 0;
    if (flag) {
        const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        for (int i = 0; i < 3; i++) {
            // Positions come as 16.16 fixed point: 98304 is 1.5 pixels.
            d.pcx[i] = float(xs[i]) / 65536.f;
            d.pcy[i] = float(ys[i]) / 65536.f;
        }
    }
    sw_set_precise_triangle(flag, x0, y0, x1, y1, x2, y2);
}

void glb_set_perspective_triangle(int32_t flag, float w0, float w1, float w2) {
    // A single weight that is zero or negative turns perspective off for the whole triangle; its
    // vertices then carry 0.
    d.pq_valid = flag && w0 > 0.f && w1 > 0.f && w2 > 0.f;
    d.pq[0] = w0;
    d.pq[1] = w1;
    d.pq[2] = w2;
    sw_set_perspective_triangle(flag, w0, w1, w2);
}

void glb_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    SW_FIRST(sw_fill_rect(x, y, w, h, color));
    if (w <= 0 || h <= 0) return;
    flush_batches();
    flush_cpu_upload();
    const int S = g.scale;
    glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
    glViewport(0, 0, 1024 * S, 512 * S);
    glEnable(GL_SCISSOR_TEST);
    // The start wraps into VRAM, and the part past an edge continues at the opposite side, giving
    // up to four pieces. With x = 1000 and w = 100, 24 columns are filled at 1000 and the other 76
    // at 0.
    const int x0 = x & 1023, y0 = y & 511;
    const int ww = std::min(int(w), 1024), hh = std::min(int(h), 512);
    const int wa = std::min(ww, 1024 - x0), ha = std::min(hh, 512 - y0);
    const float rgb[3] = {float((color & 31) << 3) / 255.f, float(((color >> 5) & 31) << 3) / 255.f,
                          float(((color >> 10) & 31) << 3) / 255.f};
    fill_segment(x0, y0, wa, ha, rgb);
    if (ww > wa) fill_segment(0, y0, ww - wa, ha, rgb);
    if (hh > ha) fill_segment(x0, 0, wa, hh - ha, rgb);
    if (ww > wa && hh > ha) fill_segment(0, 0, ww - wa, hh - ha, rgb);
    restore_default_state();
    if (!g.cpu_auth_dual) g.gpu_dirty = 1;
    coh_record(2, x, y, int(int64_t(x) + w - 1), int(int64_t(y) + h - 1));
}

// One piece of a copy that wraps at neither end.
void copy_piece(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);

// Splits the copy into pieces that cross no VRAM edge. Queued drawing and pending uploads go first
// because they may change the source.
void glb_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
    SW_FIRST(sw_copy_rect(sx, sy, dx, dy, w, h));
    if (w <= 0 || h <= 0) return;
    flush_batches();
    flush_cpu_upload();
    kv::render::for_each_unwrapped_piece(sx, sy, dx, dy, w, h, copy_piece);
}

// Copies through the scratch target, at the same position as in VRAM, so source and destination
// may overlap and the target is not read while it is written. The scissor box is the destination
// piece, so the draw area plays no part.
void copy_piece(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
    const int S = g.scale;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, g.hr_fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.scratch_fbo);
    glBlitFramebuffer(sx * S, sy * S, (sx + w) * S, (sy + h) * S, sx * S, sy * S, (sx + w) * S,
                      (sy + h) * S, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
    glViewport(0, 0, 1024 * S, 512 * S);
    glEnable(GL_SCISSOR_TEST);
    glScissor(dx * S, dy * S, w * S, h * S);
    glDisable(GL_BLEND);
    glUseProgram(g.p.blit);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g.scratch_tex);
    glUniform1f(g.u.blit_src_div, 1.f);
    // The shift from a destination pixel to its source, in scaled pixels: from x = 100 to x = 40
    // at scale 2 it is 120.
    glUniform2f(g.u.blit_src_off, float(S * (sx - dx)), float(S * (sy - dy)));
    glUniform1i(g.u.blit_maskset, d.mask_set);
    const float x1 = float(dx), y1 = float(dy), x2 = float(dx + w), y2 = float(dy + h);
    const float q[12] = {x1, y1, x2, y1, x1, y2, x2, y1, x1, y2, x2, y2};
    glBindVertexArray(g.vao_blit);
    glBindBuffer(GL_ARRAY_BUFFER, g.vbo_blit);
    glBufferData(GL_ARRAY_BUFFER, sizeof q, q, GL_STREAM_DRAW);
    mask_state(d.mask_set, d.mask_check);
    glUniform1i(g.u.blit_stp_pass, 1);
    draw_arrays(GL_TRIANGLES, 0, 6);
    // The second pass handles the pixels that carry bit 15 and marks them in the stencil, so the
    // mask bits travel with the copy.
    mark_pass_stencil(d.mask_check);
    glUniform1i(g.u.blit_stp_pass, 2);
    draw_arrays(GL_TRIANGLES, 0, 6);
    restore_default_state();
    pack_widen(dx, dy, dx + w - 1, dy + h - 1);
    if (!g.cpu_auth_dual) g.gpu_dirty = 1;
    coh_record(3, sx, sy, sx + w - 1, sy + h - 1);
    coh_record(4, dx, dy, dx + w - 1, dy + h - 1);
    present_dirty_mark(dx, dy, dx + w - 1, dy + h - 1);
}

void glb_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                            uint32_t color) {
    SW_FIRST_TRI(sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, color));
    const int32_t xi[3] = {x0, x1, x2}, yi[3] = {y0, y1, y2};
    const uint32_t c[3] = {color, color, color};
    geometry_triangle(xi, yi, c);
}

void glb_draw_gouraud_triangle(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1,
                               uint32_t c1, int32_t x2, int32_t y2, uint32_t c2) {
    SW_FIRST_TRI(sw_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2));
    const int32_t xi[3] = {x0, x1, x2}, yi[3] = {y0, y1, y2};
    const uint32_t c[3] = {c0, c1, c2};
    geometry_triangle(xi, yi, c);
}

void glb_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                                int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                                int32_t u2, int32_t v2, int32_t clut_x, int32_t clut_y,
                                uint32_t page) {
    SW_FIRST_TRI(sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x,
                                           clut_y, page));
    const int32_t xi[3] = {x0, x1, x2}, yi[3] = {y0, y1, y2};
    int u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    const uint32_t c = mod_color();
    const uint32_t cc[3] = {c, c, c};
    // Untextured shading does not apply here: all three vertices get the modulation colour, and
    // the raw flag comes from the same setter.
    textured_triangle_slot(xi, yi, u, v, cc, TexPrim{clut_x, clut_y, page, d.mod_raw, prim_mode()}, false);
}

void glb_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0,
                                       int32_t x1, int32_t y1, int32_t u1, int32_t v1, uint32_t c1,
                                       int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t c2,
                                       int32_t clut_x, int32_t clut_y, uint32_t page, int32_t raw) {
    SW_FIRST_TRI(sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2,
                                                  v2, c2, clut_x, clut_y, page, raw));
    const int32_t xi[3] = {x0, x1, x2}, yi[3] = {y0, y1, y2};
    int u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    const uint32_t cc[3] = {c0, c1, c2};
    // Here raw is an argument of the call and the stored modulation state is not used.
    textured_triangle_slot(xi, yi, u, v, cc, TexPrim{clut_x, clut_y, page, raw, prim_mode()}, true);
}

void glb_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    SW_FIRST(sw_draw_flat_rect(x, y, w, h, color));
    if (w < 1 || h < 1) return;
    const float fx = float(x), fy = float(y), fx2 = float(int64_t(x) + w), fy2 = float(int64_t(y) + h);
    const uint32_t c[3] = {color, color, color};
    const int mode = prim_mode();
    // A rectangle across the whole 4:3 width covers the whole wide surface, drawn once there.
    const bool full_width = wide_flat_rect_applies(x, w);
    if (full_width) {
        // Triangles queued earlier still need their wide pass, so they are drawn before it is
        // suppressed.
        flush_flat_batch();
        gw.suppress = 1;
    }
    const float xa[3] = {fx, fx2, fx}, ya[3] = {fy, fy, fy2};
    gpu_geometry(xa, ya, c, 3, mode);
    const float xb[3] = {fx2, fx, fx2}, yb[3] = {fy, fy2, fy2};
    gpu_geometry(xb, yb, c, 3, mode);
    if (full_width) {
        // The two halves must be drawn while suppress is still set; left in the queue, they would
        // get a wide pass later on top of the single one drawn below.
        flush_flat_batch();
        gw.suppress = 0;
        wide_flat_rect_draw(y, h, color, mode, d.mask_set, d.mask_check);
    }
}

void glb_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                            int32_t clut_x, int32_t clut_y, uint32_t page) {
    SW_FIRST(sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, page));
    // Texel coordinates wrap at 256, so only the low byte of u and v matters.
    const int w1 = std::clamp(int(w), 0, kCoordLimit), h1 = std::clamp(int(h), 0, kCoordLimit);
    // One texel per pixel: u = 300 becomes 44, and a width of 16 ends at 60, exclusive.
    gpu_textured_rect(x, y, w, h, u & 255, v & 255, (u & 255) + w1, (v & 255) + h1, clut_x, clut_y, page,
                      prim_mode());
}

void glb_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                   int32_t v0, int32_t u1, int32_t v1, int32_t clut_x,
                                   int32_t clut_y, uint32_t page) {
    SW_FIRST(sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page));
    gpu_textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page, prim_mode());
}

void glb_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color) {
    SW_FIRST(sw_draw_line(x0, y0, x1, y1, color));
    const float x[2] = {float(x0), float(x1)}, y[2] = {float(y0), float(y1)};
    const uint32_t c[2] = {color, color};
    gpu_geometry(x, y, c, 2, prim_mode());
}

void glb_draw_shaded_line(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1) {
    SW_FIRST(sw_draw_shaded_line(x0, y0, c0, x1, y1, c1));
    const float x[2] = {float(x0), float(x1)}, y[2] = {float(y0), float(y1)};
    const uint32_t c[2] = {c0, c1};
    gpu_geometry(x, y, c, 2, prim_mode());
}

int32_t glb_render_display(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h) {
    // The picture is made from the CPU's VRAM, so anything newer on the GPU has to be fetched
    // first. The other reading slots start the same way.
    ensure_cpu();
    return sw_render_display(out, stride, x, y, w, h);
}

int32_t glb_render_display_hires(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w,
                                 int32_t h) {
    ensure_cpu();
    return sw_render_display_hires(out, stride, x, y, w, h);
}

void glb_vram_write(int32_t x, int32_t y, uint16_t pixel) {
    sw_vram_write(x, y, pixel);
    depth24_upload_policy();
    // Queues a region of one pixel; its bounds are inclusive and wrapped into VRAM.
    up_add(x & 1023, y & 511, x & 1023, y & 511);
}

uint16_t glb_vram_read(int32_t x, int32_t y) {
    ensure_cpu();
    return sw_vram_read(x, y);
}

// A 24-bit frame written by the CPU straight into the scanned-out band.
bool is_scanout_frame(int x, int y, int w, int h) {
    if (!gpu_display_is_depth24() || w <= 0 || h <= 0 || (w <= 256 && h <= 256)) return false;
    GpuDisplayInfo di{};
    gpu_get_display_info(&di);
    // A 24-bit pixel takes three bytes and a VRAM cell two, so a display 320 pixels wide covers
    // 480 cells.
    const int bw = std::max((di.width * 3 + 1) / 2, 8), bh = std::max(di.height, 1);
    const int bx = di.display_x & 1023, by = di.display_y & 511;
    if (!(x < bx + bw && x + w > bx && y < by + bh && y + h > by)) return false;
    // Accepts nearly full height with at least three quarters of the width, or else half of the
    // band's area. For a band of 480 x 240 that means heights 232 to 256 from width 360 on, or for
    // example a 480 x 120 strip.
    if (h >= di.height - 8 && h <= di.height + 16 && w >= (3 * bw) / 4) return true;
    return int64_t(w) * h * 2 >= int64_t(bw) * di.height;
}

// The software VRAM takes the pixels in every case. With depth24_skip_up set, a scanned-out 24-bit
// frame is not queued for the GPU and its band is marked instead; a transfer covering all of VRAM
// is queued nevertheless, since it also replaces what lies outside the band.
void glb_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels) {
    sw_vram_transfer_in(x, y, w, h, pixels);
    depth24_upload_policy();
    coh_record(9, x, y, int(int64_t(x) + w - 1), int(int64_t(y) + h - 1));
    if (g.depth24_skip_up && is_scanout_frame(x, y, w, h)) {
        if (w >= 1024 && h >= 512) {
            up_add_transfer(x, y, w, h);
            g.d24_band_valid = 0;
        }
        depth24_mark_scanout_band();
        return;
    }
    up_add_transfer(x, y, w, h);
}

void glb_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out) {
    ensure_cpu();
    sw_vram_transfer_out(x, y, w, h, out);
}

void glb_set_draw_area(int32_t l, int32_t t, int32_t r, int32_t b) {
    // Queued triangles belong to the old area, but bind_target reads the area when they are drawn.
    flush_batches();
    sw_set_draw_area(l, t, r, b);
    // Read back from the software renderer instead of copied from the arguments, so both renderers
    // clip to the same area.
    sw_get_draw_area(&d.area[0], &d.area[1], &d.area[2], &d.area[3]);
}

void glb_get_draw_area(int32_t* l, int32_t* t, int32_t* r, int32_t* b) { sw_get_draw_area(l, t, r, b); }

void glb_set_draw_offset(int32_t x, int32_t y) {
    flush_batches();
    sw_set_draw_offset(x, y);
}

// Filled by position, so the order must match the fields of GpuBackendOps. Two swapped entries
// with the same signature would still compile.
const GpuBackendOps GL_BACKEND = {
    "opengl",
    glb_init,
    glb_set_scale,
    glb_scale,
    glb_set_texture_filter,
    glb_texture_filter,
    glb_set_semi_transparency,
    glb_set_mask_bits,
    glb_set_texture_window,
    glb_set_color_modulation,
    glb_set_precise_triangle,
    glb_set_perspective_triangle,
    glb_fill_rect,
    glb_copy_rect,
    glb_draw_flat_triangle,
    glb_draw_gouraud_triangle,
    glb_draw_textured_triangle,
    glb_draw_shaded_textured_triangle,
    glb_draw_flat_rect,
    glb_draw_textured_rect,
    glb_draw_textured_rect_scaled,
    glb_draw_line,
    glb_draw_shaded_line,
    glb_render_display,
    glb_render_display_hires,
    glb_vram_write,
    glb_vram_read,
    glb_vram_transfer_in,
    glb_vram_transfer_out,
    glb_set_draw_area,
    glb_get_draw_area,
    glb_set_draw_offset,
    glb_wide_configure,
    glb_wide_set_target,
    glb_wide_disable_target,
    glb_wide_clear,
    glb_wide_clear_margins,
    glb_render_wide_display,
    glb_wide_dump_full,
};

}  // namespace

extern "C" {

const GpuBackendOps* gl_backend_get(void) { return &GL_BACKEND; }

// Copies the totals kept since the start; nothing here resets them. The seventh counter, for a
// full buffer, is reported separately.
void gl_renderer_batch_diag(GlBatchDiag* out) {
    if (!out) return;
    out->total = s_batch_total;
    for (int i = 0; i < 6; i++) out->reason[i] = s_batch_reason[i];
    out->full = s_batch_reason[6];
}

// Returns the number of primitives, counting a rectangle as two triangles, and optionally the
// textured share, which is 0 when nothing has been drawn.
uint64_t gl_renderer_perf_prim_split(double* share) {
    if (share) *share = s_scene_prims ? double(s_scene_prims_tex) / double(s_scene_prims) : 0.0;
    return s_scene_prims;
}

// Reading also resets the counter, so each call returns the draws made since the previous one.
uint64_t gl_renderer_take_draw_calls(void) {
    const uint64_t n = g.draw_calls;
    g.draw_calls = 0;
    return n;
}

}  // extern "C"
