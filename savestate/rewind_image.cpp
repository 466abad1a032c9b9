// The rewind browser panel: a strip of the stored entries' pictures with the selected one
// enlarged at x 260, a title line and button hints; redrawn only when the list, the
// selection or the open state changed.
#include <cstdio>

#include "savestate/canvas.h"
#include "savestate/load_hooks.h"
#include "savestate/menu.h"
#include "savestate/rewind.h"
#include "savestate/rewind_internal.h"
#include "savestate/savestate_services.h"

using kv::canvas::Canvas;

namespace {

constexpr uint32_t kBg = 0xE0101218u, kAccent = 0xFFFFD24Du, kCounter = 0xFFE8E8E8u, kEmptyText = 0xFF888888u,
                   kLabel = 0xFFE2E5EBu, kHotkey = 0xFFAAAAAAu, kFrame = 0xFF3A3A3Au;
constexpr int kW = PSX_REWIND_PANEL_W, kH = PSX_REWIND_PANEL_H;
constexpr int kRewindAction = 5;

uint32_t s_panel[kW * kH];
// The s_panel pixels stand for this generation; a different one makes psx_rewind_overlay_image
// redraw.
uint32_t s_drawn_generation = 0;

// Scales the 128 x 96 picture by nearest sample: at w = 120, column 119 reads source column 126.
// Columns outside the panel are skipped one by one, so a card may hang over either side. Rows are
// not tested here, so y and h must keep the card inside kH.
void draw_card(const Canvas& c, int x, int y, int w, int h, int border, uint32_t frame, const uint32_t* thumb) {
    kv::canvas::fill_rect(c, x - border, y - border, w + 2 * border, h + 2 * border, frame);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const int px = x + i;
            if (px < 0 || px >= kW) continue;
            s_panel[(y + j) * kW + px] = thumb[(j * 96 / h) * 128 + i * 128 / w];
        }
}

void draw_panel() {
    const Canvas c{s_panel, kW, kH};
    using namespace kv::canvas;
    fill_rect(c, 0, 0, kW, kH, kBg);
    draw_text(c, 12, 8, "REWIND", kAccent, 1);
    const uint32_t count = psx_rewind_count();
    const int sel = psx_rewind_selected();
    char text[96];
    if (count) {
        std::snprintf(text, sizeof text, "%d / %u   F%u", sel + 1, count, psx_rewind_tick_at(uint32_t(sel)));
        draw_text(c, 120, 8, text, kCounter, 1);
    } else {
        draw_text(c, 120, 8, "NO SNAPSHOTS YET", kEmptyText, 1);
    }
    draw_button(c, 12, 156, 'd', kBg);
    draw_text(c, 36, 159, "SEEK", kLabel, 1);
    draw_button(c, 116, 156, 'x', kBg);
    draw_text(c, 140, 159, "LOAD", kLabel, 1);
    draw_button(c, 216, 156, 'o', kBg);
    draw_text(c, 240, 159, "CLOSE", kLabel, 1);
    const char* key = savestate_keymap_label(kRewindAction);
    std::snprintf(text, sizeof text, "%s MENU", key && *key ? key : "F8");
    draw_text(c, 512, 159, text, kHotkey, 1);

    for (uint32_t e = 0; e < count; ++e) {
        const int d = int(e) - sel;
        const bool is_sel = d == 0;
        const int w = is_sel ? 120 : 96, h = is_sel ? 90 : 72, y = is_sel ? 20 : 28;
        // Cards are 106 apart, which leaves 10 pixels between 96-wide ones. The selected card is
        // 24 wider, so those to its right shift by 24: d = -1 covers 154 to 249, the selected card
        // 260 to 379, and d = 1 starts at 390.
        const int x = 260 + 106 * d + (d > 0 ? 24 : 0);
        // Only cards wholly outside are dropped: d = 3 starts at 602 and is drawn in part, d = 4
        // would start at 708.
        if (x >= kW || x + w - 1 < 0) continue;
        draw_card(c, x, y, w, h, is_sel ? 3 : 1, is_sel ? kAccent : kFrame, psx_rewind_thumb_at(e));
    }
    s_drawn_generation = psx_rewind_panel_generation();
}

}  // namespace

extern "C" {

int psx_rewind_overlay_image(const uint32_t** pixels, int* width, int* height) {
    // A closed or nearly closed panel reports no picture, and the outputs are cleared so that a
    // caller keeps no old pointer or size.
    if (psx_rewind_slide() <= 0.01f) {
        if (pixels) *pixels = nullptr;
        if (width) *width = 0;
        if (height) *height = 0;
        return 0;
    }
    if (s_drawn_generation != psx_rewind_panel_generation()) draw_panel();
    if (pixels) *pixels = s_panel;
    if (width) *width = kW;
    if (height) *height = kH;
    return 1;
}

// The browser's tick runs before the paused frame is presented, so that frame follows the updated
// state.
void rewind_pause_present(void) {
    psx_rewind_present_tick(savestate_ticks_ms());
    savestate_pause_present();
}

}  // extern "C"
