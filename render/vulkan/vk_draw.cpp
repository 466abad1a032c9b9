// Drawing: primitives are queued in two vertex rings (untextured and textured) and recorded in
// batches into the work command buffer when their state changes, when the other kind comes or
// when something needs the result. The operation table of the back-end lives here.
#include <algorithm>
#include <cmath>

#include "render/software/sw_renderer.h"
#include "render/vulkan/vk_internal.h"

namespace kv::vk {

namespace {

// Queues triangles, lines and rectangles as vertices written straight into two mapped rings and
// turns each run into Vulkan draws when it is flushed. A run starts at the ring's base and a flush
// moves the base past it. Untextured drawing flushes the textured run first and textured drawing
// flushes the untextured one, which keeps the order of primitives. The setters store state in g,
// mostly passing it to the software renderer too, and the next primitive compares it with the
// state its batch was opened with. The draw area is the exception: changing it flushes at once.
// Each flush draws into VRAM, then into the wide surface if that pass begins.
struct Vtx {
    float x, y;
};

// Red sits in the low five bits, then green, then blue. A full channel of 31 gives 248 / 255, not
// 1.0. Alpha is the mask bit, which tri3 passes as 1 or 0.
void geo_colour(uint32_t c, float alpha, float out[4]) {
    // c * 8 / 255, as uploads store it: blended sums and halves truncate to 5-bit results.
    out[0] = float((c & 31) << 3) / 255.0f;
    out[1] = float(((c >> 5) & 31) << 3) / 255.0f;
    out[2] = float(((c >> 10) & 31) << 3) / 255.0f;
    out[3] = alpha;
}

// Key of the geometry batch; flushes when it changes.
void geo_key() {
    // Opaque is -1 because 0 is a real blend mode; draw_geo adds one, so opaque becomes 0 and the
    // modes 1 to 4.
    const int semi = g.semi_en ? g.semi_mode : -1;
    if (g.vcount && (semi != g.geo_semi || g.mask_set != g.geo_mask || g.mask_check != g.geo_check)) flush_geometry();
    // The key is taken over only while the batch is empty, so queued vertices keep the state they
    // were queued under.
    if (!g.vcount) {
        g.geo_semi = semi;
        g.geo_mask = g.mask_set;
        g.geo_check = g.mask_check;
    }
}

// Makes room for n vertices in a row. A flush empties the batch but leaves vbase advanced, so when
// even an empty batch would not fit the GPU is synchronised and the room tested again. On false
// the callers drop the primitive.
bool geo_room(int n) {
    if (g.vbase + g.vcount + n > kGeoRing) {
        flush_geometry();
        if (g.vbase > kGeoRing - n) vk_gpu_sync_internal();
    }
    return g.vbase + g.vcount + n <= kGeoRing;
}

// The triangle being queued, sorted by y as the software renderer sorts it; none for
// rectangles, lines and triangles with precise vertices.
struct WalkTri {
    // Raised by triangle() just around its tri3 call, so lines and rectangles, which share
    // geo_push, queue vertices without walk data.
    bool on = false;
    int x[3], y[3];
    uint32_t c[3];
};
WalkTri s_walk;

// Does no bounds check: geo_room must have succeeded for this vertex. All three vertices of a
// walked triangle carry the same copy of the whole sorted triangle.
void geo_push(float x, float y, const float c[4]) {
    GeoVertex& v = g.vmap[g.vbase + g.vcount++];
    // Resets the whole slot, so a vertex without a walk does not keep values written there
    // earlier.
    v = GeoVertex{};
    v.x = x, v.y = y, v.r = c[0], v.g = c[1], v.b = c[2], v.a = c[3];
    if (s_walk.on) {
        for (int k = 0; k < 2; k++) {
            v.tm[2 * k] = float(s_walk.x[k]);
            v.tm[2 * k + 1] = float(s_walk.y[k]);
            v.cols[k] = float(s_walk.c[k] & 0x7FFF);
        }
        v.bf[0] = float(s_walk.x[2]);
        v.bf[1] = float(s_walk.y[2]);
        // Marks the walk data as present; textured vertices use the same slot with 1 or 2.
        v.bf[2] = 1.0f;
        v.cols[2] = float(s_walk.c[2] & 0x7FFF);
    }
    // Rounds outwards so the box encloses fractional positions: x = 10.25 gives 10 to 11.
    // flush_geometry uses the box for the wide pass and for reporting the changed area.
    const Rect b{int(std::floor(x)), int(std::floor(y)), int(std::ceil(x)), int(std::ceil(y))};
    if (!g.geo_bbox_valid) {
        g.geo_bbox = b;
        g.geo_bbox_valid = true;
    } else {
        Rect& r = g.geo_bbox;
        r = {std::min(r.x1, b.x1), std::min(r.y1, b.y1), std::max(r.x2, b.x2), std::max(r.y2, b.y2)};
    }
}

void tri3(const Vtx p[3], const uint32_t c[3]) {
    if (!g.ready) return;
    if (!geo_room(3)) return;
    // Takes the batch's mask, not g.mask_set. A flush inside geo_room leaves the key as it was, so
    // vertices queued after it still match their batch.
    const float a = g.geo_mask ? 1.0f : 0.0f;
    for (int i = 0; i < 3; i++) {
        float col[4];
        geo_colour(c[i], a, col);
        geo_push(p[i].x, p[i].y, col);
    }
    // Queued drawing already makes the CPU copy stale: a read before the flush must see it.
    g.gpu_dirty = true;
}

// Pending uploads and queued textured triangles came earlier, so they go first. A geometry batch
// whose key still matches stays open, which lets runs of untextured primitives share one draw.
void untextured_prologue() {
    flush_cpu_upload();
    flush_tex_batch();
    geo_key();
}

void triangle(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1, int32_t x2, int32_t y2,
              uint32_t c2) {
    untextured_prologue();
    Vtx p[3] = {{float(x0), float(y0)}, {float(x1), float(y1)}, {float(x2), float(y2)}};
    // Precise positions replace the integer ones, and the walk is then left out because it would
    // describe the integer triangle.
    if (g.pc_valid)
        for (int i = 0; i < 3; i++) p[i] = {g.pc_x[i], g.pc_y[i]};
    const uint32_t c[3] = {c0, c1, c2};
    s_walk.on = !g.pc_valid;
    if (s_walk.on) {
        const int xi[3] = {x0, x1, x2}, yi[3] = {y0, y1, y2};
        // Sorts indices, not vertices, with three neighbour swaps: y values 30, 10, 20 give the
        // order 1, 2, 0. The comparisons are strict, so vertices with equal y keep the order they
        // were given in.
        int o[3] = {0, 1, 2};
        if (yi[o[1]] < yi[o[0]]) std::swap(o[0], o[1]);
        if (yi[o[2]] < yi[o[1]]) std::swap(o[1], o[2]);
        if (yi[o[1]] < yi[o[0]]) std::swap(o[0], o[1]);
        for (int k = 0; k < 3; k++) {
            s_walk.x[k] = xi[o[k]];
            s_walk.y[k] = yi[o[k]];
            s_walk.c[k] = c[o[k]];
        }
    }
    // The vertices go in as submitted; only the copy in s_walk is sorted.
    tri3(p, c);
    s_walk.on = false;
    // Precise and perspective data serve one triangle and are used up here even if nothing was
    // queued, so they cannot leak into the next one.
    g.pc_valid = g.pq_valid = false;
}

void line_quad(float x0, float y0, uint32_t c0, float x1, float y1, uint32_t c1) {
    untextured_prologue();
    // Room for all six vertices is claimed at once, so the geo_room calls in tri3 cannot flush
    // between the two halves.
    if (!g.ready || !geo_room(6)) return;
    const float dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
    float nx = 0.5f, ny = 0.5f;
    // Builds a normal half a pixel long, which makes the band one pixel wide: from (0, 0) to (10,
    // 0), len2 is 100, k is 0.05 and ny is 0.5, so it spans y -0.5 to 0.5. The threshold avoids
    // dividing by zero when the ends coincide.
    if (len2 > 0.0001f) {
        const float k = 0.5f / std::sqrt(len2);
        nx = -dy * k;
        ny = dx * k;
    }
    const Vtx a[3] = {{x0 + nx, y0 + ny}, {x1 + nx, y1 + ny}, {x1 - nx, y1 - ny}};
    // Both corners at an end take that end's colour, so a shaded line changes colour only along
    // its length.
    const uint32_t ca[3] = {c0, c1, c1};
    const Vtx b[3] = {{x0 + nx, y0 + ny}, {x1 - nx, y1 - ny}, {x0 - nx, y0 - ny}};
    const uint32_t cb[3] = {c0, c1, c0};
    tri3(a, ca);
    tri3(b, cb);
}

// Limits of one texture axis by the edge rule: the coordinate that grows along its screen
// axis stops one texel short, the one that shrinks starts one texel in (and shifts by one).
void edge_rule(const int t[3], const Vtx p[3], int* lo_out, int* hi_out, bool* shift) {
    // Twice the signed area; its sign gives the winding, and zero means a degenerate triangle,
    // which is left untrimmed.
    const float A = (p[2].y - p[0].y) * (p[1].x - p[0].x) + (p[0].x - p[2].x) * (p[1].y - p[0].y);
    // Together with A these are the slopes of t: -nx / A along x and ny / A along y.
    const float nx = float(t[0]) * (p[2].y - p[1].y) + float(t[1]) * (p[0].y - p[2].y) + float(t[2]) * (p[1].y - p[0].y);
    const float ny = float(t[2]) * (p[1].x - p[0].x) + float(t[0]) * (p[2].x - p[1].x) + float(t[1]) * (p[0].x - p[2].x);
    float s = 0;
    if (A != 0) {
        // A direction is chosen only when t varies along a single screen axis. With both slopes
        // nonzero, as in a rotated mapping, s stays 0 and the limits are the plain minimum and
        // maximum.
        if (nx == 0) s = ny;
        else if (ny == 0) s = -nx;
        if (A < 0) s = -s;
    }
    int lo = std::min({t[0], t[1], t[2]}), hi = std::max({t[0], t[1], t[2]});
    // For t = 0, 16, 0 at (0, 0), (16, 0), (0, 16), s is positive and the limits are 0 to 15. With
    // t = 16, 0, 16 it is negative, giving 1 to 16 and a shift. The lo < hi test keeps a range of
    // one texel from turning inside out.
    if (s > 0 && lo < hi) hi--;
    if (s < 0 && lo < hi) lo++;
    // Limits are kept to eight bits. 240 and 271 differ above the low eight, so the range crosses
    // a 256-texel boundary and opens to 0 to 255; 256 and 287 do not, and become 0 to 31.
    if ((lo ^ hi) > 255) {
        lo = 0;
        hi = 255;
    } else {
        lo &= 255;
        hi &= 255;
    }
    *lo_out = lo;
    *hi_out = hi;
    *shift = A != 0 && s < 0;
}

// Raised only around the shaded entry point's call, where it changes the walk marker from 1 to 2.
bool s_shaded_slot = false;

// Queues one triangle. semi is -1 for opaque or the blend mode. Non-null limits come from
// rectangles and skip both the walk and the edge rule; otherwise us and vs may be shifted in the
// caller's arrays.
void textured_triangle(const int32_t xs[3], const int32_t ys[3], int us[3], int vs[3], const float cols[3][3],
                       int clut_x, int clut_y, uint32_t page, int raw, int semi, const int* limits) {
    if (!g.ready) {
        g.pc_valid = g.pq_valid = false;
        return;
    }
    // The software renderer's walk of this triangle: sorted by y as it sorts, with the
    // coordinates as given (rectangles and precise vertices are not walked).
    float walk[19] = {};
    if (!limits && !g.pc_valid) {
        int o[3] = {0, 1, 2};
        if (ys[o[1]] < ys[o[0]]) std::swap(o[0], o[1]);
        if (ys[o[2]] < ys[o[1]]) std::swap(o[1], o[2]);
        if (ys[o[1]] < ys[o[0]]) std::swap(o[0], o[1]);
        for (int k = 0; k < 3; k++) {
            const int i = o[k];
            // Slots 0 to 5 hold the sorted positions, 6 the marker, then three each of u, v,
            // perspective weight and colour. The copies into TexVertex below split the array at
            // the same places, so the two must change together.
            walk[k < 2 ? 2 * k : 4] = float(xs[i]);
            walk[k < 2 ? 2 * k + 1 : 5] = float(ys[i]);
            // Read before the edge rule shifts us and vs, so the walk keeps the coordinates as
            // given.
            walk[7 + k] = float(us[i]);
            walk[10 + k] = float(vs[i]);
            walk[13 + k] = g.pq_valid ? g.pq[i] : 0.0f;
            int c15 = 0;
            // Adding a half undoes the earlier division by 255 without losing a step: 128 / 255
            // comes back as 128 and packs as 16, where plain truncation could fall to 127 and pack
            // as 15.
            for (int ch = 0; ch < 3; ch++) c15 |= (int(cols[i][ch] * 255.0f + 0.5f) >> 3) << (5 * ch);
            walk[16 + k] = float(c15);
        }
        walk[6] = s_shaded_slot ? 2.0f : 1.0f;
    }
    Vtx p[3];
    for (int i = 0; i < 3; i++) p[i] = g.pc_valid ? Vtx{g.pc_x[i], g.pc_y[i]} : Vtx{float(xs[i]), float(ys[i])};
    int lim[4];
    if (limits) {
        std::copy(limits, limits + 4, lim);
    } else {
        // The edge rule follows the integer vertices, as the coordinates were given for them.
        const Vtx ip[3] = {{float(xs[0]), float(ys[0])}, {float(xs[1]), float(ys[1])}, {float(xs[2]), float(ys[2])}};
        bool su = false, sv = false;
        edge_rule(us, ip, &lim[0], &lim[2], &su);
        edge_rule(vs, ip, &lim[1], &lim[3], &sv);
        // Only the coordinates move; the limits already start one texel in.
        for (int i = 0; i < 3; i++) {
            us[i] += su ? 1 : 0;
            vs[i] += sv ? 1 : 0;
        }
    }
    // Comes before the overlap test because flushing reports the geometry's box through
    // pack_unite, and this texture may lie in what was just drawn.
    flush_geometry();
    flush_cpu_upload();
    // Page 0x9A gives x = 10 * 64 = 640, y = 256 and depth 1.
    const int px = int(page & 15) * 64, py = int((page >> 4) & 1) * 256;
    int depth = int((page >> 7) & 3);
    if (depth == 3) depth = 2;
    if (g.pack_valid) {
        // Page width in 16-bit VRAM pixels: 256 texels take 64 at four bits, 128 at eight and 256
        // at sixteen.
        const int pw = depth == 0 ? 64 : depth == 1 ? 128 : 256;
        const Rect& d = g.pack_dirty;
        // The dirty box includes its far corner while the page end is exclusive, hence the mix of
        // < and <=.
        bool hit = d.x1 < px + pw && px <= d.x2 && d.y1 < py + 256 && py <= d.y2;
        // Depths 0 and 1 also read a palette, one row of 16 or 256 entries, which may have been
        // drawn over even when the page was not.
        if (!(page & 0x100) && depth < 2) {
            const int cw = depth == 0 ? 16 : 256;
            hit = hit || (clut_y >= d.y1 && clut_y <= d.y2 && d.x1 < clut_x + cw && clut_x <= d.x2);
        }
        if (hit) {
            // The queued triangles were added to the dirty box when they were queued but are not
            // recorded yet, so packing before this flush would miss their pixels.
            flush_tex_batch();
            pack_flush();
        }
    }
    const float xlo = std::min({p[0].x, p[1].x, p[2].x}), xhi = std::max({p[0].x, p[1].x, p[2].x});
    const int gate = g.wide_cur >= 0 ? wide_textured_gate(xlo, xhi) : 0;
    // A blended triangle never shares a batch. draw_tex runs each pass over the whole batch, so
    // overlapping triangles would not be finished one after the other.
    if (g.tcount && (semi >= 0 || g.tb_semi >= 0 || g.mask_set != g.tb_mask || g.mask_check != g.tb_check ||
                     g.texfilter != g.tb_filter || gate != g.tb_gate || !std::equal(g.tw, g.tw + 4, g.tb_twin)))
        flush_tex_batch();
    // A triangle needs three slots, so it fits only while the sum is at most kTexRing - 3.
    if (g.tcount + g.tbase >= kTexRing - 2) {
        flush_tex_batch();
        if (g.tbase >= kTexRing - 2) vk_gpu_sync_internal();
    }
    if (!g.tcount) {
        g.tb_semi = semi;
        g.tb_mask = g.mask_set;
        g.tb_check = g.mask_check;
        g.tb_filter = g.texfilter;
        g.tb_gate = gate;
        g.tb_xlo = xlo;
        g.tb_xhi = xhi;
        std::copy(g.tw, g.tw + 4, g.tb_twin);
    }
    g.tb_xlo = std::min(g.tb_xlo, xlo);
    g.tb_xhi = std::max(g.tb_xhi, xhi);
    int bx1 = 1 << 30, by1 = 1 << 30, bx2 = -(1 << 30), by2 = -(1 << 30);
    for (int i = 0; i < 3; i++) {
        TexVertex& v = g.tmap[g.tbase + g.tcount++];
        // Page, palette, depth, raw flag and limits travel with the vertices, so triangles with
        // different textures can share a batch.
        v = {p[i].x, p[i].y, float(us[i]), float(vs[i]), cols[i][0], cols[i][1], cols[i][2], 1.0f, float(px), float(py),
             float(clut_x), float(clut_y), float(depth), float(raw), {float(lim[0]), float(lim[1]), float(lim[2]),
             float(lim[3])}, g.pq_valid ? g.pq[i] : 0.0f, {}, {}, {}, {}, {}, {}};
        std::copy(walk, walk + 4, v.tm);
        std::copy(walk + 4, walk + 7, v.bf);
        std::copy(walk + 7, walk + 10, v.wu);
        std::copy(walk + 10, walk + 13, v.wv);
        std::copy(walk + 13, walk + 16, v.wq);
        std::copy(walk + 16, walk + 19, v.wc);
        bx1 = std::min(bx1, int(std::floor(p[i].x)));
        by1 = std::min(by1, int(std::floor(p[i].y)));
        bx2 = std::max(bx2, int(std::floor(p[i].x)));
        by2 = std::max(by2, int(std::floor(p[i].y)));
    }
    // Precise positions have fractions that floor drops at the far edges, so the box grows by one
    // to the right and below.
    if (g.pc_valid) {
        bx2++;
        by2++;
    }
    bx1 = std::max(bx1, g.da_x1);
    by1 = std::max(by1, g.da_y1);
    bx2 = std::min(bx2, g.da_x2);
    by2 = std::min(by2, g.da_y2);
    // Reported when queued, not when flushed as geometry is, so the overlap test for the next
    // triangle already sees this one.
    if (bx1 <= bx2 && by1 <= by2) pack_unite(bx1, by1, bx2, by2);
    g.gpu_dirty = true;
    g.pc_valid = g.pq_valid = false;
}

// The edge rule for a rectangle's axis, where t1 is the exclusive far end. 0 to 16 gives limits 0
// to 15 and returns 0; 16 to 0 gives 1 to 16 and returns 1, the shift the caller adds to both
// ends. Equal ends give a single texel.
int axis_limits(int t0, int t1, int* lo, int* hi) {
    if (t1 > t0) {
        *lo = t0;
        *hi = t1 - 1;
    } else if (t1 < t0) {
        *lo = t1 + 1;
        *hi = t0;
    } else {
        *lo = *hi = t0;
    }
    if ((*lo ^ *hi) > 255) {
        *lo = 0;
        *hi = 255;
    } else {
        *lo &= 255;
        *hi &= 255;
    }
    return t1 < t0 ? 1 : 0;
}

void textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y, uint32_t page) {
    if (w <= 0 || h <= 0) return;
    int lim[4];
    const int su = axis_limits(u0, u1, &lim[0], &lim[2]);
    const int sv = axis_limits(v0, v1, &lim[1], &lim[3]);
    u0 += su;
    u1 += su;
    v0 += sv;
    v1 += sv;
    const float c[3] = {float(g.mod_r) / 255.0f, float(g.mod_g) / 255.0f, float(g.mod_b) / 255.0f};
    const float cols[3][3] = {{c[0], c[1], c[2]}, {c[0], c[1], c[2]}, {c[0], c[1], c[2]}};
    const int semi = g.semi_en ? g.semi_mode : -1;
    {
        const int32_t xs[3] = {x, x + w, x}, ys[3] = {y, y, y + h};
        int us[3] = {u0, u1, u0}, vs[3] = {v0, v0, v1};
        // Rectangles use integer corners and no perspective, so data left pending for a triangle
        // is dropped before the first half.
        g.pc_valid = g.pq_valid = false;
        textured_triangle(xs, ys, us, vs, cols, clut_x, clut_y, page, g.mod_raw, semi, lim);
    }
    // The second half shares the diagonal from the top right to the bottom left corner, and the
    // same limits, with the first.
    const int32_t xs[3] = {x + w, x, x + w}, ys[3] = {y, y + h, y + h};
    int us[3] = {u1, u0, u1}, vs[3] = {v0, v1, v1};
    textured_triangle(xs, ys, us, vs, cols, clut_x, clut_y, page, g.mod_raw, semi, lim);
}

}  // namespace

