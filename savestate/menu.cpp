/*
 * Draws the slot menu into one static picture and turns the host's menu choices into save or load
 * requests. The host's flag and slot (savestate_menu_open, savestate_menu_slot) are separate from
 * the pair the picture is drawn from (s_open, s_selected). Toggle, step and a successful submit
 * change the host's pair and pass it on through psx_savestate_menu_set_state. A change there, or a
 * note that slots changed, marks the picture stale, and the next overlay request redraws it. Both
 * kinds of request go through one gate that picks the offline or the netplay route.
 */
#include "savestate/menu.h"

#include <cstdio>
#include <ctime>

#include "runtime/core/session_port.h"
#include "platform/platform.h"
#include "savestate/canvas.h"
#include "savestate/load_hooks.h"
#include "savestate/savestate_services.h"
#include "savestate/slots.h"

using kv::canvas::Canvas;

namespace {

constexpr uint32_t kBg = 0xFF0F1118u, kBand = 0xFF171B25u, kAccent = 0xFFFFD24Du, kLight = 0xFFE2E5EBu,
                   kDim = 0xFFB8BDC8u, kPage = 0xFF7F8796u, kCard = 0xFF191D27u, kCardSel = 0xFF2B2830u,
                   kOutline = 0xFF303746u, kEmpty = 0xFF242A35u, kEmptyOutline = 0xFF3A4352u,
                   kEmptyText = 0xFF707887u, kTime = 0xFFB2B8C2u, kTimeSel = 0xFFFFFFFFu;
constexpr int kFooterTop = 426;
constexpr int kSaveStateMenuAction = 6;

bool s_open = false;
int s_selected = 0;
bool s_dirty = false;  // true: the picture shows the current state
uint32_t s_panel[PSX_MENU_W * PSX_MENU_H];
uint32_t s_thumbs[PSX_SAVE_SLOTS][PSX_THUMB_W * PSX_THUMB_H];
bool s_have_thumb[PSX_SAVE_SLOTS];

// Redraws the whole panel and re-reads the thumbnail of every slot, not just the three shown. That
// is why it runs only when the picture is stale.
void draw_menu() {
    const Canvas c{s_panel, PSX_MENU_W, PSX_MENU_H};
    using namespace kv::canvas;
    fill_rect(c, 0, 0, PSX_MENU_W, PSX_MENU_H, kBg);
    fill_rect(c, 0, 0, PSX_MENU_W, 46, kBand);
    draw_text(c, 24, 14, "SAVE STATES", kAccent, 2);
    const char* key = savestate_keymap_label(kSaveStateMenuAction);
    char text[96];
    std::snprintf(text, sizeof text, "%s MENU", key && *key ? key : "F7");
    draw_text(c, 432, 18, text, kDim, 1);

    for (int i = 0; i < PSX_SAVE_SLOTS; ++i)
        s_have_thumb[i] = savestate_read_thumb(i, s_thumbs[i], PSX_THUMB_W, PSX_THUMB_H);

    // Picks the first of three visible slots so that the selected one sits in the middle, except
    // at the ends. Selected 0 gives f = 0, selected 5 gives 4 (slots 4 to 6), and selected 11
    // gives 9 (slots 9 to 11). The upper limit of 10 relies on there being twelve slots.
    int f = s_selected < 1 ? 1 : s_selected;
    if (f > 10) f = 10;
    f -= 1;
    std::snprintf(text, sizeof text, "%02d-%02d / %02d", f + 1, f + 3, PSX_SAVE_SLOTS);
    draw_text(c, 24, 42, text, kPage, 1);

    for (int r = 0; r < 3; ++r) {
        // Cards start at 58, 172 and 286. The last ends at 394, clear of the footer band at 410.
        const int slot = f + r, y0 = 58 + 114 * r;
        const bool sel = slot == s_selected;
        fill_rect(c, 28, y0, 584, 108, sel ? kCardSel : kCard);
        stroke_rect(c, 28, y0, 584, 108, sel ? kAccent : kOutline);
        std::snprintf(text, sizeof text, "SLOT %02d", slot + 1);
        draw_text(c, 46, y0 + 18, text, sel ? kAccent : kLight, 1);
        if (s_have_thumb[slot]) {
            for (int j = 0; j < 102; ++j)
                for (int i = 0; i < 136; ++i) {
                    const int x = 146 + i, y = y0 + 3 + j;
                    // Nearest-pixel scaling from 128 x 96 to 136 x 102. The last column reads 135
                    // * 128 / 136 = 127 and the last row 101 * 96 / 102 = 95, so the source is
                    // never overrun. The OR makes the pixel opaque.
                    s_panel[y * PSX_MENU_W + x] = s_thumbs[slot][(j * 96 / 102) * PSX_THUMB_W + i * 128 / 136] | 0xFF000000u;
                }
        } else {
            fill_rect(c, 146, y0 + 3, 136, 102, kEmpty);
            stroke_rect(c, 146, y0 + 3, 136, 102, kEmptyOutline);
            draw_text(c, 197, y0 + 46, "NEW", kEmptyText, 1);
        }
        time_t when = 0;
        // Asked separately from the thumbnail, so a slot without a readable picture can still show
        // its save time.
        if (savestate_slot_mtime(slot, &when)) {
            struct tm local{};
            platform_local_time(int64_t(when), &local);
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
        } else {
            std::snprintf(text, sizeof text, "NEW SLOT");
        }
        draw_text(c, 306, y0 + 42, text, sel ? kTimeSel : kTime, 1);
        if (sel) draw_text(c, 524, y0 + 82, "SELECT", kAccent, 1);
    }

    fill_rect(c, 0, 410, PSX_MENU_W, 70, kBand);
    static const struct {
        int x;
        char glyph;
        const char* label;
    } hints[] = {{32, 'd', "SLOT"}, {132, 'x', "LOAD"}, {230, 's', "SAVE"}, {328, 'o', "BACK"}};
    for (const auto& h : hints) {
        draw_button(c, h.x, kFooterTop, h.glyph, kBand);
        draw_text(c, h.x + 24, 428, h.label, kLight, 1);
    }
    draw_text(c, 32, 454, "KEYS: ARROWS SLOT  ENTER/L LOAD  SHIFT+ENTER/S SAVE  ESC BACK", kDim, 1);
    s_dirty = true;
}

// In netplay only the host saves and loads, through the session's synchronised request.
int slot_request(int slot, int (*netplay)(int), int (*offline)(int)) {
    if (!psx_netplay_active()) return offline(slot);
    if (!psx_netplay_is_host()) {
        savestate_osd_push("Save states are host-only in netplay", 1500);
        return 0;
    }
    return netplay(slot);
}

}  // namespace

