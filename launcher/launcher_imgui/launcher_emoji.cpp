#include "launcher/launcher_imgui/launcher_emoji.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

uint8_t* g_sheet = nullptr;
int g_sheet_w = 0, g_cell_w = 0, g_cell_h = 0;
bool g_present[26][26];

int letter_index(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    return -1;
}

}  // namespace

// No colour emoji rasteriser on this system: every rendering other than a flag fails.
const char* recomp_emoji_backend_name(void) { return "none"; }
bool recomp_emoji_backend_available(void) { return false; }
bool recomp_emoji_render_freetype(const char*, size_t, int, EmojiImage* image) {
    if (image) *image = EmojiImage{};
    return false;
}
const char* recomp_emoji_freetype_name(void) { return "none"; }

void recomp_emoji_free(EmojiImage* image) {
    if (!image) return;
    std::free(image->pixels);
    *image = EmojiImage{};
}

bool recomp_emoji_flags_load(const char* path) {
    if (!path || !*path) return false;
    int w = 0, h = 0, n = 0;
    uint8_t* px = stbi_load(path, &w, &h, &n, 4);
    if (!px) return false;
    if (w < 26 || h < 26 || w % 26 || h % 26) {
        stbi_image_free(px);
        return false;
    }
    if (g_sheet) stbi_image_free(g_sheet);
    g_sheet = px;
    g_sheet_w = w;
    g_cell_w = w / 26;
    g_cell_h = h / 26;
    for (int r = 0; r < 26; ++r)
        for (int c = 0; c < 26; ++c) {
            bool any = false;
            for (int y = 0; y < g_cell_h && !any; ++y)
                for (int x = 0; x < g_cell_w && !any; ++x)
                    any = px[(size_t(r * g_cell_h + y) * size_t(w) + size_t(c * g_cell_w + x)) * 4 + 3] != 0;
            g_present[r][c] = any;
        }
    return true;
}

bool recomp_emoji_flags_available(void) { return g_sheet != nullptr; }

bool recomp_emoji_flags_has(char a, char b) {
    const int i = letter_index(a), j = letter_index(b);
    return g_sheet && i >= 0 && j >= 0 && g_present[i][j];
}

bool recomp_emoji_flags_code(const char* text, size_t length, char* a, char* b) {
    if (!text || length != 8) return false;
    char out[2];
    for (int k = 0; k < 2; ++k) {
        const auto* u = reinterpret_cast<const unsigned char*>(text + 4 * k);
        // U+1F1E6..U+1F1FF: F0 9F 87 A6..BF
        if (u[0] != 0xF0 || u[1] != 0x9F || u[2] != 0x87 || u[3] < 0xA6 || u[3] > 0xBF) return false;
        out[k] = char('A' + (u[3] - 0xA6));
    }
    if (a) *a = out[0];
    if (b) *b = out[1];
    return true;
}

bool recomp_emoji_flags_render(char a, char b, int pixel_height, EmojiImage* image) {
    if (image) *image = EmojiImage{};
    const int i = letter_index(a), j = letter_index(b);
    if (!image || !g_sheet || i < 0 || j < 0 || !g_present[i][j] || pixel_height <= 0) return false;
    const int h = pixel_height;
    const int w = int(double(h) * g_cell_w / g_cell_h + 0.5);
    if (w <= 0) return false;
    auto* out = static_cast<uint8_t*>(std::calloc(size_t(w) * size_t(h), 4));
    if (!out) return false;
    const int x0 = j * g_cell_w, y0 = i * g_cell_h;
    for (int y = 0; y < h; ++y) {
        const int sy0 = int(double(y) * g_cell_h / h);
        const int sy1 = std::min(std::max(sy0 + 1, int(double(y + 1) * g_cell_h / h)), g_cell_h);
        for (int x = 0; x < w; ++x) {
            const int sx0 = int(double(x) * g_cell_w / w);
            const int sx1 = std::min(std::max(sx0 + 1, int(double(x + 1) * g_cell_w / w)), g_cell_w);
            double sa = 0, sc[3] = {0, 0, 0};
            int count = 0;
            for (int sy = sy0; sy < sy1; ++sy)
                for (int sx = sx0; sx < sx1; ++sx) {
                    const uint8_t* q = g_sheet + (size_t(y0 + sy) * size_t(g_sheet_w) + size_t(x0 + sx)) * 4;
                    const double al = q[3] / 255.0;
                    sa += al;
                    for (int c = 0; c < 3; ++c) sc[c] += q[c] * al;
                    ++count;
                }
            uint8_t* o = out + (size_t(y) * size_t(w) + size_t(x)) * 4;
            if (sa > 0 && count > 0) {
                for (int c = 0; c < 3; ++c) o[c] = uint8_t(std::clamp(int(sc[c] / sa + 0.5), 0, 255));
                o[3] = uint8_t(std::clamp(int(sa / count * 255.0 + 0.5), 0, 255));
            }
        }
    }
    image->width = w;
    image->height = h;
    image->pixels = out;
    return true;
}

bool recomp_emoji_render(const char* text, size_t length, int pixel_height, EmojiImage* image) {
    if (image) *image = EmojiImage{};
    if (!text || !length || pixel_height <= 0 || !image) return false;
    char a = 0, b = 0;
    if (recomp_emoji_flags_code(text, length, &a, &b) && recomp_emoji_flags_has(a, b))
        return recomp_emoji_flags_render(a, b, pixel_height, image);
    return false;  // no colour emoji back-end
}

// No sprite is ever rendered without a colour back-end, so the atlas needs nothing extra;
// flag sprites would need glyphs above U+FFFF, which this ImGui's 16-bit ranges cannot hold.
void emoji_atlas_build(ImFont*, float) {}
void emoji_atlas_upload(void) {}
bool emoji_atlas_dirty(void) { return false; }
