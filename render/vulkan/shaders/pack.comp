#version 450
// Packs the scaled VRAM image into native 16-bit words (top-left sample of each block).
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(push_constant) uniform Pc { int scale; int x0; int y0; } pc;
layout(set = 0, binding = 0) uniform sampler2D vram_img;
layout(set = 0, binding = 1, r16ui) uniform writeonly uimage2D raw_img;
void main() {
    ivec2 p = ivec2(pc.x0, pc.y0) + ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= 1024 || p.y >= 512) return;
    vec4 t = texelFetch(vram_img, p * pc.scale, 0);
    uvec3 c = uvec3(t.rgb * 255.0 + 0.5) >> 3;
    uint word = c.r | (c.g << 5) | (c.b << 10) | (t.a >= 0.5 ? 0x8000u : 0u);
    imageStore(raw_img, p, uvec4(word));
}
