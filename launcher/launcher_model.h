// The launcher's whole state (`LauncherModel`) and the plain actions that change it. The window
// reads the fields directly and changes them only through the `launcher_model_` functions; the
// model holds no heap memory and talks to the host only through the descriptor's callbacks.
//
// One launcher run: launcher_model_init (descriptor, host settings, initial disc), then
// launcher_binds_load (launcher_binds.h), then actions and launcher_model_poll_prepare_disc once
// per frame; on PLAY launcher_binds_prepare_psx_launch, the mod provider's commit and
// launcher_model_commit back into the host's settings record. Main thread only, except the
// setup worker of launcher_jobs.cpp, which touches nothing but its job slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/recomp_launcher_c.h"

// Declares the launcher's shared state and the interface of the code that works on it. A constant
// profile describes each console; the model points at one and adds host data, media, settings,
// page and job state. The declaration here breaks a type cycle: a profile has a callback taking a
// model, and a model has a pointer to a profile. Edits collect in the model's own settings copy
// and reach the host's record through the commit call. Work started by the set-up functions shows
// its outcome only after the per-frame poll. Functions are grouped by the source file that
// implements them.
struct LauncherModel;

// One input of a console's pad as the controller page lists it.
struct LauncherInputRow {
    const char* name;
    // An unsigned 64-bit value, while the capture functions take an int slot, so passing it on
    // needs a conversion. The label tables in LauncherModel have 24 entries per player, so a value
    // that indexes them has to stay within 0 to 23.
    uint64_t slot;
};

// One constant record per console, chosen by the descriptor's system label.
struct LauncherSystemProfile {
    const char* id;
    const char* label;
    const char* asset_id;
    const char* media_noun;
    // A pointer and a length that have to change together: input_count is the only record of where
    // the rows end, because the array's size is lost once it is held as a pointer.
    const LauncherInputRow* inputs;
    uint64_t input_count;
    const char* pad_image;
    const char* pad_image_analog;
    const char* pad_image_digital;
    int max_players;
    int profile_flag_a;
    int profile_level_b;
    // Typed as a plain int pointer, so the row width is not part of the type. Code that walks the
    // rows must multiply by that width itself; adding 1 to the pointer moves one int, not one row.
    const int* pad_modes;  // rows whose first int is the mode id; none on this console
    int pad_mode_count;
    int save_kinds[3];
    int widescreen_cells;
    int uses_disc_identity;
    // Receives a writable model as well as the result record, so an implementation can change
    // launcher state besides filling in the answer. Code calling it should not assume that model
    // fields read beforehand still hold.
    int (*identity_fallback)(LauncherModel*, RecompLauncherCDiscVerify*);
    int hotkey_mask;
    // This list and the next two carry no length in the record, unlike screen_kinds and
    // file_patterns, which have a count beside them. A loop over panels cannot take its bound from
    // here.
    const char* const* dashboard_panels;
    const char* const* settings_panels;
    const char* const* controller_panels;
    const char* const* screen_kinds;
    int screen_kind_count;
    const char* const* file_patterns;
    int file_pattern_count;
    const char* file_filter_label;
    const char* const* renderer_labels;
    const char* brand_image;
};

// The extern matters: a const object at namespace scope in C++ is otherwise private to its source
// file. With it there is one object per console across the program, so comparing a profile pointer
// with the address of this record is a valid test for the console.
extern const LauncherSystemProfile kSystemProfilePsx;
extern const LauncherSystemProfile kSystemProfileSnes;

// The model keeps the current view as a plain int and launcher_model_set_view takes an int, so the
// compiler does not reject a number outside 0 to 7. Dashboard is 0, which is also what a
// zero-filled model would show. A new view needs a look at launcher_view_name too, which also
// works from the bare number.
enum LauncherView {
    kViewDashboard = 0,
    kViewSettings = 1,
    kViewController = 2,
    kViewNetplay = 3,
    kViewMods = 4,
    kViewAssistTools = 5,
    kViewCredits = 6,
    kViewLobby = 7,
};

