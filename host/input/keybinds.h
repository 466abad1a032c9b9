// Keyboard and mouse binds of up to five players onto the 24 logical pad inputs, kept in
// "keybinds.ini": a primary and an alternate binding per input and player.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr int KB_PLAYERS = 5;
constexpr int KB_ROWS = 24;
// Input codes: 0 unbound, 1..511 SDL scancodes, 513..517 mouse buttons 1 to 5.
constexpr int32_t KB_MOUSE_FIRST = 513;
constexpr int32_t KB_MOUSE_LAST = 517;

// Sets the file path from a directory or a file beside it (null: the working directory),
// then loads the file, or writes it with the current tables when it does not exist.
void psx_keybinds_init(const char* dir_or_path);
// Writes the current tables to the file ("keybinds.ini" when no path is set); 0 on failure.
int psx_keybinds_save(void);
// The primary binding table: five players of 24 codes.
const int32_t (*psx_keybinds_get(void))[KB_ROWS];
const char* psx_keybinds_path(void);

// Players are numbered 1 to 5; `state` is an SDL keyboard state array.
uint16_t psx_keybinds_pad_word(const uint8_t* state, int player);
void psx_keybinds_sticks(const uint8_t* state, int player, uint8_t sticks[4]);
int psx_keybinds_dpad_active(const uint8_t* state, int player);

int psx_keybinds_button_count(void);
const char* psx_keybinds_button_name(uint32_t row);
const char* psx_keybinds_button_label(uint32_t row);
int32_t psx_keybinds_get_button(int player, uint32_t row);
void psx_keybinds_set_button(int player, uint32_t row, int32_t code);
int32_t psx_keybinds_get_button_alt(int player, uint32_t row);
void psx_keybinds_set_button_alt(int player, uint32_t row, int32_t code);
void psx_keybinds_reset_player(int player);

// Code of a key name as the file writes it; 0 for "None" and for unknown names.
int32_t name_to_scancode(const char* name);
// The name the file writes for a code.
std::string keybinds_code_name(int32_t code);

// Reads the text of a binds file into the tables. Problems are reported to `report` (null:
// nowhere) as "<label>:<line>: ..."; a value whose key name is unknown leaves that binding
// as it was. Returns the number of problems.
int keybinds_load_text(const std::string& text, const char* label, std::FILE* report = stderr);

// The file's text for the current tables, as it is written.
std::string keybinds_text(void);

// Mouse buttons pressed that SDL's own mouse state may not show (synthetic events), as a
// mask of bit (button - 1); or-ed with SDL's state.
void psx_keybinds_note_mouse(uint32_t mask);

// Power-on tables: defaults for every player, no alternates, no path (tests).
void psx_keybinds_reset_all(void);
