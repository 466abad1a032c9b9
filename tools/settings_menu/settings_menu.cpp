// kv_settings_menu: serves the in-game settings menu outside the game. It builds the standard
// menu (every item) over a real settings.toml: keys that have a setting there are read and
// written through the settings code; the others are held by this tool for the run (it says
// which). The menu is driven by a list of input actions and drawn by the software renderer
// into a PNG, or shown in a window through Dear ImGui and driven by a launcher script.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include "config/user_settings.h"
#include "launcher/recomp_runtime_ui.h"
#include "tools/settings_menu/settings_menu.h"

namespace {

using KelvarothV4::UserSettings;

constexpr int kNativeWidth = 320;  // one window-scale step

// The state that every menu callback gets back through its user pointer. settings mirrors what was
// last loaded from or written to path: the setters change a copy, save it and adopt it only on
// success, so the getters never show a value the file did not take.
struct Tool {
    std::string path;
    UserSettings settings;
    // Filled by main before the menu is created. get_value and set_value look keys up without
    // inserting, so a key that is neither here nor in their chains is refused.
    std::map<std::string, int32_t> held;  // keys with no setting in settings.toml
    // Set by a failed write and not cleared by a later good one; main then turns an exit status of
    // 0 into 1.
    bool save_failed = false;
    // Null until main has created the menu, because the menu's configuration needs this struct's
    // address first. main also destroys it.
    RecompRuntimeUi* ui = nullptr;
};

bool key_is(const RecompRuntimeUiItem* it, const char* key) { return std::strcmp(it->key, key) == 0; }

// Returns 1 with *out filled, or 0 with *out untouched for an unknown key. The window scale is
// rounded to the nearest step: a width of 1000 gives (1000 + 160) / 320 = 3. For the view mode,
// adaptive wins over the aspect; otherwise 16:9 is tested by cross-multiplying, so 32:18 also
// counts as mode 1 (32 * 9 = 18 * 16 = 288), and every other ratio reads as 0.
int get_value(void* user, const RecompRuntimeUiItem* it, int32_t* out) {
    Tool* t = static_cast<Tool*>(user);
    const UserSettings& s = t->settings;
    if (key_is(it, "display.fullscreen")) {
        *out = s.fullscreen;
    } else if (key_is(it, "display.window_scale")) {
        *out = (s.window_width + kNativeWidth / 2) / kNativeWidth;
    } else if (key_is(it, "display.view_mode")) {
        *out = s.adaptive_view ? 2 : (s.aspect_num * 9 == s.aspect_den * 16 ? 1 : 0);
    } else if (key_is(it, "graphics.texture_filter")) {
        *out = s.texture_filtering;
    } else if (key_is(it, "graphics.fmv_filter")) {
        *out = s.fmv_filter;
    } else if (key_is(it, "graphics.resolution_scale")) {
        *out = s.supersampling;
    } else if (key_is(it, "graphics.linear_filter")) {
        *out = s.antialiasing ? 1 : 0;
    } else {
        auto h = t->held.find(it->key);
        if (h == t->held.end()) return 0;
        *out = h->second;
    }
    return 1;
}

// Stored means written: a change that cannot be saved is undone and reported.
int set_value(void* user, const RecompRuntimeUiItem* it, int32_t v) {
    Tool* t = static_cast<Tool*>(user);
    // Work on a copy, so that an early return or a failed save leaves the current settings as they
    // were.
    UserSettings next = t->settings;
    if (key_is(it, "display.fullscreen")) {
        next.fullscreen = v;
        next.has_fullscreen = true;
    } else if (key_is(it, "display.window_scale")) {
        // Inverse of the rounding in get_value: 2 gives 640 and 12 gives 3840, while 1 gives 320
        // and is refused below.
        const int32_t width = v * kNativeWidth;
        // Checked before anything is written, and save_failed stays clear, so a refused scale does
        // not change the exit status.
        if (width < 640 || width > 3840) {
            std::fprintf(stderr, "[menu] window scale %d (%d pixels wide) is outside 640..3840; not stored\n", v, width);
            return 0;
        }
        next.window_width = width;
        next.has_window_width = true;
    } else if (key_is(it, "display.view_mode")) {
        // Mode 2 also puts the stored aspect back to 4:3. Each mode reads back as itself in
        // get_value: 16:9 gives 144 = 144, so 1; 4:3 gives 36 against 48, so 0; the adaptive flag
        // gives 2 before the aspect is looked at.
        next.adaptive_view = v == 2;
        next.has_adaptive_view = true;
        next.aspect_num = v == 1 ? 16 : 4;
        next.aspect_den = v == 1 ? 9 : 3;
        next.has_aspect_ratio = true;
    } else if (key_is(it, "graphics.texture_filter")) {
        next.texture_filtering = v;
        next.has_texture_filtering = true;
    } else if (key_is(it, "graphics.fmv_filter")) {
        next.fmv_filter = v;
        next.has_fmv_filter = true;
    } else if (key_is(it, "graphics.resolution_scale")) {
        next.supersampling = v;
        next.has_supersampling = true;
    } else if (key_is(it, "graphics.linear_filter")) {
        // The smoothing of the final image is the supersampled picture's antialiasing here.
        next.antialiasing = v != 0;
        next.has_antialiasing = true;
    } else {
        auto h = t->held.find(it->key);
        if (h == t->held.end()) return 0;
        // Held values return from here and never reach the save below.
        h->second = v;
        std::fprintf(stderr, "[menu] %s = %d (held by this tool)\n", it->key, v);
        return 1;
    }
    if (!KelvarothV4::save_user_settings(t->path, next)) {
        std::fprintf(stderr, "[menu] cannot write %s; %s not stored\n", t->path.c_str(), it->key);
        t->save_failed = true;
        return 0;
    }
    // Adopted only now that the file holds the same values.
    t->settings = next;
    std::fprintf(stderr, "[menu] %s = %d -> %s\n", it->key, v, t->path.c_str());
    return 1;
}

// Without a stored name this returns 0 and leaves buf alone. A name longer than cap - 1 bytes is
// cut and still terminated.
int get_text(void* user, const RecompRuntimeUiItem* it, char* buf, size_t cap) {
    Tool* t = static_cast<Tool*>(user);
    if (!key_is(it, "player.name") || !t->settings.has_player_name) return 0;
    std::snprintf(buf, cap, "%s", t->settings.player_name.c_str());
    return 1;
}

// Same copy, save, adopt order as set_value. Empty text is stored as a name that is present but
// empty, so get_text then returns 1 with an empty string.
int set_text(void* user, const RecompRuntimeUiItem* it, const char* text) {
    Tool* t = static_cast<Tool*>(user);
    if (!key_is(it, "player.name")) return 0;
    UserSettings next = t->settings;
    next.player_name = text;
    next.has_player_name = true;
    if (!KelvarothV4::save_user_settings(t->path, next)) {
        std::fprintf(stderr, "[menu] cannot write %s; player name not stored\n", t->path.c_str());
        t->save_failed = true;
        return 0;
    }
    t->settings = next;
    std::fprintf(stderr, "[menu] player.name = \"%s\" -> %s\n", text, t->path.c_str());
    return 1;
}

// Resume is the one action with an effect here, closing the menu; the others are reported and
// return 0.
int activate(void* user, const RecompRuntimeUiItem* it) {
    Tool* t = static_cast<Tool*>(user);
    if (key_is(it, "system.resume")) {
        recomp_runtime_ui_close(t->ui);
        return 1;
    }
    std::fprintf(stderr, "[menu] %s: no game runs in this tool; nothing done\n", it->key);
    return 0;
}

void on_open_changed(void*, int open) { std::fprintf(stderr, "[menu] %s\n", open ? "opened" : "closed"); }

// Handed to the menu by address in main. Its key is the one that get_text and set_text accept.
const RecompRuntimeUiItem kPlayerName = {"player.name", "Player", "Player name", "Your name in netplay lobbies.",
                                         RECOMP_RUNTIME_UI_TEXT, 0, 0, 0, nullptr, 0, nullptr};

struct Action {
    const char* name;
    int action;
};
// The names --input accepts. A new entry also belongs in the lists printed by run_step and usage.
constexpr Action kActions[] = {{"menu", RECOMP_RUNTIME_UI_INPUT_MENU},   {"back", RECOMP_RUNTIME_UI_INPUT_BACK},
                               {"up", RECOMP_RUNTIME_UI_INPUT_UP},       {"down", RECOMP_RUNTIME_UI_INPUT_DOWN},
                               {"left", RECOMP_RUNTIME_UI_INPUT_LEFT},   {"right", RECOMP_RUNTIME_UI_INPUT_RIGHT},
                               {"accept", RECOMP_RUNTIME_UI_INPUT_ACCEPT}};

// Runs one scripted step: an action name, or "text:WORDS" that commits the text being edited.
bool run_step(Tool& t, const std::string& step) {
    // rfind from position 0 tests for the prefix alone. "text:Ann" commits "Ann", the part after
    // the 5 prefix characters.
    if (step.rfind("text:", 0) == 0) {
        if (!t.ui->text_entry) {
            std::fprintf(stderr, "kv_settings_menu: \"%s\": no text is being edited\n", step.c_str());
            return false;
        }
        // The text goes to the item under the cursor, so earlier steps must have moved there and
        // begun the edit.
        const RecompRuntimeUiItem* it =
            recomp_runtime_ui_section_item(t.ui, size_t(t.ui->section), size_t(t.ui->item));
        if (it) recomp_runtime_ui_commit_text(t.ui, it, step.c_str() + 5);
        // Ends the edit even when no item was found, so a second text step straight after this one
        // is refused.
        t.ui->text_entry = 0;
        return true;
    }
    for (const Action& a : kActions)
        if (step == a.name) {
            // A press followed by its release, so each step is one complete tap and no input stays
            // held for the next step.
            recomp_runtime_ui_handle_input(t.ui, a.action, 1, 0);
            recomp_runtime_ui_handle_input(t.ui, a.action, 0, 0);
            return true;
        }
    std::fprintf(stderr, "kv_settings_menu: unknown input action \"%s\" (menu, back, up, down, left, right, accept, "
                         "text:WORDS)\n",
                 step.c_str());
    // main stops at the first bad step with status 2; settings saved by earlier steps stay in the
    // file.
    return false;
}

// Splits at each comma, trims spaces at both ends and drops empty pieces: "menu, down,,accept"
// gives three steps. Inner spaces survive, so "text:Ann Lee" stays whole, but a comma always ends
// the text.
std::vector<std::string> split_steps(const std::string& list) {
    std::vector<std::string> out;
    size_t at = 0;
    // at may equal the size, which covers an empty list or a trailing comma; that last piece is
    // empty and dropped. After the final piece at is size + 1, which ends the loop.
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        std::string piece = list.substr(at, end - at);
        while (!piece.empty() && piece.front() == ' ') piece.erase(piece.begin());
        while (!piece.empty() && piece.back() == ' ') piece.pop_back();
        if (!piece.empty()) out.push_back(piece);
        at = end + 1;
    }
    return out;
}

