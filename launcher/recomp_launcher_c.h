/* The launcher's plain C interface: what the host offers (the descriptor and its callbacks),
 * the settings record the launcher edits and copies back on PLAY, the check results of the
 * host adapter, and the mod provider table with its fixed-size result records.
 *
 * Field order and widths are a contract between separately built halves: never reorder or
 * resize a field (tests/launcher/records_test.cpp pins every size and offset). Texts are
 * zero-terminated UTF-8; "path" members of the settings record are fixed arrays. Fields that
 * serve other consoles' profiles are kept at their widths and stay zero in this program. */
#ifndef KV_RECOMP_LAUNCHER_C_H
#define KV_RECOMP_LAUNCHER_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- host adapter check results ---------------------------------------------------------- */

typedef struct RecompLauncherCBiosVerify {
    /* Separate from crc_mismatch: a caller that wants to warn about an image has to read both
       flags. The record takes 4 + 4 + 160 + 4 = 172 bytes, without padding. */
    int32_t ok;           /* the build can run with this choice */
    int32_t crc_mismatch; /* 512 KiB but not the validated retail image */
    char message[160];
    int32_t not_in_build; /* matches none of the compiled-in images */
} RecompLauncherCBiosVerify;

typedef struct RecompLauncherCDiscVerify {
    /* Room for 15 characters and the terminator. */
    char serial[16];
    char region[8];
    int32_t iso_found;
    /* A grade, not a flag: 3 is non-zero as well, so test for the exact values. */
    int32_t verdict; /* 0 unknown, 1 good, 2 usable with a warning, 3 not usable */
    int32_t track_count;
    int32_t netplay_disc_ok;
    /* Holds 64 characters and the terminator. It starts at offset 40, so netplay_message starts at
       105 and ends at 265; the alignment of int32_t rounds the record up to 268 bytes. */
    char fingerprint[65];
    char netplay_message[160];
} RecompLauncherCDiscVerify;

typedef struct RecompLauncherCMemcard {
    int32_t formatted;
    int32_t used_blocks;
    /* One entry per save block. A PlayStation card has 16 blocks and the first holds the
       directory, which leaves 15. The 8 + 15 = 23 bytes are padded to 24. */
    uint8_t block_used[15];
} RecompLauncherCMemcard;

/* ---- mod provider (one table in the program, filled by the mod runtime) ------------------ */

typedef struct RecompLauncherCModAuthorLink {
    char label[64];
    char url[256];
} RecompLauncherCModAuthorLink;

typedef struct RecompLauncherCModPackage {
    /* package_get works by index, while the calls that change a package take its id as text, so an
       edit should carry this id and not a list position. */
    char id[96];
    char version[32];
    char name[128];
    char author[96];
    /* Eight links of 320 bytes each, 2560 in all. author_link_count must stay within 0..8, or a
       reader would run into the members behind the array. */
    RecompLauncherCModAuthorLink author_links[8];
    int32_t author_link_count;
    char description[512];
    char license[64];
    char source_name[128];
    char source_url[256];
    char status_text[256];
    int32_t enabled;
    /* The provider table has no call that counts a package's options; this member tells a caller
       how far to walk option_get. */
    int32_t option_count;
    int32_t removable;
    int32_t has_status;
} RecompLauncherCModPackage;

typedef struct RecompLauncherCModOption {
    char id[96];
    char label[128];
    char description[512];
    char group[96];
    /* Text for every type, integers and booleans included, just as set_option takes text. It has
       to be converted before it is compared with min and max. */
    char value[128];
    char default_value[128];
    int32_t type; /* 0 boolean, 1 choice, 2 integer, 3 free text */
    /* The six texts end at 1088 and type at 1092. Where int64_t is aligned to 8, min therefore
       starts at 1096, with four bytes of padding ahead of it, and the record ends at 1128. */
    int64_t min;
    int64_t max;
    int64_t step;
    /* Tells how far to walk choice_get or feature_choice_get, which have no counting call of their
       own. */
    int32_t choice_count;
    int32_t disabled;
} RecompLauncherCModOption;

typedef struct RecompLauncherCModChoice {
    char value[128];
    char label[128];
} RecompLauncherCModChoice;

typedef struct RecompLauncherCModVersion {
    char version[32];
    int32_t selected;
    int32_t removable;
} RecompLauncherCModVersion;

