// The disc handle of the emulated CD-ROM drive: an opaque reader of the mounted image whose
// every returned sector has passed the mods' sector patch.
#pragma once

#include <cstdint>

extern "C" {

struct IsoHandle;

IsoHandle* iso_open(const char* path);  // null when the image cannot be opened
// Why the last iso_open returned null, in the reader's words; empty after one that opened.
const char* iso_open_error(void);
void iso_close(IsoHandle* h);
// The mods' sector patch: rewrites in place the bytes of the sector at `lba` that the active
// plan's disc patches cover (form 0: 2048 bytes of user data, form 1: a 2352-byte raw
// sector). Null (the start) reads every sector as the image holds it.
typedef void (*IsoSectorPatch)(uint32_t lba, int form, uint8_t* buffer, int size);
void iso_set_sector_patch(IsoSectorPatch patch);
// 2048 bytes of user data; `size` must be at least 2048. 1 on success.
int iso_read_sector(IsoHandle* h, int lba, uint8_t* buffer, int size);
// 2352 raw bytes; 0 when `size` is below 2352 or the image holds no raw sectors.
int iso_read_raw_sector(IsoHandle* h, int lba, uint8_t* buffer, int size);
uint32_t iso_sector_count(IsoHandle* h);
int iso_track_count(IsoHandle* h);
uint32_t iso_track_start_lba(IsoHandle* h, int track);
uint32_t iso_track_pregap_lba(IsoHandle* h, int track);
int iso_track_is_audio(IsoHandle* h, int track);

}  // extern "C"
