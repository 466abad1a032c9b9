/* The in-game settings menu: sections of keyed items (toggles, ranges, choices, actions, texts)
 * driven by seven abstract input actions. The menu holds no values of its own: every value is
 * read and written through the host's callbacks. It draws itself into a 32-bit ARGB frame
 * (recomp_runtime_ui_render_argb8888) or through Dear ImGui (recomp_runtime_ui_render_imgui,
 * in the launcher window library). One thread per menu; nothing locks. */
#ifndef KV_RECOMP_RUNTIME_UI_H
#define KV_RECOMP_RUNTIME_UI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    RECOMP_RUNTIME_UI_TOGGLE = 0,
    RECOMP_RUNTIME_UI_RANGE = 1,
    RECOMP_RUNTIME_UI_CHOICE = 2,
    RECOMP_RUNTIME_UI_ACTION = 3,
    RECOMP_RUNTIME_UI_TEXT = 4,
};

enum {
    RECOMP_RUNTIME_UI_INPUT_MENU = 0,
    RECOMP_RUNTIME_UI_INPUT_BACK = 1,
    RECOMP_RUNTIME_UI_INPUT_UP = 2,
    RECOMP_RUNTIME_UI_INPUT_DOWN = 3,
    RECOMP_RUNTIME_UI_INPUT_LEFT = 4,
    RECOMP_RUNTIME_UI_INPUT_RIGHT = 5,
    RECOMP_RUNTIME_UI_INPUT_ACCEPT = 6,
};

/* Bits of RecompRuntimeUiStandardConfig.flags: one per standard item. */
enum {
    RECOMP_RUNTIME_UI_STD_FULLSCREEN = 1 << 0,
    RECOMP_RUNTIME_UI_STD_WINDOW_SCALE = 1 << 1,
    RECOMP_RUNTIME_UI_STD_VIEW_MODE = 1 << 2,
    RECOMP_RUNTIME_UI_STD_WIDESCREEN_HUD = 1 << 3,
    RECOMP_RUNTIME_UI_STD_INTEGER_SCALE = 1 << 4,
    RECOMP_RUNTIME_UI_STD_LINEAR_FILTER = 1 << 5,
    RECOMP_RUNTIME_UI_STD_TEXTURE_FILTER = 1 << 6,
    RECOMP_RUNTIME_UI_STD_RESOLUTION_SCALE = 1 << 7,
    RECOMP_RUNTIME_UI_STD_COLOR_CORRECTION = 1 << 8,
    RECOMP_RUNTIME_UI_STD_LCD_GHOSTING = 1 << 9,
    RECOMP_RUNTIME_UI_STD_AUDIO_ENABLED = 1 << 10,
    RECOMP_RUNTIME_UI_STD_AUDIO_VOLUME = 1 << 11,
    RECOMP_RUNTIME_UI_STD_RESUME = 1 << 12,
    RECOMP_RUNTIME_UI_STD_SAVE_STATE = 1 << 13,
    RECOMP_RUNTIME_UI_STD_LOAD_STATE = 1 << 14,
    RECOMP_RUNTIME_UI_STD_RESET = 1 << 15,
    RECOMP_RUNTIME_UI_STD_FMV_FILTER = 1 << 16,
    RECOMP_RUNTIME_UI_STD_ALL = (1 << 17) - 1,
};

typedef struct RecompRuntimeUiItem {
    const char* key;
    const char* section; /* null or empty: "Settings" */
    const char* label;
    const char* help;
    int32_t type;
    int32_t min, max, step;
    const char* const* choice_labels;
    size_t choice_count;         /* 0: max - min + 1 */
    const int32_t* choice_values; /* null: choice i has value min + i */
} RecompRuntimeUiItem;

