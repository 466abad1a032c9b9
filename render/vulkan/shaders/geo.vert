#version 450
// Untextured vertex: VRAM pixels to clip space; the colour is not perspective-corrected.
layout(push_constant) uniform Pc { float bias; float x_origin; float half_w; float x_scale; float x_center; } pc;
layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec4 in_col;
layout(location = 0) noperspective out vec4 v_col;
#include "wide_x.glsl"
void main() {
    gl_Position = vec4((wide_x(in_pos.x) + pc.bias + pc.x_origin) / pc.half_w - 1.0, (in_pos.y + pc.bias) / 256.0 - 1.0, 0.0, 1.0);
    v_col = in_col;
}