// A stand-in for the game's picture under the menu: a smooth two-colour gradient.
std::vector<uint32_t> background(int w, int h) {
    std::vector<uint32_t> px(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Red stays within 40..159 and green within 90..169, so neither spills into its
            // neighbour when shifted. The centre of a 640x480 picture has red 40 + 60 = 100 and
            // green 90 + 40 = 130.
            const uint32_t r = uint32_t(40 + 120 * x / w), g = uint32_t(90 + 80 * y / h), b = 150;
            // The top byte is full alpha. The centre pixel above becomes 0xFF648296.
            px[size_t(y) * w + x] = 0xFF000000u | r << 16 | g << 8 | b;
        }
    return px;
}

// argb must hold exactly w * h pixels. Alpha is dropped, and shifting instead of copying memory
// makes the result independent of the machine's byte order: 0xFF648296 becomes 64 82 96.
bool write_png(const std::string& path, const std::vector<uint32_t>& argb, int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (size_t i = 0; i < argb.size(); ++i) {
        rgb[i * 3 + 0] = uint8_t(argb[i] >> 16);
        rgb[i * 3 + 1] = uint8_t(argb[i] >> 8);
        rgb[i * 3 + 2] = uint8_t(argb[i]);
    }
    // The last argument is the row length in bytes; rows are packed without padding.
    return stbi_write_png(path.c_str(), w, h, 3, rgb.data(), w * 3) != 0;
}

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: kv_settings_menu --settings FILE [--input LIST] [--png FILE] [--size WxH] [--system ID]\n"
                 "       kv_settings_menu --settings FILE --window [--touch] [--size WxH] [--system ID]\n"
                 "  The in-game settings menu over FILE (settings.toml). LIST: actions separated by commas\n"
                 "  (menu, back, up, down, left, right, accept, text:WORDS). --png draws the menu with the\n"
                 "  software renderer after the actions. --window shows it through Dear ImGui; drive it with\n"
                 "  LNG_SCRIPT (clicks, keys, text, waits, shots) as the launcher window.\n");
}

}  // namespace