// Without a check the mode is 0 and ref is the set flag. With a check ref is 0 and the mode is 1,
// or 2 when the mask is also set.
void stencil_for(int set_mask, int check_mask, int* mode, int* ref) {
    *mode = check_mask ? (set_mask ? 2 : 1) : 0;
    *ref = !check_mask && set_mask ? 1 : 0;
}

// The corners are inclusive. All four pointers are written without a test, so none may be null,
// unlike in vkb_get_draw_area.
void draw_area(int* x1, int* y1, int* x2, int* y2) {
    *x1 = g.da_x1;
    *y1 = g.da_y1;
    *x2 = g.da_x2;
    *y2 = g.da_y2;
}

namespace {

// The geometry batch's draw in the pass begun, with its blend and mask state.
void draw_geo(VkCommandBuffer cb, int first, int count, const WideXform& xf) {
    int mode = 0, ref = 0;
    stencil_for(g.geo_mask, g.geo_check, &mode, &ref);
    VkPipeline p = get_pipeline(0, g.geo_semi + 1, mode, 0);
    // Without a pipeline the batch is not drawn again later, as the caller has already moved the
    // ring past it.
    if (!p) return;
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, uint32_t(ref));
    const GeoPc pc{bias(), xf.x_origin, xf.half_w, xf.x_scale, xf.x_center};
    vkCmdPushConstants(cb, g.pl_geo, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof pc, &pc);
    const VkDeviceSize off = 0;
    vkCmdBindVertexBuffers(cb, 0, 1, &g.vbuf, &off);
    vkCmdDraw(cb, uint32_t(count), 1, uint32_t(first), 0);
}

