#version 450
// Untextured fragment. A walked triangle takes the software renderer's span-walk pixels and
// colours: edge colours cut toward the upper vertex, span colours toward the left end.
layout(location = 0) noperspective in vec4 v_col;
layout(location = 1) flat in ivec4 v_tm;
layout(location = 2) flat in ivec4 v_bf;
layout(location = 3) flat in ivec3 v_cols;
layout(location = 0) out vec4 o_col;

// x0 + ceil(dx * k / h): where the software renderer's fixed-point edge walk lands.
int edge_at(int x0, int dx, int h, int k) {
    if (h <= 0) return x0;
    int n = dx * k;
    return x0 + (n >= 0 ? (n + h - 1) / h : -((-n) / h));
}
ivec3 ch(int c) { return ivec3(c & 31, (c >> 5) & 31, (c >> 10) & 31); }

bool walk(out vec3 col) {
    int S = max(v_bf.w, 1);
    int X = int(gl_FragCoord.x), Y = int(gl_FragCoord.y);
    ivec2 T = v_tm.xy * S, M = v_tm.zw * S, B = v_bf.xy * S;
    int H = B.y - T.y, hTM = M.y - T.y, hMB = B.y - M.y;
    if (H <= 0 || Y < T.y || Y >= B.y) return false;
    int xl = edge_at(T.x, B.x - T.x, H, Y - T.y);
    bool upper = Y < M.y;
    int xs = upper ? edge_at(T.x, M.x - T.x, hTM, Y - T.y) : edge_at(M.x, B.x - M.x, hMB, Y - M.y);
    bool short_left = xs < xl;
    int left = min(xl, xs), right = max(xl, xs);
    if (X < left || X >= right) return false;
    float tl = float(Y - T.y) / float(H);
    float ts = upper ? float(Y - T.y) / float(hTM != 0 ? hTM : 1) : float(Y - M.y) / float(hMB != 0 ? hMB : 1);
    ivec3 cT = ch(v_cols.x), cM = ch(v_cols.y), cB = ch(v_cols.z);
    ivec3 s0 = upper ? cT : cM, s1 = upper ? cM : cB;
    ivec3 cl = cT + ivec3(tl * vec3(cB - cT));
    ivec3 cs = s0 + ivec3(ts * vec3(s1 - s0));
    ivec3 L = short_left ? cs : cl, R = short_left ? cl : cs;
    float tt = float(X - left) / float(right - left);
    // Channels stored as c * 8 / 255, as everywhere in the scaled image.
    col = vec3(clamp(L + ivec3(tt * vec3(R - L)), 0, 31)) * (8.0 / 255.0);
    return true;
}

void main() {
    if (v_bf.z != 0) {
        vec3 col;
        if (!walk(col)) discard;
        o_col = vec4(col, v_col.a);
        return;
    }
    o_col = v_col;
}
