// The host's binding files from arbitrary bytes: "keybinds.ini", the mapping sections of
// "input.ini" and the [KeyMap] section of "config.ini". Any text loads without a crash; the
// binds that a text leaves are written back and read again unchanged, every player keeps
// at least one binding, and every code is a scancode or a mouse button.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/core_support.h"
#include "host/input/controller_map.h"
#include "host/input/hotkeys.h"
#include "host/input/keybinds.h"

using kv::fuzz::require;

namespace {

bool valid_code(int32_t c) { return (c >= 0 && c <= 511) || (c >= KB_MOUSE_FIRST && c <= KB_MOUSE_LAST); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    psx_keybinds_reset_all();
    keybinds_load_text(text, "keybinds.ini", nullptr);
    for (int p = 1; p <= KB_PLAYERS; ++p) {
        bool any = false;
        for (uint32_t r = 0; r < KB_ROWS; ++r) {
            require(valid_code(psx_keybinds_get_button(p, r)), "primary code out of range");
            require(valid_code(psx_keybinds_get_button_alt(p, r)), "alternate code out of range");
            any |= psx_keybinds_get_button(p, r) != 0;
        }
        require(any, "a player without any primary binding");
    }
    const std::string written = keybinds_text();
    psx_keybinds_reset_all();
    require(keybinds_load_text(written, "keybinds.ini", nullptr) == 0, "the written file has problems");
    require(keybinds_text() == written, "written binds do not read back the same");

    controller_maps_reset();
    controller_maps_load_input_text(text, "input.ini", nullptr);
    require(controller_deadzone >= 0 && controller_deadzone <= 32767, "deadzone out of range");
    for (const PsxButtonMap& e : controller_map)
        for (const ControllerSource& s : e.sources) require(s.kind >= 1 && s.kind <= 3, "source kind");

    host_keymap_load_text(text, "config.ini", nullptr);
    for (uint32_t a = 0; a < HK_ACTION_COUNT; ++a) {
        const HotkeyAction& act = host_keymap_action(a);
        require(act.count >= 0 && act.count <= 4, "binding count");
        char label[16];
        host_keymap_label(a, label, sizeof label);
    }
    return 0;
}
