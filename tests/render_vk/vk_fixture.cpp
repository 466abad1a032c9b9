/*
 * Keeps one SDL window and one Vulkan context across tests, while each test binds its own VRAM
 * array. Validation messages collect in a shared list through a callback; SetUp empties it and
 * TearDown fails the test if it holds anything. run_both draws the same operations into two zeroed
 * arrays, software first, for comparison.
 */
#include "tests/render_vk/vk_fixture.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>

namespace vk_test {

namespace {
SDL_Window* s_win = nullptr;
int s_scale = 0;
bool s_ok = false;
std::vector<std::string> s_messages;

void on_message(const char* m) { s_messages.emplace_back(m); }
}  // namespace

SDL_Window* window() { return s_win; }

bool vk_start(int scale) {
    if (!s_win) {
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
            return false;
        }
        s_win = SDL_CreateWindow("render_vk", 0, 0, 640, 480, SDL_WINDOW_VULKAN);
        if (!s_win) {
            std::fprintf(stderr, "SDL_CreateWindow: %s\n", SDL_GetError());
            return false;
        }
    }
    // A context is reused only at the same scale; otherwise it is shut down and rebuilt on the
    // existing window.
    if (s_ok && s_scale == scale) return true;
    vk_renderer_shutdown();
    vk_renderer_set_validation(on_message);
    vk_backend_get()->set_scale(scale);
    vk_renderer_set_present_mode(0);
    s_ok = vk_renderer_init_context(s_win) == 1;
    s_scale = scale;
    return s_ok;
}

void vk_stop() {
    vk_renderer_shutdown();
    s_ok = false;
    s_scale = 0;
}

void vk_bind(uint16_t* vram) {
    vk_backend_get()->init(vram);
    vk_renderer_restage_vram_after_savestate();
}

void vk_unbind() {
    // Static, so the back-end's pointer stays valid after the test's own array is gone.
    static Vram scratch(size_t(1024) * 512, 0);
    vk_backend_get()->init(scratch.data());
}

std::vector<std::string> take_validation() {
    std::vector<std::string> m;
    m.swap(s_messages);
    return m;
}

Pair run_both(const DrawFn& draw) {
    Pair p;
    p.sw.assign(size_t(1024) * 512, 0);
    p.vk.assign(size_t(1024) * 512, 0);
    SW_BACKEND.set_scale(1);
    SW_BACKEND.init(p.sw.data());
    draw(SW_BACKEND, p.sw.data());
    vk_bind(p.vk.data());
    draw(*vk_backend_get(), p.vk.data());
    // Brings the GPU's pixels into p.vk, which the caller compares.
    vk_renderer_sync_cpu();
    return p;
}

long perf_last(const char* key) {
    char buf[1024];
    vk_perf_json(buf, sizeof buf, 1);
    // The quotes and colon keep a key from matching inside a longer one; an absent key gives -1.
    const std::string k = std::string("\"") + key + "\":";
    const char* at = std::strstr(buf, k.c_str());
    return at ? std::strtol(at + k.size(), nullptr, 10) : -1;
}

void VkTest::SetUp() {
    if (!vk_start(1)) GTEST_FAIL() << "no Vulkan context";
    take_validation();
}

void VkTest::TearDown() {
    // Unbinding comes first so that messages it raises still count against this test.
    vk_unbind();
    const std::vector<std::string> m = take_validation();
    EXPECT_TRUE(m.empty()) << m.size() << " validation messages; first: " << (m.empty() ? "" : m[0]);
}

}  // namespace vk_test
