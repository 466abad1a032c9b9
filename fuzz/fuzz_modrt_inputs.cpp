// The mod runtime's readers of outside text: a cue sheet's first FILE line (the raw image
// behind a disc) and the feature tokens of a netplay lobby's mod plan.
#include "fuzz/fuzz_files.h"
#include "mods/runtime/mod_netplay.h"
#include "mods/runtime/mod_runtime.h"

#include <cstdlib>
#include <string>

using namespace KelvarothV4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto cue = kv::fuzz::write_file("disc.cue", data, size);
    std::string err;
    const std::filesystem::path image = raw_image_path(cue, &err);
    if (image.empty() == err.empty()) std::abort();

    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string fid, settings;
    feat_token_split(text, fid, settings);
    if (fid.size() > text.size() || fid.find('=') != std::string::npos) std::abort();
    if (!fid.empty() && text.find(',') == std::string::npos && !feat_csv_wants(text, fid)) std::abort();
    return 0;
}
