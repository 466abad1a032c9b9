#include "tests/gpu/gpu_fixture.h"

#include <cstring>

namespace gpu_test {
namespace {

using kv_test::fake::record;

uint16_t* s_vram = nullptr;

uint64_t u(int32_t v) { return i64(v); }

const GpuBackendOps k_recording = {
    "recording",
    [](uint16_t* v) {
        s_vram = v;
        record("gr.init", 0, {kv_test::fake::ptr_arg(v)});
    },
    [](int32_t s) { record("gr.set_scale", 0, {u(s)}); },
    []() -> int32_t { return 1; },
    [](int32_t on) { record("gr.set_texture_filter", 0, {u(on)}); },
    []() -> int32_t { return 0; },
    [](int32_t on, int32_t mode) { record("gr.set_semi_transparency", 0, {u(on), u(mode)}); },
    [](int32_t set, int32_t check) { record("gr.set_mask_bits", 0, {u(set), u(check)}); },
    [](uint32_t w) { record("gr.set_texture_window", 0, {w}); },
    [](int32_t r, int32_t g, int32_t b, int32_t raw) { record("gr.set_color_modulation", 0, {u(r), u(g), u(b), u(raw)}); },
    [](int32_t f, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
        record("gr.set_precise_triangle", 0, {u(f), u(x0), u(y0), u(x1), u(y1), u(x2), u(y2)});
    },
    [](int32_t f, float, float, float) { record("gr.set_perspective_triangle", 0, {u(f)}); },
    [](int32_t x, int32_t y, int32_t w, int32_t h, uint32_t c) { record("gr.fill_rect", 0, {u(x), u(y), u(w), u(h), c}); },
    [](int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
        record("gr.copy_rect", 0, {u(sx), u(sy), u(dx), u(dy), u(w), u(h)});
    },
    [](int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t c) {
        record("gr.draw_flat_triangle", 0, {u(x0), u(y0), u(x1), u(y1), u(x2), u(y2), c});
    },
    [](int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1, int32_t x2, int32_t y2, uint32_t c2) {
        record("gr.draw_gouraud_triangle", 0, {u(x0), u(y0), c0, u(x1), u(y1), c1, u(x2), u(y2), c2});
    },
    [](int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1, int32_t v1, int32_t x2,
       int32_t y2, int32_t u2, int32_t v2, int32_t cx, int32_t cy, uint32_t page) {
        record("gr.draw_textured_triangle", 0,
               {u(x0), u(y0), u(u0), u(v0), u(x1), u(y1), u(u1), u(v1), u(x2), u(y2), u(u2), u(v2), u(cx), u(cy), page});
    },
    [](int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1, int32_t y1, int32_t u1, int32_t v1,
       uint32_t c1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t c2, int32_t cx, int32_t cy, uint32_t page,
       int32_t raw) {
        record("gr.draw_shaded_textured_triangle", 0,
               {u(x0), u(y0), u(u0), u(v0), c0, u(x1), u(y1), u(u1), u(v1), c1, u(x2), u(y2), u(u2), u(v2), c2, u(cx),
                u(cy), page, u(raw)});
    },
    [](int32_t x, int32_t y, int32_t w, int32_t h, uint32_t c) { record("gr.draw_flat_rect", 0, {u(x), u(y), u(w), u(h), c}); },
    [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t tu, int32_t tv, int32_t cx, int32_t cy, uint32_t page) {
        record("gr.draw_textured_rect", 0, {u(x), u(y), u(w), u(h), u(tu), u(tv), u(cx), u(cy), page});
    },
    [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1, int32_t v1, int32_t cx,
       int32_t cy, uint32_t page) {
        record("gr.draw_textured_rect_scaled", 0,
               {u(x), u(y), u(w), u(h), u(u0), u(v0), u(u1), u(v1), u(cx), u(cy), page});
    },
    [](int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t c) {
        record("gr.draw_line", 0, {u(x0), u(y0), u(x1), u(y1), c});
    },
    [](int32_t x0, int32_t y0, uint32_t c0, int32_t x1, int32_t y1, uint32_t c1) {
        record("gr.draw_shaded_line", 0, {u(x0), u(y0), c0, u(x1), u(y1), c1});
    },
    [](uint32_t*, int32_t, int32_t, int32_t, int32_t, int32_t) -> int32_t { return 0; },
    [](uint32_t*, int32_t, int32_t, int32_t, int32_t, int32_t) -> int32_t { return 0; },
    [](int32_t x, int32_t y, uint16_t p) { s_vram[(y & 511) * 1024 + (x & 1023)] = p; },
    [](int32_t x, int32_t y) -> uint16_t { return s_vram[(y & 511) * 1024 + (x & 1023)]; },
    [](int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* p) {
        record("gr.vram_transfer_in", 0, {u(x), u(y), u(w), u(h), p[0]});
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) s_vram[((y + r) & 511) * 1024 + ((x + c) & 1023)] = p[r * w + c];
    },
    [](int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out) {
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) out[r * w + c] = s_vram[((y + r) & 511) * 1024 + ((x + c) & 1023)];
    },
    [](int32_t l, int32_t t, int32_t r, int32_t b) { record("gr.set_draw_area", 0, {u(l), u(t), u(r), u(b)}); },
    [](int32_t*, int32_t*, int32_t*, int32_t*) {},
    [](int32_t x, int32_t y) { record("gr.set_draw_offset", 0, {u(x), u(y)}); },
    [](int32_t w, int32_t m) { record("gr.wide_configure", 0, {u(w), u(m)}); },
    [](int32_t b) { record("gr.wide_set_target", 0, {u(b)}); },
    [] { record("gr.wide_disable_target", 0, {}); },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

const GpuBackendOps& recording_backend() { return k_recording; }

void GpuTest::SetUp() {
    gr_register_backend(0, &k_recording);
    gr_set_backend(0);
    gpu_init();
    kv_test::fake::reset();
}

void GpuTest::TearDown() {
    gpu_set_vblank_callback(nullptr);
    gpu_vblank_clear_deferred_present();
    gr_register_backend(0, nullptr);
    kv_test::fake::reset();
}

std::vector<std::string> GpuTest::draw_calls() {
    std::vector<std::string> out;
    for (const auto& c : kv_test::fake::calls()) {
        const std::string n = c.name;
        if (n.rfind("gr.draw_", 0) == 0) out.push_back(n.substr(3));
    }
    return out;
}

}  // namespace gpu_test
