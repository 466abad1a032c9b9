// Launcher model start-up: copying what the host offers, normalising the settings copy,
// choosing the system profile, and the view switch.
#include "launcher/launcher_model.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// The number in each row equals its position, so rows and binding slots can be indexed alike. The
// count of 24 is repeated in kSystemProfilePsx and is also the number of label slots per player in
// default_labels.
const LauncherInputRow kPsxInputs[24] = {
    {"Up", 0},         {"Down", 1},          {"Left", 2},          {"Right", 3},          {"Triangle", 4},
    {"Circle", 5},     {"Cross", 6},         {"Square", 7},        {"L1", 8},             {"L2", 9},
    {"R1", 10},        {"R2", 11},           {"L3", 12},           {"R3", 13},            {"Start", 14},
    {"Select", 15},    {"L-Stick Up", 16},   {"L-Stick Down", 17}, {"L-Stick Left", 18},  {"L-Stick Right", 19},
    {"R-Stick Up", 20}, {"R-Stick Down", 21}, {"R-Stick Left", 22}, {"R-Stick Right", 23},
};
// These page lists end with a null pointer in place of a count, so the terminator must stay last
// when an entry is added.
const char* const kPsxDashboard[] = {"game", "controller", "save", nullptr};
const char* const kPsxSettings[] = {"video", "audio", "input", "system", "hotkeys", nullptr};
const char* const kPsxController[] = {"controller_config", nullptr};
// Unlike the page lists this one has no terminator; its length is the 3 beside it in
// kSystemProfilePsx, and both must change together.
const char* const kPsxPatterns[] = {"*.cue", "*.bin", "*.car"};

// Twelve inputs in the same order as kButtonNames and kDefaultKeyLabels, so one slot number works
// for all three tables.
const LauncherInputRow kGenericInputs[12] = {
    {"Up", 0}, {"Down", 1}, {"Left", 2}, {"Right", 3}, {"A", 4},      {"B", 5},
    {"X", 6},  {"Y", 7},    {"L", 8},    {"R", 9},     {"Start", 10}, {"Select", 11},
};
const char* const kCartPatterns[] = {"*.*"};

// Cartridge consoles: this program never reaches them; they keep the dispatch complete.
constexpr LauncherSystemProfile cart_profile(const char* id, const char* label) {
    // The values are matched to the fields by position, so a field inserted in
    // LauncherSystemProfile shifts the ones after it unless this list and kSystemProfilePsx are
    // changed too. The id is used twice.
    return LauncherSystemProfile{id, label, id, "ROM", kGenericInputs, 12, "pad.tga", nullptr, nullptr, 2, 0, 0,
                                 nullptr, 0, {1, 0, 0}, 0, 0, nullptr, 0, kPsxDashboard, kPsxSettings,
                                 kPsxController, nullptr, 0, kCartPatterns, 1, "ROM image", nullptr, nullptr};
}

const LauncherSystemProfile kSystemProfileN64 = cart_profile("n64", "NINTENDO 64");
const LauncherSystemProfile kSystemProfileGenesis = cart_profile("genesis", "SEGA GENESIS");
const LauncherSystemProfile kSystemProfileGba = cart_profile("gba", "GAME BOY ADVANCE");
const LauncherSystemProfile kSystemProfileNes = cart_profile("nes", "NINTENDO ENTERTAINMENT SYSTEM");
const LauncherSystemProfile kSystemProfileGbc = cart_profile("gbc", "GAME BOY COLOR");
const LauncherSystemProfile kSystemProfileGb = cart_profile("gb", "GAME BOY");
const LauncherSystemProfile kSystemProfileNds = cart_profile("nds", "NINTENDO DS");
const LauncherSystemProfile kSystemProfile_smsgg = cart_profile("smsgg", "MASTER SYSTEM");
const LauncherSystemProfile kSystemProfile_vb = cart_profile("vb", "VIRTUAL BOY");

// Indexed by the view number; launcher_model_set_view accepts the same range, 0 to 7.
const char* const kViewNames[8] = {"Dashboard", "Settings", "Controller", "Netplay",
                                   "Mods",      "Assist Tools", "Credits", "Lobby"};
