// The save-state menu and rewind browser loops: their keys and gamepad navigation, the key
// that opened the menu, the requests they hand to the save-state layer, and the input guard
// that follows them. Events are pushed into SDL's queue as the window would deliver them.
#include <gtest/gtest.h>

#include <SDL.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/input/hotkeys.h"
#include "host/input/pad_sampling.h"
#include "host/modal_menus.h"
#include "savestate/menu.h"
#include "savestate/rewind.h"
#include "savestate/savestate_services.h"
#include "savestate/slots.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kv::host;

constexpr uint32_t kBios = 0x12345678u, kEntry = 0x80010000u;

std::vector<std::string> g_osd;
uint64_t g_now = 1000;
void record_osd(const char* text, int) { g_osd.push_back(text); }
uint64_t fake_ms() { return g_now; }

SDL_Event key_event(SDL_Keycode sym, bool down, uint16_t mod = 0, bool repeat = false) {
    SDL_Event ev{};
    ev.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    ev.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    ev.key.repeat = repeat ? 1 : 0;
    ev.key.keysym.sym = sym;
    // Without a video driver SDL knows no key map: the keys that tests hold are named here.
    ev.key.keysym.scancode = sym == SDLK_ESCAPE ? SDL_SCANCODE_ESCAPE : SDL_GetScancodeFromKey(sym);
    ev.key.keysym.mod = mod;
    return ev;
}

// SDL ends a drain at the marker it queued when the last one began; a drain the menu left
// early would end the next one at once, which in the program only costs a pass.
bool menu_pass() {
    SDL_FlushEvent(SDL_POLLSENTINEL);
    return savestate_menu_pass(g_now);
}
bool browser_pass() {
    SDL_FlushEvent(SDL_POLLSENTINEL);
    return rewind_browser_pass(g_now);
}

void push(SDL_Event ev) { ASSERT_EQ(SDL_PushEvent(&ev), 1) << SDL_GetError(); }
void press(SDL_Keycode sym, uint16_t mod = 0) {
    push(key_event(sym, true, mod));
    push(key_event(sym, false, mod));
}

class ModalMenus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }
    void SetUp() override {
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        g_osd.clear();
        g_now = 1000;
        SavestateHostHooks hooks{};
        hooks.osd_push = record_osd;
        hooks.ticks_ms = fake_ms;
        savestate_set_host_hooks(&hooks);
        savestate_reset_for_tests();
        savestate_set_disc_scope(0);
        savestate_configure(dir.path().c_str(), kBios, kEntry, "scph1001", 0);
        modal_menus_reset();
        host_keymap_load(nullptr);
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    }
    void TearDown() override {
        modal_menus_reset();
        savestate_reset_for_tests();
        savestate_set_host_hooks(nullptr);
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        for (int sc = 1; sc < SDL_NUM_SCANCODES; ++sc) input_note_key(sc, false);
    }
    // The menu as the F7 key opens it, with F7 still held.
    void open_with_f7() {
        modal_action_save_state_menu(SDLK_F7);
        ASSERT_EQ(savestate_menu_open, 1);
    }
    std::string status() {
        char buf[256] = {};
        savestate_status_json(buf, sizeof buf);
        return buf;
    }
    TempDir dir;
};

TEST_F(ModalMenus, KeysSelectStepAndWrapOverTheTwelveSlots) {
    open_with_f7();
    struct Case {
        SDL_Keycode key;
        int slot;
    } cases[] = {{SDLK_1, 0}, {SDLK_LEFT, 11}, {SDLK_RIGHT, 0}, {SDLK_9, 8},     {SDLK_0, 9},
                 {SDLK_MINUS, 10}, {SDLK_EQUALS, 11}, {SDLK_DOWN, 0}, {SDLK_UP, 11}, {SDLK_5, 4}};
    for (const Case& c : cases) {
        press(c.key);
        EXPECT_TRUE(menu_pass());
        EXPECT_EQ(savestate_menu_slot, c.slot) << SDL_GetKeyName(c.key);
    }
    // Repeats of a held arrow do not step.
    push(key_event(SDLK_RIGHT, true, 0, true));
    EXPECT_TRUE(menu_pass());
    EXPECT_EQ(savestate_menu_slot, 4);
    // The picture follows the host's selection.
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
}

