// Shared fixture of the launcher model tests: a temporary working folder (the model writes its
// side files there) and a PlayStation-like descriptor with recording host callbacks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "launcher/launcher_model.h"

namespace launcher_test {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so callers that need to tell missing from
// empty must test for existence themselves.
inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// A descriptor shaped like the program's own, without netplay or code generation.
inline RecompLauncherCDescriptor psx_descriptor() {
    // Static, because the descriptor returned by value holds a bare pointer to this array and
    // outlives the call.
    static const char* const kRenderers[] = {"Software", "OpenGL (Recommended)", "Vulkan"};
    RecompLauncherCDescriptor d{};
    d.title = "Glimmerax";
    d.subtitle = "(USA)";
    d.system_label = "PLAYSTATION";
    d.system_id = "psx";
    d.media_noun = "Disc";
    d.player_count = 2;
    d.offers_pad_modes = 1;
    d.offers_per_player_pad_mode = 1;
    d.offers_window_size = d.offers_renderer = d.offers_supersampling = d.offers_antialiasing = 1;
    d.offers_texture_filtering = d.offers_screen_model = 1;
    d.offers_spu_hq = 1;
    d.offers_deadzone = 1;
    d.offers_perspective_texturing = d.offers_rewind = d.offers_vsync = 1;
    d.offers_fmv_filter = 1;
    d.offers_shortcut_binds = 1;
    d.shortcut_count = 4;
    d.renderer_labels = kRenderers;
    d.renderer_count = 3;
    return d;
}

// The model's side files use relative names, so each test runs with its own empty folder as the
// working folder; the process id and test name keep parallel runs apart.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        dir_ = fs::temp_directory_path() /
               ("kv_launcher_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
        launcher_set_exe_dir(nullptr);
    }
    void TearDown() override {
        // A background job may still be using relative paths, so it has to end before the working
        // folder changes and the files go.
        launcher_model_wait_job_for_tests();
        fs::current_path(old_cwd_);
        std::error_code ec;
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    fs::path old_cwd_;
};

}  // namespace launcher_test