typedef struct RecompLauncherCModFeature {
    char id[96];
    /* The feature calls take the package id and the feature id together, so both must be kept to
       address a feature again. */
    char package_id[96];
    char package_version[32];
    char package_name[128];
    char name[128];
    char author[96];
    RecompLauncherCModAuthorLink author_links[8];
    /* Same limit as in the package record: at most the eight entries of author_links. */
    int32_t author_link_count;
    char description[512];
    char source_name[128];
    char source_url[256];
    char group[96];
    char diagnostic[256];
    int32_t enabled;
    int32_t option_count;
    int32_t has_diagnostic;
    int32_t adds_camera_input;
    int32_t hidden;
    /* A zero-filled record reads as a stable, visible and disabled feature. */
    int32_t channel; /* 0 stable, 1 experimental, 2 developer */
} RecompLauncherCModFeature;

typedef struct RecompLauncherCModDiagnostic {
    /* The record serves both diagnostic_get and rejected_get, so a change to it affects both
       lists. */
    int32_t severity; /* 2 error */
    char resource[192];
    char message[512];
    char other_package[96];
    char other_feature[96];
} RecompLauncherCModDiagnostic;

typedef struct RecompLauncherCModResource {
    char id[96];
    char label[128];
    char description[512];
    /* Twice the 512 bytes of the path members in the settings record; text moved from here to one
       of those can need cutting. */
    char path[1024];
    char status[256];
    char file_patterns[128];
    char file_description[128];
    int32_t required;
    int32_t valid;
    /* Stands behind the two flags, apart from the other texts: 2272 bytes of text and 8 of flags
       put it at offset 2280, and the record ends at 2344. */
    char format[64];
} RecompLauncherCModResource;

/* Every slot may be null ("not offered"); callers test before calling. Mutating slots give 1
 * on success and 0 on failure (the reason is then `error`); getters give 1 when they filled
 * the record. */
typedef struct RecompLauncherCModProvider {
    /* Handed back as the first argument u of the callbacks, so an implementation can find its
       state without globals. */
    void* user_data;
    int (*package_count)(void* u);
    int (*package_get)(void* u, int index, RecompLauncherCModPackage* out);
    int (*option_get)(void* u, const char* package_id, int index, RecompLauncherCModOption* out);
    /* Mixes both ways of addressing: package and option by id, the choice by its index. */
    int (*choice_get)(void* u, const char* package_id, const char* option_id, int index,
                      RecompLauncherCModChoice* out);
    int (*version_count)(void* u, const char* package_id);
    int (*version_get)(void* u, const char* package_id, int index, RecompLauncherCModVersion* out);
    int (*install)(void* u, const char* archive_path);
    int (*remove)(void* u, const char* package_id, const char* version);
    int (*enable)(void* u, const char* package_id, int enabled);
    int (*select)(void* u, const char* package_id, const char* version);
    int (*set_option)(void* u, const char* package_id, const char* option_id, const char* value);
    int (*commit)(void* u, const char* disc_path);
    /* Returns a pointer instead of filling a buffer, and the table states no lifetime for it. Copy
       the text before calling another slot if it is needed later. */
    const char* (*error)(void* u);
    int (*feature_count)(void* u);
    int (*feature_get)(void* u, int index, RecompLauncherCModFeature* out);
    int (*feature_option_get)(void* u, const char* package_id, const char* feature_id, int index,
                              RecompLauncherCModOption* out);
    int (*feature_choice_get)(void* u, const char* package_id, const char* feature_id, const char* option_id,
                              int index, RecompLauncherCModChoice* out);
    int (*feature_enable)(void* u, const char* package_id, const char* feature_id, int enabled);
    int (*feature_set_option)(void* u, const char* package_id, const char* feature_id, const char* option_id,
                              const char* value);
    int (*diagnostic_count)(void* u, const char* package_id, const char* feature_id);
    int (*diagnostic_get)(void* u, const char* package_id, const char* feature_id, int index,
                          RecompLauncherCModDiagnostic* out);
    /* These two members are strings in the middle of the function slots, so the table cannot be
       walked as an array of callbacks. */
    const char* package_extension;  /* data: null or empty means the launcher's default */
    const char* package_file_label; /* data */
    int (*commit_netplay)(void* u, const char* disc_path);
    int (*feature_resource_count)(void* u, const char* package_id, const char* feature_id);
    int (*feature_resource_get)(void* u, const char* package_id, const char* feature_id, int index,
                                RecompLauncherCModResource* out);
    int (*feature_resource_set_path)(void* u, const char* package_id, const char* feature_id,
                                     const char* resource_id, const char* path);
    /* Rejected entries are listed for the provider as a whole: unlike the diagnostic calls, this
       pair takes no package or feature id. */
    int (*rejected_count)(void* u);
    int (*rejected_get)(void* u, int index, RecompLauncherCModDiagnostic* out);
} RecompLauncherCModProvider;

