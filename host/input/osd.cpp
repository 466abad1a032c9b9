/*
 * Draws a timed message, a status line and a timed volume bar as small ARGB images, and places
 * them on the output with the rewind and menu images fetched through callbacks. The setters only
 * change state and mark cached images stale; the image getters end what has expired and rasterize
 * when needed. layout() calls those getters and returns placements, which either the CPU blitter
 * or the SDL texture path draws in order. The message and the status line share one text image.
 * State lives in file-level variables without locking, so calls must not overlap.
 */
#include "host/input/osd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/input/osd_font.h"
#include "host/input/pad_sampling.h"

namespace {

// Pixels are 0xAARRGGBB. These colours are fully opaque, so blend() copies them without mixing.
constexpr uint32_t kBackground = 0xFF202020u;
constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr uint32_t kFrame = 0xFFE0E0E0u;
constexpr int kTextHeight = 24;
constexpr int kVolW = 32, kVolH = 240;
constexpr size_t kMaxText = 63;

std::string s_msg;
bool s_active = false;
uint32_t s_expire_ms = 0;
std::string s_status_msg;
bool s_status_active = false;
bool s_status_dirty = false;  // the text image holds the status line
bool s_img_dirty = false;     // the text image matches the current text
int s_vol_pct = 100;
bool s_vol_active = false;
uint32_t s_vol_expire_ms = 0;
bool s_vol_dirty = false;  // the volume image matches s_vol_pct
// Requests one more presented frame after an overlay ends, because its pixels stay on screen until
// a frame is drawn without them.
bool s_needs_clear = false;
std::vector<uint32_t> s_img;
int s_img_w = 0, s_img_h = 0;
uint32_t s_vol_img[kVolW * kVolH];
OsdOverlaySources s_sources{};

// Textures of the SDL present path, one per overlay, and the renderer they belong to.
struct TextureSlot {
    SDL_Texture* tex = nullptr;
    int w = 0, h = 0;
    SDL_Renderer* renderer = nullptr;
};
TextureSlot s_textures[4];

// The signed difference survives the wrap of the 32-bit millisecond counter: with until 0xFFFFFFF0
// and a clock of 0x10 it is 0x20, so the time has passed. This holds for deadlines less than 2^31
// ms away.
bool expired(uint32_t until) { return int32_t(input_now_ms() - until) >= 0; }

// A zero or negative duration becomes two seconds.
uint32_t deadline(int duration_ms) { return input_now_ms() + uint32_t(duration_ms <= 0 ? 2000 : duration_ms); }

// The next character of UTF-8 text (U+FFFD for a byte that starts no valid sequence).
uint32_t next_code(const std::string& text, size_t& i) {
    // The index moves past the lead byte before the checks, so a malformed sequence still makes
    // progress; the bytes after it are then decoded on their own.
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    if (c < 0x80) return c;
    const int more = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
    if (more == 0 || i + size_t(more) > text.size()) return 0xFFFD;
    // The mask keeps the payload bits of the lead byte. For C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 |
    // 0x29 gives U+00E9.
    uint32_t code = c & (0x3Fu >> more);
    for (int k = 0; k < more; ++k) {
        const unsigned char t = static_cast<unsigned char>(text[i + size_t(k)]);
        if ((t & 0xC0) != 0x80) return 0xFFFD;
        code = code << 6 | (t & 0x3Fu);
    }
    i += size_t(more);
    return code;
}

// The glyph of a character; a missing one is a question mark.
bool glyph_for(uint32_t code, uint64_t* bits) {
    if (code >= 32 && code <= 126) return *bits = kOsdFont8x8[code - 32], true;
    for (const OsdExtraGlyph& g : kOsdExtraGlyphs)
        if (g.code == code) return *bits = g.bits, true;
    *bits = kOsdFont8x8['?' - 32];
    return false;
}

std::vector<uint32_t> codes_of(const std::string& text) {
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < text.size();) codes.push_back(next_code(text, i));
    return codes;
}

// At most kMaxText bytes, never ending inside a character.
std::string cut_text(const char* text) {
    // The limit counts bytes, not characters. If a two-byte character occupies bytes 62 and 63,
    // text[63] is a continuation byte, so n drops to 62 and the whole character is left out.
    size_t n = std::min(std::strlen(text), kMaxText);
    if (n < std::strlen(text))
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return std::string(text, n);
}

