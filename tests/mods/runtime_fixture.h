// A fresh mod runtime over a temporary mods folder, with a 2 MiB guest RAM behind the
// runtime's machine services.
#pragma once

#include "mods/runtime/mod_runtime_state.h"
#include "tests/mods/mod_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace mod_test {

// Backs the runtime's guest memory services with one static 2 MiB buffer and records code marks
// and notices in static lists, so a test can drive the runtime and then look at what it did. The
// fixture below installs that table and a default runtime state before a test and detaches the
// table afterwards. Tests write packages into the temporary folder first, then initialize the
// runtime over it. The buffer, the lists and the runtime state outlive a single test, so derived
// fixtures must run the base SetUp before adding their own state.
struct FakeGuest {
    static std::vector<uint8_t>& ram() {
        static std::vector<uint8_t> bytes(2u << 20);
        return bytes;
    }
    // What the runtime showed the player.
    static std::vector<std::string>& notices() {
        static std::vector<std::string> n;
        return n;
    }
    static std::vector<std::pair<uint32_t, uint32_t>>& code_marks() {
        static std::vector<std::pair<uint32_t, uint32_t>> marks;
        return marks;
    }
    // The mask drops the segment bits, so mirrors share a byte: 0x80002000 and 0xA0002000 both
    // give index 0x2000.
    static uint8_t& at(uint32_t addr) { return ram()[addr & 0x1FFFFFu]; }
    static uint32_t word(uint32_t addr) {
        uint32_t v;
        std::memcpy(&v, &at(addr), 4);
        return v;
    }
    static const KelvarothV4::ModGuestAccess& access() {
        // Static, because the runtime is handed a pointer to this table and uses it after SetUp
        // has returned.
        static const KelvarothV4::ModGuestAccess a = {
            [](uint32_t addr) { return at(addr); },
            [](uint32_t addr) { return uint16_t(at(addr) | at(addr + 1) << 8); },
            [](uint32_t addr) { return word(addr); },
            [](uint32_t addr, uint8_t v) { at(addr) = v; },
            [](uint32_t addr, uint16_t v) { std::memcpy(&at(addr), &v, 2); },
            [](uint32_t addr, uint32_t v) { std::memcpy(&at(addr), &v, 4); },
            [](uint32_t off, uint32_t len) { code_marks().emplace_back(off, len); },
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            [](const char* text) { notices().emplace_back(text); },
        };
        return a;
    }
};

class RuntimeTest : public testing::Test {
protected:
    void SetUp() override {
        std::fill(FakeGuest::ram().begin(), FakeGuest::ram().end(), 0);
        FakeGuest::code_marks().clear();
        FakeGuest::notices().clear();
        KelvarothV4::mod_runtime_set_guest_access(&FakeGuest::access());
        KelvarothV4::mod_runtime_set_derived_disc_builder(nullptr);
        KelvarothV4::mod_runtime_state() = KelvarothV4::RuntimeMods{};
    }
    void TearDown() override {
        KelvarothV4::mod_runtime_set_guest_access(nullptr);
        KelvarothV4::mod_runtime_state() = KelvarothV4::RuntimeMods{};
    }
    static KelvarothV4::RuntimeMods& state() { return KelvarothV4::mod_runtime_state(); }
    bool init(const std::string& game_id = "g", uint32_t entry = 0x80010000u) {
        std::string err;
        const bool ok = KelvarothV4::mod_runtime_initialize(dir_ / "mods", game_id, entry, dir_ / "game.exe", &err);
        // Reports the error text without ending the test, so callers wrap the call in ASSERT_TRUE
        // to stop there.
        EXPECT_TRUE(ok) << err;
        return ok;
    }
    // An installed package for game "g" (and, when given, exactly this disc digest).
    void add(const std::string& id, const std::string& tables, const std::string& disc_sha = "") {
        // Without a digest the line is left out entirely, rather than written with an empty value.
        const std::string target = "[[target]]\ngame_id = \"g\"\n" +
                                   (disc_sha.empty() ? std::string() : "disc_sha256 = \"" + disc_sha + "\"\n");
        put_package(dir_, "mods/installed", id, "1.0.0",
                    "format_version = 6\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"P\"\n" + target + tables);
    }

    TempDir dir_;
};

inline const std::string kFeatureOn = "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n";

}  // namespace mod_test
