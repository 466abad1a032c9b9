// Mod manifest reader: any bytes are read without a crash, and whatever is accepted keeps
// the reader's promises.
#include "fuzz/fuzz_files.h"
#include "mods/mod_store.h"

#include <cstdlib>

using namespace KelvarothV4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool assets = [] {
        // Payloads a manifest may name: an overlay of "abc" and a delta file.
        kv::fuzz::write_file("a.bin", reinterpret_cast<const uint8_t*>("abc"), 3);
        kv::fuzz::write_file("d.vcdiff", reinterpret_cast<const uint8_t*>("d"), 1);
        return true;
    }();
    (void)assets;
    const auto path = kv::fuzz::write_file("manifest.toml", data, size);
    ModPackage p;
    std::string err;
    if (!ModPackageManager::read_manifest(path, p, &err)) {
        if (err.empty()) std::abort();
        return 0;
    }
    if (p.format_version < 1 || p.format_version > 6 || !valid_mod_identifier(p.id) || !parse_semver(p.version) ||
        p.name.empty() || p.targets.empty() || p.features.empty())
        std::abort();
    for (const ModOption& o : p.options)
        if (!find_feature(p, o.feature) || !valid_option_value(o, o.default_value)) std::abort();
    for (const ModPatch& patch : p.patches) {
        if (patch.expected.empty() || !find_feature(p, patch.feature)) std::abort();
        for (const ModPatchField& f : patch.fields)
            if (uint64_t(f.offset) + (f.replace.empty() ? uint64_t(encoding_width(f.encoding)) : f.replace.size()) >
                patch.expected.size())
                std::abort();
    }
    return 0;
}