void rasterize_text(const std::string& text) {
    const std::vector<uint32_t> codes = codes_of(text);
    const int n = int(std::min<size_t>(codes.size(), 64));
    // A character cell is 16 pixels wide and the image has a margin of 4 on each side, so three
    // characters give 16 * 3 + 8 = 56 pixels.
    s_img_w = std::clamp(16 * n + 8, 1, 1032);
    s_img_h = kTextHeight;
    s_img.assign(size_t(s_img_w) * kTextHeight, kBackground);
    for (int i = 0; i < n; ++i) {
        uint64_t glyph = 0;
        glyph_for(codes[size_t(i)], &glyph);
        for (int row = 0; row < 8; ++row)
            for (int col = 0; col < 8; ++col) {
                // The lowest bit is the glyph's top left pixel, with eight bits to a row; each set
                // bit becomes a 2 x 2 block.
                if (!((glyph >> (8 * row + col)) & 1u)) continue;
                const int x = 4 + 16 * i + 2 * col, y = 4 + 2 * row;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        if (x + dx < s_img_w) s_img[size_t(y + dy) * size_t(s_img_w) + size_t(x + dx)] = kWhite;
            }
    }
}

void rasterize_volume() {
    for (int y = 0; y < kVolH; ++y)
        for (int x = 0; x < kVolW; ++x) {
            const bool frame = y < 4 || y >= kVolH - 4 || x < 4 || x >= kVolW - 4;
            s_vol_img[y * kVolW + x] = frame ? kFrame : kBackground;
        }
    // The bar fills upwards inside the 4-pixel frame, which leaves 240 - 8 = 232 rows. At 50
    // percent h is (11600 + 50) / 100 = 116, filling rows 120 to 235.
    const int h = s_vol_pct > 0 ? (std::min(s_vol_pct, 100) * 232 + 50) / 100 : 0;
    for (int y = 236 - h; y <= 235; ++y)
        for (int x = 4; x <= 27; ++x) s_vol_img[y * kVolW + x] = kWhite;
    s_vol_dirty = true;
}

// A shown message whose time has come is ended here, at the first query after it.
bool message_live() {
    if (!s_active) return false;
    if (!expired(s_expire_ms)) return true;
    s_active = false;
    s_msg.clear();
    // The text image still holds the ended message; marking it stale makes a waiting status line
    // be drawn again.
    s_img_dirty = false;
    s_needs_clear = true;
    return false;
}

bool volume_live() {
    // Unlike the message, an expired bar keeps its image valid, since that depends on the
    // percentage alone.
    if (!s_vol_active) return false;
    if (!expired(s_vol_expire_ms)) return true;
    s_vol_active = false;
    s_needs_clear = true;
    return false;
}

bool anything_shown() { return s_active || s_status_active || s_vol_active; }

// The values index s_textures, so another slot needs a larger array.
enum Slot { kSlotText, kSlotVolume, kSlotRewind, kSlotMenu };

// The pixels are borrowed from the overlay that supplied them, so a placement is meant to be drawn
// at once and not kept.
struct Placement {
    Slot slot;
    const uint32_t* px;
    int w, h;
    SDL_Rect dst;
};

// Where each overlay goes on a W x H output, in drawing order.
std::vector<Placement> layout(int W, int H) {
    if (W <= 0 || H <= 0) W = 640, H = 480;
    // Overlays grow in whole steps so that their pixels stay even: a height of 1080 gives scale 2
    // and a margin of 16.
    const int e = std::clamp(H / 480, 1, 8);
    const int m = 8 * e;
    std::vector<Placement> out;
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    if (host_osd_image(&px, &w, &h)) out.push_back({kSlotText, px, w, h, {m, m, w * e, h * e}});
    if (host_osd_volume_image(&px, &w, &h)) {
        int x = W - m - 32 * e;
        if (x < 0) x = m;
        const int y = 240 * e <= H ? (H - 240 * e) / 2 : m;
        out.push_back({kSlotVolume, px, w, h, {x, y, w * e, h * e}});
    }
    // The getters above have just ended whatever expired. If nothing is left, the frame being laid
    // out is already the one without overlays, so the pending clear is fulfilled.
    if (!anything_shown()) s_needs_clear = false;
    if (s_sources.rewind_image && s_sources.rewind_image(&px, &w, &h) && px) {
        // The panel is 176 rows per 480 of output height. At 1080 that is 396, and a slide of 0.5
        // puts its top at 1080 - 198 = 882, with the lower half below the edge.
        const int u = H * 176 >= 3840 ? H * 176 / 480 : 176;
        const float slide = s_sources.rewind_slide ? s_sources.rewind_slide() : 1.0f;
        out.push_back({kSlotRewind, px, w, h, {0, H - int(std::lround(double(u) * slide)), W, u}});
    }
    // Placed last, so the menu covers the other overlays, stretched to the full output.
    if (s_sources.menu_image && s_sources.menu_image(&px, &w, &h) && px) out.push_back({kSlotMenu, px, w, h, {0, 0, W, H}});
    return out;
}

