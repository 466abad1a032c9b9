// The audio pump and the host audio device on SDL2's dummy and disk drivers.
#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/spu/audio_out.h"
#include "runtime/spu/audio_taps.h"
#include "tests/spu/spu_fixture.h"
#include "tests/support/switch_env.h"
#include "tests/support/temp_dir.h"

namespace spu_test {
namespace {

constexpr uint64_t kFrameCycles = 768;

class AudioOutTest : public SpuTest {
protected:
    void SetUp() override {
        SpuTest::SetUp();
        audio_out_shutdown();
        audio_trace_init();
        audio_out_reset_pump();
        s_audio_gate = 0;
        g_audio_legacy_mode = -1;
        kv_test::set_switch("KELVAROTH_AUDIO_LEGACY", nullptr);
    }
    void TearDown() override {
        audio_out_set_volume_source(nullptr);
        audio_out_shutdown();
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        unsetenv("SDL_DISKAUDIODELAY");
        kv_test::set_switch("KELVAROTH_AUDIO_LEGACY", nullptr);
        g_audio_legacy_mode = -1;
        g_audio_device_paces = 0;
    }
    static uint64_t rendered() {
        SpuDebugInfo d;
        spu_debug_info(&d);
        return d.render_frames;
    }
    static void advance_and_pump(uint64_t cycles, int sink = 0) {
        psx_cycle_count += cycles;
        sdl_audio_pump(sink);
    }
    // Constant CD input: every output frame is ((0x7FFF * level) >> 15) through main volume.
    static void constant_cd(int16_t level, int frames) {
        power_on(0x8001);
        w(0x1B0, 0x7FFF);
        w(0x1B2, 0x7FFF);
        std::vector<int16_t> f(size_t(frames) * 2, level);
        spu_cd_audio_push(f.data(), frames);
    }
};

TEST_F(AudioOutTest, CyclesTurnIntoFramesWithACarry) {
    advance_and_pump(1000);  // the first pump only sets the base
    EXPECT_EQ(rendered(), 0u);
    advance_and_pump(767);
    EXPECT_EQ(rendered(), 0u);
    advance_and_pump(1);
    EXPECT_EQ(rendered(), 1u);
    advance_and_pump(735 * kFrameCycles);
    EXPECT_EQ(rendered(), 736u);
}

TEST_F(AudioOutTest, LongStallIsCappedOutsideNetplayOnly) {
    advance_and_pump(1);
    advance_and_pump(10 * 33868800ull + 500);
    EXPECT_EQ(rendered(), 2048u);
    advance_and_pump(767);  // the capped pump dropped its carry
    EXPECT_EQ(rendered(), 2048u);
    kv_test::fake::set_return("psx_netplay_active", 1);
    advance_and_pump(10 * 33868800ull - 767);  // with the carry of 767: exactly ten seconds
    EXPECT_EQ(rendered(), 2048u + 441000u);
    std::vector<AudioEvent> ev(1);
    audio_trace_events_get(ev.data(), 1);
    EXPECT_EQ(ev[0].kind, AUDIO_EV_RENDER);
    EXPECT_EQ(ev[0].a, 441000);
}

TEST_F(AudioOutTest, ResyncAfterALoadRendersNothing) {
    advance_and_pump(1);
    g_audio_cycle_resync = 1;
    advance_and_pump(100000);
    EXPECT_EQ(rendered(), 0u);
    EXPECT_EQ(g_audio_cycle_resync, 0);
    EXPECT_EQ(g_audio_unmute_resync, 1);  // no device: the pull path's underrun base restarts
    advance_and_pump(768);
    EXPECT_EQ(rendered(), 1u);
}

TEST_F(AudioOutTest, SinkRendersAndDiscards) {
    advance_and_pump(1);
    advance_and_pump(3000 * kFrameCycles, 1);
    EXPECT_EQ(rendered(), 2048u);
    EXPECT_EQ(g_turbo_audio_sink_frames, 2048u);
    g_turbo_audio_sink_frames = 0;
}

TEST_F(AudioOutTest, LegacySwitch) {
    const std::pair<const char*, int> cases[] = {{nullptr, 0}, {"0", 0}, {"1", 1}, {"", 0}, {"yes", 1}};
    for (const auto& [value, legacy] : cases) {
        if (value)
            kv_test::set_switch("KELVAROTH_AUDIO_LEGACY", value);
        else
            kv_test::set_switch("KELVAROTH_AUDIO_LEGACY", nullptr);
        g_audio_legacy_mode = -1;
        EXPECT_EQ(audio_legacy_mode(), legacy) << (value ? value : "(unset)");
    }
}

TEST_F(AudioOutTest, ADeviceThatCannotOpenLeavesTheRunSilentWithOneMessage) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_out_bringup(), 0);
    advance_and_pump(1);
    advance_and_pump(735 * kFrameCycles);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = err.find("running silent"); at != std::string::npos; at = err.find("running silent", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_EQ(rendered(), 735u);  // the SPU still runs at the guest's pace
    EXPECT_EQ(sdl_audio_device, 0u);
}

TEST_F(AudioOutTest, VolumeAndFadeInOnThePushPath) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    kv_test::set_switch("KELVAROTH_AUDIO_LEGACY", "1");
    psx_cycle_count = 5;
    ASSERT_EQ(audio_out_bringup(), 1);
    constant_cd(-3, 100);
    static int s_volume = 50;
    audio_out_set_volume_source([] { return s_volume; });
    advance_and_pump(100 * kFrameCycles);
    EXPECT_EQ(sdl_audio_buf[0], -1);  // -3 halved, truncated toward zero
    s_volume = 100;

