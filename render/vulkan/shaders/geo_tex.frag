#version 450
// The console's texture lookup: 4-, 8- and 15-bit texels through the CLUT, texture window or
// coordinate limits, transparent texel 0, optional bilinear taps, pass selection by bit 15 and
// colour modulation.
layout(push_constant) uniform Pc {
    float bias; float x_origin; float half_w; int pass; int set_mask; int filt;
    float x_scale; float x_center; ivec4 tw;
} pc;
layout(set = 0, binding = 0) uniform usampler2D raw_vram;
layout(location = 0) noperspective in vec2 v_uv_affine;
layout(location = 1) in vec2 v_uv_persp;
layout(location = 2) noperspective in vec4 v_col;
layout(location = 3) flat in ivec2 v_page;
layout(location = 4) flat in ivec2 v_clut;
layout(location = 5) flat in int v_depth;
layout(location = 6) flat in int v_raw;
layout(location = 7) flat in ivec4 v_lim;
layout(location = 8) flat in int v_persp;
layout(location = 0) out vec4 o_col;

uint word_at(int x, int y) { return texelFetch(raw_vram, ivec2(x & 1023, y & 511), 0).r; }

uint texel(ivec2 iuv) {
    int tu = iuv.x & 255, tv = iuv.y & 255;
    if (pc.tw.x != 0 || pc.tw.y != 0) {
        tu = (tu & ~(pc.tw.x * 8)) | ((pc.tw.z & pc.tw.x) * 8);
        tv = (tv & ~(pc.tw.y * 8)) | ((pc.tw.w & pc.tw.y) * 8);
    } else {
        tu = clamp(tu, v_lim.x, v_lim.z);
        tv = clamp(tv, v_lim.y, v_lim.w);
    }
    if (v_depth == 0) {
        uint w = word_at(v_page.x + (tu >> 2), v_page.y + tv);
        uint idx = (w >> uint((tu & 3) * 4)) & 15u;
        return word_at(v_clut.x + int(idx), v_clut.y);
    }
    if (v_depth == 1) {
        uint w = word_at(v_page.x + (tu >> 1), v_page.y + tv);
        uint idx = (w >> uint((tu & 1) * 8)) & 255u;
        return word_at(v_clut.x + int(idx), v_clut.y);
    }
    return word_at(v_page.x + tu, v_page.y + tv);
}

// Channels are stored as c * 8 / 255, so that the blend unit's 8-bit sums and halves truncate
// back to the console's 5-bit results.
const float kStep = 8.0 / 255.0;
vec3 rgb_of(uint t) { return vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u)) * kStep; }

void main() {
    vec2 uv = v_persp != 0 ? v_uv_persp : v_uv_affine;
    vec3 col;
    bool stp;
    if (pc.filt == 0) {
        uint t = texel(ivec2(floor(uv)));
        if (t == 0u) discard;
        col = rgb_of(t);
        stp = (t & 0x8000u) != 0u;
    } else {
        vec2 up = uv + vec2(pc.bias);
        ivec2 i = ivec2(floor(up));
        vec2 f = up - vec2(i) - 0.5;
        ivec2 n = ivec2(f.x >= 0.0 ? i.x + 1 : i.x - 1, f.y >= 0.0 ? i.y + 1 : i.y - 1);
        vec2 w = abs(f);
        uint ta = texel(i);
        if (ta == 0u) discard;
        uint tb = texel(ivec2(n.x, i.y)), tc = texel(ivec2(i.x, n.y)), td = texel(n);
        float wa = (1.0 - w.x) * (1.0 - w.y);
        float wb = tb == 0u ? 0.0 : w.x * (1.0 - w.y);
        float wc = tc == 0u ? 0.0 : (1.0 - w.x) * w.y;
        float wd = td == 0u ? 0.0 : w.x * w.y;
        float sum = wa + wb + wc + wd;
        col = (rgb_of(ta) * wa + rgb_of(tb) * wb + rgb_of(tc) * wc + rgb_of(td) * wd) / sum;
        float m = (float(ta >> 15) * wa + float(tb >> 15) * wb + float(tc >> 15) * wc + float(td >> 15) * wd) / sum;
        stp = m >= 0.5;
    }
    if (pc.pass == 1 && stp) discard;
    if (pc.pass == 2 && !stp) discard;
    if (v_raw == 0) {
        // Modulation in the console's 5-bit steps: texel * colour / 16, colour 16 = unchanged.
        ivec3 m = clamp(ivec3(v_col.rgb * 31.875 + 0.001), 0, 31);
        if (pc.filt == 0) {
            ivec3 c = ivec3(col / kStep + 0.5);
            col = vec3(min((c * m) >> 4, ivec3(31))) * kStep;
        } else {
            col = min(col * vec3(m) / 16.0, vec3(31.0 * kStep));
        }
    }
    o_col = vec4(col, (stp || pc.set_mask != 0) ? 1.0 : 0.0);
}
