#version 450
// Untextured vertex: VRAM pixels to clip space; the colour is not perspective-corrected. A
// walked triangle (flag set, plain pass) is widened by half a pixel on every side about its
// incentre (at most to twice its size, so slivers do not grow long) so that the rasteriser
// reaches every pixel of the walk; the fragment stage drops the fragments outside it.
layout(push_constant) uniform Pc { float bias; float x_origin; float half_w; float x_scale; float x_center; } pc;
layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec4 in_col;
layout(location = 2) in vec4 in_tm;
layout(location = 3) in vec3 in_bf;
layout(location = 4) in vec4 in_cols;
layout(location = 0) noperspective out vec4 v_col;
layout(location = 1) flat out ivec4 v_tm;
layout(location = 2) flat out ivec4 v_bf;  // bottom vertex, walk flag, scale
layout(location = 3) flat out ivec3 v_cols;
#include "wide_x.glsl"
void main() {
    bool walk = in_bf.z != 0.0 && pc.x_origin == 0.0 && pc.half_w == 512.0 && pc.x_scale == 0.0;
    vec2 p = in_pos;
    if (walk) {
        vec2 A = in_tm.xy, B = in_tm.zw, C = in_bf.xy;
        float la = length(B - C), lb = length(C - A), lc = length(A - B), per = la + lb + lc;
        float area2 = abs((B.x - A.x) * (C.y - A.y) - (C.x - A.x) * (B.y - A.y));
        if (per > 0.0 && area2 > 0.0) {
            vec2 I = (la * A + lb * B + lc * C) / per;
            float r = area2 / per;
            p = I + (p - I) * min((r + 0.5) / r, 2.0);
        }
    }
    gl_Position = vec4((wide_x(p.x) + pc.bias + pc.x_origin) / pc.half_w - 1.0, (p.y + pc.bias) / 256.0 - 1.0, 0.0, 1.0);
    v_col = in_col;
    v_tm = ivec4(in_tm);
    v_bf = ivec4(ivec2(in_bf.xy), walk ? 1 : 0, int(0.5 / (pc.bias + 0.015625) + 0.5));
    v_cols = ivec3(in_cols.xyz);
}
