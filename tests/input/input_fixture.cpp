/*
 * Gives each input test the same starting state and lets it act as the user. Key events go into
 * SDL's queue and reach the input module only when the test pumps them, while gamepad changes are
 * applied to a virtual joystick at once. Time comes from a counter that stands still until a test
 * advances it, so timeouts can be checked to the millisecond. The same reset runs before and after
 * each test, so global tables changed by one do not reach the next.
 */
#include "tests/input/input_fixture.h"

#include <cstdlib>

#include "host/input/controller_map.h"
#include "host/input/hotkeys.h"
#include "host/input/input_host.h"
#include "host/input/keybinds.h"
#include "host/input/osd.h"
#include "host/input/pad_sampling.h"
#include "savestate/savestate_services.h"

namespace input_test {

uint32_t g_now = 1000;

namespace {
uint32_t test_clock() { return g_now; }
}  // namespace

void reset_input() {
    static bool s_sdl_up = false;
    if (!s_sdl_up) {
        // SDL reads the driver names during SDL_Init, so they must be set first.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        s_sdl_up = true;
    }
    // Close before the loop below, which overwrites the gamepad pointers with null.
    close_controller();
    for (PlayerInput& p : g_players) p = PlayerInput{0, "", 1, 0, nullptr, -1, {0, 0, 0, 0}};
    g_offline_pad_count = 2;
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    g_mod_controller_policy[0] = g_mod_controller_policy[1] = ModControllerPolicy{};
    // 1000 plus a button mask: 1272 has bits 8 and 4, 2040 bits 10 and 4, 1528 bits 9 and 4. Bit 4
    // is back, shared by all three.
    g_hotkey_pad_rewind = 1272;
    g_hotkey_pad_save_state_menu = 2040;
    g_hotkey_pad_fast_forward = 1528;
    g_hotkey_pad_fast_forward_toggle = 0;
    psx_keybinds_reset_all();
    controller_maps_reset();
    host_keymap_load(nullptr);
    host_osd_reset();
    host_volume_set(100);
    fast_forward_reset();
    input_actions_reset();
    input_forget_keys();
    g_now = 1000;
    input_set_clock(test_clock);
    // Drops events left by an earlier test, such as a device being attached or detached.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

VirtualPad::VirtualPad() {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = "virtual test pad";
    index_ = SDL_JoystickAttachVirtualEx(&desc);
    // A constructor cannot use ASSERT, which returns a value-less return, so failures are recorded
    // and the code goes on.
    EXPECT_GE(index_, 0) << SDL_GetError();
    joy_ = SDL_JoystickOpen(index_);
    EXPECT_NE(joy_, nullptr) << SDL_GetError();
    EXPECT_TRUE(SDL_IsGameController(index_));
    // Triggers rest at the bottom of the joystick axis range.
    axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
}

VirtualPad::~VirtualPad() {
    // The id must be read before the close. Device indices can shift as joysticks come and go, so
    // the device to detach is looked up by id and not by index_.
    const SDL_JoystickID id = instance();
    SDL_JoystickClose(joy_);
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
}

SDL_JoystickID VirtualPad::instance() const { return SDL_JoystickInstanceID(joy_); }

void VirtualPad::button(SDL_GameControllerButton b, bool down) {
    SDL_JoystickSetVirtualButton(joy_, int(b), down ? SDL_PRESSED : SDL_RELEASED);
    // A virtual button or axis takes effect only at the next joystick update.
    SDL_JoystickUpdate();
}

void VirtualPad::axis(SDL_GameControllerAxis a, int16_t v) {
    SDL_JoystickSetVirtualAxis(joy_, int(a), v);
    SDL_JoystickUpdate();
}

void pump_events() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) input_handle_event(e);
}

void push_key(SDL_Scancode sc, bool down, uint16_t mods, bool repeat) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.scancode = sc;
    e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
    // Modifiers travel in the event only; SDL's own modifier state is not changed.
    e.key.keysym.mod = mods;
    SDL_PushEvent(&e);
}

}  // namespace input_test
