#version 450
// Six vertices covering the destination rectangle given in VRAM pixels.
layout(push_constant) uniform Pc {
    float bias; int pass; int force_mask; int src_div; ivec2 src_off; int pad0; int pad1; ivec4 dst;
} pc;
void main() {
    const int xs[6] = int[6](0, 1, 1, 0, 1, 0);
    const int ys[6] = int[6](0, 0, 1, 0, 1, 1);
    float x = float(xs[gl_VertexIndex] != 0 ? pc.dst.z : pc.dst.x);
    float y = float(ys[gl_VertexIndex] != 0 ? pc.dst.w : pc.dst.y);
    gl_Position = vec4((x + pc.bias) / 512.0 - 1.0, (y + pc.bias) / 256.0 - 1.0, 0.0, 1.0);
}
