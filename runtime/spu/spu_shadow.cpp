#include "runtime/spu/spu_shadow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"

namespace {

struct ShadowState {
    int cfg;
    int enabled = -1;  // -1 until decided
    SpuShadowFrame tap[SPU_SHADOW_TAP_FRAMES];
    int tap_frames;
    float out_l[SPU_SHADOW_TAP_FRAMES], out_r[SPU_SHADOW_TAP_FRAMES];
    ShadowVerifier verifier;
    ShadowInfo info;
    bool reason_pending;
};

ShadowState sh;

constexpr int kWindow = 1024, kLagSpan = 56, kPaired = kWindow - kLagSpan;

double pearson(const float (*pts)[4], int a_col, int a0, int b_col, int b0, int n, bool* valid) {
    double ma = 0, mb = 0;
    for (int k = 0; k < n; ++k) {
        ma += pts[a0 + k][a_col];
        mb += pts[b0 + k][b_col];
    }
    ma /= n;
    mb /= n;
    double va = 0, vb = 0, cov = 0;
    for (int k = 0; k < n; ++k) {
        const double x = pts[a0 + k][a_col] - ma, y = pts[b0 + k][b_col] - mb;
        va += x * x;
        vb += y * y;
        cov += x * y;
    }
    va /= n;
    vb /= n;
    cov /= n;
    *valid = va > 1e-12 && vb > 1e-12;
    return *valid ? cov / std::sqrt(va * vb) : 0.0;
}

// One full window of 1,024 points: 0 (silent or calibration), 1 healthy, 2 unhealthy.
int evaluate(ShadowVerifier* v) {
    double c = 0, s = 0;
    for (int k = 0; k < kWindow; ++k) {
        c += (v->points[k][0] + v->points[k][1]) * 0.5;
        s += (v->points[k][2] + v->points[k][3]) * 0.5;
    }
    c /= kWindow;
    s /= kWindow;
    if (c < 0.002) return 0;
    const double ratio = s / c;
    double var = 0;
    for (int k = 0; k < kWindow; ++k)
        for (int side = 0; side < 2; ++side) {
            const double x = v->points[k][side] - c;
            var += x * x;
        }
    var /= 2.0 * kWindow;
    double e;
    if (var <= 1e-10) {
        e = 1.0;
    } else {
        bool any = false;
        double best = 0;
        for (int lag = 0; lag <= kLagSpan; lag += 2) {
            double sum = 0;
            int sides = 0;
            for (int side = 0; side < 2; ++side) {
                bool ok = false;
                const double r = pearson(v->points, side, kLagSpan, side + 2, kLagSpan - lag, kPaired, &ok);
                if (ok) {
                    sum += r;
                    ++sides;
                }
            }
            if (!sides) continue;
            const double val = sum / sides;
            if (!any || val > best) best = val;
            any = true;
        }
        e = any ? best : 0.0;
    }
    v->last_corr = float(e);
    v->last_ratio = float(ratio);
    if (!v->calibrated && e >= 0.7 && ratio >= 0.2 && ratio <= 5.0 && (ratio < 0.85 || ratio > 1.15) &&
        v->cal_count < 6) {
        v->cal_samples[v->cal_count % 3] = float(ratio);
        ++v->cal_count;
        if (v->cal_count >= 3) {
            const double h = (double(v->cal_samples[0]) + v->cal_samples[1] + v->cal_samples[2]) / 3.0;
            bool close = true;
            for (float x : v->cal_samples) close = close && std::fabs(x / h - 1.0) < 0.1;
            if (close) {
                v->gain = std::clamp(float(v->gain / h), 0.25f, 4.0f);
                v->calibrated = 1;
                v->strikes = 0;
            }
        }
        return 0;
    }
    const bool in_level = ratio >= 0.55 && ratio <= 1.6;
    const bool healthy = e >= 0.5 && in_level;
    if (v->active) {
        if (healthy) {
            v->strikes = std::max(0, v->strikes - 1);
        } else if (++v->strikes >= 3) {
            std::snprintf(v->reason, sizeof v->reason,
                          "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)", e,
                          ratio);
            v->active = 0;
            v->streak = 0;
            v->strikes = 0;
            v->required_streak = std::min(16, v->required_streak * 2);
            ++v->degradations;
        }
    } else if (healthy) {
        if (++v->streak >= v->required_streak) {
            v->active = 1;
            v->strikes = 0;
        }
    } else {
        v->streak = 0;
    }
    v->low_corr = e < 0.5 && in_level;
    return healthy ? 1 : 2;
}

}  // namespace