struct LauncherModel {
    // 1. Host block.
    const char* title;
    const char* subtitle;
    const char* system_label;
    uint8_t offers_widescreen;
    uint8_t offers_msu1_patch;
    const char* msu1_patch_note;
    const char* msu1_patch_path;
    uint8_t msu1_prompt_open;
    uint8_t msu1_handled;
    uint8_t save_ram_available;
    const char* save_ram_path;
    uint8_t offers_solar_sensor;
    uint8_t offers_integer_scale;
    uint8_t offers_hd_pack;
    const char* box_art_path;
    uint8_t offers_light_gun;
    uint8_t zapper_mouse;
    uint8_t zapper_crosshair;
    int (*verify_disc)(const char*, RecompLauncherCDiscVerify*);
    int (*inspect_memcard)(const char*, RecompLauncherCMemcard*);
    int (*verify_bios)(const char*, RecompLauncherCBiosVerify*);
    void (*persist_setup)(void*, const char*, const char*);
    // Wants an array of string pointers plus its length. The model's disc_paths is a block of 8 by
    // 512 characters, which does not convert to that type, so a caller first has to build a
    // separate array holding the address of each row.
    void (*persist_setup_discs)(void*, const char* const*, int, const char*);
    void* codegen_user;
    // This callback and the four after it share one type, so assigning one in place of another
    // still compiles. Check each assignment by name when adding or reordering jobs.
    RecompLauncherCJobFn prepare_disc;
    RecompLauncherCJobFn generate;
    RecompLauncherCJobFn rebuild;
    RecompLauncherCJobFn pgo_optimize;
    RecompLauncherCJobFn fmv_timing_optimize;
    const char* generate_label;
    const char* prepare_label;
    const char* prepare_help;
    const char* generate_busy_text;
    const char* generate_done_text;
    const char* rebuild_busy_text;
    const char* rebuild_exit_text;
    const char* pgo_busy_text;
    const char* pgo_exit_text;
    const char* fmv_timing_busy_text;
    const char* fmv_timing_exit_text;
    uint8_t offers_generate_step;
    uint8_t rebuild_after_generate;
    uint8_t relaunch_after_job;
    uint8_t generate_required;
    uint8_t offers_toolchain;
    int (*toolchain_is_ready)(void);
    int (*ensure_toolchain)(int, const char*, char*, size_t, RecompLauncherCProgressFn, void*);
    // The _fn ending keeps this callback apart from the toolchain_update_available flag further
    // down; one struct cannot have two members of the same name. The callback asks the host, the
    // flag holds state in the model. Each of its two character buffers is followed by its own
    // size.
    int (*toolchain_update_available_fn)(char*, size_t, char*, size_t);
    const char* (*toolchain_repair_note)(void);
    int accessory_slots;
    const char* const* audio_devices;
    int audio_device_count;
    const char* const* renderer_labels;
    int renderer_count;
    uint8_t offers_pointer;
    uint8_t offers_mouse;
    uint8_t offers_gyro;
    uint8_t offers_scaling_filter;
    uint8_t offers_affine_filter;
    uint8_t offers_frame_blend;
    uint8_t offers_shader_presets;
    uint8_t offers_netplay;
    uint8_t offers_codegen;
    RecompLauncherCNetplayCallbacks* netplay;
    RecompLauncherCModProvider* mod_provider;
    uint8_t offers_rom_patch;
    const char* const* aspect_labels;
    int aspect_label_count;
    uint8_t offers_adaptive_view;
    const char* const* display_layouts;
    int display_layout_count;
    uint8_t offers_assist_tools;
    const char* assist_note;
    uint8_t offers_virtual_stylus;
    uint8_t offers_shortcut_binds;
    const char* const* shortcut_labels;
    int shortcut_count;
    const char* credits_text;
    int fast_forward_min;
    int fast_forward_max;
    // Eight entries here and in the pad array below, while shortcut_count comes as a separate
    // number. Any loop that uses that count to index these two arrays must also stop at 8.
    int default_shortcut_keys[8];
    int default_shortcut_pads[8];
    int player_count;
    uint32_t rom_crc32;
    // A separate flag is needed because every 32-bit number, 0 included, is a possible CRC-32. No
    // value of rom_crc32 could be set aside to mean that the checksum is unknown.
    uint8_t rom_crc32_known;
    // Points to rows of 32 raw bytes, the length of a SHA-256 digest, so indexing moves a whole
    // digest at a time: entry 2 starts 64 bytes in. The SHA-1 list below is different, an array of
    // pointers to hex text, so the two need different comparisons.
    const uint8_t (*rom_sha256)[32];
    uint64_t rom_sha256_count;
    const char* const* rom_sha1_hex;
    uint64_t rom_sha1_count;
    uint8_t offers_pad_modes;
    uint8_t offers_per_player_pad_mode;
    int default_pad_mode;
    uint8_t hide_controller_panel;
    int aspect_modes;
    uint8_t offers_window_size;
    uint8_t offers_renderer;
    uint8_t offers_supersampling;
    uint8_t offers_antialiasing;
    uint8_t offers_texture_filtering;
    uint8_t offers_fmv_filter;
    uint8_t offers_screen_model;
    uint8_t offers_frame_interpolation;
    uint8_t offers_spu_hq;
    uint8_t offers_rewind;
    uint8_t offers_vsync;
    uint8_t offers_skip_fmv;
    uint8_t offers_spare;
    uint8_t offers_perspective_texturing;
    uint8_t offers_bios_choice;
    uint8_t offers_deadzone;
    uint8_t offers_identity;
    const char* identity_note;
    // The profile has a field of the same name, and so do renderer_labels here and there. They are
    // separate pointers: changing one leaves the other as it was, so check which of the two a page
    // reads.
    const char* media_noun;
    const char* const* language_names;
    int language_count;
    const LauncherSystemProfile* profile;

