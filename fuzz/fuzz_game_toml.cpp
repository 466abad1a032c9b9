// Feeds arbitrary bytes to the game.toml loader: it may refuse them, never crash.
#include "config/codegen_hash.h"
#include "config/game_config.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path scratch_file() {
    static std::filesystem::path path = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kvfuzz_game.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        return std::filesystem::path(tmpl) / "game.toml";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path path = scratch_file();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    try {
        KelvarothV4::GameConfig cfg = KelvarothV4::load_game_config(path);
        (void)KelvarothV4::overlay_codegen_config_hash(cfg);
    } catch (const std::exception&) {
        // Refusals are the loader's answer to bad input.
    }
    return 0;
}