uint32_t blend(uint32_t src, uint32_t dst) {
    const uint32_t a = src >> 24;
    if (a == 0xFF) return src;
    uint32_t out = 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t s = (src >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
        // Adding 127 rounds to the nearest value: white at alpha 128 over 0x20 gives (32640 + 4064
        // + 127) / 255 = 144.
        out |= ((s * a + d * (255 - a) + 127) / 255) << shift;
    }
    return out;
}

// Nearest-neighbour scaled, clipped to the frame, alpha-blended.
void blit(uint32_t* frame, int W, int H, int pitch, const Placement& p) {
    if (p.w <= 0 || p.h <= 0 || p.dst.w <= 0 || p.dst.h <= 0) return;
    // Clipping limits only the destination range; the source position is still measured from the
    // unclipped corner, so a panel partly off the frame is cut and not squeezed.
    const int x0 = std::max(p.dst.x, 0), x1 = std::min(p.dst.x + p.dst.w, W);
    const int y0 = std::max(p.dst.y, 0), y1 = std::min(p.dst.y + p.dst.h, H);
    for (int y = y0; y < y1; ++y) {
        const int sy = int(int64_t(y - p.dst.y) * p.h / p.dst.h);
        uint32_t* row = frame + size_t(y) * size_t(pitch);
        for (int x = x0; x < x1; ++x) {
            const int sx = int(int64_t(x - p.dst.x) * p.w / p.dst.w);
            row[x] = blend(p.px[size_t(sy) * size_t(p.w) + size_t(sx)], row[x]);
        }
    }
}

void sdl_blit_argb(SDL_Renderer* r, TextureSlot& slot, const Placement& p) {
    // The texture is reused while size and renderer stay the same. After a failed creation the
    // slot is empty, so the next draw tries again.
    if (!slot.tex || slot.w != p.w || slot.h != p.h || slot.renderer != r) {
        // A texture of another renderer went with it; only our own renderer's is freed here.
        if (slot.tex && slot.renderer == r) SDL_DestroyTexture(slot.tex);
        slot.tex = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, p.w, p.h);
        slot.w = p.w;
        slot.h = p.h;
        slot.renderer = r;
        if (!slot.tex) return;
        SDL_SetTextureBlendMode(slot.tex, SDL_BLENDMODE_BLEND);
    }
    void* dst = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(slot.tex, nullptr, &dst, &pitch) != 0) return;
    // Rows are copied one by one because the locked texture's pitch, in bytes, may be larger than
    // the image row.
    for (int y = 0; y < p.h; ++y)
        std::memcpy(static_cast<uint8_t*>(dst) + size_t(y) * size_t(pitch), p.px + size_t(y) * size_t(p.w),
                    size_t(p.w) * 4);
    SDL_UnlockTexture(slot.tex);
    SDL_RenderCopy(r, slot.tex, nullptr, &p.dst);
}

}  // namespace

int host_osd_font_covers(const char* text) {
    uint64_t bits = 0;
    // Null or empty text has no character to miss and returns 1.
    for (uint32_t code : codes_of(text ? text : ""))
        if (!glyph_for(code, &bits)) return 0;
    return 1;
}

void host_osd_push(const char* text, int duration_ms) {
    // Empty text is ignored and does not end a message already shown.
    if (!text || !*text) return;
    s_msg = cut_text(text);
    s_active = true;
    s_expire_ms = deadline(duration_ms);
    s_img_dirty = false;
    s_needs_clear = false;
}

void host_osd_set_status(const char* text) {
    if (text && *text) {
        s_status_msg = cut_text(text);
        s_status_active = true;
        // Only the status image goes stale; a message on screen keeps its image and the new status
        // line waits behind it.
        s_status_dirty = false;
        return;
    }
    if (s_status_active) s_needs_clear = true;
    s_status_active = false;
    s_status_dirty = false;
}