    constant_cd(10000, 735 * 3);
    const int16_t full = int16_t((((0x7FFF * 10000) >> 15) * 0x7FFE) >> 15);
    sdl_audio_fadein_left = AUDIO_FADE_FRAMES;
    for (int pump = 0; pump < 3; ++pump) {
        const int left = sdl_audio_fadein_left;
        advance_and_pump(735 * kFrameCycles);
        const int k = std::min(left, 735);
        const float g0 = 1.0f - float(left) / 1764.0f, g1 = 1.0f - float(left - k) / 1764.0f;
        for (int j = 0; j < 735; ++j) {
            const float g = j < k ? g0 + float(j) * (g1 - g0) / float(k) : 1.0f;
            ASSERT_EQ(sdl_audio_buf[2 * j], int16_t(float(full) * g)) << pump << " " << j;
        }
        EXPECT_EQ(sdl_audio_fadein_left, left - k);
    }
    EXPECT_EQ(sdl_audio_fadein_left, 0);
}

std::vector<int16_t> read_samples(const std::filesystem::path& p) {
    const std::string bytes = TempDir::read(p);
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// A tone from two looping voices.
void tone() {
    w(0x180, 0x3FFF);
    w(0x182, 0x3FFF);
    w(0x1AA, 0x8000);
    put_block(0x1000, 0x08, 0x04, {7, 7, 7, 7, 9, 9, 9, 9, 7, 7, 7, 7, 9, 9, 9, 9, 7, 7, 7, 7, 9, 9, 9, 9, 7, 7, 7, 7});
    put_block(0x1010, 0x08, 0x03, {9, 9, 9, 9, 7, 7, 7, 7, 9, 9, 9, 9, 7, 7, 7, 7, 9, 9, 9, 9, 7, 7, 7, 7, 9, 9, 9, 9});
    for (int v = 0; v < 2; ++v) {
        wv(v, 0x0, 0x2000);
        wv(v, 0x2, 0x1000 + 0x1000 * v);
        wv(v, 0x4, 0x0800 + 0x300 * v);
        wv(v, 0x6, 0x1000 / 8);
        wv(v, 0x8, 0x000F);
        wv(v, 0xA, 0x1FC0);
    }
    w(0x188, 0x3);
}

template <class Pred>
bool wait_until(Pred done) {
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST_F(AudioOutTest, DiskDriverWritesTheRenderedSamplesOnThePushPath) {
    TempDir dir;
    const auto out = dir / "push.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    kv_test::set_switch("KELVAROTH_AUDIO_LEGACY", "1");
    psx_cycle_count = 5;
    ASSERT_EQ(audio_out_bringup(), 1);
    tone();
    std::vector<std::vector<int16_t>> sent;
    for (int f = 0; f < 6; ++f) {
        advance_and_pump(735 * kFrameCycles);
        sent.emplace_back(sdl_audio_buf, sdl_audio_buf + 735 * 2);
    }
    ASSERT_TRUE(wait_until([] { return psx_sdl_audio_queued_size() == 0; }));
    audio_out_shutdown();
    // Each pump's frames arrive whole and in order; the device may play silence between them.
    const std::vector<int16_t> file = read_samples(out);
    auto at = file.begin();
    for (const std::vector<int16_t>& chunk : sent) {
        EXPECT_TRUE(std::any_of(chunk.begin(), chunk.end(), [](int16_t x) { return x != 0; }));
        at = std::search(at, file.end(), chunk.begin(), chunk.end());
        ASSERT_NE(at, file.end());
        at += long(chunk.size());
    }
}

// Without a window nothing paces the pumps: a device slower than them (1024 frames per 20 ms)
// fills its queue past the push limit, and the pump waits for room instead of dropping what it
// rendered, so every frame reaches the device once, in order.
TEST_F(AudioOutTest, UnpacedPushPathWaitsForASlowDeviceInsteadOfSkipping) {
    TempDir dir;
    const auto out = dir / "slow.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "20", 1);
    kv_test::set_switch("KELVAROTH_AUDIO_LEGACY", "1");
    g_audio_device_paces = 1;
    psx_cycle_count = 5;
    ASSERT_EQ(audio_out_bringup(), 1);
    tone();
    std::vector<std::vector<int16_t>> sent;
    for (int f = 0; f < 20; ++f) {  // 58,800 bytes: well past the 35,281 the queue may hold
        advance_and_pump(735 * kFrameCycles);
        sent.emplace_back(sdl_audio_buf, sdl_audio_buf + 735 * 2);
    }
    ASSERT_TRUE(wait_until([] { return psx_sdl_audio_queued_size() == 0; }));
    audio_out_shutdown();
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.pump_skips, 0u);
    const std::vector<int16_t> file = read_samples(out);
    auto at = file.begin();
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_TRUE(std::any_of(sent[i].begin(), sent[i].end(), [](int16_t x) { return x != 0; })) << i;
        at = std::search(at, file.end(), sent[i].begin(), sent[i].end());
        ASSERT_NE(at, file.end()) << "pump " << i << " did not reach the device";
        at += long(sent[i].size());
    }
}

