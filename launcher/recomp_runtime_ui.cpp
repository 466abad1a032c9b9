/*
 * Implements an in-game settings menu as a state machine plus a software renderer that draws it
 * into a 32-bit pixel buffer. Items come from a config and are grouped into sections by name; the
 * user moves between a section list and the items of one section. Input goes through
 * recomp_runtime_ui_handle_input, which moves the cursor or passes the current item to
 * recomp_runtime_ui_adjust_current, and that reads and writes values through the config's
 * callbacks. The UI object holds the cursor, open state and status message, while the values
 * themselves stay with the host. The renderer reads the same state on each draw and also counts
 * down the status message.
 */
#include "launcher/recomp_runtime_ui.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr const char* kDefaultSection = "Settings";
// Counted in rendered frames rather than time: the renderer takes one off per draw while the menu
// is open.
constexpr int kStatusFrames = 90;

// Null and empty section names both fall back to the default, so such items share a section with
// items explicitly named "Settings".
const char* section_of(const RecompRuntimeUiItem& it) {
    return (it.section && *it.section) ? it.section : kDefaultSection;
}

// Text longer than the status field is cut by snprintf. The size comes from sizeof, so status has
// to remain an array member, not a pointer.
void set_status(RecompRuntimeUi* ui, const char* text) {
    std::snprintf(ui->status, sizeof ui->status, "%s", text);
    ui->status_frames = kStatusFrames;
}

void tell_open(RecompRuntimeUi* ui, int open) {
    if (ui->config.on_open_changed) ui->config.on_open_changed(ui->config.user, open);
}

// Null when the cursor points past the end of its section or the section index is out of range, so
// callers check the result.
const RecompRuntimeUiItem* current_item(const RecompRuntimeUi* ui) {
    return recomp_runtime_ui_section_item(ui, size_t(ui->section), size_t(ui->item));
}

// Number of entries of a choice: its label count, else its whole value range.
int64_t choice_entries(const RecompRuntimeUiItem& it) {
    if (it.choice_count > 0) return int64_t(it.choice_count);
    // Widened to 64 bits because the full int32 range has 2^32 entries. A max below min gives zero
    // or less, which recomp_runtime_ui_adjust_current rejects before wrapping.
    return int64_t(it.max) - int64_t(it.min) + 1;
}

// Remainder that stays in 0..n-1 for negative v, since % takes the sign of the dividend: wrap(-1,
// 3) computes -1 and returns 2. n must be positive.
int64_t wrap(int64_t v, int64_t n) {
    const int64_t r = v % n;
    return r < 0 ? r + n : r;
}

// Index of a choice's value among its entries, or -1.
int64_t choice_index(const RecompRuntimeUiItem& it, int32_t v) {
    const int64_t n = choice_entries(it);
    // With a value table, entries can hold arbitrary values and need a search; the table must have
    // as many elements as choice_entries reports. Without one, entry i stands for min + i.
    if (it.choice_values) {
        for (int64_t i = 0; i < n; ++i)
            if (it.choice_values[i] == v) return i;
        return -1;
    }
    const int64_t i = int64_t(v) - it.min;
    return (i >= 0 && i < n) ? i : -1;
}

}  // namespace

