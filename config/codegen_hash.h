// A digest of the game.toml items that change how game code is translated; it keys the cache
// of compiled overlay modules so that modules built under another configuration are not reused.
#pragma once

#include <cstdint>

namespace KelvarothV4 {

struct GameConfig;

// FNV-1a over the translation-relevant lists and records, independent of list order and of
// duplicates (except in load_charge_batch_funcs, whose duplicates count).
uint32_t overlay_codegen_config_hash(const GameConfig& cfg);

}  // namespace KelvarothV4