    // 2. Media.
    uint8_t rom_present;
    char rom_path[512];
    // Room for 40 hex digits and the terminator, which is a 20-byte digest such as SHA-1 (20 x 2 +
    // 1 = 41). The 64 digits of a SHA-256 would not fit.
    char rom_digest_hex[41];
    char rom_size_text[48];
    // Much shorter than rom_path, 128 bytes against 512, so a long path cannot be carried here
    // whole. Open files through the path field, not through this text.
    char rom_display[128];
    uint8_t rom_crc_ok;
    uint8_t rom_sha256_ok;
    uint8_t rom_sha1_ok;
    // Borrowed from outside the model, with disc_count as its length, while the paths and labels
    // below are the model's own storage with 8 rows. An index used on both must be below
    // disc_count and below 8.
    const RecompLauncherCDisc* discs;
    int disc_count;
    int disc_selected;
    char disc_paths[8][512];
    char disc_labels[8][32];
    char patched_rom_path[512];
    RecompLauncherCDiscVerify disc_info;
    // Four parallel arrays describe the two cards, so index 0 or 1 means the same card in each.
    // The inspected flag is separate from the valid one, which lets a card that has not been
    // looked at differ from one that was looked at and found invalid.
    uint8_t memcard_inspected[2];
    uint8_t memcard_valid[2];
    uint16_t memcard_blocks[2];
    uint8_t memcard_created[2];

    // 3. Settings.
    RecompLauncherCSettings settings;
    RecompLauncherCSettings default_settings;
    // default_settings is stored by value and so cannot be null; this flag is what tells a real
    // set of defaults from an unfilled record.
    uint8_t has_default_settings;

    // 4. View state.
    int view;
    int exit_code;  // 3: the window ends with the relaunch result
    int config_player;
    uint8_t skip_confirm_open;
    uint8_t pgo_confirm_open;
    uint8_t fmv_timing_confirm_open;
    uint8_t restore_confirm_open;

    // 5. Setup wizard.
    uint8_t setup_open;
    int setup_step;  // 0 build tools, 1 media
    uint8_t toolchain_download;
    uint8_t toolchain_ready;
    uint8_t toolchain_update_available;
    uint8_t toolchain_update_skipped;
    char toolchain_version[64];
    char toolchain_note[64];
    char toolchain_zip_path[512];
    uint8_t prepared_ready;
    char prepared_path[512];

    // 6. BIOS.
    uint8_t bios_ok;
    uint8_t bios_crc_mismatch;
    uint8_t bios_needs_generate;
    char bios_message[256];
    uint8_t bios_confirm_open;
    char bios_pending_path[512];
    uint8_t bios_regen_pending;
    // The path below cannot by itself say whether a backup exists, so set and clear this flag
    // together with it.
    uint8_t bios_backup_valid;
    char bios_backup_path[512];
    uint8_t bios_play_prompt_open;