void host_osd_show_volume(int percent, int duration_ms) {
    const int p = std::clamp(percent, 0, 100);
    // Showing the same percentage again extends the time without redrawing the bar.
    if (p != s_vol_pct) s_vol_dirty = false;
    s_vol_pct = p;
    s_vol_active = true;
    s_vol_expire_ms = deadline(duration_ms);
}

int host_osd_needs_present(void) {
    int need = 0;
    if (s_sources.rewind_needs_present && s_sources.rewind_needs_present()) need = 1;
    if (s_sources.menu_needs_present && s_sources.menu_needs_present()) need = 1;
    if (message_live() || s_status_active) need = 1;
    if (s_vol_active) {
        // Called for its side effect of ending an expired bar.
        volume_live();
        need = 1;  // an expired bar still needs the frame that removes it
    }
    return need || s_needs_clear;
}

int host_osd_image(const uint32_t** pixels, int* width, int* height) {
    const std::string* text = nullptr;
    if (message_live()) {
        // The shared image is redrawn if it is stale or was last used for the status line.
        if (!s_img_dirty || s_status_dirty) {
            rasterize_text(s_msg);
            s_img_dirty = true;
            s_status_dirty = false;
        }
        text = &s_msg;
    } else if (s_status_active) {
        if (!s_status_dirty || !s_img_dirty) {
            rasterize_text(s_status_msg);
            s_img_dirty = true;
            s_status_dirty = true;
        }
        text = &s_status_msg;
    }
    if (pixels) *pixels = text ? s_img.data() : nullptr;
    if (width) *width = text ? s_img_w : 0;
    if (height) *height = text ? s_img_h : 0;
    return text ? 1 : 0;
}

int host_osd_volume_image(const uint32_t** pixels, int* width, int* height) {
    const bool live = volume_live();
    if (live && !s_vol_dirty) rasterize_volume();
    if (pixels) *pixels = live ? s_vol_img : nullptr;
    if (width) *width = live ? kVolW : 0;
    if (height) *height = live ? kVolH : 0;
    return live ? 1 : 0;
}

void host_osd_present_done(void) {
    // Does the same as layout(), for a caller that takes the images itself and never composites
    // here.
    if (!anything_shown()) s_needs_clear = false;
}

void host_osd_set_overlay_sources(const OsdOverlaySources& sources) { s_sources = sources; }

int host_osd_rewind_image(const uint32_t** pixels, int* width, int* height) {
    return s_sources.rewind_image && s_sources.rewind_image(pixels, width, height) && pixels && *pixels ? 1 : 0;
}

float host_osd_rewind_slide(void) { return s_sources.rewind_slide ? s_sources.rewind_slide() : 1.f; }

int host_osd_menu_image(const uint32_t** pixels, int* width, int* height) {
    return s_sources.menu_image && s_sources.menu_image(pixels, width, height) && pixels && *pixels ? 1 : 0;
}

void host_osd_composite(uint32_t* frame, int width, int height, int pitch) {
    if (!frame || width <= 0 || height <= 0 || pitch < width) return;
    for (const Placement& p : layout(width, height)) blit(frame, width, height, pitch, p);
}

void host_osd_draw_sdl(SDL_Renderer* renderer) {
    if (!renderer) return;
    int W = 0, H = 0;
    // A logical size, when set, is the coordinate space SDL_RenderCopy uses; it is zero when
    // unset, and then the real output size applies.
    SDL_RenderGetLogicalSize(renderer, &W, &H);
    if (W <= 0 || H <= 0) SDL_GetRendererOutputSize(renderer, &W, &H);
    for (const Placement& p : layout(W, H)) sdl_blit_argb(renderer, s_textures[p.slot], p);
}

void host_osd_release_textures(void) {
    for (TextureSlot& t : s_textures) {
        if (t.tex) SDL_DestroyTexture(t.tex);
        // Clearing the slot makes the next draw create a new texture instead of using the
        // destroyed one.
        t = {};
    }
}

void host_osd_reset(void) {
    s_msg.clear();
    s_status_msg.clear();
    s_active = s_status_active = s_status_dirty = s_img_dirty = s_vol_active = s_vol_dirty = s_needs_clear = false;
    s_vol_pct = 100;
    s_img.clear();
    s_img_w = s_img_h = 0;
    s_sources = {};
    // This destroys textures, so their renderer must still exist.
    host_osd_release_textures();
}