const char* const kButtonNames[12] = {"Up", "Down", "Left", "Right", "A", "B",
                                      "X",  "Y",    "L",    "R",     "Start", "Select"};
const char* const kHotkeyNames[16] = {"Fullscreen",    "Reset",          "Pause",        "Pause (dimmed)",
                                      "Fast-forward",  "Window bigger",  "Window smaller", "Volume up",
                                      "Volume down",   "FPS readout",    "Toggle renderer", "Solar level up",
                                      "Solar level down", "Resume live solar", "Rewind",   "Save states menu"};
// Keys shown for the first twelve slots until the binding files are read; default_labels marks
// later slots as unbound.
const char* const kDefaultKeyLabels[12] = {"Up", "Down", "Left", "Right", "X",     "Z",
                                           "S",  "A",    "D",    "C",     "Enter", "RShift"};

// Expects lo <= hi. Callers that derive hi from a count check first that the count is above zero,
// since an empty list would give hi = -1.
int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

bool one_of(int v, std::initializer_list<int> set) {
    for (int x : set)
        if (x == v) return true;
    return false;
}

}  // namespace

// Filled by position like cart_profile, in the field order of LauncherSystemProfile. It is the
// profile picked for the label "PLAYSTATION" and, without a known label, for hosts offering
// PlayStation-style options.
const LauncherSystemProfile kSystemProfilePsx = {
    "psx",          "PLAYSTATION",     "psx",        "Disc",          kPsxInputs,       24,
    "pad.tga",      "pad_analog.tga",  "pad_digital.tga", 8,          1,                2,
    nullptr,        0,                 {2, 2, 0},    0,               1,                nullptr,
    0xC391,         kPsxDashboard,     kPsxSettings, kPsxController,  nullptr,          0,
    kPsxPatterns,   3,                 "PlayStation disc (.cue/.bin/.car)", nullptr, "brand_psx.tga",
};
const LauncherSystemProfile kSystemProfileSnes = cart_profile("snes", "SUPER NINTENDO");

// Copies a string into a fixed buffer, cutting it to fit and terminating it whenever there is room
// for at least one byte. With cap 8, "abcdefghij" becomes "abcdefg". A null source gives an empty
// string.
void lm_copy(char* dst, size_t cap, const char* src) {
    if (!dst || cap == 0) return;
    if (!src) src = "";
    size_t n = std::strlen(src);
    if (n > cap - 1) n = cap - 1;
    // memmove rather than memcpy, because source and target may overlap, for instance when a model
    // field is passed back to a setter that writes the same field.
    std::memmove(dst, src, n);
    dst[n] = 0;
}

bool lm_file_opens(const char* path) {
    // An empty path counts as not openable, so callers needn't test for an unset path first.
    if (!path || !*path) return false;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

bool lps_streq_ci(const char* a, const char* b) {
    // Two null pointers are not equal here; callers that want null to mean empty must convert it,
    // as paths_equal_ci does.
    if (!a || !b) return false;
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        // Folds just A to Z by hand, so the result doesn't depend on the C locale. Bytes above 127
        // must match exactly.
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        // The difference is tested before the end of string. Strings of unequal length differ
        // where the shorter one ends, so reaching the terminator below means both ended together.
        if (x != y) return false;
        if (!x) return true;
    }
}

