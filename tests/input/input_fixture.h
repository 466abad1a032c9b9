// SDL on its dummy drivers, the input tables at their defaults, a clock the test moves, and
// virtual gamepads that the test presses.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace input_test {

// Milliseconds of the input clock (the OSD timing and the input guard).
extern uint32_t g_now;

// Starts SDL (video, events, game controllers) on the dummy drivers once per process, and
// puts the input module back to its defaults.
void reset_input();

// A virtual gamepad with the standard buttons and axes, attached for the test's lifetime.
class VirtualPad {
public:
    VirtualPad();
    ~VirtualPad();
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;
    int device_index() const { return index_; }
    SDL_JoystickID instance() const;
    void button(SDL_GameControllerButton b, bool down);
    void axis(SDL_GameControllerAxis a, int16_t v);

private:
    int index_ = -1;
    SDL_Joystick* joy_ = nullptr;
};

// Hands every queued SDL event to the input module.
void pump_events();
// A key event as the window would deliver it.
void push_key(SDL_Scancode sc, bool down, uint16_t mods = 0, bool repeat = false);

class InputTest : public ::testing::Test {
protected:
    void SetUp() override { reset_input(); }
    void TearDown() override { reset_input(); }
};

}  // namespace input_test