extern "C" {

// Builds the UI and its section list, returning null for a missing or empty item list or when
// memory runs out. The config is copied shallowly, so the item array and its strings must outlive
// the UI. Release the result with recomp_runtime_ui_destroy.
RecompRuntimeUi* recomp_runtime_ui_create(const RecompRuntimeUiConfig* config) {
    if (!config || !config->items || config->item_count == 0) return nullptr;
    auto* ui = static_cast<RecompRuntimeUi*>(std::calloc(1, sizeof(RecompRuntimeUi)));
    if (!ui) return nullptr;
    ui->config = *config;
    // There can be no more sections than items, so item_count slots are enough.
    ui->sections = static_cast<const char**>(std::calloc(config->item_count, sizeof(const char*)));
    if (!ui->sections) {
        std::free(ui);
        return nullptr;
    }
    for (size_t i = 0; i < config->item_count; ++i) {
        const char* name = section_of(config->items[i]);
        bool seen = false;
        // Sections keep the order in which their names first appear: items in Display, Graphics,
        // Display give two sections, Display then Graphics. The stored names are borrowed
        // pointers, not copies.
        for (size_t s = 0; s < ui->section_count && !seen; ++s) seen = std::strcmp(ui->sections[s], name) == 0;
        if (!seen) ui->sections[ui->section_count++] = name;
    }
    return ui;
}

// Assembles an item list from the flag bits and the caller's extra items, then hands it to
// recomp_runtime_ui_create. The three arrays allocated here have to live as long as the UI, so it
// takes ownership of them on success.
RecompRuntimeUi* recomp_runtime_ui_create_standard(const RecompRuntimeUiStandardConfig* sc) {
    if (!sc) return nullptr;
    static const char* const kFullscreen[] = {"Windowed", "Borderless", "Exclusive"};
    static const char* const kTexture[] = {"Nearest", "Linear"};
    static const char* const kFmv[] = {"Nearest", "Bilinear", "Sharp", "Bicubic"};
    // Zero or a negative maximum selects the default of 8.
    const int32_t wmax = sc->window_scale_max > 0 ? sc->window_scale_max : 8;
    const int32_t rmax = sc->resolution_scale_max > 0 ? sc->resolution_scale_max : 8;

    auto* view_labels = static_cast<const char**>(std::calloc(3, sizeof(const char*)));
    auto* view_values = static_cast<int32_t*>(std::calloc(3, sizeof(int32_t)));
    // 17 is the number of entries in the rows table below; it has to grow with that table, or the
    // copy loop could write past the end.
    auto* items = static_cast<RecompRuntimeUiItem*>(
        std::calloc(17 + sc->extra_item_count, sizeof(RecompRuntimeUiItem)));
    // One check covers all three allocations, because free accepts null for whichever of them
    // failed.
    if (!view_labels || !view_values || !items) {
        std::free(view_labels);
        std::free(view_values);
        std::free(items);
        return nullptr;
    }
    size_t views = 0;
    view_labels[views] = sc->native_label ? sc->native_label : "Native";
    // Labels and values are filled in step because optional modes may be left out. With only flag
    // 4 set, the labels are native and adaptive and the values are 0 and 2, so an entry's index is
    // not its value.
    view_values[views++] = 0;
    if (sc->view_mode_flags & 2) {
        view_labels[views] = sc->fixed_label ? sc->fixed_label : "16:9 fixed";
        view_values[views++] = 1;
    }
    if (sc->view_mode_flags & 4) {
        view_labels[views] = sc->adaptive_label ? sc->adaptive_label : "Adaptive";
        view_values[views++] = 2;
    }

    // Pairs an item with the position of its bit in the config's flags.
    struct Row {
        int bit;
        RecompRuntimeUiItem item;
    };
    using T = RecompRuntimeUiItem;
    // The array order is the order on screen, independent of the bit numbers; bit 16 sits between
    // 6 and 7 to keep the two filters together. The view mode row points at the arrays built
    // above, and its count limits it to the modes that were added.
    const Row rows[] = {
        {0, T{"display.fullscreen", "Display", "Fullscreen", "Choose windowed or fullscreen output.",
              RECOMP_RUNTIME_UI_CHOICE, 0, 2, 1, kFullscreen, 3, nullptr}},
        {1, T{"display.window_scale", "Display", "Window scale", "Resize the window in native-size steps.",
              RECOMP_RUNTIME_UI_RANGE, 1, wmax, 1, nullptr, 0, nullptr}},
        {2, T{"display.view_mode", "Display", "View mode", "Native, fixed widescreen, or live window aspect.",
              RECOMP_RUNTIME_UI_CHOICE, 0, 2, 1, view_labels, views, view_values}},
        {3, T{"display.widescreen_hud", "Display", "Edge HUD", "Anchor status groups to widescreen edges.",
              RECOMP_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0, nullptr}},
        {4, T{"graphics.integer_scale", "Graphics", "Integer scaling", "Snap output to whole native-pixel multiples.",
              RECOMP_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0, nullptr}},
        {5, T{"graphics.linear_filter", "Graphics", "Linear filter", "Smooth the final game image.",
              RECOMP_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0, nullptr}},
        {6, T{"graphics.texture_filter", "Graphics", "Texture filtering", "Choose nearest or linear sampling.",
              RECOMP_RUNTIME_UI_CHOICE, 0, 1, 1, kTexture, 2, nullptr}},
        {16, T{"graphics.fmv_filter", "Graphics", "FMV filtering", "Choose how full-motion video is scaled up.",
               RECOMP_RUNTIME_UI_CHOICE, 0, 3, 1, kFmv, 4, nullptr}},
        {7, T{"graphics.resolution_scale", "Graphics", "Resolution scale", "Set the internal rendering resolution.",
              RECOMP_RUNTIME_UI_RANGE, 1, rmax, 1, nullptr, 0, nullptr}},
        {8, T{"graphics.color_correction", "Graphics", "Color correction",
              "Use display-aware handheld color correction.", RECOMP_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0, nullptr}},
        {9, T{"graphics.lcd_ghosting", "Graphics", "LCD ghosting", "Simulate the original LCD response.",
              RECOMP_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0, nullptr}},
        {10, T{"audio.enabled", "Audio", "Audio", "Enable or mute game audio output.", RECOMP_RUNTIME_UI_TOGGLE, 0, 1,
               1, nullptr, 0, nullptr}},
        {11, T{"audio.volume", "Audio", "Volume", "Set the in-game mixer volume.", RECOMP_RUNTIME_UI_RANGE, 0, 100, 5,
               nullptr, 0, nullptr}},
        {12, T{"system.resume", "System", "Resume game", "Close settings and return to the game.",
               RECOMP_RUNTIME_UI_ACTION, 0, 0, 0, nullptr, 0, nullptr}},
        {13, T{"system.save_state", "System", "Save state", "Save the current state.", RECOMP_RUNTIME_UI_ACTION, 0, 0,
               0, nullptr, 0, nullptr}},
        {14, T{"system.load_state", "System", "Load state", "Load the current state slot.", RECOMP_RUNTIME_UI_ACTION,
               0, 0, 0, nullptr, 0, nullptr}},
        {15, T{"system.reset", "System", "Reset game", "Reset the emulated machine.", RECOMP_RUNTIME_UI_ACTION, 0, 0,
               0, nullptr, 0, nullptr}},
    };
    size_t count = 0;
    for (const Row& r : rows)
        if (sc->flags & (uint64_t(1) << r.bit)) items[count++] = r.item;
    // Extra items follow the standard ones, but one that names an existing section such as "Audio"
    // joins that section after its standard items. Only the structs are copied, so their strings
    // must stay valid.
    for (size_t i = 0; sc->extra_items && i < sc->extra_item_count; ++i) items[count++] = sc->extra_items[i];

    RecompRuntimeUiConfig cfg = sc->base;
    cfg.items = items;
    cfg.item_count = count;
    // With no flag set and no extra items, count is 0 and creation fails here, which is why the
    // arrays are released below.
    RecompRuntimeUi* ui = recomp_runtime_ui_create(&cfg);
    if (!ui) {
        std::free(view_labels);
        std::free(view_values);
        std::free(items);
        return nullptr;
    }
    // Ownership passes only after creation succeeded; from here on recomp_runtime_ui_destroy frees
    // the arrays.
    ui->owned_items = items;
    ui->owned_view_labels = view_labels;
    ui->owned_view_values = view_values;
    return ui;
}

void recomp_runtime_ui_destroy(RecompRuntimeUi* ui) {
    if (!ui) return;
    // The host is told of the close while the object is still whole, so the callback runs before
    // anything is freed.
    if (ui->open) tell_open(ui, 0);
    std::free(ui->sections);
    // These three are null for a UI made directly by recomp_runtime_ui_create, since calloc
    // cleared them, and free then does nothing. A caller's own item array is therefore not freed.
    std::free(ui->owned_items);
    std::free(ui->owned_view_labels);
    std::free(ui->owned_view_values);
    std::free(ui);
}

int recomp_runtime_ui_is_open(const RecompRuntimeUi* ui) { return ui && ui->open ? 1 : 0; }

int recomp_runtime_ui_wants_text_input(const RecompRuntimeUi* ui) {
    return ui && ui->open && ui->text_entry ? 1 : 0;
}

// Starts at the section list with the previously selected section still chosen. Calling it on an
// open menu returns to that list without notifying the host again.
void recomp_runtime_ui_open(RecompRuntimeUi* ui) {
    if (!ui) return;
    ui->item = 0;
    ui->in_section = 0;
    if (!ui->open) {
        ui->open = 1;
        tell_open(ui, 1);
    }
}

void recomp_runtime_ui_close(RecompRuntimeUi* ui) {
    if (!ui) return;
    ui->text_entry = 0;
    if (ui->open) {
        // State is updated before the callback, so a host that queries the UI from inside it
        // already sees the menu closed.
        ui->open = 0;
        ui->in_section = 0;
        tell_open(ui, 0);
    }
}

// An out-of-range index is ignored and leaves the current position unchanged.
void recomp_runtime_ui_enter_section(RecompRuntimeUi* ui, size_t section) {
    if (!ui || section >= ui->section_count) return;
    ui->section = section;
    ui->item = 0;
    ui->in_section = 1;
}

// Keeps the section index, so the list cursor lands on the section just left.
void recomp_runtime_ui_leave_section(RecompRuntimeUi* ui) {
    if (!ui) return;
    ui->in_section = 0;
    ui->item = 0;
}

size_t recomp_runtime_ui_section_item_count(const RecompRuntimeUi* ui, size_t section) {
    if (!ui || section >= ui->section_count) return 0;
    size_t n = 0;
    for (size_t i = 0; i < ui->config.item_count; ++i)
        if (std::strcmp(section_of(ui->config.items[i]), ui->sections[section]) == 0) ++n;
    return n;
}

// Finds the n-th item of a section by counting down n over matching items only, so a section's
// items need not be adjacent in the config. The pointer refers into the config's item array and
// must not be freed; null means n is past the section's end.
const RecompRuntimeUiItem* recomp_runtime_ui_section_item(const RecompRuntimeUi* ui, size_t section, size_t n) {
    if (!ui || section >= ui->section_count) return nullptr;
    for (size_t i = 0; i < ui->config.item_count; ++i) {
        const RecompRuntimeUiItem& it = ui->config.items[i];
        if (std::strcmp(section_of(it), ui->sections[section]) != 0) continue;
        if (n == 0) return &it;
        --n;
    }
    return nullptr;
}

// Without an is_enabled callback every item counts as enabled. ui must not be null here, nor in
// recomp_runtime_ui_current_value.
int recomp_runtime_ui_item_enabled(const RecompRuntimeUi* ui, const RecompRuntimeUiItem* item) {
    if (!ui->config.is_enabled) return 1;
    return ui->config.is_enabled(ui->config.user, item) ? 1 : 0;
}

int recomp_runtime_ui_current_value(const RecompRuntimeUi* ui, const RecompRuntimeUiItem* item, int32_t* out) {
    if (!ui->config.get_value || !out) return 0;
    return ui->config.get_value(ui->config.user, item, out) ? 1 : 0;
}

void recomp_runtime_ui_current_text(const RecompRuntimeUi* ui, const RecompRuntimeUiItem* item, char* buffer,
                                    size_t capacity) {
    if (!buffer || capacity == 0) return;
    buffer[0] = '\0';
    if (ui && item && ui->config.get_text) {
        // A failed read gives an empty string, discarding whatever the callback may have written.
        if (!ui->config.get_text(ui->config.user, item, buffer, capacity)) buffer[0] = '\0';
        // Guarantees a terminator even when the callback filled the whole buffer.
        buffer[capacity - 1] = '\0';
    }
}

// Null text is stored as an empty string. The status message and on_saved follow only when the
// host accepted the text.
int recomp_runtime_ui_commit_text(RecompRuntimeUi* ui, const RecompRuntimeUiItem* item, const char* text) {
    if (!ui || !item || !ui->config.set_text) return 0;
    if (!ui->config.set_text(ui->config.user, item, text ? text : "")) return 0;
    set_status(ui, "Saved");
    if (ui->config.on_saved) ui->config.on_saved(ui->config.user);
    return 1;
}

// Acts on the selected item: accept starts text entry or runs an action, while toggles, ranges and
// choices step to a new value. repeat marks a held key, which may step ranges and choices but does
// not flip a toggle or trigger an action again.
void recomp_runtime_ui_adjust_current(RecompRuntimeUi* ui, int direction, int accept, int repeat) {
    const RecompRuntimeUiItem* it = current_item(ui);
    if (!it || !recomp_runtime_ui_item_enabled(ui, it)) return;
    const int dir = direction < 0 ? -1 : 1;
    const RecompRuntimeUiConfig& c = ui->config;
    switch (it->type) {
    case RECOMP_RUNTIME_UI_TEXT:
        if (!accept || repeat) return;
        // The buffer is cleared first so that nothing of an earlier, longer text remains behind
        // the new one.
        std::memset(ui->text_buffer, 0, sizeof ui->text_buffer);
        recomp_runtime_ui_current_text(ui, it, ui->text_buffer, sizeof ui->text_buffer);
        ui->text_entry = 1;
        return;
    case RECOMP_RUNTIME_UI_ACTION:
        if (!accept || repeat) return;
        if (c.activate && c.activate(c.user, it)) set_status(ui, "Done");
        return;
    case RECOMP_RUNTIME_UI_TOGGLE:
    case RECOMP_RUNTIME_UI_RANGE:
    case RECOMP_RUNTIME_UI_CHOICE:
        break;
    default:
        return;
    }
    int32_t v = 0;
    // A value is changed relative to the host's current one, so both callbacks are needed and a
    // failed read stops the change.
    if (!c.set_value || !c.get_value || !c.get_value(c.user, it, &v)) return;
    int32_t next = v;
    if (it->type == RECOMP_RUNTIME_UI_TOGGLE) {
        if (repeat) return;
        next = v == 0 ? 1 : 0;
    } else if (it->type == RECOMP_RUNTIME_UI_RANGE) {
        // A step of zero or less becomes 1, so the item can still move.
        const int64_t step = std::max<int64_t>(it->step, 1);
        const int64_t lo = std::min(it->min, it->max), hi = std::max(it->min, it->max);
        // Added in 64 bits so that values near the int32 limits cannot overflow before clamping.
        // Volume 98 with step 5 goes to 103 and is clamped to 100.
        next = int32_t(std::clamp<int64_t>(int64_t(v) + dir * step, lo, hi));
    } else {
        const int64_t n = choice_entries(*it);
        if (n < 1) return;
        if (it->choice_values) {
            // A current value missing from the table counts as entry 0, so stepping right from it
            // selects entry 1.
            const int64_t i = std::max<int64_t>(choice_index(*it, v), 0);
            // Steps by index, not value: with values {0, 2}, going left from 0 gives wrap(0 + 2 -
            // 1, 2) = 1 and selects 2.
            next = it->choice_values[wrap(i + n + dir, n)];
        } else {
            // Entries are consecutive from min, and the ends join: with min 0 and three entries,
            // going right from 2 gives wrap(2 + 1 + 3, 3) = 0.
            next = int32_t(it->min + wrap(int64_t(v) - it->min + dir + n, n));
        }
    }
    // A range already at its limit or a choice with one entry ends here, without a write or a
    // "Saved" message.
    if (next == v) return;
    if (!c.set_value(c.user, it, next)) return;
    set_status(ui, "Saved");
    if (c.on_saved) c.on_saved(c.user);
}

// Returns 1 when the menu consumed the input. While closed it takes only a fresh menu press; while
// open it takes everything, releases and unknown actions included, so the host can keep that input
// from the game.
int recomp_runtime_ui_handle_input(RecompRuntimeUi* ui, int action, int pressed, int repeat) {
    if (!ui) return 0;
    if (!ui->open) {
        if (action != RECOMP_RUNTIME_UI_INPUT_MENU || !pressed || repeat) return 0;
        recomp_runtime_ui_open(ui);
        return 1;
    }
    if (!pressed) return 1;
    switch (action) {
    case RECOMP_RUNTIME_UI_INPUT_BACK:
        // Holding back leaves one level only; a new press is needed to close the menu from the
        // section list.
        if (repeat) break;
        if (ui->in_section)
            recomp_runtime_ui_leave_section(ui);
        else
            recomp_runtime_ui_close(ui);
        break;
    case RECOMP_RUNTIME_UI_INPUT_MENU:
        if (!repeat) recomp_runtime_ui_close(ui);
        break;
    case RECOMP_RUNTIME_UI_INPUT_UP:
    case RECOMP_RUNTIME_UI_INPUT_DOWN: {
        const int dir = action == RECOMP_RUNTIME_UI_INPUT_UP ? -1 : 1;
        if (ui->in_section) {
            if (ui->section >= ui->section_count) {
                ui->item = 0;
                break;
            }
            const size_t n = recomp_runtime_ui_section_item_count(ui, size_t(ui->section));
            // The modulo first brings a stale index into range, then the step wraps: with three
            // items, up from 0 goes to 2. An empty section is skipped, as wrap would divide by
            // zero.
            if (n > 0) ui->item = uint64_t(wrap(int64_t(ui->item % n) + dir, int64_t(n)));
        } else if (ui->section_count > 0) {
            const size_t n = ui->section_count;
            ui->section = uint64_t(wrap(int64_t(ui->section % n) + dir, int64_t(n)));
        }
        break;
    }
    case RECOMP_RUNTIME_UI_INPUT_LEFT:
    case RECOMP_RUNTIME_UI_INPUT_RIGHT:
        if (ui->in_section)
            recomp_runtime_ui_adjust_current(ui, action == RECOMP_RUNTIME_UI_INPUT_LEFT ? -1 : 1, 0, repeat);
        break;
    case RECOMP_RUNTIME_UI_INPUT_ACCEPT:
        // Accept passes direction 1, so on a range or choice it works like a press of right.
        if (ui->in_section)
            recomp_runtime_ui_adjust_current(ui, 1, 1, repeat);
        else if (!repeat)
            recomp_runtime_ui_enter_section(ui, size_t(ui->section));
        break;
    default:
        break;
    }
    return 1;
}

}  // extern "C"

