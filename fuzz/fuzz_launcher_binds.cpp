// The launcher's binding files from arbitrary bytes: keybinds.ini, input.ini and an INI file
// with one key set in place. Any text loads without a crash; what the stores write reads back
// and is written again byte for byte, and every keyboard code is a scancode or a mouse button.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The readers name every line they cannot use; a fuzz run would drown in them.
    if (!std::freopen("/dev/null", "w", stderr)) return 0;
    return 0;
}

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

    const std::string in = kv::fuzz::write_file("input.ini", data, size).string();
    rui_pad_binds_forget_for_tests();
    rui_psx_pad_binds_init(in.c_str());
    rui_psx_pad_binds_remember(in.c_str(), "fuzzpad", "Fuzz Pad", 20);
    const std::string pads = read(in);
    rui_pad_binds_forget_for_tests();
    rui_psx_pad_binds_init(in.c_str());
    rui_psx_pad_binds_remember(in.c_str(), "fuzzpad", "Fuzz Pad", 20);
    require(read(in) == pads, "input.ini does not read back the same");

    const std::string ini = kv::fuzz::write_file("config.ini", data, size).string();
    launcher_ini_kv_write(ini.c_str(), "KeyMap", "Reset", "Ctrl+R");
    launcher_ini_kv_write(ini.c_str(), "KeyMap", "Reset", "Ctrl+R");
    const std::string once = read(ini);
    launcher_ini_kv_write(ini.c_str(), "KeyMap", "Reset", "Ctrl+R");
    require(read(ini) == once, "setting the same key twice changes the file");
    return 0;
}