// The textured batch's two passes in the pass begun.
void draw_tex(VkCommandBuffer cb, int first, int count, const WideXform& xf) {
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g.pl_tex, 0, 1, &g.ds_tex, 0, nullptr);
    const VkDeviceSize off = 0;
    vkCmdBindVertexBuffers(cb, 0, 1, &g.tbuf, &off);
    TexPc pc{};
    pc.bias = bias();
    pc.x_origin = xf.x_origin;
    pc.half_w = xf.half_w;
    pc.x_scale = xf.x_scale;
    pc.x_center = xf.x_center;
    pc.set_mask = g.tb_mask;
    pc.filter = g.tb_filter;
    std::copy(g.tb_twin, g.tb_twin + 4, pc.tw);
    int mode = 0, ref = 0;
    stencil_for(g.tb_mask, g.tb_check, &mode, &ref);
    const bool semi = g.tb_semi >= 0;
    struct Pass {
        int blend, mode, ref, colour_off, pass;
    };
    // Opaque batches draw colour first, then repeat with colour writes off. Blended batches draw
    // an unblended pass, then a blended one. The second pass uses the stencil setting that
    // stencil_for gives with the mask set, whatever tb_mask holds.
    const Pass passes[2] = {
        {0, mode, ref, 0, semi ? 1 : 0},
        {semi ? g.tb_semi + 1 : 0, g.tb_check ? 2 : 0, g.tb_check ? 0 : 1, semi ? 0 : 1, 2},
    };
    for (const Pass& ps : passes) {
        VkPipeline p = get_pipeline(1, ps.blend, ps.mode, ps.colour_off);
        if (!p) continue;
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
        vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, uint32_t(ps.ref));
        pc.pass = ps.pass;
        vkCmdPushConstants(cb, g.pl_tex, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, &pc);
        vkCmdDraw(cb, uint32_t(count), 1, uint32_t(first), 0);
    }
}

}  // namespace