    // 7. Job.
    uint8_t job_running;
    float job_spinner;
    // Filling the model with zeros gives 0 here, which reads as a known progress of nothing done.
    // The unknown state has to be written explicitly as -1.
    float job_progress;  // -1 unknown
    char job_title[128];
    char job_status[256];
    char job_error[256];

    // 8. Netplay page fields.
    char np_lobby_name[64];
    char np_server[256];
    // Larger than np_lobby_name, 96 bytes against 64. Copying this into that field must use the
    // destination's size: lm_copy with a capacity of 64 keeps at most 63 bytes and then the
    // terminator.
    char np_default_lobby_name[96];
    char np_lan_port[16];
    char np_public_ip[64];
    char np_direct_host[64];
    char np_direct_port[16];
    int np_selected_lobby;
    int np_input_delay;
    int np_second_number;
    int np_rollback;
    int lobby_max_players;
    char np_join_text[96];
    uint8_t np_page_flag;

    // 9. Capture state and binding labels.
    uint8_t capture_active;
    int capture_slot;
    // Keyboard bindings have two label tables, key_label and key_alt_label, and pad bindings have
    // one. That matches the capture calls: launcher_model_begin_capture_slot takes an alt
    // argument, launcher_model_begin_pad_capture does not.
    int capture_alt;
    uint8_t capture_pad;
    uint8_t map_all_active;
    uint8_t map_all_pad;
    // Counts steps of the guided sequence, which is not the same as a slot number: kMapAllOrder
    // supplies the slot order. With 24 entries in that table, the last step that can be looked up
    // is 23.
    int map_all_step;
    uint8_t capture_waiting;
    uint8_t camera_capture_active;
    int camera_capture_index;
    uint8_t capture_shortcut;
    uint8_t hotkey_capture_active;
    int hotkey_capture_index;
    // Indexed by player, then slot, then character, so the limits are 8 players, 24 slots and 31
    // characters plus the terminator. Each of the three tables takes 8 x 24 x 32 = 6144 bytes, a
    // good reason to pass the model by pointer and not copy it.
    char key_label[8][24][32];
    char key_alt_label[8][24][32];
    char pad_label[8][24][32];
    // Camera and hotkey labels have their own bounds, 12 and 16, which is why each kind of capture
    // keeps its own index. A hotkey index of 12 to 15 is valid in the next table but past the end
    // of this one.
    char camera_label[12][32];
    char hotkey_label[16][32];
    int pad_instance_id[8];
    char pad_name[8][64];

    // 10. Mods page.
    uint8_t mod_view_packages;  // 0 features, 1 installed packages
    // Features and packages each keep their own selection, so switching mod_view_packages need not
    // disturb either. An index from one list has no meaning in the other.
    int mod_selected_feature;
    int mod_selected_package;
    char mod_search[96];
    char mod_status[256];
};

// ---- state, start-up, views (launcher_model.cpp) ------------------------------------------
void launcher_model_init(LauncherModel* m, const RecompLauncherCSettings* settings,
                         const RecompLauncherCDescriptor* desc, const char* initial_disc_path);
// The model is const and the host's record is not, so data flows one way here. Leaving this call
// out loses the user's edits, since launcher_model_init takes the host's settings as const.
void launcher_model_commit(const LauncherModel* m, RecompLauncherCSettings* host_settings);
void launcher_model_set_view(LauncherModel* m, int view);
void launcher_model_open_config(LauncherModel* m, int player);
const char* launcher_view_name(int view);
const char* launcher_button_name(int slot);
const char* launcher_hotkey_name(int h);
bool lps_streq_ci(const char* a, const char* b);
// The profile row a system label selects (offer rule for an unknown label).
const LauncherSystemProfile* launcher_profile_for(const RecompLauncherCDescriptor* desc);

