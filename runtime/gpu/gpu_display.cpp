// 24-bit display (packed RGB rows, the upload extent and present hold) and the display colour
// model: a table from every 15-bit colour to what a chosen kind of television shows.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/switches.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_state.h"

namespace {

// The cached colour table and the setting it was built from. A change of kind only clears
// lut_init; the next 15-bit pixel read then calls rebuild_lut. A null lut is a valid result and
// means raw colours.
struct ScreenModel {
    int kind_cfg;     // 0 raw, 1 crt, 2 composite, 3 trinitron
    int lut_init;     // 0: rebuild before the next use
    ColorLut* lut;
};
ScreenModel s_screen = {0, 0, nullptr};

// The mask wraps y over 512 rows, so a display that starts near the bottom continues at row 0: y
// 513 reads row 1.
inline const uint8_t* vram_bytes_row(int32_t y) {
    return reinterpret_cast<const uint8_t*>(vram + (y & 0x1FF) * GPU_VRAM_WIDTH);
}

struct Mat3 {
    double m[3][3];
};

// Accumulates into r, which therefore has to start zeroed.
Mat3 mul(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}

// Adjugate divided by the determinant. The determinant is not tested, so the input must be
// non-singular; for primaries that means three points that are not on one line.
Mat3 inverse(const Mat3& a) {
    const double(*m)[3] = a.m;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 r;
    r.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

// RGB-to-XYZ of three primaries (x, y) under the D65 white point.
Mat3 rgb_to_xyz(const double prim[3][2]) {
    const double wx = 0.3127, wy = 0.329;
    Mat3 p;
    for (int c = 0; c < 3; ++c) {
        const double x = prim[c][0], y = prim[c][1];
        // Each column is one primary's XYZ at luminance 1, before its real share of white is
        // known.
        p.m[0][c] = x / y;
        p.m[1][c] = 1.0;
        p.m[2][c] = (1.0 - x - y) / y;
    }
    const double white[3] = {wx / wy, 1.0, (1.0 - wx - wy) / wy};
    const Mat3 inv = inverse(p);
    for (int c = 0; c < 3; ++c) {
        // Solves for the weights that make the three columns add up to white, so RGB (1, 1, 1)
        // lands exactly on the white point. The inverse was taken beforehand, which lets p be
        // scaled in place.
        const double s = inv.m[c][0] * white[0] + inv.m[c][1] * white[1] + inv.m[c][2] * white[2];
        for (int r = 0; r < 3; ++r) p.m[r][c] *= s;
    }
    return p;
}

double srgb_encode(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }

// Clamps, then rounds to nearest: 0.5 gives 128 and anything from 1.0 up gives 255.
uint8_t to_byte(double v) {
    if (v < 0) return 0;
    return uint8_t((v < 1.0 ? v : 1.0) * 255.0 + 0.5);
}

// Frees the old table before choosing a new one. lut_init is set even when the kind is raw or the
// allocation fails, so pixel reads do not retry until the kind changes.
void rebuild_lut(void) {
    color_lut_destroy(s_screen.lut);
    s_screen.lut = nullptr;
    int kind = s_screen.kind_cfg;
    // A recognised switch text overrides the configured kind; a null or unknown one leaves kind as
    // it was.
    screen_kind_from_name(kv::switch_text(kv::Switch::Screen), &kind);
    if (kind != 0) {
        // The negative strength asks color_lut_create for the kind's own default, and gamut 0
        // selects the sRGB primaries.
        const ColorLutParams p{kind, -1.0, 0};
        s_screen.lut = color_lut_create(&p);
        if (s_screen.lut && color_lut_is_passthrough(s_screen.lut)) {
            color_lut_destroy(s_screen.lut);
            s_screen.lut = nullptr;
        }
    }
    s_screen.lut_init = 1;
}

}  // namespace

extern "C" {

// ---- 24-bit display ----

int gpu_display_is_depth24(void) { return g_gpu.display_depth & 1; }

void gpu_depth24_present_row(const GpuDisplayInfo* info, int32_t row, uint32_t* out, int32_t count) {
    if (!info || !out || count <= 0) return;
    const uint8_t* line = vram_bytes_row(info->display_y + row);
    // VRAM columns are two bytes wide, so the column is doubled to a byte offset and wrapped
    // within the 2048-byte row.
    const int32_t start = (2 * info->display_x) & 0x7FE;
    // Counts the whole 3-byte pixels left in the row; the last may start at byte 2045. With
    // display_x 1000, start is 2000 and 16 pixels fit. The rest of the output becomes opaque black
    // instead of wrapping.
    const int32_t fit = start <= 2045 ? (2045 - start) / 3 + 1 : 0;
    const int32_t n = count < fit ? count : fit;
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t* p = line + start + 3 * i;
        out[i] = 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    for (int32_t i = n; i < count; ++i) out[i] = 0xFF000000u;
}

// Limits a row to the pixels that uploads have covered. Outside 24-bit mode count passes through
// unchanged; with no upload noted the limit is 0.
int32_t gpu_depth24_rgb_limit(int32_t x, int32_t count) {
    if (count == 0 || !gpu_display_is_depth24()) return count;
    const int32_t extent = g_gpu.s_d24_upload_x1;
    if (extent == 0) return 0;
    const int32_t col = x & 0x3FF;
    // Columns to bytes: an extent of 480 seen from column 0 is 960 bytes, enough for 320 pixels.
    const int32_t bytes = (extent - col) * 2;
    if (col < extent && bytes > 3) return bytes / 3 < count ? bytes / 3 : count;
    return 0;
}

// gpu_depth24_note_upload only ever grows the extent, so this is how it shrinks again.
void gpu_depth24_upload_span_reset(void) { g_gpu.s_d24_upload_x1 = 0; }

// Uses up one held present per call: a hold of 2 returns 1, 1, then 0. While it is above zero,
// gpu_depth24_note_upload ignores uploads.
int gpu_depth24_present_hold_tick(void) {
    if (g_gpu.s_d24_present_hold > 0) {
        --g_gpu.s_d24_present_hold;
        return 1;
    }
    return 0;
}

void gpu_depth24_on_savestate_loaded(void) { g_gpu.s_d24_present_hold = 0; }

void gpu_depth24_note_upload(int32_t x, int32_t w) {
    GpuState& s = g_gpu;
    // Uploads narrower than 256 columns do not count towards the extent.
    if (!s.display_depth || w < 256 || s.s_d24_present_hold > 0) return;
    // The extent stops at the row's end: x 800 with w 320 gives 1024, not 1120.
    const int32_t right = x + w < 1024 ? x + w : 1024;
    if (right > s.s_d24_upload_x1) s.s_d24_upload_x1 = right;
}

// ---- colour model ----

int screen_kind_from_name(const char* name, int* kind) {
    // On failure *kind is left untouched; rebuild_lut relies on that to keep its configured value.
    if (!name || !kind) return 0;
    // The position in this table is the kind number used throughout, so the order must not change.
    static const char* const kNames[4] = {"raw", "crt", "composite", "trinitron"};
    for (int i = 0; i < 4; ++i)
        if (std::strcmp(name, kNames[i]) == 0) {
            *kind = i;
            return 1;
        }
    return 0;
}

// An out-of-range kind becomes raw. Setting the same kind again keeps the present table.
void gpu_set_screen_kind(int kind) {
    if (kind < 0 || kind > 3) kind = 0;
    if (kind != s_screen.kind_cfg) {
        s_screen.kind_cfg = kind;
        s_screen.lut_init = 0;
    }
}

// The caller owns the result and frees it with color_lut_destroy; null means the allocation
// failed. Entries are three bytes, red first, indexed by the 15-bit colour, and the buffer's last
// byte is the passthrough flag.
ColorLut* color_lut_create(const ColorLutParams* params) {
    ColorLut* lut = new (std::nothrow) ColorLut;
    if (!lut) return nullptr;
    uint8_t* b = lut->bytes;
    if (!params || params->kind <= 0 || params->kind > 3) {
        for (uint32_t c = 0; c < 32768; ++c)
            for (int ch = 0; ch < 3; ++ch) {
                const uint32_t v = (c >> (5 * ch)) & 31;
                // Copies the top bits into the low ones so the full range is reached: 31 becomes
                // 255 and 16 becomes 132.
                b[3 * c + ch] = uint8_t((v << 3) | (v >> 2));
            }
        b[COLOR_LUT_BYTES - 1] = 1;
        return lut;
    }
    static const double kCrt[3][2] = {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}};
    static const double kTrinitron[3][2] = {{0.625, 0.34}, {0.28, 0.595}, {0.155, 0.07}};
    static const double kSrgb[3][2] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
    static const double kWide[3][2] = {{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}};
    double gamma, gain, floor;
    const int kind = params->kind;
    if (kind == 3) {
        gamma = 2.35;
        gain = 0.95;
        floor = 0.002;
    } else {
        // Strength only bends the gamma, up to 2.8 at strength 1. The composite default of 0.25
        // gives 2.5, and crt stays at 2.4.
        double strength = params->strength < 0 ? (kind == 2 ? 0.25 : 0.0) : params->strength;
        gamma = 2.4 + 0.4 * (strength < 1.0 ? strength : 1.0);
        gain = kind == 2 ? 0.90 : 0.92;
        floor = kind == 2 ? 0.012 : 0.004;
    }
    // Phosphor RGB to XYZ, then XYZ to the output gamut. Both sides share one white point, so
    // greys stay neutral.
    const Mat3 m = mul(inverse(rgb_to_xyz(params->gamut == 1 ? kWide : kSrgb)),
                       rgb_to_xyz(kind == 3 ? kTrinitron : kCrt));
    // Linear light for the 32 channel levels, worked out once instead of for each of the 32768
    // colours.
    double level[32];
    for (int v = 0; v < 32; ++v) {
        const double l = gain * std::pow(v / 31.0, gamma);
        level[v] = l < 1.0 ? l : 1.0;
    }
    for (uint32_t c = 0; c < 32768; ++c) {
        const double in[3] = {level[c & 31], level[(c >> 5) & 31], level[(c >> 10) & 31]};
        for (int r = 0; r < 3; ++r) {
            double v = m.m[r][0] * in[0] + m.m[r][1] * in[1] + m.m[r][2] * in[2];
            // A phosphor colour outside the output gamut gives values below 0 or above 1. Clamping
            // before the lift keeps the result between floor and 1.
            v = v < 0 ? 0 : v > 1 ? 1 : v;
            // Raises black without moving white. Composite black becomes 0.012, which encodes to
            // byte 29; trinitron black ends at 7.
            v = v * (1.0 - floor) + floor;
            b[3 * c + r] = to_byte(srgb_encode(v));
        }
    }
    b[COLOR_LUT_BYTES - 1] = 0;
    return lut;
}

void color_lut_destroy(ColorLut* lut) { delete lut; }

uint8_t color_lut_is_passthrough(const ColorLut* lut) { return lut ? lut->bytes[COLOR_LUT_BYTES - 1] : 0; }

// Bit 15 is masked off the index. A null table leaves the outputs unwritten.
void color_lut_map555(const ColorLut* lut, uint16_t color, uint8_t* r, uint8_t* g, uint8_t* b) {
    if (!lut) return;
    const uint8_t* e = lut->bytes + 3 * (color & 0x7FFF);
    if (r) *r = e[0];
    if (g) *g = e[1];
    if (b) *b = e[2];
}

void gpu_display_pixel_rgb(const GpuDisplayInfo* info, int32_t x, int32_t y, uint8_t* r, uint8_t* g,
                           uint8_t* b) {
    // Black is the answer for a null info or a 24-bit pixel outside the row.
    uint8_t rr = 0, gg = 0, bb = 0;
    if (info && info->depth24) {
        const int32_t o = 2 * (info->display_x & 0x3FF) + 3 * x;
        if (o >= 0 && o + 2 < 2048) {
            const uint8_t* p = vram_bytes_row(info->display_y + y) + o;
            rr = p[0];
            gg = p[1];
            bb = p[2];
        }
    } else if (info) {
        // Unlike the 24-bit path, both coordinates wrap around VRAM here.
        const uint16_t p = vram[((info->display_y + y) & 0x1FF) * GPU_VRAM_WIDTH + ((info->display_x + x) & 0x3FF)];
        if (!s_screen.lut_init) rebuild_lut();
        if (s_screen.lut) {
            color_lut_map555(s_screen.lut, p, &rr, &gg, &bb);
        } else {
            // Without a table the low three bits stay zero, so full white is 248 per channel, not
            // 255.
            rr = uint8_t((p & 0x1F) << 3);
            gg = uint8_t(((p >> 5) & 0x1F) << 3);
            bb = uint8_t(((p >> 10) & 0x1F) << 3);
        }
    }
    if (r) *r = rr;
    if (g) *g = gg;
    if (b) *b = bb;
}

uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int32_t x, int32_t y) {
    uint8_t r, g, b;
    gpu_display_pixel_rgb(info, x, y, &r, &g, &b);
    return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
}

}  // extern "C"