void flush_geometry() {
    if (!g.vcount || !g.ready) return;
    g.perf_cur.geo++;
    VkCommandBuffer cb = begin_oneshot();
    const int first = g.vbase, count = g.vcount;
    // Moving the base past the run keeps later vertices from overwriting ones that the recorded
    // draw has yet to read.
    g.vbase += count;
    g.vcount = 0;
    begin_vram_pass(cb);
    // The scissor is the draw area at flush time, which is why the area may change only after a
    // flush.
    set_scissor(cb, g.da_x1, g.da_y1, g.da_x2, g.da_y2);
    // half_w is half the target's width, here 512 for the 1024 columns of VRAM.
    draw_geo(cb, first, count, WideXform{0.0f, 512.0f, 0.0f, 0.0f});
    vkCmdEndRenderPass(cb);
    // The same vertices again into the current wide surface, where the margins keep them.
    WideXform xf;
    if (g.geo_bbox_valid && wide_pass_begin(cb, false, float(g.geo_bbox.x1), float(g.geo_bbox.x2), 0, &xf)) {
        draw_geo(cb, first, count, xf);
        vkCmdEndRenderPass(cb);
    }
    // Suppression holds for one flush, so the next batch can reach the wide surface again.
    g.wide_suppress = false;
    img_to(cb, g.vram_img.img, &g.vram_img.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    g.work_pending = true;
    // Only the part of the box inside the draw area can have changed; an empty overlap is not
    // reported.
    if (g.geo_bbox_valid) {
        const Rect b = g.geo_bbox;
        const int x1 = std::max(b.x1, g.da_x1), y1 = std::max(b.y1, g.da_y1);
        const int x2 = std::min(b.x2, g.da_x2), y2 = std::min(b.y2, g.da_y2);
        if (x1 <= x2 && y1 <= y2) pack_unite(x1, y1, x2, y2);
    }
    g.geo_bbox_valid = false;
    g.gpu_dirty = true;
}

void flush_tex_batch() {
    if (!g.tcount || !g.ready) return;
    g.perf_cur.tex++;
    VkCommandBuffer cb = begin_oneshot();
    const int first = g.tbase, count = g.tcount;
    g.tbase += count;
    g.tcount = 0;
    // Has to be recorded before the render pass begins, since Vulkan does not allow an ordinary
    // layout change inside one.
    img_to(cb, g.raw_img.img, &g.raw_img.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    begin_vram_pass(cb);
    set_scissor(cb, g.da_x1, g.da_y1, g.da_x2, g.da_y2);
    draw_tex(cb, first, count, WideXform{0.0f, 512.0f, 0.0f, 0.0f});
    vkCmdEndRenderPass(cb);
    WideXform xf;
    if (wide_pass_begin(cb, true, g.tb_xlo, g.tb_xhi, g.tb_gate, &xf)) {
        draw_tex(cb, first, count, xf);
        vkCmdEndRenderPass(cb);
    }
    img_to(cb, g.vram_img.img, &g.vram_img.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    g.work_pending = true;
    g.gpu_dirty = true;
}

// The drawing calls leave at most one of the two batches filled, so the order here does not affect
// the picture.
void flush_batches() {
    flush_tex_batch();
    flush_geometry();
}

// Changes the draw area without flushing, so batches must be flushed beforehand, as vkb_init does.
void reset_draw_state() {
    g.texfilter = g.semi_en = g.semi_mode = g.mask_set = g.mask_check = 0;
    std::fill(g.tw, g.tw + 4, 0);
    g.mod_r = g.mod_g = g.mod_b = 128;
    g.mod_raw = 0;
    g.da_x1 = g.da_y1 = 0;
    g.da_x2 = 1023;
    g.da_y2 = 511;
    g.pc_valid = g.pq_valid = false;
}

}  // namespace kv::vk

using namespace kv::vk;

extern "C" {

void vkb_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color);
void vkb_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
void vkb_vram_write(int32_t x, int32_t y, uint16_t pixel);
uint16_t vkb_vram_read(int32_t x, int32_t y);
void vkb_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels);
void vkb_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out);
int32_t vkb_render_display(uint32_t* out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h);
int32_t vkb_render_display_hires(uint32_t* out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h);
void vkb_wide_configure(int32_t width, int32_t offset);
void vkb_wide_set_target(int32_t key);
void vkb_wide_disable_target(void);
void vkb_wide_clear(int32_t key, int32_t y, int32_t h, uint32_t colour);
void vkb_wide_clear_margins(int32_t key, int32_t y, int32_t h, uint32_t colour, int32_t flags);
int32_t vkb_render_wide_display(uint32_t* out, int32_t stride_bytes, int32_t key, int32_t y, int32_t h);

}  // extern "C"

