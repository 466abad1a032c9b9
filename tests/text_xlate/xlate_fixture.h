// Shared set-up of the translation tests: a fresh module, zeroed guest RAM, a VRAM of the
// test's own, and translation files in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mods/text_xlate/text_xlate.h"
#include "mods/text_xlate/text_xlate_state.h"
#include "runtime/core/memory.h"
#include "runtime/gpu/gpu_backend.h"
#include "tests/support/temp_dir.h"

namespace xlate_test {

// Gives each test a clean translation module and memory it can read and write directly. Set-up
// resets the module, clears RAM and this array, and installs a renderer backend whose pixel access
// goes to the array; tear-down removes it again. Tests then write TOML files, load them and look
// at the memory or the JSON reports. The array is global because the backend's lambdas capture
// nothing.
inline uint16_t s_vram[512][1024];

class XlateTest : public ::testing::Test {
protected:
    void SetUp() override {
        kv::xlate::reset();
        std::memset(memory_get_ram_ptr(), 0, 0x200000);
        std::memset(s_vram, 0, sizeof s_vram);
        // Starting from the inert backend fills in the operations not replaced below.
        backend_ = *gr_inert_backend();
        backend_.name = "xlate-test";
        // Coordinates wrap at the VRAM's size: x 1030 reads column 6.
        backend_.vram_read = [](int32_t x, int32_t y) { return s_vram[y & 511][x & 1023]; };
        backend_.vram_write = [](int32_t x, int32_t y, uint16_t v) { s_vram[y & 511][x & 1023] = v; };
        gr_register_backend(0, &backend_);
        gr_set_backend(0);
    }
    void TearDown() override {
        // The backend is a member of the fixture, so its pointer must be withdrawn before the
        // object is destroyed.
        gr_register_backend(0, nullptr);
        kv::xlate::reset();
    }

    // Writes translations/<name> and (re)loads the tables for `lang`; the load's log line is
    // returned.
    std::string load(const std::string& name, const std::string& toml, const char* lang = "en") {
        write(name, toml);
        return init(lang);
    }
    void write(const std::string& name, const std::string& toml) {
        std::filesystem::create_directories(dir_ / "translations");
        dir_.write("translations/" + name, toml);
    }
    std::string init(const char* lang = "en") {
        ::testing::internal::CaptureStderr();
        text_xlate_init(dir_.path().c_str(), lang);
        return ::testing::internal::GetCapturedStderr();
    }

    static uint8_t* ram() { return memory_get_ram_ptr(); }
    static void put(uint32_t addr, const std::vector<uint8_t>& bytes) {
        // Nothing checks the end of RAM: the masked address plus the length must stay within 2 MB.
        std::memcpy(ram() + (addr & 0x1FFFFF), bytes.data(), bytes.size());
    }
    static std::vector<uint8_t> get(uint32_t addr, size_t n) {
        const uint8_t* p = ram() + (addr & 0x1FFFFF);
        return std::vector<uint8_t>(p, p + n);
    }
    static std::string report(const char* cmd) {
        std::vector<char> buf(1 << 20);
        text_xlate_debug_json(cmd, buf.data(), int(buf.size()));
        return buf.data();
    }

    // Files stay here when a test calls SetUp again, so later cases overwrite them by name.
    TempDir dir_;
    GpuBackendOps backend_{};
};

}  // namespace xlate_test