TEST_F(ModalMenus, TheOpeningKeyClosesOnlyOnceReleasedAndPressedAnew) {
    open_with_f7();
    push(key_event(SDLK_F7, true, 0, true));  // auto-repeat of the opening press
    push(key_event(SDLK_F7, true));            // a press while still held counts as the same one
    EXPECT_TRUE(menu_pass());
    EXPECT_EQ(modal_menu_open_key(), SDLK_F7);
    push(key_event(SDLK_F7, false));
    EXPECT_TRUE(menu_pass());
    EXPECT_EQ(modal_menu_open_key(), 0);
    push(key_event(SDLK_F7, true));
    EXPECT_FALSE(menu_pass());
    EXPECT_EQ(savestate_menu_open, 0);
    ASSERT_FALSE(g_osd.empty());
    EXPECT_EQ(g_osd.back(), "Save states closed");
    // The opening key released in the frame's own event loop counts as well.
    open_with_f7();
    modal_menus_note_event(key_event(SDLK_F7, false));
    modal_menus_events_done();
    EXPECT_EQ(modal_menu_open_key(), 0);
    for (SDL_Keycode k : {SDLK_ESCAPE, SDLK_BACKSPACE}) {
        modal_action_save_state_menu(0);
        press(k);
        EXPECT_FALSE(menu_pass()) << SDL_GetKeyName(k);
    }
    // The hotkey while the menu is open (the gamepad binding in the frame) closes it too.
    modal_action_save_state_menu(0);
    modal_action_save_state_menu(0);
    EXPECT_EQ(savestate_menu_open, 0);
}

TEST_F(ModalMenus, ReturnLoadsShiftReturnAndSSaveAndAnEmptySlotKeepsTheMenuOpen) {
    open_with_f7();
    press(SDLK_3);
    press(SDLK_RETURN);
    EXPECT_TRUE(menu_pass()) << "slot 3 is empty";
    ASSERT_FALSE(g_osd.empty());
    EXPECT_EQ(g_osd.back(), "Slot 3 is empty");
    EXPECT_EQ(savestate_pending(), 0);

    push(key_event(SDLK_LSHIFT, true, KMOD_LSHIFT));
    push(key_event(SDLK_RETURN, true, KMOD_LSHIFT));
    push(key_event(SDLK_RIGHT, true));
    EXPECT_FALSE(menu_pass()) << "an accepted save closes the menu";
    EXPECT_EQ(savestate_pending(), 1);
    EXPECT_NE(status().find("\"last_op\":\"save\",\"last_slot\":2"), std::string::npos) << status();
    // The events after the close stay for the game.
    SDL_Event rest{};
    ASSERT_EQ(SDL_PollEvent(&rest), 1);
    EXPECT_EQ(rest.key.keysym.sym, SDLK_RIGHT);
    EXPECT_EQ(savestate_menu_slot, 2);

    // A slot with a state file loads with Return and with L.
    savestate_reset_for_tests();
    savestate_configure(dir.path().c_str(), kBios, kEntry, "scph1001", 0);
    char path[600];
    ASSERT_EQ(savestate_slot_path(2, path, sizeof path), 1);
    std::ofstream(path) << "state";
    for (SDL_Keycode k : {SDLK_RETURN, SDLK_l, SDLK_SPACE}) {
        modal_action_save_state_menu(0);
        EXPECT_EQ(savestate_menu_slot, 2) << "the selection is kept between openings";
        press(k);
        EXPECT_FALSE(menu_pass()) << SDL_GetKeyName(k);
        EXPECT_NE(status().find("\"last_op\":\"load\",\"last_slot\":2"), std::string::npos) << status();
        EXPECT_EQ(g_savestate_input_guard_min_until, uint32_t(g_now + 90));
    }
    modal_action_save_state_menu(0);
    press(SDLK_s);
    EXPECT_FALSE(menu_pass());
    EXPECT_NE(status().find("\"last_op\":\"save\",\"last_slot\":2"), std::string::npos) << status();
}

TEST_F(ModalMenus, LeavingTheLoopHoldsThePads) {
    open_with_f7();
    press(SDLK_ESCAPE);
    g_now = 5000;
    SDL_FlushEvent(SDL_POLLSENTINEL);
    modal_menus_run();
    EXPECT_EQ(savestate_menu_open, 0);
    EXPECT_EQ(g_savestate_input_guard_min_until, 5090u);
    EXPECT_EQ(g_savestate_input_guard_max_until, 5700u);
}