/* ---- netplay ------------------------------------------------------------------------------ */

/* The netplay callback table is defined with the netplay adapter; the launcher holds it by
 * pointer only. */
typedef struct RecompLauncherCNetplayCallbacks RecompLauncherCNetplayCallbacks;

typedef struct RecompLauncherCNetplayLaunch {
    int32_t valid;
    int32_t local_slot;
    int32_t input_player; /* always -1 */
    char bind[64];
    char peer[64];
    int32_t session_id;
    int32_t input_delay;
    int32_t input_prediction;
    int32_t slot_count;
    int32_t player_count;
    uint32_t slot_mask;
    int32_t force_input_relay;
    int32_t force_turn;
    int32_t rollback;
    int32_t reserved;
    int32_t spectator;
    int32_t spectator_wire_slot;
    int32_t guest_memcard_active;
    int32_t host_spectates;
    /* Needed beside the array, because a zeroed seat_map cannot be told from a real one that holds
       zeros. */
    int32_t has_seat_map;
    int32_t seat_map[8];
    int32_t ninth_slot_seat;
} RecompLauncherCNetplayLaunch;

/* ---- settings record ---------------------------------------------------------------------- */

typedef struct RecompLauncherCSettings {
    int32_t output_mode; /* the host writes 2 */
    /* 0 is outside the range, as it is for fmv_filter and vsync, so a zero-filled record is not a
       valid set of settings. */
    int32_t scale;       /* 1..6 */
    int32_t fullscreen;  /* 0 off, 1 borderless, 2 exclusive */
    /* The reserved members hold their place in the layout; taking one out would move every later
       field by four bytes. */
    int32_t reserved0;
    int32_t linear_filter;
    int32_t widescreen;
    int32_t widescreen_copy;
    int32_t reserved1;
    int32_t audio_rate;
    int32_t volume; /* 0..100 */
    /* The per-player arrays have eight entries, so the descriptor's player_count must not lead a
       reader past index 7. */
    int32_t player_source[8]; /* 0 none, 1 keyboard, 2 gamepad */
    int32_t deadzone_pct[8];
    int32_t skip_launcher;
    int32_t msu1_enabled;
    /* Starts at offset 112: 10 leading integers, two arrays of 8 and 2 more integers, at 4 bytes
       each. Text lengths in this record are multiples of four, so the members follow each other
       without padding. */
    char msu1_dir[512];
    /* 0 means no choice was made and must not be read as digital. */
    int32_t pad_mode[8]; /* 1 analog, 2 digital, 0 unset */
    int32_t aspect;      /* 0 4:3, 1 16:9, 2 21:9 */
    int32_t window_width;
    /* Meaningful together with renderer_count; check the range before indexing, as the label list
       can differ between hosts. */
    int32_t renderer; /* index into the descriptor's renderer labels */
    int32_t supersampling;
    int32_t antialiasing;
    int32_t texture_filtering;
    int32_t screen_model;
    int32_t frame_interpolation;
    int32_t frame_interpolation_fps;
    int32_t spu_hq;
    int32_t skip_fmv;
    int32_t turbo_loads;
    int32_t language;
    char bios_path[512];
    char memcard_path[2][512];
    int32_t memcard_enabled[2];
    char audio_device[128];
    char tpak_rom_path[4][512];
    char tpak_save_path[4][512];
    int32_t tpak_enabled[4];
    int32_t mouse_source;
    float mouse_sensitivity;
    int32_t mouse_invert_x;
    int32_t mouse_invert_y;
    int32_t mouse_bind[3];
    int32_t integer_scale;
    int32_t hd_pack;
    char hd_pack_dir[512];
    int32_t ws_cells;
    int32_t adaptive_view;
    char player_name[64];
    /* Embedded by value, 236 bytes long. A change in the size of that record would shift each
       field from player_device on. */
    RecompLauncherCNetplayLaunch netplay_launch;
    char player_device[8][40];
    float gyro_sensitivity;
    int32_t scaling_filter;
    int32_t affine_filter;
    char solar_zip[16];
    char solar_country[8];
    int32_t solar_source;
    int32_t solar_manual_step;
    int32_t solar_full_sun;
    int32_t display_layout;
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t multitap;
    int32_t multitap_analog;
    int32_t reserved2;
    /* Eight rows of 24 entries, flattened row by row in memory: row 1, entry 0 is the 25th
       integer. */
    int32_t key_binds[8][24];
    int32_t pad_binds[8][24];
    int32_t fast_forward_speed;
    int32_t shortcut_key[8];
    int32_t shortcut_pad[8];
    int32_t rewind_depth;
    int32_t rewind_interval;
    char identity_name[64];
    char shader_path[512];
    int32_t fmv_filter; /* 1..4 */
    /* Off is 2, so a plain truth test would take it for on. */
    int32_t vsync;      /* 1 on, 2 off, 3 adaptive */
    int32_t rom_patch_enabled;
    char rom_patch_path[512];
    char rom_patch_out[512];
    char rom_patch_extra[512];
    int32_t rewind;
    /* 0 and 1 name the same disc, 2 the second. */
    int32_t disc_index; /* 1-based; 0 the first */
    int32_t virtual_stylus;
    int32_t frame_blend;
} RecompLauncherCSettings;

