// The [widescreen] tables of game.toml: where the game's own code decides what lies on screen.
#pragma once

#include <toml.hpp>

#include <cstdint>
#include <string>

namespace KelvarothV4 {

struct GameConfig;

// An instruction whose immediate is a signed x bound (a LUI).
struct WidescreenSignedBoundSite {
    uint32_t address = 0;
    uint32_t expected = 0;
};

// A set-less-than whose outcome the widescreen layer forces to `result`.
struct WidescreenCullKeepSite {
    uint32_t address = 0;
    uint32_t expected = 0;
    int32_t result = 0;
};

// An instruction that loads a culling-angle constant (1..1023).
struct WidescreenAngleSite {
    uint32_t address = 0;
    uint32_t expected = 0;
};

// A comparison inside the game's view-cone test and the registers that hold the object there.
struct WidescreenAspectConeSite {
    uint32_t address = 0;
    uint32_t expected = 0;
    int32_t cosine_threshold = 0;
    uint32_t object_reg = 0;
    uint32_t x_reg = 0;
    uint32_t z_reg = 0;
    uint32_t y_reg = 0;
    bool queue_guard = true;
};

// Reads [widescreen] and its sub-tables of the parsed document into `cfg`. `path_text` is the
// absolute game.toml path that begins the error texts. Throws std::runtime_error; the TOML
// library's own errors pass through.
void read_widescreen_tables(const toml::value& document, const std::string& path_text,
                            GameConfig& cfg);

}  // namespace KelvarothV4
