// A program folder of the launcher's real runs (the program writes its settings and binding
// files beside itself), and the screenshots those runs take, read back for pixel probes.
#pragma once

#include <stb_image.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace launcher_runs {

namespace fs = std::filesystem;

inline const fs::path kBin = fs::path(KV_BINARY_DIR) / "bin";

inline std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A program folder of its own: the program writes settings.toml, the binding files and
// game.toml beside itself, which must not touch the shared build folder.
struct ProgramDir {
    fs::path dir;
    explicit ProgramDir(const std::string& name) {
        dir = fs::path(KV_BINARY_DIR) / "launcher_window_runs" / name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::error_code ec;
        fs::create_hard_link(kBin / "kelvaroth", dir / "kelvaroth", ec);
        if (ec) fs::copy_file(kBin / "kelvaroth", dir / "kelvaroth");
        for (const char* f : {"game.toml", "overlays.toml"}) fs::copy_file(kBin / f, dir / f);
        for (const char* d : {"bios", "demo", "assets"}) fs::create_directory_symlink(kBin / d, dir / d);
        fs::copy(kBin / "mods", dir / "mods", fs::copy_options::recursive);
    }
};

struct Png {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3]; }
};

inline Png load(const fs::path& p) {
    Png img;
    int n = 0;
    if (uint8_t* px = stbi_load(p.c_str(), &img.w, &img.h, &n, 3)) {
        img.rgb.assign(px, px + size_t(img.w) * size_t(img.h) * 3);
        stbi_image_free(px);
    }
    return img;
}

inline bool bluish(const uint8_t* p) { return p[2] > 150 && p[2] > p[0] + 60; }
inline bool dark(const uint8_t* p) { return p[0] < 40 && p[1] < 40 && p[2] < 50; }

}  // namespace launcher_runs
