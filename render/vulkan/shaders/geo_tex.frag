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
layout(location = 9) flat in ivec4 w_tm;
layout(location = 10) flat in ivec4 w_bf;
layout(location = 11) flat in vec3 w_u;
layout(location = 12) flat in vec3 w_v;
layout(location = 13) flat in vec3 w_q;
layout(location = 14) flat in ivec3 w_c;
layout(location = 0) out vec4 o_col;

uint word_at(int x, int y) { return texelFetch(raw_vram, ivec2(x & 1023, y & 511), 0).r; }

uint texel_at(ivec2 iuv, bool lim) {
    int tu = iuv.x & 255, tv = iuv.y & 255;
    if (pc.tw.x != 0 || pc.tw.y != 0) {
        tu = (tu & ~(pc.tw.x * 8)) | ((pc.tw.z & pc.tw.x) * 8);
        tv = (tv & ~(pc.tw.y * 8)) | ((pc.tw.w & pc.tw.y) * 8);
    } else if (lim) {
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

uint texel(ivec2 iuv) { return texel_at(iuv, true); }

// The software renderer's triangle walk: rows from top to bottom, each edge at
// x0 + ceil(dx * k / h), the left column drawn and the right one not; attributes along the
// long and the short edge of the row, then across the span, without fused multiply-adds.
int edge_at(int x0, int dx, int h, int k) {
    if (h <= 0) return x0;
    int n = dx * k;
    return x0 + (n >= 0 ? (n + h - 1) / h : -((-n) / h));
}
struct Span { int X, left, right, xl, xs; bool upper, short_left; float tl, ts; };
bool walk_span(out Span sp) {
    int S = max(w_bf.w, 1);
    int X = int(gl_FragCoord.x), Y = int(gl_FragCoord.y);
    ivec2 T = w_tm.xy * S, M = w_tm.zw * S, B = w_bf.xy * S;
    int H = B.y - T.y, hTM = M.y - T.y, hMB = B.y - M.y;
    if (H <= 0 || Y < T.y || Y >= B.y) return false;
    sp.X = X;
    sp.xl = edge_at(T.x, B.x - T.x, H, Y - T.y);
    sp.upper = Y < M.y;
    sp.xs = sp.upper ? edge_at(T.x, M.x - T.x, hTM, Y - T.y) : edge_at(M.x, B.x - M.x, hMB, Y - M.y);
    sp.short_left = sp.xs < sp.xl;
    sp.left = min(sp.xl, sp.xs);
    sp.right = max(sp.xl, sp.xs);
    if (X < sp.left || X >= sp.right) return false;
    sp.tl = float(Y - T.y) / float(H);
    sp.ts = sp.upper ? float(Y - T.y) / float(hTM != 0 ? hTM : 1) : float(Y - M.y) / float(hMB != 0 ? hMB : 1);
    return true;
}
float across(vec3 a, Span sp, float tt) {
    precise float el = a.x + sp.tl * (a.z - a.x);
    precise float es = sp.upper ? a.x + sp.ts * (a.y - a.x) : a.y + sp.ts * (a.z - a.y);
    float L = sp.short_left ? es : el, R = sp.short_left ? el : es;
    precise float r = L + tt * (R - L);
    return r;
}
bool walk(out vec2 uv, out ivec3 shade) {
    Span sp;
    if (!walk_span(sp)) return false;
    float tt = float(sp.X - sp.left) / float(sp.xl == sp.xs ? 1 : sp.right - sp.left);
    float u = across(w_u, sp, tt), v = across(w_v, sp, tt);
    if (w_q.x > 0.0) {
        precise vec3 uq = w_u * w_q;
        precise vec3 vq = w_v * w_q;
        float q = across(w_q, sp, tt);
        if (q > 1e-12) {
            u = across(uq, sp, tt) / q;
            v = across(vq, sp, tt) / q;
        }
    }
    uv = clamp(vec2(u, v), -1e9, 1e9);
    shade = ivec3(0);
    if (w_bf.z == 2) {
        ivec3 cT = ivec3(w_c.x & 31, (w_c.x >> 5) & 31, (w_c.x >> 10) & 31);
        ivec3 cM = ivec3(w_c.y & 31, (w_c.y >> 5) & 31, (w_c.y >> 10) & 31);
        ivec3 cB = ivec3(w_c.z & 31, (w_c.z >> 5) & 31, (w_c.z >> 10) & 31);
        for (int k = 0; k < 3; k++) shade[k] = clamp(int(across(vec3(cT[k], cM[k], cB[k]), sp, tt)), 0, 31);
    }
    return true;
}

// The software renderer's filter: the nearest texel and its neighbour on each axis with 8-bit
// weights; zero texels lose their weight, a zero base texel is transparent.
ivec3 split5(uint t) { return ivec3(int(t & 31u), int((t >> 5) & 31u), int((t >> 10) & 31u)); }
uint bilinear_sw(vec2 uv) {
    vec2 fl = floor(uv);
    ivec2 i = ivec2(fl);
    ivec2 f = clamp(ivec2((uv - fl) * 256.0), 0, 255);
    ivec2 dn = ivec2(f.x < 128 ? -1 : 1, f.y < 128 ? -1 : 1);
    ivec2 wt = min(ivec2(128), abs(f - 128));
    uint t0 = texel(i);
    if (t0 == 0u) return 0u;
    uint t[4] = uint[4](t0, texel(ivec2(i.x + dn.x, i.y)), texel(ivec2(i.x, i.y + dn.y)), texel(i + dn));
    int w[4] = int[4]((256 - wt.x) * (256 - wt.y), wt.x * (256 - wt.y), (256 - wt.x) * wt.y, wt.x * wt.y);
    int sum = 0, smask = 0;
    ivec3 acc = ivec3(0);
    for (int k = 0; k < 4; k++) {
        if (k > 0 && t[k] == 0u) continue;
        sum += w[k];
        acc += w[k] * split5(t[k]);
        if ((t[k] & 0x8000u) != 0u) smask += w[k];
    }
    ivec3 c = acc / sum;
    uint o = uint(c.r) | (uint(c.g) << 5) | (uint(c.b) << 10);
    if (2 * smask >= sum) o |= 0x8000u;
    return o;
}

// Channels are stored as c * 8 / 255, so that the blend unit's 8-bit sums and halves truncate
// back to the console's 5-bit results.
const float kStep = 8.0 / 255.0;
vec3 rgb_of(uint t) { return vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u)) * kStep; }

void main() {
    vec2 uv = v_persp != 0 ? v_uv_persp : v_uv_affine;
    bool walked = w_bf.z != 0;
    ivec3 shade = ivec3(0);
    if (walked && !walk(uv, shade)) discard;
    vec3 col;
    bool stp;
    if (pc.filt == 0 || walked) {
        uint t = !walked ? texel(ivec2(floor(uv))) : pc.filt != 0 ? bilinear_sw(uv + vec2(pc.bias))
                                                                 : texel_at(ivec2(uv), false);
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
        ivec3 m = w_bf.z == 2 ? shade : clamp(ivec3(v_col.rgb * 31.875 + 0.001), 0, 31);
        if (pc.filt == 0 || walked) {
            ivec3 c = ivec3(col / kStep + 0.5);
            col = vec3(min((c * m) >> 4, ivec3(31))) * kStep;
        } else {
            col = min(col * vec3(m) / 16.0, vec3(31.0 * kStep));
        }
    }
    o_col = vec4(col, (stp || pc.set_mask != 0) ? 1.0 : 0.0);
}
