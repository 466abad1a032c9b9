// Feeds arbitrary bytes to the game.toml loader: it may refuse them, never crash.
#include "config/codegen_hash.h"
#include "config/game_config.h"
#include "fuzz/fuzz_files.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path path = kv::fuzz::write_file("game.toml", data, size);
    try {
        KelvarothV4::GameConfig cfg = KelvarothV4::load_game_config(path);
        (void)KelvarothV4::overlay_codegen_config_hash(cfg);
    } catch (const std::exception&) {
        // Refusals are the loader's answer to bad input.
    }
    return 0;
}