/* ---- descriptor --------------------------------------------------------------------------- */

typedef struct RecompLauncherCDisc {
    /* The third roster entry with number 0 counts as disc 3, and without a label it is shown as
       "Disc 3". */
    int32_t number;    /* 0 or less: roster position + 1 */
    const char* label; /* null or empty: "Disc %d" */
    const char* path;
} RecompLauncherCDisc;

/* Progress of a long host job: fraction (negative: unknown), text (null or empty: keep). Any
 * thread. */
typedef void (*RecompLauncherCProgressFn)(void* user, float fraction, const char* text);

/* A long host job, run on the launcher's worker thread; non-zero on success. */
typedef int (*RecompLauncherCJobFn)(const char* input_path, char* output_path, size_t output_size, char* message,
                                    size_t message_size, RecompLauncherCProgressFn progress, void* progress_user);

typedef struct RecompLauncherCDescriptor {
    /* The descriptor holds pointers, not copies, so the host must keep the texts and arrays behind
       them alive for as long as the launcher may read them. */
    const char* title;
    const char* subtitle;
    uint32_t rom_crc32;
    /* A separate flag, because 0 is a possible CRC-32 value and cannot stand for "not known". */
    int32_t rom_crc32_known;
    /* Points to rows of 32 raw bytes, the length of a SHA-256 digest; row i starts at byte 32 * i,
       and rom_sha256_count gives the number of rows. */
    const uint8_t (*rom_sha256)[32];
    uint64_t rom_sha256_count;
    /* Unlike the SHA-256 list, this is an array of pointers to hex text, so the two lists need
       different comparisons. */
    const char* const* rom_sha1_hex;
    uint64_t rom_sha1_count;
    int32_t offers_widescreen;
    int32_t player_count;
    int32_t offers_msu1_patch;
    const char* msu1_patch_note;
    const char* msu1_patch_path;
    const char* save_ram_path;
    const char* system_label;
    const char* system_id;
    const char* config_ini_path;
    const char* keybinds_ini_path;
    int32_t offers_pad_modes;
    int32_t offers_per_player_pad_mode;
    int32_t default_pad_mode;
    int32_t hide_controller_panel;
    int32_t aspect_modes; /* bit 1: 16:9, bit 2: 21:9 */
    int32_t offers_window_size;
    int32_t offers_renderer;
    int32_t offers_supersampling;
    int32_t offers_antialiasing;
    int32_t offers_texture_filtering;
    int32_t offers_screen_model;
    int32_t offers_frame_interpolation;
    int32_t offers_spu_hq;
    int32_t offers_skip_fmv;
    int32_t offers_spare;
    int32_t offers_bios_choice;
    int32_t offers_deadzone;
    const char* media_noun;
    const char* const* language_names;
    int32_t language_count;
    int (*verify_disc)(const char* path, RecompLauncherCDiscVerify* out);
    int (*inspect_memcard)(const char* path, RecompLauncherCMemcard* out);
    const char* box_art_path;
    const char* const* aspect_labels;
    int32_t aspect_label_count;
    int32_t aspect_list_only;
    const char* const* audio_devices;
    int32_t audio_device_count;
    /* The settings member renderer indexes this list, so reordering the labels changes what a
       stored value selects. */
    const char* const* renderer_labels;
    int32_t renderer_count;
    /* The settings record has room for four, the length of its tpak_ arrays. */
    int32_t tpak_slots;
    int (*tpak_verify)(const char* path, void* out);
    int32_t offers_pointer;
    int32_t offers_mouse;
    int32_t offers_integer_scale;
    int32_t offers_hd_pack;
    const char* password_text_path;
    const char* password_save_path;
    void* password_read;
    void* password_write;
    int32_t password_offset;
    int32_t password_flags;
    int32_t offers_light_gun;
    int32_t offers_solar_sensor;
    int32_t offers_adaptive_view;
    int32_t offers_netplay;
    /* The type is incomplete here: the pointer can be stored and passed on, but code that sees
       this header alone cannot reach its members. */
    RecompLauncherCNetplayCallbacks* netplay;
    int32_t netplay_resume;
    const char* netplay_resume_text;
    int32_t start_setup;
    int (*verify_bios)(const char* path, RecompLauncherCBiosVerify* out);
    /* The job type is shared with generate, rebuild, pgo_optimize and fmv_timing_optimize. A job
       must respect output_size and message_size for its two buffers and pass progress_user as the
       first argument of progress. */
    RecompLauncherCJobFn prepare_disc;
    const char* prepare_label;
    const char* prepare_help;
    void* reserved_ptr;
    void (*persist_setup)(void* user, const char* rom_path, const char* bios_path);
    void* codegen_user;
    RecompLauncherCModProvider* mod_provider;
    int32_t offers_gyro;
    int32_t offers_scaling_filter;
    int32_t offers_affine_filter;
    const char* const* display_layouts;
    int32_t display_layout_count;
    int32_t offers_generate_step;
    const char* generate_label;
    const char* generate_busy_text;
    const char* generate_done_text;
    RecompLauncherCJobFn generate;
    RecompLauncherCJobFn rebuild;
    int32_t rebuild_after_generate;
    int32_t relaunch_after_job;
    const char* rebuild_busy_text;
    const char* rebuild_exit_text;
    RecompLauncherCJobFn pgo_optimize;
    const char* pgo_busy_text;
    const char* pgo_exit_text;
    RecompLauncherCJobFn fmv_timing_optimize;
    const char* fmv_timing_busy_text;
    const char* fmv_timing_exit_text;
    int32_t generate_required;
    int32_t offers_toolchain;
    int (*toolchain_is_ready)(void);
    /* Not a RecompLauncherCJobFn: it takes a mode and a source archive and has no output path, so
       it cannot be put in one of the job slots. */
    int (*ensure_toolchain)(int mode, const char* source_zip, char* message, size_t message_size,
                            RecompLauncherCProgressFn progress, void* progress_user);
    int32_t offers_perspective_texturing;
    int32_t offers_rewind;
    int32_t offers_vsync;
    int32_t offers_codegen;
    int (*toolchain_update_available)(char* version, size_t version_size, char* note, size_t note_size);
    const char* (*toolchain_repair_note)(void);
    /* 16 bytes behind an aligned pointer, so default_settings follows without padding on 32-bit
       and 64-bit targets alike. */
    uint8_t aspect_extra[16];
    const RecompLauncherCSettings* default_settings;
    int32_t offers_assist_tools;
    const char* assist_note;
    const char* credits_text;
    int32_t offers_shortcut_binds;
    /* The settings record keeps eight keys and eight pad entries for shortcuts; a shortcut_count
       above 8 would have no place to store the rest. */
    const char* const* shortcut_labels;
    int32_t shortcut_count;
    int32_t offers_identity;
    const char* identity_note;
    int32_t offers_shader_presets;
    int32_t offers_fmv_filter;
    /* No length comes with this array or the next, so host and launcher have to agree on the
       number of entries. */
    const int32_t* default_shortcut_keys;
    const int32_t* default_shortcut_pads;
    int32_t fast_forward_min;
    int32_t fast_forward_max;
    int32_t offers_rom_patch;
    /* With 8-byte pointers, the three integers before it take 12 bytes and this array 16; four
       bytes of padding bring the 28 up to 32, where rom_patch_apply is aligned. */
    uint8_t rom_patch_reserved[16];
    void* rom_patch_apply;
    const RecompLauncherCDisc* discs;
    int32_t disc_count;
    const char* icon_path;
    /* Counterpart of persist_setup for several discs: paths is an array of count strings instead
       of a single one. */
    void (*persist_setup_discs)(void* user, const char* const* paths, int count, const char* bios_path);
    int32_t offers_virtual_stylus;
    int32_t offers_frame_blend;
} RecompLauncherCDescriptor;

#ifdef __cplusplus
}
#endif

#endif
