// Host input per frame: sampling two players (keyboard, and a virtual gamepad read through
// the controller map with its sticks) into the pads, and compositing the on-screen message
// and volume bar onto a 640 x 480 frame.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cstdlib>
#include <vector>

#include "host/input/osd.h"
#include "host/input/pad_sampling.h"
#include "runtime/core/interrupts.h"
#include "runtime/sio/sio.h"

namespace {

void BM_SampleKeyboardAndGamepad(benchmark::State& state) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    interrupts_init();
    sio_init();
    g_players[0] = PlayerInput{1, "", 2, 0, nullptr, -1, {}};
    g_players[1] = PlayerInput{2, "", 1, 0, nullptr, -1, {}};
    refresh_player_devices();
    if (SDL_Joystick* j = SDL_JoystickFromInstanceID(g_players[1].joystick_id)) {
        SDL_JoystickSetVirtualAxis(j, 0, -20000);
        SDL_JoystickSetVirtualButton(j, 0, 1);
        SDL_JoystickUpdate();
    }
    for (auto _ : state) {
        sample_pad_into_sio(0);
        benchmark::DoNotOptimize(sio_get_pad_buttons_slot(1));
    }
    state.SetItemsProcessed(state.iterations());
    close_controller();
    SDL_JoystickDetachVirtual(index);
    SDL_Quit();
}
BENCHMARK(BM_SampleKeyboardAndGamepad);

void BM_CompositeMessageAndVolume(benchmark::State& state) {
    std::vector<uint32_t> frame(640 * 480, 0xFF000000u);
    host_osd_reset();
    host_osd_push("Fast forward: 4x (locked)", 60000);
    host_osd_show_volume(75, 60000);
    for (auto _ : state) {
        host_osd_composite(frame.data(), 640, 480, 640);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompositeMessageAndVolume);

}  // namespace