// ---- media, BIOS, memory cards (launcher_media.cpp) ---------------------------------------
int launcher_model_set_rom(LauncherModel* m, const char* path);
const char* launcher_model_rom_path(const LauncherModel* m);
const char* launcher_model_effective_rom_path(const LauncherModel* m);
bool launcher_model_rom_verified(const LauncherModel* m);
int launcher_model_disc_count(const LauncherModel* m);
int launcher_model_disc_selected(const LauncherModel* m);
// Translates a list index into a disc number, so the two are not interchangeable. The other disc
// functions that take an i expect the index.
int launcher_model_disc_number(const LauncherModel* m, int i);
// Needs a writable model, unlike the disc getters around it, so code that holds only a const model
// cannot call it.
const char* launcher_model_disc_label(LauncherModel* m, int i);
const char* launcher_model_disc_path(const LauncherModel* m, int i);
const char* launcher_model_disc_suggested_name(const LauncherModel* m, int i);
bool launcher_model_disc_ready(const LauncherModel* m, int i);
int launcher_model_discs_ready_count(const LauncherModel* m);
void launcher_model_select_disc(LauncherModel* m, int i);
void launcher_model_set_disc_path(LauncherModel* m, int i, const char* path);
int launcher_model_autofill_sibling_discs(LauncherModel* m);
void launcher_model_set_bios_path(LauncherModel* m, const char* path);
void launcher_model_request_bios_path(LauncherModel* m, const char* path);
void launcher_model_refresh_bios_status(LauncherModel* m);
void launcher_model_bios_confirm_accept(LauncherModel* m);
void launcher_model_bios_confirm_cancel(LauncherModel* m);
bool launcher_model_bios_blocks_play(const LauncherModel* m);
void launcher_model_bios_play_prompt(LauncherModel* m);
void launcher_model_bios_play_use_openbios(LauncherModel* m);
void launcher_model_bios_play_generate(LauncherModel* m);
void launcher_model_bios_play_cancel(LauncherModel* m);
// The lm_ prefix marks helpers outside the launcher_model_ set that the window may use. They are
// declared here because several source files share this header.
void lm_bios_revert_uncommitted(LauncherModel* m);
void launcher_model_set_memcard_path(LauncherModel* m, int slot, const char* path);
void launcher_model_toggle_memcard(LauncherModel* m, int slot);
int launcher_model_new_memcard(LauncherModel* m, int slot, const char* path);
int lm_inspect_memcard(LauncherModel* m, int slot);
void lm_persist_setup_sidecars(LauncherModel* m);
// Where the executable lives, for the side files written beside it (set by the host; the
// working directory's files are written either way).
void launcher_set_exe_dir(const char* dir);

