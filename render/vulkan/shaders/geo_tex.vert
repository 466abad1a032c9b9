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
layout(location = 0) noperspective out vec2 v_uv_affine;
layout(location = 1) out vec2 v_uv_persp;
layout(location = 2) noperspective out vec4 v_col;
layout(location = 3) flat out ivec2 v_page;
layout(location = 4) flat out ivec2 v_clut;
layout(location = 5) flat out int v_depth;
layout(location = 6) flat out int v_raw;
layout(location = 7) flat out ivec4 v_lim;
layout(location = 8) flat out int v_persp;
#include "wide_x.glsl"
void main() {
    vec2 clip = vec2((wide_x(in_pos.x) + pc.bias + pc.x_origin) / pc.half_w - 1.0, (in_pos.y + pc.bias) / 256.0 - 1.0);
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