namespace {

void vkb_init(uint16_t* vram) {
    // Queued drawing must be recorded under the old draw area before the reset replaces it.
    if (g.ready) flush_batches();
    g.vram = vram;
    sw_renderer_init(vram);
    reset_draw_state();
}
void vkb_set_scale(int32_t s) {
    // A scale outside 1 to 4 is ignored and the former one stays.
    if (s >= 1 && s <= 4) g.scale = s;
}
int32_t vkb_scale() { return g.scale; }
void vkb_set_texture_filter(int32_t on) {
    g.texfilter = on ? 1 : 0;
    sw_set_texture_filter(on);
}
int32_t vkb_texture_filter() { return g.texfilter; }
// Needs no flush: the next primitive compares the new values with its batch's key. Flags are
// stored as 0 or 1 so that different nonzero inputs do not look like a change.
void vkb_set_semi_transparency(int32_t en, int32_t mode) {
    g.semi_en = en ? 1 : 0;
    g.semi_mode = mode & 3;
    sw_set_semi_transparency(en, mode);
}
void vkb_set_mask_bits(int32_t set_bit, int32_t check_bit) {
    g.mask_set = set_bit ? 1 : 0;
    g.mask_check = check_bit ? 1 : 0;
    sw_set_mask_bits(set_bit, check_bit);
}
void vkb_set_texture_window(uint32_t w) {
    // Four fields of five bits each, lowest first; w = 0x8421 sets all four to 1.
    g.tw[0] = int(w & 31);
    g.tw[1] = int((w >> 5) & 31);
    g.tw[2] = int((w >> 10) & 31);
    g.tw[3] = int((w >> 15) & 31);
    sw_set_texture_window(w);
}
void vkb_set_color_modulation(int32_t r, int32_t gg, int32_t b, int32_t raw) {
    g.mod_r = r;
    g.mod_g = gg;
    g.mod_b = b;
    g.mod_raw = raw ? 1 : 0;
    sw_set_color_modulation(r, gg, b, raw);
}
// Coordinates are 16.16 fixed point, so 98304 means 1.5. They apply to the next triangle only and
// must be set again for each one.
void vkb_set_precise_triangle(int32_t flag, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    g.pc_valid = flag != 0;
    if (!flag) return;
    const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    for (int i = 0; i < 3; i++) {
        g.pc_x[i] = float(xs[i]) / 65536.0f;
        g.pc_y[i] = float(ys[i]) / 65536.0f;
    }
}
void vkb_set_perspective_triangle(int32_t flag, float w0, float w1, float w2) {
    // One weight that is zero or negative turns perspective off for the whole triangle; readers
    // test pq_valid before using the weights.
    g.pq_valid = flag && w0 > 0 && w1 > 0 && w2 > 0;
    g.pq[0] = w0;
    g.pq[1] = w1;
    g.pq[2] = w2;
    sw_set_perspective_triangle(flag, w0, w1, w2);
}
void vkb_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t c) {
    triangle(x0, y0, c, x1, y1, c, x2, y2, c);
}
void vkb_draw_gouraud_triangle(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1, int32_t x2,
                               int32_t y2, uint32_t c2) {
    triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}