// Picks the profile by the system label and, failing that, by the options the host offers. It
// returns a profile in all cases, even for a null descriptor, which is why launcher_model_init
// uses the result without a null check.
const LauncherSystemProfile* launcher_profile_for(const RecompLauncherCDescriptor* d) {
    if (!d) return &kSystemProfileSnes;
    struct Row {
        const char* label;
        const LauncherSystemProfile* profile;
    };
    static const Row kRows[] = {
        {"PLAYSTATION", &kSystemProfilePsx},
        {"SUPER NINTENDO", &kSystemProfileSnes},
        {"NINTENDO 64", &kSystemProfileN64},
        {"SEGA GENESIS", &kSystemProfileGenesis},
        {"GENESIS", &kSystemProfileGenesis},
        {"GAME BOY ADVANCE", &kSystemProfileGba},
        {"NINTENDO ENTERTAINMENT SYSTEM", &kSystemProfileNes},
        {"NINTENDO", &kSystemProfileNes},
        {"GAME BOY COLOR", &kSystemProfileGbc},
        {"GAME BOY", &kSystemProfileGb},
        {"NINTENDO DS", &kSystemProfileNds},
        {"MASTER SYSTEM", &kSystemProfile_smsgg},
        {"VIRTUAL BOY", &kSystemProfile_vb},
    };
    // Labels are compared whole, so "GAME BOY" can't catch "GAME BOY COLOR" and the order of the
    // rows doesn't matter. A label that isn't in the table falls through to the option test.
    if (d->system_label && *d->system_label)
        for (const Row& r : kRows)
            if (lps_streq_ci(d->system_label, r.label)) return r.profile;
    // Any one of these options is enough for the PlayStation profile; a host with none of them
    // gets the Super Nintendo one.
    if (d->offers_pad_modes || d->offers_window_size || d->offers_renderer || d->offers_bios_choice ||
        d->offers_supersampling)
        return &kSystemProfilePsx;
    return &kSystemProfileSnes;
}

// The three name lookups return an empty string for a number out of range, so the result can be
// drawn without a check.
const char* launcher_view_name(int view) { return view >= 0 && view < 8 ? kViewNames[view] : ""; }
const char* launcher_button_name(int slot) { return slot >= 0 && slot < 12 ? kButtonNames[slot] : ""; }
const char* launcher_hotkey_name(int h) { return h >= 0 && h < 16 ? kHotkeyNames[h] : ""; }

void lm_normalize_rewind(RecompLauncherCSettings* s) {
    // A value outside the list becomes the default and not the nearest entry: a depth of 120 turns
    // into 50, an interval of 10 into 15.
    if (!one_of(s->rewind_depth, {50, 100, 150, 200})) s->rewind_depth = 50;
    if (!one_of(s->rewind_interval, {1, 4, 8, 12, 15, 30})) s->rewind_interval = 15;
}

