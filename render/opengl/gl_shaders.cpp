// GLSL sources of the OpenGL back-end's programs.
#include "render/opengl/gl_internal.h"

namespace kv::gl {

// Holds the shader text for presenting and blending frames, drawing flat and textured primitives,
// copying, packing to 16 bits and marking the stencil. Shared functions are string macros pasted
// behind the version line, which has to come first, so a stage also declares the uniforms of the
// macros it uses. The drawing stages store a 5-bit channel as its value times 8 over 255 and bit
// 15 as alpha, and the packing and stencil stages read that encoding back. For flagged triangles
// the vertex stages only enlarge the covered area, while the fragment stages decide which pixels
// belong and compute their attributes.
#define GLSL_HEADER "#version 330\n"

// Full-screen triangle from the vertex index.
#define FULL_TRIANGLE                                                          \
    "const vec2 kP[3] = vec2[3](vec2(0.0, 0.0), vec2(2.0, 0.0), vec2(0.0, 2.0));\n" \
    "vec2 full_p() { return kP[gl_VertexID]; }\n"

// The scanline factor shared by the present and blend stages.
#define SCANLINE_FN                                                                     \
    "uniform int u_scanline;\n"                                                         \
    "uniform float u_scanline_strength, u_scanline_lines, u_scanline_scale;\n"          \
    "vec3 scanline(vec3 c, float v) {\n"                                                \
    "    if (u_scanline == 0) return c;\n"                                              \
    "    float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);\n"                       \
    "    if (gate <= 0.0) return c;\n"                                                  \
    "    float p = fract(v * u_scanline_lines);\n"                                      \
    "    float beam = sin(3.14159265 * p);\n"                                           \
    "    return c * (1.0 - u_scanline_strength * gate * (1.0 - beam));\n"               \
    "}\n"

// Needs no vertex buffer, just a draw of three vertices. The corners (0,0), (2,0), (0,2) become
// clip positions (-1,-1), (3,-1), (-1,3), so one triangle covers the screen and its visible part
// has p between 0 and 1. u_uv_rect holds left, top, right, bottom: at the top of the screen p.y is
// 1, which selects u_uv_rect.y, and at the bottom it selects u_uv_rect.w. Swapping those two flips
// the picture.
const char* const kPresentVs = GLSL_HEADER FULL_TRIANGLE
    "uniform vec4 u_uv_rect;\n"
    "out vec2 v_uv;\n"
    "void main() {\n"
    "    vec2 p = full_p();\n"
    "    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
    "    v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, p.x), mix(u_uv_rect.y, u_uv_rect.w, 1.0 - p.y));\n"
    "}\n";

// Sharp bilinear relies on linear filtering and blends only near texel borders. At scale 4 the
// band is 0.375: closer to the texel centre f stays 0.5, and at the border it reaches 1.0. At
// scale 1 the band is 0 and this is ordinary bilinear. The min and max keep the clamp valid for a
// flipped rectangle. Bicubic merges the two middle taps into one linear fetch, so nine fetches
// replace sixteen. At f = 0.5 the weights are -0.0625, 0.5625, 0.5625, -0.0625; the negative ones
// can overshoot, hence the clamp in main. w12 is at least 1, so its division holds.
const char* const kPresentFs = GLSL_HEADER SCANLINE_FN
    "uniform sampler2D u_tex;\n"
    "uniform vec4 u_uv_rect;\n"
    "uniform vec2 u_tex_size, u_sharp_scale;\n"
    "uniform int u_sharp;\n"
    "in vec2 v_uv;\n"
    "out vec4 frag;\n"
    "vec4 sharp_bilinear(vec2 uv) {\n"
    "    vec2 scale = max(u_sharp_scale, vec2(1.0));\n"
    "    vec2 t = uv * u_tex_size;\n"
    "    vec2 base = floor(t);\n"
    "    vec2 d = t - base - 0.5;\n"
    "    vec2 band = 0.5 - 0.5 / scale;\n"
    "    vec2 f = (d - clamp(d, -band, band)) * scale + 0.5;\n"
    "    vec2 lo = min(u_uv_rect.xy, u_uv_rect.zw), hi = max(u_uv_rect.xy, u_uv_rect.zw);\n"
    "    return texture(u_tex, clamp((base + f) / u_tex_size, lo, hi));\n"
    "}\n"
    "vec4 bicubic(vec2 uv) {\n"
    "    vec2 t = uv * u_tex_size - 0.5;\n"
    "    vec2 c = floor(t);\n"
    "    vec2 f = t - c;\n"
    "    vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));\n"
    "    vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);\n"
    "    vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));\n"
    "    vec2 w3 = f * f * (-0.5 + 0.5 * f);\n"
    "    vec2 w12 = w1 + w2;\n"
    "    vec2 o12 = w2 / w12;\n"
    "    vec2 p0 = (c - 0.5) / u_tex_size;\n"
    "    vec2 p3 = (c + 2.5) / u_tex_size;\n"
    "    vec2 p12 = (c + 0.5 + o12) / u_tex_size;\n"
    "    vec4 r = vec4(0.0);\n"
    "    r += texture(u_tex, vec2(p0.x, p0.y)) * w0.x * w0.y;\n"
    "    r += texture(u_tex, vec2(p12.x, p0.y)) * w12.x * w0.y;\n"
    "    r += texture(u_tex, vec2(p3.x, p0.y)) * w3.x * w0.y;\n"
    "    r += texture(u_tex, vec2(p0.x, p12.y)) * w0.x * w12.y;\n"
    "    r += texture(u_tex, vec2(p12.x, p12.y)) * w12.x * w12.y;\n"
    "    r += texture(u_tex, vec2(p3.x, p12.y)) * w3.x * w12.y;\n"
    "    r += texture(u_tex, vec2(p0.x, p3.y)) * w0.x * w3.y;\n"
    "    r += texture(u_tex, vec2(p12.x, p3.y)) * w12.x * w3.y;\n"
    "    r += texture(u_tex, vec2(p3.x, p3.y)) * w3.x * w3.y;\n"
    "    return r;\n"
    "}\n"
    "void main() {\n"
    "    vec4 c;\n"
    "    if (u_sharp == 1) c = sharp_bilinear(v_uv);\n"
    "    else if (u_sharp == 2) c = bicubic(v_uv);\n"
    "    else c = texture(u_tex, v_uv);\n"
    "    frag = vec4(scanline(clamp(c.rgb, 0.0, 1.0), v_uv.y), 1.0);\n"
    "}\n";

const char* const kInterpFs = GLSL_HEADER SCANLINE_FN
    "uniform sampler2D u_prev, u_curr;\n"
    "uniform float u_alpha;\n"
    "uniform int u_blend_mode;\n"
    "in vec2 v_uv;\n"
    "out vec4 frag;\n"
    "void main() {\n"
    "    vec3 p = texture(u_prev, v_uv).rgb;\n"
    "    vec3 c = texture(u_curr, v_uv).rgb;\n"
    "    float a = u_alpha;\n"
    "    if (u_blend_mode == 1) {\n"
    "        vec3 d = abs(c - p);\n"
    "        float change = max(d.r, max(d.g, d.b));\n"
    "        float safe = 1.0 - smoothstep(0.08, 0.20, change);\n"
    "        a = mix(step(0.5, a), a, safe);\n"
    "    }\n"
    "    frag = vec4(scanline(mix(p, c, a), v_uv.y), 1.0);\n"
    "}\n";

// The wide transform of the geometry and textured vertex stages.
#define WIDE_TRANSFORM                                                                   \
    "uniform float u_shift, u_xoff, u_xhalf, u_xscale, u_xcenter;\n"                     \
    "vec4 vram_clip(vec2 p) {\n"                                                         \
    "    float xb = p.x;\n"                                                              \
    "    if (u_xscale < 0.0) {\n"                                                        \
    "        float s = -u_xscale, h = u_xhalf / s;\n"                                    \
    "        float l = u_xcenter - h, r = u_xcenter + h;\n"                              \
    "        if (xb < l) xb = l + (xb - l) * s;\n"                                       \
    "        else if (xb > r) xb = r + (xb - r) * s;\n"                                  \
    "    } else {\n"                                                                     \
    "        xb = (xb - u_xcenter) * u_xscale + u_xcenter;\n"                            \
    "    }\n"                                                                            \
    "    return vec4((xb + u_shift + u_xoff) / u_xhalf - 1.0, (p.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);\n" \
    "}\n"

// A walked triangle (flag set, plain pass) is widened by half a pixel on every side about its
// incentre (at most to twice its size, so slivers do not grow long), so that the rasteriser
// reaches every pixel of the software renderer's walk; the fragment stage drops the rest.
#define WIDEN                                                                                 \
    "bool plain_pass() { return u_xoff == 0.0 && u_xscale == 1.0 && u_xhalf == 512.0; }\n"   \
    "vec2 widen(vec2 p, vec4 tm, vec3 bf) {\n"                                               \
    "    if (bf.z == 0.0 || !plain_pass()) return p;\n"                                      \
    "    vec2 A = tm.xy, B = tm.zw, C = bf.xy;\n"                                            \
    "    float la = length(B - C), lb = length(C - A), lc = length(A - B), per = la + lb + lc;\n" \
    "    float area2 = abs((B.x - A.x) * (C.y - A.y) - (C.x - A.x) * (B.y - A.y));\n"       \
    "    if (per <= 0.0 || area2 <= 0.0) return p;\n"                                        \
    "    vec2 I = (la * A + lb * B + lc * C) / per;\n"                                       \
    "    float r = area2 / per;\n"                                                           \
    "    return I + (p - I) * min((r + 0.5) / r, 2.0);\n"                                    \
    "}\n"

// The software renderer's triangle walk for one fragment: the rows from top to bottom, each
// edge at x0 + ceil(dx * k / h), the left column drawn and the right one not.
#define WALK_SPAN                                                                             \
    "uniform int u_scale;\n"                                                                 \
    "int edge_at(int x0, int dx, int h, int k) {\n"                                          \
    "    if (h <= 0) return x0;\n"                                                           \
    "    int n = dx * k;\n"                                                                  \
    "    return x0 + (n >= 0 ? (n + h - 1) / h : -((-n) / h));\n"                            \
    "}\n"                                                                                    \
    "struct Span { int X, left, right, xl, xs; bool upper, short_left; float tl, ts; };\n"  \
    "bool walk_span(ivec4 tm, ivec2 b, out Span sp) {\n"                                     \
    "    int S = max(u_scale, 1);\n"                                                         \
    "    int X = int(gl_FragCoord.x), Y = int(gl_FragCoord.y);\n"                            \
    "    ivec2 T = tm.xy * S, M = tm.zw * S, B = b * S;\n"                                   \
    "    int H = B.y - T.y, hTM = M.y - T.y, hMB = B.y - M.y;\n"                             \
    "    if (H <= 0 || Y < T.y || Y >= B.y) return false;\n"                                 \
    "    sp.X = X;\n"                                                                        \
    "    sp.xl = edge_at(T.x, B.x - T.x, H, Y - T.y);\n"                                     \
    "    sp.upper = Y < M.y;\n"                                                              \
    "    sp.xs = sp.upper ? edge_at(T.x, M.x - T.x, hTM, Y - T.y) : edge_at(M.x, B.x - M.x, hMB, Y - M.y);\n" \
    "    sp.short_left = sp.xs < sp.xl;\n"                                                   \
    "    sp.left = min(sp.xl, sp.xs);\n"                                                     \
    "    sp.right = max(sp.xl, sp.xs);\n"                                                    \
    "    if (X < sp.left || X >= sp.right) return false;\n"                                  \
    "    sp.tl = float(Y - T.y) / float(H);\n"                                               \
    "    sp.ts = sp.upper ? float(Y - T.y) / float(hTM != 0 ? hTM : 1) : float(Y - M.y) / float(hMB != 0 ? hMB : 1);\n" \
    "    return true;\n"                                                                     \
    "}\n"

// The plain pass (offset 0, scale 1, half width 512) maps 1024 by 512 VRAM pixels to clip space. A
// negative u_xscale is a switch: the middle keeps its coordinates and only the outside is scaled.
// With -1.25, half width 200 and centre 160, the range 0 to 320 stays and x 340 becomes 345. In
// widen, r is the radius of the inscribed circle: sides 3, 4, 5 give r = 1 and a factor of 1.5,
// moving the edges out by half a pixel. All three vertices must carry the same a_tm and a_bf, or
// the corners would grow about different centres.
const char* const kGeoVs = GLSL_HEADER WIDE_TRANSFORM WIDEN
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec4 a_col;\n"
    "layout(location = 2) in vec4 a_tm;\n"   // top and middle vertex
    "layout(location = 3) in vec3 a_bf;\n"   // bottom vertex, walk flag
    "layout(location = 4) in vec4 a_cols;\n" // the three 15-bit colours
    "noperspective out vec4 v_col;\n"
    "flat out ivec4 v_tm;\n"
    "flat out ivec3 v_bf;\n"
    "flat out ivec3 v_cols;\n"
    "void main() {\n"
    "    gl_Position = vram_clip(widen(a_pos, a_tm, a_bf));\n"
    "    v_col = a_col;\n"
    "    v_tm = ivec4(a_tm);\n"
    "    v_bf = ivec3(a_bf);\n"
    "    v_cols = ivec3(a_cols.xyz);\n"
    "}\n";

// The walk test in main must equal plain_pass in the vertex stage; otherwise a widened triangle
// would keep its extra border. edge_at divides only non-negative numbers, because integer division
// cuts toward zero: 7/2 gives 4 and -7/2 gives -3, both rounded up. Empty spans are rejected
// before the colour step, so right - left is never 0 there. The integer casts cut the difference,
// not the sum: from 10 to 5 at one half the result is 10 - 2 = 8, where flooring the sum would
// give 7. Without the walk, the sign of dFdx tells which end is the left one.
const char* const kGeoFs = GLSL_HEADER
    "noperspective in vec4 v_col;\n"
    "flat in ivec4 v_tm;\n"
    "flat in ivec3 v_bf;\n"
    "flat in ivec3 v_cols;\n"
    "uniform float u_xoff, u_xhalf, u_xscale;\n"
    "out vec4 frag;\n" WALK_SPAN
    "ivec3 ch(int c) { return ivec3(c & 31, (c >> 5) & 31, (c >> 10) & 31); }\n"
    // Edge colours cut toward the upper vertex, span colours toward the left end.
    "bool walk(out vec3 col) {\n"
    "    Span sp;\n"
    "    if (!walk_span(v_tm, v_bf.xy, sp)) return false;\n"
    "    ivec3 cT = ch(v_cols.x), cM = ch(v_cols.y), cB = ch(v_cols.z);\n"
    "    ivec3 s0 = sp.upper ? cT : cM, s1 = sp.upper ? cM : cB;\n"
    "    ivec3 cl = cT + ivec3(sp.tl * vec3(cB - cT));\n"
    "    ivec3 cs = s0 + ivec3(sp.ts * vec3(s1 - s0));\n"
    "    ivec3 L = sp.short_left ? cs : cl, R = sp.short_left ? cl : cs;\n"
    "    float tt = float(sp.X - sp.left) / float(sp.right - sp.left);\n"
    "    col = vec3(clamp(L + ivec3(tt * vec3(R - L)), 0, 31)) * (8.0 / 255.0);\n"
    "    return true;\n"
    "}\n"
    "void main() {\n"
    "    if (v_bf.z != 0 && u_xoff == 0.0 && u_xscale == 1.0 && u_xhalf == 512.0) {\n"
    "        vec3 col;\n"
    "        if (!walk(col)) discard;\n"
    "        frag = vec4(col, v_col.a);\n"
    "        return;\n"
    "    }\n"
    // Elsewhere (lines, the wide pass) shading steps are cut toward the span's left end.
    "    vec3 c = v_col.rgb * (255.0 / 8.0);\n"
    "    vec3 d = dFdx(c);\n"
    "    vec3 q = mix(floor(c + 0.001), ceil(c - 0.001), lessThan(d, vec3(0.0)));\n"
    "    frag = vec4(clamp(q, 0.0, 31.0) * (8.0 / 255.0), v_col.a);\n"
    "}\n";

// Multiplying the whole clip position by w = 1/q leaves the screen position unchanged after the
// divide, but makes the smooth v_uv perspective-correct; v_mod is noperspective and stays linear
// on screen. A q of 0 or less gives w = 1, hence plain affine texturing. Colours are cut to 5 bits
// per vertex, before interpolation: byte 128 becomes 16, the neutral value of the fragment stage's
// modulation. Page, palette, limits and kind arrive as floats and are cut to integers, so they
// must be whole numbers. Locations 0 to 15 use up the sixteen attributes OpenGL guarantees.
const char* const kTexVs = GLSL_HEADER WIDE_TRANSFORM WIDEN
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec2 a_uv;\n"
    "layout(location = 2) in vec4 a_col;\n"
    "layout(location = 3) in vec2 a_page;\n"
    "layout(location = 4) in vec2 a_clut;\n"
    "layout(location = 5) in float a_depth;\n"
    "layout(location = 6) in float a_raw;\n"
    "layout(location = 7) in vec4 a_lim;\n"
    "layout(location = 8) in float a_semi;\n"
    "layout(location = 9) in float a_q;\n"
    "layout(location = 10) in vec4 a_wtm;\n"  // walked triangle: top and middle vertex
    "layout(location = 11) in vec3 a_wbf;\n"  // bottom vertex, flag (1 walked, 2 walked and shaded)
    "layout(location = 12) in vec3 a_wu;\n"
    "layout(location = 13) in vec3 a_wv;\n"
    "layout(location = 14) in vec3 a_wq;\n"
    "layout(location = 15) in vec3 a_wc;\n"
    "flat out ivec4 w_tm;\n"
    "flat out ivec3 w_bf;\n"
    "flat out vec3 w_u, w_v, w_q;\n"
    "flat out ivec3 w_c;\n"
    "smooth out vec2 v_uv;\n"
    "noperspective out vec3 v_mod;\n"
    "flat out ivec2 v_page;\n"
    "flat out ivec2 v_clut;\n"
    "flat out ivec4 v_lim;\n"
    "flat out ivec3 v_kind;\n"  // depth, raw, semi
    "void main() {\n"
    "    float w = a_q > 0.0 ? 1.0 / a_q : 1.0;\n"
    "    gl_Position = vram_clip(widen(a_pos, a_wtm, a_wbf)) * w;\n"
    "    w_tm = ivec4(a_wtm);\n"
    "    w_bf = ivec3(a_wbf);\n"
    "    w_u = a_wu;\n"
    "    w_v = a_wv;\n"
    "    w_q = a_wq;\n"
    "    w_c = ivec3(a_wc);\n"
    "    v_uv = a_uv;\n"
    // Modulation works on 5-bit channels, as the console does.
    "    v_mod = floor(floor(a_col.rgb * 255.0 + 0.5) / 8.0);\n"
    "    v_page = ivec2(a_page);\n"
    "    v_clut = ivec2(a_clut);\n"
    "    v_lim = ivec4(a_lim);\n"
    "    v_kind = ivec3(int(a_depth), int(a_raw), int(a_semi));\n"
    "}\n";

// A texture window replaces the coordinate limits: with mask 1 and offset 0, u 13 becomes 5. At 4
// bits per texel, u 6 reads the second word, shifted by 8. In bilinear, a fraction of 0.25 gives
// the left neighbour weight 64 of 256; the base texel's weight is never 0, so neither is sum.
// Modulation by 16 is neutral, and larger results stop at 31. u_semipass 1 keeps texels without
// bit 15, 2 those with it. v_kind.z is the blend mode plus one, 0 meaning opaque; under u_semimode
// 4 blend_factor varies per fragment, so one draw can mix both sorts.
const char* const kTexFs = GLSL_HEADER
    // Walked attributes are computed without fused multiply-adds, as the software renderer's.
    "#extension GL_ARB_gpu_shader5 : enable\n"
    "#ifdef GL_ARB_gpu_shader5\n"
    "#define PRECISE precise\n"
    "#else\n"
    "#define PRECISE\n"
    "#endif\n"
    "uniform usampler2D u_vram;\n"
    "uniform float u_xoff, u_xhalf, u_xscale;\n"
    "flat in ivec4 w_tm;\n"
    "flat in ivec3 w_bf;\n"
    "flat in vec3 w_u, w_v, w_q;\n"
    "flat in ivec3 w_c;\n"
    "uniform ivec4 u_twin;\n"  // mask x, mask y, offset x, offset y
    "uniform int u_maskset, u_filter, u_semimode, u_semipass;\n"
    "uniform float u_shift;\n"
    "smooth in vec2 v_uv;\n"
    "noperspective in vec3 v_mod;\n"
    "flat in ivec2 v_page;\n"
    "flat in ivec2 v_clut;\n"
    "flat in ivec4 v_lim;\n"
    "flat in ivec3 v_kind;\n"
    "out vec4 frag;\n"
    "out vec4 blend_factor;\n"
    "uint vram_at(int x, int y) { return texelFetch(u_vram, ivec2(x & 1023, y & 511), 0).r; }\n"
    "uint texel_at(int u, int v, bool lim) {\n"
    "    u &= 255;\n"
    "    v &= 255;\n"
    "    if (u_twin.x != 0 || u_twin.y != 0) {\n"
    "        u = (u & ~(u_twin.x * 8)) | ((u_twin.z & u_twin.x) * 8);\n"
    "        v = (v & ~(u_twin.y * 8)) | ((u_twin.w & u_twin.y) * 8);\n"
    "    } else if (lim) {\n"
    "        u = clamp(u, v_lim.x, max(v_lim.x, v_lim.z));\n"
    "        v = clamp(v, v_lim.y, max(v_lim.y, v_lim.w));\n"
    "    }\n"
    "    int d = v_kind.x;\n"
    "    if (d == 0) {\n"
    "        uint w = vram_at(v_page.x + (u >> 2), v_page.y + v);\n"
    "        int idx = int((w >> uint((u & 3) * 4)) & 15u);\n"
    "        return vram_at(v_clut.x + idx, v_clut.y);\n"
    "    }\n"
    "    if (d == 1) {\n"
    "        uint w = vram_at(v_page.x + (u >> 1), v_page.y + v);\n"
    "        int idx = int((w >> uint((u & 1) * 8)) & 255u);\n"
    "        return vram_at(v_clut.x + idx, v_clut.y);\n"
    "    }\n"
    "    return vram_at(v_page.x + u, v_page.y + v);\n"
    "}\n"
    "uint texel(int u, int v) { return texel_at(u, v, true); }\n"
    "ivec3 split(uint t) { return ivec3(int(t & 31u), int((t >> 5) & 31u), int((t >> 10) & 31u)); }\n"
    // Bilinear over the four nearest texels with 8-bit weights; zero texels lose their weight,
    // a zero base texel is transparent.
    "uint bilinear(vec2 uv) {\n"
    "    vec2 fl = floor(uv);\n"
    "    ivec2 i = ivec2(fl);\n"
    "    ivec2 f = clamp(ivec2((uv - fl) * 256.0), 0, 255);\n"
    "    ivec2 dn = ivec2(f.x < 128 ? -1 : 1, f.y < 128 ? -1 : 1);\n"
    "    ivec2 wt = min(ivec2(128), abs(f - 128));\n"
    "    uint t0 = texel(i.x, i.y);\n"
    "    if (t0 == 0u) return 0u;\n"
    "    uint t[4] = uint[4](t0, texel(i.x + dn.x, i.y), texel(i.x, i.y + dn.y), texel(i.x + dn.x, i.y + dn.y));\n"
    "    int w[4] = int[4]((256 - wt.x) * (256 - wt.y), wt.x * (256 - wt.y), (256 - wt.x) * wt.y, wt.x * wt.y);\n"
    "    int sum = 0, smask = 0;\n"
    "    ivec3 acc = ivec3(0);\n"
    "    for (int k = 0; k < 4; k++) {\n"
    "        if (k > 0 && t[k] == 0u) continue;\n"
    "        sum += w[k];\n"
    "        acc += w[k] * split(t[k]);\n"
    "        if ((t[k] & 0x8000u) != 0u) smask += w[k];\n"
    "    }\n"
    "    ivec3 c = acc / sum;\n"
    "    uint o = uint(c.r) | (uint(c.g) << 5) | (uint(c.b) << 10);\n"
    "    if (2 * smask >= sum) o |= 0x8000u;\n"
    "    return o;\n"
    "}\n"
    WALK_SPAN
    // One attribute along the long and the short edge of the row, then across the span.
    "vec2 edges(vec3 a, Span sp) {\n"
    "    PRECISE float el = a.x + sp.tl * (a.z - a.x);\n"
    "    PRECISE float es = sp.upper ? a.x + sp.ts * (a.y - a.x) : a.y + sp.ts * (a.z - a.y);\n"
    "    return vec2(el, es);\n"
    "}\n"
    "float across(vec3 a, Span sp, float tt) {\n"
    "    vec2 e = edges(a, sp);\n"
    "    float L = sp.short_left ? e.y : e.x, R = sp.short_left ? e.x : e.y;\n"
    "    PRECISE float r = L + tt * (R - L);\n"
    "    return r;\n"
    "}\n"
    // The walked pixel's texture coordinates and, for shaded triangles, its 5-bit colour.
    "bool walk(out vec2 uv, out ivec3 shade) {\n"
    "    Span sp;\n"
    "    if (!walk_span(w_tm, w_bf.xy, sp)) return false;\n"
    "    float tt = float(sp.X - sp.left) / float(sp.xl == sp.xs ? 1 : sp.right - sp.left);\n"
    "    float u = across(w_u, sp, tt), v = across(w_v, sp, tt);\n"
    "    if (w_q.x > 0.0) {\n"
    "        PRECISE vec3 uq = w_u * w_q;\n"
    "        PRECISE vec3 vq = w_v * w_q;\n"
    "        float q = across(w_q, sp, tt);\n"
    "        if (q > 1e-12) {\n"
    "            u = across(uq, sp, tt) / q;\n"
    "            v = across(vq, sp, tt) / q;\n"
    "        }\n"
    "    }\n"
    "    uv = clamp(vec2(u, v), -1e9, 1e9);\n"
    "    shade = ivec3(0);\n"
    "    if (w_bf.z == 2) {\n"
    "        ivec3 cT = ivec3(w_c.x & 31, (w_c.x >> 5) & 31, (w_c.x >> 10) & 31);\n"
    "        ivec3 cM = ivec3(w_c.y & 31, (w_c.y >> 5) & 31, (w_c.y >> 10) & 31);\n"
    "        ivec3 cB = ivec3(w_c.z & 31, (w_c.z >> 5) & 31, (w_c.z >> 10) & 31);\n"
    "        for (int k = 0; k < 3; k++)\n"
    "            shade[k] = clamp(int(across(vec3(cT[k], cM[k], cB[k]), sp, tt)), 0, 31);\n"
    "    }\n"
    "    return true;\n"
    "}\n"
    "void main() {\n"
    "    uint t;\n"
    "    ivec3 mod5 = clamp(ivec3(v_mod), 0, 31);\n"
    "    if (w_bf.z != 0 && u_xoff == 0.0 && u_xscale == 1.0 && u_xhalf == 512.0) {\n"
    "        vec2 uv;\n"
    "        ivec3 shade;\n"
    "        if (!walk(uv, shade)) discard;\n"
    "        if (w_bf.z == 2) mod5 = shade;\n"
    "        if (u_filter != 0) t = bilinear(uv + vec2(u_shift));\n"
    "        else t = texel_at(int(uv.x), int(uv.y), false);\n"
    "    } else if (u_filter != 0) t = bilinear(v_uv + vec2(u_shift));\n"
    "    else t = texel(int(floor(v_uv.x)), int(floor(v_uv.y)));\n"
    "    if (t == 0u) discard;\n"
    "    bool b15 = (t & 0x8000u) != 0u;\n"
    "    if (u_semipass == 1 && b15) discard;\n"
    "    if (u_semipass == 2 && !b15) discard;\n"
    "    ivec3 c = split(t);\n"
    "    if (v_kind.y == 0) c = min((c * mod5) >> 4, ivec3(31));\n"
    // 5-bit channels are stored as c << 3, so that blending and packing keep them exact.
    "    vec3 col = vec3(c * 8) / 255.0;\n"
    "    float factor = 0.0;\n"
    "    if (u_semimode == 4 && v_kind.z != 0 && b15) {\n"
    "        int m = v_kind.z - 1;\n"
    "        if (m == 0) { col *= 0.5; factor = 0.5; }\n"
    "        else if (m == 3) { col = vec3((c >> 2) * 8) / 255.0; factor = 1.0; }\n"
    "        else factor = 1.0;\n"
    "    }\n"
    "    frag = vec4(col, (b15 || u_maskset != 0) ? 1.0 : 0.0);\n"
    "    blend_factor = vec4(factor);\n"
    "}\n";

// a_pos is in VRAM pixels whatever the target's resolution: x 512 lands in the middle of a
// 1024-wide space, and u_shift moves both axes by the same amount before scaling. No texture
// coordinate is passed on, because kBlitFs finds its source texel from the fragment position. The
// vertices therefore decide only which pixels are written, and moving them does not move the
// picture inside the rectangle.
const char* const kBlitVs = GLSL_HEADER
    "layout(location = 0) in vec2 a_pos;\n"
    "uniform float u_shift;\n"
    "void main() {\n"
    "    gl_Position = vec4((a_pos.x + u_shift) / 512.0 - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);\n"
    "}\n";

// The fragment position is divided by u_src_div before the offset is added, so the offset counts
// source texels: with a divisor of 4 and an offset of 100, target column 10 reads column 102.
// texelFetch bypasses filtering, which keeps the 5-bit colours and the mask alpha exact.
// u_stp_pass 1 keeps pixels without the mask bit, 2 those with it, and other values keep both. The
// test uses the source's bit, and u_maskset forces only the written alpha, so setting the mask
// does not change which pass a pixel belongs to.
const char* const kBlitFs = GLSL_HEADER
    "uniform sampler2D u_src;\n"
    "uniform float u_src_div;\n"
    "uniform vec2 u_src_off;\n"
    "uniform int u_maskset, u_stp_pass;\n"
    "out vec4 frag;\n"
    "void main() {\n"
    "    ivec2 p = ivec2(floor(gl_FragCoord.xy / u_src_div)) + ivec2(u_src_off);\n"
    "    vec4 c = texelFetch(u_src, p, 0);\n"
    "    bool b15 = c.a >= 0.5;\n"
    "    if (u_stp_pass == 1 && b15) discard;\n"
    "    if (u_stp_pass == 2 && !b15) discard;\n"
    "    frag = vec4(c.rgb, (b15 || u_maskset != 0) ? 1.0 : 0.0);\n"
    "}\n";

// The same oversized triangle as in kPresentVs, without texture coordinates. It suits fragment
// stages that address their source by gl_FragCoord, as kPackFs and kStencilFs do, and like the
// other it takes a draw of three vertices with no attributes.
const char* const kFullVs = GLSL_HEADER FULL_TRIANGLE
    "void main() { gl_Position = vec4(full_p() * 2.0 - 1.0, 0.0, 1.0); }\n";

// Turns the upscaled target back into 16-bit VRAM words. One sample stands for a whole block: at
// scale 4, output pixel (3,2) reads texel (12,8), and the other fifteen are ignored rather than
// averaged, so a drawn colour survives unchanged. Adding 0.5 before the cast absorbs float error:
// channel 21 is stored as 168/255, comes back as 168 and shifts down to 21. With red 21, the other
// channels 0 and alpha 1, the word is 0x8015. The output is an unsigned integer, so the target
// needs an integer format.
const char* const kPackFs = GLSL_HEADER
    "uniform sampler2D u_hr;\n"
    "uniform int u_scale;\n"
    "out uint o;\n"
    "void main() {\n"
    "    vec4 c = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_scale, 0);\n"
    "    uvec3 q = uvec3(c.rgb * 255.0 + 0.5) >> 3u;\n"
    "    o = q.r | (q.g << 5) | (q.b << 10) | (c.a >= 0.5 ? 0x8000u : 0u);\n"
    "}\n";

// Copies the mask bit into the stencil buffer: a discarded fragment makes no stencil update, so
// only pixels whose alpha is at least 0.5 reach it. The threshold is the one kPackFs and kBlitFs
// use for bit 15 and must stay equal to theirs. Source and target pixels correspond one to one,
// with no scale. The black written to frag carries no information, so colour writes have to be
// masked off if the target's colours are to survive the pass.
const char* const kStencilFs = GLSL_HEADER
    "uniform sampler2D u_src;\n"
    "out vec4 frag;\n"
    "void main() {\n"
    "    if (texelFetch(u_src, ivec2(gl_FragCoord.xy), 0).a < 0.5) discard;\n"
    "    frag = vec4(0.0);\n"
    "}\n";

// Used only by the forced-failure switch: does not compile.
const char* const kBrokenFs = GLSL_HEADER "out vec4 frag;\nvoid main() { frag = undefined_value; }\n";

}  // namespace kv::gl
