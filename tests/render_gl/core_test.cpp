// The OpenGL back-end's own rules: falling back to software when no pipeline can be made, the
// upload queue, copies, the mask stencil, dual raster and the diagnostics.
#include <algorithm>
#include <string>

#include "tests/render_gl/gl_fixture.h"
#include "runtime/gpu/gpu.h"
#include "tests/support/render/render_scene.h"
#include "tools/gpuwords/gpuwords.h"

namespace gl_test {
namespace {

using kv_test::render::rgb;
using CoreTest = GlTest;

const GpuBackendOps& B() { return *gl_backend_get(); }

struct FailCase {
    int how;
    const char* message;
};

TEST_F(CoreTest, ForcedFailuresFallBackToSoftware) {
    const FailCase cases[] = {
        {1, "kelvaroth: GL shader compile failed: "},
        {2, "kelvaroth: GL context creation failed ("},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.how);
        gl_stop();
        gl_renderer_force_failure(c.how);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(gl_start(1));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        if (c.how == 1) {
            EXPECT_NE(err.find("kelvaroth: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n"),
                      std::string::npos)
                << err;
        }
        EXPECT_EQ(gl_renderer_ready(), 0);
        // Every slot is the software renderer now.
        Vram v(size_t(1024) * 512, 0);
        B().init(v.data());
        B().draw_flat_rect(4, 4, 2, 2, rgb(3, 4, 5));
        B().fill_rect(20, 0, 4, 1, rgb(1, 1, 1));
        EXPECT_EQ(v[4 * 1024 + 5], rgb(3, 4, 5));
        EXPECT_EQ(B().vram_read(21, 0), rgb(1, 1, 1));
        // Without a pipeline the queue collapses into one bounding box instead of uploading.
        for (int i = 0; i < 17; i++) B().vram_write(i * 10, i, 1);
        GlUploadSummary up{};
        gl_renderer_diag(nullptr, &up, nullptr);
        EXPECT_EQ(up.count, 1);
        EXPECT_EQ(up.x2, 160);
        EXPECT_EQ(up.y2, 16);
    }
    gl_renderer_force_failure(0);
    EXPECT_TRUE(gl_start(1));
}

TEST_F(CoreTest, UploadQueueMergesSplitsAndOverflows) {
    Vram v(size_t(1024) * 512, 0);
    gl_bind(v.data());
    std::vector<uint16_t> px(100 * 20, rgb(1, 2, 3));
    GlUploadSummary up{};
    B().vram_transfer_in(0, 0, 10, 10, px.data());
    B().vram_transfer_in(10, 0, 10, 10, px.data());  // touches the first: one rectangle
    gl_renderer_diag(nullptr, &up, nullptr);
    EXPECT_EQ(up.count, 1);
    EXPECT_EQ(up.x2, 19);
    EXPECT_EQ(up.y2, 9);
    gl_renderer_flush_cpu_uploads();
    B().vram_transfer_in(1000, 500, 100, 20, px.data());  // four pieces, wrapped
    gl_renderer_diag(nullptr, &up, nullptr);
    EXPECT_EQ(up.count, 4);
    EXPECT_EQ(up.x1, 0);
    EXPECT_EQ(up.y1, 0);
    EXPECT_EQ(up.x2, 1023);
    EXPECT_EQ(up.y2, 511);
    gl_renderer_flush_cpu_uploads();
    for (int i = 0; i < 17; i++) B().vram_write(i * 10, 100 + i * 2, 1);  // the 17th uploads 16
    gl_renderer_diag(nullptr, &up, nullptr);
    EXPECT_EQ(up.count, 1);
    EXPECT_EQ(up.x1, 160);
    // What was uploaded is what the GPU copy holds.
    uint16_t out[3] = {};
    ASSERT_EQ(gl_renderer_fbo_peek(1022, 500, 2, 1, out), 1);
    EXPECT_EQ(out[0], rgb(1, 2, 3));
    ASSERT_EQ(gl_renderer_fbo_peek(0, 100, 1, 1, out), 1);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(gl_renderer_fbo_peek(1000, 0, 25, 1, out), 0);  // x + width = 1025
    EXPECT_EQ(gl_renderer_fbo_peek(-1, 0, 1, 1, out), 0);
}

TEST_F(CoreTest, CopiesReadTheSourceFirstAndDoNotWrap) {
    Vram v(size_t(1024) * 512, 0);
    gl_bind(v.data());
    for (int x = 0; x < 8; x++) B().fill_rect(x, 0, 1, 1, rgb(x + 1, 0, 0));
    B().copy_rect(0, 0, 2, 0, 8, 1);  // overlapping, to the right
    B().fill_rect(1000, 10, 24, 1, rgb(0, 9, 0));
    B().copy_rect(1000, 10, 1000, 11, 100, 1);  // shortened to 24 columns
    gl_renderer_sync_cpu();
    for (int x = 0; x < 8; x++) EXPECT_EQ(v[size_t(2 + x)], rgb(x + 1, 0, 0)) << x;
    EXPECT_EQ(v[11 * 1024 + 1023], rgb(0, 9, 0));
    EXPECT_EQ(v[11 * 1024 + 0], 0);
    // Fills clear bit 15 and ignore check-mask.
    B().set_mask_bits(1, 0);
    B().draw_flat_rect(50, 50, 2, 1, rgb(4, 4, 4));
    B().set_mask_bits(0, 1);
    B().fill_rect(50, 50, 1, 1, rgb(7, 7, 7));
    B().set_mask_bits(0, 0);
    gl_renderer_sync_cpu();
    EXPECT_EQ(v[50 * 1024 + 50], rgb(7, 7, 7));
    EXPECT_EQ(v[50 * 1024 + 51], rgb(4, 4, 4) | 0x8000);
}

// Texels with bit 15 mark the drawn pixel (without set-mask, so the stencil is rebuilt from the
// target's alpha when check-mask turns on): a later primitive leaves those pixels alone.
TEST_F(CoreTest, CheckMaskAfterTexturedDrawingProtectsBit15Texels) {
    Vram v(size_t(1024) * 512, 0);
    gl_bind(v.data());
    std::vector<uint16_t> t(16, uint16_t(rgb(10, 20, 30) | 0x8000));
    t[3] = rgb(1, 1, 1);
    B().vram_transfer_in(640, 0, 16, 1, t.data());
    B().set_color_modulation(0, 0, 0, 1);
    B().draw_textured_rect(300, 450, 16, 1, 0, 0, 0, 0, 10 | (2 << 7));
    B().set_mask_bits(0, 1);
    B().draw_flat_rect(296, 448, 24, 4, rgb(2, 2, 2));
    B().set_mask_bits(0, 0);
    gl_renderer_sync_cpu();
    EXPECT_EQ(v[450 * 1024 + 300], rgb(10, 20, 30) | 0x8000);
    EXPECT_EQ(v[450 * 1024 + 303], rgb(2, 2, 2));
    EXPECT_EQ(v[450 * 1024 + 296], rgb(2, 2, 2));
}

TEST_F(CoreTest, DualRasterKeepsTheCpuCopyAuthoritative) {
    Vram v(size_t(1024) * 512, 0);
    gl_bind(v.data());
    gl_renderer_set_cpu_auth_dual(1);
    B().draw_flat_rect(0, 0, 4, 4, rgb(5, 6, 7));
    int dirty = -1;
    gl_renderer_diag(&dirty, nullptr, nullptr);
    EXPECT_EQ(dirty, 0);
    EXPECT_EQ(v[0], rgb(5, 6, 7));  // drawn by the software renderer at once
    const uint64_t before = gl_renderer_coh_total();
    gl_renderer_sync_cpu();
    GlCohRecord r{};
    for (uint64_t i = before; i < gl_renderer_coh_total(); i++) {
        if (gl_renderer_coh_get(i, &r)) {
            EXPECT_NE(r.kind, 7);  // never read back
        }
    }
    gl_renderer_set_cpu_auth_dual(0);
    const uint64_t total = gl_renderer_coh_total();
    EXPECT_EQ(gl_renderer_coh_get(total, &r), 0);
    if (total >= 65537) {
        EXPECT_EQ(gl_renderer_coh_get(total - 65537, &r), 0);
    }
    ASSERT_EQ(gl_renderer_coh_get(total - 1, &r), 1);
}

TEST_F(CoreTest, BatchesBreakOnlyOnStateChanges) {
    Vram v(size_t(1024) * 512, 0);
    gl_bind(v.data());
    GlBatchDiag before{}, after{};
    gl_renderer_batch_diag(&before);
    gl_renderer_take_draw_calls();
    for (int i = 0; i < 50; i++) B().draw_textured_rect(i * 4, 0, 4, 4, 0, 0, 0, 0, 10 | (2 << 7));
    B().set_semi_transparency(1, 1);
    // Ends the batch; its two triangles are drawn one by one.
    B().draw_textured_rect(0, 10, 4, 4, 0, 0, 0, 0, 10 | (2 << 7));
    B().set_semi_transparency(0, 0);
    gl_renderer_flush_cpu_uploads();
    gl_renderer_batch_diag(&after);
    EXPECT_EQ(after.total - before.total, 3u);
    EXPECT_EQ(after.reason[0] - before.reason[0], 1u);
    EXPECT_EQ(gl_renderer_take_draw_calls(), 3u);  // one pass each, dual-source for the blended
}

// 24-bit displays are shown from the CPU copy: entering one drops what is queued, frames
// written into the scanned-out band are not uploaded, and leaving clears that band to black in
// the GPU copy and forces fresh presents.
TEST_F(CoreTest, Depth24DisplaySkipsUploadsOfScannedOutFrames) {
    gr_register_backend(0, &SW_BACKEND);
    gr_register_backend(1, gl_backend_get());
    gr_set_backend(1);
    gpu_init();
    gl_renderer_restage_vram_after_savestate();
    const GpuBackendOps& b = *gl_backend_get();
    std::vector<uint16_t> px(size_t(1024) * 512, rgb(9, 9, 9));
    b.vram_transfer_in(700, 400, 4, 4, px.data());  // queued
    kv::gpuwords::feed({{1, 0x08000010u}});          // 24-bit display
    b.vram_write(900, 500, 1);                      // enters the skip state: the queue is dropped
    GlUploadSummary up{};
    gl_renderer_diag(nullptr, &up, nullptr);
    EXPECT_EQ(up.count, 1);
    EXPECT_EQ(up.x1, 900);
    GpuDisplayInfo di{};
    gpu_get_display_info(&di);
    ASSERT_GT(di.width, 0);
    const int bw = std::max((di.width * 3 + 1) / 2, 8), bh = std::max(di.height, 1);
    b.vram_transfer_in(di.display_x, di.display_y, bw, bh, px.data());  // a movie frame
    gl_renderer_diag(nullptr, &up, nullptr);
    EXPECT_EQ(up.count, 1);  // not queued
    gl_renderer_flush_cpu_uploads();
    uint16_t out = 0xFFFF;
    ASSERT_EQ(gl_renderer_fbo_peek(di.display_x + 1, di.display_y + 1, 1, 1, &out), 1);
    EXPECT_EQ(out, 0);  // the GPU copy never saw the frame
    gl_renderer_present_probe_take(nullptr, nullptr, nullptr, nullptr);
    kv::gpuwords::feed({{1, 0x08000000u}});  // back to 15-bit
    b.vram_write(900, 501, 1);
    int forced = 0;
    gl_renderer_present_probe_take(nullptr, nullptr, nullptr, &forced);
    EXPECT_EQ(forced, 8);
    ASSERT_EQ(gl_renderer_fbo_peek(di.display_x + 1, di.display_y + 1, 1, 1, &out), 1);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(b.vram_read(di.display_x + 1, di.display_y + 1), 0);  // read back after the clear
    gr_set_backend(0);
}

// Wild arguments through every slot (the software renderer's robustness input): nothing is
// written outside VRAM, nothing crashes, and the pipeline stays ready and readable.
TEST_F(CoreTest, RandomOperationsStayInsideVram) {
    constexpr size_t kGuard = 4096;
    std::vector<uint16_t> mem(kGuard + 1024 * 512 + kGuard, 0xABCD);
    uint16_t* vram = mem.data() + kGuard;
    std::fill(vram, vram + 1024 * 512, 0);
    gl_bind(vram);
    kv_test::render::draw_random_operations(B(), 2000, 99);
    gl_renderer_sync_cpu();
    B().vram_write(3, 3, 0x1234);
    EXPECT_EQ(B().vram_read(3, 3), 0x1234);
    EXPECT_EQ(gl_renderer_ready(), 1);
    for (size_t i = 0; i < kGuard; i++) {
        ASSERT_EQ(mem[i], 0xABCD) << "before VRAM at " << i;
        ASSERT_EQ(mem[kGuard + 1024 * 512 + i], 0xABCD) << "after VRAM at " << i;
    }
    gl_unbind();
}

}  // namespace
}  // namespace gl_test