namespace {

void copy_host_block(LauncherModel* m, const RecompLauncherCDescriptor* d) {
    // Texts, tables and callbacks are taken over as pointers, not as copies, so what the
    // descriptor points to must stay alive as long as the model is used. Integer flags are reduced
    // to 0 or 1 on the way.
    m->title = d->title ? d->title : "Unknown Game";
    m->subtitle = d->subtitle ? d->subtitle : "";
    m->system_label = d->system_label;
    m->offers_widescreen = d->offers_widescreen != 0;
    m->offers_msu1_patch = d->offers_msu1_patch != 0;
    m->msu1_patch_note = d->msu1_patch_note;
    m->msu1_patch_path = d->msu1_patch_path;
    m->save_ram_path = d->save_ram_path;
    m->save_ram_available = d->save_ram_path && *d->save_ram_path;
    m->offers_solar_sensor = d->offers_solar_sensor != 0;
    m->offers_integer_scale = d->offers_integer_scale != 0;
    m->offers_hd_pack = d->offers_hd_pack != 0;
    m->box_art_path = (d->box_art_path && *d->box_art_path) ? d->box_art_path : "assets/img/boxart.tga";
    m->offers_light_gun = d->offers_light_gun != 0;
    m->verify_disc = d->verify_disc;
    m->inspect_memcard = d->inspect_memcard;
    m->verify_bios = d->verify_bios;
    m->persist_setup = d->persist_setup;
    m->persist_setup_discs = d->persist_setup_discs;
    m->codegen_user = d->codegen_user;
    m->offers_codegen = d->offers_codegen != 0;
    // Without code generation these fields keep the zeros from the memset in launcher_model_init,
    // so callbacks left in the descriptor aren't picked up.
    if (m->offers_codegen) {
        m->prepare_disc = d->prepare_disc;
        m->generate = d->generate;
        m->rebuild = d->rebuild;
        m->pgo_optimize = d->pgo_optimize;
        m->fmv_timing_optimize = d->fmv_timing_optimize;
        m->generate_label = d->generate_label;
        m->prepare_label = d->prepare_label;
        m->prepare_help = d->prepare_help;
        m->generate_busy_text = d->generate_busy_text;
        m->generate_done_text = d->generate_done_text;
        m->rebuild_busy_text = d->rebuild_busy_text;
        m->rebuild_exit_text = d->rebuild_exit_text;
        m->pgo_busy_text = d->pgo_busy_text;
        m->pgo_exit_text = d->pgo_exit_text;
        m->fmv_timing_busy_text = d->fmv_timing_busy_text;
        m->fmv_timing_exit_text = d->fmv_timing_exit_text;
        m->offers_generate_step = d->offers_generate_step != 0;
        m->rebuild_after_generate = d->rebuild_after_generate != 0;
        m->relaunch_after_job = d->relaunch_after_job != 0;
        m->generate_required = d->generate_required != 0;
        m->offers_toolchain = d->offers_toolchain != 0;
        m->toolchain_is_ready = d->toolchain_is_ready;
        m->ensure_toolchain = d->ensure_toolchain;
        m->toolchain_update_available_fn = d->toolchain_update_available;
        m->toolchain_repair_note = d->toolchain_repair_note;
    }
    m->accessory_slots = clampi(d->tpak_slots, 0, 4);
    m->audio_devices = d->audio_devices;
    // A count is kept only if its table exists and the count is positive. Later loops and range
    // checks can then rely on the count alone. The same pattern is used for renderers, aspects,
    // layouts and languages.
    m->audio_device_count = d->audio_devices ? (d->audio_device_count > 0 ? d->audio_device_count : 0) : 0;
    m->renderer_labels = d->renderer_labels;
    m->renderer_count = d->renderer_labels ? (d->renderer_count > 0 ? d->renderer_count : 0) : 0;
    m->offers_pointer = d->offers_pointer != 0;
    m->offers_mouse = d->offers_mouse != 0;
    m->offers_gyro = d->offers_gyro != 0;
    m->offers_scaling_filter = d->offers_scaling_filter != 0;
    m->offers_affine_filter = d->offers_affine_filter != 0;
    m->offers_frame_blend = d->offers_frame_blend != 0;
    m->offers_shader_presets = d->offers_shader_presets != 0;
    // Netplay needs both the flag and the table; with one missing, the flag is 0 and the pointer
    // null, so the two can't disagree.
    m->offers_netplay = d->offers_netplay && d->netplay;
    m->netplay = m->offers_netplay ? d->netplay : nullptr;
    m->mod_provider = d->mod_provider;
    m->offers_rom_patch = d->offers_rom_patch != 0;
    m->aspect_labels = d->aspect_labels;
    m->aspect_label_count = d->aspect_labels ? (d->aspect_label_count > 0 ? d->aspect_label_count : 0) : 0;
    m->offers_adaptive_view = d->offers_adaptive_view != 0;
    m->display_layouts = d->display_layouts;
    m->display_layout_count = d->display_layouts ? (d->display_layout_count > 0 ? d->display_layout_count : 0) : 0;
    m->offers_assist_tools = d->offers_assist_tools != 0;
    m->assist_note = d->assist_note;
    m->offers_virtual_stylus = d->offers_virtual_stylus != 0;
    m->offers_shortcut_binds = d->offers_shortcut_binds != 0;
    m->shortcut_labels = d->shortcut_labels;
    // Limited to 8 because the shortcut loops in launcher_model_init treat the key and pad arrays
    // as eight entries long.
    m->shortcut_count = clampi(d->shortcut_count, 0, 8);
    m->credits_text = d->credits_text;
    // The minimum must be settled first, as the maximum is compared with it. A host that leaves
    // both at 0 gets 2 and 2; one that gives 4 and 3 gets 4 and 4.
    m->fast_forward_min = d->fast_forward_min <= 0 ? 2 : d->fast_forward_min;
    m->fast_forward_max = d->fast_forward_max < m->fast_forward_min ? m->fast_forward_min : d->fast_forward_max;
    // Zero means the host gave no count and becomes 2; other values are held between 1 and 8. The
    // profile can lower the result later in launcher_model_init.
    m->player_count = d->player_count == 0 ? 2 : clampi(d->player_count, 1, 8);
    m->rom_crc32 = d->rom_crc32;
    m->rom_crc32_known = d->rom_crc32_known != 0;
    m->rom_sha256 = d->rom_sha256;
    // Without a digest table the count is 0, which keeps check_cartridge from reading through a
    // null pointer and tells launcher_model_rom_verified to leave this digest out.
    m->rom_sha256_count = d->rom_sha256 ? d->rom_sha256_count : 0;
    m->rom_sha1_hex = d->rom_sha1_hex;
    m->rom_sha1_count = d->rom_sha1_hex ? d->rom_sha1_count : 0;
    m->offers_pad_modes = d->offers_pad_modes != 0;
    m->offers_per_player_pad_mode = d->offers_per_player_pad_mode != 0;
    m->default_pad_mode = clampi(d->default_pad_mode, 0, 2);
    m->hide_controller_panel = d->hide_controller_panel != 0;
    m->aspect_modes = d->aspect_modes;
    m->offers_window_size = d->offers_window_size != 0;
    m->offers_renderer = d->offers_renderer != 0;
    m->offers_supersampling = d->offers_supersampling != 0;
    m->offers_antialiasing = d->offers_antialiasing != 0;
    m->offers_texture_filtering = d->offers_texture_filtering != 0;
    m->offers_fmv_filter = d->offers_fmv_filter != 0;
    m->offers_screen_model = d->offers_screen_model != 0;
    m->offers_frame_interpolation = d->offers_frame_interpolation != 0;
    m->offers_spu_hq = d->offers_spu_hq != 0;
    m->offers_rewind = d->offers_rewind != 0;
    m->offers_vsync = d->offers_vsync != 0;
    m->offers_skip_fmv = d->offers_skip_fmv != 0;
    m->offers_spare = d->offers_spare != 0;
    m->offers_perspective_texturing = d->offers_perspective_texturing != 0;
    m->offers_bios_choice = d->offers_bios_choice != 0;
    m->offers_deadzone = d->offers_deadzone != 0;
    m->offers_identity = d->offers_identity != 0;
    m->identity_note = d->identity_note;
    m->media_noun = d->media_noun ? d->media_noun : "ROM";
    m->language_names = d->language_names;
    m->language_count = d->language_names ? (d->language_count > 0 ? d->language_count : 0) : 0;
}

void copy_roster(LauncherModel* m, const RecompLauncherCDescriptor* d) {
    // The cap of 8 is relied on elsewhere: lm_persist_setup_sidecars passes the roster through
    // arrays of eight.
    int n = clampi(d->disc_count, 0, 8);
    if (!d->discs) n = 0;
    int count = 0;
    while (count < n && d->discs[count].path && d->discs[count].path[0]) ++count;
    // The roster ends at the first entry without a path, so with three entries and an empty second
    // one the count is 1. An empty roster also gets a null table.
    m->discs = count > 0 ? d->discs : nullptr;
    m->disc_count = count;
}

// Brings stored settings into the ranges that the host and profile offer. Values behind an option
// that isn't offered are mostly left as they are. It needs the host block, the settings copy and
// the profile in place.
void normalize_page_values(LauncherModel* m) {
    RecompLauncherCSettings& s = m->settings;
    if (m->aspect_label_count > 0) {
        s.aspect = clampi(s.aspect, 0, m->aspect_label_count - 1);
    } else if (m->aspect_modes != 0) {
        s.aspect = clampi(s.aspect, 0, 2);
        while (s.aspect > 0 && !launcher_model_aspect_offered(m, s.aspect)) --s.aspect;
    }
    s.display_layout = m->display_layout_count > 0 ? clampi(s.display_layout, 0, m->display_layout_count - 1) : 0;
    if (m->offers_window_size && !one_of(s.window_width, {960, 1280, 1600, 1920})) s.window_width = 960;
    // Zero is treated as unset and becomes 1, so the stored factor lies between 1 and 4.
    if (m->offers_supersampling) s.supersampling = clampi(s.supersampling == 0 ? 1 : s.supersampling, 1, 4);
    if (m->offers_screen_model) {
        // The number of screen kinds comes from the profile, or is 4 if the profile names none.
        const int kinds = m->profile && m->profile->screen_kind_count > 0 ? m->profile->screen_kind_count : 4;
        s.screen_model = clampi(s.screen_model, 0, kinds - 1);
    }
    if (m->offers_texture_filtering) s.texture_filtering = s.texture_filtering != 0;
    if (m->offers_fmv_filter && (s.fmv_filter < 1 || s.fmv_filter > 4)) s.fmv_filter = 4;
    if (m->offers_renderer) {
        if (m->renderer_count == 0) {
            // Without a label list the setting is a plain switch, so any non-zero value becomes 1.
            s.renderer = s.renderer != 0;
        } else if (s.renderer < 0 || s.renderer >= m->renderer_count) {
            // An index outside the list falls back to the first label containing "OpenGL", or to
            // entry 0 if there is none. Null labels are skipped, as strstr can't take them.
            s.renderer = 0;
            for (int i = 0; i < m->renderer_count; ++i)
                if (m->renderer_labels[i] && std::strstr(m->renderer_labels[i], "OpenGL")) {
                    s.renderer = i;
                    break;
                }
        }
    }
    if (m->offers_frame_interpolation && !one_of(s.frame_interpolation_fps, {0, 90, 120, 144, 165, 240}))
        s.frame_interpolation_fps = 0;
    if (m->offers_vsync && (s.vsync < 1 || s.vsync > 3)) s.vsync = 1;
    s.language = m->language_count > 0 ? clampi(s.language, 0, m->language_count - 1) : 0;
    if (m->offers_deadzone) {
        // Limits the value to 50 and rounds it down to a step of 5 by integer division: 47 / 5 * 5
        // gives 45, and 63 gives 50. The first value is then used for both entries.
        const int dz = clampi(s.deadzone_pct[0], 0, 50) / 5 * 5;
        s.deadzone_pct[0] = dz;
        s.deadzone_pct[1] = dz;
    }
    // Zero or less means unset and is replaced before the limits apply; otherwise an unset value
    // would end at the minimum, 0.01, instead of 0.1. A small positive value such as 0.005 is
    // raised to 0.01. The gyro value works the same way with 1.0 as its default.
    if (s.mouse_sensitivity <= 0.0f) s.mouse_sensitivity = 0.1f;
    if (s.mouse_sensitivity < 0.01f) s.mouse_sensitivity = 0.01f;
    if (s.mouse_sensitivity > 0.5f) s.mouse_sensitivity = 0.5f;
    if (s.gyro_sensitivity <= 0.0f) s.gyro_sensitivity = 1.0f;
    if (s.gyro_sensitivity < 0.25f) s.gyro_sensitivity = 0.25f;
    if (s.gyro_sensitivity > 4.0f) s.gyro_sensitivity = 4.0f;
    s.ws_cells = s.ws_cells == 0 ? 8 : clampi(s.ws_cells, 1, 16);
}

void default_labels(LauncherModel* m) {
    // Capped at 24, the number of slots filled per player. Slots past the profile's inputs get
    // empty text, while real inputs without a default key say "(unbound)".
    const int inputs = m->profile ? int(m->profile->input_count < 24 ? m->profile->input_count : 24) : 12;
    for (int p = 0; p < 8; ++p)
        for (int i = 0; i < 24; ++i) {
            lm_copy(m->key_label[p][i], 32, i < inputs ? (i < 12 ? kDefaultKeyLabels[i] : "(unbound)") : "");
            lm_copy(m->key_alt_label[p][i], 32, i < inputs ? "(unbound)" : "");
            lm_copy(m->pad_label[p][i], 32, i < inputs ? "(unbound)" : "");
        }
    for (auto& h : m->hotkey_label) h[0] = 0;
}

}  // namespace

