// Mod selection state: any bytes load without a crash, and whatever loads is written and
// read back to the same selection.
#include "fuzz/fuzz_files.h"
#include "mods/mod_store.h"

#include <cstdlib>

using namespace KelvarothV4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto root = kv::fuzz::work_dir() / "mods";
    std::filesystem::create_directories(root);
    kv::fuzz::write_file("mods/state.toml", data, size);
    ModPackageManager store(root);
    std::string err;
    if (!store.load_state(&err)) {
        if (err.empty()) std::abort();
        return 0;
    }
    // With nothing installed, package-level switches and values are not written.
    ModSelections expected = store.selections();
    for (auto& [id, s] : expected) {
        s.enabled = false;
        s.values.clear();
    }
    if (!store.save_state(&err)) std::abort();
    ModPackageManager again(root);
    if (!again.load_state(&err)) std::abort();
    const ModSelections& got = again.selections();
    if (got.size() != expected.size()) std::abort();
    for (const auto& [id, s] : expected) {
        const ModSelection& g = got.at(id);
        if (g.enabled != s.enabled || g.version != s.version || g.values != s.values ||
            g.features.size() != s.features.size())
            std::abort();
        for (const auto& [fid, f] : s.features) {
            const ModFeatureSelection& gf = g.features.at(fid);
            if (gf.enabled != f.enabled || gf.values != f.values || gf.resources != f.resources) std::abort();
        }
    }
    return 0;
}
