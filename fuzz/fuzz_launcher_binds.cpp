// The launcher's binding files from arbitrary bytes: keybinds.ini, input.ini and an INI file
// with one key set in place. Any text loads without a crash; what the stores write reads back
// and is written again the same, and every keyboard code is a scancode or a mouse button.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_files.h"

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_launcher_binds: %s\n", what);
        std::abort();
    }
}

std::string read(const std::filesystem::path& p) {
    std::string s;
    launcher_read_file(p.string(), s);
    return s;
}

// Every known pad's name, custom flag, deadzone and labels, and the global mapping, by GUID.
std::map<std::string, std::string> pad_profiles(const char* path) {
    std::map<std::string, std::string> out;
    std::vector<std::string> guids = {""};
    for (int i = 0; i < rui_psx_pad_binds_known_count(path); ++i) {
        char guid[40], name[64];
        if (rui_psx_pad_binds_known_at(path, i, guid, sizeof guid, name, sizeof name)) guids.push_back(guid);
    }
    for (const std::string& g : guids) {
        char name[64], label[48];
        rui_psx_pad_binds_name(path, g.c_str(), name, sizeof name);
        std::string v = std::string(name) + "|" + std::to_string(rui_psx_pad_binds_name_is_custom(path, g.c_str())) +
                        "|" + std::to_string(rui_psx_pad_binds_deadzone(path, g.c_str()));
        for (int i = 0; i < 24; ++i) {
            rui_psx_pad_binds_label(path, g.c_str(), i, label, sizeof label);
            v += std::string("|") + label;
        }
        out[g] = v;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string kb = kv::fuzz::write_file("keybinds.ini", data, size).string();
    rui_psx_binds_forget_for_tests();
    rui_psx_binds_init(kb.c_str());
    for (int p = 0; p < 5; ++p)
        for (int i = 0; i < 24; ++i)
            for (int slot = 0; slot < 2; ++slot) {
                const uint32_t c = rui_psx_binds_get_slot(kb.c_str(), p, i, slot);
                require(c <= 511 || (c >= 513 && c <= 517), "keyboard code out of range");
            }
    rui_psx_binds_save(kb.c_str());
    const std::string written = read(kb);
    rui_psx_binds_forget_for_tests();
    rui_psx_binds_init(kb.c_str());
    rui_psx_binds_save(kb.c_str());
    require(read(kb) == written, "keybinds.ini does not read back the same");

    // What the store holds survives a rewrite and a reload (the pads' order may change: named
    // pads are listed first and so load first).
    const std::string in = kv::fuzz::write_file("input.ini", data, size).string();
    std::map<std::string, std::string> rounds[2];
    for (int r = 0; r < 3; ++r) {
        rui_pad_binds_forget_for_tests();
        rui_psx_pad_binds_init(in.c_str());
        rui_psx_pad_binds_remember(in.c_str(), "fuzzpad", "Fuzz Pad", 20);
        if (r > 0) rounds[r - 1] = pad_profiles(in.c_str());
    }
    require(rounds[0] == rounds[1], "input.ini does not read back the same");

    const std::string ini = kv::fuzz::write_file("config.ini", data, size).string();
    launcher_ini_kv_write(ini.c_str(), "KeyMap", "Reset", "Ctrl+R");
    launcher_ini_kv_write(ini.c_str(), "KeyMap", "Reset", "Ctrl+R");
    const std::string once = read(ini);
    launcher_ini_kv_write(ini.c_str(), "KeyMap", "Reset", "Ctrl+R");
    require(read(ini) == once, "setting the same key twice changes the file");
    return 0;
}