TEST(MenuPadNav, DirectionsStepAtOnceThenEvery160Ms) {
    MenuPadNav nav{};
    bool ignore = false;
    MenuPadInput right{};
    right.dpad_right = true;
    MenuPadInput none{};
    struct Step {
        const MenuPadInput* in;
        uint64_t now;
        int step;
    } steps[] = {{&right, 100, 1}, {&right, 200, 0}, {&right, 259, 0}, {&right, 260, 1},
                 {&right, 419, 0}, {&right, 420, 1}, {&none, 430, 0},  {&right, 440, 1}};
    for (const Step& s : steps) EXPECT_EQ(savestate_menu_poll_nav(&nav, *s.in, &ignore, s.now).step, s.step) << s.now;

    // The stick beyond 16000 either way; right wins over left; up and down step as left and right.
    struct Dir {
        MenuPadInput in;
        int step;
    } dirs[] = {{{false, false, false, false, -16001, false, false, false, false}, -1},
                {{false, false, false, false, -16000, false, false, false, false}, 0},
                {{false, false, false, false, 16001, false, false, false, false}, 1},
                {{true, false, true, false, 0, false, false, false, false}, 1},
                {{false, true, false, false, 0, false, false, false, false}, -1},
                {{false, false, false, true, 0, false, false, false, false}, 1}};
    for (const Dir& d : dirs) {
        MenuPadNav fresh{};
        EXPECT_EQ(savestate_menu_poll_nav(&fresh, d.in, &ignore, 1000).step, d.step) << d.in.left_x;
    }
}

TEST(MenuPadNav, ButtonsActOnTheirPressAndTheOpeningBindingMustBeReleased) {
    MenuPadNav nav{true, true, true, true, 0, 0};  // as the menu opens: held buttons wait
    bool ignore = true;
    MenuPadInput in{};
    in.south = in.toggle = true;
    MenuPadResult r = savestate_menu_poll_nav(&nav, in, &ignore, 0);
    EXPECT_FALSE(r.load);
    EXPECT_FALSE(r.close);
    EXPECT_TRUE(ignore) << "the binding that opened the menu is still held";
    in = MenuPadInput{};
    r = savestate_menu_poll_nav(&nav, in, &ignore, 10);
    EXPECT_FALSE(ignore);
    in.south = true;
    r = savestate_menu_poll_nav(&nav, in, &ignore, 20);
    EXPECT_TRUE(r.load);
    r = savestate_menu_poll_nav(&nav, in, &ignore, 30);
    EXPECT_FALSE(r.load) << "held: one load";
    in = MenuPadInput{};
    in.west = true;
    EXPECT_TRUE(savestate_menu_poll_nav(&nav, in, &ignore, 40).save);
    in = MenuPadInput{};
    in.toggle = true;
    EXPECT_TRUE(savestate_menu_poll_nav(&nav, in, &ignore, 50).close);
    in = MenuPadInput{};
    in.east = true;
    EXPECT_TRUE(savestate_menu_poll_nav(&nav, in, &ignore, 60).close);
}