// Every machine session ends with the shutdown that closes the device; the next session's
// start opens it again (a session that finds it open keeps it), so the sound goes on.
TEST_F(AudioOutTest, EverySessionPlaysThroughTheDiskDriver) {
    TempDir dir;
    setenv("SDL_AUDIODRIVER", "disk", 1);
    kv_test::set_switch("KELVAROTH_AUDIO_LEGACY", "1");
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE("session " + std::to_string(session + 1));
        const auto out = dir / ("session" + std::to_string(session) + ".raw");
        setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
        psx_cycle_count = 5;  // each session powers on a new machine
        ASSERT_EQ(audio_out_session_start(), 1);
        const uint32_t device = sdl_audio_device;
        EXPECT_EQ(audio_out_session_start(), 1);
        EXPECT_EQ(sdl_audio_device, device);
        tone();
        for (int f = 0; f < 4; ++f) advance_and_pump(735 * kFrameCycles);
        ASSERT_TRUE(wait_until([] { return psx_sdl_audio_queued_size() == 0; }));
        audio_out_shutdown();
        const std::vector<int16_t> file = read_samples(out);
        EXPECT_GE(std::count_if(file.begin(), file.end(), [](int16_t x) { return x != 0; }), 2 * 735);
    }
}

TEST_F(AudioOutTest, DiskDriverPlaysWhatThePullCallbackProduced) {
    TempDir dir;
    const auto out = dir / "pull.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    psx_cycle_count = 5;
    ASSERT_EQ(audio_out_bringup(), 1);
    ASSERT_EQ(s_drc_ready, 1);
    tone();
    for (int f = 0; f < 14; ++f) advance_and_pump(735 * kFrameCycles);  // past the 180 ms start
    ASSERT_TRUE(wait_until([] {
        AudioTraceStats s;
        audio_trace_get_stats(&s);
        return s.nonzero[2] > 2048;
    }));
    audio_out_shutdown();
    const auto dump = dir / "host.wav";
    ASSERT_GT(audio_trace_dump_wav(2, dump.c_str(), -1, 0), 0);
    const std::string data = TempDir::read(dump).substr(44), raw = TempDir::read(out);
    // Before the device was resumed it may have played silence of its own.
    ASSERT_GE(raw.size(), data.size());
    const size_t lead = raw.size() - data.size();
    EXPECT_EQ(raw.substr(lead), data);
    EXPECT_EQ(raw.find_first_not_of('\0'), raw.find_first_not_of('\0', lead));
}

}  // namespace
}  // namespace spu_test