// ---- the software renderer -------------------------------------------------------------------

namespace {

struct Palette {
    // Colours are 24-bit values without alpha; fill adds an opaque alpha when it writes them.
    uint32_t text, dim, accent, panel, rule, selection;
};

// Per system id, matched by the id's first letters ignoring case; the last entry serves any other.
struct SystemPalette {
    const char* prefix;
    Palette palette;
};
// No prefix here begins another, so the order does not affect the match; a new entry that breaks
// this must have the longer prefix first. An id such as "gbc" matches "gb".
constexpr SystemPalette kPalettes[] = {
    {"ps", {0xE8EBF5, 0x7D89A2, 0x2D7CFF, 0x121725, 0x283147, 0x202C45}},
    {"snes", {0xECEAF6, 0x8C88A8, 0x7366D9, 0x16142A, 0x2E2A4E, 0x262244}},
    {"sfc", {0xECEAF6, 0x8C88A8, 0x7366D9, 0x16142A, 0x2E2A4E, 0x262244}},
    {"nes", {0xF4EAEA, 0x9C8888, 0xD9333F, 0x1E1416, 0x42282C, 0x3A2226}},
    {"fc", {0xF4EAEA, 0x9C8888, 0xD9333F, 0x1E1416, 0x42282C, 0x3A2226}},
    {"n64", {0xE6F2EA, 0x84A08C, 0x33A659, 0x121E16, 0x264030, 0x1E3426}},
    {"gb", {0xEEF2DE, 0x94A07C, 0x8CB333, 0x181C10, 0x343C22, 0x2C341C}},
};
constexpr Palette kFallbackPalette = {0xEBEDF6, 0x8690A8, 0x9A5CFF, 0x131A28, 0x2B3550, 0x242F46};

// A null or unmatched id gets kFallbackPalette. The reference is to a constant, so it stays valid.
const Palette& palette_for(const char* id) {
    if (id)
        for (const SystemPalette& p : kPalettes)
            if (strncasecmp(id, p.prefix, std::strlen(p.prefix)) == 0) return p.palette;
    return kFallbackPalette;
}

// 5x7 glyphs from blank (32) to underscore (95); bit 4 is the leftmost column.
constexpr uint8_t kGlyphs[64][7] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04},  // ' ' !
    {0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A},  // " #
    {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04}, {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03},  // $ %
    {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D}, {0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},  // & '
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}, {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08},  // ( )
    {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00}, {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00},  // * +
    {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}, {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00},  // , -
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}, {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00},  // . /
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 0 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 2 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 4 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 6 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 8 9
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}, {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x04, 0x08},  // : ;
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02}, {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00},  // < =
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08}, {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04},  // > ?
    {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E}, {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11},  // @ A
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}, {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},  // B C
    {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // D E
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}, {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},  // F G
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // H I
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}, {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},  // J K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}, {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},  // L M
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}, {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // N O
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}, {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D},  // P Q
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}, {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},  // R S
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // T U
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}, {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A},  // V W
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}, {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04},  // X Y
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}, {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E},  // Z [
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00}, {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E},  // \ ]
    {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F},  // ^ _
};
constexpr uint8_t kFallbackGlyph[7] = {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F};