TEST(RewindHeldInputs, PadWordKeysAndGamepadMapToTheFourInputs) {
    uint8_t keys[SDL_NUM_SCANCODES] = {};
    auto gamepad = [](int16_t x, bool south = false, bool back = false) {
        RewindPadInput p{};
        p.present = true;
        p.left_x = x;
        p.south = south;
        p.back = back;
        return p;
    };
    // Everything pressed on a gamepad that is not player 1's.
    RewindPadInput no_gamepad{};
    no_gamepad.dpad_left = no_gamepad.dpad_right = no_gamepad.south = no_gamepad.east = no_gamepad.back = true;
    struct Case {
        const char* what;
        uint16_t pad;
        SDL_Scancode key;
        RewindPadInput gp;
        RewindHeld want;
    } cases[] = {
        {"nothing", 0xFFFF, SDL_SCANCODE_UNKNOWN, {}, {false, false, false, false}},
        {"pad left", 0xFF7F, SDL_SCANCODE_UNKNOWN, {}, {true, false, false, false}},
        {"pad right", 0xFFDF, SDL_SCANCODE_UNKNOWN, {}, {false, true, false, false}},
        {"pad cross", 0xBFFF, SDL_SCANCODE_UNKNOWN, {}, {false, false, true, false}},
        {"pad select", 0xFFFE, SDL_SCANCODE_UNKNOWN, {}, {false, false, false, true}},
        {"pad r3", 0xFFFB, SDL_SCANCODE_UNKNOWN, {}, {false, false, false, true}},
        {"pad circle", 0xDFFF, SDL_SCANCODE_UNKNOWN, {}, {false, false, false, true}},
        {"left arrow", 0xFFFF, SDL_SCANCODE_LEFT, {}, {true, false, false, false}},
        {"right arrow", 0xFFFF, SDL_SCANCODE_RIGHT, {}, {false, true, false, false}},
        {"z", 0xFFFF, SDL_SCANCODE_Z, {}, {false, false, true, false}},
        {"a", 0xFFFF, SDL_SCANCODE_A, {}, {false, false, true, false}},
        {"space", 0xFFFF, SDL_SCANCODE_SPACE, {}, {false, false, true, false}},
        {"escape", 0xFFFF, SDL_SCANCODE_ESCAPE, {}, {false, false, false, true}},
        {"b", 0xFFFF, SDL_SCANCODE_B, {}, {false, false, false, true}},
        {"stick left", 0xFFFF, SDL_SCANCODE_UNKNOWN, gamepad(-16001), {true, false, false, false}},
        {"stick at 16000", 0xFFFF, SDL_SCANCODE_UNKNOWN, gamepad(16000), {false, false, false, false}},
        {"south", 0xFFFF, SDL_SCANCODE_UNKNOWN, gamepad(0, true), {false, false, true, false}},
        {"back", 0xFFFF, SDL_SCANCODE_UNKNOWN, gamepad(0, false, true), {false, false, false, true}},
        {"no gamepad", 0xFFFF, SDL_SCANCODE_UNKNOWN, no_gamepad,
         {false, false, false, false}},
    };
    for (const Case& c : cases) {
        if (c.key != SDL_SCANCODE_UNKNOWN) keys[c.key] = 1;
        const RewindHeld h = rewind_held_inputs(c.pad, keys, c.gp);
        if (c.key != SDL_SCANCODE_UNKNOWN) keys[c.key] = 0;
        EXPECT_EQ(h.left, c.want.left) << c.what;
        EXPECT_EQ(h.right, c.want.right) << c.what;
        EXPECT_EQ(h.confirm, c.want.confirm) << c.what;
        EXPECT_EQ(h.cancel, c.want.cancel) << c.what;
    }
}

TEST_F(ModalMenus, TheRewindBrowserClosesByItsKeyOrAFreshCancelAndHoldsThePads) {
    psx_rewind_reset_for_tests();
    psx_rewind_set_enabled(1);
    ASSERT_EQ(rewind_wanted(), 1) << "PSX_REWIND must not be set for this test";
    psx_rewind_configure(kBios, kEntry);
    ASSERT_EQ(psx_rewind_enabled(), 1);

    // Escape held when the browser opens does nothing until pressed anew.
    input_note_key(SDL_SCANCODE_ESCAPE, true);
    modal_action_rewind();
    ASSERT_EQ(psx_rewind_is_open(), 1);
    EXPECT_EQ(g_osd.back(), "Rewind (no snaps yet)");
    EXPECT_TRUE(browser_pass());
    input_note_key(SDL_SCANCODE_ESCAPE, false);
    EXPECT_TRUE(browser_pass());
    push(key_event(SDLK_ESCAPE, true));
    EXPECT_FALSE(browser_pass());
    EXPECT_EQ(psx_rewind_is_open(), 0);
    input_note_key(SDL_SCANCODE_ESCAPE, false);
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);

    // A tap released within the same pass still closes it.
    modal_action_rewind();
    EXPECT_TRUE(browser_pass());
    press(SDLK_ESCAPE);
    EXPECT_FALSE(browser_pass());
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);

    // The Rewind key closes it; a repeat of it does not.
    modal_action_rewind();
    push(key_event(SDLK_F8, true, 0, true));
    EXPECT_TRUE(browser_pass());
    push(key_event(SDLK_F8, true));
    g_now = 7000;
    SDL_FlushEvent(SDL_POLLSENTINEL);
    modal_menus_run();
    EXPECT_EQ(psx_rewind_is_open(), 0);
    EXPECT_EQ(g_savestate_input_guard_min_until, 7090u);
    // The save-state menu does not open over the browser.
    modal_action_rewind();
    modal_action_save_state_menu(SDLK_F7);
    EXPECT_EQ(savestate_menu_open, 0);
    psx_rewind_cancel();
    psx_rewind_reset_for_tests();
}

}  // namespace