void vkb_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                                int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, int32_t clut_x,
                                int32_t clut_y, uint32_t page) {
    const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    int us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    const float c[3] = {float(g.mod_r) / 255.0f, float(g.mod_g) / 255.0f, float(g.mod_b) / 255.0f};
    const float cols[3][3] = {{c[0], c[1], c[2]}, {c[0], c[1], c[2]}, {c[0], c[1], c[2]}};
    textured_triangle(xs, ys, us, vs, cols, clut_x, clut_y, page, g.mod_raw, g.semi_en ? g.semi_mode : -1, nullptr);
}
void vkb_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                       int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                       int32_t u2, int32_t v2, uint32_t c2, int32_t clut_x, int32_t clut_y,
                                       uint32_t page, int32_t raw) {
    const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    int us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    const uint32_t cs[3] = {c0, c1, c2};
    float cols[3][3];
    // These colours have eight bits per channel with red in the low byte, unlike the 15-bit
    // colours of untextured drawing.
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++) cols[i][k] = float((cs[i] >> (8 * k)) & 255) / 255.0f;
    s_shaded_slot = true;
    textured_triangle(xs, ys, us, vs, cols, clut_x, clut_y, page, raw ? 1 : 0, g.semi_en ? g.semi_mode : -1, nullptr);
    s_shaded_slot = false;
}
// A quad from wide x 0 to the surface's width over rows y .. y + h, with the batch's blend and
// mask state.
void wide_full_rect(int32_t y, int32_t h, uint32_t c) {
    if (!geo_room(6)) return;
    // The sum is taken in 64 bits so that a large y and h cannot overflow.
    const float x1 = float(g.wide_w), y0 = float(y), y1 = float(int64_t(y) + h);
    const Vtx a[3] = {{0, y0}, {x1, y0}, {x1, y1}}, b[3] = {{0, y0}, {x1, y1}, {0, y1}};
    const uint32_t cs[3] = {c, c, c};
    // tri3 would grow the box with wide-surface coordinates, which mean nothing in VRAM, so the
    // flag is put back to hide them.
    const bool bbox = g.geo_bbox_valid;
    tri3(a, cs);
    tri3(b, cs);
    g.geo_bbox_valid = bbox;
    // The run is claimed here because flush_geometry would draw it into VRAM as well.
    const int first = g.vbase, count = g.vcount;
    g.vbase += count;
    g.vcount = 0;
    VkCommandBuffer cb = begin_oneshot();
    if (!wide_full_pass_begin(cb)) return;
    draw_geo(cb, first, count, WideXform{0.0f, float(g.wide_w) / 2.0f, 0.0f, 0.0f});
    vkCmdEndRenderPass(cb);
    g.work_pending = true;
}