// Exit status 2 means a bad command line or script step; 1 means a settings, menu, window or
// picture failure, or a change that could not be saved.
int main(int argc, char** argv) {
    std::string settings_path, input, png, system_id = "psx";
    int width = 640, height = 480;
    bool window = false, touch = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kv_settings_menu: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            out = argv[++i];
        };
        if (a == "--settings") {
            value(settings_path);
        } else if (a == "--input") {
            value(input);
        } else if (a == "--png") {
            value(png);
        } else if (a == "--system") {
            value(system_id);
        } else if (a == "--size") {
            std::string s;
            value(s);
            // The upper bound also keeps the int products on these sizes, such as width * 4 and
            // 120 * x, far from overflow.
            if (std::sscanf(s.c_str(), "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0 || width > 8192 ||
                height > 8192) {
                std::fprintf(stderr, "kv_settings_menu: bad size \"%s\" (WxH, 1..8192)\n", s.c_str());
                return 2;
            }
        } else if (a == "--window") {
            window = true;
        } else if (a == "--touch") {
            touch = true;
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "kv_settings_menu: unknown option \"%s\"\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (settings_path.empty()) {
        usage(stderr);
        return 2;
    }

    Tool t;
    t.path = settings_path;
    t.settings = KelvarothV4::load_user_settings(settings_path);
    if (t.settings.syntax_error) {
        // Saving would replace the user's file with the defaults.
        std::fprintf(stderr, "kv_settings_menu: %s cannot be read as TOML; not touching it\n", settings_path.c_str());
        return 1;
    }
    // These are reported and the run goes on; only a syntax error stops it.
    for (const std::string& p : t.settings.problems) std::fprintf(stderr, "[menu] %s: %s\n", settings_path.c_str(), p.c_str());
    for (const char* k : {"display.widescreen_hud", "graphics.integer_scale", "graphics.color_correction", "graphics.lcd_ghosting", "audio.enabled"})
        t.held[k] = k == std::string("audio.enabled") ? 1 : 0;
    // Volume starts at 100 and audio.enabled at 1; the other held keys start at 0.
    t.held["audio.volume"] = 100;
    std::fprintf(stderr, "[menu] held by this tool only (no such setting in settings.toml):");
    for (const auto& [k, v] : t.held) std::fprintf(stderr, " %s", k.c_str());
    std::fprintf(stderr, "\n");

    RecompRuntimeUiStandardConfig sc{};
    sc.base.title = "Settings";
    sc.base.subtitle = "Kelvaroth";
    // The menu keeps calling back with this address, so t must outlive it; both end within main.
    sc.base.user = &t;
    sc.base.get_value = get_value;
    sc.base.set_value = set_value;
    sc.base.activate = activate;
    sc.base.on_open_changed = on_open_changed;
    sc.base.get_text = get_text;
    sc.base.set_text = set_text;
    // Points into system_id, which must not change while the menu exists.
    sc.base.system_id = system_id.c_str();
    sc.base.hint_flags = touch ? 1 : 0;
    sc.base.accept_label = "Enter";
    sc.base.back_label = "Esc";
    sc.flags = RECOMP_RUNTIME_UI_STD_ALL;
    sc.view_mode_flags = 2 | 4;
    sc.resolution_scale_max = 4;
    // Matches the top of the range set_value accepts: 12 * 320 = 3840.
    sc.window_scale_max = 12;
    sc.extra_items = &kPlayerName;
    sc.extra_item_count = 1;
    t.ui = recomp_runtime_ui_create_standard(&sc);
    if (!t.ui) {
        std::fprintf(stderr, "kv_settings_menu: the menu could not be created\n");
        return 1;
    }

    int status = 0;
    // In window mode --input and --png have no effect.
    if (window) {
        status = settings_menu_window(t.ui, width, height);
    } else {
        for (const std::string& step : split_steps(input))
            if (!run_step(t, step)) {
                recomp_runtime_ui_destroy(t.ui);
                return 2;
            }
        if (!png.empty()) {
            std::vector<uint32_t> px = background(width, height);
            // Draws over the gradient in place; the last argument is the row length in bytes.
            recomp_runtime_ui_render_argb8888(t.ui, px.data(), width, height, width * 4);
            if (!write_png(png, px, width, height)) {
                std::fprintf(stderr, "kv_settings_menu: cannot write %s\n", png.c_str());
                status = 1;
            }
        }
    }
    // The final state goes to stdout in both modes, while the progress messages go to stderr, so a
    // caller can read this line by itself. It reads the menu, so it must come before the destroy.
    std::printf("open %d section %llu item %llu status \"%s\"\n", t.ui->open, (unsigned long long)t.ui->section,
                (unsigned long long)t.ui->item, t.ui->status_frames > 0 ? t.ui->status : "");
    recomp_runtime_ui_destroy(t.ui);
    // A failed save raises 0 to 1 but does not replace another failure status.
    if (t.save_failed) status = status ? status : 1;
    return status;
}
