#version 450
// Copies texels of the source image; the pass picks texels by their mask bit (alpha).
layout(push_constant) uniform Pc {
    float bias; int pass; int force_mask; int src_div; ivec2 src_off; int pad0; int pad1; ivec4 dst;
} pc;
layout(set = 0, binding = 0) uniform sampler2D src;
layout(location = 0) out vec4 o_col;
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy) / pc.src_div + pc.src_off;
    vec4 t = texelFetch(src, p, 0);
    bool m = t.a >= 0.5;
    if (pc.pass == 1 && m) discard;
    if (pc.pass == 2 && !m) discard;
    o_col = vec4(t.rgb, (m || pc.force_mask != 0) ? 1.0 : 0.0);
}
