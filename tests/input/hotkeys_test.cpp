// Hotkeys: [KeyMap] of "config.ini" over the defaults, modifier matching, labels, gamepad
// hotkey codes, and key events dispatched to the actions registered by name.
#include <cstdlib>
#include <cstring>

#include "host/input/hotkeys.h"
#include "host/input/input_host.h"
#include "host/input/osd.h"
#include "host/input/pad_sampling.h"
#include "savestate/savestate_services.h"
#include "tests/input/input_fixture.h"
#include "tests/support/switch_env.h"

namespace input_test {
namespace {

constexpr uint32_t kLCtrl = KMOD_LCTRL, kRCtrl = KMOD_RCTRL, kLAlt = KMOD_LALT, kRAlt = KMOD_RALT,
                   kShift = KMOD_LSHIFT;

// The key code is taken from SDL's current layout, so key code and scancode agree as they would in
// a real event.
bool matches(uint32_t action, SDL_Scancode sc, uint32_t mods) {
    return host_keymap_match_event(action, SDL_GetKeyFromScancode(sc), sc, mods) != 0;
}

// The text is copied into the std::string before buf goes out of scope.
std::string label(uint32_t action) {
    char buf[32];
    return host_keymap_label(action, buf, sizeof buf);
}

using HotkeysTest = InputTest;

TEST_F(HotkeysTest, DefaultsWithoutConfig) {
    host_keymap_load(nullptr);
    EXPECT_TRUE(matches(HK_FULLSCREEN, SDL_SCANCODE_RETURN, kLAlt));
    EXPECT_TRUE(matches(HK_FULLSCREEN, SDL_SCANCODE_F, kRCtrl));
    EXPECT_TRUE(matches(HK_DISPLAY_PERF, SDL_SCANCODE_F, 0));
    // F alone and Ctrl+F belong to different actions, so a binding without modifiers has to refuse
    // a held Ctrl. Otherwise one key press would match both.
    EXPECT_FALSE(matches(HK_DISPLAY_PERF, SDL_SCANCODE_F, kLCtrl));
    EXPECT_FALSE(matches(HK_FULLSCREEN, SDL_SCANCODE_RETURN, 0));
    EXPECT_TRUE(matches(HK_VOLUME_UP, SDL_SCANCODE_KP_PLUS, KMOD_NUM)) << "other modifier bits are ignored";
    EXPECT_TRUE(matches(HK_TURBO_TOGGLE, SDL_SCANCODE_F9, 0));
    EXPECT_FALSE(matches(9, SDL_SCANCODE_F9, 0));
    // Fullscreen has two bindings, Alt+Return and Ctrl+F; the label shows the first.
    EXPECT_EQ(label(HK_FULLSCREEN), "Alt+RETURN");
    EXPECT_EQ(label(HK_REWIND), "F8");
    EXPECT_EQ(label(HK_VOLUME_DOWN), "KEYPAD -");
}

TEST_F(HotkeysTest, KeyMapSectionReplacesDefaults) {
    testing::internal::CaptureStderr();
    host_keymap_load_text("[Video]\nRewind = F1\n"
                          "[keymap]\n"
                          "Rewind = Shift+F8, F10, F11, F12, Home\n"
                          "TurboToggle = None\n"
                          "Fullscreen = Ctrl+Alt+Return, Zork\n"
                          "DisplayPerf = -\n"
                          "Scanlines = Keypad 5\n"
                          "Teleport = T\n",
                          "config.ini", stderr);
    const std::string err = testing::internal::GetCapturedStderr();
    // An unknown key drops only itself: Ctrl+Alt+Return from the same line is still bound, as the
    // matches below show.
    EXPECT_NE(err.find("host_keymap: unknown key 'Zork'"), std::string::npos) << err;
    EXPECT_NE(err.find("unknown action 'Teleport'"), std::string::npos) << err;
    // An action holds at most four bindings, so Shift+F8, F10, F11 and F12 fill it.
    EXPECT_EQ(host_keymap_action(HK_REWIND).count, 4);
    EXPECT_EQ(label(HK_REWIND), "Shift+F8");
    EXPECT_FALSE(matches(HK_REWIND, SDL_SCANCODE_F1, 0)) << "lines outside [KeyMap] do nothing";
    EXPECT_TRUE(matches(HK_REWIND, SDL_SCANCODE_F12, 0));
    EXPECT_FALSE(matches(HK_REWIND, SDL_SCANCODE_HOME, 0)) << "a fifth binding is dropped";
    EXPECT_EQ(host_keymap_action(HK_TURBO_TOGGLE).count, 0);
    EXPECT_FALSE(matches(HK_TURBO_TOGGLE, SDL_SCANCODE_F9, 0)) << "cleared, not given the default";
    EXPECT_EQ(label(HK_TURBO_TOGGLE), "");
    // Ctrl and Alt in a binding accept either side of the keyboard, here right Ctrl with left Alt.
    EXPECT_TRUE(matches(HK_FULLSCREEN, SDL_SCANCODE_RETURN, kRCtrl | kLAlt));
    // This was a default binding; a listed action loses all its defaults instead of adding to
    // them.
    EXPECT_FALSE(matches(HK_FULLSCREEN, SDL_SCANCODE_RETURN, kLAlt));
    // Ctrl and Alt are both held, but the extra Shift spoils the match.
    EXPECT_FALSE(matches(HK_FULLSCREEN, SDL_SCANCODE_RETURN, kLCtrl | kRAlt | kShift));
    // A lone "-" is read as the minus key, not as an empty value or a separator.
    EXPECT_EQ(label(HK_DISPLAY_PERF), "MINUS");
    EXPECT_EQ(label(HK_SCANLINES), "KEYPAD 5");
    EXPECT_TRUE(matches(HK_SAVE_STATE_MENU, SDL_SCANCODE_F7, 0)) << "an action not listed keeps its default";
}

// A key with nothing after the '=' has the same effect as "None": the count is zero and the
// default F8 does not come back.
TEST_F(HotkeysTest, EmptyValueClearsTheAction) {
    host_keymap_load_text("[KeyMap]\nRewind =\n", "config.ini", nullptr);
    EXPECT_EQ(host_keymap_action(HK_REWIND).count, 0);
    EXPECT_EQ(label(HK_REWIND), "");
    EXPECT_FALSE(matches(HK_REWIND, SDL_SCANCODE_F8, 0));
}

TEST_F(HotkeysTest, HeldKeys) {
    uint8_t keys[SDL_NUM_SCANCODES] = {};
    keys[SDL_SCANCODE_TAB] = 1;
    EXPECT_EQ(host_keymap_down(HK_TURBO, keys, 0), 1);
    // Modifiers must match exactly for held keys too, so Shift stops Tab from counting as turbo.
    EXPECT_EQ(host_keymap_down(HK_TURBO, keys, kShift), 0);
    EXPECT_EQ(host_keymap_down(HK_TURBO, nullptr, 0), 0);
}

// Codes from 1000 up carry a button mask: 2040 is 1000 + (1 << 10) + (1 << 4), right shoulder and
// back together. Low codes mean back plus the button numbered one less, so 11 is back with button
// 10. Codes from 100 are axis directions.
TEST_F(HotkeysTest, GamepadHotkeyCodes) {
    VirtualPad vp;
    EXPECT_EQ(hotkey_pad_binding_down(2040), 0) << "no gamepad for player 1";
    g_players[0].kind = 2;
    refresh_player_devices();
    ASSERT_NE(g_players[0].gamepad, nullptr);
    vp.button(SDL_CONTROLLER_BUTTON_BACK, true);
    // Button 4 is back itself, so the chord collapses to a single button.
    EXPECT_EQ(hotkey_pad_binding_down(5), 1) << "back with button 4 is back alone";
    EXPECT_EQ(hotkey_pad_binding_down(2040), 0);
    vp.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    EXPECT_EQ(hotkey_pad_binding_down(2040), 1);
    EXPECT_EQ(hotkey_pad_binding_down(11), 1) << "back + button 10";
    EXPECT_EQ(hotkey_pad_binding_down(101), 0);
    vp.axis(SDL_CONTROLLER_AXIS_LEFTX, 20000);
    // 20000 on the left X axis is the positive direction, code 101; code 100 is the opposite one
    // and stays up.
    EXPECT_EQ(hotkey_pad_binding_down(101), 1);
    EXPECT_EQ(hotkey_pad_binding_down(100), 0);
    // The mask is empty here. A chord of no buttons must not count as held, or it would fire all
    // the time.
    EXPECT_EQ(hotkey_pad_binding_down(1000), 0);
    // Back is still pressed at this point, so the missing button must fail the whole chord instead
    // of being left out of it.
    EXPECT_EQ(hotkey_pad_binding_down(1000 + (1 << 25) + (1 << 4)), 0) << "SDL2 has no button 25";
    EXPECT_EQ(hotkey_pad_binding_down(50), 0);
}

// Unset, out of range ("20") and trailing text ("8x") all fall back to 4x, while "0" and "max"
// both mean no limit.
TEST_F(HotkeysTest, FastForwardToggleAndMultiplier) {
    struct Case {
        const char* env;
        const char* on_text;
    } cases[] = {{nullptr, "Fast forward: 4x (locked)"}, {"20", "Fast forward: 4x (locked)"},
                 {"8", "Fast forward: 8x (locked)"},    {"max", "Fast forward: max (locked)"},
                 {"0", "Fast forward: max (locked)"},   {"8x", "Fast forward: 4x (locked)"}};
    for (const Case& c : cases) {
        if (c.env) kv_test::set_switch("PSX_FAST_FORWARD_SPEED", c.env);
        else kv_test::set_switch("PSX_FAST_FORWARD_SPEED", nullptr);
        // Reset after the switch is set and before the flip, so each case starts unlocked and
        // without the message of the case before.
        fast_forward_reset();
        host_osd_reset();
        fast_forward_toggle_flip();
        EXPECT_EQ(g_manual_turbo_latched, 1);
        const uint32_t* px;
        int w = 0, h = 0;
        ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
        // An image is 16 pixels per character plus 8 for the border: the 25 characters of "Fast
        // forward: 4x (locked)" give 408.
        EXPECT_EQ(w, 16 * int(std::strlen(c.on_text)) + 8) << (c.env ? c.env : "(unset)");
        // The message lasts 900 ms, so it is still there at 899 and gone one millisecond later.
        g_now += 899;
        EXPECT_EQ(host_osd_image(&px, &w, &h), 1);
        g_now += 1;
        EXPECT_EQ(host_osd_image(&px, &w, &h), 0) << "900 ms";
        fast_forward_toggle_flip();
        EXPECT_EQ(g_manual_turbo_latched, 0);
        EXPECT_EQ(host_osd_image(&px, &w, &h), 1);
        EXPECT_EQ(w, 16 * 17 + 8) << "Fast forward: off";
    }
    // The fixture does not restore this switch, so the value of the last case would stay set for
    // later tests.
    kv_test::set_switch("PSX_FAST_FORWARD_SPEED", nullptr);
}

// Key events run the registered action of the hotkey they match; an action nobody
// registered is reported once.
TEST_F(HotkeysTest, EventsDispatchToNamedActions) {
    // The actions hold references to these locals and must not run once the test body has ended;
    // reset_input drops them in TearDown.
    int fullscreen = 0, rewind = 0;
    input_register_action("Fullscreen", [&] { ++fullscreen; });
    input_register_action("Rewind", [&] { ++rewind; });
    push_key(SDL_SCANCODE_RETURN, true, KMOD_LALT);
    push_key(SDL_SCANCODE_RETURN, false, KMOD_LALT);
    push_key(SDL_SCANCODE_F8, true);
    push_key(SDL_SCANCODE_F8, true, 0, true);  // key repeat: no second toggle
    pump_events();
    EXPECT_EQ(fullscreen, 1);
    EXPECT_EQ(rewind, 1);

    push_key(SDL_SCANCODE_KP_MINUS, true);
    push_key(SDL_SCANCODE_KP_MINUS, true, 0, true);
    pump_events();
    // Volume starts at 100 from the fixture, and the press and its repeat take 5 each.
    EXPECT_EQ(host_volume_get(), 90) << "volume steps repeat while held";
    const uint32_t* px;
    int w, h;
    EXPECT_EQ(host_osd_volume_image(&px, &w, &h), 1);

    testing::internal::CaptureStderr();
    push_key(SDL_SCANCODE_F6, true);
    push_key(SDL_SCANCODE_F6, false);
    // The release in between makes this a second real press, not a repeat, so the single report
    // below is due to the action having been named already.
    push_key(SDL_SCANCODE_F6, true);
    pump_events();
    const std::string err = testing::internal::GetCapturedStderr();
    const size_t first = err.find("hotkey Scanlines");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("hotkey Scanlines", first + 1), std::string::npos) << err;
}

// Either Ctrl with C reinserts the CD, held keys repeating it; C alone is no hotkey. F6 runs
// the scanlines toggle once per press.
TEST_F(HotkeysTest, CdReinsertAndScanlinesKeys) {
    int reinsert = 0, scanlines = 0;
    input_register_action("CdReinsert", [&] { ++reinsert; });
    input_register_action("Scanlines", [&] { ++scanlines; });
    push_key(SDL_SCANCODE_C, true, KMOD_LCTRL);
    push_key(SDL_SCANCODE_C, true, KMOD_LCTRL, true);
    push_key(SDL_SCANCODE_C, false, KMOD_LCTRL);
    push_key(SDL_SCANCODE_C, true, KMOD_RCTRL);
    push_key(SDL_SCANCODE_C, true);
    push_key(SDL_SCANCODE_F6, true);
    push_key(SDL_SCANCODE_F6, true, 0, true);
    pump_events();
    // Left Ctrl press, its repeat and the right Ctrl press make three; the release and the bare C
    // add nothing.
    EXPECT_EQ(reinsert, 3);
    EXPECT_EQ(scanlines, 1);
}

TEST_F(HotkeysTest, PadHotkeysFireOnPressEdges) {
    VirtualPad vp;
    g_players[0].kind = 2;
    refresh_player_devices();
    int menu = 0;
    input_register_action("SaveStateMenu", [&] { ++menu; });
    vp.button(SDL_CONTROLLER_BUTTON_BACK, true);
    vp.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    // The chord is held over two polls, and only the first sees it go down.
    input_poll_pad_hotkeys();
    input_poll_pad_hotkeys();
    EXPECT_EQ(menu, 1);
    vp.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, false);
    // This poll has to happen while the shoulder is up. Edges are found by comparing polls, so a
    // release and press between two polls would go unseen.
    input_poll_pad_hotkeys();
    vp.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    input_poll_pad_hotkeys();
    EXPECT_EQ(menu, 2);
    EXPECT_FALSE(input_fast_forward_held());
    // The right shoulder is still held, which shows that a chord needs its own buttons down but
    // tolerates others.
    vp.button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true);
    EXPECT_TRUE(input_fast_forward_held()) << "back + left shoulder";
    // Released so that Tab alone has to account for the next result.
    vp.button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, false);
    push_key(SDL_SCANCODE_TAB, true);
    pump_events();
    EXPECT_TRUE(input_fast_forward_held()) << "Tab";

    // The menus read player 1's gamepad and keyboard together.
    vp.button(SDL_CONTROLLER_BUTTON_BACK, false);
    vp.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, false);
    vp.button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
    push_key(SDL_SCANCODE_X, true);
    pump_events();
    // Left (0x0080) comes from the gamepad and cross (0x4000) from the keyboard's X, although
    // player 1 is set to a gamepad.
    EXPECT_EQ(input_player1_pad_word(), 0xFFFF & ~0x0080 & ~0x4000);
}

}  // namespace
}  // namespace input_test