extern "C" {

void spu_shadow_set_enabled(int on) {
    sh.cfg = on != 0;
    sh.enabled = -1;
}

int spu_shadow_enabled(void) {
    if (sh.enabled < 0) {
        sh.enabled = kv::switch_on_or(kv::Switch::AudioShadow, sh.cfg != 0) ? 1 : 0;
    }
    return sh.enabled;
}

void shadow_verifier_init(ShadowVerifier* v) {
    if (!v) return;
    std::memset(v, 0, sizeof *v);
    v->gain = 1.0f;
    v->required_streak = 1;
}

void spu_shadow_reset(void) {
    shadow_verifier_init(&sh.verifier);
    std::memset(&sh.info, 0, sizeof sh.info);
    sh.info.enabled = uint32_t(spu_shadow_enabled());
    sh.info.gain = 1.0f;
    sh.reason_pending = false;
}

SpuShadowFrame* spu_shadow_tap_buffer(void) { return sh.tap; }
int spu_shadow_tap_count(void) { return sh.tap_frames; }
void spu_shadow_tap_set_count(int frames) { sh.tap_frames = std::clamp(frames, 0, SPU_SHADOW_TAP_FRAMES); }

int shadow_verifier_judge(ShadowVerifier* v, float cl, float cr, float sl, float sr) {
    if (!v) return 0;
    const float x[4] = {cl, cr, sl, sr};
    for (int k = 0; k < 4; ++k) v->follow[k] += (std::fabs(x[k]) - v->follow[k]) * 0.0075f;
    if (++v->decim < 64) return 0;
    v->decim = 0;
    std::memcpy(v->points[v->point_count], v->follow, sizeof v->follow);
    if (++v->point_count < kWindow) return 0;
    v->point_count = 0;
    return evaluate(v);
}

void spu_shadow_process(int16_t* frames, int count) {
    if (!frames || count < 1 || !spu_shadow_enabled() || sh.tap_frames == 0) return;
    const int n = std::min(count, sh.tap_frames);
    ShadowVerifier& v = sh.verifier;
    for (int i = 0; i < n; ++i) {
        const SpuShadowFrame& f = sh.tap[i];
        float l = 0, r = 0;
        if (f.spu_enabled) {
            for (const SpuShadowVoice& vo : f.voices) {
                if (!vo.present) continue;
                const float p0 = vo.s[0] / 32768.0f, p1 = vo.s[1] / 32768.0f, p2 = vo.s[2] / 32768.0f,
                            p3 = vo.s[3] / 32768.0f, t = vo.frac;
                const float a1 = 0.5f * p2 - 0.5f * p0;
                const float a2 = p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3;
                const float a3 = -0.5f * p0 + 1.5f * p1 - 1.5f * p2 + 0.5f * p3;
                const float c = ((a3 * t + a2) * t + a1) * t + p1;
                const float o = float(vo.env) * (1.0f / 32768.0f) * c;
                l += o * float(vo.vol_l) * (1.0f / 16384.0f);
                r += o * float(vo.vol_r) * (1.0f / 16384.0f);
            }
            l *= float(f.main_l) * (1.0f / 16384.0f) * v.gain;
            r *= float(f.main_r) * (1.0f / 16384.0f) * v.gain;
        }
        sh.out_l[i] = l;
        sh.out_r[i] = r;
    }
    const int was_active = v.active;
    const uint64_t degr = v.degradations;
    for (int i = 0; i < n; ++i)
        shadow_verifier_judge(&v, frames[2 * i] / 32768.0f, frames[2 * i + 1] / 32768.0f, sh.out_l[i], sh.out_r[i]);
    if (v.degradations != degr) sh.reason_pending = true;
    sh.info.enabled = 1;
    sh.info.active = uint32_t(v.active);
    sh.info.degradations = v.degradations;
    sh.info.correlation = v.last_corr;
    sh.info.level_ratio = v.last_ratio;
    sh.info.gain = v.gain;
    if (was_active && !v.active && sh.reason_pending) {
        std::memcpy(sh.info.reason, v.reason, sizeof sh.info.reason);
        std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 %s\n", v.reason);
        sh.reason_pending = false;
    }
    if (v.active) {
        for (int i = 0; i < n; ++i) {
            frames[2 * i] = int16_t(std::clamp(sh.out_l[i] * 32768.0f, -32768.0f, 32767.0f));
            frames[2 * i + 1] = int16_t(std::clamp(sh.out_r[i] * 32768.0f, -32768.0f, 32767.0f));
        }
    }
}

void spu_shadow_get_info(ShadowInfo* out) {
    if (out) std::memcpy(out, &sh.info, sizeof sh.info);
}

}  // extern "C"