typedef struct RecompRuntimeUiConfig {
    const char* title; /* null: "Settings" */
    const char* subtitle;
    const RecompRuntimeUiItem* items;
    size_t item_count;
    void* user;
    int (*get_value)(void* user, const RecompRuntimeUiItem* item, int32_t* out);
    int (*set_value)(void* user, const RecompRuntimeUiItem* item, int32_t value);
    int (*activate)(void* user, const RecompRuntimeUiItem* item);
    int (*is_enabled)(void* user, const RecompRuntimeUiItem* item); /* null: all enabled */
    void (*on_saved)(void* user);
    void (*on_open_changed)(void* user, int open);
    int (*get_text)(void* user, const RecompRuntimeUiItem* item, char* buffer, size_t capacity);
    int (*set_text)(void* user, const RecompRuntimeUiItem* item, const char* text);
    const char* system_id;
    const char* accept_label;
    const char* back_label;
    int32_t hint_flags; /* bit 0: touch layout and hints */
} RecompRuntimeUiConfig;

typedef struct RecompRuntimeUi {
    RecompRuntimeUiConfig config;
    const char** sections;
    size_t section_count;
    uint64_t section;
    uint64_t item;
    int32_t open;
    int32_t in_section;
    int32_t status_frames;
    char status[32];
    RecompRuntimeUiItem* owned_items;
    const char** owned_view_labels;
    int32_t* owned_view_values;
    int32_t text_entry;
    char text_buffer[128];
} RecompRuntimeUi;

typedef struct RecompRuntimeUiStandardConfig {
    RecompRuntimeUiConfig base; /* its item list is replaced */
    uint64_t flags;
    int32_t view_mode_flags; /* bit 1: "16:9 fixed", bit 2: "Adaptive" */
    const char* native_label;
    const char* fixed_label;
    const char* adaptive_label;
    int32_t window_scale_max;     /* 0 or less: 8 */
    int32_t resolution_scale_max; /* 0 or less: 8 */
    const RecompRuntimeUiItem* extra_items;
    size_t extra_item_count;
} RecompRuntimeUiStandardConfig;

RecompRuntimeUi* recomp_runtime_ui_create(const RecompRuntimeUiConfig* config);
RecompRuntimeUi* recomp_runtime_ui_create_standard(const RecompRuntimeUiStandardConfig* config);
void recomp_runtime_ui_destroy(RecompRuntimeUi* ui);
int recomp_runtime_ui_is_open(const RecompRuntimeUi* ui);
int recomp_runtime_ui_wants_text_input(const RecompRuntimeUi* ui);
void recomp_runtime_ui_open(RecompRuntimeUi* ui);
void recomp_runtime_ui_close(RecompRuntimeUi* ui);
void recomp_runtime_ui_enter_section(RecompRuntimeUi* ui, size_t section);
void recomp_runtime_ui_leave_section(RecompRuntimeUi* ui);
size_t recomp_runtime_ui_section_item_count(const RecompRuntimeUi* ui, size_t section);
const RecompRuntimeUiItem* recomp_runtime_ui_section_item(const RecompRuntimeUi* ui, size_t section, size_t n);
int recomp_runtime_ui_item_enabled(const RecompRuntimeUi* ui, const RecompRuntimeUiItem* item);
int recomp_runtime_ui_current_value(const RecompRuntimeUi* ui, const RecompRuntimeUiItem* item, int32_t* out);
void recomp_runtime_ui_current_text(const RecompRuntimeUi* ui, const RecompRuntimeUiItem* item, char* buffer,
                                    size_t capacity);
int recomp_runtime_ui_commit_text(RecompRuntimeUi* ui, const RecompRuntimeUiItem* item, const char* text);
void recomp_runtime_ui_adjust_current(RecompRuntimeUi* ui, int direction, int accept, int repeat);
int recomp_runtime_ui_handle_input(RecompRuntimeUi* ui, int action, int pressed, int repeat);
void recomp_runtime_ui_render_argb8888(RecompRuntimeUi* ui, uint32_t* pixels, int width, int height, int pitch);

/* The software renderer's text primitive: a 5x7 font from blank to underscore, lower case drawn
 * as upper case; stops before a character that would pass right_limit; clipped to the frame. */
void recomp_runtime_ui_draw_text(uint32_t* pixels, int width, int height, int pitch, int x, int y, int scale,
                                 uint32_t color, const char* text, int right_limit);

#ifdef __cplusplus
}
#endif

#endif