// ---- settings actions and labels (launcher_settings.cpp) ----------------------------------
void launcher_model_cycle_scale(LauncherModel* m);
// Like the other label functions, it returns a bare pointer with no buffer or length from the
// caller. There is nothing for the caller to free; copy the text if it has to be kept past later
// calls.
const char* launcher_model_scale_label(const LauncherModel* m);
void launcher_model_cycle_window_size(LauncherModel* m);
const char* launcher_model_window_size_label(const LauncherModel* m);
void launcher_model_cycle_freq(LauncherModel* m);
const char* launcher_model_freq_label(const LauncherModel* m);
void launcher_model_cycle_fullscreen(LauncherModel* m);
const char* launcher_model_fullscreen_label(const LauncherModel* m);
void launcher_model_cycle_supersampling(LauncherModel* m);
const char* launcher_model_supersampling_label(const LauncherModel* m);
void launcher_model_cycle_aa(LauncherModel* m);
const char* launcher_model_aa_label(const LauncherModel* m);
void launcher_model_cycle_fmv_filter(LauncherModel* m);
const char* launcher_model_fmv_filter_label(const LauncherModel* m);
int launcher_model_cycle_screen_kind(LauncherModel* m);
const char* launcher_model_screen_kind_label(const LauncherModel* m);
// Returns int while many of the cycle and toggle functions return void. A table of function
// pointers with a single type therefore cannot hold both sorts without wrappers.
int launcher_model_cycle_interp_fps(LauncherModel* m);
const char* launcher_model_interp_fps_label(const LauncherModel* m);
void launcher_model_cycle_rewind_depth(LauncherModel* m);
const char* launcher_model_rewind_depth_label(const LauncherModel* m);
void launcher_model_cycle_rewind_interval(LauncherModel* m);
const char* launcher_model_rewind_interval_label(const LauncherModel* m);
// VSync has both a cycle and a toggle function, as does fullscreen. A change to the permitted
// values has to be carried through both, and through the matching label function.
void launcher_model_cycle_vsync(LauncherModel* m);
const char* launcher_model_vsync_label(const LauncherModel* m);
void launcher_model_cycle_scaling_filter(LauncherModel* m);
const char* launcher_model_scaling_filter_label(const LauncherModel* m);
void launcher_model_cycle_language(LauncherModel* m);
const char* launcher_model_language_label(const LauncherModel* m);
void launcher_model_cycle_display_layout(LauncherModel* m);
const char* launcher_model_display_layout_label(const LauncherModel* m);
void launcher_model_cycle_deadzone_pct(LauncherModel* m);
const char* launcher_model_deadzone_pct_label(const LauncherModel* m);
void launcher_model_cycle_aspect(LauncherModel* m);
const char* launcher_model_aspect_label(const LauncherModel* m);
void launcher_model_cycle_view_mode(LauncherModel* m);
const char* launcher_model_view_mode_label(const LauncherModel* m);
bool launcher_model_aspect_offered(const LauncherModel* m, int kind);
void launcher_model_toggle_filter(LauncherModel* m);
void launcher_model_toggle_affine_filter(LauncherModel* m);
void launcher_model_toggle_frame_blend(LauncherModel* m);
void launcher_model_toggle_widescreen(LauncherModel* m);
void launcher_model_toggle_adaptive_view(LauncherModel* m);
void launcher_model_toggle_texture_filter(LauncherModel* m);
const char* launcher_model_texture_filter_label(const LauncherModel* m);
int launcher_model_toggle_geometry_correction(LauncherModel* m);
bool launcher_model_geometry_correction_inert(const LauncherModel* m);
void launcher_model_toggle_perspective_texturing(LauncherModel* m);
int launcher_model_toggle_frame_interp(LauncherModel* m);
int launcher_model_toggle_spu_hq(LauncherModel* m);
void launcher_model_toggle_rewind_enabled(LauncherModel* m);
void launcher_model_toggle_vsync(LauncherModel* m);
int launcher_model_toggle_skip_fmv(LauncherModel* m);
int launcher_model_toggle_turbo_loads(LauncherModel* m);
void launcher_model_toggle_fullscreen(LauncherModel* m);
void launcher_model_toggle_renderer(LauncherModel* m);
const char* launcher_model_renderer_label(const LauncherModel* m);
// Takes a change, not a new level, so calling it twice with the same d asks for two steps. Call it
// once per user action and not once per frame.
void launcher_model_volume_delta(LauncherModel* m, int d);
void launcher_model_ws_cells_delta(LauncherModel* m, int d);
const char* launcher_model_ws_cells_label(const LauncherModel* m);
void launcher_model_set_shader_path(LauncherModel* m, const char* path);
void launcher_model_clear_shader_path(LauncherModel* m);
void launcher_model_set_audio_device(LauncherModel* m, const char* name);
const char* launcher_model_audio_device_label(const LauncherModel* m);
bool launcher_model_can_restore_defaults(const LauncherModel* m);
void launcher_model_request_restore_defaults(LauncherModel* m);
void launcher_model_restore_defaults(LauncherModel* m);
void launcher_model_cancel_restore_defaults(LauncherModel* m);
void launcher_model_request_skip_toggle(LauncherModel* m);
void launcher_model_skip_confirm(LauncherModel* m);
void launcher_model_skip_cancel(LauncherModel* m);
// The rewind normalisation shared by start-up and restore defaults.
void lm_normalize_rewind(RecompLauncherCSettings* s);

