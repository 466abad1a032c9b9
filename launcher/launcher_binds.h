// The launcher's binding files and their link to the model.
//
// - keybinds.ini (rui_psx_binds_*): keyboard and mouse bindings of five players for the 24
//   PlayStation inputs, two tables (primary, alternate), rewritten whole after every change.
// - input.ini (rui_pad_binds_* over a RuiPadSpec; rui_psx_pad_binds_* for the PlayStation
//   layout): the global gamepad mapping and one profile per pad GUID; lines outside the
//   regenerated sections (comments, [controller], foreign sections) survive every rewrite.
// - config.ini section KeyMap (launcher_binds_set_hotkey through launcher_ini_kv_write): one
//   key set in place, everything else kept.
// - launcher_binds_*: loading all three into the model's labels, every binding change of the
//   controller page, the per-frame pad assignment and the profiles written before PLAY.
// Files are replaced through a temporary file and a rename. A line the readers cannot use is
// reported on standard error as "file:line: ..." and otherwise ignored. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct LauncherModel;

// One connected gamepad as the window's platform layer lists it.
struct LauncherPad {
    int32_t id;  // SDL joystick instance id
    char name[64];
    char guid[40];
    int32_t gyro_valid;
    float gyro_z;
};

// ---- keybinds.ini -------------------------------------------------------------------------
void rui_psx_binds_init(const char* path);
uint32_t rui_psx_binds_get(const char* path, int player, int input);
uint32_t rui_psx_binds_get_slot(const char* path, int player, int input, int slot);
void rui_psx_binds_set(const char* path, int player, int input, uint32_t code);
void rui_psx_binds_set_slot(const char* path, int player, int input, int slot, uint32_t code);
void rui_psx_binds_reset(const char* path, int player);
void rui_psx_binds_save(const char* path);
void psx_kb_write_ini(const char* path);
uint32_t psx_kb_name_to_scancode(const char* name);
// Drops the tables so the next operation reads the file again (tests).
void rui_psx_binds_forget_for_tests(void);

// ---- input.ini ----------------------------------------------------------------------------
struct RuiPadSpec {
    const char* const* keys;
    const char* const* defaults;
    int count;
    int cardinals;
    int default_deadzone;
    int key_width;
    const char* header;
    const char* const* signatures;  // null-terminated, or null
};
extern const RuiPadSpec kPsxPadSpec;

void rui_pad_binds_init(const RuiPadSpec* spec, const char* path);
void rui_pad_binds_label(const RuiPadSpec* spec, const char* path, const char* guid, int input, char* out, size_t size);
void rui_pad_binds_set(const RuiPadSpec* spec, const char* path, const char* guid, int input, int kind, int id,
                       int direction);
void rui_pad_binds_reset(const RuiPadSpec* spec, const char* path, const char* guid);
void rui_pad_binds_remember(const RuiPadSpec* spec, const char* path, const char* guid, const char* device_name,
                            int deadzone);
void rui_pad_binds_save_profile(const RuiPadSpec* spec, const char* path, const char* guid, const char* name, int custom,
                                int deadzone);
void rui_pad_binds_rename(const RuiPadSpec* spec, const char* path, const char* guid, const char* name);
void rui_pad_binds_delete(const RuiPadSpec* spec, const char* path, const char* guid);
int rui_pad_binds_known_count(const RuiPadSpec* spec, const char* path);
int rui_pad_binds_known_at(const RuiPadSpec* spec, const char* path, int index, char* guid, size_t guid_size,
                           char* name, size_t name_size);
void rui_pad_binds_name(const RuiPadSpec* spec, const char* path, const char* guid, char* out, size_t size);
int rui_pad_binds_name_is_custom(const RuiPadSpec* spec, const char* path, const char* guid);
int rui_pad_binds_deadzone(const RuiPadSpec* spec, const char* path, const char* guid);
// Unbinds every store (tests).
void rui_pad_binds_forget_for_tests(void);

void rui_psx_pad_binds_init(const char* path);
void rui_psx_pad_binds_label(const char* path, const char* guid, int input, char* out, size_t size);
void rui_psx_pad_binds_set(const char* path, const char* guid, int input, int kind, int id, int direction);
void rui_psx_pad_binds_reset(const char* path, const char* guid);
void rui_psx_pad_binds_remember(const char* path, const char* guid, const char* device_name, int deadzone);
void rui_psx_pad_binds_save_profile(const char* path, const char* guid, const char* name, int custom, int deadzone);
void rui_psx_pad_binds_rename(const char* path, const char* guid, const char* name);
void rui_psx_pad_binds_delete(const char* path, const char* guid);
int rui_psx_pad_binds_known_count(const char* path);
int rui_psx_pad_binds_known_at(const char* path, int index, char* guid, size_t guid_size, char* name, size_t name_size);
void rui_psx_pad_binds_name(const char* path, const char* guid, char* out, size_t size);
int rui_psx_pad_binds_name_is_custom(const char* path, const char* guid);
int rui_psx_pad_binds_deadzone(const char* path, const char* guid);

// ---- the model's side (players 1 to 8 unless said otherwise) -------------------------------
void launcher_binds_load(LauncherModel* m, const char* config_path, const char* keybinds_path);
void launcher_binds_refresh(LauncherModel* m);
void launcher_binds_hydrate_psx_pad_names(LauncherModel* m);
void launcher_binds_set_button(LauncherModel* m, int player, int input, uint32_t code);
void launcher_binds_set_button_slot(LauncherModel* m, int player, int input, int slot, uint32_t code);
void launcher_binds_save_psx_keyboard(LauncherModel* m, int player);
void launcher_binds_reset_player(LauncherModel* m, int player);
void launcher_binds_set_pad_button(LauncherModel* m, int player, int input, int kind, int id, int direction);
void launcher_binds_apply_psx_pad_profile(LauncherModel* m, int player_index);
void launcher_binds_save_psx_gamepad(LauncherModel* m, int player);
void launcher_binds_rename_psx_gamepad(LauncherModel* m, int player, const char* name);
void launcher_binds_delete_psx_gamepad(LauncherModel* m, int player);
int launcher_binds_psx_known_count(void);
int launcher_binds_psx_known_at(int index, char* guid, size_t guid_size, char* name, size_t name_size);
int launcher_binds_psx_name_is_custom(const char* guid);
void launcher_binds_sync_psx_pad_sources(LauncherModel* m, const LauncherPad* pads, int count);
void launcher_binds_prepare_psx_launch(LauncherModel* m, const LauncherPad* pads, int count);
void launcher_binds_set_hotkey(LauncherModel* m, int hotkey, int32_t keycode, uint16_t modifiers);
int launcher_binds_wants_pad_capture(const LauncherModel* m, int player);
void launcher_ini_kv_write(const char* path, const char* section, const char* key, const char* value);
// The whole file with a terminating zero (free() it), or null with length 0.
char* read_whole(const char* path, size_t* length);
const char* scancode_label(uint32_t code);
// The input.ini path beside the keybinds path in use.
const char* psx_input_ini_path(void);