void vkb_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t c) {
    untextured_prologue();
    const Vtx a[3] = {{float(x), float(y)}, {float(x + w), float(y)}, {float(x + w), float(y + h)}};
    const Vtx b[3] = {{float(x), float(y)}, {float(x + w), float(y + h)}, {float(x), float(y + h)}};
    const uint32_t cs[3] = {c, c, c};
    if (!g.ready) return;
    // Over the whole 4:3 width it covers the whole wide surface: into VRAM alone, then once
    // across the surface.
    const bool full = wide_flat_rect_applies(x, w);
    // Earlier geometry goes out first, so that wide_suppress affects this rectangle alone.
    if (full) flush_geometry();
    if (!geo_room(6)) return;
    tri3(a, cs);
    tri3(b, cs);
    if (!full) return;
    g.wide_suppress = true;
    flush_geometry();
    wide_full_rect(y, h, c);
}
void vkb_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x,
                            int32_t clut_y, uint32_t page) {
    // One texel per pixel: u + w and v + h are the exclusive far ends.
    textured_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, page);
}
void vkb_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                   int32_t v1, int32_t clut_x, int32_t clut_y, uint32_t page) {
    textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page);
}
void vkb_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t c) {
    line_quad(float(x0), float(y0), c, float(x1), float(y1), c);
}
void vkb_draw_shaded_line(int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1) {
    line_quad(float(x0), float(y0), c0, float(x1), float(y1), c1);
}
void vkb_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    // Both flushes read the draw area from g, so they must run before it is replaced. Setting the
    // same area again keeps the batches open.
    if (x1 != g.da_x1 || y1 != g.da_y1 || x2 != g.da_x2 || y2 != g.da_y2) flush_batches();
    g.da_x1 = x1;
    g.da_y1 = y1;
    g.da_x2 = x2;
    g.da_y2 = y2;
    sw_set_draw_area(x1, y1, x2, y2);
}
void vkb_get_draw_area(int32_t* x1, int32_t* y1, int32_t* x2, int32_t* y2) {
    if (x1) *x1 = g.da_x1;
    if (y1) *y1 = g.da_y1;
    if (x2) *x2 = g.da_x2;
    if (y2) *y2 = g.da_y2;
}
// The offset is ignored: vertices are queued at the coordinates passed in.
void vkb_set_draw_offset(int32_t, int32_t) {}

