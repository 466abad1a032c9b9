// Shared set-up of the overlay loader tests: the real bus with the test guest code in RAM, a
// cache folder laid out as the loader reads it, and the modules built for the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "overlays/loader/overlay_loader.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "tests/core/core_reset.h"
#include "tests/support/switch_env.h"
#include "tests/support/temp_dir.h"
#include "config/crc32.h"

namespace ovl_test {

namespace fs = std::filesystem;
using namespace kv::ovl;

constexpr uint32_t kBase = 0x80100000u;  // where the captured code runs
constexpr uint32_t kAddStore = 0x80100000u, kSumDown = 0x80100010u, kSumPlus = 0x80100034u;
constexpr uint32_t kConfigHash = 0x00C0FFEEu;

inline std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The captured words, read back from the words file the generator was given.
inline std::vector<uint32_t> guest_words() {
    std::vector<uint32_t> out;
    std::istringstream in(read_text(fs::path(KV_SOURCE_DIR) / "tests/overlays/overlay_words.txt"));
    std::string line;
    while (std::getline(in, line)) {
        const std::string code = line.substr(0, line.find('#'));
        std::istringstream ws(code);
        std::string w;
        while (ws >> w) out.push_back(uint32_t(std::stoul(w, nullptr, 16)));
    }
    return out;
}

class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        core_test::reset_core_modules();
        overlay_loader_reset();
        memory_init(nullptr, 0);
        psx_cpu_state_setup(&cpu_);
        cpu_.pc = 0;
        words_ = guest_words();
        put_code();
    }
    void TearDown() override {
        overlay_loader_reset();
        core_test::reset_core_modules();
    }

    void put_code() {
        std::memcpy(memory_get_ram_ptr() + (kBase & 0x1FFFFFFFu), words_.data(), words_.size() * 4);
    }
    static uint32_t ram_word(uint32_t addr) {
        uint32_t w;
        std::memcpy(&w, memory_get_ram_ptr() + (addr & 0x1FFFFFu), 4);
        return w;
    }

    std::string backend_dir(const char* backend) const {
        char dir[1024];
        EXPECT_TRUE(overlay_cache_dir(dir, sizeof dir, backend));
        return dir;
    }

    // The cache folder of a back-end as overlay_loader_init will name it.
    fs::path cache_dir(const char* backend = "gcc") const {
        return root_.path() / "game" / backend / overlay_loader_arch_abi() /
               ("cg10_ea3d3259_gc" + hex8(kConfigHash) + "_f0");
    }
    static std::string hex8(uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "%08x", v);
        return b;
    }
    static fs::path module(const char* name) { return fs::path(KV_OVL_MODULE_DIR) / (std::string(name) + ".so"); }
    static std::string generated_name(const char* variant) {
        std::string n = read_text(fs::path(KV_OVL_GEN_DIR) / (std::string(variant) + ".name"));
        while (!n.empty() && (n.back() == '\n' || n.back() == '\r')) n.pop_back();
        return n;
    }
    static std::string generated_ranges(const char* variant) {
        return read_text(fs::path(KV_OVL_GEN_DIR) / (std::string(variant) + ".ranges"));
    }

    // Puts a module with its manifest into the cache under `stem` and returns the module path.
    fs::path install(const char* module_name, const std::string& stem, const std::string& ranges,
                     const char* backend = "gcc") const {
        const fs::path dir = cache_dir(backend);
        fs::create_directories(dir);
        const fs::path dll = dir / (stem + ".dll");
        fs::copy_file(module(module_name), dll, fs::copy_options::overwrite_existing);
        std::ofstream(dir / (stem + ".ranges"), std::ios::binary) << ranges;
        return dll;
    }
    fs::path install_plain() const { return install("plain", generated_name("plain"), generated_ranges("plain")); }

    bool init() { return overlay_loader_init(root_.path().c_str(), "game", kConfigHash) == 1; }

    CPUState cpu_{};
    std::vector<uint32_t> words_;
    TempDir root_;
};

}  // namespace ovl_test
