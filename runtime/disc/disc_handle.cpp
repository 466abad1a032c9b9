#include "runtime/disc/disc_handle.h"

#include <string>

#include "runtime/disc/iso_reader.h"

struct IsoHandle {
    PS1::ISOReader reader;
};

namespace {
IsoSectorPatch s_sector_patch = nullptr;
std::string s_open_error;
}  // namespace

extern "C" {

void iso_set_sector_patch(IsoSectorPatch patch) { s_sector_patch = patch; }

IsoHandle* iso_open(const char* path) {
    s_open_error.clear();
    if (!path) {
        s_open_error = "no disc image path";
        return nullptr;
    }
    auto* h = new IsoHandle;
    if (!h->reader.Open(path)) {
        s_open_error = h->reader.LastError();
        delete h;
        return nullptr;
    }
    return h;
}

const char* iso_open_error(void) { return s_open_error.c_str(); }

void iso_close(IsoHandle* h) { delete h; }

int iso_read_sector(IsoHandle* h, int lba, uint8_t* buffer, int size) {
    // A smaller buffer would be overrun by the 2048 bytes the reader writes.
    if (!h || !buffer || size < int(PS1::kUserSectorBytes)) return 0;
    if (!h->reader.ReadSector(uint32_t(lba), buffer)) return 0;
    if (s_sector_patch) s_sector_patch(uint32_t(lba), 0, buffer, int(PS1::kUserSectorBytes));
    return 1;
}

int iso_read_raw_sector(IsoHandle* h, int lba, uint8_t* buffer, int size) {
    if (!h || !buffer || size < int(PS1::kRawSectorBytes)) return 0;
    if (!h->reader.ReadRawSector(uint32_t(lba), buffer)) return 0;
    if (s_sector_patch) s_sector_patch(uint32_t(lba), 1, buffer, int(PS1::kRawSectorBytes));
    return 1;
}

uint32_t iso_sector_count(IsoHandle* h) { return h ? h->reader.GetSectorCount() : 0; }
int iso_track_count(IsoHandle* h) { return h ? h->reader.TrackCount() : 1; }
uint32_t iso_track_start_lba(IsoHandle* h, int track) { return h ? h->reader.TrackStartLBA(track) : 0; }
uint32_t iso_track_pregap_lba(IsoHandle* h, int track) { return h ? h->reader.TrackPregapLBA(track) : 0; }
int iso_track_is_audio(IsoHandle* h, int track) { return h && h->reader.TrackIsAudio(track) ? 1 : 0; }

}  // extern "C"
