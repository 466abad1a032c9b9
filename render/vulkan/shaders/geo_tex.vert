#version 450
// Textured vertex: the texture state travels per vertex so that one draw covers many pages.
layout(push_constant) uniform Pc {
    float bias; float x_origin; float half_w; int pass; int set_mask; int filt;
    float x_scale; float x_center; ivec4 tw;
} pc;
layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_col;
layout(location = 3) in vec2 in_page;
layout(location = 4) in vec2 in_clut;
layout(location = 5) in float in_depth;
layout(location = 6) in float in_raw;
layout(location = 7) in vec4 in_lim;
layout(location = 8) in float in_q;
layout(location = 9) in vec4 in_wtm;   // walked triangle: top and middle vertex
layout(location = 10) in vec3 in_wbf;  // bottom vertex, flag (1 walked, 2 walked and shaded)
layout(location = 11) in vec3 in_wu;
layout(location = 12) in vec3 in_wv;
layout(location = 13) in vec3 in_wq;
layout(location = 14) in vec3 in_wc;
layout(location = 0) noperspective out vec2 v_uv_affine;
layout(location = 1) out vec2 v_uv_persp;
layout(location = 2) noperspective out vec4 v_col;
layout(location = 3) flat out ivec2 v_page;
layout(location = 4) flat out ivec2 v_clut;
layout(location = 5) flat out int v_depth;
layout(location = 6) flat out int v_raw;
layout(location = 7) flat out ivec4 v_lim;
layout(location = 8) flat out int v_persp;
layout(location = 9) flat out ivec4 w_tm;
layout(location = 10) flat out ivec4 w_bf;  // bottom vertex, flag in the plain pass, scale
layout(location = 11) flat out vec3 w_u;
layout(location = 12) flat out vec3 w_v;
layout(location = 13) flat out vec3 w_q;
layout(location = 14) flat out ivec3 w_c;
#include "wide_x.glsl"
void main() {
    // A walked triangle is widened by half a pixel on every side about its incentre (at most
    // to twice its size), so that the rasteriser reaches every pixel of the walk; the
    // fragment stage drops the rest.
    bool walk = in_wbf.z != 0.0 && pc.x_origin == 0.0 && pc.half_w == 512.0 && pc.x_scale == 0.0;
    vec2 p = in_pos;
    if (walk) {
        vec2 A = in_wtm.xy, B = in_wtm.zw, C = in_wbf.xy;
        float la = length(B - C), lb = length(C - A), lc = length(A - B), per = la + lb + lc;
        float area2 = abs((B.x - A.x) * (C.y - A.y) - (C.x - A.x) * (B.y - A.y));
        if (per > 0.0 && area2 > 0.0) {
            vec2 I = (la * A + lb * B + lc * C) / per;
            float r = area2 / per;
            p = I + (p - I) * min((r + 0.5) / r, 2.0);
        }
    }
    w_tm = ivec4(in_wtm);
    w_bf = ivec4(ivec2(in_wbf.xy), walk ? int(in_wbf.z) : 0, int(0.5 / (pc.bias + 0.015625) + 0.5));
    w_u = in_wu;
    w_v = in_wv;
    w_q = in_wq;
    w_c = ivec3(in_wc);
    vec2 clip = vec2((wide_x(p.x) + pc.bias + pc.x_origin) / pc.half_w - 1.0, (p.y + pc.bias) / 256.0 - 1.0);
    if (in_q > 0.0) {
        float w = 1.0 / in_q;
        gl_Position = vec4(clip * w, 0.0, w);
    } else {
        gl_Position = vec4(clip, 0.0, 1.0);
    }
    v_uv_affine = in_uv;
    v_uv_persp = in_uv;
    v_col = in_col;
    v_page = ivec2(in_page + 0.5);
    v_clut = ivec2(in_clut + 0.5);
    v_depth = int(in_depth + 0.5);
    v_raw = int(in_raw + 0.5);
    v_lim = ivec4(in_lim + 0.5);
    v_persp = in_q > 0.0 ? 1 : 0;
}