// Describes a caller-owned buffer. pitch is the distance between rows in bytes, not pixels, hence
// the byte pointer arithmetic in row.
struct Frame {
    uint32_t* pixels;
    int width, height, pitch;
    uint32_t* row(int y) const { return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(pixels) + size_t(y) * pitch); }
};

// Fills a rectangle whose x1 and y1 are exclusive. Clipping happens here, so callers can pass
// shapes that reach outside the frame; an empty or inverted rectangle draws nothing.
void fill(const Frame& f, int x0, int y0, int x1, int y1, uint32_t color) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, f.width);
    y1 = std::min(y1, f.height);
    for (int y = y0; y < y1; ++y) {
        uint32_t* r = f.row(y);
        for (int x = x0; x < x1; ++x) r[x] = 0xFF000000u | color;
    }
}

// Counts 6 * u pixels per character, 5 for the glyph and 1 for the gap, including the gap after
// the last. Bytes of 128 and above are left out because drawing skips them too; both rules must
// match for right-aligned text to line up.
int text_width(const char* s, int u) {
    int n = 0;
    for (; s && *s; ++s)
        if (uint8_t(*s) < 128) ++n;
    return 6 * u * n;
}

void text(const Frame& f, int x, int y, int u, uint32_t color, const char* s, int right) {
    recomp_runtime_ui_draw_text(f.pixels, f.width, f.height, f.pitch, x, y, u, color, s, right);
}