void launcher_model_init(LauncherModel* m, const RecompLauncherCSettings* settings, const RecompLauncherCDescriptor* d,
                         const char* initial_disc_path) {
    if (!m) return;
    // Clears the model as raw bytes, which requires it to stay a plain struct: a member such as
    // std::string would be corrupted. Later steps count on this zero state and set just what
    // differs from it.
    std::memset(m, 0, sizeof *m);
    // 1-3. Host block and roster.
    if (d) {
        copy_host_block(m, d);
        copy_roster(m, d);
    } else {
        m->title = "Unknown Game";
        m->subtitle = "";
        m->player_count = 2;
        m->media_noun = "ROM";
        m->box_art_path = "assets/img/boxart.tga";
        // Both limits get a value here because the fast-forward clamp further down also runs
        // without a descriptor.
        m->fast_forward_min = m->fast_forward_max = 2;
    }
    // 4. Settings copy and the selected disc.
    if (settings) m->settings = *settings;
    RecompLauncherCSettings& s = m->settings;
    // -1 stands for no roster. Otherwise the stored number, counted from 1, becomes an index: with
    // three discs 2 gives 1, 9 gives 2, and 0 gives the first disc.
    if (m->disc_count == 0)
        m->disc_selected = -1;
    else
        m->disc_selected = s.disc_index <= 0 ? 0 : clampi(s.disc_index - 1, 0, m->disc_count - 1);
    // 5. Normalise.
    lm_normalize_rewind(&s);
    // Patching stays on only if the host offers it and a patch path is stored.
    if (!(m->offers_rom_patch && s.rom_patch_path[0])) s.rom_patch_enabled = 0;
    if (s.fast_forward_speed <= 0) s.fast_forward_speed = m->fast_forward_min;
    s.fast_forward_speed = clampi(s.fast_forward_speed, m->fast_forward_min, m->fast_forward_max);
    s.rom_patch_out[0] = 0;
    s.rom_patch_extra[0] = 0;
    m->patched_rom_path[0] = 0;
    // 6. Shortcuts.
    if (d && d->default_shortcut_keys && d->default_shortcut_pads) {
        for (int i = 0; i < 8; ++i) {
            m->default_shortcut_keys[i] = d->default_shortcut_keys[i];
            m->default_shortcut_pads[i] = d->default_shortcut_pads[i];
        }
        // A zero binding counts as unset and takes the host's default, so a binding stored as zero
        // comes back as the default at the next start.
        for (int i = 0; i < m->shortcut_count; ++i) {
            if (s.shortcut_key[i] == 0) s.shortcut_key[i] = m->default_shortcut_keys[i];
            if (s.shortcut_pad[i] == 0) s.shortcut_pad[i] = m->default_shortcut_pads[i];
        }
    } else {
        for (int i = 0; i < 8; ++i) {
            // Without host defaults the bindings found at start-up serve as the defaults.
            m->default_shortcut_keys[i] = s.shortcut_key[i];
            m->default_shortcut_pads[i] = s.shortcut_pad[i];
        }
    }
    // 7. Filters of other consoles.
    if (m->offers_scaling_filter) {
        s.linear_filter = s.linear_filter != 0;
        s.scaling_filter = s.scaling_filter != 0;
        // The two filters exclude each other, and the linear one wins when both are stored.
        if (s.linear_filter) s.scaling_filter = 0;
    }
    if (m->offers_frame_blend) s.frame_blend = s.frame_blend != 0;
    // 8. Netplay launch record and page fields (the netplay table is read by its own adapter;
    // without one the page keeps its built-in values).
    std::memset(&s.netplay_launch, 0, sizeof s.netplay_launch);
    lm_copy(m->np_lobby_name, sizeof m->np_lobby_name, s.player_name);
    // Without a player name the default lobby name stays empty rather than reading "'s Lobby".
    if (s.player_name[0]) std::snprintf(m->np_default_lobby_name, sizeof m->np_default_lobby_name, "%s's Lobby", s.player_name);
    lm_copy(m->np_lan_port, sizeof m->np_lan_port, "7777");
    lm_copy(m->np_public_ip, sizeof m->np_public_ip, "Detecting...");
    lm_copy(m->np_direct_host, sizeof m->np_direct_host, "127.0.0.1");
    lm_copy(m->np_direct_port, sizeof m->np_direct_port, "7777");
    m->np_selected_lobby = -1;
    m->np_input_delay = 6;
    m->np_second_number = 10;
    m->np_rollback = 1;
    m->lobby_max_players = clampi(m->player_count, 2, 8);
    // 9. Host defaults.
    if (d && d->default_settings) {
        // The struct is copied by value, so the model keeps its own set; has_default_settings
        // tells a real set from the zeroed one.
        m->default_settings = *d->default_settings;
        m->has_default_settings = 1;
    }
    // 10.
    s.adaptive_view = m->offers_adaptive_view ? s.adaptive_view != 0 : 0;
    for (int& e : s.memcard_enabled)
        if (e == 0) e = 1;
    // 11. Profile.
    m->profile = launcher_profile_for(d);
    if (m->profile->max_players > 0 && m->player_count > m->profile->max_players)
        m->player_count = m->profile->max_players;
    // 12-13.
    lm_normalize_pad_modes(m);
    // Works on the final settings copy, before the media step stores the disc number in it.
    normalize_page_values(m);
    // 15. Media and cards.
    launcher_model_set_rom(m, initial_disc_path ? initial_disc_path : "");
    lm_inspect_memcard(m, 0);
    lm_inspect_memcard(m, 1);
    // 16. View and wizard state.
    m->view = 0;
    m->config_player = 0;
    m->setup_open = 0;
    m->setup_step = 1;
    m->toolchain_download = 1;
    m->job_spinner = 0.0f;
    m->job_progress = -1.0f;
    // The callbacks were copied along with the code generation block, so they are dropped here
    // when the host doesn't offer the tools.
    if (!m->offers_toolchain) {
        m->toolchain_is_ready = nullptr;
        m->ensure_toolchain = nullptr;
        m->toolchain_update_available_fn = nullptr;
        m->toolchain_repair_note = nullptr;
    }
    // 17.
    launcher_model_refresh_bios_status(m);
    // 19. Setup wizard.
    if (m->offers_codegen) {
        // Relies on the image and BIOS status determined above. The wizard opens on the host's
        // request, for a disc file that can't be opened, or for a bad BIOS. A BIOS that merely has
        // to be generated doesn't open it.
        const bool disc_missing = !m->rom_present || !lm_file_opens(m->rom_path);
        const bool bios_bad = m->offers_bios_choice && !m->bios_ok && !m->bios_needs_generate;
        if ((d && d->start_setup) || disc_missing || bios_bad) m->setup_open = 1;
    }
    // 20. Build tools.
    if (m->offers_toolchain) {
        // The host is asked once and the answer is kept. If the tools aren't ready, its repair
        // note becomes the status text; the search for an update is made only when they are.
        m->toolchain_ready = m->toolchain_is_ready && m->toolchain_is_ready() ? 1 : 0;
        if (!m->toolchain_ready) {
            if (m->toolchain_repair_note) lm_copy(m->job_status, sizeof m->job_status, m->toolchain_repair_note());
        } else if (m->toolchain_update_available_fn) {
            if (m->toolchain_update_available_fn(m->toolchain_version, sizeof m->toolchain_version, m->toolchain_note,
                                                 sizeof m->toolchain_note))
                m->toolchain_update_available = 1;
        }
        if (m->setup_open)
            m->setup_step = !m->toolchain_ready ? 0 : (!m->toolchain_update_available || m->toolchain_update_skipped) ? 1 : 0;
        else
            m->setup_step = 1;
    } else {
        // With no tools to manage, they count as ready, so this state can't hold back the wizard.
        m->setup_step = 1;
        m->toolchain_ready = 1;
    }
    // 21. Binding labels before the files are read.
    default_labels(m);
}

// Hands the edited settings back by overwriting the host's whole struct, including values that
// were normalised at start-up. Until this call the host's copy is untouched by the model.
void launcher_model_commit(const LauncherModel* m, RecompLauncherCSettings* host) {
    if (!m || !host) return;
    *host = m->settings;
}

void launcher_model_set_view(LauncherModel* m, int view) {
    if (!m || view < 0 || view > 7) return;
    // Leaving the netplay page resets its flag; selecting the page again while it is shown keeps
    // it. The old view must be compared before it is overwritten.
    if (m->view == kViewNetplay && view != kViewNetplay) m->np_page_flag = 0;
    m->view = view;
}

void launcher_model_open_config(LauncherModel* m, int player) {
    if (!m) return;
    // An out-of-range player is moved to the nearest valid one, so 9 opens player index 7, whereas
    // launcher_model_set_view ignores a bad view.
    m->config_player = clampi(player, 0, 7);
    m->view = kViewController;
}
