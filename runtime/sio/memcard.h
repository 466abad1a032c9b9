// The two memory-card images, each bound to a 131,072-byte card file (1024 frames of 128
// bytes, no header). Main thread only. Slots are numbered 0 and 1; the default files are
// "card1.mcd" and "card2.mcd" in the card folder.
#pragma once

#include <cstdint>

constexpr uint32_t MEMCARD_BYTES = 131072;
constexpr uint32_t MEMCARD_FRAMES = 1024;
constexpr uint32_t MEMCARD_FRAME_BYTES = 128;
constexpr uint32_t MEMCARD_PATH_MAX = 512;

struct MemcardSlotConfig {
    const char* path1;  // may be null or empty: "card1.mcd" in the folder
    int32_t enabled1;
    const char* path2;
    int32_t enabled2;
};

struct MemcardSummary {
    int32_t opened;
    int32_t valid;  // exactly 131,072 bytes and frame 0 starts with "MC"
    int32_t used_blocks;
    int32_t capacity;  // always 15
    uint8_t used[15];
    int64_t mtime;       // seconds since 1970, 0 when unavailable
    int64_t bytes_read;  // at most 131,072
};

extern "C" {

// Binds and loads both slots. A missing file is created formatted; a file that exists but
// cannot be read or has another size is refused with a message and never written. A path of
// MEMCARD_PATH_MAX characters or more is refused with a message (the slot stays unbound).
// Each bound card is locked for this program (a "<card>.lock" file beside it): a card another
// running program holds is loaded read-only, and its saves fail as a write-protected file's.
void memcard_init_slots(const char* dir, const MemcardSlotConfig* config);
void memcard_init(const char* dir);
void memcard_ensure_dir(const char* dir);
void memcard_format(uint8_t image[MEMCARD_BYTES]);
// 0 on success; -1 for a null or empty path or a write that did not complete. An existing
// file is replaced whole or not at all.
int32_t memcard_format_file(const char* path);
int32_t memcard_summary_path(const char* path, MemcardSummary* out);

int32_t memcard_is_present(uint32_t slot);
int32_t memcard_read_sector(uint32_t slot, uint32_t sector, uint8_t out[MEMCARD_FRAME_BYTES]);
int32_t memcard_write_sector(uint32_t slot, uint32_t sector, const uint8_t in[MEMCARD_FRAME_BYTES]);
// Writes a dirty, bound image to its file (temporary file and rename: the old file stays
// whole until the new one is complete). A failure keeps the slot dirty for the next try and
// is reported on standard error once until a write succeeds again.
void memcard_flush(uint32_t slot);
void memcard_flush_all(void);

// The card protocol's write-through: hands a dirty, bound image to the card writer thread,
// which replaces the file as memcard_flush does while the guest runs on. Successive writes
// are folded; a failure is told as memcard_flush tells it, at the next poll.
void memcard_write_behind(uint32_t slot);
// Takes the writer's results (once per frame): clears the dirty flag of a saved card, tells
// a failed save.
void memcard_poll(void);
// Waits until the writer has finished what it was given, then takes its results.
void memcard_settle(void);
// Bound cards whose file is behind the image once the writer has finished (a save lost at
// exit when it is not 0).
int32_t memcard_unsaved(void);
// Where a failed save or a card that is read-only for this program is shown to the player,
// besides standard error (the on-screen message service); null: standard error only.
void memcard_set_notice(void (*notice)(const char* text));

int32_t memcard_debug_info(uint32_t slot, const char** path, uint8_t first_two[2], int32_t* present,
                           int32_t* dirty);
uint32_t memcard_debug_read_buffer(uint32_t slot, uint32_t offset, uint32_t length, uint8_t* out);
int32_t memcard_export_raw(uint32_t slot, uint8_t out[MEMCARD_BYTES]);
// Replaces the image and writes it to the bound file: 0 when the file holds it, -1 for a bad
// slot, a null image, an unbound slot or a file that could not be written (the slot keeps
// the new image, dirty).
int32_t memcard_import_raw(uint32_t slot, const uint8_t in[MEMCARD_BYTES]);
int32_t memcard_rebind_dir(const char* dir);
int32_t memcard_rebind_path(uint32_t slot, const char* path);
int32_t memcard_rebind_paths(const char* path1, const char* path2);
int32_t memcard_reload_bound(void);

}  // extern "C"