// The value column of an item row: "?" when it cannot be read or names no choice.
void value_text(const RecompRuntimeUi* ui, const RecompRuntimeUiItem& it, char* out, size_t cap) {
    if (it.type == RECOMP_RUNTIME_UI_ACTION) {
        std::snprintf(out, cap, ">");
        return;
    }
    int32_t v = 0;
    if (!recomp_runtime_ui_current_value(ui, &it, &v)) {
        std::snprintf(out, cap, "?");
        return;
    }
    if (it.type == RECOMP_RUNTIME_UI_TOGGLE) {
        std::snprintf(out, cap, "%s", v ? "On" : "Off");
    } else if (it.type == RECOMP_RUNTIME_UI_CHOICE && it.choice_labels) {
        const int64_t i = choice_index(it, v);
        // Bounds the label lookup separately, since the index is only as trustworthy as the entry
        // count it came from.
        const int64_t labels = it.choice_count > 0 ? int64_t(it.choice_count) : choice_entries(it);
        if (i < 0 || i >= labels || !it.choice_labels[i])
            std::snprintf(out, cap, "?");
        else
            std::snprintf(out, cap, "%s", it.choice_labels[i]);
    } else {
        std::snprintf(out, cap, "%d", int(v));
    }
}

}  // namespace

extern "C" void recomp_runtime_ui_draw_text(uint32_t* pixels, int width, int height, int pitch, int x, int y,
                                            int scale, uint32_t color, const char* s, int right_limit) {
    if (!pixels || !s || width <= 0 || height <= 0 || scale <= 0) return;
    const Frame f{pixels, width, height, pitch};
    for (; *s; ++s) {
        int c = uint8_t(*s);
        // Bytes of multi-byte characters are dropped without moving x, so they leave no gap.
        if (c >= 128) continue;
        // Drawing stops before the first glyph that would cross the limit, so no character is cut
        // in half on the right.
        if (x + 5 * scale > right_limit) break;
        // The table has capitals only: 'a' is 97 and becomes 65, 'A'. Characters still outside
        // 32..95 are drawn as a hollow box.
        if (c >= 'a' && c <= 'z') c -= 32;
        const uint8_t* g = (c >= 32 && c <= 95) ? kGlyphs[c - 32] : kFallbackGlyph;
        for (int gy = 0; gy < 7; ++gy)
            for (int gx = 0; gx < 5; ++gx)
                if (g[gy] & (0x10 >> gx))
                    fill(f, x + gx * scale, y + gy * scale, x + (gx + 1) * scale, y + (gy + 1) * scale, color);
        x += 6 * scale;
    }
}

