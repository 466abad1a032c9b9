// Feeds arbitrary bytes to the CHD reader: header, hunk maps, metadata chain and the CD
// codecs, through the disc image reader and through the five entry points directly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "runtime/disc/chd.h"
#include "runtime/disc/iso_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = kv::fuzz::write_file("disc.chd", data, size);
    PS1::ISOReader r;
    if (r.Open(path.string())) {
        uint8_t raw[2352];
        const uint32_t n = std::min<uint32_t>(r.GetSectorCount(), 64);
        for (uint32_t lba = 0; lba < n; ++lba)
            if (!r.ReadRawSector(lba, raw) && r.LastError().empty()) __builtin_trap();
    } else if (r.LastError().empty()) {
        __builtin_trap();  // every refusal says why
    }
    chd_file* chd = nullptr;
    if (chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &chd) == CHDERR_NONE) {
        const chd_header* h = chd_get_header(chd);
        std::vector<uint8_t> hunk(h->hunkbytes);
        for (uint32_t i = 0; i < h->hunkcount && i < 16; ++i) chd_read(chd, i, hunk.data());
        char meta[64];
        uint32_t len = 0;
        chd_get_metadata(chd, CHD_METATAG_WILDCARD, 3, meta, sizeof meta, &len, nullptr, nullptr);
        chd_close(chd);
    }
    return 0;
}