// Filled by position, so the order must follow GpuBackendOps. Swapping two entries with the same
// signature, such as vkb_set_scale and vkb_set_texture_filter, would still compile.
const GpuBackendOps VK_BACKEND = {
    "vulkan",
    vkb_init,
    vkb_set_scale,
    vkb_scale,
    vkb_set_texture_filter,
    vkb_texture_filter,
    vkb_set_semi_transparency,
    vkb_set_mask_bits,
    vkb_set_texture_window,
    vkb_set_color_modulation,
    vkb_set_precise_triangle,
    vkb_set_perspective_triangle,
    vkb_fill_rect,
    vkb_copy_rect,
    vkb_draw_flat_triangle,
    vkb_draw_gouraud_triangle,
    vkb_draw_textured_triangle,
    vkb_draw_shaded_textured_triangle,
    vkb_draw_flat_rect,
    vkb_draw_textured_rect,
    vkb_draw_textured_rect_scaled,
    vkb_draw_line,
    vkb_draw_shaded_line,
    vkb_render_display,
    vkb_render_display_hires,
    vkb_vram_write,
    vkb_vram_read,
    vkb_vram_transfer_in,
    vkb_vram_transfer_out,
    vkb_set_draw_area,
    vkb_get_draw_area,
    vkb_set_draw_offset,
    vkb_wide_configure,
    vkb_wide_set_target,
    vkb_wide_disable_target,
    vkb_wide_clear,
    vkb_wide_clear_margins,
    vkb_render_wide_display,
    nullptr,  // no full dump of a wide surface
};

}  // namespace

// The table is static and constant: the pointer is never null and the caller must not free it.
extern "C" const GpuBackendOps* vk_backend_get(void) { return &VK_BACKEND; }