// Draws the open menu over the existing picture, which it darkens in place, so each call needs a
// freshly drawn game frame underneath. It returns without drawing when the menu is closed or a
// row's pitch is shorter than its pixels.
extern "C" void recomp_runtime_ui_render_argb8888(RecompRuntimeUi* ui, uint32_t* pixels, int width, int height,
                                                  int pitch) {
    if (!ui || !pixels || !ui->open || width <= 0 || height <= 0 || int64_t(pitch) < 4 * int64_t(width)) return;
    const Frame f{pixels, width, height, pitch};
    const Palette& pal = palette_for(ui->config.system_id);

    for (int y = 0; y < height; ++y) {
        uint32_t* r = f.row(y);
        for (int x = 0; x < width; ++x) {
            const uint32_t p = r[x];
            uint32_t o = 0xFF000000u;
            // Scales each 8-bit channel to about 49 percent; 200 becomes 98.
            for (int sh = 0; sh <= 16; sh += 8) o |= (((p >> sh) & 0xFF) * 125 / 255) << sh;
            r[x] = o;
        }
    }

    // The layout unit grows in whole steps with the height and is at least 1. At 640x480 u is 2,
    // the panel is min(488, 616) = 488 wide and starts at X = 76.
    const int u = std::max(1, height / 224);
    const int W = std::min(244 * u, width - 12 * u);
    if (W <= 0) return;
    const int X = (width - W) / 2;
    const int top = 6 * u, bottom = height - 6 * u;
    for (int y = std::max(top, 0); y < std::min(bottom, height); ++y) {
        uint32_t* r = f.row(y);
        for (int x = X; x < X + W; ++x) {
            const uint32_t p = r[x];
            uint32_t o = 0xFF000000u;
            for (int sh = 0; sh <= 16; sh += 8)
                o |= ((((p >> sh) & 0xFF) + 14 * ((pal.panel >> sh) & 0xFF)) / 15) << sh;
            r[x] = o;
        }
    }
    fill(f, X, top, X + W, top + u, pal.accent);
    fill(f, X, bottom - u, X + W, bottom, pal.accent);
    fill(f, X, top, X + u, bottom, pal.accent);
    fill(f, X + W - u, top, X + W, bottom, pal.accent);

    const int left = X + 8 * u, right = X + W - 8 * u;
    const char* title = ui->config.title ? ui->config.title : "Settings";
    text(f, left, 14 * u, u, pal.accent, title, right);
    int shift = 0;
    if (const char* sub = ui->config.subtitle; sub && *sub) {
        const int tw = text_width(title, u), sw = text_width(sub, u);
        // The subtitle shares the title's line only if both fit with a gap of 4 units. Otherwise
        // it moves down a line and shift pushes the rule and the rows down by 10 units.
        const bool same_line = 4 * u + tw + sw <= W - 16 * u;
        if (!same_line) shift = 10 * u;
        text(f, std::max(left, right - sw), same_line ? 14 * u : 24 * u, u, pal.dim, sub, right);
    }
    fill(f, left, 30 * u + shift, right, 31 * u + shift, pal.rule);

    const bool inside = ui->in_section != 0;
    const size_t count = inside ? recomp_runtime_ui_section_item_count(ui, size_t(ui->section)) : ui->section_count;
    const int64_t cursor = int64_t(inside ? ui->item : ui->section);
    // Rows that fit between header and footer at 15 units each, at least one. At height 224
    // without shift this is (224 - 72) / 15 = 10.
    const int64_t visible = std::max<int64_t>(1, (height - 34 * u - 38 * u - shift) / (15 * u));
    // Scrolls just far enough to keep the cursor on the last visible row: with 10 rows and the
    // cursor at 12, rows 3 to 12 are shown.
    const int64_t first = std::max<int64_t>(0, cursor - visible + 1);
    for (int64_t row = first; row < int64_t(count) && row < first + visible; ++row) {
        const int y = 38 * u + shift + int(row - first) * 15 * u;
        const bool selected = row == cursor;
        const char* label = "";
        // Sections keep this marker as their value; item rows overwrite it through value_text,
        // which cuts longer text to the buffer.
        char value[128] = ">";
        bool enabled = true;
        if (inside) {
            const RecompRuntimeUiItem* it = recomp_runtime_ui_section_item(ui, size_t(ui->section), size_t(row));
            if (!it) continue;
            label = it->label ? it->label : "";
            enabled = recomp_runtime_ui_item_enabled(ui, it) != 0;
            value_text(ui, *it, value, sizeof value);
        } else {
            label = ui->sections[row];
        }
        // The highlight is drawn before the text so that it lies behind it. It spans 15 units,
        // exactly one row's spacing, so it does not reach into its neighbours.
        if (selected) fill(f, X + 4 * u, y - 3 * u, X + W - 4 * u, y + 12 * u, pal.selection);
        text(f, left, y, u, selected && enabled ? pal.text : pal.dim, label, right);
        text(f, right - text_width(value, u), y, u, selected ? pal.accent : pal.dim, value, right);
    }

    fill(f, left, height - 38 * u, right, height - 37 * u, pal.rule);
    const char* hint = "UP/DOWN SELECT  LEFT/RIGHT CHANGE  ENTER ACCEPT";
    // Inside a section, the selected item's help text replaces the key hint when it has one.
    if (inside)
        if (const RecompRuntimeUiItem* it = current_item(ui); it && it->help && *it->help) hint = it->help;
    text(f, left, height - 31 * u, u, pal.dim, hint, right);

    // Counting down here means the message lasts for a number of draws, and the count stands still
    // while the menu is closed.
    if (ui->status_frames > 0) {
        text(f, right - text_width(ui->status, u), height - 18 * u, u, pal.accent, ui->status, right);
        --ui->status_frames;
    }
}
