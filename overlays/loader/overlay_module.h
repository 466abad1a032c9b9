// What a compiled overlay module and the runtime share: the identity of the generated code,
// the cache file names, the `.ranges` provenance manifest and the 44-slot callback table a
// module receives through overlay_init.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum : uint32_t {
    PSX_OVERLAY_ABI = 22,
    PSX_OVERLAY_CODEGEN_VERSION = 10,
    PSX_OVERLAY_CODEGEN_HASH = 0xEA3D3259u,
    PSX_OVERLAY_CALLBACK_SLOTS = 44,
    PSX_OVERLAY_MAX_RANGES = 16,
};

// The slot order is the interface: modules index the table.
struct PsxOverlayCallbacks {
    void* slot[PSX_OVERLAY_CALLBACK_SLOTS];
};

// One F line of a manifest with its R lines.
struct PsxOverlayManifestFunc {
    uint32_t entry;  // KSEG0 form
    uint32_t crc;
    uint32_t f_seen;
    uint32_t range_start[PSX_OVERLAY_MAX_RANGES];  // as written
    uint32_t range_len[PSX_OVERLAY_MAX_RANGES];
    int32_t range_count;
};

// Exactly 8 hex digits of either case.
int parse_hex8(const char* s, uint32_t* out);
// A bare module file name "RRRRRRRR_CCCCCCCC.dll" or "RRRRRRRR_CCCCCCCC_XXXXXXXX.dll".
int psx_overlay_cache_name_parse(const char* name, uint32_t* out_region, uint32_t* out_crc);

// A game id reduced to a plain file name: letters, digits, "-", "_" and "." are kept, every
// other character becomes "_", and a name of only dots becomes underscores, so that it can
// never climb out of the folder it names (at most 63 characters).
void psx_overlay_plain_game_id(const char* game_id, char* out, size_t size);
// The architecture tag of this build's cache folders ("linux-x64").
const char* psx_overlay_arch_tag(void);
// "<root>/<plain game id>/<backend>/<arch>/cg10_ea3d3259_gc<hash>_f0"; 0 when it does not fit.
int psx_overlay_cache_subdir(char* out, size_t size, const char* root, const char* game_id, const char* backend,
                             uint32_t config_hash);

// Reads a manifest file; the array is the caller's (free). Null with *out_count 0 when the
// file cannot be opened or is not accepted. Provenance: 0 no header, 1 hosted, 2 orphan, -1 odd.
PsxOverlayManifestFunc* parse_manifest(const char* path, int* out_count, uint64_t* out_pair_id, int* out_has_pair,
                                       int* out_provenance);
// The same over bytes already in memory.
PsxOverlayManifestFunc* parse_manifest_text(const char* data, size_t size, int* out_count, uint64_t* out_pair_id,
                                            int* out_has_pair, int* out_provenance);

}  // extern "C"