extern "C" {

int savestate_menu_open = 0;
int savestate_menu_slot = 0;

// Clamps the slot into range before comparing. Repeating the current state keeps the finished
// picture, so this may be called every frame without a redraw.
void psx_savestate_menu_set_state(int open, int slot) {
    if (slot < 0) slot = 0;
    if (slot > PSX_SAVE_SLOTS - 1) slot = PSX_SAVE_SLOTS - 1;
    if ((open != 0) != s_open || slot != s_selected) {
        s_open = open != 0;
        s_selected = slot;
        s_dirty = false;
    }
}

// The redraw, and with it the reading of thumbnails, waits for the next overlay request while the
// menu is open.
void psx_savestate_menu_note_slots_changed(void) { s_dirty = false; }

int psx_savestate_menu_needs_present(void) { return s_open; }

// Each output pointer may be null. The returned pixels are the static panel itself: the caller
// must not free them, and a later redraw overwrites them.
int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height) {
    if (!s_open) {
        if (pixels) *pixels = nullptr;
        if (width) *width = 0;
        if (height) *height = 0;
        return 0;
    }
    if (!s_dirty) draw_menu();
    if (pixels) *pixels = s_panel;
    if (width) *width = PSX_MENU_W;
    if (height) *height = PSX_MENU_H;
    return 1;
}

int savestate_action_save_slot(int slot) { return slot_request(slot, psx_netplay_request_save, savestate_request_save); }

// An empty slot is reported here, before the input guard is set or a request is made.
int savestate_action_load_slot(int slot) {
    if (!savestate_slot_exists(slot)) {
        char text[32];
        std::snprintf(text, sizeof text, "Slot %d is empty", slot + 1);
        savestate_osd_push(text, 1200);
        return 0;
    }
    savestate_set_input_guard();
    return slot_request(slot, psx_netplay_request_load, savestate_request_load);
}

int savestate_menu_submit(int save) {
    const int slot = savestate_menu_slot;
    const int ok = save ? savestate_action_save_slot(slot) : savestate_action_load_slot(slot);
    // A refused request leaves the menu open so that the user can choose again.
    if (ok && savestate_menu_open) {
        savestate_menu_open = 0;
        psx_savestate_menu_set_state(0, slot);
    }
    return ok;
}

void savestate_menu_toggle(void) {
    savestate_menu_open = !savestate_menu_open;
    if (!savestate_menu_open) savestate_osd_push("Save states closed", 800);
    psx_savestate_menu_set_state(savestate_menu_open, savestate_menu_slot);
}

void savestate_menu_step(int delta) {
    // The remainder of a negative number is negative in C++, hence the added slot count and second
    // modulo. From slot 0 with delta -1: -1 % 12 = -1, plus 12 is 11, so the last slot.
    savestate_menu_slot = ((savestate_menu_slot + delta) % PSX_SAVE_SLOTS + PSX_SAVE_SLOTS) % PSX_SAVE_SLOTS;
    psx_savestate_menu_set_state(savestate_menu_open, savestate_menu_slot);
}

}  // extern "C"
