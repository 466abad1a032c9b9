// Colour emoji and country flags for the launcher's texts. This build has no colour emoji
// rasteriser ("none"); the bundled flag sheet, when present, draws country flags.
#pragma once

#include <cstddef>
#include <cstdint>

struct ImFont;

struct EmojiImage {
    int32_t width, height;
    uint8_t* pixels;  // RGBA, straight alpha, rows top to bottom
};

bool recomp_emoji_scan(const char* text, size_t length, size_t start, size_t* out_pos, size_t* out_len);
bool recomp_emoji_render(const char* text, size_t length, int pixel_height, EmojiImage* image);
void recomp_emoji_free(EmojiImage* image);
const char* recomp_emoji_backend_name(void);
bool recomp_emoji_backend_available(void);
bool recomp_emoji_render_freetype(const char* text, size_t length, int pixel_height, EmojiImage* image);
const char* recomp_emoji_freetype_name(void);

bool recomp_emoji_flags_load(const char* path);
bool recomp_emoji_flags_available(void);
bool recomp_emoji_flags_has(char a, char b);
bool recomp_emoji_flags_code(const char* text, size_t length, char* a, char* b);
bool recomp_emoji_flags_render(char a, char b, int pixel_height, EmojiImage* image);

// The frame loop's share: sprites become atlas glyphs when a renderer made them.
void emoji_atlas_build(ImFont* base, float font_size);
void emoji_atlas_upload(void);
bool emoji_atlas_dirty(void);