// ---- set-up flow and background jobs (launcher_jobs.cpp) ----------------------------------
void launcher_model_start_prepare_disc(LauncherModel* m, const char* path);
void launcher_model_start_rebuild(LauncherModel* m);
void launcher_model_begin_rebuild_locked(LauncherModel* m);
void launcher_model_start_ensure_toolchain(LauncherModel* m);
void launcher_model_skip_toolchain_update(LauncherModel* m);
bool launcher_model_can_advance_toolchain(const LauncherModel* m);
void launcher_model_request_pgo_optimize(LauncherModel* m);
void launcher_model_pgo_confirm_accept(LauncherModel* m);
void launcher_model_pgo_confirm_cancel(LauncherModel* m);
void launcher_model_request_fmv_timing_optimize(LauncherModel* m);
void launcher_model_fmv_timing_confirm_accept(LauncherModel* m);
void launcher_model_fmv_timing_confirm_cancel(LauncherModel* m);
// The one poll declared for this whole group, whatever its name suggests: rebuild and toolchain
// results depend on it as well. If the frame loop stops calling it, a finished job's result is not
// applied. After launcher_model_wait_job_for_tests one more call is still needed.
void launcher_model_poll_prepare_disc(LauncherModel* m);
void lm_bios_kick_generate(LauncherModel* m);
bool launcher_model_setup_media_confirm_only(const LauncherModel* m);
bool launcher_model_setup_needs_bios_regen(const LauncherModel* m);
// Gives text where launcher_model_can_start_bios_regen gives yes or no. Change the conditions of
// the two together, or the page can show a reason that disagrees with the button.
const char* launcher_model_setup_bios_regen_blocker(const LauncherModel* m);
bool launcher_model_can_start_bios_regen(const LauncherModel* m);
void launcher_model_setup_start_bios_regen(LauncherModel* m);
bool launcher_model_can_finish_setup(const LauncherModel* m);
void launcher_model_finish_setup(LauncherModel* m);
// Takes a const model, like the other can_ queries, so drawing code can ask again each frame
// instead of keeping an answer that an action or a finished job may have made out of date.
bool launcher_model_can_launch(const LauncherModel* m);
bool launcher_model_netplay_disc_ok(const LauncherModel* m);
// Blocks until a running job's worker has finished (tests and shutdown); the result is still
// applied by the next poll.
void launcher_model_wait_job_for_tests(void);

// ---- input sources, pad modes, capture (launcher_input.cpp) -------------------------------
void launcher_model_cycle_player_src(LauncherModel* m, int p);
void launcher_model_set_source(LauncherModel* m, int p, int kind, int instance, const char* name, const char* guid);
void launcher_model_set_pad_mode(LauncherModel* m, int p, int mode);
// Takes the whole model, where lm_normalize_rewind takes a bare settings record. It therefore
// cannot be run on default_settings alone.
void lm_normalize_pad_modes(LauncherModel* m);
int launcher_model_active_button_count(const LauncherModel* m, int p);
void launcher_model_deadzone_delta(LauncherModel* m, int p, int d);
const char* launcher_model_player_src_label(const LauncherModel* m, int p);
bool launcher_model_multitap_available(const LauncherModel* m);
bool launcher_model_multitap_enabled(const LauncherModel* m);
void launcher_model_toggle_multitap(LauncherModel* m);
// The model stores no visible count, only player_count from the host block. Ask again after
// launcher_model_toggle_multitap instead of reusing an earlier result.
int launcher_model_visible_player_count(const LauncherModel* m);
bool launcher_model_multitap_analog_available(const LauncherModel* m);
bool launcher_model_multitap_analog_enabled(const LauncherModel* m);
void launcher_model_toggle_multitap_analog(LauncherModel* m);
void launcher_model_begin_capture(LauncherModel* m, int slot);
void launcher_model_begin_capture_slot(LauncherModel* m, int slot, int alt);
void launcher_model_begin_pad_capture(LauncherModel* m, int slot);
void launcher_model_begin_assist_capture(LauncherModel* m, int i, int pad);
void launcher_model_set_captured_key(LauncherModel* m, int code);
void launcher_model_set_captured_pad(LauncherModel* m, int code);
void launcher_model_begin_map_all(LauncherModel* m);
void launcher_model_map_all_advance(LauncherModel* m);
void launcher_model_cancel_capture(LauncherModel* m);
void launcher_model_begin_hk_capture(LauncherModel* m, int h);
void launcher_model_cancel_hk_capture(LauncherModel* m);
void launcher_model_reset_player_bindings(LauncherModel* m, int p);
void launcher_model_reset_assist_bindings(LauncherModel* m);
// The slot order of the guided "map all" sequence.
extern const int kMapAllOrder[24];

// ---- shared text helpers ------------------------------------------------------------------
// Copies at most cap - 1 bytes and terminates (null source: empty).
void lm_copy(char* dst, size_t cap, const char* src);
// The answer holds for the moment of the call only. The file can be moved or removed afterwards,
// so code that opens it later still has to handle failure.
bool lm_file_opens(const char* path);
