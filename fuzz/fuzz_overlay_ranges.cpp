// Feeds arbitrary text to the `.ranges` manifest reader and the module name parser. An
// accepted manifest must hold only functions the loader can take as they stand: 1 to 16
// ranges inside RAM, entries inside their ranges, no entry twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "fuzz/core_support.h"
#include "overlays/loader/overlay_module.h"

using kv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    int count = -1, has_pair = -1, provenance = 9;
    uint64_t pair = 0;
    PsxOverlayManifestFunc* f = parse_manifest_text(text, size, &count, &pair, &has_pair, &provenance);
    if (!f) {
        require(count == 0, "a refused manifest reports functions");
    } else {
        require(count >= 1, "an accepted manifest without functions");
        require(provenance >= -1 && provenance <= 2, "provenance out of range");
        require(has_pair == 0 || has_pair == 1, "pair flag not 0 or 1");
        std::set<uint32_t> entries;
        for (int i = 0; i < count; ++i) {
            const PsxOverlayManifestFunc& fn = f[i];
            require(fn.f_seen == 1 && fn.range_count >= 1 && fn.range_count <= 16, "a function with bad ranges");
            require((fn.entry & 0x80000000u) != 0, "an entry not in KSEG0 form");
            const uint32_t e = fn.entry & 0x1FFFFFFFu;
            require(entries.insert(e).second, "an entry listed twice");
            bool inside = false;
            for (int k = 0; k < fn.range_count; ++k) {
                const uint32_t s = fn.range_start[k] & 0x1FFFFFFFu;
                require(s < 0x200000u && fn.range_len[k] >= 1 && fn.range_len[k] <= 0x200000u - s, "a range past RAM");
                inside |= e >= s && e - s < fn.range_len[k];
            }
            require(inside, "an entry outside its ranges");
        }
        std::free(f);
    }
    // The first line as a module file name.
    std::string name(text, size);
    name = name.substr(0, name.find('\n'));
    uint32_t region = 0, crc = 0;
    if (psx_overlay_cache_name_parse(name.c_str(), &region, &crc))
        require(std::strlen(name.c_str()) == 21 || std::strlen(name.c_str()) == 30, "a module name of the wrong length");
    return 0;
}
